#include "crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace ferok::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey privateKeyObject(const uint8_t* seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize));
}

}  // namespace

void initForCommandLineTool() {
    // The tools read no configuration beyond their flags, so libcrypto is
    // told not to load openssl.cnf. Everything is fetched from the default
    // provider by name, so the legacy cipher and digest tables and the error
    // strings are not needed either; skipping them halves libcrypto's
    // start-up work. This settles libcrypto for the whole process, which is
    // why only a program's main may ask for it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
                            OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

std::string toHex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

Status randomSeed(Seed& seed) {
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return Error("cannot read the secure random source");
    return Status::success();
}

Status randomBytes(uint8_t* p, size_t n) {
    // RAND_bytes takes an int count; larger requests go in pieces.
    while (n > 0) {
        const size_t chunk = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
        if (RAND_bytes(p, static_cast<int>(chunk)) != 1)
            return Error("cannot read the secure random source");
        p += chunk;
        n -= chunk;
    }
    return Status::success();
}

Status privateKeyFromSeed(const Seed& seed, PrivateKey& key) {
    Pkey pkey = privateKeyObject(seed.data());
    if (!pkey) return Error("cannot make an Ed25519 key from the seed");
    size_t len = kPublicKeySize;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data() + kSeedSize, &len) != 1 ||
        len != kPublicKeySize)
        return Error("cannot derive the Ed25519 public key");
    for (size_t i = 0; i < kSeedSize; ++i) key.data()[i] = seed.data()[i];
    return Status::success();
}

PublicKey publicKeyOf(const PrivateKey& key) {
    PublicKey pub;
    for (size_t i = 0; i < kPublicKeySize; ++i) pub[i] = key.data()[kSeedSize + i];
    return pub;
}

Result<Signature> sign(const PrivateKey& key, std::string_view message) {
    Pkey pkey = privateKeyObject(key.data());
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return Error("cannot set up Ed25519 signing");
    // Ed25519 is one-shot: no digest is named and the whole message is
    // passed at once.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Error("cannot set up Ed25519 signing");
    Signature sig;
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sig.size())
        return Error("Ed25519 signing failed");
    return sig;
}

bool verify(const PublicKey& pub, std::string_view message, const Signature& signature) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

Digest sha256(std::string_view data) {
    Digest d;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != d.size()) {
        // Only an allocation failure inside libcrypto gets here; there is no
        // sensible digest to return.
        std::abort();
    }
    return d;
}

Sha256::Sha256() : ctx_(nullptr) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
        std::abort();
}

Digest Sha256::finish() {
    Digest d;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len) != 1 || len != d.size())
        std::abort();
    return d;
}

}  // namespace ferok::crypto
