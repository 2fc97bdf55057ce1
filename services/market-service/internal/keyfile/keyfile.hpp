// Publisher key files in their two forms: the plain one (the seed as
// unpadded base64url and a line feed) and the passphrase-encrypted one, in
// two versions:
//
//   ferok-plugin-encrypted-key/v2 LF
//   base64url(params[9] || salt[16] || nonce[12] || publicKey[32] || ciphertext[32] || tag[16]) LF
//
//   ferok-plugin-encrypted-key/v1 LF
//   base64url(params[9] || salt[16] || nonce[12] || ciphertext[32] || tag[16]) LF
//
// params are log2(N) (1 byte), r and p (4 bytes each, big-endian) of the
// scrypt derivation of a 32-byte key from the passphrase and the salt; the
// seed is sealed with ChaCha20-Poly1305 under that key and the nonce, with
// the first line (line feed included), the 9 parameter bytes and (version
// 2) the public key as associated data. Version 2 keeps the public key in
// the clear, so that it is known without the passphrase; version 1 files
// are still read, and written again as version 2 when their passphrase
// changes. testdata/vectors/README.md describes both for other
// implementations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/signing.hpp"
#include "result/result.hpp"

namespace ferok::keyfile {

// The first lines of encrypted key files, version 1 and 2; a file that
// begins with either is read as one.
inline constexpr std::string_view kFirstLine = "ferok-plugin-encrypted-key/v1\n";
inline constexpr std::string_view kFirstLineV2 = "ferok-plugin-encrypted-key/v2\n";
// The version new files get.
inline constexpr uint8_t kCurrentVersion = 2;

inline constexpr size_t kParamsSize = 9;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kSealedSize = crypto::kSeedSize + crypto::kAeadTagSize;
inline constexpr size_t kBlobSize = kParamsSize + kSaltSize + crypto::kAeadNonceSize + kSealedSize;
inline constexpr size_t kBlobSizeV2 = kBlobSize + crypto::kPublicKeySize;
// The whole file: the first line, 114 (version 2: 156) characters of
// base64url, a line feed.
inline constexpr size_t kEncryptedFileSize = kFirstLine.size() + (kBlobSize * 4 + 2) / 3 + 1;
inline constexpr size_t kEncryptedFileSizeV2 = kFirstLineV2.size() + (kBlobSizeV2 * 4 + 2) / 3 + 1;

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
// A version 2 file whose public key in the clear is not its seed's (made
// by someone who had the passphrase: the tag covers the public key).
inline constexpr std::string_view kMismatchMessage =
    "the encrypted key file's public key is not the key of its seed: the file was made wrongly; "
    "do not use it";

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
    uint8_t version = kCurrentVersion;  // 1 or 2
    Params params{};
    std::array<uint8_t, kSaltSize> salt{};
    crypto::AeadNonce nonce{};
    crypto::PublicKey publicKey{};  // version 2 only; zero in version 1
    std::array<uint8_t, kSealedSize> sealed{};
};

// True when content begins with kFirstLine or kFirstLineV2.
bool IsEncrypted(std::string_view content);

// HasPublicKey returns true when key holds its public key in the clear
// (version 2). That key is what the file says, read without the
// passphrase; Decrypt refuses a file whose seed does not give it.
inline bool HasPublicKey(const EncryptedKey& key) { return key.version >= 2; }

// The associated data the seed of key is sealed with: its first line, its
// parameter bytes and, in version 2, its public key.
std::string AssociatedData(const EncryptedKey& key);

// Success when scrypt with params is valid (N >= 2, r >= 1, p >= 1) and
// within the bounds; kOutOfBounds otherwise, naming the parameters.
Status CheckParams(const Params& params);

// Reads an encrypted key file: exactly its version's first line, the
// canonical base64url of the 85 (version 2: 117) bytes and a line feed.
// kUndecryptable for anything else, and kOutOfBounds (checked before
// anything is derived) for parameters beyond the bounds.
Result<EncryptedKey> Parse(std::string_view content);

// The file text of key, in its version's form.
std::string Format(const EncryptedKey& key);

// Derives the key from passphrase and opens the sealed seed into seed.
// kUndecryptable when the passphrase is wrong or the file was changed;
// parameters are checked first; kUndecryptable with kMismatchMessage for a
// version 2 file whose public key is not its seed's. seed is zero on
// failure.
Status Decrypt(const EncryptedKey& key, std::string_view passphrase, crypto::Seed& seed);

// Seals seed under passphrase with a fresh random salt and nonce, in the
// current version.
Result<EncryptedKey> Encrypt(const crypto::Seed& seed, std::string_view passphrase,
                             const Params& params = kDefaultParams);

// Encrypt with the salt and nonce (and version) given, for fixed test
// vectors only: a nonce must never be used twice with one key.
Result<EncryptedKey> EncryptWith(const crypto::Seed& seed, std::string_view passphrase,
                                 const Params& params,
                                 const std::array<uint8_t, kSaltSize>& salt,
                                 const crypto::AeadNonce& nonce, uint8_t version = kCurrentVersion);

// Where a passphrase comes from when there is no one at a terminal,
// named in the key's spec (ParseKeySpec): a file, or a file descriptor
// the caller opened (a pipe from the CI's secret store).
struct PassphraseSource {
    std::string file;  // passphrase-source=FILE ("file:" dropped); empty for fd
    int fd = -1;       // passphrase-fd=N; -1 for file
};

// A key's spec: the key file's path and, after "?", where its passphrase
// is: PATH?passphrase-source=FILE or PATH?passphrase-fd=N, as a PKCS#11
// URI's pin-source names a PIN file.
struct KeySpec {
    std::string path;
    std::optional<PassphraseSource> passphrase;
};

// ParseKeySpec splits value at its last "?passphrase-": what follows the
// "?" must be passphrase-source=FILE (not empty) or
// passphrase-fd=N (decimal digits), else "the key's passphrase-... query
// is malformed: use PATH?passphrase-source=FILE or PATH?passphrase-fd=N".
// Any other value is a path, whole.
Result<KeySpec> ParseKeySpec(std::string_view value);

// ReadPassphrase reads the passphrase from source into out: the whole file
// or everything until the descriptor's end of file, one final line feed
// (and a carriage return before it) dropped. The bytes pass through one
// buffer, wiped. Refusals: "cannot read the passphrase (passphrase-source):
// open FILE: ...", "cannot read the passphrase (passphrase-fd=N): read
// fd N: ...", "the passphrase from SOURCE is longer than 1024 bytes", "the
// passphrase from SOURCE is empty" (kBadPassphrase), SOURCE being
// "passphrase-source FILE" or "passphrase-fd=N". The descriptor is left
// open.
Status ReadPassphrase(const PassphraseSource& source, Passphrase& out);

// Reads a plain key file: Unicode white space around the text is ignored,
// the rest must be unpadded base64url of 32 bytes; kNotAKey otherwise.
Status ParsePlain(std::string_view content, crypto::Seed& seed);

// The plain key file text of seed (43 characters and a line feed). The
// caller wipes it.
std::string FormatPlain(const crypto::Seed& seed);

// The seed of a key file's content: a plain file as ParsePlain reads it, an
// encrypted one (IsEncrypted) with its passphrase from source when given
// (ReadPassphrase), else asked on the terminal, naming path in the prompt.
// Errors of ParsePlain, Parse, ReadPassphrase, Decrypt and the prompt (see
// tty.hpp); without a terminal the kNoTerminal error is
// "key file is encrypted: " + the terminal's error + kWithoutTerminal.
Status SeedFromFile(std::string_view content, std::string_view path, crypto::Seed& seed,
                    const PassphraseSource* source = nullptr);

// What the no-terminal error adds: the ways that work without one.
inline constexpr std::string_view kWithoutTerminal =
    "; without one, name the passphrase's file or descriptor after the key file's path "
    "(KEY?passphrase-source=FILE or KEY?passphrase-fd=N), or sign through an ssh-agent or a "
    "PKCS#11 token, or keep the plain key file in the CI's secret store";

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

// Reads the whole file at path (osfile::readFileLimited); one larger than
// kMaxFileSize is refused with kNotAKeyMessage (from its size, or without
// reading further), and a FIFO, a pipe or a device ("PATH is a FIFO or a
// pipe, not a key file: ferok-key reads a key file whole, from the file
// itself", "PATH is a device, ...") before anything is read or waited for.
// System errors are "open PATH: ..." and "read PATH: ...". The caller
// wipes the result.
Result<std::string> ReadKeyFile(const std::string& path);

}  // namespace ferok::keyfile
