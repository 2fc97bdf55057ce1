// Publisher key files in their two forms: the plain one (the seed as
// unpadded base64url and a line feed) and the passphrase-encrypted one:
//
//   ferok-plugin-encrypted-key/v1 LF
//   base64url(params[9] || salt[16] || nonce[12] || ciphertext[32] || tag[16]) LF
//
// params are log2(N) (1 byte), r and p (4 bytes each, big-endian) of the
// scrypt derivation of a 32-byte key from the passphrase and the salt; the
// seed is sealed with ChaCha20-Poly1305 under that key and the nonce, with
// the first line (line feed included) and the 9 parameter bytes as
// associated data. testdata/vectors/README.md describes it for other
// implementations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/signing.hpp"
#include "result/result.hpp"

namespace ferok::keyfile {

// The first line of an encrypted key file; a file that begins with it is
// read as one.
inline constexpr std::string_view kFirstLine = "ferok-plugin-encrypted-key/v1\n";

inline constexpr size_t kParamsSize = 9;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kSealedSize = crypto::kSeedSize + crypto::kAeadTagSize;
inline constexpr size_t kBlobSize = kParamsSize + kSaltSize + crypto::kAeadNonceSize + kSealedSize;
// The whole file: the first line, 114 characters of base64url, a line feed.
inline constexpr size_t kEncryptedFileSize = kFirstLine.size() + (kBlobSize * 4 + 2) / 3 + 1;

// Bounds a file's parameters must keep before any derivation is tried:
// the memory scrypt takes, 128 * r * (N + p + 2) bytes, at most 1 GiB, and
// p at most 4.
// What a key file may make scrypt cost, four times the defaults (so that a
// planted key file cannot take more than a small multiple of a real one's
// memory and time): the memory of scrypt's table, 128 r N bytes, r and p,
// and the work N r p.
inline constexpr uint64_t kMaxMemory = uint64_t{1} << 29;
inline constexpr uint32_t kMaxR = 32;
inline constexpr uint64_t kMaxWork = uint64_t{1} << 22;
inline constexpr uint32_t kMaxP = 4;
// What libcrypto may take for parameters within the bounds: it counts
// 128 r (N + p + 2) bytes, the table and the blocks beside it.
inline constexpr uint64_t kMaxScryptMemory = kMaxMemory + 128 * uint64_t{kMaxR} * (kMaxP + 2);

// Read no further than this: a key file of either form is far smaller.
inline constexpr size_t kMaxFileSize = 64 * 1024;

// Codes of this library's errors (Error::code()).
enum Code : int {
    kNotAKey = 1,     // a plain file that is not a key
    kUndecryptable,   // wrong passphrase or damaged encrypted file (one message for both)
    kOutOfBounds,     // parameters beyond kMaxMemory or kMaxP, or not valid scrypt ones
    kNoTerminal,      // a passphrase is needed and there is no terminal to ask on
    kCancelled,       // the user cancelled the prompt (Ctrl-C, Ctrl-D)
    kBadPassphrase,   // a new passphrase that is refused (empty, too long, not repeated)
    kWrongForm,       // plain where encrypted was needed, or the other way round
};

inline constexpr std::string_view kNotAKeyMessage = "key file is not a ferok-plugin key";
inline constexpr std::string_view kUndecryptableMessage =
    "cannot decrypt the key file: wrong passphrase or damaged file";

// scrypt parameters as a file stores them: N = 2^log2N.
struct Params {
    uint8_t log2N;
    uint32_t r;
    uint32_t p;
};

// What new keys get: N = 2^17, r = 8, p = 1 (128 MiB, a fraction of a second).
inline constexpr Params kDefaultParams{17, 8, 1};

// A passphrase as typed, in a fixed buffer that never moves and is wiped
// when destroyed. Not copyable.
class Passphrase {
public:
    static constexpr size_t kMaxSize = 1024;

    Passphrase() = default;
    ~Passphrase() { crypto::wipe(bytes_.data(), bytes_.size()); }
    Passphrase(const Passphrase&) = delete;
    Passphrase& operator=(const Passphrase&) = delete;

    // Appends c; false (and nothing appended) when full.
    bool push(char c);
    // Removes the last character (all bytes of a UTF-8 sequence).
    void eraseLast();
    void clear();
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::array<char, kMaxSize> bytes_{};
    size_t size_ = 0;
};

// An encrypted key file, parsed.
struct EncryptedKey {
    Params params{};
    std::array<uint8_t, kSaltSize> salt{};
    crypto::AeadNonce nonce{};
    std::array<uint8_t, kSealedSize> sealed{};
};

// True when content begins with kFirstLine.
bool IsEncrypted(std::string_view content);

// Success when scrypt with params is valid (N >= 2, r >= 1, p >= 1) and
// within the bounds; kOutOfBounds otherwise, naming the parameters.
Status CheckParams(const Params& params);

// Reads an encrypted key file: exactly kFirstLine, the canonical base64url
// of the 85 bytes and a line feed. kUndecryptable for anything else, and
// kOutOfBounds (checked before anything is derived) for parameters beyond
// the bounds.
Result<EncryptedKey> Parse(std::string_view content);

// The file text of key.
std::string Format(const EncryptedKey& key);

// Derives the key from passphrase and opens the sealed seed into seed.
// kUndecryptable when the passphrase is wrong or the file was changed;
// parameters are checked first. seed is zero on failure.
Status Decrypt(const EncryptedKey& key, std::string_view passphrase, crypto::Seed& seed);

// Seals seed under passphrase with a fresh random salt and nonce.
Result<EncryptedKey> Encrypt(const crypto::Seed& seed, std::string_view passphrase,
                             const Params& params = kDefaultParams);

// Encrypt with the salt and nonce given, for fixed test vectors only: a
// nonce must never be used twice with one key.
Result<EncryptedKey> EncryptWith(const crypto::Seed& seed, std::string_view passphrase,
                                 const Params& params,
                                 const std::array<uint8_t, kSaltSize>& salt,
                                 const crypto::AeadNonce& nonce);

// Reads a plain key file: Unicode white space around the text is ignored,
// the rest must be unpadded base64url of 32 bytes; kNotAKey otherwise.
Status ParsePlain(std::string_view content, crypto::Seed& seed);

// The plain key file text of seed (43 characters and a line feed). The
// caller wipes it.
std::string FormatPlain(const crypto::Seed& seed);

// The seed of a key file's content: a plain file as ParsePlain reads it, an
// encrypted one (IsEncrypted) by asking its passphrase on the terminal,
// naming path in the prompt. Errors of ParsePlain, Parse, Decrypt and the
// prompt (see tty.hpp); without a terminal the kNoTerminal error begins
// "key file is encrypted: ".
Status SeedFromFile(std::string_view content, std::string_view path, crypto::Seed& seed);

// SeedFromFile with the passphrase given instead of asked, for tests and
// the vectors.
Status SeedFromFileWith(std::string_view content, std::string_view passphrase, crypto::Seed& seed);

// LooksLikeKeyText returns true when value, given where the path of a key
// file belongs, reads as a key's text itself: 43 characters of base64url
// (with white space around them), or the text of an encrypted key file.
// The tools then refuse it without opening it or printing it.
bool LooksLikeKeyText(std::string_view value);

// RefuseKeyText fails with "FLAG takes the path of a key file, not the key
// itself (the value given was not shown)" when path names no file and
// LooksLikeKeyText(path): every message about the file would print it.
Status RefuseKeyText(std::string_view flag, const std::string& path);

// Reads the whole file at path; one larger than kMaxFileSize is refused
// with kNotAKeyMessage without reading further.
// System errors are "open PATH: ..." and "read PATH: ...". The caller
// wipes the result.
Result<std::string> ReadKeyFile(const std::string& path);

}  // namespace ferok::keyfile
