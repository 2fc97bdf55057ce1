// Owners of libcrypto's objects, for this folder's .cpp files alone (the
// only code that includes OpenSSL headers).
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace ferok::crypto::ossl {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Pkey owns an EVP_PKEY, MdCtx an EVP_MD_CTX; each frees it when it goes.
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace ferok::crypto::ossl
