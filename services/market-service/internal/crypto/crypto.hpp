// The cryptography the tools use, all of it from OpenSSL 3 libcrypto:
// Ed25519 (RFC 8032, pure, no context), SHA-256, the secure random source,
// and for passphrase-protected keys scrypt (RFC 7914) and
// ChaCha20-Poly1305 (RFC 8439). This is the only code that includes OpenSSL
// headers.
//
// What it leaves alone: the functions below use libcrypto exactly as a
// program that never initialised it would (its default library context,
// the default provider, the system's configuration file loaded on first
// use as libcrypto decides), and set nothing process-wide. A host that
// initialises or configures OpenSSL itself, before or after calling them,
// keeps its own settings. (The tools' main set libcrypto up for themselves,
// in cmd/crypto.)
//
// Thread safety: every function may be called from any number of threads
// at once; objects (Sha256, Secret) belong to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ferok::crypto {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kSha256Size = 32;

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipe(void* p, size_t n);

// The stack below the caller that wipeStack overwrites.
inline constexpr size_t kStackWipeSize = 64 * 1024;

// wipeStack overwrites kStackWipeSize bytes of the stack below the
// caller's frame with zeros: what the frames of functions that have
// returned (libcrypto's scrypt and AEAD among them) left there.
void wipeStack();

// Fixed-size secret bytes, wiped when destroyed. Not copyable.
template <size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    ~Secret() { wipe(bytes_.data(), N); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    static constexpr size_t size() { return N; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), N};
    }

private:
    std::array<uint8_t, N> bytes_;
};

// The 32-byte Ed25519 private seed.
using Seed = Secret<kSeedSize>;
// The 64-byte private key: the seed followed by the public key.
using PrivateKey = Secret<kPrivateKeySize>;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;
using Digest = std::array<uint8_t, kSha256Size>;

inline std::string_view bytesView(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}
template <size_t N>
std::string_view bytesView(const std::array<uint8_t, N>& a) {
    return bytesView(a.data(), N);
}

// The bytes as lower-case hexadecimal, two digits a byte, high nibble first.
std::string toHex(std::string_view bytes);

// Fills seed from the system's cryptographically secure random source.
Status randomSeed(Seed& seed);

// Fills [p, p + n) from the system's cryptographically secure random
// source, for values that are public but must not be guessable (nonces).
Status randomBytes(uint8_t* p, size_t n);

// Derives the key pair of seed (RFC 8032 section 5.1.5) into key as
// seed || public key. Fails, with key wiped, if the public
// key has a defect (strict.hpp), which no seed gives from a sound
// libcrypto: such a key is never made.
Status privateKeyFromSeed(const Seed& seed, PrivateKey& key);

// Bytes 32 to 63 of the private key.
PublicKey publicKeyOf(const PrivateKey& key);

// Signs message with pure Ed25519, then checks that the signature verifies
// (verify) under the key's public half, so that a fault of libcrypto or of
// memory never yields a signature the marketplace refuses. Fails with
// "the signature just made does not verify (a fault in libcrypto or in
// memory)" then.
Result<Signature> sign(const PrivateKey& key, std::string_view message);

// True when signature is a valid Ed25519 signature of message under pub,
// by the strict rules: pub is neither of small order nor non-canonical,
// the signature's R is not of small order and its S is below L
// (strict.hpp), and libcrypto verifies it.
bool verify(const PublicKey& pub, std::string_view message, const Signature& signature);

// SHA-256 of data. Aborts only if libcrypto cannot allocate its context.
Digest sha256(std::string_view data);

// HMAC-SHA256 (RFC 2104, FIPS 198-1) of data under key, libcrypto's.
// Aborts only if libcrypto cannot allocate its context.
Digest hmacSha256(std::string_view key, std::string_view data);

// True when a and b are the same bytes, in a time that depends on their
// lengths only, not on where they differ (for MACs).
bool constantTimeEqual(std::string_view a, std::string_view b);

// SHA-256 over data given in pieces, for inputs too large to hold twice.
// Aborts only if libcrypto cannot allocate its context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything given; the object is spent afterwards.
    Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

// ---- passphrase protection ----

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// The 32-byte ChaCha20-Poly1305 key.
using AeadKey = Secret<kAeadKeySize>;
using AeadNonce = std::array<uint8_t, kAeadNonceSize>;

// scrypt cost parameters (RFC 7914): n is the CPU/memory cost (a power of
// two above 1), r the block size, p the parallelisation.
struct ScryptParams {
    uint64_t n;
    uint32_t r;
    uint32_t p;
};

// Derives key from passphrase and salt with scrypt. The caller bounds the
// parameters; libcrypto refuses to use more than maxMemory bytes. A failed
// allocation gives "out of memory"; key is wiped on any failure.
Status scrypt(std::string_view passphrase, std::string_view salt, const ScryptParams& params,
              uint64_t maxMemory, AeadKey& key);

// ChaCha20-Poly1305 (RFC 8439): returns the ciphertext of plaintext
// followed by the 16-byte tag that also covers aad.
Result<std::string> aeadSeal(const AeadKey& key, const AeadNonce& nonce, std::string_view aad,
                             std::string_view plaintext);

// The inverse of aeadSeal: writes sealed.size() - 16 bytes of plaintext to
// out when the tag verifies, otherwise fails with "authentication failed"
// and leaves out zeroed.
Status aeadOpen(const AeadKey& key, const AeadNonce& nonce, std::string_view aad,
                std::string_view sealed, uint8_t* out);

}  // namespace ferok::crypto
