// The cryptography only the tools need, from OpenSSL 3 libcrypto: making
// Ed25519 keys from the private random source, signing, and for
// passphrase-protected key files scrypt (RFC 7914) and ChaCha20-Poly1305
// (RFC 8439). It is the library ferok_crypto_signing, apart from what
// checking needs (crypto.hpp), so that libferok-plugin, which only
// verifies, holds none of it (scripts/check_library_imports.sh proves
// it). What it leaves alone, and its thread safety, are crypto.hpp's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "result/result.hpp"

namespace ferok::crypto {

// The stack below the caller that wipeStack overwrites.
inline constexpr size_t kStackWipeSize = 64 * 1024;

// wipeStack overwrites kStackWipeSize bytes of the stack below the
// caller's frame with zeros: what the frames of functions that have
// returned (libcrypto's scrypt and AEAD among them) left there.
void wipeStack();

// Fills seed from the system's cryptographically secure random source.
Status randomSeed(Seed& seed);

// Derives the key pair of seed (RFC 8032 section 5.1.5) into key as
// seed || public key. Fails, with key wiped, if the public
// key has a defect (strict.hpp), which no seed gives from a sound
// libcrypto: such a key is never made.
Status privateKeyFromSeed(const Seed& seed, PrivateKey& key);

// Signs message with pure Ed25519, then checks that the signature verifies
// (verify) under the key's public half, so that a fault of libcrypto or of
// memory never yields a signature the marketplace refuses. Fails with
// "the signature just made does not verify (a fault in libcrypto or in
// memory)" then.
Result<Signature> sign(const PrivateKey& key, std::string_view message);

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
