// The ferok-key command: makes and converts passphrase-encrypted publisher
// key files. Entry points of main.cpp, declared here so the tests can drive
// them in process.
#pragma once

#include <string>
#include <vector>

#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::keycli {

// Runs one invocation: args are the words after the program name. Results
// go to out, diagnostics to err; passphrases are asked on /dev/tty only.
// Returns 0 (success), 1 (the subcommand failed, one "ferok-key: " line on
// err) or 2 (usage error).
int run(const std::vector<std::string>& args, Sink& out, Sink& err);

// Makes a new key, stores it encrypted under a new passphrase in a new
// file at outPath (mode 0600, never overwriting) and prints the public key
// text to out.
Status newKey(const std::string& outPath, Sink& out);

// Writes an encrypted copy of the plain key file at inPath to a new file at
// outPath. The plain file is left as it is.
Status encryptKey(const std::string& inPath, const std::string& outPath);

// Writes the plain key file of the encrypted one at inPath to a new file at
// outPath.
Status decryptKey(const std::string& inPath, const std::string& outPath);

// Re-encrypts the encrypted key file at path under a new passphrase,
// replacing it so that a failure part-way leaves the old file whole.
Status changePassphrase(const std::string& path);

// Writes the key of the key file at inPath (plain, or encrypted: its
// passphrase is asked) as an unencrypted OpenSSH private key file at
// outPath (openssh-key-v1, mode 0600) and its public key line at
// outPath.pub (mode 0644), for ssh-add; neither may exist. Prints the
// public key text, as new does: the same key, so the same key identifier.
Status exportSsh(const std::string& inPath, const std::string& outPath, Sink& out);

}  // namespace ferok::keycli
