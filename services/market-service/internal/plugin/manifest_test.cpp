/*
 * Tests the canonical manifest payload and the signer's and verifier's readings against a plain
 * reading through a tree. Conformance cases come from payload_cases*.txt files in a vectors
 * directory: loadCases parses their key: value format, fromHex and plainValueAllowed decide how
 * each value is written, and allCases gathers every file in a fixed order. Most tests then feed
 * each case to the byte entry points and to the tree-based ones and require the same payload,
 * digest or error message and Reason. Other tests build trees directly, write signed manifests
 * through WriteSignedManifest, and compare the direct ReadManifest and PreflightManifest with
 * their tree counterparts in every mode.
 */
#include "plugin/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "oracle/manifest.hpp"
#include "oracle/tree.hpp"
#include "plugin/reason.hpp"

namespace ferok::plugin {
namespace {

// One conformance case. Exactly one of payload or error is set once loadCases closes the case;
// manifest holds raw bytes, already decoded from hex when written that way.
struct Case {
    std::string where;  // file:line of the case's name
    std::string name;
    std::string manifest;
    std::optional<std::string> payload;
    std::optional<std::string> error;
};

// Reads the file in binary mode so bytes such as CR or invalid UTF-8 in the vectors reach the
// tests unchanged.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Decodes hex digits of either case, ignoring spaces, so "7b 7d" gives "{}". Any other character
// or an odd digit count gives nullopt; an empty input gives an empty string, which is how an empty
// manifest is written.
std::optional<std::string> fromHex(std::string_view h) {
    std::string out;
    // Holds the high nibble until its partner arrives; -1 means no digit is waiting.
    int pending = -1;
    for (char c : h) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        if (pending < 0) {
            pending = v;
        } else {
            // Joins the two nibbles into one byte, e.g. 'f','f' gives 0xff, which the cast stores
            // as a char.
            out += static_cast<char>(pending << 4 | v);
            pending = -1;
        }
    }
    if (pending >= 0) return std::nullopt;
    return out;
}

// The rule that keeps plain values safe from editors and line splitters.
bool plainValueAllowed(std::string_view v) {
    // Empty values and values with edge spaces would not survive editing, and invalid UTF-8 cannot
    // be shown, so these must all go through hex.
    if (v.empty() || v.front() == ' ' || v.back() == ' ' || !json::isValidUtf8(v)) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // Only reached on valid UTF-8, where a 0xc2 lead byte is always followed by a continuation
        // byte, so v[i + 1] exists. Second bytes 0x80 to 0x9f encode U+0080 to U+009F.
        if (c == 0xc2 && static_cast<unsigned char>(v[i + 1]) <= 0x9f) return false;  // C1 controls
        // U+2028 and U+2029, the line and paragraph separators, which some tools treat as line
        // ends.
        if (v.substr(i, 3) == "\xe2\x80\xa8" || v.substr(i, 3) == "\xe2\x80\xa9") return false;
    }
    return true;
}

// Parses one case file, reporting format mistakes as test failures.
std::vector<Case> loadCases(const std::filesystem::path& path) {
    // The case file format: '#' lines are comments, a blank line closes a case, "name: ..." opens
    // one, and manifest, payload and error keys may carry a "-hex" suffix.
    std::string text = readAll(path);
    std::vector<Case> cases;
    std::optional<Case> cur;
    // Closes the current case, if any, and requires it to hold exactly one expectation before
    // keeping it.
    auto finish = [&] {
        if (!cur) return;
        EXPECT_NE(cur->payload.has_value(), cur->error.has_value()) << cur->where << ": need one of payload or error";
        cases.push_back(std::move(*cur));
        cur.reset();
    };
    size_t lineNo = 0;
    size_t pos = 0;
    bool sawManifest = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Reported but still handled: the final line is taken up to the end of the text so its
        // content is not lost.
        EXPECT_NE(nl, std::string::npos) << path << ": last line has no line feed";
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        std::string where = path.filename().string() + ":" + std::to_string(lineNo);
        // A '#' line is skipped even inside a case, so comments never close one.
        if (!line.empty() && line[0] == '#') continue;
        // Only a blank line checks that the case had a manifest line; a case closed by the next
        // name or the end of file is kept without that check.
        if (line.empty()) {
            if (cur) {
                EXPECT_TRUE(sawManifest) << where << ": case without a manifest";
            }
            finish();
            continue;
        }
        // The separator is colon and space, so "manifest-hex: " with nothing after it yields an
        // empty value.
        size_t sep = line.find(": ");
        if (sep == std::string_view::npos) {
            ADD_FAILURE() << where << ": not a key: value line";
            continue;
        }
        std::string_view key = line.substr(0, sep);
        std::string_view value = line.substr(sep + 2);
        if (key == "name") {
            finish();
            // The case's where is the file:line of its name line, which each test puts in its
            // trace.
            cur = Case{where, std::string(value), "", std::nullopt, std::nullopt};
            sawManifest = false;
            continue;
        }
        if (!cur) {
            ADD_FAILURE() << where << ": field before any name";
            continue;
        }
        std::optional<std::string> bytes;
        // A hex value must be one that plainValueAllowed refuses, and a plain one must be allowed,
        // so each value has one permitted spelling.
        bool hex = key.ends_with("-hex");
        if (hex) {
            bytes = fromHex(value);
            EXPECT_TRUE(bytes.has_value()) << where << ": bad hex";
            if (bytes) {
                EXPECT_FALSE(plainValueAllowed(*bytes)) << where << ": could be written as plain text";
            }
            // Drops "-hex" so the same key names follow for both spellings.
            key.remove_suffix(4);
        } else {
            EXPECT_TRUE(plainValueAllowed(value)) << where << ": must be written in hex";
            bytes = std::string(value);
        }
        if (!bytes) continue;
        if (key == "manifest") {
            EXPECT_FALSE(sawManifest) << where << ": second manifest";
            cur->manifest = *bytes;
            sawManifest = true;
        } else if (key == "payload") {
            EXPECT_FALSE(cur->payload || cur->error) << where << ": second expectation";
            cur->payload = *bytes;
        } else if (key == "error" && !hex) {
            EXPECT_FALSE(cur->payload || cur->error) << where << ": second expectation";
            cur->error = *bytes;
        } else {
            ADD_FAILURE() << where << ": unknown key " << key;
        }
    }
    finish();
    return cases;
}

// Collects every payload_cases*.txt in FEROK_VECTORS_DIR. Directory iteration order is
// unspecified, so the paths are sorted to give the cases a stable order.
std::vector<Case> allCases() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(FEROK_VECTORS_DIR)) {
        std::string n = e.path().filename().string();
        if (n.starts_with("payload_cases") && n.ends_with(".txt")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Case> all;
    for (const auto& f : files) {
        std::vector<Case> c = loadCases(f);
        all.insert(all.end(), c.begin(), c.end());
    }
    return all;
}

// Cuts long strings to 200 bytes plus "..." so failure messages stay readable with megabyte
// manifests.
std::string printable(std::string_view s) {
    if (s.size() > 200) return std::string(s.substr(0, 200)) + "...";
    return std::string(s);
}

TEST(CanonicalManifestPayload, ConformanceCases) {
    std::vector<Case> cases = allCases();
    // Guards against an empty or misnamed vectors directory making the test pass with nothing
    // checked.
    ASSERT_GT(cases.size(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where + " " + c.name);
        Result<std::string> got = CanonicalManifestPayload(c.manifest);
        if (c.payload) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got.value(), *c.payload);
        } else {
            // On an unexpected success the produced payload is shown instead of an error.
            ASSERT_FALSE(got.ok()) << printable(got.value());
            EXPECT_EQ(got.error().message(), *c.error);
        }
    }
}

// For every case that reads as one value, the tree entry point must agree
// with the byte entry point, both on the tree as read and on that tree
// written out indented and read again.
TEST(CanonicalPayloadOf, AgreesWithCanonicalManifestPayload) {
    size_t checked = 0;
    for (const Case& c : allCases()) {
        Result<json::Document> doc = json::Document::parse(c.manifest);
        // Only text that the tree reading accepts with nothing but white space after it can be
        // compared; trailing-data and syntax cases have no tree.
        if (!doc.ok() || !doc.value().onlyWhiteSpaceFollows()) continue;
        SCOPED_TRACE(c.where + " " + c.name);
        ++checked;
        Result<std::string> fromTree = CanonicalPayloadOf(doc.value().root());
        Result<std::string> fromBytes = CanonicalManifestPayload(c.manifest);
        // The streamed digest must agree too, both on success and on the error message.
        Result<crypto::Digest> digest = CanonicalManifestPayloadDigest(c.manifest);
        ASSERT_EQ(fromTree.ok(), fromBytes.ok());
        ASSERT_EQ(digest.ok(), fromTree.ok());
        if (fromTree.ok()) {
            EXPECT_EQ(fromTree.value(), fromBytes.value());
            EXPECT_EQ(digest.value(), crypto::sha256(fromTree.value()));
        } else {
            EXPECT_EQ(fromTree.error().message(), fromBytes.error().message());
            EXPECT_EQ(digest.error().message(), fromTree.error().message());
        }

        // Indenting deep trees costs quadratic bytes; the deep cases are
        // covered by the first comparison.
        if (c.manifest.size() > 10000) continue;
        // Writing the tree indented and reading it again checks that white space and layout never
        // change the payload.
        std::string written;
        ASSERT_TRUE(json::writeIndented(doc.value().root(), written).ok());
        Result<std::string> reread = CanonicalManifestPayload(written);
        ASSERT_EQ(reread.ok(), fromTree.ok()) << printable(written);
        if (reread.ok()) {
            EXPECT_EQ(reread.value(), fromTree.value());
        } else {
            EXPECT_EQ(reread.error().message(), fromTree.error().message());
        }
    }
    // Keeps the filter above from silently skipping almost every case.
    EXPECT_GT(checked, 100u);
}

// The digest is taken from pieces gathered into 64 KiB, long ones passed on
// whole: payloads whose brackets, separators and long strings fall on and
// around the boundaries.
TEST(CanonicalManifestPayloadDigest, PieceBoundaries) {
    // pad moves where the long "b" string begins, so its start and end fall at different offsets
    // around each 64 KiB boundary.
    for (size_t pad : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}}) {
        // Lengths just below, at and at twice 65536 bytes, so the long string either fits in one
        // piece or must be passed on whole.
        for (size_t len : {size_t{65500}, size_t{65520}, size_t{65530}, size_t{65536}, size_t{131072}}) {
            SCOPED_TRACE(std::to_string(pad) + "/" + std::to_string(len));
            std::string escapes;
            // len / 6 copies of the two-byte escape \n, e.g. 10922 copies (21844 bytes) for len
            // 65536; the escape stays two bytes in the payload, so the nested string lands at a
            // shifted boundary.
            for (size_t i = 0; i < len / 6; ++i) escapes += "\\n";
            std::string m = R"({"integrity":{},"a":")" + std::string(pad, 'p') + R"(","b":[")" +
                            std::string(len - pad, 'x') + R"(",[],{}],"c":[[[")" + escapes +
                            R"("]]],"d":{"e":["q\u0001"]}})";
            Result<std::string> payload = CanonicalManifestPayload(m);
            Result<crypto::Digest> digest = CanonicalManifestPayloadDigest(m);
            ASSERT_TRUE(payload.ok() && digest.ok());
            EXPECT_EQ(digest.value(), crypto::sha256(payload.value()));
        }
    }
}

// The signer's path: a read manifest gets its integrity block replaced;
// the payload of the result must not depend on that block.
TEST(CanonicalPayloadOf, IgnoresReplacedIntegrity) {
    // The old integrity holds a number, which would be refused elsewhere; being inside the
    // integrity member, it is never looked at.
    Result<json::Document> parsed = json::Document::parse(R"({"b":["x"],"integrity":{"old":1},"a":"é"})");
    ASSERT_TRUE(parsed.ok());
    json::Document& doc = parsed.value();
    json::Value block = doc.makeObject({{"algorithm", doc.makeString("ed25519")},
                                        {"key_id", doc.makeString("ns:0011")},
                                        {"payload_sha256", doc.makeString("abc")},
                                        {"signature", doc.makeString("sig")}});
    // Replaces the integrity member of a copy; the original root keeps its old block.
    json::Value signedManifest = doc.withMember(doc.root(), "integrity", block);

    Result<std::string> before = CanonicalPayloadOf(doc.root());
    Result<std::string> after = CanonicalPayloadOf(signedManifest);
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_TRUE(after.ok()) << after.error().message();
    // Members sorted by name bytes, the é kept as raw UTF-8, no white space and no integrity.
    EXPECT_EQ(before.value(), R"({"a":"é","b":["x"]})");
    EXPECT_EQ(after.value(), before.value());

    std::string written;
    ASSERT_TRUE(json::writeIndented(signedManifest, written).ok());
    // A trailing line feed is white space, so it must not change the payload or cause
    // trailing-data refusal.
    Result<std::string> reread = CanonicalManifestPayload(written + "\n");
    ASSERT_TRUE(reread.ok()) << reread.error().message();
    EXPECT_EQ(reread.value(), before.value());
}

// Trees built directly can hold what parsed text cannot, such as a NUL in a string, ill-formed
// UTF-8 and repeated names, so these cases reach checks text never reaches.
TEST(CanonicalPayloadOf, MadeTrees) {
    json::Document doc;
    struct Case {
        const char* name;
        json::Value tree;
        const char* want;  // payload, or the error message after "error: "
    };
    // One empty object shared as the integrity value of most cases; its content never reaches the
    // payload.
    json::Value integrity = doc.makeObject({});
    const Case cases[] = {
        {"not an object", doc.makeString("x"), "error: manifest must be an object"},
        {"no integrity", doc.makeObject({{"a", doc.makeString("b")}}), "error: manifest integrity is missing"},
        {"only integrity", doc.makeObject({{"integrity", json::Value::null()}}), "{}"},
        {"made text escaped",
         doc.makeObject({{"integrity", integrity}, {"s", doc.makeString(std::string_view("\"\x01\\\n\0", 5))}}),
         R"({"s":"\"\u0001\\\n\u0000"})"},
        {"ill-formed name",
         doc.makeObject({{"integrity", integrity}, {"\xff", doc.makeString("x")}}), "error: invalid UTF-8"},
        {"ill-formed name is met before its value",
         doc.makeObject({{"integrity", integrity}, {"\xff", json::Value::boolean(true)}}), "error: invalid UTF-8"},
        {"ill-formed text",
         doc.makeObject({{"integrity", integrity}, {"a", doc.makeString("\xc0\xaf")}}), "error: invalid UTF-8"},
        {"ill-formed text inside the integrity member is not looked at",
         doc.makeObject({{"integrity", doc.makeString("\xff")}, {"a", doc.makeString("b")}}), R"({"a":"b"})"},
        {"bool", doc.makeObject({{"integrity", integrity}, {"a", json::Value::boolean(false)}}),
         "error: manifest may only contain objects, arrays and strings"},
        {"duplicate made names: last wins",
         doc.makeObject({{"integrity", integrity}, {"a", json::Value::null()}, {"a", doc.makeString("2")}}),
         R"({"a":"2"})"},
    };
    // A want starting "error: " expects a failure whose message is the rest; any other want is the
    // exact payload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> got = CanonicalPayloadOf(c.tree);
        std::string_view want = c.want;
        if (want.starts_with("error: ")) {
            ASSERT_FALSE(got.ok()) << got.value();
            EXPECT_EQ(got.error().message(), want.substr(7));
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got.value(), want);
        }
    }
}

TEST(CanonicalManifestPayload, EveryErrorHasItsReason) {
    // 10001 unclosed arrays: the depth limit is met before the text ends, so the error is
    // kTooDeep, not an EOF error.
    std::string deep = "{\"integrity\":{},\"x\":";
    for (int i = 0; i < 10001; ++i) deep += "[";
    struct Case {
        std::string manifest, err;
        Reason reason;
    } cases[] = {
        {"", "EOF", Reason::kSyntax},
        {"{\"integrity\":", "unexpected EOF", Reason::kSyntax},
        {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", Reason::kSyntax},
        {deep, "exceeded max depth", Reason::kTooDeep},
        {"{\"integrity\":{}} {}", "trailing JSON value", Reason::kTrailingData},
        {"[]", "manifest must be an object", Reason::kNotAnObject},
        {"{\"a\":\"b\"}", "manifest integrity is missing", Reason::kIntegrityMissing},
        {"{\"integrity\":{},\"a\":null}", "manifest may only contain objects, arrays and strings",
         Reason::kForbiddenValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Result<std::string> got = CanonicalManifestPayload(c.manifest);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.err);
        EXPECT_EQ(ReasonOf(got.error()), c.reason);
    }
    // A built tree with an ill-formed string is refused with kInvalidUtf8, a Reason none of the
    // text cases above produce.
    json::Document doc;
    Result<std::string> made = CanonicalPayloadOf(
        doc.makeObject({{"integrity", doc.makeObject({})}, {"a", doc.makeString("\xff")}}));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(ReasonOf(made.error()), Reason::kInvalidUtf8);
}

// The signer's reading: the first value only, the last of repeated names,
// and the payload with an empty integrity object in place.
TEST(PayloadToSign, ReadsAsTheSignerReads) {
    // Gives every case a non-empty namespace so the signer's reading gets past its namespace
    // check.
    const std::string ns = R"("metadata":{"publisher":{"id":"acme"}})";
    struct Case {
        std::string manifest, want;  // the payload, or the error
        // kOk marks a case expected to succeed; want is then the payload instead of a message.
        Reason reason = Reason::kOk;
    } cases[] = {
        {"{" + ns + "}", "{" + ns + "}"},
        {"{" + ns + R"(,"integrity":[1,true]})", "{" + ns + "}"},
        {"{" + ns + R"(,"a":"1","a":"2"} trailing)", R"({"a":"2",)" + ns + "}"},
        {"{" + ns + R"(,"s":"\ud800)" "\xff" R"("})", "{" + ns + ",\"s\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
        {"", "manifest is not a JSON object: EOF", Reason::kSyntax},
        {"{", "manifest is not a JSON object: unexpected EOF", Reason::kSyntax},
        {"\"x\"", "manifest is not a JSON object: cannot store a JSON string as an object", Reason::kNotAnObject},
        {"7", "manifest is not a JSON object: cannot store a JSON number as an object", Reason::kNotAnObject},
        {"null", "manifest metadata.publisher.id (the namespace) is missing", Reason::kNamespaceMissing},
        {R"({"metadata":{"publisher":{"id":""}}})", "manifest metadata.publisher.id (the namespace) is missing",
         Reason::kNamespaceMissing},
        {"{" + ns + R"(,"n":1})", "manifest may only contain objects, arrays and strings", Reason::kForbiddenValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        // PayloadToSign is ReadManifest in kSign mode; only its payload is compared here.
        Result<std::string> got = PayloadToSign(c.manifest);
        if (c.reason == Reason::kOk) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got.value(), c.want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.want);
            EXPECT_EQ(ReasonOf(got.error()), c.reason);
        }
    }
}

// The signer's payload is the payload of the tree with an empty integrity
// object put in, with the same errors, for every conformance case, and the
// signed text derived from it is what writeIndented gives for the tree
// with the integrity block put in.
TEST(SigningPayloadOf, AgreesWithTheTreeWithAnEmptyIntegrity) {
    // 64 'f' characters stand in a hex-shaped payload_sha256 so the block has realistic lengths.
    const std::string sha(64, 'f');
    // The key_id holds '<', '&' and U+2028 so WriteSignedManifest must escape them exactly as
    // writeIndented does.
    const IntegrityBlock block{"Ed25519", "ns<&>\xe2\x80\xa8:0123456789abcdef", sha, "s-_"};
    for (const Case& c : allCases()) {
        Result<json::Document> parsed = json::Document::parse(c.manifest);
        // Only parsed objects give a signing payload; other roots have nothing to compare.
        if (!parsed.ok() || !parsed.value().root().isObject()) continue;
        SCOPED_TRACE(c.where + " " + c.name);
        json::Document& doc = parsed.value();
        const json::Value root = doc.root();
        Result<SigningPayload> got = SigningPayloadOf(root);
        // The expected payload is the tree with an empty integrity object put in, since
        // CanonicalPayloadOf refuses a manifest with no integrity member.
        Result<std::string> want = CanonicalPayloadOf(doc.withMember(root, "integrity", doc.makeObject({})));
        ASSERT_EQ(got.ok(), want.ok());
        if (!got.ok()) {
            EXPECT_EQ(got.error().message(), want.error().message());
            continue;
        }
        EXPECT_EQ(got.value().bytes(), want.value());

        const json::Value integrity = doc.makeObject({{"algorithm", doc.makeString(block.algorithm)},
                                                      {"key_id", doc.makeString(block.keyId)},
                                                      {"payload_sha256", doc.makeString(block.payloadSha256)},
                                                      {"signature", doc.makeString(block.signature)}});
        std::string indented;
        ASSERT_TRUE(json::writeIndented(doc.withMember(root, "integrity", integrity), indented).ok());
        StringSink sink;
        ASSERT_TRUE(WriteSignedManifest(got.value(), block, sink).ok());
        // WriteSignedManifest ends with one line feed that writeIndented does not add.
        EXPECT_EQ(sink.data(), indented + "\n");
    }
}

TEST(WriteSignedManifest, IntegrityAtItsSortedPlace) {
    const IntegrityBlock block{"Ed25519", "a<b:00", "ff", "sig"};
    const std::string kBlock =
        "\"integrity\": {\n    \"algorithm\": \"Ed25519\",\n    \"key_id\": \"a\\u003cb:00\",\n"
        "    \"payload_sha256\": \"ff\",\n    \"signature\": \"sig\"\n  }";
    struct Case {
        const char* name;
        std::string manifest;
        std::string want;
    };
    const Case cases[] = {
        {"only member", "{}", "{\n  " + kBlock + "\n}\n"},
        {"old block replaced", R"({"integrity":{"algorithm":1}})", "{\n  " + kBlock + "\n}\n"},
        {"first", R"({"j":"x","k":{}})", "{\n  " + kBlock + ",\n  \"j\": \"x\",\n  \"k\": {}\n}\n"},
        {"middle", R"({"z":[],"a":"<"})", "{\n  \"a\": \"\\u003c\",\n  " + kBlock + ",\n  \"z\": []\n}\n"},
        {"last", R"({"h":[[],{}]})", "{\n  \"h\": [\n    [],\n    {}\n  ],\n  " + kBlock + "\n}\n"},
        {"last, after an old block", R"({"integrity":"x","a":"1"})", "{\n  \"a\": \"1\",\n  " + kBlock + "\n}\n"},
        {"a name that is a prefix sorts first", R"({"integrityx":"1","integ":"2"})",
         "{\n  \"integ\": \"2\",\n  " + kBlock + ",\n  \"integrityx\": \"1\"\n}\n"},
        {"'<' sorts before '=' though escaped", R"({"=":"1","<":"2"})",
         "{\n  \"\\u003c\": \"2\",\n  \"=\": \"1\",\n  " + kBlock + "\n}\n"},
        {"escapes and separators in text", "{\"a\":\"\\t\\\"\\u0001\xe2\x80\xa8&\"}",
         "{\n  \"a\": \"\\t\\\"\\u0001\\u2028\\u0026\",\n  " + kBlock + "\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<json::Document> doc = json::Document::parse(c.manifest);
        ASSERT_TRUE(doc.ok());
        Result<SigningPayload> payload = SigningPayloadOf(doc.value().root());
        ASSERT_TRUE(payload.ok()) << payload.error().message();
        StringSink sink;
        ASSERT_TRUE(WriteSignedManifest(payload.value(), block, sink).ok());
        EXPECT_EQ(sink.data(), c.want);
    }
}

TEST(SigningPayloadOf, GrowsBeyondItsHint) {
    // Each ill-formed byte becomes three bytes of U+FFFD: the payload is
    // larger than the text it was read from.
    const std::string text = "{\"a\":\"" + std::string(3 << 20, '\xff') + "\"}";
    Result<json::Document> doc = json::Document::parse(text);
    ASSERT_TRUE(doc.ok());
    // The size hint is the text length, smaller than the payload, so the buffer must grow past it
    // without losing bytes.
    Result<SigningPayload> got = SigningPayloadOf(doc.value().root(), text.size());
    ASSERT_TRUE(got.ok());
    // An empty integrity member is spliced in after the opening brace because
    // CanonicalManifestPayload requires one; it is left out of the payload.
    Result<std::string> want = CanonicalManifestPayload(text.substr(0, 1) + "\"integrity\":{}," + text.substr(1));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got.value().bytes(), want.value());
    EXPECT_EQ(got.value().bytes().size(), 3 * (size_t{3} << 20) + 8);
}


// The direct reading gives, in every mode, what the tree gives: the same
// payload, integrity place, namespace and integrity member, or the same
// error with the same reason.
void expectPathsAgree(std::string_view text) {
    // First the preflight: the direct and the tree readings must note the same findings, in order,
    // with the same offsets, paths and counts.
    const Preflight a = PreflightManifest(text);
    const Preflight b = PreflightManifestByTree(text);
    EXPECT_EQ(a.read, b.read);
    EXPECT_EQ(a.after, b.after);
    EXPECT_EQ(a.rootKind, b.rootKind);
    EXPECT_EQ(a.namespaceProblem, b.namespaceProblem);
    ASSERT_EQ(a.findings.size(), b.findings.size());
    for (size_t i = 0; i < a.findings.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.findings[i].kind, b.findings[i].kind);
        EXPECT_EQ(a.findings[i].offset, b.findings[i].offset);
        EXPECT_EQ(a.findings[i].what, b.findings[i].what);
        EXPECT_EQ(a.findings[i].path, b.findings[i].path);
        EXPECT_EQ(a.findings[i].count, b.findings[i].count);
    }
    // Noting at most two, both keep the first two and count the rest.
    const Preflight fewA = PreflightManifest(text, 2);
    const Preflight fewB = PreflightManifestByTree(text, 2);
    EXPECT_EQ(fewA.findings.size(), fewB.findings.size());
    EXPECT_EQ(fewA.findingsPast, fewB.findingsPast);
    EXPECT_EQ(fewA.findings.size() + fewA.findingsPast, a.findings.size());
    // The kept syntax error sits at another index than in the full list, so comparison stops
    // there.
    for (size_t i = 0; i < fewA.findings.size() && fewA.findings[i].kind != json::Finding::Kind::kSyntax; ++i) {
        EXPECT_EQ(fewA.findings[i].offset, a.findings[i].offset);
        EXPECT_EQ(fewA.findings[i].count, a.findings[i].count);
    }
    // Each mode has its own order of refusals, so all three are compared on every text.
    for (ManifestMode mode : {ManifestMode::kSign, ManifestMode::kPayload, ManifestMode::kVerify}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Result<ManifestRead> got = ReadManifest(text, mode);
        Result<ManifestRead> want = ReadManifestByTree(text, mode);
        ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
        if (!want.ok()) {
            EXPECT_EQ(got.error().message(), want.error().message());
            EXPECT_EQ(ReasonOf(got.error()), ReasonOf(want.error()));
            // The error offset must match too, not only message and Reason.
            EXPECT_EQ(got.error().offset(), want.error().offset());
            continue;
        }
        const ManifestRead& g = got.value();
        const ManifestRead& w = want.value();
        EXPECT_EQ(g.payload.bytes(), w.payload.bytes());
        EXPECT_EQ(g.payload.size, w.payload.size);
        // The recorded size must equal the bytes actually produced, not just the tree's value.
        EXPECT_EQ(g.payload.size, g.payload.bytes().size());
        EXPECT_EQ(g.payload.integrityAt, w.payload.integrityAt);
        EXPECT_EQ(g.ns, w.ns);
        EXPECT_EQ(g.integrity.isObject, w.integrity.isObject);
        EXPECT_EQ(g.integrity.members, w.integrity.members);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(g.integrity.fields[i], w.integrity.fields[i]) << i;
        // The piecewise digest must equal hashing the tree's payload in one piece.
        EXPECT_EQ(SigningPayloadDigest(g.payload), crypto::sha256(w.payload.bytes()));
    }
}

TEST(ReadManifest, DirectPathAgreesWithTheTree) {
    const std::string ns = R"("metadata":{"publisher":{"id":"acme"}})";
    // Texts covering repeats at several depths, repeated integrity members, non-string namespaces,
    // escapes in names, names around "integrity" in sort order, trailing text, truncation and
    // non-object roots.
    const std::string cases[] = {
        "{" + ns + "}",
        "{" + ns + R"(,"integrity":{"n":[1,true,null]},"z":"last"})",
        "{" + ns + R"(,"a":"1","a":"2","integrity":"x","j":{"b":"1","a":[]}})",
        R"({"z":"1",)" + ns + R"(,"b":{"y":"1","x":"2"},"a":[{"q":"1","p":"2"}]})",
        R"({"metadata":{"publisher":{"id":"old"}},"metadata":{"publisher":{"id":"new"}}})",
        R"({"metadata":{"publisher":{"id":"a\u0062\n"}},"x":"\u00e9\/\ud83d\ude00"})",
        R"({"metadata":{"publisher":{"id":""}}})",
        R"({"metadata":{"publisher":{"id":7}}})",
        R"({"metadata":{"publisher":[]}})",
        "{" + ns + R"(,"n":1})",
        "{" + ns + R"(,"n":[1],"n":"replaced"})",
        "{" + ns + R"(,"s":"\ud800"})",
        "{" + ns + R"(,"\u0061":"escaped name"})",
        "{" + ns + ",\"bad\":\"\xff\"}",
        "{" + ns + R"(,"integrityx":"1","integ":"2","i":"3"})",
        "{" + ns + R"(,"a":{"b":[0],"b":"kept"},"c":{"d":1,"d":{}}})",
        "{" + ns + R"(,"a":["s",{"t":"u"}],"z":{"y":[false]}})",
        R"({"a":[0],"b":"x"})",
        R"({"integrity":{},"x":[0]})",
        R"({"integrity":{},"x":["a",["b",[true]]]})",
        R"({"integrity":{},"x":[0],"x":"replaced"})",
        R"({"integrity":{},"x":{"y":[null]},"x":{"y":["z"]}})",
        R"({"integrity":[1,2],"v":"x"})",
        R"({"integrity":{},"a":[{"n":1}]})",
        R"([0])",
        R"({"integrity":{"algorithm":"Ed25519","key_id":"k","payload_sha256":"p","signature":"s"},)" + ns + "}",
        R"({"integrity":{"algorithm":1,"key_id":"k","x":"p"},)" + ns + "}",
        R"({"integrity":{"algorithm":"a","algorithm":"b"},)" + ns + "}",
        R"({"integrity":{"algorithm":"a"},"integrity":{"key_id":"b"},)" + ns + "}",
        R"({"b":{"d":{"f":"","e":""},"c":""},"a":{"z":{"y":{"x":"","w":""},"v":""},"u":""},)" + ns + "}",
        "{" + ns + R"(,"x":{"\"":"q","\\":"b","\u0001":"c","\"\"":"qq"}})",
        "{" + ns + R"(,"\n":"a name the canonical text escapes","\u0000":"","\"":""})",
        "{" + ns + R"(,"a":"1"} trailing)",
        "{" + ns + R"(,"x":{},"x":{"com.example.pings.lon4":"v4","co":"v5","com.example.pluginlez":"=y"}})",
        "{" + ns,
        "[]",
        "null",
        "",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        expectPathsAgree(c);
    }
    // Objects of two members out of order, eight deep, before the integrity
    // block: put in order when the text is walked, their size known from
    // their text; with a repeat dropped around them, from the walk.
    for (const std::string& around : {std::string("{\"b\":\"\",\"a\":"), std::string("{\"b\":\"1\",\"b\":\"\",\"a\":")}) {
        std::string nest = around;
        for (int d = 0; d < 8; ++d) nest += "{\"b\":\"\",\"a\":";
        nest += "\"\"";
        for (int d = 0; d < 9; ++d) nest += "}";
        SCOPED_TRACE(nest);
        // The same nest sits before and after the integrity member, so integrityAt is checked with
        // sorting needed on both sides.
        expectPathsAgree("{" + ns + ",\"a\":" + nest + ",\"integrity\":{},\"z\":" + nest + "}");
    }
    // Large objects inside others, canonical as written or not, in order or
    // not, with a repeat at the end and ill-formed text: their records and
    // members stay where they are.
    for (const char* space : {"", " "}) {
        for (bool shuffled : {false, true}) {
            std::string big = "{";
            for (int i = 0; i < 5000; ++i) {
                // 7919 is prime and does not divide 5000, so i * 7919 % 5000 visits each k exactly
                // once in a scrambled order.
                const int k = shuffled ? i * 7919 % 5000 : i;
                if (i != 0) big += ',';
                big += space;
                big += "\"k";
                // Adding 100000 gives every name six digits, so byte order matches numeric order.
                big += std::to_string(100000 + k);
                big += "\":";
                big += space;
                // k 0 and every multiple of 97 get an out-of-order two-member object; 97 * 89
                // exceeds 5000, so apart from 0 no k takes both branches.
                if (k % 97 == 0) {
                    big += "{\"b\":\"\",\"a\":[\"x\"]}";
                } else if (k % 89 == 0) {
                    // Out of order six deep: the outer ones are not copied
                    // again but put in order when the text is walked.
                    for (int d = 0; d < 6; ++d) big += "{\"z\":\"\",\"y\":";
                    big += "\"\"";
                    for (int d = 0; d < 6; ++d) big += ",\"a\":\"\"}";
                } else {
                    big += "\"v\"";
                }
            }
            // Three endings: a plain close, a repeat of k100003 that replaces its "v", and an
            // ill-formed byte becoming U+FFFD.
            for (const std::string& end : {std::string("}"), std::string(",\"k100003\":\"again\"}"),
                                           std::string(",\"bad\":\"\xff\"}")}) {
                SCOPED_TRACE(std::string(space) + (shuffled ? " shuffled" : "") + end);
                expectPathsAgree("{" + ns + ",\"integrity\":{},\"x\":{\"y\":" + big + end + "}}");
            }
        }
    }
    for (const Case& c : allCases()) {
        SCOPED_TRACE(c.where + " " + c.name);
        expectPathsAgree(c.manifest);
        // Each case again as the value of "x" in an object without integrity, so its content is
        // read nested rather than as the root.
        expectPathsAgree("{" + ns + ",\"x\":" + c.manifest + "}");
    }
}

}  // namespace
}  // namespace ferok::plugin
