// Passphrase prompts on the controlling terminal, and nowhere else: never
// standard input, a flag or the environment.
//
// While a prompt waits, the terminal has echo, canonical input and signal
// characters turned off; the prompt edits the line itself (erase, kill)
// and takes Ctrl-C, Ctrl-\ and Ctrl-D on an empty line as a cancel, so a
// keyboard interrupt comes back as an error rather than a signal and the
// terminal's settings are restored on every way out of a prompt. No signal
// handler is installed here: a program that catches signals sent by
// another process (kill) calls restoreTerminalFromSignal from its handler,
// so the terminal is put back before the process ends.
#pragma once

#include <string_view>

#include "keyfile/keyfile.hpp"
#include "result/result.hpp"

namespace ferok::keyfile {

// Puts back the settings of the terminal a prompt in progress has changed,
// if any. Async-signal-safe: for a handler of a signal that ends the
// process during a prompt.
void restoreTerminalFromSignal();

// An open /dev/tty. Move-only; closed when destroyed.
class Terminal {
public:
    // Opens the controlling terminal. Without one: kNoTerminal, "a terminal
    // is needed for the passphrase (open /dev/tty: ...)".
    static Result<Terminal> open();

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&& other) noexcept;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // Writes prompt and reads one line into out, unechoed; a line feed
    // follows on the terminal. kCancelled for Ctrl-C, Ctrl-\ or Ctrl-D on
    // an empty line ("passphrase entry cancelled"); kBadPassphrase for a
    // line longer than Passphrase::kMaxSize bytes.
    Status ask(std::string_view prompt, Passphrase& out);

    // ask, then asks again ("repeat the new passphrase: "); refuses an empty
    // passphrase and two that differ (kBadPassphrase).
    Status askNew(std::string_view prompt, Passphrase& out);

private:
    explicit Terminal(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ferok::keyfile
