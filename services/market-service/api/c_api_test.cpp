// The C interface's argument checks, buffers and reasons.

#include <ferok/plugin.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil/testutil.hpp"
#include "testutil/weak_vectors.hpp"

namespace {

const std::string kSigned = ferok::testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key1.json");
const auto kKey1 = ferok::testutil::keyBytes(ferok::testutil::kPub1);
const auto kKey2 = ferok::testutil::keyBytes(ferok::testutil::kPub2);
const std::string kKeyId1 = "acme-tools:21fe31dfa154a261";

// The message a call left, released.
std::string take(char*& message) {
    std::string s = message == nullptr ? "" : message;
    ferok_free(message);
    message = nullptr;
    return s;
}

TEST(CKeyId, BufferSizes) {
    struct Case {
        std::string name;
        const char* ns;
        size_t nsLen;
        bool key;
        size_t outSize;
        bool outNull;
        int reason;
        std::string out;  // when FEROK_R_OK
    } cases[] = {
        {"exact room", "acme-tools", 10, true, kKeyId1.size() + 1, false, FEROK_R_OK, kKeyId1},
        {"more room", "acme-tools", 10, true, 100, false, FEROK_R_OK, kKeyId1},
        {"no room for the NUL", "acme-tools", 10, true, kKeyId1.size(), false,
         FEROK_R_BUFFER_TOO_SMALL, ""},
        {"size query", "acme-tools", 10, true, 0, true, FEROK_R_BUFFER_TOO_SMALL, ""},
        {"empty namespace, NULL", nullptr, 0, true, 100, false, FEROK_R_OK, ":21fe31dfa154a261"},
        {"a NUL inside the namespace", "a\0b", 3, true, 100, false, FEROK_R_OK,
         std::string("a\0b:21fe31dfa154a261", 20)},
        {"NULL namespace with a length", nullptr, 3, true, 100, false, FEROK_R_INVALID_ARGUMENT, ""},
        {"NULL key", "acme-tools", 10, false, 100, false, FEROK_R_INVALID_ARGUMENT, ""},
        {"NULL out with a size", "acme-tools", 10, true, 100, true, FEROK_R_INVALID_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buf(c.outSize + 1, '#');
        size_t len = 12345;
        const int r = ferok_key_id(c.ns, c.nsLen, c.key ? kKey1.data() : nullptr,
                                   c.outNull ? nullptr : buf.data(), c.outSize, &len);
        EXPECT_EQ(r, c.reason) << ferok_reason_text(r);
        if (r == FEROK_R_OK || r == FEROK_R_BUFFER_TOO_SMALL) {
            EXPECT_EQ(len, c.nsLen + 17);
        }
        if (r == FEROK_R_OK) {
            EXPECT_EQ(std::string(buf.data(), len), c.out);
            EXPECT_EQ(buf[len], '\0');
        } else if (!c.outNull) {
            EXPECT_EQ(buf[0], '#') << "written on failure";
        }
    }
}

TEST(CVerifyManifest, ArgumentsAndReasons) {
    const char* m = kSigned.data();
    const size_t n = kSigned.size();
    struct Case {
        std::string name;
        const char* manifest;
        size_t manifestLen;
        const uint8_t* key;
        const char* ns;
        size_t nsLen;
        size_t maxSize;
        size_t keyIdSize;
        bool keyIdNull;
        int reason;
        std::string message;
    } cases[] = {
        {"verified", m, n, kKey1.data(), nullptr, 0, 0, 64, false, FEROK_R_OK, ""},
        {"key id not wanted", m, n, kKey1.data(), nullptr, 0, 0, 0, true, FEROK_R_OK, ""},
        {"expected namespace", m, n, kKey1.data(), "acme-tools", 10, 0, 64, false, FEROK_R_OK, ""},
        {"limit at the size", m, n, kKey1.data(), nullptr, 0, n, 64, false, FEROK_R_OK, ""},
        {"key id does not fit", m, n, kKey1.data(), nullptr, 0, 0, kKeyId1.size(), false,
         FEROK_R_BUFFER_TOO_SMALL, "buffer too small: 28 bytes needed"},
        {"limit below the size", m, n, kKey1.data(), nullptr, 0, n - 1, 64, false, FEROK_R_TOO_LARGE,
         "manifest is too large (more than " + std::to_string(n - 1) + " bytes)"},
        {"another key", m, n, kKey2.data(), nullptr, 0, 0, 64, false, FEROK_R_WRONG_KEY,
         "manifest was signed with another key (integrity.key_id does not match the public key)"},
        {"another namespace expected", m, n, kKey1.data(), "acme", 4, 0, 64, false,
         FEROK_R_NAMESPACE_NOT_EXPECTED,
         "manifest belongs to another namespace (metadata.publisher.id is \"acme-tools\", expected "
         "\"acme\")"},
        {"cut short", m, 10, kKey1.data(), nullptr, 0, 0, 64, false, FEROK_R_SYNTAX, "unexpected EOF"},
        {"empty, NULL", nullptr, 0, kKey1.data(), nullptr, 0, 0, 64, false, FEROK_R_SYNTAX, "EOF"},
        {"NULL manifest with a length", nullptr, n, kKey1.data(), nullptr, 0, 0, 64, false,
         FEROK_R_INVALID_ARGUMENT, "manifest is NULL"},
        {"NULL key", m, n, nullptr, nullptr, 0, 0, 64, false, FEROK_R_INVALID_ARGUMENT,
         "public_key is NULL"},
        {"NULL namespace with a length", m, n, kKey1.data(), nullptr, 4, 0, 64, false,
         FEROK_R_INVALID_ARGUMENT, "expected_ns is NULL"},
        {"NULL key id with a size", m, n, kKey1.data(), nullptr, 0, 0, 64, true,
         FEROK_R_INVALID_ARGUMENT, "key_id is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buf(c.keyIdSize + 1, '#');
        size_t len = 12345;
        char* message = reinterpret_cast<char*>(1);  // must be overwritten
        const int r = ferok_verify_manifest(c.manifest, c.manifestLen, c.key, c.ns, c.nsLen,
                                            c.maxSize, c.keyIdNull ? nullptr : buf.data(),
                                            c.keyIdSize, &len, &message);
        EXPECT_EQ(r, c.reason) << ferok_reason_text(r);
        EXPECT_EQ(take(message), c.message);
        if (r == FEROK_R_OK) {
            EXPECT_EQ(len, kKeyId1.size());
            if (!c.keyIdNull) {
                EXPECT_STREQ(buf.data(), kKeyId1.c_str());
            }
        }
        if (r == FEROK_R_BUFFER_TOO_SMALL) {
            EXPECT_EQ(len, kKeyId1.size());
        }
    }
    // message may be NULL.
    EXPECT_EQ(ferok_verify_manifest(m, n, kKey2.data(), nullptr, 0, 0, nullptr, 0, nullptr, nullptr),
              FEROK_R_WRONG_KEY);
}

TEST(CPayloadSha256, ArgumentsAndReasons) {
    uint8_t digest[FEROK_SHA256_SIZE];
    char* message = nullptr;
    ASSERT_EQ(ferok_canonical_payload_sha256(kSigned.data(), kSigned.size(), 0, digest, &message),
              FEROK_R_OK);
    EXPECT_EQ(message, nullptr);
    static const uint8_t kWant[] = {0xac, 0xb7, 0x95, 0xb3, 0xf8, 0x4d, 0xd3, 0x5f};
    EXPECT_EQ(std::memcmp(digest, kWant, sizeof kWant), 0);

    struct Case {
        std::string name;
        const char* manifest;
        size_t len;
        size_t maxSize;
        bool digestNull;
        int reason;
        std::string message;
    } cases[] = {
        {"not an object", "[]", 2, 0, false, FEROK_R_NOT_AN_OBJECT, "manifest must be an object"},
        {"over the limit", "{\"integrity\":{}}", 16, 15, false, FEROK_R_TOO_LARGE,
         "manifest is too large (more than 15 bytes)"},
        {"NULL manifest", nullptr, 2, 0, false, FEROK_R_INVALID_ARGUMENT, "manifest is NULL"},
        {"NULL digest", "{\"integrity\":{}}", 16, 0, true, FEROK_R_INVALID_ARGUMENT, "digest is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int r = ferok_canonical_payload_sha256(c.manifest, c.len, c.maxSize,
                                                     c.digestNull ? nullptr : digest, &message);
        EXPECT_EQ(r, c.reason);
        EXPECT_EQ(take(message), c.message);
    }
}

TEST(CChallenge, NewParseVerify) {
    ferok_challenge c;
    char* message = nullptr;
    ASSERT_EQ(ferok_new_challenge("acme-tools", 10, kKey1.data(), &c, &message), FEROK_R_OK);
    EXPECT_EQ(c.bytes_len, 4 + 40 + 4 + 10 + 4 + 27 + 4 + 43 + 4 + 32u);
    EXPECT_EQ(std::strlen(c.text), c.text_len);
    EXPECT_EQ(c.text_len, (c.bytes_len * 8 + 5) / 6);

    // No answer to hand in C: a wrong one still shows the order of checks.
    // R a point not of small order, S = 0: the form of a signature, not one.
    uint8_t sig[FEROK_SIGNATURE_SIZE] = {0};
    std::memset(sig, 0x11, 32);
    const uint8_t zero[FEROK_SIGNATURE_SIZE] = {0};
    const uint8_t weakKey[FEROK_PUBLIC_KEY_SIZE] = {1};  // the identity
    struct Case {
        std::string name;
        const uint8_t* challenge;
        size_t challengeLen;
        const uint8_t* signature;
        size_t signatureLen;
        const uint8_t* key;
        int reason;
    } cases[] = {
        {"wrong signature", c.bytes, c.bytes_len, sig, 64, kKey1.data(), FEROK_R_BAD_CHALLENGE_SIGNATURE},
        {"short signature", c.bytes, c.bytes_len, sig, 63, kKey1.data(),
         FEROK_R_MALFORMED_CHALLENGE_SIGNATURE},
        {"another key", c.bytes, c.bytes_len, sig, 64, kKey2.data(), FEROK_R_CHALLENGE_FOR_OTHER_KEY},
        {"cut short", c.bytes, c.bytes_len - 1, sig, 64, kKey1.data(), FEROK_R_NOT_A_CHALLENGE},
        {"empty", nullptr, 0, sig, 64, kKey1.data(), FEROK_R_NOT_A_CHALLENGE},
        {"NULL challenge", nullptr, 10, sig, 64, kKey1.data(), FEROK_R_INVALID_ARGUMENT},
        {"NULL signature", c.bytes, c.bytes_len, nullptr, 64, kKey1.data(), FEROK_R_INVALID_ARGUMENT},
        {"NULL key", c.bytes, c.bytes_len, sig, 64, nullptr, FEROK_R_INVALID_ARGUMENT},
        {"all zero: R of small order", c.bytes, c.bytes_len, zero, 64, kKey1.data(), FEROK_R_WEAK_SIGNATURE},
        {"a weak key, before the challenge", nullptr, 0, zero, 64, weakKey, FEROK_R_WEAK_PUBLIC_KEY},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ferok_verify_challenge(k.challenge, k.challengeLen, k.signature, k.signatureLen,
                                         k.key, &message),
                  k.reason);
        EXPECT_FALSE(take(message).empty());
    }
    ferok_challenge_free(&c);
    EXPECT_EQ(c.bytes, nullptr);
    EXPECT_EQ(c.text, nullptr);
    ferok_challenge_free(&c);  // twice is fine once zeroed
    ferok_challenge_free(nullptr);

    ferok_challenge d{reinterpret_cast<uint8_t*>(1), 1, nullptr, 0};
    EXPECT_EQ(ferok_new_challenge(nullptr, 3, kKey1.data(), &d, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "ns is NULL");
    EXPECT_EQ(d.bytes, nullptr) << "left holding garbage";
    EXPECT_EQ(ferok_new_challenge("a", 1, nullptr, &d, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "public_key is NULL");
    EXPECT_EQ(ferok_new_challenge("a", 1, kKey1.data(), nullptr, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "challenge is NULL");
    EXPECT_EQ(ferok_new_challenge("a", 1, weakKey, &d, &message), FEROK_R_WEAK_PUBLIC_KEY);
    EXPECT_EQ(take(message), "public key is of small order: no signature by it proves anything");
    EXPECT_EQ(d.bytes, nullptr);
}

// Every key and signature anyone could make is refused through the C
// interface, with its code and message.
TEST(CWeakKeys, Vectors) {
    const auto rows = ferok::testutil::loadWeakVectors(FEROK_WEAK_VECTORS);
    ASSERT_FALSE(rows.empty());
    for (const ferok::testutil::WeakVector& v : rows) {
        SCOPED_TRACE(v.list + ": " + v.name);
        char* message = nullptr;
        int got;
        std::string keyId;
        if (v.list == "public_keys") {
            uint8_t key[FEROK_PUBLIC_KEY_SIZE];
            got = ferok_parse_public_key_text(v.text.data(), v.text.size(), key, &message);
            if (got == FEROK_R_OK) {
                EXPECT_EQ(std::memcmp(key, v.publicKey.data(), 32), 0);
            }
        } else if (v.list == "manifests") {
            char id[128];
            size_t len = 0;
            got = ferok_verify_manifest(v.manifest.data(), v.manifest.size(), v.publicKey.data(), nullptr, 0, 0,
                                        id, sizeof id, &len, &message);
            if (got == FEROK_R_OK) keyId.assign(id, len);
        } else {
            got = ferok_verify_challenge(reinterpret_cast<const uint8_t*>(v.challenge.data()), v.challenge.size(),
                                         reinterpret_cast<const uint8_t*>(v.signature.data()), v.signature.size(),
                                         v.publicKey.data(), &message);
            if (got == FEROK_R_OK) keyId = v.keyId;
        }
        EXPECT_EQ(got, v.reasonCode);
        EXPECT_EQ(take(message), v.error);
        EXPECT_EQ(keyId, v.keyId);
        if (v.reasonCode == FEROK_R_WEAK_PUBLIC_KEY) {
            ferok_challenge c;
            EXPECT_EQ(ferok_new_challenge("acme-tools", 10, v.publicKey.data(), &c, &message),
                      FEROK_R_WEAK_PUBLIC_KEY);
            EXPECT_EQ(take(message), v.error);
            EXPECT_EQ(c.bytes, nullptr);
        }
    }
}

TEST(CTexts, KeysSignaturesReasons) {
    uint8_t key[FEROK_PUBLIC_KEY_SIZE];
    char* message = nullptr;
    const std::string text = " " + ferok::testutil::kPub1 + "\n";
    ASSERT_EQ(ferok_parse_public_key_text(text.data(), text.size(), key, &message), FEROK_R_OK);
    EXPECT_EQ(std::memcmp(key, kKey1.data(), 32), 0);
    EXPECT_EQ(ferok_parse_public_key_text(text.data(), 20, key, &message), FEROK_R_MALFORMED_PUBLIC_KEY);
    EXPECT_EQ(take(message), "public key text must be the 43 characters of unpadded base64url that pubkey prints");
    EXPECT_EQ(ferok_parse_public_key_text(nullptr, 43, key, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "text is NULL");
    EXPECT_EQ(ferok_parse_public_key_text(text.data(), text.size(), nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "public_key is NULL");

    uint8_t sig[FEROK_SIGNATURE_SIZE];
    const std::string sigText(86, 'A');
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), 86, sig, &message), FEROK_R_OK);
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), 85, sig, &message),
              FEROK_R_MALFORMED_CHALLENGE_SIGNATURE);
    EXPECT_FALSE(take(message).empty());
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), 86, nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "signature is NULL");

    EXPECT_STREQ(ferok_reason_text(FEROK_R_OK), "ok");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_BAD_SIGNATURE), "manifest signature does not verify");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_OUT_OF_MEMORY), "out of memory");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_WEAK_PUBLIC_KEY), "public key is of small order or not canonical");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_WEAK_SIGNATURE), "signature has a small-order R or an unreduced S");
    EXPECT_STREQ(ferok_reason_text(33), "unknown reason");
    EXPECT_STREQ(ferok_reason_text(-7), "unknown reason");
    EXPECT_STREQ(ferok_version(), FEROK_PLUGIN_VERSION_STRING);
}

}  // namespace
