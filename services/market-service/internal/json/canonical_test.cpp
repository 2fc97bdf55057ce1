#include "json/canonical.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ferok::json {
namespace {

// The object as the reader's records give it: members in their order,
// joined, inside braces, and which of them hold literals.
std::string joined(const CanonicalObject& c, std::string* literals = nullptr) {
    std::string s = "{";
    for (size_t i = 0; i < c.size(); ++i) {
        if (i != 0) s += ',';
        s += c.member(i);
        std::string parts = "\"";
        parts.append(c.name(i)).append("\":").append(c.value(i));
        EXPECT_EQ(c.member(i), parts);
        if (literals != nullptr && c.holdsLiteral(i)) *literals += std::string(c.name(i)) + " ";
    }
    return s + "}";
}

TEST(CanonicalObject, WritesTheCanonicalText) {
    struct Case {
        const char* name;
        std::string in, want;
        std::string literals = "";  // names of members holding literals
    } cases[] = {
        {"empty", " {} ", "{}"},
        {"white space goes", "{ \"a\" :\t[ \"x\" ,\r\n{ } , [ ] ] }", R"({"a":["x",{},[]]})"},
        {"members sorted by bytes", R"({"b":"1","a":"2","B":"3","":"4"})", R"({"":"4","B":"3","a":"2","b":"1"})"},
        {"names sorted by bytes past eight", R"({"abcdefghij":"1","abcdefghi":"2","abcdefgh":"3","abcdefghia":"4"})",
         R"({"abcdefgh":"3","abcdefghi":"2","abcdefghia":"4","abcdefghij":"1"})"},
        {"raw non-ASCII names", "{\"\xc3\xa9\":\"1\",\"e\":\"2\"}", "{\"e\":\"2\",\"\xc3\xa9\":\"1\"}"},
        {"the last of repeated names", R"({"a":"1","b":"2","a":"3"})", R"({"a":"3","b":"2"})"},
        {"the last of repeated names, the first as read", R"({"x":{},"x":{"b":"1","a":"2"}, "x" : "3", "x":[]})",
         R"({"x":[]})"},
        {"the last of repeated names, the last rewritten", R"({"x":{},"x":{"b":"1","a":"2"}})",
         R"({"x":{"a":"2","b":"1"}})"},
        {"nested objects sorted", R"({"x":{"z":{"q":"1","p":"2"},"y":[{"d":"1","c":"2"}]}})",
         R"({"x":{"y":[{"c":"2","d":"1"}],"z":{"p":"2","q":"1"}}})"},
        {"repeats nested", R"({"x":{"k":"1","k":{"b":"1","a":"2"},"j":"3"}})", R"({"x":{"j":"3","k":{"a":"2","b":"1"}}})"},
        {"escapes made canonical", R"({"s":"\/\u0041\u00e9\ud83d\ude00\u0022\u005c\u000a\u0008\u001f\u007f\n\t"})",
         "{\"s\":\"/A\xc3\xa9\xf0\x9f\x98\x80\\\"\\\\\\n\\b\\u001f\x7f\\n\\t\"}"},
        {"upper-case hex read", R"({"s":"\u00E9\u001F"})", "{\"s\":\"\xc3\xa9\\u001f\"}"},
        {"escaped names decoded and sorted by their bytes", R"({"\u0062":"1","a\/":"2","\u00e9":"3","\ud83d\ude00":"4"})",
         "{\"a/\":\"2\",\"b\":\"1\",\"\xc3\xa9\":\"3\",\"\xf0\x9f\x98\x80\":\"4\"}"},
        {"one name spelled two ways: the last kept", R"({"x":{"a":"1","\u0061":"2"},"\u0079":"3","y":"4"})",
         R"({"x":{"a":"2"},"y":"4"})"},
        {"literals kept and marked", R"({"n":[1,-0.5e+3],"t":{"x":true},"s":"1","z":null})",
         R"({"n":[1,-0.5e+3],"s":"1","t":{"x":true},"z":null})", "n t z "},
        {"a literal a later repeat replaced is gone", R"({"x":{"a":1,"a":"s"},"y":["\"1\\",{"b":"t\\\"n"}]})",
         R"({"x":{"a":"s"},"y":["\"1\\",{"b":"t\\\"n"}]})"},
        {"text after the value not read", R"({"a":"1"} {"b" trailing)", R"({"a":"1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CanonicalObject> got = CanonicalObject::read(c.in);
        ASSERT_TRUE(got.has_value());
        std::string literals;
        EXPECT_EQ(joined(*got, &literals), c.want);
        EXPECT_EQ(literals, c.literals);
    }
}

// Whatever the reader does not handle, or is not valid, is left to the
// tree: read gives nothing.
TEST(CanonicalObject, GivesUpOnAnythingElse) {
    struct Case {
        const char* name;
        std::string in;
    } cases[] = {
        {"empty", ""},
        {"white space only", " \n"},
        {"not an object", R"(["a"])"},
        {"null", "null"},
        {"cut short", R"({"a":"1")"},
        {"cut inside a string", R"({"a":"1)"},
        {"missing colon", R"({"a" "1"})"},
        {"trailing comma", R"({"a":"1",})"},
        {"trailing comma in array", R"({"a":["1",]})"},
        {"bad literal", R"({"a":tru})"},
        {"leading zero", R"({"a":01})"},
        {"bare minus", R"({"a":-})"},
        {"no fraction digits", R"({"a":1.})"},
        {"no exponent digits", R"({"a":1e+})"},
        {"raw control character", "{\"a\":\"\x01\"}"},
        {"bad escape", R"({"a":"\x"})"},
        {"bad hex", R"({"a":"\u00g0"})"},
        {"so much ill-formed UTF-8 the text would grow by half", "{\"a\":\"" + std::string(20, '\xff') + "\"}"},
        {"name escaping a quote", R"({"a\"":"1"})"},
        {"name escaping a control character", R"({"\u000a":"1"})"},
        {"name escaping a backslash", R"({"\\":"1"})"},
        {"mismatched bracket", R"({"a":["1"}})"},
        {"too deep", "{\"a\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CanonicalObject::read(c.in).has_value());
    }
}

// What the default reading repairs, read as it repairs it, or left to the
// tree when asked for well-formed text only (the strict reading refuses
// it).
TEST(CanonicalObject, IllFormedTextRepairedUnlessWellFormedOnly) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"a byte that is not UTF-8", "{\"a\":\"x\xffy and some more text\"}",
         "{\"a\":\"x" + fffd + "y and some more text\"}"},
        {"a sequence cut short: one each byte", "{\"a\":\"x\xe2\x82\", \"b\":\"some more text\"}",
         "{\"a\":\"x" + fffd + fffd + "\",\"b\":\"some more text\"}"},
        {"lone surrogates", R"({"a":"\ud800|\udc00|\ud800\u0041|\ud83d\ude00"})",
         "{\"a\":\"" + fffd + "|" + fffd + "|" + fffd + "A|\xf0\x9f\x98\x80\"}"},
        {"a lone surrogate in a name", R"({"\ud800":"1"})", "{\"" + fffd + "\":\"1\"}"},
        {"a byte that is not UTF-8 in a name, sorted as U+FFFD", "{\"\xc3\":\"1\",\"\xef\xbf\xbe\":\"2\",\"z\":\"3\"}",
         "{\"z\":\"3\",\"" + fffd + "\":\"1\",\"\xef\xbf\xbe\":\"2\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CanonicalObject> got = CanonicalObject::read(c.in);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(joined(*got), c.want);
        CanonicalObject::Options wellFormedOnly;
        wellFormedOnly.wellFormedOnly = true;
        EXPECT_FALSE(CanonicalObject::read(c.in, wellFormedOnly).has_value());
    }
}

// What the payload walk reads of an object: each member and whether a ','
// follows it in memory.
std::string memberTexts(const CanonicalObject& c) {
    std::string s(c.openBrace());
    for (size_t i = 0; i < c.size(); ++i) s.append(c.member(i)).append(c.commaFollows(i) ? "," : ";");
    return s.append(c.closeBrace());
}

TEST(CanonicalObject, DetachFromInputCopiesWhatIsReadFromTheInput) {
    struct Case {
        const char* name;
        std::string in;
        size_t limit;
        bool detached;
    } cases[] = {
        {"nothing in the input", "{ \"b\": \"1\", \"a\": [ ] }", 0, true},
        {"members as written, within the limit", R"({"b":"1","a":{"x":"2"},"c":"\u0041","d":"3"})", 64, true},
        {"exactly the limit", R"({"a":"1","b":"2"})", 14, true},
        {"over the limit", R"({"a":"1","b":"2"})", 13, false},
        {"an integrity member too", R"({"integrity":{"k":"v"},"b":"1"})", 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = c.in;
        std::optional<CanonicalObject> o = CanonicalObject::read(in);
        ASSERT_TRUE(o);
        const std::string before = memberTexts(*o), canonical = joined(*o);
        EXPECT_EQ(o->detachFromInput(c.limit), c.detached);
        if (c.detached) std::fill(in.begin(), in.end(), 'x');  // the input's memory put to another use
        EXPECT_EQ(joined(*o), canonical);
        EXPECT_EQ(std::string(o->openBrace()) + std::string(o->closeBrace()), "{}");
        for (size_t i = 0; i < o->size(); ++i) EXPECT_EQ(o->find(o->name(i)), i);
        if (!c.detached) {
            EXPECT_EQ(memberTexts(*o), before);
        }
    }
}

// The text in one piece, less one member: over the records when it never
// reaches one not read yet (short members), else after the text in memory
// written while reading (a long member written as read, then left in the
// input), and not at all when neither has room: the object is then as it
// was.
TEST(CanonicalObject, FlattenPutsTheTextInOnePiece) {
    std::string shortOnes = "{";
    for (int i = 0; i < 5000; ++i) shortOnes += (i != 0 ? ",\"" : "\"") + std::to_string(i * 7 % 5000) + "\":\"v\"";
    shortOnes += "}";
    const std::string longInside = shortOnes.substr(0, shortOnes.size() - 1) + ",\"25000\":\"" + std::string(50000, 'z') + "\"}";
    const std::string longFirst = "{\"a\":\"" + std::string(1000, 'x') + "\",\"b\":\"c\",\"d\":{\"f\":1,\"e\":[]}}";
    const struct Case {
        const char* name;
        std::string in;
        std::string without;  // the name of the member left out, if any
        bool flat;
    } cases[] = {
        {"short members, none left out", shortOnes, "", true},
        {"short members, the first left out", shortOnes, "0", true},
        {"short members, one inside left out", shortOnes, "2500", true},
        {"short members, the last left out", shortOnes, "999", true},
        {"a long member first, rewritten ones", longFirst, "b", true},
        {"a long member first, the long one left out", longFirst, "a", true},
        {"the only member left out", "{\"a\":\"b\"}", "a", true},
        {"no members", "{ }", "", true},
        {"a long member after many short ones: no room", longInside, "3", false},
    };
    // The members but the one called without, joined, in braces.
    auto joinedWithout = [](const CanonicalObject& o, const std::string& without) {
        std::string s = "{";
        for (size_t i = 0; i < o.size(); ++i) {
            if (o.name(i) == without) continue;
            if (s.size() > 1) s += ',';
            s += o.member(i);
        }
        return s + "}";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CanonicalObject> o = CanonicalObject::read(c.in);
        ASSERT_TRUE(o.has_value());
        const std::string want = joinedWithout(*o, c.without);
        const size_t without = c.without.empty() ? o->size() : o->find(c.without);
        ASSERT_TRUE(c.without.empty() || without < o->size());
        const size_t members = o->size();
        const std::string_view got = o->flatten(without);
        if (!c.flat) {
            EXPECT_TRUE(got.empty());
            ASSERT_EQ(o->size(), members);
            EXPECT_TRUE(joinedWithout(*o, c.without) == want);
            continue;
        }
        EXPECT_TRUE(got == want) << got.substr(0, 200);
        EXPECT_EQ(o->size(), 0u);
    }

    // A long member rewritten: the text takes most of the room after it
    // already, and one record cannot hold it.
    const std::string spaced = "{\"a\" : \"" + std::string(100000, 'y') + "\"}";
    std::optional<CanonicalObject> o = CanonicalObject::read(spaced);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->flatten(o->size()).empty());
    ASSERT_EQ(o->size(), 1u);
    EXPECT_EQ(o->value(0), "\"" + std::string(100000, 'y') + "\"");
}

TEST(CanonicalObject, DeepestNestingAllowed) {
    const std::string in = "{\"a\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
    std::optional<CanonicalObject> got = CanonicalObject::read(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(joined(*got), in);
}

// Many members, mostly repeats, in an order that forces dropping repeats
// while the object is still open: the last of each name is kept.
TEST(CanonicalObject, ManyRepeatedNames) {
    std::string in = "{";
    std::string want = "{";
    const int kRounds = 20000;
    for (int r = 0; r < kRounds; ++r) {
        for (char n = 'z'; n >= 'a'; --n) {
            if (in.size() > 1) in += ',';
            in.append("\"").append(1, n).append("\":\"").append(std::to_string(r)).append("\"");
        }
    }
    for (char n = 'a'; n <= 'z'; ++n) {
        if (want.size() > 1) want += ',';
        want.append("\"").append(1, n).append("\":\"").append(std::to_string(kRounds - 1)).append("\"");
    }
    in += "}";
    std::optional<CanonicalObject> got = CanonicalObject::read(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(joined(*got), want + "}");

    // The same nested one level down, where the text itself is rewritten.
    std::optional<CanonicalObject> nested = CanonicalObject::read("{\"o\":" + in + "}");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(joined(*nested), "{\"o\":" + want + "}}");
}

// An object of count members named by next(), the value of member i being
// the string i, and its canonical text: names sorted by bytes, the last of
// each name kept.
struct NamedObject {
    std::string in;
    std::string canonical;
};
NamedObject objectNamed(int count, const std::function<std::string()>& next) {
    std::map<std::string, std::string> want;
    NamedObject o{"{", "{"};
    for (int i = 0; i < count; ++i) {
        const std::string n = next();
        std::string v = "\"";
        v.append(std::to_string(i)).append("\"");
        want[n] = v;
        if (i != 0) o.in += ',';
        o.in.append("\"").append(n).append("\":").append(v);
    }
    o.in += "}";
    for (const auto& [n, v] : want) {
        if (o.canonical.size() > 1) o.canonical += ',';
        o.canonical.append("\"").append(n).append("\":").append(v);
    }
    o.canonical += "}";
    return o;
}

// Enough members that sorting goes by the name bytes bucket by bucket,
// with names that share long prefixes, tie in their first sixteen bytes,
// differ only past them, end at every length, and repeat: the order and
// the survivors must be those of a plain sort by bytes, the last of each
// name kept.
TEST(CanonicalObject, ManyNamesOfEveryShape) {
    const std::string kPieces[] = {"a", "b", "\xc3\xa9", "abcdefghijklmnop", "\xe2\x82\xac", "~"};
    std::mt19937 rng(7);
    std::vector<std::string> pool;
    for (int i = 0; i < 3000; ++i) {
        std::string n;
        const int parts = static_cast<int>(rng() % 6);
        for (int k = 0; k < parts; ++k) n += kPieces[rng() % std::size(kPieces)];
        pool.push_back(n);
    }
    const auto [in, canonical] = objectNamed(12000, [&] { return pool[rng() % pool.size()]; });
    std::optional<CanonicalObject> got = CanonicalObject::read(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(joined(*got), canonical);
    std::optional<CanonicalObject> nested = CanonicalObject::read("{\"o\":" + in + "}");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(joined(*nested), "{\"o\":" + canonical + "}");
}

// Sorting many names in two halves, on two threads or one after the other
// in either order, gives what sorting them in one piece gives: for names
// that split evenly on their first differing byte, for names nearly all
// in one bucket (the halves are made inside it), and for names that tie
// past sixteen bytes, with repeats across the halves.
TEST(CanonicalObject, SortedInTwoHalvesAsInOne) {
    std::mt19937 rng(11);
    auto digits = [&](std::string s, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
        return s;
    };
    const struct Case {
        const char* name;
        std::function<std::string()> next;
    } cases[] = {
        {"even", [&] { return digits("", 5); }},
        {"one bucket", [&] { return rng() % 100000 == 0 ? std::string("metadata") : digits("m000", 6); }},
        {"long ties", [&] { return digits("abcdefghijklmnopqrstuvwx", static_cast<int>(rng() % 5)); }},
    };
    int halves = 0;
    const RunBoth onTwoThreads = [&](const std::function<void()>& a, const std::function<void()>& b) {
        ++halves;
        std::thread t(a);
        b();
        t.join();
    };
    const RunBoth backwards = [&](const std::function<void()>& a, const std::function<void()>& b) {
        b();
        a();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [in, canonical] = objectNamed(150000, c.next);
        for (const RunBoth* runBoth : {&onTwoThreads, &backwards}) {
            CanonicalObject::Options options;
            options.runBoth = *runBoth;
            const int before = halves;
            std::optional<CanonicalObject> got = CanonicalObject::read(in, options);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(joined(*got), canonical);
            if (runBoth == &onTwoThreads) {
                EXPECT_GT(halves, before) << "never sorted in halves";
            }
        }
    }
}

}  // namespace
}  // namespace ferok::json
