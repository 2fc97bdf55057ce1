#include "json/indent.hpp"
#include "oracle/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferok::json {
namespace {

class CountingSink : public Sink {
public:
    Status write(std::string_view chunk) override {
        text.append(chunk);
        ++writes;
        return Status::success();
    }
    std::string text;
    int writes = 0;
};

// The output of pieces; an Indenter that only counts, fed the same, must
// count its size.
std::string indent(const std::vector<std::string_view>& pieces) {
    CountingSink sink;
    Indenter ind(sink);
    Indenter counter = Indenter::counting();
    for (std::string_view p : pieces) {
        ind.feed(p);
        counter.feed(p);
    }
    EXPECT_TRUE(ind.finish().ok());
    EXPECT_TRUE(counter.finish().ok());
    EXPECT_EQ(counter.written(), sink.text.size());
    return sink.text;
}

struct Case {
    const char* name;
    std::string compact;
    std::string want;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"empty object", "{}", "{}"},
        {"empty array", "[]", "[]"},
        {"top-level string", "\"a<b\"", "\"a\\u003cb\""},
        {"one member", "{\"a\":\"x\"}", "{\n  \"a\": \"x\"\n}"},
        {"nested empties", "{\"a\":{},\"b\":[],\"c\":[{},[]]}",
         "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {},\n    []\n  ]\n}"},
        {"deeper nesting", "{\"a\":{\"b\":[\"x\",{\"c\":\"y\"}]}}",
         "{\n  \"a\": {\n    \"b\": [\n      \"x\",\n      {\n        \"c\": \"y\"\n      }\n    ]\n  }\n}"},
        {"escapes are copied as they are", "[\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\"]",
         "[\n  \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\"\n]"},
        {"structural bytes inside strings", "[\"{[,:]}\",\"\\\",\\\"\"]",
         "[\n  \"{[,:]}\",\n  \"\\\",\\\"\"\n]"},
        {"html characters", "[\"</a>&amp;\"]", "[\n  \"\\u003c/a\\u003e\\u0026amp;\"\n]"},
        {"names are escaped too", "{\"<\":\"1\",\"=\":\"2\"}", "{\n  \"\\u003c\": \"1\",\n  \"=\": \"2\"\n}"},
        {"line and paragraph separators", "[\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\"]",
         "[\n  \"a\\u2028b\\u2029c\"\n]"},
        {"other characters starting with E2 stay raw", "[\"\xe2\x80\xa6\xe2\x82\xac\xe2\x80\xaa\"]",
         "[\n  \"\xe2\x80\xa6\xe2\x82\xac\xe2\x80\xaa\"\n]"},
        {"E2 at the end of a string", "[\"x\xe2\"]", "[\n  \"x\xe2\"\n]"},
        {"other non-ASCII and / and DEL", "[\"\xc3\xa4/\x7f\xf0\x9f\x98\x80\"]",
         "[\n  \"\xc3\xa4/\x7f\xf0\x9f\x98\x80\"\n]"},
        {"literals are copied", "{\"a\":1.50,\"b\":[true,false,null,-0]}",
         "{\n  \"a\": 1.50,\n  \"b\": [\n    true,\n    false,\n    null,\n    -0\n  ]\n}"},
        {"long string with stops past 16 bytes",
         "[\"0123456789abcdef0123456789abcdef<0123456789abcdef&0123456789abcdef\\\"x\"]",
         "[\n  \"0123456789abcdef0123456789abcdef\\u003c0123456789abcdef\\u00260123456789abcdef\\\"x\"\n]"},
    };
    return kCases;
}

TEST(Indenter, TableOfCases) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indent({c.compact}), c.want);
    }
}

// Splitting the text anywhere, in an escape or a line separator included,
// changes nothing.
TEST(Indenter, PiecesSplitAnywhere) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string_view t = c.compact;
        for (size_t i = 0; i <= t.size(); ++i) {
            for (size_t j = i; j <= t.size(); j += 1 + t.size() / 7) {
                SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
                EXPECT_EQ(indent({t.substr(0, i), t.substr(i, j - i), t.substr(j)}), c.want);
            }
        }
        // Byte by byte.
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < t.size(); ++i) bytes.push_back(t.substr(i, 1));
        EXPECT_EQ(indent(bytes), c.want);
    }
}

// The indented text of a parsed tree equals the one derived from its
// compact text.
TEST(Indenter, MatchesWriteIndented) {
    const char* inputs[] = {
        R"({"b":"<&>","a":[{},[],{"z":"\u2028","y":"\u0001\"\\"}],"c":{"d":{"e":[]}}})",
        R"(["\ud83d\ude00","\u2029<",[[[["deep"]]]]])",
        "{\"\xe2\x80\xa8\":\"\xe2\x80\xa9\",\"n\":\"\\u0041\\n\"}",
    };
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        auto doc = Document::parse(in);
        ASSERT_TRUE(doc.ok());
        std::string want;
        ASSERT_TRUE(writeIndented(doc.value().root(), want).ok());
        // The compact text is the indented one without its line feeds and
        // indentation, and with the five extra escapes undone.
        std::string compact;
        bool inString = false;
        for (size_t i = 0; i < want.size(); ++i) {
            char c = want[i];
            if (inString) {
                if (c == '\\' && want.compare(i, 6, "\\u003c") == 0) { compact += '<'; i += 5; continue; }
                if (c == '\\' && want.compare(i, 6, "\\u003e") == 0) { compact += '>'; i += 5; continue; }
                if (c == '\\' && want.compare(i, 6, "\\u0026") == 0) { compact += '&'; i += 5; continue; }
                if (c == '\\' && want.compare(i, 6, "\\u2028") == 0) { compact += "\xe2\x80\xa8"; i += 5; continue; }
                if (c == '\\' && want.compare(i, 6, "\\u2029") == 0) { compact += "\xe2\x80\xa9"; i += 5; continue; }
                compact += c;
                if (c == '\\') compact += want[++i];
                else if (c == '"') inString = false;
                continue;
            }
            if (c == '\n' || c == ' ') continue;
            compact += c;
            if (c == '"') inString = true;
        }
        EXPECT_EQ(indent({compact}), want);
    }
}

// Output reaches the sink in large chunks, and the first sink error stops it.
// Counting takes the indentation of deep nests without writing it: a
// 9,990-deep nest of arrays around one string indents into about 200 MB.
TEST(Indenter, CountsDeepNestsWithoutWritingThem) {
    const size_t kDepth = 9990;
    const std::string compact = std::string(kDepth, '[') + "\"<\"" + std::string(kDepth, ']');
    Indenter counter = Indenter::counting();
    counter.feed(compact);
    counter.raw("\n");
    ASSERT_TRUE(counter.finish().ok());
    // Level l opens with '[', a line feed and 2l spaces, and closes with a
    // line feed, 2(l - 1) spaces and ']'; inside, "\u003c" and at the end
    // the line feed.
    uint64_t want = 8 + 1;
    for (uint64_t level = 1; level <= kDepth; ++level) want += (2 + 2 * level) + (2 + 2 * (level - 1));
    EXPECT_EQ(counter.written(), want);
    EXPECT_EQ(want, 199640169u);
}

TEST(Indenter, ChunksAndSinkErrors) {
    std::string big = "[\"" + std::string(3 << 20, 'x') + "\"]";
    CountingSink sink;
    {
        Indenter ind(sink);
        ind.feed(big);
        ind.raw("\n");
        ASSERT_TRUE(ind.finish().ok());
    }
    EXPECT_EQ(sink.text, "[\n  \"" + std::string(3 << 20, 'x') + "\"\n]\n");
    EXPECT_LE(sink.writes, 4);

    class Failing : public Sink {
    public:
        Status write(std::string_view) override {
            ++calls;
            return Error("write error: no space left on device");
        }
        int calls = 0;
    } failing;
    Indenter ind(failing);
    ind.feed(big);
    Status s = ind.finish();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "write error: no space left on device");
    EXPECT_EQ(failing.calls, 1);
}

// A byte the string scan stops at is found wherever it stands, at every
// distance from the string's start and end, and the bytes around it are
// copied as they are.
TEST(Indenter, StopsAnywhereInAString) {
    struct Stop {
        const char* in;
        const char* out;
    };
    const Stop stops[] = {
        {"<", "\\u003c"},                   // escaped for HTML
        {">", "\\u003e"},                   // escaped for HTML
        {"&", "\\u0026"},                   // escaped for HTML
        {"\\\"", "\\\""},                   // an escape's second byte is copied, a quote included
        {"\\\\", "\\\\"},                   // and a backslash
        {"\xe2\x80\xa8", "\\u2028"},        // a line separator
        {"\xe2\x80\xa9", "\\u2029"},        // a paragraph separator
        {"\xe2\x82\xac", "\xe2\x82\xac"},   // 0xE2 that starts neither is copied
    };
    for (const Stop& stop : stops) {
        for (size_t len = 0; len < 40; ++len) {
            for (size_t at = 0; at <= len; ++at) {
                const std::string a(len, 'a');
                const std::string head = a.substr(0, at), tail = a.substr(at) + "\xc3\xa4\x7f";
                SCOPED_TRACE(std::string(stop.out) + " " + std::to_string(len) + "/" + std::to_string(at));
                EXPECT_EQ(indent({"[\"" + head + stop.in + tail + "\"]"}),
                          "[\n  \"" + head + stop.out + tail + "\"\n]");
            }
        }
    }
}

}  // namespace
}  // namespace ferok::json
