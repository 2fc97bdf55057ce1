// The tools' own start: no configuration file, whatever OPENSSL_CONF says,
// and for good: a later initialisation cannot load it any more. This is
// what the library code must never do to a host. The test runs in a process
// of its own (CTest starts one per test).

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "crypto/signing.hpp"
#include "toolcrypto.hpp"

namespace ferok::toolcrypto {
namespace {

TEST(ToolCrypto, CommandLineToolStartSkipsTheConfiguration) {
    const std::string conf = std::string(FEROK_HOST_CONF);
    ASSERT_EQ(::setenv("OPENSSL_CONF", conf.c_str(), 1), 0);
    initForCommandLineTool();
    crypto::Seed seed;
    ASSERT_TRUE(crypto::randomSeed(seed).ok());
    (void)crypto::sha256("data");
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "null"), 0);
}

}  // namespace
}  // namespace ferok::toolcrypto
