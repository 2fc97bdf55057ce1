// The ferok-plugin command: entry points of main.cpp, declared here so the
// tests can drive them in process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::cli {

// What withKey runs once the key file has been loaded; it receives the
// 64-byte private key, which it must not keep beyond the call.
using Action = std::function<Status(const crypto::PrivateKey&)>;

// Runs one invocation: args are the words after the program name. Results
// go to out, diagnostics to err. Returns 0 (success), 1 (the subcommand
// failed, one "ferok-plugin: " line on err) or 2 (usage error).
int run(const std::vector<std::string>& args, Sink& out, Sink& err);

// Makes a new key, stores its seed in a new file at outPath (mode 0600,
// never overwriting) and prints the public key text to out.
Status keygen(const std::string& outPath, Sink& out);

// A key file longer than this is "key file is not a ferok-plugin key",
// found without reading more of it.
inline constexpr size_t kMaxKeyFileSize = 4096;

// Loads the key file at keyPath and returns what action returns for the
// private key; errors of its own if the file is missing or not a key. An
// encrypted key file (keyfile::IsEncrypted) is decrypted after asking its
// passphrase on the controlling terminal.
Status withKey(const std::string& keyPath, const Action& action);

// Prints the public key text of key and a line feed.
Status pubkey(const crypto::PrivateKey& key, Sink& out);

// Signs message (a seller-site key-possession challenge in base64url) after
// checking that it names this key, and prints the signature text.
Status signChallenge(const crypto::PrivateKey& key, const std::string& message,
                     Sink& out);

// Signs the manifest at inPath and writes it with its integrity block to
// outPath, or to out when outPath is empty.
Status signManifest(const crypto::PrivateKey& key, const std::string& inPath,
                    const std::string& outPath, Sink& out);

}  // namespace ferok::cli
