// Start-up floor of `pubkey`: the least a program can do that derives one
// Ed25519 public key with libcrypto, initialised as the tools do it (no
// configuration file, no error strings, no algorithm tables). What it
// takes beyond openssl_version is libcrypto's own first use of a key:
// loading its default provider and fetching the key type.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

int main() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    const unsigned char seed[32] = {1};
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub, &n) != 1) return 1;
    EVP_PKEY_free(key);
    for (unsigned char b : pub) std::printf("%02x", b);
    std::puts("");
    return 0;
}
