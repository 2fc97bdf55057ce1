#include "toolmain.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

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

void catchTerminatingSignals(const char* prefix) {
    signalPrefix = prefix;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = onTerminatingSignal;
        sigemptyset(&sa.sa_mask);
        for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, other);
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
