#include "json/canonical.hpp"
#include "oracle/tree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ferok::json {
namespace {

// The canonical text of the object in, whole.
std::string canonical(const std::string& in, std::string* literals = nullptr,
                      CanonicalText::Work* work = nullptr) {
    Result<CanonicalText> got = CanonicalText::read(in, CanonicalText::Options());
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (!got.ok()) return "";
    const CanonicalText& c = got.value();
    EXPECT_EQ(c.rootKind(), Kind::kObject);
    std::string s;
    const uint64_t n = c.forEachPiece(c.size(), [&](std::string_view piece) { s.append(piece); });
    EXPECT_EQ(n, s.size());
    EXPECT_EQ(c.size() == 0 ? 2 : c.sizeBefore(c.size(), c.size()), s.size());
    for (size_t i = 0; literals != nullptr && i < c.size(); ++i)
        if (c.holdsLiteral(i)) *literals += c.name(i) + " ";
    if (work != nullptr) *work = c.work();
    return s;
}

// The tree's reading of in, written compactly with members in the tree's
// order: what the canonical text must be.
void writeCompact(const Value& v, std::string& out) {
    auto str = [&](std::string_view t) {
        out += '"';
        for (unsigned char c : t) {
            char u[6];
            out.append(u, writeRequiredEscape(c, u) * (c < 0x20 || c == '"' || c == '\\'));
            if (!(c < 0x20 || c == '"' || c == '\\')) out += static_cast<char>(c);
        }
        out += '"';
    };
    switch (v.kind()) {
        case Kind::kObject: {
            out += '{';
            bool first = true;
            for (const Member& m : v.members()) {
                if (!first) out += ',';
                first = false;
                str(m.name.text());
                out += ':';
                writeCompact(m.value, out);
            }
            out += '}';
            break;
        }
        case Kind::kArray: {
            out += '[';
            bool first = true;
            for (const Value& e : v.elements()) {
                if (!first) out += ',';
                first = false;
                writeCompact(e, out);
            }
            out += ']';
            break;
        }
        case Kind::kString: str(v.text()); break;
        case Kind::kNumber: out += v.literal(); break;
        case Kind::kBool: out += v.boolean() ? "true" : "false"; break;
        case Kind::kNull: out += "null"; break;
    }
}

std::string viaTree(const std::string& in) {
    Result<Document> doc = Document::parse(in);
    EXPECT_TRUE(doc.ok());
    std::string s;
    if (doc.ok()) writeCompact(doc.value().root(), s);
    return s;
}

TEST(CanonicalText, WritesTheCanonicalText) {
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
        // Names whose bytes are written escaped sort by the bytes: '"'
        // (0x22) before '#' (0x23), a tab (0x09) before ' ' (0x20), and
        // U+0000 after the end of a name.
        {"names that decode to a quote, a backslash or a control character",
         R"({"#":"1","\"":"2","\\":"3"," ":"4","\t":"5","a\u0000":"6","a":"7","\"\"":"8","\"":"9"})",
         R"({"\t":"5"," ":"4","\"":"9","\"\"":"8","#":"1","\\":"3","a":"7","a\u0000":"6"})"},
        {"escaped names that tie past eight bytes, compared decoded",
         R"({"aaaaaaaa\f":"1","aaaaaaaa\b":"2","aaaaaaaa\t":"3","aaaaaaaa\u0002":"4","aaaaaaaa\u0001":"5"})",
         R"({"aaaaaaaa\u0001":"5","aaaaaaaa\u0002":"4","aaaaaaaa\b":"2","aaaaaaaa\t":"3","aaaaaaaa\f":"1"})"},
        {"literals kept and marked", R"({"n":[1,-0.5e+3],"t":{"x":true},"s":"1","z":null})",
         R"({"n":[1,-0.5e+3],"s":"1","t":{"x":true},"z":null})", "n t z "},
        {"a literal a later repeat replaced is gone", R"({"x":{"a":1,"a":"s"},"y":["\"1\\",{"b":"t\\\"n"}]})",
         R"({"x":{"a":"s"},"y":["\"1\\",{"b":"t\\\"n"}]})"},
        {"a literal in a deferred object a later repeat replaced is gone",
         R"({"x":{"b":{"d":"","c":""},"a":1,"a":"s"}})", R"({"x":{"a":"s","b":{"c":"","d":""}}})"},
        {"text after the value not read", R"({"a":"1"} {"b" trailing)", R"({"a":"1"})"},
        {"ill-formed bytes repaired", "{\"\xff\":\"a\xc0\xafz\"}", "{\"\xef\xbf\xbd\":\"a\xef\xbf\xbd\xef\xbf\xbdz\"}"},
        {"lone surrogates repaired", R"({"s":"\ud800x\udc00\ud800\ud800\udc00"})",
         "{\"s\":\"\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xf0\x90\x80\x80\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string literals;
        EXPECT_EQ(canonical(c.in, &literals), c.want);
        EXPECT_EQ(literals, c.literals);
        EXPECT_EQ(viaTree(c.in), c.want);
    }
}

// Every value and error of the one reader, whatever the visitor: the root
// kind, the text after the value, and the reader's own messages.
TEST(CanonicalText, ErrorsAreTheReaders) {
    const char* inputs[] = {"", " ", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "[1,2", "{\"a\" 1}",
                            "{1:2}", "{\"a\":tru}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":01}",
                            "{\"a\":-}", "{\"a\":1.}", "{\"a\":1e}", "{\"a\":\"\x01\"}", "nul", "]"};
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        Result<CanonicalText> got = CanonicalText::read(in, CanonicalText::Options());
        Result<Document> tree = Document::parse(in);
        ASSERT_FALSE(tree.ok());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), tree.error().message());
        EXPECT_EQ(got.error().code(), tree.error().code());
    }
    for (const char* in : {"[1,{\"b\":2}]", "\"s\" x", "1.5e3", "true", "null", "{\"a\":1} x"}) {
        SCOPED_TRACE(in);
        Result<CanonicalText> got = CanonicalText::read(in, CanonicalText::Options());
        Result<Document> tree = Document::parse(in);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value().rootKind(), tree.value().root().kind());
        EXPECT_EQ(got.value().rest(), tree.value().rest());
    }
}

TEST(CanonicalText, DeepestNestingAllowed) {
    const std::string in = "{\"a\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
    EXPECT_EQ(canonical(in), in);
    Result<CanonicalText> deeper = CanonicalText::read("[" + in + "]", CanonicalText::Options());
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error().message(), "exceeded max depth");
}

// Many members, mostly repeats, in an order that forces dropping repeats
// while the object is still open: the last of each name is kept.
TEST(CanonicalText, ManyRepeatedNames) {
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
    EXPECT_EQ(canonical(in), want + "}");
    // The same nested one level down, where the text itself is rewritten.
    EXPECT_EQ(canonical("{\"o\":" + in + "}"), "{\"o\":" + want + "}}");
}

// Names distinct for long, then repeated over and over: a sample of the
// later ones finds the repeats, after which each is put in place of the
// one it repeats. The records sorted stay within a few times the members.
TEST(CanonicalText, RepeatsAfterManyDistinctNames) {
    const int kDistinct = 70000, kRounds = 6;
    std::string in = "{", want = "{";
    std::vector<std::string> names;
    for (int i = 0; i < kDistinct; ++i) names.push_back(std::to_string(i));
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kDistinct; ++i) {
            if (in.size() > 1) in += ',';
            in += "\"" + names[static_cast<size_t>(i)] + "\":\"" + std::to_string(r) + "\"";
        }
    }
    in += "}";
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (want.size() > 1) want += ',';
        want += "\"" + n + "\":\"" + std::to_string(kRounds - 1) + "\"";
    }
    want += "}";
    for (const std::string& text : {in, "{\"o\":" + in + "}"}) {
        CanonicalText::Work work;
        const std::string got = canonical(text, nullptr, &work);
        EXPECT_EQ(got, text == in ? want : "{\"o\":" + want + "}");
        EXPECT_LE(work.sorted, 4u * kDistinct * kRounds);
    }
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
// with names that share long prefixes, tie in their first eight bytes,
// differ only past them, end at every length, and repeat: the order and
// the survivors must be those of a plain sort by bytes, the last of each
// name kept.
TEST(CanonicalText, ManyNamesOfEveryShape) {
    const std::string kPieces[] = {"a", "b", "\xc3\xa9", "abcdefghijklmnop", "\xe2\x82\xac", "~"};
    std::mt19937 rng(7);
    std::vector<std::string> pool;
    for (int i = 0; i < 3000; ++i) {
        std::string n;
        const int parts = static_cast<int>(rng() % 6);
        for (int k = 0; k < parts; ++k) n += kPieces[rng() % std::size(kPieces)];
        pool.push_back(n);
    }
    for (int count : {40, 12000, 150000}) {
        SCOPED_TRACE(count);
        const auto [in, want] = objectNamed(count, [&] { return pool[rng() % pool.size()]; });
        EXPECT_EQ(canonical(in), want);
        EXPECT_EQ(canonical("{\"o\":" + in + "}"), "{\"o\":" + want + "}");
    }
}

// Many names sorted bucket by bucket: names that split evenly on their
// first differing byte, names nearly all starting with one byte (the few
// others are split off first, the many keyed past what they share), and
// names that tie past eight bytes, with repeats: as a plain sort by bytes.
TEST(CanonicalText, ManyNamesInEveryBucketShape) {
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
        {"one bucket, the others on both sides",
         [&] { return rng() % 1000 == 0 ? digits(rng() % 2 ? "a" : "z", 3) : digits("m000", 6); }},
        {"long ties", [&] { return digits("abcdefghijklmnopqrstuvwx", static_cast<int>(rng() % 5)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [in, want] = objectNamed(150000, c.next);
        EXPECT_EQ(canonical(in), want);
    }
}

// Objects out of order nested in objects out of order, each mostly the
// text of the one inside it: put in order as they close, each would be
// copied again at every level. Past a few levels they are left in place
// and put in order when the text is walked, so the bytes copied stay
// within a few times the text and the records sorted within a few times
// the members.
TEST(CanonicalText, NestedObjectsOutOfOrderAreCopiedAFewTimesAtMost) {
    for (int depth : {1, 2, 50, 3000}) {
        SCOPED_TRACE(depth);
        std::string in, want;
        for (int i = 0; i < depth; ++i) in += "{\"b\":";
        in += "{\"z\":\"" + std::string(1000, 'x') + "\",\"y\":\"\"}";
        want = in;
        for (int i = 0; i < depth; ++i) in += ",\"a\":\"\"}";
        std::string wantText = "{\"y\":\"\",\"z\":\"" + std::string(1000, 'x') + "\"}";
        for (int i = 0; i < depth; ++i) wantText = "{\"a\":\"\",\"b\":" + wantText + "}";
        CanonicalText::Work work;
        EXPECT_EQ(canonical(in, nullptr, &work), wantText);
        EXPECT_LE(work.copied, 4 * in.size());
        EXPECT_LE(work.sorted, 4 * (2 * static_cast<uint64_t>(depth) + 2));
    }
}

// Many objects out of order side by side, each inside another out of
// order: the work stays within a few times the text however they nest.
TEST(CanonicalText, WorkIsBoundedForEveryShape) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // A random tree of objects whose names come in random order.
        std::function<std::string(int)> make = [&](int depth) -> std::string {
            std::string s = "{";
            const int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) {
                if (i != 0) s += ',';
                s += '"';
                s += static_cast<char>('a' + rng() % 4);
                s += "\":";
                if (depth < 6 && rng() % 2) {
                    s += make(depth + 1);
                } else {
                    s += '"';
                    s.append(rng() % 20, 'v');
                    s += '"';
                }
            }
            return s + "}";
        };
        const std::string in = make(0);
        CanonicalText::Work work;
        EXPECT_EQ(canonical(in, nullptr, &work), viaTree(in));
        EXPECT_LE(work.copied, 4 * in.size());
    }
}

// Every family of shapes that once cost more than the input in work, read
// into canonical text: what the tree gives, with every byte read or
// decoded within a few times the input (the one pass included), each byte
// copied a few times at most, and, for the default reading, the records
// held at once bounded by the compaction of repeats (every 65,536 members)
// rather than by the members read.
TEST(CanonicalText, WorkIsLinearForEveryFamily) {
    std::mt19937 rng(3);
    auto shuffled = [&](std::vector<std::string> names) {
        std::shuffle(names.begin(), names.end(), rng);
        std::string s = "{";
        for (size_t i = 0; i < names.size(); ++i) s.append(i ? ",\"" : "\"").append(names[i]).append("\":\"\"");
        return s + "}";
    };
    auto repeated = [](size_t count, const std::function<std::string(size_t)>& name) {
        std::string s = "{";
        for (size_t i = 0; i < count; ++i)
            s.append(i ? ",\"" : "\"").append(name(i)).append("\":\"").append(std::to_string(i % 7)).append("\"");
        return s + "}";
    };
    // An object of 34 members, two of them named copies times stem and
    // then one byte more, 'b' and 'a': they tie round after round of eight
    // bytes.
    auto tied = [](const std::string& stem, size_t copies) {
        std::string s = "{";
        for (int i = 0; i < 31; ++i) s.append("\"m").append(std::to_string(i)).append("\":\"\",");
        std::string body;
        for (size_t i = 0; i < copies; ++i) body += stem;
        return s.append("\"").append(body).append("b\":\"1\",\"").append(body).append("a\":\"2\",\"z\":\"\"}");
    };
    const struct Case {
        const char* name;
        std::string in;
        uint64_t held;  // the most records held at once
    } cases[] = {
        {"deep objects whose names are out of order", [] {
             std::string s;
             for (int i = 0; i < 4990; ++i) s += "{\"b\":\"\",\"a\":";
             s += "\"\"";
             for (int i = 0; i < 4990; ++i) s += "}";
             return s;
         }(), 2 * 4990 + 2},
        {"one name repeated", repeated(300000, [](size_t) { return std::string("k"); }), (1 << 16) + 1},
        {"few names cycled", repeated(300000, [](size_t i) { return std::string(1, 'n').append(std::to_string(i % 10)); }), (1 << 16) + 10},
        {"shuffled short names", [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 100000; ++i) v.push_back(std::to_string(i));
             return shuffled(v);
         }(), 100000},
        {"deep arrays", [] {
             std::string s = "{\"a\":[";
             for (int i = 0; i < 500; ++i) s.append(i ? "," : "").append(200, '[').append("\"x\"").append(200, ']');
             return s + "]}";
         }(), 1},
        {"plain names that tie", tied("abcdefgh", 8000), 34},
        {"long names that tie", tied("abcdefgh", 70000), 34},
        {"escaped names that tie", tied("\\n\\u0001", 20000), 34},
        {"escaped names that tie, many", [&] {
             std::vector<std::string> v;
             const std::string stem = std::string(200, 'q') + "\\t";
             for (int i = 0; i < 2000; ++i) v.push_back(std::string(stem).append(std::to_string(i)));
             return shuffled(v);
         }(), 2000},
        {"ill-formed UTF-8 names", [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 20000; ++i) v.push_back(std::string(i % 13, '\xff').append(std::to_string(i % 15000)).append("\xc0"));
             return shuffled(v);
         }(), 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanonicalText::Work work;
        EXPECT_EQ(canonical(c.in, nullptr, &work), viaTree(c.in));
        EXPECT_GE(work.read, c.in.size());
        EXPECT_LE(work.read, 6 * c.in.size());
        EXPECT_LE(work.copied, 4 * c.in.size());
        EXPECT_LE(work.recordsHeld, c.held);
    }
}

// Objects that are not put in order as they close hold little beside their
// text: deep objects of two members out of order, nested past the copies
// allowed (the deep one first or last), and wide objects of short members
// in an array, whose records are let go of once each is in order. The
// bytes their records and deferred objects' entries take at most: a share
// of the input, and the records of the members of the objects open at
// once.
TEST(CanonicalText, BookkeepingIsBoundedForDeepAndWideObjects) {
    auto deep = [](int levels, bool alternate) {
        std::string s;
        auto deepFirst = [&](int i) { return alternate && i % 2 == 1; };  // the deep member read first
        for (int i = 0; i < levels; ++i) s += deepFirst(i) ? "{\"b\":" : "{\"b\":\"\",\"a\":";
        s += "\"\"";
        for (int i = levels - 1; i >= 0; --i) s += deepFirst(i) ? ",\"a\":\"\"}" : "}";
        return s;
    };
    auto wide = [](int members) {
        std::string s = "{";
        for (int i = members - 1; i >= 0; --i) s.append(i == members - 1 ? "\"" : ",\"").append(std::to_string(i)).append("\":\"\"");
        return s + "}";
    };
    auto inArray = [](const std::string& value, int times) {
        std::string s = "{\"x\":[";
        for (int i = 0; i < times; ++i) s.append(i ? "," : "").append(value);
        return s + "]}";
    };
    const struct Case {
        const char* name;
        std::string in;
        double perByte;  // the most bytes held, for each byte of the input
        size_t open;     // and the members of the objects open at once
    } cases[] = {
        {"deep objects whose names are out of order", inArray(deep(4990, false), 8), 1.3, 2 * 4990},
        {"the same, the deep member read first or last", inArray(deep(4990, true), 8), 1.3, 2 * 4990},
        {"wide objects of short members", inArray(wide(4096), 24), 0.01, 4096},
        {"wide objects, one member fewer", inArray(wide(4095), 24), 0.01, 4095},
        {"wide objects, larger", inArray(wide(20000), 6), 0.01, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanonicalText::Work work;
        EXPECT_EQ(canonical(c.in, nullptr, &work), viaTree(c.in));
        EXPECT_LE(work.copied, 4 * c.in.size());
        EXPECT_LE(static_cast<double>(work.bytesHeld),
                  c.perByte * static_cast<double>(c.in.size()) + static_cast<double>(c.open * sizeof(CanonicalText::Record)));
    }
}

// Deferred objects (nested past the copies allowed) inside members that
// are taken out of their input order, inside a repeat that is dropped, and
// side by side after such objects in one span: the walk goes on past each
// object from the furthest one it entered inside it, and finds every one.
TEST(CanonicalText, DeferredObjectsInMembersTakenOutOfOrder) {
    // Objects of two members out of order, levels deep: past four levels
    // each is deferred.
    auto deep = [](int levels, const std::string& leaf) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "{\"q\":\"\",\"p\":";
        s += "\"" + leaf + "\"";
        for (int i = 0; i < levels; ++i) s += "}";
        return s;
    };
    const std::string cases[] = {
        // Members read c, a, b: taken a, b, c, each holding a nest.
        "{\"x\":{\"c\":" + deep(7, "c") + ",\"a\":" + deep(6, "a") + ",\"b\":" + deep(8, "b") + "}}",
        // The same object nested and out of order itself, beside others.
        "{\"x\":[" + deep(6, "0") + ",{\"z\":{\"c\":" + deep(7, "c") + ",\"a\":" + deep(6, "a") + "},\"y\":" +
            deep(9, "y") + "}," + deep(6, "1") + "]}",
        // Two side by side in a member read first and taken last, after
        // one read later and so further on among the deferred objects.
        "{\"x\":{\"z\":[" + deep(6, "1") + "," + deep(6, "2") + "],\"a\":" + deep(6, "a") + "}}",
        // A repeat dropped whose value holds deferred objects, then more.
        "{\"x\":{\"k\":" + deep(8, "old") + ",\"j\":" + deep(6, "j") + ",\"k\":" + deep(6, "new") + ",\"i\":[" +
            deep(7, "i") + "," + deep(5, "i2") + "]},\"w\":" + deep(6, "w") + "}",
        // Many deferred objects in a wide object whose names come in reverse.
        [&] {
            std::string s = "{\"x\":{";
            for (int i = 40; i > 0; --i) s.append(i == 40 ? "\"" : ",\"").append(std::to_string(i)).append("\":").append(deep(5 + i % 4, std::to_string(i)));
            return s + "},\"a\":" + deep(6, "a") + "}";
        }(),
    };
    for (const std::string& in : cases) {
        SCOPED_TRACE(in.substr(0, 80));
        EXPECT_EQ(canonical(in), viaTree(in));
    }
}

// Sizes hold the largest text an input can make: every byte that is not
// UTF-8 becomes three, so a 4 GiB input makes up to 12 GiB. A record's size
// takes 38 bits; an input past the limit is refused before it is read.
TEST(CanonicalText, SizesHoldTheLargestText) {
    CanonicalText::Record r{};
    for (uint64_t n : {uint64_t{0}, (uint64_t{1} << 30) - 1, uint64_t{1} << 30, (uint64_t{1} << 32) - 1,
                       uint64_t{1} << 32, uint64_t{4697620524}, 3 * (uint64_t{1} << 32) + 64,
                       (uint64_t{1} << 38) - 1}) {
        r.setSize(n);
        EXPECT_EQ(r.size(), n);
    }
    const std::string bad(100000, '\xff');
    const std::string in = "{\"a\":\"" + bad + "\",\"b\":\"" + bad + "\"}";
    std::string want;
    for (size_t i = 0; i < bad.size(); ++i) want += "\xef\xbf\xbd";
    EXPECT_EQ(canonical(in), "{\"a\":\"" + want + "\",\"b\":\"" + want + "\"}");
    const char tiny[] = "{}";
    Result<CanonicalText> huge =
        CanonicalText::read(std::string_view(tiny, kMaxInputSize + 1), CanonicalText::Options());
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message(), "input is larger than the limit of 4294967296 bytes");
    EXPECT_EQ(huge.error().code(), kTooLarge);
}

// Many names holding escapes, tied past their first eight bytes, sorted
// through the radix sort and its ties: as the tree sorts them.
TEST(CanonicalText, ManyEscapedNamesSortAsTheTreeSortsThem) {
    const char* kTails[] = {"\\b", "\\f", "\\t", "\\n", "\\r", "\\\"", "\\\\", "\\u0001", "\\u001f", "\\u0010", "\\u000e", "x", " ", "\\/"};
    std::mt19937 rng(5);
    for (int prefix : {0, 3, 8, 12}) {
        std::string in = "{";
        for (int i = 0; i < 300; ++i) {
            if (i != 0) in += ',';
            in += '"' + std::string(static_cast<size_t>(prefix), 'a') + kTails[rng() % std::size(kTails)] +
                  kTails[rng() % std::size(kTails)] + "\":\"" + std::to_string(i) + '"';
        }
        in += "}";
        SCOPED_TRACE(in.substr(0, 80));
        EXPECT_EQ(canonical(in), viaTree(in));
        EXPECT_EQ(canonical("{\"o\":" + in + "}"), viaTree("{\"o\":" + in + "}"));
    }
}

// Most of 70,000 names starting with an escape, the few others plain: the
// bytes the many share are those they decode to, not their escapes.
TEST(CanonicalText, ManyNamesStartingWithAnEscape) {
    std::mt19937 rng(9);
    for (const char* escape : {"\\n", "\\u0001", "\\\"", "\\\\"}) {
        SCOPED_TRACE(escape);
        std::string in = "{";
        for (int i = 0; i < 70000; ++i) {
            if (i != 0) in += ',';
            in.append("\"").append(rng() % 16 == 0 ? "a" : escape).append(std::to_string(rng() % 1000000)).append("\":\"\"");
        }
        in += "}";
        EXPECT_EQ(canonical(in), viaTree(in));
    }
}

// The strict reading reports the earliest second occurrence of a name. An
// object whose names tie past their first eight bytes is sorted on later
// keys; when it closes with a repeat, the reader looks again for an
// earlier one, which must be sorted on the names' first bytes.
TEST(CanonicalText, StrictRepeatInALargeObjectIsTheFirstInTheInput) {
    const std::string in = R"({"com5":"v12","intugrity":[],"co6":"v13","com.example.plugin\u00e9":"v14","com.examp":"v15","com.example.plugins.settings.long.sh\u0000z":"v16","coae.xmmple.plugins.settings.long.s3":"v17","com.ex4":"v18","com.example.pluge.plugins.settings.long.sh\u0000z":"v16","com.example.plugins.settings.long.s3":"v17","com.ex4":"v18","com.example.plugins.set":"v19","com.examsh\u00e9":"v11","com5":"v12","integrity":[],"co6":"v13","com.example.plugin\u00e9":"v14","com.examp":"v15","com.example.plugins.settings.long.sh\u0000z":"v16","coae.xmmple.plugins.settings.long.s3":"v17","com.ex4":"v18","com.example.plugins.set":"v19","com.example\u0000z":"v29","com.example.plugins.settings.long\u00e9":"v30","com.example.plugins.s\u00e9":"v31","com.example.plugin":"v32","com.exa\u00e9":"v33","com.exampl\u0000z":"v34","com.examp\u00e9":"v35","com.example.plugi.s.settin":"v36","com.\u0000z":"v37","com.example.plugins.s\u0000z":"v38","com.example.plugins.settings.long.shar\u00e9":"v39"})";
    ParseOptions strict;
    strict.strict = true;
    Result<Document> tree = Document::parse(in, strict);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().message(), "duplicate member name \"com.ex4\" at line 1, column 309 (in $[\"com.ex4\"])");
    CanonicalText::Options options;
    options.read.strict = true;
    Result<CanonicalText> got = CanonicalText::read(in, options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), tree.error().message());
}

// The strict reading refuses a large object at its earliest repeated name
// before the object closes, so that one name over and over is refused
// after a few of its records rather than all, with the message and place
// the tree gives, whatever else is wrong further on.
TEST(CanonicalText, StrictReadingRefusesARepeatBeforeTheObjectCloses) {
    auto members = [](size_t count, const std::function<std::string(size_t)>& name) {
        std::string s;
        for (size_t i = 0; i < count; ++i) s.append(i ? ",\"" : "\"").append(name(i)).append("\":\"\"");
        return s;
    };
    auto numbered = [](size_t i) { return "n" + std::to_string(i); };
    const struct Case {
        const char* name;
        std::string in;
        uint64_t held;  // the most records held at once
        double read;    // the most bytes read or decoded, as a multiple of the input
    } cases[] = {
        {"one name repeated", "{" + members(300000, [](size_t) { return std::string("k"); }) + "}", (1 << 16) + 1, 1},  // less than the input: refused before its end
        {"the first name again after many others", "{" + members(200000, numbered) + ",\"n0\":\"\"}", 200001, 6},
        {"a repeat early, a syntax error late",
         "{" + members(100, numbered) + ",\"n7\":\"\"," + members(200000, [](size_t i) { return "m" + std::to_string(i); }) + ",}",
         (1 << 16) + 101, 6},
        {"a repeat early, bad UTF-8 late",
         "{" + members(100, numbered) + ",\"n7\":\"\"," + members(200000, [](size_t i) { return "m" + std::to_string(i); }) + ",\"\xff\":1}",
         (1 << 16) + 101, 6},
        {"a repeat in the outer object before one in a large inner object",
         "{\"a\":1,\"b\":2,\"a\":3,\"x\":{" + members(100000, [](size_t i) { return std::to_string(i % 70000); }) + "}}",
         (1 << 17) + 4, 6},
        {"a repeat in a large inner object, the outer object's later",
         "{\"a\":1,\"x\":{" + members(100000, [](size_t i) { return std::to_string(i % 70000); }) + "},\"a\":3}",
         (1 << 17) + 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParseOptions strict;
        strict.strict = true;
        Result<Document> tree = Document::parse(c.in, strict);
        ASSERT_FALSE(tree.ok());
        CanonicalText::Work work;
        CanonicalText::Options options;
        options.read.strict = true;
        options.workOfFailure = &work;
        Result<CanonicalText> got = CanonicalText::read(c.in, options);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), tree.error().message());
        EXPECT_EQ(got.error().offset(), tree.error().offset());
        EXPECT_LE(work.recordsHeld, c.held);
        EXPECT_LE(static_cast<double>(work.read), c.read * static_cast<double>(c.in.size()));
    }
}

// A watched place notes the last occurrence of its value, and a new
// occurrence of a place around it forgets what was noted inside.
TEST(CanonicalText, WatchedPlacesNoteTheLastOccurrence) {
    CanonicalText::Options options;
    options.watch = {{"m"}, {"m", "p"}, {"m", "p", "id"}};
    struct Case {
        const char* in;
        bool present[3];
        const char* id;
    } cases[] = {
        {R"({"m":{"p":{"id":"x"}}})", {true, true, true}, "x"},
        {R"({"m":{"p":{"id":"x","id":"y"}}})", {true, true, true}, "y"},
        {R"({"m":{"p":{"id":"x"},"p":{}}})", {true, true, false}, ""},
        {R"({"m":{"p":{"id":"x"}},"m":1})", {true, false, false}, ""},
        {R"({"m":{"p":{"id":"x"}},"q":{"m":{"p":{}}}})", {true, true, true}, "x"},
        {R"({"\u006d":{"p":{"id":"\u0078\n"}}})", {true, true, true}, "x\n"},
        {R"({"x":[{"m":{"p":{"id":"x"}}}]})", {false, false, false}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Result<CanonicalText> got = CanonicalText::read(c.in, options);
        ASSERT_TRUE(got.ok());
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got.value().seen(i).present, c.present[i]) << i;
        if (c.present[2]) {
            EXPECT_EQ(got.value().seenText(2), c.id);
        }
    }
}

}  // namespace
}  // namespace ferok::json
