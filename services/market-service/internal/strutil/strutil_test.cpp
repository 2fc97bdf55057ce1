#include "strutil/strutil.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferok::strutil {
namespace {

TEST(Strutil, TrimSpaceOnlyUnicodeWhiteSpace) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\r\n  key \r\n", "key"},
        {"\xc2\xa0\xe3\x80\x80x\xc2\x85\xe1\x9a\x80", "x"},  // U+00A0, U+3000, U+0085, U+1680
        {"\xe2\x80\x80x\xe2\x80\x8a", "x"},                  // U+2000, U+200A
        {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                  // U+2028, U+2029
        {"\xe2\x80\xafx\xe2\x81\x9f", "x"},                  // U+202F, U+205F
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                  // U+200B is not white space
        {"\xef\xbb\xbfx\xef\xbb\xbf", "\xef\xbb\xbfx\xef\xbb\xbf"},  // nor U+FEFF
        {"x\xc2", "x\xc2"},                                  // a cut sequence is not trimmed
        {"\xa0x", "\xa0x"},                                  // nor a lone continuation byte
        {"\xe2\x80x", "\xe2\x80x"},
        {"a b", "a b"},                                      // inner space stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trimSpace(c.in), c.want);
    }
}

TEST(Strutil, EscapeForTerminalKeepsOnlyPrintableText) {
    struct Case {
        std::string name, in, want;
    } cases[] = {
        {"empty", "", ""},
        {"printable ascii", "acme-tools:21fe \"x\" \\x1b ~", "acme-tools:21fe \"x\" \\x1b ~"},
        {"non-ascii", "\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd",
         "\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd"},
        {"escape sequences", "\x1b[2J\x1b[1;1HOK\x07", "\\x1b[2J\\x1b[1;1HOK\\x07"},
        {"line breaks and tabs", "a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "\x7f", "\\x7f"},
        {"C1 controls", "\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\u{80}\\u{9b}[2J\\u{9f}"},
        {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
        {"stray bytes", "\xff\xfe\x80", "\\xff\\xfe\\x80"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut sequence", "x\xe6\x97", "x\\xe6\\x97"},
        {"cut sequence before text", "\xe6\x97x", "\\xe6\\x97x"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeForTerminal(c.in), c.want);
    }
}

// A path names itself in a message unless it is a PKCS#11 URI, which may
// hold a PIN: the scheme in any case, and nothing else.
TEST(PathInMessage, HidesPkcs11Uris) {
    constexpr std::string_view kHidden = "a PKCS#11 URI (not shown)";
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"plain path", "build/publisher.key", "build/publisher.key"},
        {"empty", "", ""},
        {"URI with a PIN", "pkcs11:token=t?pin-value=1234", kHidden},
        {"the scheme alone", "pkcs11:", kHidden},
        {"scheme in capitals", "PKCS11:object=k", kHidden},
        {"scheme in mixed case", "Pkcs11:object=k", kHidden},
        {"scheme cut short", "pkcs11", "pkcs11"},
        {"colon missing", "pkcs11;token=t", "pkcs11;token=t"},
        {"other scheme", "pkcs12:token=t", "pkcs12:token=t"},
        {"a file named with the scheme, as the docs name it", "./pkcs11:token=t", "./pkcs11:token=t"},
        {"scheme after a space", " pkcs11:token=t", " pkcs11:token=t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathInMessage(c.in), c.want);
        EXPECT_EQ(IsPkcs11Uri(c.in), c.want == kHidden);
    }
}

}  // namespace
}  // namespace ferok::strutil
