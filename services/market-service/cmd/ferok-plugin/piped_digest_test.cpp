#include "piped_digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.hpp"
#include "plugin/manifest.hpp"

namespace ferok::cli {
namespace {

std::string manifestOf(const std::string& members) {
    return R"({"metadata":{"publisher":{"id":"acme"}})" + members + "}";
}

// Payloads whose runs are all short (gathered across many blocks), all
// long (hashed where they lie), mixed at and around the size at which a
// run is no longer copied, and whole (read by the tree).
TEST(PipedDigest, IsThePayloadsDigest) {
    std::string many, longOnes, mixed;
    for (int i = 0; i < 200000; ++i) many += ",\"m" + std::to_string(i * 7919 % 200000) + "\":\"v\"";
    for (int i = 0; i < 40; ++i) longOnes += ",\"s" + std::to_string(i) + "\":\"" + std::string(100000 + i, 'x') + "\"";
    for (int i = 0; i < 3000; ++i) {
        const size_t n = i % 3 == 0 ? size_t(65536 - 16 + i % 32) : size_t(i % 50);
        mixed += ",\"k" + std::to_string(i) + "\":\"" + std::string(n, 'y') + "\"";
    }
    const struct Case {
        const char* name;
        std::string manifest;
    } cases[] = {
        {"many short members, out of order", manifestOf(many)},
        {"long strings", manifestOf(longOnes)},
        {"short and long mixed", manifestOf(mixed)},
        {"read by the tree", manifestOf(R"(,"a\"b":")" + std::string(3 << 20, 'z') + "\"")},
        {"the namespace alone", manifestOf("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = plugin::PrepareToSign(c.manifest);
        ASSERT_TRUE(prepared.ok()) << prepared.error().message();
        const plugin::SigningPayload& payload = prepared.value().payload;
        const crypto::Digest want = crypto::sha256(payload.bytes());
        EXPECT_EQ(plugin::SigningPayloadDigest(payload), want);
        EXPECT_EQ(PipedDigest(payload), want);
    }
}

}  // namespace
}  // namespace ferok::cli
