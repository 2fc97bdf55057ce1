/*
 * Ed25519 key making and signing, scrypt key derivation and ChaCha20-Poly1305 sealing and opening,
 * built on OpenSSL 3 libcrypto. Each call fetches its libcrypto objects afresh and frees them
 * through unique_ptr owners. A private key is the seed followed by the public key:
 * privateKeyFromSeed fills the public half from libcrypto and copies the seed in last, while sign
 * rebuilds the libcrypto key from the seed and checks its own output with verify under the stored
 * public half. The passphrase functions clear libcrypto's error queue on entry, so that
 * libcryptoError reads only errors raised by the current call.
 */
#include "crypto/signing.hpp"

#include "crypto/ossl.hpp"
#include "crypto/strict.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace ferok::crypto {
namespace {

using ossl::MdCtx;
using ossl::Pkey;

// Reads only the first kSeedSize bytes at seed, so passing a PrivateKey's data uses its seed half;
// a null Pkey means libcrypto refused.
Pkey privateKeyObject(const uint8_t* seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize));
}

}  // namespace

// Not inlined, so that its buffer lies below the caller's frame, where the
// callee frames were.
__attribute__((noinline)) void wipeStack() {
    // 64 KiB sits on the stack; OPENSSL_cleanse is used because it is a zeroing write the compiler
    // may not drop, even though the buffer is dead afterwards.
    unsigned char below[kStackWipeSize];
    OPENSSL_cleanse(below, sizeof below);
}

Status randomSeed(Seed& seed) {
    // RAND_priv_bytes draws from libcrypto's private generator and returns 1 only when every byte
    // was filled.
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return Error("cannot read the secure random source");
    return Status::success();
}

Status privateKeyFromSeed(const Seed& seed, PrivateKey& key) {
    Pkey pkey = privateKeyObject(seed.data());
    if (!pkey) return Error("cannot make an Ed25519 key from the seed");
    // len goes in as the room available and comes back as the length written; anything but
    // kPublicKeySize counts as failure.
    size_t len = kPublicKeySize;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data() + kSeedSize, &len) != 1 ||
        len != kPublicKeySize)
        return Error("cannot derive the Ed25519 public key");
    // The public half is checked before the seed is copied in, so on this refusal the whole key is
    // zeroed and holds no seed.
    if (publicKeyDefectOf(key.data() + kSeedSize) != PublicKeyDefect::kNone) {
        wipe(key.data(), key.size());
        return Error("the derived public key is of small order (a fault in libcrypto)");
    }
    // The seed goes in last, so the seed bytes are written only once every check has passed.
    for (size_t i = 0; i < kSeedSize; ++i) key.data()[i] = seed.data()[i];
    return Status::success();
}

Result<Signature> sign(const PrivateKey& key, std::string_view message) {
    // Built from the seed half only; the stored public half plays no part in making the signature.
    Pkey pkey = privateKeyObject(key.data());
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return Error("cannot set up Ed25519 signing");
    // Ed25519 is one-shot: no digest is named and the whole message is
    // passed at once.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Error("cannot set up Ed25519 signing");
    Signature sig;
    // len must come back equal to sig.size(), or the result is treated as a failure.
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sig.size())
        return Error("Ed25519 signing failed");
    // Checking against the stored public half catches a key whose halves disagree, as well as a
    // faulty signature.
    if (!verify(publicKeyOf(key), message, sig))
        return Error("the signature just made does not verify (a fault in libcrypto or in memory)");
    return sig;
}

// ---- passphrase protection ----

namespace {

struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytesOf(std::string_view s) {
    // An empty view may have no storage at all; libcrypto wants a pointer.
    static const unsigned char kNone[1] = {0};
    return s.empty() ? kNone : reinterpret_cast<const unsigned char*>(s.data());
}

// libcrypto reports a failed allocation only through its error queue; the
// error is "out of memory" then, so that the tools can say so plainly.
Error libcryptoError(std::string message) {
    // Only the last queued error is looked at, and the queue is then emptied so that it does not
    // leak into the next call's report.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // Only the reason code is compared, so a malloc failure raised by any libcrypto module counts.
    if (e != 0 && ERR_GET_REASON(e) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE))
        return Error("out of memory");
    return Error(std::move(message));
}

Cipher chacha20Poly1305() {
    // Fetched from the default library context with no property query, anew on every call.
    return Cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
}

}  // namespace

Status scrypt(std::string_view passphrase, std::string_view salt, const ScryptParams& params,
              uint64_t maxMemory, AeadKey& key) {
    // Cleared first so that a leftover error from earlier code is not reported as this call's.
    ERR_clear_error();
    Kdf kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf) return libcryptoError("scrypt is not available");
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return libcryptoError("scrypt is not available");

    // Copied into locals because OSSL_PARAM stores non-const pointers to its values.
    uint64_t n = params.n;
    uint32_t r = params.r;
    uint32_t p = params.p;
    uint64_t maxmem = maxMemory;
    // The list ends with OSSL_PARAM_construct_end. The const_casts only satisfy the signature; the
    // strings are passed in to be read.
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<unsigned char*>(bytesOf(passphrase)),
                                          passphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<unsigned char*>(bytesOf(salt)), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    // Derives key.size() bytes. libcrypto refuses parameters that would need more than maxmem; for
    // n = 16384 and r = 8 that is 16 MiB.
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), settings) != 1) {
        wipe(key.data(), key.size());
        return libcryptoError("scrypt key derivation failed");
    }
    return Status::success();
}

Result<std::string> aeadSeal(const AeadKey& key, const AeadNonce& nonce, std::string_view aad,
                             std::string_view plaintext) {
    ERR_clear_error();
    Cipher cipher = chacha20Poly1305();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return libcryptoError("cannot set up ChaCha20-Poly1305");
    // Sizes are cast to int for libcrypto below; the 1 GiB bound keeps those casts in range.
    if (plaintext.size() > (1u << 30) || aad.size() > (1u << 30))
        return Error("ChaCha20-Poly1305 input too large");

    // Ciphertext followed by the tag: a 10-byte plaintext gives 26 bytes, with the tag at bytes 10
    // to 25.
    std::string out(plaintext.size() + kAeadTagSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, finalLen = 0;
    // Order matters: the AAD update has no output buffer and must come before the plaintext. A
    // stream cipher gives exactly as many bytes as it takes, and Final adds none; the tag is then
    // read into the last 16 bytes. The chain stops at the first step that fails.
    if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), o, &len, bytesOf(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        static_cast<size_t>(len) != plaintext.size() ||
        EVP_EncryptFinal_ex(ctx.get(), o + len, &finalLen) != 1 || finalLen != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                            o + plaintext.size()) != 1)
        return libcryptoError("ChaCha20-Poly1305 encryption failed");
    return out;
}

Status aeadOpen(const AeadKey& key, const AeadNonce& nonce, std::string_view aad,
                std::string_view sealed, uint8_t* out) {
    // Checked before anything is written to out, so on these refusals out is left as it was.
    if (sealed.size() < kAeadTagSize || sealed.size() > (1u << 30) || aad.size() > (1u << 30))
        return Error("authentication failed");
    // Safe from wrapping because of the size check above; a 30-byte sealed gives n = 14, with
    // plaintext in bytes 0 to 13 and the tag in bytes 14 to 29.
    const size_t n = sealed.size() - kAeadTagSize;
    ERR_clear_error();
    Cipher cipher = chacha20Poly1305();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return libcryptoError("cannot set up ChaCha20-Poly1305");

    // The plaintext is written before the tag is checked; it is wiped
    // again unless the tag verifies.
    unsigned char tag[kAeadTagSize];
    // The tag is copied into a local array because the SET_TAG control takes a writable pointer
    // and sealed is read-only.
    std::copy_n(reinterpret_cast<const unsigned char*>(sealed.data()) + n, kAeadTagSize, tag);
    int len = 0, finalLen = 0;
    const bool ok =
        EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, bytesOf(sealed), static_cast<int>(n)) == 1 &&
        static_cast<size_t>(len) == n &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                            tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &finalLen) == 1 && finalLen == 0;
    // A tag mismatch can leave entries in the queue; clearing it keeps them from surfacing in a
    // later call.
    ERR_clear_error();
    if (!ok) {
        // All n bytes are zeroed, whichever step failed, even one before any plaintext was
        // written.
        wipe(out, n);
        return Error("authentication failed");
    }
    return Status::success();
}

}  // namespace ferok::crypto
