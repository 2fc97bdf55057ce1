#include "toolmain.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "keyfile/tty.hpp"
#include "osfile/osfile.hpp"
#include "toolcrypto.hpp"

namespace ferok::toolmain {
namespace {

const char* signalPrefix = "";

extern "C" void onTerminatingSignal(int sig) {
    // A passphrase prompt may have echo off.
    keyfile::restoreTerminalFromSignal();
    if (const char* notice = osfile::discardTemporaryFile()) {
        (void)osfile::writeAll(STDERR_FILENO, std::string_view(signalPrefix, std::strlen(signalPrefix)));
        (void)osfile::writeAll(STDERR_FILENO, std::string_view(notice, std::strlen(notice)));
        (void)osfile::writeAll(STDERR_FILENO, "\n");
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
}

}  // namespace

void startTool() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    toolcrypto::initForCommandLineTool();
}

void protectSecrets() {
    const struct rlimit noCore {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &noCore);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {

// Sanitizers report faults from handlers of their own, which ours would
// replace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FEROK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define FEROK_SANITIZED 1
#endif
#endif

// Every signal whose default action ends the process, but SIGPIPE and
// SIGXFSZ, which startTool ignores so that the write fails instead, and
// SIGKILL, which nothing can catch. The real-time signals are added below.
std::vector<int> terminatingSignals() {
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,  SIGPWR};
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifndef FEROK_SANITIZED
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigs.push_back(fault);
#endif
    for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) sigs.push_back(rt);
    return sigs;
}

}  // namespace

void catchTerminatingSignals(const char* prefix) {
    signalPrefix = prefix;
    const std::vector<int> sigs = terminatingSignals();
    for (int sig : sigs) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = onTerminatingSignal;
        // One handler at a time: the others wait until it has re-raised.
        sigfillset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

int runTool(const char* prefix, int argc, char** argv, Run run) {
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        osfile::FdWriter out(STDOUT_FILENO, "/dev/stdout");
        osfile::FdWriter err(STDERR_FILENO, "/dev/stderr");
        return run(args, out, err);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    (void)osfile::writeAll(STDERR_FILENO, std::string_view(prefix, std::strlen(prefix)));
    (void)osfile::writeAll(STDERR_FILENO, "out of memory\n");
    return 1;
}

}  // namespace ferok::toolmain
