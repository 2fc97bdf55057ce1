/*
 * Reads and writes key files that hold a seed, either as plain base64url text or sealed under a
 * passphrase. An encrypted file is a version-specific first line, then the base64url of the
 * parameters, salt, nonce, an optional public key and the sealed seed, then a newline. Parse and
 * Format are inverses over that layout. Decrypt and EncryptWith derive a key from the passphrase
 * with scrypt and open or seal the seed, binding the header through AssociatedData, and both run
 * CheckParams first. SeedFromFile decides between plain and encrypted from the first line, and
 * fully parses an encrypted file before asking a passphrase source or the terminal.
 */
#include "keyfile/keyfile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base64url/base64url.hpp"
#include "keyfile/tty.hpp"
#include "osfile/osfile.hpp"
#include "strutil/strutil.hpp"

namespace ferok::keyfile {
namespace {

Error undecryptable() { return Error(std::string(kUndecryptableMessage), kUndecryptable); }

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Byte 0 holds log2N; r and p follow as big-endian 32-bit values at bytes 1 and 5, so r = 8 gives
// 00 00 00 08. The blob and the associated data both use this form.
std::array<uint8_t, kParamsSize> paramBytes(const Params& params) {
    std::array<uint8_t, kParamsSize> b{};
    b[0] = params.log2N;
    putBe32(b.data() + 1, params.r);
    putBe32(b.data() + 5, params.p);
    return b;
}

std::string_view firstLineOf(uint8_t version) { return version >= 2 ? kFirstLineV2 : kFirstLine; }

crypto::ScryptParams scryptParams(const Params& params) {
    return {uint64_t{1} << params.log2N, params.r, params.p};
}

// Wipes a string holding secret text when it goes out of scope, the whole
// of its block: bytes past a shrunk size may hold secret text too.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() {
        s.resize(s.capacity());  // within the block: no allocation
        crypto::wipe(s.data(), s.size());
    }
};

}  // namespace

// Once kMaxSize bytes are held, returns false and drops c.
bool Passphrase::push(char c) {
    if (size_ == kMaxSize) return false;
    bytes_[size_++] = c;
    return true;
}

// Erased bytes are zeroed as they go. For "aé", where é is 0xC3 0xA9, one call removes 0xA9 and
// then 0xC3, leaving "a".
void Passphrase::eraseLast() {
    // Drops continuation bytes, then the byte that began the character.
    while (size_ > 0 && (static_cast<unsigned char>(bytes_[size_ - 1]) & 0xC0) == 0x80)
        bytes_[--size_] = 0;
    if (size_ > 0) bytes_[--size_] = 0;
}

// Only the first size_ bytes need wiping, since eraseLast has already zeroed the bytes it dropped.
void Passphrase::clear() {
    crypto::wipe(bytes_.data(), size_);
    size_ = 0;
}

bool IsEncrypted(std::string_view content) {
    return content.substr(0, kFirstLine.size()) == kFirstLine || content.substr(0, kFirstLineV2.size()) == kFirstLineV2;
}

// The first line, the parameters and (version 2) the public key, so that
// none of them can be changed without the tag failing.
std::string AssociatedData(const EncryptedKey& key) {
    const auto b = paramBytes(key.params);
    std::string aad(firstLineOf(key.version));
    aad.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (HasPublicKey(key)) aad.append(crypto::bytesView(key.publicKey));
    return aad;
}

Status CheckParams(const Params& params) {
    // scrypt itself needs N >= 2, r >= 1, p >= 1 and N < 2^(16 r)
    // (RFC 7914). The bounds keep a planted file's cost near a real one's:
    // r is bounded too, because libcrypto's PBKDF2 copies a block of
    // 128 r p bytes that the memory count leaves out.
    bool ok = params.log2N >= 1 && params.r >= 1 && params.p >= 1 && params.p <= kMaxP &&
              params.log2N <= 30 && params.r <= kMaxR && (params.r >= 4 || params.log2N < 16 * params.r);
    // Memory is scrypt's 128 r N bytes and work is N r p. log2N = 15, r = 8, p = 1 gives 32 MiB
    // and 2^18. The clause above lets r = 1 reach log2N = 15, and from r = 4 it always holds
    // because log2N is at most 30.
    if (ok) {
        const uint64_t n = uint64_t{1} << params.log2N;
        const uint64_t memory = 128 * uint64_t{params.r} * n;
        ok = memory <= kMaxMemory && n * params.r * params.p <= kMaxWork;
    }
    if (ok) return Status::success();
    return Error("encrypted key file has scrypt parameters out of bounds: N=2^" +
                     std::to_string(params.log2N) + ", r=" + std::to_string(params.r) +
                     ", p=" + std::to_string(params.p) +
                     " (at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)",
                 kOutOfBounds);
}

// Checks run from cheap to costly: first line, exact size and final newline, then decoding, then
// parameter bounds. Every failure before the bounds check gives the same undecryptable error.
Result<EncryptedKey> Parse(std::string_view content) {
    const uint8_t version = content.substr(0, kFirstLineV2.size()) == kFirstLineV2 ? 2 : 1;
    const std::string_view first = firstLineOf(version);
    const size_t fileSize = version >= 2 ? kEncryptedFileSizeV2 : kEncryptedFileSize;
    const size_t blobSize = version >= 2 ? kBlobSizeV2 : kBlobSize;
    if (content.substr(0, first.size()) != first || content.size() != fileSize || content.back() != '\n')
        return undecryptable();
    // The text is everything after the first line, up to but excluding the final newline.
    const std::string_view text = content.substr(first.size(), content.size() - first.size() - 1);
    std::string blob;
    // Only the canonical text is accepted: no line breaks inside and no
    // stray bits in the last character, so that every byte of the file
    // matters.
    if (!base64url::decode(text, blob) || blob.size() != blobSize || base64url::encode(blob) != text)
        return undecryptable();

    // Unpacked in Format's order: parameters, salt, nonce, the public key only when HasPublicKey
    // holds, then the sealed seed. The blob's length was already checked against blobSize.
    const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
    EncryptedKey key;
    key.version = version;
    key.params = {b[0], getBe32(b + 1), getBe32(b + 5)};
    size_t at = kParamsSize;
    std::copy_n(b + at, kSaltSize, key.salt.begin());
    at += kSaltSize;
    std::copy_n(b + at, key.nonce.size(), key.nonce.begin());
    at += key.nonce.size();
    if (HasPublicKey(key)) {
        std::copy_n(b + at, key.publicKey.size(), key.publicKey.begin());
        at += key.publicKey.size();
    }
    std::copy_n(b + at, kSealedSize, key.sealed.begin());
    // Bounds come after unpacking, so a well-formed file with out-of-range parameters gets
    // CheckParams' own error and code rather than the undecryptable one.
    if (Status s = CheckParams(key.params); !s) return s.error();
    return key;
}

// The inverse of Parse. It checks neither the parameters nor the version, and reserves the version
// 2 blob size for either version.
std::string Format(const EncryptedKey& key) {
    std::string blob;
    blob.reserve(kBlobSizeV2);
    const auto params = paramBytes(key.params);
    blob.append(reinterpret_cast<const char*>(params.data()), params.size());
    blob.append(reinterpret_cast<const char*>(key.salt.data()), key.salt.size());
    blob.append(reinterpret_cast<const char*>(key.nonce.data()), key.nonce.size());
    if (HasPublicKey(key)) blob.append(crypto::bytesView(key.publicKey));
    blob.append(reinterpret_cast<const char*>(key.sealed.data()), key.sealed.size());
    std::string text(firstLineOf(key.version));
    text += base64url::encode(blob);
    text.push_back('\n');
    return text;
}

// seed is wiped on entry, and wiped again if the public key check fails. CheckParams runs again
// because key need not come from Parse, and scrypt is held to kMaxScryptMemory.
Status Decrypt(const EncryptedKey& key, std::string_view passphrase, crypto::Seed& seed) {
    crypto::wipe(seed.data(), seed.size());
    if (Status s = CheckParams(key.params); !s) return s;
    crypto::AeadKey k;
    if (Status s = crypto::scrypt(passphrase, crypto::bytesView(key.salt), scryptParams(key.params),
                                  kMaxScryptMemory, k);
        !s)
        return s;
    // AssociatedData is rebuilt from key, so a file with a changed header, parameters or public
    // key fails here just like a wrong passphrase.
    const bool opened = crypto::aeadOpen(k, key.nonce, AssociatedData(key),
                                         crypto::bytesView(key.sealed), seed.data())
                            .ok();
    // The derived key was on the stack inside libcrypto's frames too.
    crypto::wipeStack();
    if (!opened) return undecryptable();
    if (HasPublicKey(key)) {
        // What pubkey reported without the passphrase must be what signs.
        crypto::PrivateKey full;
        const bool derived = crypto::privateKeyFromSeed(seed, full).ok();
        if (!derived || crypto::publicKeyOf(full) != key.publicKey) {
            crypto::wipe(seed.data(), seed.size());
            return Error(std::string(kMismatchMessage), kUndecryptable);
        }
    }
    return Status::success();
}

// True for an encrypted file's text. Also true for text that, once trimmed, is exactly 43
// base64url characters, the unpadded encoding length of 32 bytes.
bool LooksLikeKeyText(std::string_view value) {
    if (IsEncrypted(value)) return true;
    const std::string_view t = strutil::trimSpace(value);
    if (t.size() != 43) return false;
    for (char c : t) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_';
        if (!alphabet) return false;
    }
    return true;
}

// Succeeds when the value does not look like key text or when something exists at that path, so a
// real file with such a name is still accepted. The error names only the flag.
Status RefuseKeyText(std::string_view flag, const std::string& path) {
    struct stat st {};
    if (!LooksLikeKeyText(path) || ::stat(path.c_str(), &st) == 0) return Status::success();
    return Error(std::string(flag) + " takes the path of a key file, not the key itself (the value given was not shown)");
}

// Out-of-bounds parameters and versions other than 1 or 2 fail before any costly work. When the
// key carries a public key, it is derived from seed here so Decrypt can check it later.
Result<EncryptedKey> EncryptWith(const crypto::Seed& seed, std::string_view passphrase,
                                 const Params& params,
                                 const std::array<uint8_t, kSaltSize>& salt,
                                 const crypto::AeadNonce& nonce, uint8_t version) {
    if (Status s = CheckParams(params); !s) return s.error();
    if (version != 1 && version != 2) return Error("no encrypted key file version " + std::to_string(version));
    EncryptedKey key;
    key.version = version;
    key.params = params;
    key.salt = salt;
    key.nonce = nonce;
    if (HasPublicKey(key)) {
        crypto::PrivateKey full;
        if (Status s = crypto::privateKeyFromSeed(seed, full); !s) return s.error();
        key.publicKey = crypto::publicKeyOf(full);
    }
    crypto::AeadKey k;
    if (Status s = crypto::scrypt(passphrase, crypto::bytesView(salt), scryptParams(params),
                                  kMaxScryptMemory, k);
        !s)
        return s.error();
    auto sealed = crypto::aeadSeal(k, nonce, AssociatedData(key), seed.view());
    // Runs before the result is checked, so the stack is wiped on failure too.
    crypto::wipeStack();
    if (!sealed) return sealed.error();
    if (sealed.value().size() != kSealedSize) return Error("ChaCha20-Poly1305 encryption failed");
    std::copy_n(reinterpret_cast<const uint8_t*>(sealed.value().data()), kSealedSize,
                key.sealed.begin());
    return key;
}

// Salt and nonce are fresh random bytes on each call, so sealing the same seed under the same
// passphrase twice gives two different files.
Result<EncryptedKey> Encrypt(const crypto::Seed& seed, std::string_view passphrase,
                             const Params& params) {
    std::array<uint8_t, kSaltSize> salt{};
    crypto::AeadNonce nonce{};
    if (Status s = crypto::randomBytes(salt.data(), salt.size()); !s) return s.error();
    if (Status s = crypto::randomBytes(nonce.data(), nonce.size()); !s) return s.error();
    return EncryptWith(seed, passphrase, params, salt, nonce);
}

// Whitespace around the text is trimmed before decoding. seed is written only when exactly
// kSeedSize bytes decode, and decoded is wiped on every return.
Status ParsePlain(std::string_view content, crypto::Seed& seed) {
    std::string decoded;
    WipeOnExit wipeDecoded{decoded};
    if (!base64url::decode(strutil::trimSpace(content), decoded) ||
        decoded.size() != crypto::kSeedSize)
        return Error(std::string(kNotAKeyMessage), kNotAKey);
    std::memcpy(seed.data(), decoded.data(), crypto::kSeedSize);
    return Status::success();
}

// Only the intermediate encoding is wiped here; wiping the returned text is up to the caller.
std::string FormatPlain(const crypto::Seed& seed) {
    std::string encoded = base64url::encode(seed.view());
    WipeOnExit wipeEncoded{encoded};
    // Sized once, so that no shorter copy of the text is left behind.
    std::string text;
    text.reserve(encoded.size() + 1);
    text.append(encoded);
    text.push_back('\n');
    return text;
}

Status SeedFromFileWith(std::string_view content, std::string_view passphrase, crypto::Seed& seed) {
    if (!IsEncrypted(content)) return ParsePlain(content, seed);
    auto key = Parse(content);
    if (!key) return key.error();
    return Decrypt(key.value(), passphrase, seed);
}

// With a source, the passphrase is read from it. Otherwise the terminal is opened and prompts with
// path. Errors of the kNoTerminal kind are reworded to end with kWithoutTerminal, but keep their
// code.
Status SeedFromFile(std::string_view content, std::string_view path, crypto::Seed& seed,
                    const PassphraseSource* source) {
    if (!IsEncrypted(content)) return ParsePlain(content, seed);
    // A damaged file or hostile parameters are refused before the prompt.
    auto key = Parse(content);
    if (!key) return key.error();
    Passphrase passphrase;
    if (source != nullptr) {
        if (Status s = ReadPassphrase(*source, passphrase); !s) return s;
        return Decrypt(key.value(), passphrase.view(), seed);
    }
    auto noTerminal = [](const Error& e) { return Error("key file is encrypted: " + e.message() + std::string(kWithoutTerminal), e.code()); };
    auto tty = Terminal::open();
    if (!tty) return noTerminal(tty.error());
    std::string prompt = "passphrase for ";
    prompt.append(path).append(": ");
    if (Status s = tty.value().ask(prompt, passphrase); !s)
        return s.error().code() == kNoTerminal ? noTerminal(s.error()) : s;
    return Decrypt(key.value(), passphrase.view(), seed);
}

namespace {

constexpr std::string_view kSourceQuery = "passphrase-source=";
constexpr std::string_view kFdQuery = "passphrase-fd=";

// Gives "passphrase-fd=3" for a descriptor, and "passphrase-source " plus the file name otherwise;
// used in error messages.
std::string sourceName(const PassphraseSource& source) {
    return source.fd >= 0 ? "passphrase-fd=" + std::to_string(source.fd) : "passphrase-source " + source.file;
}

}  // namespace

// The last "?passphrase-" starts the query, so the path itself may contain a question mark.
// Without such a query the whole value is the path. "k.key?passphrase-fd=3" gives path "k.key" and
// fd 3; any other passphrase- query is malformed.
Result<KeySpec> ParseKeySpec(std::string_view value) {
    KeySpec spec;
    const size_t q = value.rfind("?passphrase-");
    if (q == std::string_view::npos) {
        spec.path = std::string(value);
        return spec;
    }
    const std::string_view query = value.substr(q + 1);
    const Error malformed(
        "the key's passphrase-... query is malformed: use PATH?passphrase-source=FILE or PATH?passphrase-fd=N");
    PassphraseSource source;
    if (query.substr(0, kSourceQuery.size()) == kSourceQuery) {
        std::string_view file = query.substr(kSourceQuery.size());
        if (file.substr(0, 5) == "file:") file.remove_prefix(5);
        if (file.empty()) return malformed;
        source.file = std::string(file);
    } else if (query.substr(0, kFdQuery.size()) == kFdQuery) {
        const std::string_view digits = query.substr(kFdQuery.size());
        // Nine digits at most keeps fd at or below 999999999, within int.
        if (digits.empty() || digits.size() > 9) return malformed;
        int fd = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return malformed;
            fd = fd * 10 + (c - '0');
        }
        source.fd = fd;
    } else {
        return malformed;
    }
    spec.path = std::string(value.substr(0, q));
    // A query with nothing before it, such as "?passphrase-fd=3", is malformed.
    if (spec.path.empty()) return malformed;
    spec.passphrase = std::move(source);
    return spec;
}

// out is cleared first, so every failure leaves it empty. A read that returns no text is taken as
// longer than kLimit.
Status ReadPassphrase(const PassphraseSource& source, Passphrase& out) {
    out.clear();
    // Room for the longest passphrase and its line end, and one byte more
    // to see that it is longer.
    constexpr size_t kLimit = Passphrase::kMaxSize + 2;
    auto content = source.fd >= 0 ? osfile::readFdLimited(source.fd, "fd " + std::to_string(source.fd), kLimit)
                                  : osfile::readFileLimited(source.file, kLimit);
    if (!content)
        return content.error().wrap(source.fd >= 0 ? "cannot read the passphrase (" + sourceName(source) + "): "
                                                   : "cannot read the passphrase (passphrase-source): ");
    auto tooLong = [&source] {
        return Error("the passphrase from " + sourceName(source) + " is longer than " +
                         std::to_string(Passphrase::kMaxSize) + " bytes",
                     kBadPassphrase);
    };
    if (!content.value()) return tooLong();
    std::string& text = *content.value();
    WipeOnExit wipeText{text};
    size_t n = text.size();
    // Only one line end is removed. "abc\r\n" gives "abc", but "abc\n\n" keeps "abc\n" as the
    // passphrase.
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > 0 && text[n - 1] == '\r') --n;
    if (n > Passphrase::kMaxSize) return tooLong();
    if (n == 0) return Error("the passphrase from " + sourceName(source) + " is empty", kBadPassphrase);
    // n is at most kMaxSize and out was cleared, so every push fits.
    for (size_t i = 0; i < n; ++i) out.push(text[i]);
    return Status::success();
}

Result<std::string> ReadKeyFile(const std::string& path) {
    // Refused from its kind before anything is read: a FIFO without a
    // writer is not waited on.
    auto content = osfile::readFileLimited(path, kMaxFileSize, [&path](osfile::FileKind kind) -> Status {
        if (kind != osfile::FileKind::kFifo && kind != osfile::FileKind::kDevice) return Status::success();
        return Error(path + " is " + (kind == osfile::FileKind::kFifo ? "a FIFO or a pipe" : "a device") +
                     ", not a key file: ferok-key reads a key file whole, from the file itself");
    });
    if (!content) return content.error();
    // A read that returns no text is reported with the same not-a-key error and code that
    // ParsePlain gives.
    if (!content.value()) return Error(std::string(kNotAKeyMessage), kNotAKey);
    // Moved, not copied: the one buffer the text was read into.
    return std::move(*content.value());
}

}  // namespace ferok::keyfile
