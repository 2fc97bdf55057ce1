// Boundary tables for every branch of the string decoder and the UTF-8
// check of the one reader: each row is read as a member name and as a
// string value, in the default reading (repairs) and the strict one
// (refuses), driving the tree and the canonical text. A one-character
// change in a branch fails a row.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/canonical.hpp"
#include "oracle/tree.hpp"

namespace ferok::json {
namespace {

// The bytes that the default reading puts in place of each byte or lone surrogate escape it
// repairs, as the decoded columns below show, for example two copies for the overlong pair C0 A2.
constexpr const char* kFffd = "\xef\xbf\xbd";

// One boundary case, fed to checkRows in both positions, through both paths and under both
// readings.
struct Row {
    const char* comment;
    std::string body;     // between the quotes, as the text spells it
    std::string decoded;  // what the default reading makes of it
    // With 0, the strict reading must accept the input, and checkRows then does not look at
    // strictWhat.
    int strictCode = 0;   // the strict reading's ParseCode; 0: accepted
    // checkRows appends " in member name" or " in string" to this and compares the result with the
    // start of the message only.
    std::string strictWhat = "";  // how the strict message begins
};

// The canonical spelling of decoded text.
std::string canonicalString(const std::string& decoded) {
    // Builds the expected side of every comparison, so both sides are spelled the same way: "\n"
    // in decoded becomes the writer's escape, not a raw line feed.
    std::string s = "\"";
    for (unsigned char c : decoded) {
        // Escapes the same set of bytes that findEscapeNeeded stops at; bytes of 0x80 and above,
        // including the replacement bytes, pass through raw.
        if (c < 0x20 || c == '"' || c == '\\') {
            char u[6];
            // writeRequiredEscape fills u and returns how many bytes it wrote, and only that many
            // are appended.
            s.append(u, writeRequiredEscape(c, u));
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// Reads in once, either as a Document tree or as CanonicalText, and returns the canonical spelling
// of the one string under test: the member's value when its name is "k", otherwise its name. On
// refusal it returns "" and leaves the error in code and message.
std::string read(const std::string& in, bool strict, bool tree, int& code, std::string& message) {
    // Cleared first because callers reuse code and message across calls, and a success must leave
    // 0 and an empty message.
    code = 0;
    message.clear();
    if (tree) {
        ParseOptions o;
        o.strict = strict;
        Result<Document> doc = Document::parse(in, o);
        if (!doc.ok()) {
            code = doc.error().code();
            message = doc.error().message();
            return "";
        }
        const Value& root = doc.value().root();
        // Inputs built by checkRows always hold exactly one member, so the first member is the one
        // under test.
        const Member& m = root.members()[0];
        // The value side of {"k":BODY} is taken when the name is "k"; {BODY:"v"} yields the name
        // instead.
        return canonicalString(std::string(m.name.text() == "k" ? m.value.text() : m.name.text()));
    }
    // The second path never builds a tree: the canonical text is produced directly, and the string
    // is cut out of it.
    CanonicalText::Options o;
    o.read.strict = strict;
    Result<CanonicalText> c = CanonicalText::read(in, o);
    if (!c.ok()) {
        code = c.error().code();
        message = c.error().message();
        return "";
    }
    std::string s;
    // Passing the whole size collects every piece into s, in order.
    c.value().forEachPiece(c.value().size(), [&](std::string_view p) { s.append(p); });
    // {"k":STRING} or {STRING:"v"}
    if (s.rfind("{\"k\":", 0) == 0) return s.substr(5, s.size() - 6);
    // A name case, {NAME:"v"}: the first byte "{" and the five trailing bytes :"v"} are dropped.
    // For {"ab":"v"}, with a size of 10, substr(1, 4) gives "ab" with its quotes.
    return s.substr(1, s.size() - 6);
}

// Each row makes eight reads: two positions, two paths and two readings. The default reading must
// succeed and match the row's decoded text, and the strict one must give strictCode.
void checkRows(const Row* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.comment);
        for (bool asName : {false, true}) {
            SCOPED_TRACE(asName ? "member name" : "string value");
            const std::string in = asName ? "{\"" + r.body + "\":\"v\"}" : "{\"k\":\"" + r.body + "\"}";
            for (bool tree : {true, false}) {
                SCOPED_TRACE(tree ? "tree" : "canonical text");
                int code;
                std::string message;
                // The streamed message appears only when the default reading fails.
                EXPECT_EQ(read(in, false, tree, code, message), canonicalString(r.decoded)) << message;
                EXPECT_EQ(code, 0);
                // The strict reading's returned text is discarded: only its code and message are
                // checked.
                read(in, true, tree, code, message);
                EXPECT_EQ(code, r.strictCode) << message;
                const std::string what = r.strictWhat + (asName ? " in member name" : " in string");
                if (r.strictCode != 0) {
                    EXPECT_EQ(message.substr(0, what.size()), what);
                }
            }
        }
    }
}

TEST(StringDecoder, SurrogatePairsAtTheirEdges) {
    const std::string f = kFffd;
    const Row rows[] = {
        {"a high half then a high half: both alone", R"(\uD800\uDBFF)", f + f, kLoneSurrogate, R"(lone surrogate \uD800)"},
        {"the lowest pair", R"(\uD800\uDC00)", "\xf0\x90\x80\x80"},
        {"the high half's lowest with the low half's highest", R"(\uD800\uDFFF)", "\xf0\x90\x8f\xbf"},
        {"a high half then the first code point past the low halves", R"(\uD800\uE000)", f + "\xee\x80\x80",
         kLoneSurrogate, R"(lone surrogate \uD800)"},
        {"the highest pair, U+10FFFF", R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
        {"a low half before a high half: both alone", R"(\uDC00\uD800)", f + f, kLoneSurrogate,
         R"(lone surrogate \uDC00)"},
        {"a high half alone at the end of the string", R"(x\uD800)", "x" + f, kLoneSurrogate,
         R"(lone surrogate \uD800)"},
        {"the highest high half alone", R"(\uDBFF)", f, kLoneSurrogate, R"(lone surrogate \uDBFF)"},
        {"the highest low half alone", R"(\uDFFF)", f, kLoneSurrogate, R"(lone surrogate \uDFFF)"},
        {"the code point below the high halves", R"(\uD7FF)", "\xed\x9f\xbf"},
        {"the code point past the low halves", R"(\uE000)", "\xee\x80\x80"},
        {"a high half then a plain character", R"(\uD800A)", f + "A", kLoneSurrogate, R"(lone surrogate \uD800)"},
        {"a high half then another escape", R"(\uD800\n)", f + "\n", kLoneSurrogate, R"(lone surrogate \uD800)"},
        {"a high half then \\u of a character below the low halves", R"(\uD800\uDBFFx)", f + f + "x",
         kLoneSurrogate, R"(lone surrogate \uD800)"},
        {"a high half then an escaped backslash and four hex digits", R"(\uD800\\DC00)", f + "\\DC00",
         kLoneSurrogate, R"(lone surrogate \uD800)"},
        {"lower-case hex in a pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {"a pair after a lone high half", R"(\uD800\uD800\uDC00)", f + "\xf0\x90\x80\x80", kLoneSurrogate,
         R"(lone surrogate \uD800)"},
    };
    checkRows(rows, std::size(rows));
}

// Raw bytes, not escapes. A refused sequence is replaced with one kFffd per byte it consumed, for
// example three for E0 9F BF, while a plain byte that cuts it short, like "A", survives. The
// strict message names the lead byte.
TEST(StringDecoder, Utf8Boundaries) {
    const std::string f = kFffd;
    const Row rows[] = {
        {"U+0080, the smallest two-byte form", "\xc2\x80", "\xc2\x80"},
        {"U+07FF, the largest two-byte form", "\xdf\xbf", "\xdf\xbf"},
        {"an overlong two-byte form of '\"'", "\xc0\xa2", f + f, kInvalidUtf8, "invalid UTF-8 byte 0xc0"},
        {"C1, the other overlong two-byte lead", "\xc1\xbf", f + f, kInvalidUtf8, "invalid UTF-8 byte 0xc1"},
        {"U+0800, the smallest three-byte form", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"an overlong three-byte form", "\xe0\x9f\xbf", f + f + f, kInvalidUtf8, "invalid UTF-8 byte 0xe0"},
        {"U+D7FF, below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"U+D800 encoded: a surrogate", "\xed\xa0\x80", f + f + f, kInvalidUtf8, "invalid UTF-8 byte 0xed"},
        {"U+FFFF, the largest three-byte form", "\xef\xbf\xbf", "\xef\xbf\xbf"},
        {"U+10000, the smallest four-byte form", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", f + f + f + f, kInvalidUtf8, "invalid UTF-8 byte 0xf0"},
        {"U+10FFFF, the four-byte limit", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"U+110000, past the limit", "\xf4\x90\x80\x80", f + f + f + f, kInvalidUtf8, "invalid UTF-8 byte 0xf4"},
        {"F5, a lead byte of nothing", "\xf5\x80\x80\x80", f + f + f + f, kInvalidUtf8, "invalid UTF-8 byte 0xf5"},
        {"FF", "a\xff", "a" + f, kInvalidUtf8, "invalid UTF-8 byte 0xff"},
        {"a stray continuation byte", "\x80", f, kInvalidUtf8, "invalid UTF-8 byte 0x80"},
        {"a two-byte form cut by the closing quote", "\xc2", f, kInvalidUtf8, "invalid UTF-8 byte 0xc2"},
        {"a three-byte form cut by the closing quote", "\xe0\xa0", f + f, kInvalidUtf8, "invalid UTF-8 byte 0xe0"},
        {"a four-byte form cut by the closing quote", "\xf0\x90\x80", f + f + f, kInvalidUtf8,
         "invalid UTF-8 byte 0xf0"},
        {"a three-byte form cut by a plain byte", "\xe2\x82" "A", f + f + "A", kInvalidUtf8,
         "invalid UTF-8 byte 0xe2"},
        {"a good form after an escape", "\\n\xc3\xa9", "\n\xc3\xa9"},
        {"a bad byte after an escape", "\\n\xc3", "\n" + f, kInvalidUtf8, "invalid UTF-8 byte 0xc3"},
        {"DEL and space stand as they are", "\x7f ", "\x7f "},
    };
    checkRows(rows, std::size(rows));
}

TEST(StringDecoder, Escapes) {
    // Every escape here is accepted by both readings. The NUL row is built with an explicit length
    // of 3, since a C string would end at the zero byte.
    const Row rows[] = {
        {"the two-character escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {"\\u of a control character, upper and lower case hex", R"(\u001F\u001f\u0000)", std::string("\x1f\x1f\0", 3)},
        {"\\u of a quote and a backslash", R"(\u0022\u005C)", "\"\\"},
        {"\\u of the last ASCII and the first two-byte code point", R"(\u007F\u0080)", "\x7f\xc2\x80"},
        {"\\u of the last two-byte and the first three-byte code point", R"(\u07FF\u0800)", "\xdf\xbf\xe0\xa0\x80"},
        {"\\u of U+FFFF", R"(\uFFFF)", "\xef\xbf\xbf"},
        {"\\u then plain text", R"(\u0041BC)", "ABC"},
    };
    checkRows(rows, std::size(rows));
}

// Syntax errors inside strings: the same in both readings and visitors.
TEST(StringDecoder, SyntaxErrors) {
    // Rows here are whole inputs rather than bodies, and the message must match in full under both
    // readings and through both paths.
    const struct {
        const char* comment;
        std::string in;
        std::string want;
        // Left empty when the strict reading fails with the same syntax error as the default one.
        std::string strictWant = "";  // when the strict reading refuses something earlier
    } rows[] = {
        {"an unknown escape", R"({"k":"\x"})", "invalid character 'x' in string escape code"},
        {"a bad hex digit", R"({"k":"\u00g0"})", "invalid character 'g' in \\u hexadecimal character escape"},
        {"a hex digit past 'f'", R"({"k":"\u00G0"})", "invalid character 'G' in \\u hexadecimal character escape"},
        {"a raw control character", "{\"k\":\"a\x1f\"}", "invalid character '\\x1f' in string literal"},
        {"a raw line feed", "{\"k\":\"\n\"}", "invalid character '\\n' in string literal"},
        {"cut after a backslash", R"({"k":"\)", "unexpected EOF"},
        {"cut inside \\u", R"({"k":"\u00)", "unexpected EOF"},
        {"cut inside the low half of a pair", R"({"k":"\ud800\udc)", "unexpected EOF"},
        {"cut after a high half", R"({"k":"\ud800)", "unexpected EOF"},
        {"cut right after a whole pair: the pair is read, not a lone half", R"({"k":"\ud800\udc00)", "unexpected EOF"},
        {"cut after a good two-byte form", "{\"k\":\"\xc3\xa9", "unexpected EOF"},
        {"cut after a bad byte: the strict reading refuses the byte first", "{\"k\":\"\xff", "unexpected EOF",
         "invalid UTF-8 byte 0xff in string at line 1, column 7 (in $.k)"},
        {"cut in a name", R"({"k)", "unexpected EOF"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.comment);
        for (bool strict : {false, true}) {
            for (bool tree : {true, false}) {
                int code;
                std::string message;
                read(r.in, strict, tree, code, message);
                // For {"k":"\xff, the strict reading refuses 0xff at column 7, just past the six
                // bytes {"k":", before reaching the end. The default reading replaces the byte and
                // then hits EOF.
                const bool earlier = strict && !r.strictWant.empty();
                // Every other case is a syntax error with the same code under both readings.
                EXPECT_EQ(code, earlier ? kInvalidUtf8 : kSyntaxError);
                EXPECT_EQ(message, earlier ? r.strictWant : r.want);
            }
        }
    }
}

}  // namespace
}  // namespace ferok::json
