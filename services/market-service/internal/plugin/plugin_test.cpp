/*
 * Tests KeyID against fixed public keys and SplitFields against hand-framed byte strings. Each
 * test runs a table of cases under SCOPED_TRACE, so a failure names its case. Every input that
 * SplitFields accepts is also passed back through JoinFields, which must rebuild it byte for byte.
 */
#include "plugin/plugin.hpp"

#include <gtest/gtest.h>

namespace ferok::plugin {
namespace {

// Reads the hex text two digits at a time into the 32 key bytes, so the text must hold at least 64
// characters.
std::array<uint8_t, 32> key(const char* hex) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < 32; ++i) {
        k[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return k;
}

// Digests computed with `xxd -r -p | openssl dgst -sha256`.
const auto kRfcKey1 = key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kRfcKey2 = key("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto kZeroKey = key("0000000000000000000000000000000000000000000000000000000000000000");

TEST(KeyID, NamespaceColonAndSixteenHexDigits) {
    struct Case {
        std::string ns;
        std::array<uint8_t, 32> key;
        std::string want;
    } cases[] = {
        {"acme", kRfcKey1, "acme:21fe31dfa154a261"},
        {"acme", kRfcKey2, "acme:39f713d0a644253f"},
        {"other", kRfcKey2, "other:39f713d0a644253f"},  // digits depend on the key only
        {"", kZeroKey, ":66687aadf862bd77"},
        {"a:b", kRfcKey1, "a:b:21fe31dfa154a261"},       // used unchanged
        {" Acme ", kRfcKey1, " Acme :21fe31dfa154a261"},  // no trimming or folding
        {std::string("n\0s\xff", 4), kRfcKey1, std::string("n\0s\xff", 4) + ":21fe31dfa154a261"},
    };
    // The cases include namespaces with ":", surrounding spaces, a NUL byte and a non-ASCII byte;
    // KeyID must copy each of them unchanged in front of the ":".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        const std::string id = KeyID(c.ns, c.key);
        EXPECT_EQ(id, c.want);
        // Whatever bytes the namespace holds, the identifier is exactly 17 bytes longer than it.
        EXPECT_EQ(id.size(), c.ns.size() + 17);
    }
}

// A 4-byte big-endian length prefix in the form SplitFields reads, used to build cases by hand.
std::string be32(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255),
            static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
}

// Among the refused cases are lengths that run past the end, one with its top bit set, one of all
// ones, and a byte left over after the last field; each must give nullopt.
TEST(SplitFields, UsesTheBytesUpExactly) {
    using F = std::vector<std::string_view>;
    struct Case {
        std::string name, bytes;
        bool ok;
        F fields;
    } cases[] = {
        {"empty input, no fields", "", true, {}},
        {"one empty field", be32(0), true, {""}},
        {"two fields", be32(2) + "ab" + be32(1) + "c", true, {"ab", "c"}},
        {"empty fields between", be32(0) + be32(1) + "x" + be32(0), true, {"", "x", ""}},
        {"short prefix", std::string("\0\0\0", 3), false, {}},
        {"prefix cut after a field", be32(1) + "a" + std::string("\0\0", 2), false, {}},
        {"length past the end", be32(3) + "ab", false, {}},
        {"length all ones", be32(0xFFFFFFFFu) + "abc", false, {}},
        {"length top bit set", be32(0x80000001u) + "a", false, {}},
        {"one extra byte", be32(1) + "ab", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = SplitFields(c.bytes);
        // Whether the input is accepted must match before any fields are compared; refused cases
        // stop here.
        ASSERT_EQ(got.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(*got, c.fields);
        // The round trip shows that splitting loses no framing: joining the fields must give back
        // the exact input.
        auto again = JoinFields(*got);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, c.bytes);
    }
}

}  // namespace
}  // namespace ferok::plugin
