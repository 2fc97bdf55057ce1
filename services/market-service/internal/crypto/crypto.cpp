#include "crypto/crypto.hpp"

#include "crypto/ossl.hpp"
#include "crypto/strict.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace ferok::crypto {
namespace {

using ossl::MdCtx;
using ossl::Pkey;

// SHA-256 from the default library context, fetched on first use and kept
// for the life of the process: EVP_sha256() would look it up again in
// every digest. The first use initialises libcrypto as any call would; the
// fetch changes no setting. Should the fetch fail (a host whose providers
// have none yet), each digest looks it up as EVP_sha256() does.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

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

PublicKey publicKeyOf(const PrivateKey& key) {
    PublicKey pub;
    for (size_t i = 0; i < kPublicKeySize; ++i) pub[i] = key.data()[kSeedSize + i];
    return pub;
}

bool verify(const PublicKey& pub, std::string_view message, const Signature& signature) {
    // libcrypto checks the equation only; these make it the strict one.
    if (publicKeyDefectOf(pub.data()) != PublicKeyDefect::kNone ||
        signatureDefectOf(signature.data()) != SignatureDefect::kNone)
        return false;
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
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, sha256Algorithm(), nullptr) != 1 ||
        len != d.size()) {
        // Only an allocation failure inside libcrypto gets here; there is no
        // sensible digest to return.
        std::abort();
    }
    return d;
}

Digest hmacSha256(std::string_view key, std::string_view data) {
    Digest d;
    size_t len = 0;
    // EVP_Q_mac takes no key pointer for an empty key; a one-byte stand-in
    // with length 0 is the same key.
    static const unsigned char kNoKey = 0;
    const unsigned char* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), d.size(),
                  &len) == nullptr ||
        len != d.size())
        std::abort();
    return d;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Sha256::Sha256() : ctx_(nullptr) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr) != 1) std::abort();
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
