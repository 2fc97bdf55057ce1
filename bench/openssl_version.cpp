// Start-up baseline: the least a program linked to libcrypto can do.
#include <openssl/crypto.h>

#include <cstdio>

int main() {
    std::puts(OpenSSL_version(OPENSSL_VERSION));
    return 0;
}
