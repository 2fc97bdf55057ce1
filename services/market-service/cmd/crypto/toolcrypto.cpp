#include "toolcrypto.hpp"

#include <openssl/crypto.h>

namespace ferok::toolcrypto {

void initForCommandLineTool() {
    // Everything is fetched from the default provider by name, so the legacy
    // cipher and digest tables and the error strings are not needed either;
    // skipping them and the configuration file halves libcrypto's start-up
    // work.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
                            OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
}

}  // namespace ferok::toolcrypto
