#include "keyfile/keyfile.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64url/base64url.hpp"
#include "testutil/testutil.hpp"

namespace ferok::keyfile {
namespace {

// Cheap parameters, so that every case below derives in microseconds.
constexpr Params kFast{4, 1, 1};

void seedOf(const std::string& text, crypto::Seed& seed) {
    const auto b = testutil::keyBytes(text);
    std::memcpy(seed.data(), b.data(), b.size());
}

std::string encrypted(const crypto::Seed& seed, std::string_view passphrase, Params params = kFast) {
    auto key = Encrypt(seed, passphrase, params);
    EXPECT_TRUE(key) << (key ? "" : key.error().message());
    return key ? Format(key.value()) : std::string();
}

// The file text of a key with any parameters, as a planted file would hold.
std::string withParams(Params params) {
    EncryptedKey key;
    key.params = params;
    return Format(key);
}

TEST(EncryptedKeyFile, RoundTrip) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    const std::string file = encrypted(seed, "correct horse");
    ASSERT_EQ(file.size(), kEncryptedFileSize);
    EXPECT_EQ(file.size(), 145u);
    EXPECT_EQ(file.substr(0, kFirstLine.size()), kFirstLine);
    EXPECT_EQ(file.back(), '\n');
    EXPECT_TRUE(IsEncrypted(file));
    // The seed's text appears nowhere in the file.
    EXPECT_EQ(file.find(testutil::kSeed1), std::string::npos);

    crypto::Seed back;
    ASSERT_TRUE(SeedFromFileWith(file, "correct horse", back));
    EXPECT_EQ(back.view(), seed.view());

    // A fresh salt and nonce every time.
    const std::string again = encrypted(seed, "correct horse");
    EXPECT_NE(again, file);
    auto a = Parse(file), b = Parse(again);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.value().salt, b.value().salt);
    EXPECT_NE(a.value().nonce, b.value().nonce);
    EXPECT_EQ(a.value().params.log2N, kFast.log2N);
}

TEST(EncryptedKeyFile, WrongPassphraseAndDamageGiveOneMessage) {
    crypto::Seed seed;
    seedOf(testutil::kSeed2, seed);
    const std::string file = encrypted(seed, "pässphrase");
    struct Case {
        std::string name, content, passphrase;
    } cases[] = {
        {"wrong passphrase", file, "passphrase"},
        {"empty passphrase", file, ""},
        {"passphrase with a line feed", file, "pässphrase\n"},
        {"truncated", file.substr(0, file.size() - 2) + "\n", "pässphrase"},
        {"no final line feed", file.substr(0, file.size() - 1), "pässphrase"},
        {"crlf ending", file.substr(0, file.size() - 1) + "\r\n", "pässphrase"},
        {"two final line feeds", file + "\n", "pässphrase"},
        {"line break inside", file.substr(0, 60) + "\n" + file.substr(60), "pässphrase"},
        {"padding", file.substr(0, file.size() - 1) + "==\n", "pässphrase"},
        {"only the first line", std::string(kFirstLine), "pässphrase"},
        {"another blob length", std::string(kFirstLine) + base64url::encode(std::string(84, 'x')) + "\n",
         "pässphrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto::Seed out;
        Status s = SeedFromFileWith(c.content, c.passphrase, out);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "cannot decrypt the key file: wrong passphrase or damaged file");
        EXPECT_EQ(s.error().code(), kUndecryptable);
        EXPECT_EQ(out.view(), std::string(32, '\0'));
    }
}

TEST(EncryptedKeyFile, NonCanonicalLastCharacterRefused) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    const std::string file = encrypted(seed, "x");
    // The last character carries 2 data bits; its 4 free bits must be zero.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const size_t last = file.size() - 2;
    const size_t value = alphabet.find(file[last]);
    ASSERT_NE(value, std::string::npos);
    for (size_t low = 1; low < 16; ++low) {
        SCOPED_TRACE(low);
        std::string changed = file;
        changed[last] = alphabet[value | low];
        crypto::Seed out;
        Status s = SeedFromFileWith(changed, "x", out);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code(), kUndecryptable);
    }
}

// Every byte of the file matters: each change of one byte is refused, with
// the damaged-file message, the bounds message, or (when the first line
// itself changed, so that the file is no longer recognised) the plain
// file's message.
TEST(EncryptedKeyFile, EveryByteFlippedIsRefused) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    const std::string file = encrypted(seed, "flip");
    int outOfBounds = 0;
    for (size_t i = 0; i < file.size(); ++i) {
        for (unsigned mask : {0x01u, 0x20u, 0xFFu}) {
            SCOPED_TRACE(testing::Message() << "byte " << i << " xor " << mask);
            std::string changed = file;
            changed[i] = static_cast<char>(changed[i] ^ mask);
            crypto::Seed out;
            Status s = SeedFromFileWith(changed, "flip", out);
            ASSERT_FALSE(s);
            if (i < kFirstLine.size()) {
                EXPECT_EQ(s.error().message(), "key file is not a ferok-plugin key");
            } else if (s.error().code() == kOutOfBounds) {
                ++outOfBounds;
            } else {
                EXPECT_EQ(s.error().message(), kUndecryptableMessage);
            }
            EXPECT_EQ(out.view(), std::string(32, '\0'));
        }
    }
    // Changes of the parameters' high bytes are caught by the bounds.
    EXPECT_GT(outOfBounds, 0);
}

TEST(EncryptedKeyFile, ParametersOutOfBoundsRefusedBeforeAnyWork) {
    struct Case {
        Params params;
        bool ok;
    } cases[] = {
        {{1, 1, 1}, true},
        {{15, 1, 1}, true},
        {{16, 1, 1}, false},   // N must stay below 2^(16 r)
        {{17, 8, 1}, true},    // the default, 128 MiB, work 2^20
        {{19, 8, 1}, true},    // 512 MiB, work 2^22: four times the default
        {{19, 8, 2}, false},   // work 2^23
        {{20, 8, 1}, false},   // just over 1 GiB
        {{20, 4, 1}, true},    // 512 MiB, work 2^22
        {{20, 4, 2}, false},   // work 2^23
        {{21, 4, 1}, false},
        {{21, 2, 1}, true},    // 512 MiB, work 2^22
        {{22, 2, 1}, false},
        {{12, 32, 4}, true},   // r at its bound, work 2^19
        {{12, 33, 1}, false},  // r over its bound: libcrypto's PBKDF2 copies 128 r p bytes
        {{1, 32, 4}, true},    // the least N
        {{30, 1, 1}, false},
        {{31, 8, 1}, false},
        {{63, 8, 1}, false},
        {{255, 8, 1}, false},
        {{0, 8, 1}, false},
        {{17, 0, 1}, false},
        {{17, 8, 0}, false},
        {{17, 8, 4}, true},
        {{17, 8, 5}, false},
        {{17, 8, 0xFFFFFFFF}, false},
        {{17, 0xFFFFFFFF, 1}, false},
        {{1, 0x00800000, 1}, false},
        {{1, 0x00200000, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "log2N " << int{c.params.log2N} << " r " << c.params.r
                                        << " p " << c.params.p);
        EXPECT_EQ(static_cast<bool>(CheckParams(c.params)), c.ok);
        if (c.ok) continue;
        // Refused by the parser and by Decrypt, without deriving anything.
        auto parsed = Parse(withParams(c.params));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), kOutOfBounds);
        EncryptedKey key;
        key.params = c.params;
        crypto::Seed out;
        Status s = Decrypt(key, "x", out);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code(), kOutOfBounds);
        EXPECT_FALSE(Encrypt(out, "x", c.params));
    }
    auto parsed = Parse(withParams({30, 8, 1}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              "encrypted key file has scrypt parameters out of bounds: N=2^30, r=8, p=1 "
              "(at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)");
}

TEST(EncryptedKeyFile, OnlyTheExactFirstLineMarksAnEncryptedFile) {
    struct Case {
        std::string content;
        bool encrypted;
    } cases[] = {
        {"ferok-plugin-encrypted-key/v1\n", true},
        {"ferok-plugin-encrypted-key/v1\nanything", true},
        {"ferok-plugin-encrypted-key/v1", false},
        {"ferok-plugin-encrypted-key/v1\r\n", false},
        {"ferok-plugin-encrypted-key/v2\n", false},
        {"ferok-plugin-encrypted-key/v10\n", false},
        {" ferok-plugin-encrypted-key/v1\n", false},
        {"\xef\xbb\xbf" "ferok-plugin-encrypted-key/v1\n", false},
        {testutil::kSeed1 + "\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(IsEncrypted(c.content), c.encrypted);
    }
    // Anything not recognised is a plain file with the plain file's rules.
    crypto::Seed seed;
    Status s = SeedFromFileWith("ferok-plugin-encrypted-key/v2\n" + testutil::kSeed1, "x", seed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "key file is not a ferok-plugin key");
    ASSERT_TRUE(SeedFromFileWith("\r\n " + testutil::kSeed1 + "\r\n", "ignored", seed));
    EXPECT_EQ(base64url::encode(seed.view()), testutil::kSeed1);
}

TEST(PlainKeyFile, FormatIsTheSeedTextAndALineFeed) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    EXPECT_EQ(FormatPlain(seed), testutil::kSeed1 + "\n");
}

TEST(Passphrase, EditingKeepsWholeCharacters) {
    Passphrase p;
    for (char c : std::string("aé€")) ASSERT_TRUE(p.push(c));
    EXPECT_EQ(p.view(), "aé€");
    p.eraseLast();
    EXPECT_EQ(p.view(), "aé");
    p.eraseLast();
    EXPECT_EQ(p.view(), "a");
    p.eraseLast();
    p.eraseLast();
    EXPECT_TRUE(p.empty());
    for (size_t i = 0; i < Passphrase::kMaxSize; ++i) ASSERT_TRUE(p.push('x'));
    EXPECT_FALSE(p.push('y'));
    EXPECT_EQ(p.size(), Passphrase::kMaxSize);
}

TEST(Passphrase, WipedOnDestruction) {
    alignas(Passphrase) unsigned char storage[sizeof(Passphrase)];
    auto* p = new (storage) Passphrase;
    for (char c : std::string("secret")) p->push(c);
    p->~Passphrase();
    for (size_t i = 0; i < Passphrase::kMaxSize; ++i) EXPECT_EQ(storage[i], 0) << i;
}

}  // namespace
}  // namespace ferok::keyfile
