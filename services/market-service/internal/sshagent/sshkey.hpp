// OpenSSH's key formats, for Ed25519 keys: the public key line
// ("ssh-ed25519 BASE64 comment", as in ~/.ssh/id_ed25519.pub) and the
// unencrypted openssh-key-v1 private key file that ssh-add reads. The wire
// forms follow RFC 4251 section 5 (uint32 and length-prefixed strings) and
// RFC 8709; the private key file follows OpenSSH's PROTOCOL.key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "result/result.hpp"

namespace ferok::sshagent {

// The key type of an Ed25519 key in OpenSSH's formats and the agent
// protocol.
inline constexpr std::string_view kEd25519Type = "ssh-ed25519";

// LooksLikePublicKeyLine returns true when content's first line starts
// with a word OpenSSH uses as a key type ("ssh-...", "ecdsa-sha2-...",
// "sk-...") followed by a space or tab: content that is meant as an
// OpenSSH public key, whatever its type.
bool LooksLikePublicKeyLine(std::string_view content);

// ParseEd25519PublicKeyLine returns the 32-byte key of content's first
// line. what names the file in messages. Refusals:
//  - "WHAT holds a security-key public key (TYPE): its signatures cover
//    more than the data, so it cannot sign for ferok; use an ssh-ed25519
//    key" for sk-ssh-ed25519@openssh.com and sk-ecdsa keys;
//  - "WHAT holds an TYPE public key: only ssh-ed25519 keys can sign for
//    ferok" for every other type;
//  - "WHAT is not a valid ssh-ed25519 public key line" when the base64 or
//    the blob inside it is not one ssh-keygen writes.
Result<crypto::PublicKey> ParseEd25519PublicKeyLine(std::string_view content, std::string_view what);

// Ed25519Blob returns the wire form of an Ed25519 public key: string
// "ssh-ed25519", string key (51 bytes).
std::string Ed25519Blob(const crypto::PublicKey& publicKey);

// FormatPublicKeyLine returns "ssh-ed25519 BASE64 COMMENT\n" (no space and
// comment when comment is empty).
std::string FormatPublicKeyLine(const crypto::PublicKey& publicKey, std::string_view comment);

// FormatPrivateKeyFile returns the unencrypted openssh-key-v1 file of key,
// "-----BEGIN OPENSSH PRIVATE KEY-----" to "-----END OPENSSH PRIVATE
// KEY-----", base64 in lines of 70 characters. checkInt is the random
// 32-bit value the format repeats to tell a good decryption. The text
// holds the seed: the caller wipes it.
std::string FormatPrivateKeyFile(const crypto::PrivateKey& key, std::string_view comment, uint32_t checkInt);

// ---- the wire form, for the agent protocol ----

// Appends a big-endian uint32.
void putU32(std::string& out, uint32_t v);
// Appends a length-prefixed string.
void putString(std::string& out, std::string_view s);

// Reads wire values from the front of a buffer; every read fails (false)
// rather than running past its end.
class WireReader {
public:
    explicit WireReader(std::string_view data) : data_(data) {}
    bool u8(uint8_t& v);
    bool u32(uint32_t& v);
    bool string(std::string_view& v);
    bool atEnd() const { return data_.empty(); }

private:
    std::string_view data_;
};

}  // namespace ferok::sshagent
