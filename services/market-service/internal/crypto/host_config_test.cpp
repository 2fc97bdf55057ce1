// A host that calls the crypto layer first and only then initialises
// OpenSSL itself must still get its own configuration loaded. Each test runs
// in a process of its own (CTest starts one per test), before anything else
// in that process touched libcrypto.

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "crypto/signing.hpp"

namespace ferok::crypto {
namespace {

void useEveryLibraryPath() {
    Seed seed;
    ASSERT_TRUE(randomSeed(seed).ok());
    PrivateKey key;
    ASSERT_TRUE(privateKeyFromSeed(seed, key).ok());
    auto sig = sign(key, "message");
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(verify(publicKeyOf(key), "message", sig.value()));
    (void)sha256("data");
    Sha256 h;
    h.update("data");
    (void)h.finish();
}

TEST(HostConfig, LoadedWhenTheHostInitialisesAfterTheLibrary) {
    const std::string conf = std::string(FEROK_TESTDATA_DIR) + "/host-openssl.cnf";
    ASSERT_EQ(::setenv("OPENSSL_CONF", conf.c_str(), 1), 0);
    useEveryLibraryPath();
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "null"), 1)
        << "the host's " << conf << " was not loaded";
}

}  // namespace
}  // namespace ferok::crypto
