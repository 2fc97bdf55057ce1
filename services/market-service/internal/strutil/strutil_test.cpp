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

}  // namespace
}  // namespace ferok::strutil
