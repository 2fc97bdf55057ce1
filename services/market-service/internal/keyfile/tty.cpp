#include "keyfile/tty.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "osfile/osfile.hpp"

namespace ferok::keyfile {
namespace {

Error noTerminal(std::string_view op, int errnum) {
    return Error("a terminal is needed for the passphrase (" +
                     osfile::systemError(op, "/dev/tty", errnum).message() + ")",
                 kNoTerminal);
}

// The settings a prompt in progress has to put back, for a signal handler
// that ends the process while the prompt waits. Written only with the
// prompt's signals possibly arriving, so "held" is set last and cleared
// first.
int heldFd = -1;
termios heldSettings{};
volatile sig_atomic_t held = 0;

// Puts the terminal's settings back however the prompt ends, and moves to a
// new line, since the line feed that ended the input was not echoed.
class Restore {
public:
    Restore(int fd, const termios& saved) : fd_(fd), saved_(saved) {
        heldFd = fd;
        heldSettings = saved;
        held = 1;
    }
    ~Restore() {
        held = 0;
        while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
        }
        (void)osfile::writeAll(fd_, "\n");
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    int fd_;
    termios saved_;
};

bool is(unsigned char c, const termios& t, int which) {
    return t.c_cc[which] != _POSIX_VDISABLE && c == t.c_cc[which];
}

}  // namespace

void restoreTerminalFromSignal() {
    if (held == 0) return;
    held = 0;
    (void)::tcsetattr(heldFd, TCSANOW, &heldSettings);
    (void)osfile::writeAll(heldFd, "\n");
}

Result<Terminal> Terminal::open() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return noTerminal("open", errno);
    return Terminal(fd);
}

Terminal::Terminal(Terminal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Terminal& Terminal::operator=(Terminal&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Terminal::~Terminal() {
    if (fd_ >= 0) ::close(fd_);
}

Status Terminal::ask(std::string_view prompt, Passphrase& out) {
    out.clear();
    termios saved{};
    if (::tcgetattr(fd_, &saved) != 0) return noTerminal("tcgetattr", errno);

    // Signal characters off, so that Ctrl-C reaches us as a byte and ends
    // the prompt through the restoring path; canonical mode off, so that it
    // does at once rather than at the end of the line.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;

    // Quiet before the prompt shows, so that nothing typed after it is
    // echoed; what was typed ahead of it was echoed, so it is dropped.
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return noTerminal("tcsetattr", errno);
    Restore restore(fd_, saved);
    if (int e = osfile::writeAll(fd_, prompt); e != 0)
        return osfile::systemError("write", "/dev/tty", e);

    bool tooLong = false;
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = ::read(fd_, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return osfile::systemError("read", "/dev/tty", errno);
        }
        if (n == 0 || is(c, saved, VINTR) || is(c, saved, VQUIT) ||
            (is(c, saved, VEOF) && out.empty() && !tooLong)) {
            out.clear();
            return Error("passphrase entry cancelled", kCancelled);
        }
        if (c == '\n' || c == '\r') break;
        if (is(c, saved, VERASE) || c == 0x7F || c == '\b') {
            out.eraseLast();
        } else if (is(c, saved, VKILL)) {
            out.clear();
            tooLong = false;
        } else if (c < 0x20) {
            // Other control characters are not part of a passphrase.
        } else if (!out.push(static_cast<char>(c))) {
            tooLong = true;
        }
    }
    if (tooLong) {
        out.clear();
        return Error("passphrase is longer than " + std::to_string(Passphrase::kMaxSize) +
                         " bytes",
                     kBadPassphrase);
    }
    return Status::success();
}

Status Terminal::askNew(std::string_view prompt, Passphrase& out) {
    if (Status s = ask(prompt, out); !s) return s;
    if (out.empty()) return Error("the new passphrase must not be empty", kBadPassphrase);
    Passphrase again;
    if (Status s = ask("repeat the new passphrase: ", again); !s) {
        out.clear();
        return s;
    }
    if (again.view() != out.view()) {
        out.clear();
        return Error("the two passphrases differ", kBadPassphrase);
    }
    return Status::success();
}

}  // namespace ferok::keyfile
