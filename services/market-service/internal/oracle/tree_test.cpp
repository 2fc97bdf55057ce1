/*
 * Checks the oracle tree against fixed expectations. Document::parse turns each input into a tree,
 * describe() flattens that tree into a one-line picture, and each test compares the picture with
 * the wanted one. Error cases go through readError, which reads the same input both into a tree
 * and into CanonicalText, so both results of the shared reader must give the same message and
 * code. Further groups cover the strict reading, repeated names, the size and depth limits, the
 * Value accessors, the Document makers, and writeIndented into a string and into a Sink, where the
 * Chunks sink records each piece and can be made to fail.
 */
#include "oracle/tree.hpp"
#include "json/canonical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ferok::json {
namespace {

// A compact, unambiguous picture of a tree: numbers as #literal, strings
// quoted with '"', '\' and bytes below 0x20 as \xHH, members in the order
// the tree holds them.
std::string describe(const Value& v) {
    // Upper-case hex digits, so a newline shows as \x0A; the wanted pictures in the cases below
    // are written with these same digits.
    static const char kHex[] = "0123456789ABCDEF";
    // Quotes a name or a string's text byte by byte. Bytes 0x80 and above pass through untouched,
    // so UTF-8 and the U+FFFD replacements show up as their raw bytes in the pictures.
    auto str = [](std::string_view t) {
        std::string s = "\"";
        for (unsigned char c : t) {
            if (c < 0x20 || c == '"' || c == '\\') {
                s += "\\x";
                // High nibble, then low nibble: the byte 0x1F gives \x1F and a double quote gives
                // \x22.
                s += kHex[c >> 4];
                s += kHex[c & 15];
            } else {
                s += static_cast<char>(c);
            }
        }
        return s + "\"";
    };
    // The switch covers every Kind it lists; the "?" after it is returned only for a kind outside
    // those.
    switch (v.kind()) {
        case Kind::kNull: return "null";
        case Kind::kBool: return v.boolean() ? "true" : "false";
        case Kind::kNumber: return "#" + std::string(v.literal());
        case Kind::kString: return str(v.text());
        case Kind::kArray: {
            std::string s = "[";
            // s.size() > 1 means something already follows the opening bracket, so every element
            // except the first is preceded by a comma.
            for (const Value& e : v.elements()) s += (s.size() > 1 ? "," : "") + describe(e);
            return s + "]";
        }
        case Kind::kObject: {
            std::string s = "{";
            // Members are shown in the order members() returns them, so each picture also checks
            // the sort order and the removal of repeated names.
            for (const Member& m : v.members()) {
                s += (s.size() > 1 ? "," : "") + str(m.name.text()) + ":" + describe(m.value);
            }
            return s + "}";
        }
    }
    return "?";
}

// One input for the default reading and the picture its root must have.
struct TreeCase {
    const char* name;
    std::string input;
    std::string want;  // describe() of the root
};

// Each case is parsed with default options, which means the non-strict reading where the last
// duplicate wins. A failed parse stops that case and prints the reader's message.
void checkTrees(const std::vector<TreeCase>& cases) {
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Document> doc = Document::parse(c.input);
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        EXPECT_EQ(describe(doc.value().root()), c.want);
    }
}

// In the sorting case the empty name comes first and "é" comes last, because its first byte 0xC3
// is above every ASCII byte. "B" (0x42) precedes "a" (0x61), and "a" precedes "ab" as its prefix.
TEST(Parse, Values) {
    checkTrees({
        {"empty object", "{}", "{}"},
        {"empty array", "[]", "[]"},
        {"literals", "[true,false,null]", "[true,false,null]"},
        {"string", R"("abc")", R"("abc")"},
        {"empty string", R"("")", R"("")"},
        {"white space everywhere", " \t\r\n[ \"a\" ,\n{ \"b\" :\t\"c\" } ]", R"(["a",{"b":"c"}])"},
        {"members sorted by bytes", R"({"b":"1","a":"2","B":"3","":"4","ab":"5","é":"6"})",
         R"({"":"4","B":"3","a":"2","ab":"5","b":"1","é":"6"})"},
        {"array order kept", R"(["c","a","b"])", R"(["c","a","b"])"},
        {"nested", R"({"a":[[],{"b":[{}]}]})", R"({"a":[[],{"b":[{}]}]})"},
    });
}

// A top-level number ends at the first byte that cannot continue it. "01" yields #0 and leaves "1"
// unread; the same text is an error only inside a container.
TEST(Parse, NumbersKeepTheirLiteral) {
    checkTrees({
        {"forms", "[0,-0,1.50,1E+2,1e-2,-12.5E+07,0.0,10,1e5,-1.0e-0]",
         "[#0,#-0,#1.50,#1E+2,#1e-2,#-12.5E+07,#0.0,#10,#1e5,#-1.0e-0]"},
        {"beyond any range", "[123456789012345678901234567890,1e99999,-1e-99999]",
         "[#123456789012345678901234567890,#1e99999,#-1e-99999]"},
        {"as member values", R"({"n":1.50,"m":-0})", R"({"m":#-0,"n":#1.50})"},
        {"top level at end of input", "12", "#12"},
        {"top level leading zero ends the number", "01", "#0"},
        {"top level ends at a letter", "3x", "#3"},
    });
    // A number reports its literal but no text, and it is not a string.
    Result<Document> doc = Document::parse("[1.50]");
    ASSERT_TRUE(doc.ok());
    const Value& n = doc.value().root().elements()[0];
    EXPECT_TRUE(n.isNumber());
    EXPECT_FALSE(n.isString());
    EXPECT_EQ(n.text(), "");
    EXPECT_EQ(n.literal(), "1.50");
}

TEST(Parse, DuplicateNamesLastWins) {
    checkTrees({
        {"top level", R"({"a":"1","b":"x","a":"2"})", R"({"a":"2","b":"x"})"},
        {"replaces whole, no merge", R"({"o":{"x":"1"},"o":{"y":"2"}})", R"({"o":{"y":"2"}})"},
        {"kind may change", R"({"o":[1],"o":null})", R"({"o":null})"},
        {"nested object", R"({"o":{"k":"1","k":"2"}})", R"({"o":{"k":"2"}})"},
        {"inside array", R"([{"k":"a","j":"c","k":"b"},{"k":"d"}])", R"([{"j":"c","k":"b"},{"k":"d"}])"},
        {"three deep", R"({"a":{"b":{"c":"1","c":"2"},"b":{"c":"3","c":"4"}}})", R"({"a":{"b":{"c":"4"}}})"},
        {"equal after escape decoding", R"({"A":"1","\u0041":"2"})", R"({"A":"2"})"},
        {"equal after replacement", "{\"\xff\":\"1\",\"\xfe\":\"2\",\"\\ufffd\":\"3\"}", "{\"\xef\xbf\xbd\":\"3\"}"},
        {"many, interleaved", R"({"d":"1","c":"x","d":"2","d":"3","c":"y","d":"4"})", R"({"c":"y","d":"4"})"},
    });
}

// Objects above the insertion-sort size go through the other sort; check
// them against a map that applies "last wins" directly. The names share
// long prefixes, are prefixes of each other, and differ only by NUL
// bytes and by bytes above 0x7f, to reach every tie rule of that sort.
TEST(Parse, LargeObjectsWithDuplicates) {
    // Name lengths are drawn from 0 to 48 bytes of this stem, so many of the names are prefixes of
    // one another.
    const std::string stem = "com.example.plugins.settings.long.shared.prefix.";  // 48 bytes
    for (size_t n : {17u, 100u, 5000u, 40000u}) {
        SCOPED_TRACE(n);
        std::map<std::string, std::string> want;
        std::string in = "{";
        // A linear congruential generator with a fixed seed, reduced modulo 2^32 by unsigned
        // wrap-around, so every run builds the same names.
        uint32_t x = 12345;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            // The low 8 bits of the state are dropped. r then picks the prefix length (r % 49)
            // and, from bits 6 and 7, one of the four suffix forms.
            uint32_t r = x >> 8;
            std::string name = stem.substr(0, r % (stem.size() + 1));
            std::string escapedName = name;
            switch ((r >> 6) % 4) {
                case 0: break;
                case 1:
                    // A numeric suffix in 0..n/4. For n = 100 that allows at most 26 different
                    // suffixes, which leaves plenty of repeats.
                    name += std::to_string((r >> 8) % (n / 4 + 1));
                    escapedName = name;
                    break;
                case 2:
                    name += std::string("\0", 1) + "z";
                    escapedName += "\\u0000z";
                    break;
                case 3:
                    // Two bytes above 0x7F, which must sort after every ASCII continuation of the
                    // same prefix.
                    name += "\xc3\xa9";
                    escapedName += "\xc3\xa9";
                    break;
            }
            std::string value = "v";
            value.append(std::to_string(i));
            // std::map orders std::string through char_traits<char>, which compares bytes as
            // unsigned char. Assignment keeps the last value, so the map applies the tree's two
            // rules directly.
            want[name] = value;
            // Values are v0, v1, ... in input order, so the kept value shows which occurrence of a
            // name won.
            in.append(i ? ",\"" : "\"").append(escapedName).append("\":\"").append(value).append("\"");
        }
        in += "}";
        Result<Document> doc = Document::parse(in);
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        std::span<const Member> got = doc.value().root().members();
        EXPECT_EQ(got.size(), want.size());
        size_t i = 0;
        for (const auto& [name, value] : want) {
            // Guards the index when the two sizes differ; the size check above already reports
            // that difference.
            if (i >= got.size()) break;
            ASSERT_EQ(got[i].name.text(), name) << i;
            EXPECT_EQ(got[i].value.text(), value) << i;
            ++i;
        }
        // The same object one level down takes the same path into the arena.
        const std::string wrapped = "[" + in + "]";  // outlives the document
        Result<Document> nested = Document::parse(wrapped);
        ASSERT_TRUE(nested.ok());
        // The two documents own separate nodes, so their roots are compared by picture, not by
        // handle.
        EXPECT_EQ(describe(nested.value().root().elements()[0]), describe(doc.value().root()));
    }
}

// 100000 members all named "a"; only the last one, with value 99999, must remain.
TEST(Parse, OneNameRepeatedManyTimes) {
    std::string in = "{";
    for (int i = 0; i < 100000; ++i) in += (i ? ",\"a\":\"" : "\"a\":\"") + std::to_string(i) + "\"";
    in += "}";
    Result<Document> doc = Document::parse(in);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(describe(doc.value().root()), R"({"a":"99999"})");
}

// Ill-formed bytes become one U+FFFD (EF BF BD) per byte. The cut sequence E2 82 gives two, the
// encoded surrogate ED A0 80 gives three, and an unpaired surrogate escape gives one. Whatever
// follows it, whether an escape or plain text, is then decoded normally.
TEST(Parse, StringDecoding) {
    checkTrees({
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", R"("\x22\x5C/\x08\x0C\x0A\x0D\x09")"},
        {"\\u either case", R"("\u00e9\u00E9\u4E2d")", "\"\xc3\xa9\xc3\xa9\xe4\xb8\xad\""},
        {"\\u0000 is a character", R"("a\u0000b")", R"("a\x00b")"},
        {"pair", R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
        {"pair lower case", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"high then other escape", R"("\uD800\u0041")", "\"\xef\xbf\xbd" "A\""},
        {"high high low", R"("\uD800\uD800\uDC00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
        {"lone low", R"("\uDC00")", "\"\xef\xbf\xbd\""},
        {"high at end", R"("\uDBFF")", "\"\xef\xbf\xbd\""},
        {"high then text", R"("\uD800x")", "\"\xef\xbf\xbdx\""},
        {"high then short escape", R"("\uD800\n")", "\"\xef\xbf\xbd\\x0A\""},
        {"truncated sequence", "\"\xe2\x82" "a\"", "\"\xef\xbf\xbd\xef\xbf\xbd" "a\""},
        {"encoded surrogate", "\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"overlong", "\"\xc0\xaf\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"cut by closing quote", "\"\xf0\x9f\x98\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"valid edges kept", "\"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\x7f\"",
         "\"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\x7f\""},
        {"in names", "{\"n\xe9\":\"\\u0041\"}", "{\"n\xef\xbf\xbd\":\"A\"}"},
    });
}

// Escapes and ill-formed bytes at every offset around the 8-byte scanning
// steps, in long strings, and enough ill-formed bytes to outgrow the
// first decoding buffer.
TEST(Parse, StringDecodingAtEveryOffset) {
    // raw is how the piece appears inside the JSON literal; decoded is what it must become in
    // text().
    struct Piece {
        const char* name;
        std::string raw;
        std::string decoded;
    };
    const Piece pieces[] = {
        {"escape", "\\n", "\n"},
        {"unicode escape", "\\u00e9", "\xc3\xa9"},
        {"pair", "\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
        {"two-byte", "\xc3\xa9", "\xc3\xa9"},
        {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"ill-formed", "\xff", "\xef\xbf\xbd"},
        {"cut sequence", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Piece& p : pieces) {
        // before runs from 0 to 19 bytes of 'a', and after takes values around 8. Together they
        // place each piece at every alignment relative to the 8-byte steps.
        for (size_t before = 0; before < 20; ++before) {
            for (size_t after : {0u, 1u, 7u, 8u, 9u, 30u}) {
                SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(before) + "+" + std::to_string(after));
                std::string in(1, '"');
                in.append(before, 'a').append(p.raw).append(after, 'b').append(1, '"');
                Result<Document> doc = Document::parse(in);
                ASSERT_TRUE(doc.ok()) << doc.error().message();
                EXPECT_EQ(doc.value().root().text(), std::string(before, 'a') + p.decoded + std::string(after, 'b'));
            }
        }
    }
    std::string raw = "\\t", want = "\t";
    for (int i = 0; i < 5000; ++i) {
        raw += "\xff\\u0041\xe2\x82";
        want += "\xef\xbf\xbd" "A\xef\xbf\xbd\xef\xbf\xbd";
    }
    // The same raw text appears twice in one array, and both elements must decode to the same
    // text.
    Result<Document> doc = Document::parse("[\"" + raw + "\",\"" + raw + "\"]");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(doc.value().root().elements()[0].text(), want);
    EXPECT_EQ(doc.value().root().elements()[1].text(), want);
}

// An input that must fail, with the exact message wanted.
struct ErrorCase {
    const char* name;
    std::string input;
    std::string want;
};

// The error of reading input, by the tree or by the canonical text: the
// one reader's, whichever visitor it drives.
Error readError(const std::string& input, const ParseOptions& options, bool tree) {
    // If the parse unexpectedly succeeds, the failure output shows the tree that was read.
    // Error("read") is returned so the later message check fails too.
    if (tree) {
        Result<Document> doc = Document::parse(input, options);
        EXPECT_FALSE(doc.ok()) << describe(doc.value().root());
        return doc.ok() ? Error("read") : doc.error();
    }
    // Only strict and pathRoot are carried over to CanonicalText. The duplicate rule, the size
    // limit and the findings of ParseOptions are not.
    CanonicalText::Options c;
    c.read.strict = options.strict;
    c.read.pathRoot = options.pathRoot;
    Result<CanonicalText> text = CanonicalText::read(input, c);
    EXPECT_FALSE(text.ok());
    return text.ok() ? Error("read") : text.error();
}

// Each case fails as wanted, the same into a tree and into canonical text.
void checkErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool tree : {true, false}) {
            SCOPED_TRACE(tree ? "tree" : "canonical text");
            // Always the default options, so these cases exercise the non-strict reading in both
            // results.
            const Error e = readError(c.input, ParseOptions(), tree);
            EXPECT_EQ(e.message(), c.want);
        }
    }
}

// bov and key are the context the reader puts after the offending character. bov is used when a
// value was expected, key when an object key string was.
TEST(Parse, Errors) {
    const std::string bov = " looking for beginning of value";
    const std::string key = " looking for beginning of object key string";
    // Each error is reported at the first offending byte. In the escape case the bad escape q is
    // found before the control byte, and an unfinished element before the end reports its own bad
    // byte rather than "unexpected EOF".
    checkErrors({
        {"empty", "", "EOF"},
        {"white space only", " \t\r\n", "EOF"},
        {"open object", "{", "unexpected EOF"},
        {"after key", "{\"a\"", "unexpected EOF"},
        {"after colon", "{\"a\": ", "unexpected EOF"},
        {"after member", "{\"a\":1", "unexpected EOF"},
        {"after comma in object", "{\"a\":1,", "unexpected EOF"},
        {"open array", "[ ", "unexpected EOF"},
        {"after element", "[1 ", "unexpected EOF"},
        {"after comma in array", "[1,", "unexpected EOF"},
        {"in string", "\"ab", "unexpected EOF"},
        {"after backslash", "\"\\", "unexpected EOF"},
        {"in \\u", "\"\\u00", "unexpected EOF"},
        {"lone minus", "-", "unexpected EOF"},
        {"after point", "1.", "unexpected EOF"},
        {"after exponent", "1e", "unexpected EOF"},
        {"after exponent sign", "1e-", "unexpected EOF"},
        {"in literal", "tru", "unexpected EOF"},
        {"value start", "x", "invalid character 'x'" + bov},
        {"after [", "[}", "invalid character '}'" + bov},
        {"after , in array", "[1,]", "invalid character ']'" + bov},
        {"after :", "{\"a\":]", "invalid character ']'" + bov},
        {"after {", "{1}", "invalid character '1'" + key},
        {"after , in object", "{\"a\":\"b\",}", "invalid character '}'" + key},
        {"after key", "{\"a\",", "invalid character ',' after object key"},
        {"after member", "{\"a\":1 2", "invalid character '2' after object key:value pair"},
        {"after element", "[1 2", "invalid character '2' after array element"},
        {"leading zero in array", "[01]", "invalid character '1' after array element"},
        {"leading zero in object", "{\"a\":01}", "invalid character '1' after object key:value pair"},
        {"control byte", "\"a\x01", "invalid character '\\x01' in string literal"},
        {"bad escape", "\"\\a\"", "invalid character 'a' in string escape code"},
        {"bad hex", "\"\\u0g00\"", "invalid character 'g' in \\u hexadecimal character escape"},
        {"bad hex in second of pair", "\"\\uD800\\uDZ00\"", "invalid character 'Z' in \\u hexadecimal character escape"},
        {"minus", "-a", "invalid character 'a' in numeric literal"},
        {"point", "1.a", "invalid character 'a' after decimal point in numeric literal"},
        {"exponent", "1ea", "invalid character 'a' in exponent of numeric literal"},
        {"exponent after sign", "1e+a", "invalid character 'a' in exponent of numeric literal"},
        {"true r", "tx", "invalid character 'x' in literal true (expecting 'r')"},
        {"true u", "trx", "invalid character 'x' in literal true (expecting 'u')"},
        {"true e", "trux", "invalid character 'x' in literal true (expecting 'e')"},
        {"false a", "fx", "invalid character 'x' in literal false (expecting 'a')"},
        {"false l", "fax", "invalid character 'x' in literal false (expecting 'l')"},
        {"false s", "falx", "invalid character 'x' in literal false (expecting 's')"},
        {"false e", "falsx", "invalid character 'x' in literal false (expecting 'e')"},
        {"null u", "nx", "invalid character 'x' in literal null (expecting 'u')"},
        {"null l", "nux", "invalid character 'x' in literal null (expecting 'l')"},
        {"null second l", "nulx", "invalid character 'x' in literal null (expecting 'l')"},
        {"first error wins over later ones", "[\"\\q\x01", "invalid character 'q' in string escape code"},
        {"error in an element before the end", "[tx", "invalid character 'x' in literal true (expecting 'r')"},
    });
}

TEST(Parse, OffendingByteShown) {
    const std::string bov = " looking for beginning of value";
    struct Case {
        unsigned char byte;
        const char* shown;
    };
    const Case cases[] = {
        {'\'', R"('\'')"},  {'\\', R"('\\')"},   {'\a', R"('\a')"},     {'\b', R"('\b')"},
        {'\f', R"('\f')"},  {'\v', R"('\v')"},   {0x00, R"('\x00')"},   {0x1f, R"('\x1f')"},
        {0x7f, R"('\x7f')"}, {0x80, R"('\u0080')"}, {0x9f, R"('\u009f')"}, {0xa0, R"('\u00a0')"},
        {0xad, R"('\u00ad')"}, {0xa1, "'\xc2\xa1'"}, {0xac, "'\xc2\xac'"}, {0xae, "'\xc2\xae'"},
        {0xef, "'\xc3\xaf'"}, {0xff, "'\xc3\xbf'"}, {'A', "'A'"},        {'~', "'~'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        Result<Document> doc = Document::parse(std::string(1, static_cast<char>(c.byte)));
        ASSERT_FALSE(doc.ok());
        EXPECT_EQ(doc.error().message(), "invalid character " + std::string(c.shown) + bov);
    }
    // '"', '\n', '\r' and '\t' cannot start a bad value; show them elsewhere.
    checkErrors({
        {"quote", "[1\"", "invalid character '\"' after array element"},
        {"line feed", "\"\n", "invalid character '\\n' in string literal"},
        {"carriage return", "\"\r", "invalid character '\\r' in string literal"},
        {"tab", "\"\t", "invalid character '\\t' in string literal"},
        {"byte order mark", "\xef\xbb\xbf{}", "invalid character '\xc3\xaf'" + bov},
    });
}

// rest() begins right after the first value, and onlyWhiteSpaceFollows accepts only space, tab, CR
// and LF there. A form feed, a second value or unread garbage makes it false, yet the parse still
// succeeds.
TEST(Parse, WhatFollowsTheFirstValue) {
    struct Case {
        const char* name;
        std::string input;
        std::string rest;
        bool onlyWhiteSpace;
    };
    const Case cases[] = {
        {"nothing", "{}", "", true},
        {"white space", "[] \t\r\n", " \t\r\n", true},
        {"second value", "{} {}", " {}", false},
        {"garbage is not looked at", "{}\x01\xff", "\x01\xff", false},
        {"unterminated second value", "\"a\" \"", " \"", false},
        {"form feed is not white space", "1 \f", " \f", false},
        {"number ends at a digit after zero", "01", "1", false},
        {"number ends at a letter", "-1.5e3x", "x", false},
        {"literal ends", "nullnull", "null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Document> doc = Document::parse(c.input);
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        EXPECT_EQ(doc.value().rest(), c.rest);
        EXPECT_EQ(doc.value().onlyWhiteSpaceFollows(), c.onlyWhiteSpace);
    }
}

// Wraps inner in levels copies of open and close. close may be empty, which leaves the containers
// unclosed.
std::string nested(size_t levels, const char* open, const char* inner, const char* close) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
}

// Counts containers along the first element or first member value at each level, stopping at an
// empty container or a scalar. nested(2, "[", "[]", "]") gives 3.
size_t depthOf(const Value& root) {
    size_t depth = 0;
    const Value* v = &root;
    while (v->isArray() || v->isObject()) {
        ++depth;
        if (v->size() == 0) break;
        v = v->isArray() ? &v->elements()[0] : &v->members()[0].value;
    }
    return depth;
}

TEST(Parse, DepthLimit) {
    struct Case {
        const char* name;
        std::string input;
        size_t depth;  // 0: must fail with "exceeded max depth"
    };
    // nested(kMaxDepth - 1, "[", "[]", "]") holds kMaxDepth arrays, the most allowed, and one more
    // level must fail even when it is an empty {}. The mixed case has two containers per level, 2
    // * (kMaxDepth / 2) in all.
    const Case cases[] = {
        {"arrays at the limit", nested(kMaxDepth - 1, "[", "[]", "]"), kMaxDepth},
        {"objects at the limit", nested(kMaxDepth - 1, "{\"a\":", "{}", "}"), kMaxDepth},
        {"mixed at the limit", nested(kMaxDepth / 2, "[{\"a\":", "\"x\"", "}]"), kMaxDepth},
        {"arrays one past", nested(kMaxDepth, "[", "[]", "]"), 0},
        {"objects one past", nested(kMaxDepth, "{\"a\":", "{}", "}"), 0},
        {"empty object one past", nested(kMaxDepth, "[", "{}", "]"), 0},
        {"unclosed, then garbage", nested(kMaxDepth + 1, "[", "x", ""), 0},
        {"a million unclosed arrays", std::string(1000000, '['), 0},
        {"a million unclosed objects", nested(1000000, "{\"\":", "", ""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Document> doc = Document::parse(c.input);
        // A depth of 0 marks the cases that must fail. The unclosed inputs show that the depth
        // error is raised as containers open, before the missing end is reached.
        if (c.depth == 0) {
            ASSERT_FALSE(doc.ok());
            EXPECT_EQ(doc.error().message(), "exceeded max depth");
        } else {
            ASSERT_TRUE(doc.ok()) << doc.error().message();
            EXPECT_EQ(depthOf(doc.value().root()), c.depth);
        }
    }
}

// The strict reading's refusals, each with its exact message and code.
// Positions are 1-based lines (LF) and byte columns; the offence reported
// is the first in the input, even when found later.
TEST(StrictParse, Refusals) {
    // 20 members, k0 to k19, followed by k7 and k3 again; k7 is the first repeat in input order.
    std::string many = "{";
    for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":\"\",";
    many += "\"k7\":\"\",\"k3\":\"\"}";  // k7 repeats first
    const std::string longName(100, 'n');
    struct Case {
        const char* name;
        std::string input;
        std::string want;
        int code;
        // The path root used in messages; the cases that give "manifest" show it replacing $ in
        // both "in" and "after" paths.
        std::string_view root = "$";
    };
    // Columns point at the opening quote of the repeated name. In {"a":"1","a":"2"} that quote is
    // byte 10. In the large object, k0 to k9 take 8 bytes each and k10 to k19 take 9, which is 170
    // bytes after the {, so the repeated k7 starts at column 172.
    const Case cases[] = {
        {"duplicate at the top", R"({"a":"1","a":"2"})",
         R"(duplicate member name "a" at line 1, column 10 (in $.a))", kDuplicateName},
        {"duplicate on a later line", "{\n  \"files\": [],\n  \"name\": \"x\",\n  \"files\": []\n}",
         R"(duplicate member name "files" at line 4, column 3 (in manifest.files))", kDuplicateName, "manifest"},
        {"lines end at LF only", "{\r\n\"a\":\"\",\r\n\"a\":\"\"}",
         R"(duplicate member name "a" at line 3, column 1 (in $.a))", kDuplicateName},
        {"names compared after unescaping", R"({"a":"","\u0061":""})",
         R"(duplicate member name "a" at line 1, column 9 (in $.a))", kDuplicateName},
        {"columns count bytes", "{\"\xc3\xa9\":\"\",\"\xc3\xa9\":\"\"}",
         "duplicate member name \"\xc3\xa9\" at line 1, column 10 (in $[\"\xc3\xa9\"])", kDuplicateName},
        {"inside an array", R"({"files":[{"name":"x"},{"name":"y","name":"z"}]})",
         R"(duplicate member name "name" at line 1, column 36 (in $.files[1].name))", kDuplicateName},
        {"name that is no identifier", R"({"display-name":"","display-name":""})",
         R"(duplicate member name "display-name" at line 1, column 20 (in $["display-name"]))", kDuplicateName},
        {"control characters shown escaped", "{\"a\\u0001\\\"\x7f\":\"\",\"a\\u0001\\\"\x7f\":\"\"}",
         R"(duplicate member name "a\u0001\"\u007f" at line 1, column 18 (in $["a\u0001\"\u007f"]))", kDuplicateName},
        {"C1 control shown escaped", "{\"\\u0085\":\"\",\"\xc2\x85\":\"\"}",
         R"(duplicate member name "\u0085" at line 1, column 14 (in $["\u0085"]))", kDuplicateName},
        {"long name cut", "{\"" + longName + "\":\"\",\"" + longName + "\":\"\"}",
         "duplicate member name \"" + longName.substr(0, 64) + "\"... at line 1, column 108 (in $[\"" +
             longName.substr(0, 64) + "\"...])",
         kDuplicateName},
        {"large object: the earliest repeat", many,
         R"(duplicate member name "k7" at line 1, column 172 (in $.k7))", kDuplicateName},
        {"outer repeat before an inner one", R"({"a":"","a":"","c":{"x":"","x":""}})",
         R"(duplicate member name "a" at line 1, column 9 (in $.a))", kDuplicateName},
        {"inner repeat before an outer one", R"({"c":{"x":"","x":""},"a":"","a":""})",
         R"(duplicate member name "x" at line 1, column 14 (in $.c.x))", kDuplicateName},
        {"repeat before a syntax error", R"({"a":"","a":)",
         R"(duplicate member name "a" at line 1, column 9 (in $.a))", kDuplicateName},
        {"repeat before bad UTF-8", "{\"a\":\"\",\"a\":\"\xff\"}",
         R"(duplicate member name "a" at line 1, column 9 (in $.a))", kDuplicateName},
        {"repeat before too deep", "{\"a\":\"\",\"a\":" + std::string(kMaxDepth, '['),
         R"(duplicate member name "a" at line 1, column 9 (in $.a))", kDuplicateName},
        {"syntax error before a repeat", R"({"a":x,"a":""})",
         "invalid character 'x' looking for beginning of value", kSyntaxError},
        {"too deep", std::string(kMaxDepth + 1, '['), "exceeded max depth", kDepthError},
        {"bad byte in a string", "{\"name\":\"ab\xff\"}",
         "invalid UTF-8 byte 0xff in string at line 1, column 12 (in $.name)", kInvalidUtf8},
        {"bad byte in a name", "{\"ok\":\"\",\"n\xe9\":\"\"}",
         "invalid UTF-8 byte 0xe9 in member name at line 1, column 12 (in $)", kInvalidUtf8},
        {"bad byte in a nested name", "{\"o\":[{\"\xc0\xaf\":\"\"}]}",
         "invalid UTF-8 byte 0xc0 in member name at line 1, column 9 (in $.o[0])", kInvalidUtf8},
        {"overlong form in nested arrays", "[[\"x\",[\"\xc0\xaf\"]]]",
         "invalid UTF-8 byte 0xc0 in string at line 1, column 9 (in $[0][1][0])", kInvalidUtf8},
        {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 byte 0xed in string at line 1, column 2 (in $)",
         kInvalidUtf8},
        {"sequence cut short", "[\"abc\",\"\xe2\x82\"]",
         "invalid UTF-8 byte 0xe2 in string at line 1, column 9 (in $[1])", kInvalidUtf8},
        {"bad byte after escapes", "[\"\\n\\u00e9\xf5\"]",
         "invalid UTF-8 byte 0xf5 in string at line 1, column 11 (in $[0])", kInvalidUtf8},
        {"lone high surrogate", R"(["\ud800"])", R"(lone surrogate \ud800 in string at line 1, column 3 (in $[0]))",
         kLoneSurrogate},
        {"lone low surrogate", R"({"k":"x\uDC00"})", R"(lone surrogate \uDC00 in string at line 1, column 8 (in $.k))",
         kLoneSurrogate},
        {"high then another escape", R"("\ud800\u0041")", R"(lone surrogate \ud800 in string at line 1, column 2 (in $))",
         kLoneSurrogate},
        {"high then high", R"("\uD800\uD800\uDC00")", R"(lone surrogate \uD800 in string at line 1, column 2 (in $))",
         kLoneSurrogate},
        {"surrogate in a name", R"({"\udfff":""})",
         R"(lone surrogate \udfff in member name at line 1, column 3 (in $))", kLoneSurrogate},
        {"input cut after a high surrogate", R"("\ud800\u00)", "unexpected EOF", kSyntaxError},
        {"second value", "{} {}", "trailing data at line 1, column 4 (after $)", kTrailingData},
        {"garbage on a later line", "{}\n\n  x", "trailing data at line 3, column 3 (after manifest)", kTrailingData,
         "manifest"},
        {"number then letter", "12x", "trailing data at line 1, column 3 (after $)", kTrailingData},
        {"form feed is not white space", "[] \f", "trailing data at line 1, column 4 (after $)", kTrailingData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool tree : {true, false}) {
            SCOPED_TRACE(tree ? "tree" : "canonical text");
            ParseOptions options;
            options.strict = true;
            options.pathRoot = c.root;
            const Error e = readError(c.input, options, tree);
            EXPECT_EQ(e.message(), c.want);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

// What the strict reading accepts, it reads as the default reading does.
TEST(StrictParse, AcceptsWhatIJsonAllows) {
    const std::string inputs[] = {
        "{\"b\":\"1\",\"a\":[\"x\",{}],\"n\":1.50,\"t\":[true,false,null]}",
        R"({"pair":"\uD83D\uDE00","esc":"\u0000\"\\","names":{"a":"","A":"","\u00e9":"","e":"x"}})",
        "  {\"\xf4\x8f\xbf\xbf\":\"\xc2\x80\xed\x9f\xbf\xee\x80\x80\"} \t\r\n",
        R"({"a":{"x":""},"b":{"x":""},"c":[{"x":""},{"x":""}]})",
        "\"top\"",
        "12",
    };
    // Each input must pass the strict reading, give the same picture as the default reading, and
    // be accepted by the strict canonical reading with the same root kind.
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in);
        ParseOptions options;
        options.strict = true;
        Result<Document> strict = Document::parse(in, options);
        ASSERT_TRUE(strict.ok()) << strict.error().message();
        Result<Document> plain = Document::parse(in);
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(describe(strict.value().root()), describe(plain.value().root()));
        CanonicalText::Options c;
        c.read.strict = true;
        Result<CanonicalText> text = CanonicalText::read(in, c);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(text.value().rootKind(), strict.value().root().kind());
    }
    // Large objects without repeats take the other sort.
    std::string many = "{";
    // Names run from k999 down to k0, all distinct and in descending order. The object must
    // therefore be sorted, with no repeat found to refuse.
    for (int i = 999; i >= 0; --i) many += "\"k" + std::to_string(i) + (i ? "\":\"\"," : "\":\"\"}");
    ParseOptions options;
    options.strict = true;
    Result<Document> doc = Document::parse(many, options);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(doc.value().root().size(), 1000u);
}

// Objects of many members, most of them repeats, keep the last (or first)
// of each name.
TEST(Parse, CompactedObjects) {
    // Names cycle through a to g by i % 7 over 300000 members, then z follows. Keep-last picks the
    // largest i below 300000 for each remainder: 299999 = 7 * 42857 gives a, and 299993 gives b.
    // Keep-first picks 0 to 6.
    for (Duplicates d : {Duplicates::kKeepLast, Duplicates::kKeepFirst}) {
        std::string in = "{";
        for (int i = 0; i < 300000; ++i) {
            in.append(1, '"').append(1, static_cast<char>('a' + i % 7)).append("\":\"");
            in.append(std::to_string(i)).append("\",");
        }
        in += "\"z\":\"end\"}";
        ParseOptions options;
        options.duplicates = d;
        Result<Document> doc = Document::parse(in, options);
        ASSERT_TRUE(doc.ok());
        std::string want = d == Duplicates::kKeepLast
                               ? R"({"a":"299999","b":"299993","c":"299994","d":"299995","e":"299996","f":"299997","g":"299998","z":"end"})"
                               : R"({"a":"0","b":"1","c":"2","d":"3","e":"4","f":"5","g":"6","z":"end"})";
        EXPECT_EQ(describe(doc.value().root()), want);
    }
}

TEST(Parse, KeepFirstDuplicate) {
    // 40 members, k0 to k9 repeated four times, with values 0 to 39, so keep-first must leave
    // values 0 to 9. large.back() turns the trailing comma into the closing brace.
    std::string large = "{";
    for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i % 10) + "\":\"" + std::to_string(i) + "\",";
    large.back() = '}';
    struct Case {
        std::string input;
        std::string want;
    };
    // The nested case shows that the first value is kept whole, after its own repeated k was
    // reduced to the first one.
    const Case cases[] = {
        {R"({"a":"1","b":"x","a":"2","a":"3"})", R"({"a":"1","b":"x"})"},
        {R"({"o":{"k":"1","k":"2"},"o":"later"})", R"({"o":{"k":"1"}})"},
        {R"({"A":"1","\u0041":"2"})", R"({"A":"1"})"},
        {large, R"({"k0":"0","k1":"1","k2":"2","k3":"3","k4":"4","k5":"5","k6":"6","k7":"7","k8":"8","k9":"9"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ParseOptions options;
        options.duplicates = Duplicates::kKeepFirst;
        Result<Document> doc = Document::parse(c.input, options);
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        EXPECT_EQ(describe(doc.value().root()), c.want);
    }
}

// The size limit holds in both readings, before anything is read, and at
// its exact boundary.
TEST(Parse, InputSizeLimit) {
    // 2 + 6 + 2 = 10 bytes, exactly the limit set below, so it must be read.
    const std::string at = "[\"" + std::string(6, 'x') + "\"]";  // 10 bytes
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        ParseOptions options;
        options.strict = strict;
        options.maxInputSize = 10;
        Result<Document> ok = Document::parse(at, options);
        ASSERT_TRUE(ok.ok()) << ok.error().message();
        // Both inputs are 11 bytes. The unclosed brackets would otherwise fail as unexpected EOF,
        // so getting the size message shows the limit is checked before reading.
        for (const std::string& over : {at + " ", std::string("[[[[[[[[[[[")}) {
            Result<Document> doc = Document::parse(over, options);
            ASSERT_FALSE(doc.ok());
            EXPECT_EQ(doc.error().message(), "input is larger than the limit of 10 bytes");
            EXPECT_EQ(doc.error().code(), kTooLarge);
        }
    }
    EXPECT_EQ(ParseOptions().maxInputSize, kMaxInputSize);
    // The default limit is 2^32 bytes, or SIZE_MAX where size_t is narrower.
    EXPECT_EQ(kMaxInputSize, std::min<uint64_t>(uint64_t{1} << 32, SIZE_MAX));
}

TEST(Parse, ErrorCodes) {
    // Empty input, an open array and a bad byte all give kSyntaxError; the depth overflow gives
    // kDepthError.
    const std::pair<std::string, int> cases[] = {
        {"", kSyntaxError}, {"[", kSyntaxError}, {"[x", kSyntaxError},
        {std::string(kMaxDepth + 1, '['), kDepthError},
    };
    for (const auto& [input, code] : cases) {
        Result<Document> doc = Document::parse(input);
        ASSERT_FALSE(doc.ok());
        EXPECT_EQ(doc.error().code(), code) << doc.error().message();
    }
}

// One member of each kind, seven in all. For every member, the accessors of the other kinds must
// return their empty results.
TEST(Value, Accessors) {
    Result<Document> parsed = Document::parse(R"({"s":"x","n":2,"t":true,"f":false,"z":null,"a":["p","q"],"o":{}})");
    ASSERT_TRUE(parsed.ok());
    const Value& root = parsed.value().root();
    EXPECT_EQ(root.size(), 7u);
    struct Case {
        const char* name;
        Kind kind;
        std::string_view text;
        std::string_view literal;
        bool boolean;
        size_t size;
    };
    // size is 1 for "x" and for the literal "2", because it counts bytes of text or literal, not
    // values.
    const Case cases[] = {
        {"s", Kind::kString, "x", "", false, 1}, {"n", Kind::kNumber, "", "2", false, 1},
        {"t", Kind::kBool, "", "", true, 0},     {"f", Kind::kBool, "", "", false, 0},
        {"z", Kind::kNull, "", "", false, 0},    {"a", Kind::kArray, "", "", false, 2},
        {"o", Kind::kObject, "", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value* v = root.find(c.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->kind(), c.kind);
        EXPECT_EQ(v->text(), c.text);
        EXPECT_EQ(v->literal(), c.literal);
        EXPECT_EQ(v->boolean(), c.boolean);
        EXPECT_EQ(v->size(), c.size);
        EXPECT_EQ(v->elements().size(), c.kind == Kind::kArray ? c.size : 0u);
        // "o" is the only object among the children and it is empty, so members() is empty in
        // every case.
        EXPECT_EQ(v->members().size(), 0u);
        EXPECT_EQ(v->find("x"), nullptr);
    }
    // find compares exact bytes: "S" differs in case, and "a " has a trailing space.
    for (const char* absent : {"", "b", "zz", "S", "a "}) EXPECT_EQ(root.find(absent), nullptr) << absent;
}

TEST(Value, PlainTextFlag) {
    Document doc;
    struct Case {
        const char* name;
        std::string json;  // a string literal to read; empty: use made
        std::string made;
        bool plain;
        bool valid;
    };
    // Plain means only that no quote, backslash or byte below 0x20 needs escaping, so /, <, >,
    // U+2028 and the U+FFFD from a bad byte all count as plain. Of these cases, only the made ED
    // A0 80 fails validity.
    const Case cases[] = {
        {"read plain", "\"abc\xc3\xa9/<>\"", "", true, true},
        {"read with harmless escapes", "\"\\/\\u00e9\\u0041\"", "", true, true},
        {"read with a quote", "\"\\\"\"", "", false, true},
        {"read with a newline", "\"\\n\"", "", false, true},
        {"read with U+0000", "\"\\u0000\"", "", false, true},
        {"read with replacement", "\"\xff\"", "", true, true},
        {"made plain", "", "abc\xe2\x80\xa8", true, true},
        {"made with backslash", "", "a\\b", false, true},
        {"made with control", "", "\x1f", false, true},
        {"made ill-formed", "", "\xed\xa0\x80", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value v;
        // Parses "0" when the case uses a made string, so the parse check holds for every case.
        // doc keeps the made strings alive.
        Result<Document> parsed = Document::parse(c.json.empty() ? "0" : c.json);
        ASSERT_TRUE(parsed.ok());
        v = c.json.empty() ? doc.makeString(c.made) : parsed.value().root();
        EXPECT_EQ(v.isPlainText(), c.plain);
        EXPECT_EQ(v.isValidUtf8(), c.valid);
    }
}

TEST(Value, EscapedSize) {
    Document doc;
    struct Case {
        const char* name;
        std::string json;  // a string literal to read; empty: make `made`
        std::string made;
        size_t want;
    };
    const Case cases[] = {
        {"plain", R"("abc")", "", 3},
        {"short forms", R"("\"\\\b\f\n\r\t")", "", 14},
        {"\\u00XX forms", R"("\u0000\u0001\u001f")", "", 18},
        {"\\u forms of short ones", R"("\u0022\u005c\u0008\u000a")", "", 8},
        {"decoded non-ASCII is raw", R"("\u00e9\ud83d\ude00\u2028")", "", 9},
        {"mixed", R"("a\nb\u0002c/")", "", 12},
        {"made short forms", "", "\"\\\n", 6},
        {"made control", "", std::string("\0\x7f", 2), 7},
        {"made plain", "", "</a>", 4},
        {"made empty", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Document> parsed = Document::parse(c.json.empty() ? "0" : c.json);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        Value v = c.json.empty() ? doc.makeString(c.made) : parsed.value().root();
        // Plain text is what escaping leaves as long as it was.
        EXPECT_EQ(v.isPlainText(), c.want == v.size());
    }
    // A null has no text, and isPlainText is false for every kind but string.
    EXPECT_FALSE(Value::null().isPlainText());
}

TEST(Document, MakeAndReplaceMembers) {
    Result<Document> parsed = Document::parse(R"({"b":"2","d":{"x":"y"},"integrity":"old"})");
    ASSERT_TRUE(parsed.ok());
    Document& doc = parsed.value();
    // A handle taken before any withMember call; it is used later to show that the object it names
    // never changes.
    const Value original = doc.root();
    std::string name = "integrity";
    // makeObject sorts the given names, so the block's picture starts with algorithm.
    Value block = doc.makeObject({{"signature", doc.makeString("s")},
                                  {"algorithm", doc.makeString("ed25519")},
                                  {"payload_sha256", doc.makeString("h")},
                                  {"key_id", doc.makeString("k")}});
    EXPECT_EQ(describe(block), R"({"algorithm":"ed25519","key_id":"k","payload_sha256":"h","signature":"s"})");

    struct Case {
        const char* name;
        Value got;
        std::string want;
    };
    const Case cases[] = {
        {"replace", doc.withMember(original, name, block),
         R"({"b":"2","d":{"x":"y"},"integrity":{"algorithm":"ed25519","key_id":"k","payload_sha256":"h","signature":"s"}})"},
        {"insert first", doc.withMember(original, "a", Value::null()), R"({"a":null,"b":"2","d":{"x":"y"},"integrity":"old"})"},
        {"insert middle", doc.withMember(original, "c", Value::boolean(true)), R"({"b":"2","c":true,"d":{"x":"y"},"integrity":"old"})"},
        {"insert last", doc.withMember(original, "z", doc.makeString("!")), R"({"b":"2","d":{"x":"y"},"integrity":"old","z":"!"})"},
        {"into empty object", doc.withMember(doc.makeObject({}), "k", doc.makeString("v")), R"({"k":"v"})"},
        {"onto a non-object", doc.withMember(doc.makeString("x"), "k", doc.makeString("v")), R"({"k":"v"})"},
        {"made duplicates: last wins", doc.makeObject({{"a", doc.makeString("1")}, {"a", doc.makeString("2")}}), R"({"a":"2"})"},
    };
    name = "overwritten";  // names are copied, not referenced
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.got), c.want);
    }
    EXPECT_EQ(describe(original), R"({"b":"2","d":{"x":"y"},"integrity":"old"})");

    // Values survive moving the document that owns them.
    Value replaced = cases[0].got;
    // Nodes are held through unique_ptr, so moving the document moves only the pointers. Handles
    // taken before the move still reach live nodes.
    Document moved = std::move(doc);
    EXPECT_EQ(describe(replaced), cases[0].want);
    EXPECT_EQ(describe(moved.root()), R"({"b":"2","d":{"x":"y"},"integrity":"old"})");
}

// Reads the whole file as bytes, with no newline translation.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// testdata/indented/NAME.json is read and written; NAME.want holds the
// exact output followed by one line feed.
TEST(WriteIndented, Fixtures) {
    size_t seen = 0;
    // FEROK_TESTDATA_DIR names the testdata root. Only .json files are inputs; each has its .want
    // partner beside it.
    for (const auto& e : std::filesystem::directory_iterator(std::string(FEROK_TESTDATA_DIR) + "/indented")) {
        if (e.path().extension() != ".json") continue;
        SCOPED_TRACE(e.path().filename().string());
        ++seen;
        std::filesystem::path wantPath = e.path();
        wantPath.replace_extension(".want");
        const std::string input = readFile(e.path());  // the document views it
        Result<Document> doc = Document::parse(input);
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        std::string out;
        ASSERT_TRUE(writeIndented(doc.value().root(), out).ok());
        EXPECT_EQ(out + "\n", readFile(wantPath));
    }
    // At least three fixtures must have been seen, so an empty or misplaced directory fails
    // instead of passing without checks.
    EXPECT_GE(seen, 3u);
}

TEST(WriteIndented, StringEscapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // <, > and &, U+2028 and U+2029 are escaped in the indented text, while DEL, solidus, the code
    // points next to the separators and other non-ASCII characters are written raw.
    const Case cases[] = {
        {"short forms", "\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
        {"other controls", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"html characters", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
        {"neighbours of the separators raw", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac", "\"\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac\""},
        {"DEL, solidus, non-ASCII raw", "\x7f/\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f/\xc3\xa9\xf0\x9f\x98\x80\""},
        {"empty", "", R"("")"},
    };
    Document doc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_TRUE(writeIndented(doc.makeString(c.text), out).ok());
        EXPECT_EQ(out, c.want);
        // The same escaping applies to names.
        out.clear();
        ASSERT_TRUE(writeIndented(doc.makeObject({{c.text, Value::null()}}), out).ok());
        // A one-member object prints as {, the member indented by two spaces, and } on separate
        // lines.
        EXPECT_EQ(out, "{\n  " + c.want + ": null\n}");
    }
}

TEST(WriteIndented, NamesOrderedByUnescapedBytes) {
    Document doc;
    // Names sort by their raw bytes 0x0A, 0x26, 0x3C and 0x3D, not by their escaped forms; there
    // the backslash (0x5C) of \n would place it after =.
    Value v = doc.makeObject({{"=", Value::null()}, {"<", Value::null()}, {"\n", Value::null()}, {"&", Value::null()}});
    std::string out = "prefix:";
    ASSERT_TRUE(writeIndented(v, out).ok());
    // The writer appends, so the existing prefix stays in front of the output.
    EXPECT_EQ(out, "prefix:{\n  \"\\n\": null,\n  \"\\u0026\": null,\n  \"\\u003c\": null,\n  \"=\": null\n}");
}

TEST(WriteIndented, RefusesIllFormedText) {
    Document doc;
    struct Case {
        const char* name;
        Value v;
    };
    const Case cases[] = {
        {"string", doc.makeString("a\xff")},
        {"name", doc.makeObject({{"\xc0\x80", doc.makeString("x")}})},
        {"deep string", doc.makeObject({{"a", doc.makeObject({{"b", doc.makeString("\xed\xb0\x80")}})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts non-empty to show that a refused write leaves it untouched, even when the bad
        // text is two objects deep or in a name.
        std::string out = "kept";
        Status s = writeIndented(c.v, out);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "invalid UTF-8");
        EXPECT_EQ(out, "kept");
    }
}

TEST(WriteIndented, DeepNestingDoesNotRecurse) {
    Result<Document> doc = Document::parse(nested(kMaxDepth - 1, "[", "[]", "]"));
    ASSERT_TRUE(doc.ok());
    std::string out;
    ASSERT_TRUE(writeIndented(doc.value().root(), out).ok());
    // Each of the 9999 opening lines is followed by a line one level deeper.
    EXPECT_EQ(out.substr(0, 6), "[\n  [\n");
    EXPECT_EQ(out.substr(out.size() - 2), "\n]");
    // Reading the output back gives the same depth, so the writer kept every level.
    Result<Document> again = Document::parse(out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(depthOf(again.value().root()), kMaxDepth);
}

}  // namespace
}  // namespace ferok::json

namespace ferok::json {
namespace {

// A Sink that records the size of each piece and the text written.
class Chunks : public Sink {
public:
    Status write(std::string_view chunk) override {
        // With failAfter >= 0, the call made after that many successful writes returns the error
        // and records nothing. Every later call fails too, since sizes then stops growing; -1
        // never fails.
        if (failAfter >= 0 && static_cast<int>(sizes.size()) == failAfter)
            return Error("write out.json: no space left on device");
        sizes.push_back(chunk.size());
        text.append(chunk);
        return Status::success();
    }
    int failAfter = -1;
    std::vector<size_t> sizes;
    std::string text;
};

TEST(WriteIndentedToSink, SameTextInChunks) {
    std::string big = R"({"a":[)";
    for (int i = 0; i < 40000; ++i) big += (i ? ",\"" : "\"") + std::string(30, 'v') + "<\\n\"";
    big += R"(],"b":{"c":"\u2028"},"d":[])" + std::string("}");
    const std::string inputs[] = {big, R"({"x":"y"})", R"([])", R"("s")"};
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.substr(0, 40));
        Result<Document> doc = Document::parse(in);
        ASSERT_TRUE(doc.ok());
        std::string whole;
        ASSERT_TRUE(writeIndented(doc.value().root(), whole).ok());
        Chunks sink;
        ASSERT_TRUE(writeIndented(doc.value().root(), sink).ok());
        // The pieces joined must equal the text written into a single string.
        EXPECT_EQ(sink.text, whole);
        for (size_t n : sink.sizes) EXPECT_LE(n, size_t{2} << 20);
        if (in.size() > (1 << 20)) {
            EXPECT_GT(sink.sizes.size(), 1u);
        }
    }
}

TEST(WriteIndentedToSink, StopsAtTheFirstSinkError) {
    std::string big = "[";
    // 100000 strings of 40 bytes, several MiB once indented, so the writer needs more than one
    // piece.
    for (int i = 0; i < 100000; ++i) big += (i ? ",\"" : "\"") + std::string(40, 'w') + "\"";
    big += "]";
    Result<Document> doc = Document::parse(big);
    ASSERT_TRUE(doc.ok());
    Chunks sink;
    // The first write succeeds and the second fails. The error returned must be the sink's own
    // message, and only the first piece is recorded.
    sink.failAfter = 1;
    Status s = writeIndented(doc.value().root(), sink);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "write out.json: no space left on device");
    EXPECT_EQ(sink.sizes.size(), 1u);
}

}  // namespace
}  // namespace ferok::json
