// The ferok-plugin command: entry points of main.cpp, declared here so the
// tests can drive them in process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "signer/signer.hpp"
#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::cli {

// What withKey runs once the key has been found: it receives the signer
// (a private key in memory, an ssh-agent or a PKCS#11 token), which it must
// not keep beyond the call.
using Action = std::function<Status(const signer::Signer&)>;

// What the tool takes from its environment, read by main alone.
struct Environment {
    // SSH_AUTH_SOCK: the ssh-agent's socket, for a -key that names an
    // OpenSSH public key file. Empty: no agent.
    std::string agentSocket;
};

// Runs one invocation: args are the words after the program name. Results
// go to out, diagnostics to err. Returns 0 (success), 1 (the subcommand
// failed, one "ferok-plugin: " line on err) or 2 (usage error). The
// three-argument form runs with an empty Environment.
int run(const std::vector<std::string>& args, Sink& out, Sink& err, const Environment& env);
int run(const std::vector<std::string>& args, Sink& out, Sink& err);

// Makes a new key, stores its seed in a new file at outPath (mode 0600,
// never overwriting) and prints the public key text to out.
Status keygen(const std::string& outPath, Sink& out);

// A key file longer than this is "key file is not a ferok-plugin key",
// found without reading more of it.
inline constexpr size_t kMaxKeyFileSize = 4096;

// The longest manifest sign-manifest reads: the reader's own limit.
inline constexpr size_t kMaxManifestInput = size_t{1} << 32 > SIZE_MAX ? SIZE_MAX : size_t{1} << 32;

// Finds the key -key names and returns what action returns for its signer;
// errors of its own if it cannot. keyPath is one of:
//  - a PKCS#11 URI ("pkcs11:..."): the key on a token, its PIN from the
//    URI's pin-source file or else asked on the controlling terminal (a
//    pin-value in the URI is taken, with a warning on err);
//  - a file holding an OpenSSH public key line ("ssh-ed25519 ..."): the
//    key is in the ssh-agent at env.agentSocket;
//  - an encrypted key file (keyfile::IsEncrypted), decrypted with the
//    passphrase its spec names (PATH?passphrase-source=FILE or
//    PATH?passphrase-fd=N, keyfile::ParseKeySpec) or else asked on the
//    controlling terminal;
//  - a plain key file.
// With KeyUse::kPublicKeyOnly an encrypted file that holds its public key
// in the clear is not decrypted: the action gets a signer that only knows
// the public key.
enum class KeyUse { kSign, kPublicKeyOnly };
Status withKey(const std::string& keyPath, const Action& action, const Environment& env, Sink& err,
               KeyUse use = KeyUse::kSign);
// withKey with no agent and warnings dropped.
Status withKey(const std::string& keyPath, const Action& action);

// Prints the public key text of the signer's key and a line feed; a key
// verification refuses (plugin::CheckPublicKey: of small order, not
// canonical) is refused with its message.
Status pubkey(const signer::Signer& key, Sink& out);
Status pubkey(const crypto::PrivateKey& key, Sink& out);

// Signs message (a seller-site key-possession challenge in base64url) after
// checking that it names this key, and prints the signature text.
Status signChallenge(const signer::Signer& key, const std::string& message, Sink& out);
Status signChallenge(const crypto::PrivateKey& key, const std::string& message, Sink& out);

// Signs the manifest at inPath and writes it with its integrity block to
// outPath, or to out when outPath is empty. A manifest longer than
// maxInputSize bytes (by default the reader's limit, 4 GiB: the longest it
// can sign) is refused unread, or once one byte past it has been read from
// a pipe or a device: "manifest is not a JSON object: input is larger than
// the limit of N bytes".
Status signManifest(const signer::Signer& key, const std::string& inPath, const std::string& outPath,
                    Sink& out, size_t maxInputSize = kMaxManifestInput);
Status signManifest(const crypto::PrivateKey& key, const std::string& inPath, const std::string& outPath,
                    Sink& out);

}  // namespace ferok::cli
