// The cryptography that checking needs, all of it from OpenSSL 3
// libcrypto: Ed25519 verification (RFC 8032, pure, no context) with the
// strict checks (strict.hpp), SHA-256 and the secure random source for
// public values such as a challenge's issuer data. This and signing.hpp
// are the only code that includes OpenSSL headers. What makes keys, signs
// and protects key files (signing.hpp) is a library of its own that only
// the tools link, so that libferok-plugin imports nothing of it.
//
// What it leaves alone: the functions below use libcrypto exactly as a
// program that never initialised it would (its default library context,
// the default provider, the system's configuration file loaded on first
// use as libcrypto decides), and set nothing process-wide. A host that
// initialises or configures OpenSSL itself, before or after calling them,
// keeps its own settings; only SHA-256 is fetched once, on first use, and
// kept, so it comes from the providers and properties set then. (The
// tools' main set libcrypto up for themselves, in cmd/crypto.)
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

// Fills [p, p + n) from the system's cryptographically secure random
// source, for values that are public but must not be guessable (nonces).
Status randomBytes(uint8_t* p, size_t n);

// Bytes 32 to 63 of the private key.
PublicKey publicKeyOf(const PrivateKey& key);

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

}  // namespace ferok::crypto
