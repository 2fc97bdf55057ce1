#include "base64url/base64url.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ferok::base64url {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Base64url, Rfc4648VectorsWithoutPadding) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},  // the two URL-safe characters
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.bytes), c.text);
        auto d = decode(c.text);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, c.bytes);
    }
}

TEST(Base64url, DecoderSkipsLineBreaksAndRejectsEverythingElse) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"Zm9v\r\nYmFy", true, "foobar"},
        {"\nZ\rm\n9\r\nv\n", true, "foo"},
        {"\r\n", true, ""},
        {"Zg==", false, ""},   // padding is not part of the unpadded form
        {"Zg=", false, ""},
        {"=", false, ""},
        {"Zm+v", false, ""},   // standard-alphabet characters
        {"Zm/v", false, ""},
        {"Zm9v ", false, ""},  // spaces and tabs are not skipped
        {"Zm9\tv", false, ""},
        {"Z", false, ""},      // one character cannot carry a byte
        {"Zm9vY", false, ""},
        {"Zm9v\xc3\xa4", false, ""},
        {std::string("Zm\0v", 4), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto d = decode(c.text);
        ASSERT_EQ(d.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*d, c.bytes);
        }
    }
}

TEST(Base64url, DataFreeLowBitsAreIgnored) {
    // "Zg" carries 12 bits of which the last 4 carry no data.
    for (char last : std::string_view("ghijklmnopqrstuv")) {
        std::string text = "Z";
        text.push_back(last);
        auto d = decode(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, "f") << text;
    }
    auto a = decode("Zm9"), b = decode("Zm-");  // 2 data-free bits
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(Base64url, EveryShortTextDecodesToWhatReencodesWithLowBitsCleared) {
    std::string text, bytes;
    for (char a : kAlphabet)
        for (char b : kAlphabet)
            for (char c : kAlphabet) {
                text = {a, b, c};
                ASSERT_TRUE(decode(text, bytes)) << text;
                ASSERT_EQ(bytes.size(), 2u);
                std::string again = encode(bytes);
                // the third character keeps only its top 4 bits
                ASSERT_EQ(again.substr(0, 2), text.substr(0, 2));
                ASSERT_EQ(kAlphabet.find(again[2]), kAlphabet.find(c) & ~3u) << text;
            }
}

TEST(Base64url, RoundTripsRandomBytesOfEveryLength) {
    std::mt19937 rng(7);
    for (size_t n = 0; n < 300; ++n) {
        std::string bytes(n, '\0');
        for (auto& ch : bytes) ch = static_cast<char>(rng());
        const std::string text = encode(bytes);
        EXPECT_EQ(text.size(), (4 * n + 2) / 3);
        EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos);
        auto d = decode(text);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, bytes);
    }
}

TEST(Base64url, CanonicalDecodingTakesOnlyWhatEncodeWrites) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"", true},
        {"Zg", true},
        {"Zh", false},       // a data-free bit set
        {"Zv", false},
        {"Zm8", true},
        {"Zm9", false},
        {"Zm-", false},
        {"Zm9v", true},      // full groups have no spare bits
        {"Zm9vYmFy", true},
        {"Zm9v\r\nYmFy", false},  // line breaks are skipped by decode only
        {"Zm9vYmFy\n", false},
        {"Zm9vYg=", false},
        {"Zm9vYg==", false},
        {" Zm9v", false},
        {"Z", false},
        {"Zm+v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::string out;
        ASSERT_EQ(decodeCanonical(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(encode(out), c.text);
        }
    }
    // Of the texts decode maps to one value, exactly the encoder's passes.
    std::string bytes, again;
    for (char a : kAlphabet)
        for (char b : kAlphabet) {
            const std::string text = {'Q', a, b};
            ASSERT_TRUE(decode(text, bytes));
            EXPECT_EQ(decodeCanonical(text, again), encode(bytes) == text) << text;
        }
}

TEST(Base64url, ThirtyTwoBytesAreFortyThreeCharacters) {
    EXPECT_EQ(encode(std::string(32, '\x5a')).size(), 43u);
    EXPECT_EQ(encode(std::string(64, '\x5a')).size(), 86u);
}

}  // namespace
}  // namespace ferok::base64url

namespace ferok::base64url {
namespace {

TEST(Base64Standard, Rfc4648VectorsAndTheirOneSpelling) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},  // the two characters that differ from base64url
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeStandard(bytes), text);
        std::string out;
        ASSERT_TRUE(decodeStandard(text, out));
        EXPECT_EQ(out, bytes);
    }
    const char* refused[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zh==",      // spare bits set
        "Z===",      // six bits cannot make a byte
        "Zm9v====",  // padding after a full group
        "-_8=",      // the URL-safe characters
        "Zg==Zg==",  // padding inside
        "Zm9v\n",    // a line break
        "Zm 9",      // a space
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        std::string out;
        EXPECT_FALSE(decodeStandard(text, out));
    }
}

}  // namespace
}  // namespace ferok::base64url
