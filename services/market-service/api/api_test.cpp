// The C++ interface as a service uses it: the reason of each refusal, the
// limits, and challenges that sign-challenge answers.

#include <ferok/plugin.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base64url/base64url.hpp"
#include "crypto/signing.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"
#include "plugin/plugin.hpp"
#include "testutil/testutil.hpp"
#include "testutil/weak_vectors.hpp"

namespace ferok::api {
namespace {

// Read once at static initialisation; the kSigned and kSigned2 literals below are matched against
// exact text in these files, such as the spacing `"signature": "`, `"id": "acme-tools"` and
// "Resizes images.", so the files and these tests must change together.
const std::string kSigned = testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key1.json");
const std::string kSigned2 = testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key2.json");
// The two publisher keys; kSigned verifies only under kKey1 and kSigned2 only under kKey2, which
// is what the rotation and wrong-key cases rely on.
const PublicKey kKey1 = testutil::keyBytes(testutil::kPub1);
const PublicKey kKey2 = testutil::keyBytes(testutil::kPub2);
// Expected KeyID results: the namespace, a colon, then sixteen hex digits; the part before the
// colon follows the namespace argument, as the empty-namespace case in Keys shows.
constexpr std::string_view kKeyId1 = "acme-tools:21fe31dfa154a261";
constexpr std::string_view kKeyId2 = "acme-tools:39f713d0a644253f";
// The lower-case hex SHA-256 of kSigned's canonical payload; BytesDigestAndLimit checks it by
// hashing CanonicalManifestPayload(kSigned) directly.
constexpr std::string_view kPayloadSha256 =
    "acb795b3f84dd35f5a366ed917165eaee9e63f15087c8f36d304de83e6150f66";

// kSigned with the first occurrence of from replaced by to.
std::string edited(std::string_view from, std::string_view to) {
    // Works on a copy, so kSigned stays intact for later cases; a missing `from` is reported as a
    // test failure and the text is returned unchanged rather than throwing.
    std::string s = kSigned;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// A namespace is expected by default, so callers pass options("") to test the case where none is
// named; a limit of 0 is passed through unchanged, which the verifier treats as its default.
VerifyOptions options(std::string_view ns = "acme-tools", size_t limit = kDefaultMaxManifestSize) {
    VerifyOptions o;
    o.expectedNamespace = ns;
    o.maxManifestSize = limit;
    return o;
}

// Sets only acceptAnyNamespace, leaving expectedNamespace empty, because setting both is refused
// as an invalid argument.
VerifyOptions anyNamespace() {
    VerifyOptions o;
    o.acceptAnyNamespace = true;
    return o;
}

// Takes the 86 characters that follow the first `"signature": "`, so it depends on the file's
// exact spacing; 86 is the unpadded base64url length of a 64-byte signature (64 × 8 = 512 bits,
// over 6 bits per character, rounded up).
std::string signatureOf(const std::string& manifest) {
    const std::string key = "\"signature\": \"";
    const size_t at = manifest.find(key) + key.size();
    return manifest.substr(at, 86);
}

// Each refusal must give both its Reason and its exact message, so any change to error wording
// makes this test fail.
TEST(VerifyManifest, ReasonOfEachRefusal) {
    ASSERT_FALSE(kSigned.empty());
    // The signature is edited as text, so each edited manifest still has a well-formed
    // 86-character field.
    const std::string sig = signatureOf(kSigned);
    std::string flipped = sig;
    // Swapping A and B changes only the first character, keeping the field 86 valid base64url
    // characters, so the case reaches signature verification and fails as kBadSignature rather
    // than kMalformedSignature.
    flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
    // The brackets are never closed, yet the expected reason is kTooDeep, not kSyntax, so the
    // depth limit trips while nesting before the reader reaches the end of the input.
    const std::string tooDeep = R"({"integrity":{},"a":)" + std::string(10001, '[');

    // Several rows fix the order of checks: a small-order key with no namespace still fails as
    // kInvalidArgument, so options are checked before the key; a namespace edited to match the
    // expected one still fails as kWrongNamespace against the key_id; a limit of exactly
    // kSigned.size() passes while one byte less fails as kTooLarge.
    struct Case {
        std::string name, manifest;
        PublicKey key;
        VerifyOptions options;
        Reason reason;
        std::string message;
    } cases[] = {
        {"as signed", kSigned, kKey1, options(), Reason::kOk, ""},
        {"any namespace, asked for", kSigned, kKey1, anyNamespace(), Reason::kOk, ""},
        {"no namespace expected: refused whatever the manifest", kSigned, kKey1, options(""),
         Reason::kInvalidArgument,
         "no expected namespace: name the namespace the manifest must belong to, or accept any "
         "namespace explicitly"},
        {"no namespace expected, before the key", kSigned, testutil::keyBytes("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
         options(""), Reason::kInvalidArgument,
         "no expected namespace: name the namespace the manifest must belong to, or accept any "
         "namespace explicitly"},
        {"a zero limit: the default one", kSigned, kKey1, options("acme-tools", 0), Reason::kOk, ""},
        {"both a namespace and any namespace", kSigned, kKey1,
         VerifyOptions{"acme-tools", true, kDefaultMaxManifestSize}, Reason::kInvalidArgument,
         "both an expected namespace and any namespace: name the namespace the manifest must belong to, or "
         "accept any namespace, not both"},
        {"an empty namespace and any namespace: any", kSigned, kKey1, VerifyOptions{"", true, 0}, Reason::kOk, ""},
        {"exactly at the limit", kSigned, kKey1, options("acme-tools", kSigned.size()), Reason::kOk, ""},
        {"one byte over the limit", kSigned, kKey1, options("acme-tools", kSigned.size() - 1),
         Reason::kTooLarge,
         "manifest is too large (more than " + std::to_string(kSigned.size() - 1) + " bytes)"},
        {"empty", "", kKey1, options(), Reason::kSyntax, "EOF"},
        {"cut short", kSigned.substr(0, 100), kKey1, options(), Reason::kSyntax, "unexpected EOF"},
        {"too deep", tooDeep, kKey1, options(), Reason::kTooDeep, "exceeded max depth"},
        {"trailing data", kSigned + "{}", kKey1, options(), Reason::kTrailingData,
         "trailing data at line 44, column 1 (after manifest)"},
        {"a name twice", "{\"a\": \"x\", \"a\": \"x\", " + kSigned.substr(1), kKey1, options(),
         Reason::kDuplicateName, "duplicate member name \"a\" at line 1, column 12 (in manifest.a)"},
        {"ill-formed UTF-8", edited("Resizes images.", "Resiz\xffs images."), kKey1, options(),
         Reason::kInvalidUtf8,
         "invalid UTF-8 byte 0xff in string at line 2, column 24 (in manifest.description)"},
        {"a lone surrogate", edited("Resizes images.", "Resiz\\udfffs images."), kKey1, options(),
         Reason::kLoneSurrogate,
         "lone surrogate \\udfff in string at line 2, column 24 (in manifest.description)"},
        {"an array", "[" + kSigned + "]", kKey1, options(), Reason::kNotAnObject,
         "manifest must be an object"},
        {"not signed", R"({"metadata":{"publisher":{"id":"acme-tools"}}})", kKey1, options(),
         Reason::kIntegrityMissing, "manifest integrity is missing"},
        {"a number", edited("\"entry\": {", "\"n\": 1, \"entry\": {"), kKey1, options(),
         Reason::kForbiddenValue, "manifest may only contain objects, arrays and strings"},
        {"no namespace", edited("\"id\": \"acme-tools\"", "\"name\": \"acme-tools\""), kKey1, options(),
         Reason::kNamespaceMissing, "manifest metadata.publisher.id (the namespace) is missing"},
        {"integrity with an extra member", edited("\"algorithm\"", "\"note\": \"\", \"algorithm\""),
         kKey1, options(), Reason::kIntegrityMalformed,
         "manifest integrity has members other than algorithm, key_id, payload_sha256 and "
         "signature"},
        {"another algorithm", edited("\"Ed25519\"", "\"Ed448\""), kKey1, options(),
         Reason::kUnsupportedAlgorithm, "manifest integrity.algorithm is not Ed25519"},
        {"another namespace", edited("\"id\": \"acme-tools\"", "\"id\": \"acme-toolz\""), kKey1, options("acme-toolz"),
         Reason::kWrongNamespace,
         "manifest was signed for another namespace (integrity.key_id does not match "
         "metadata.publisher.id)"},
        {"another key", kSigned, kKey2, options(), Reason::kWrongKey,
         "manifest was signed with another key (integrity.key_id does not match the public key)"},
        {"upper-case digest", edited(kPayloadSha256, "ACB795B3F84DD35F5A366ED917165EAEE9E63F15087C8F36D304DE83E6150F66"), kKey1, options(),
         Reason::kMalformedDigest, "manifest integrity.payload_sha256 is not 64 lower-case hex digits"},
        {"changed after signing", edited("Resizes images.", "Resizes Images."), kKey1, options(),
         Reason::kPayloadMismatch, "manifest was changed after signing (payload_sha256 does not match)"},
        {"signature cut short", edited(sig, sig.substr(0, 85)), kKey1, options(),
         Reason::kMalformedSignature,
         "manifest integrity.signature is not an 86-character base64url signature"},
        {"signature edited", edited(sig, flipped), kKey1, options(), Reason::kBadSignature,
         "manifest signature does not verify"},
        {"another namespace expected", kSigned, kKey1, options("acme"),
         Reason::kNamespaceNotExpected, "manifest belongs to another namespace (metadata.publisher.id is \"acme-tools\", "
         "expected \"acme\")"},
    };
    // SCOPED_TRACE labels any failure with the case name, because all rows share the same
    // assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Verification> got = VerifyManifest(c.manifest, c.key, c.options);
        // Every accepting row uses kSigned and kKey1 with options that end up asking for that
        // namespace or for any namespace, so all of them must give identical results; keyIndex is
        // 0 because a single key counts as the first.
        if (c.reason == Reason::kOk) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value().keyId, kKeyId1);
            EXPECT_EQ(got.value().ns, "acme-tools");
            EXPECT_EQ(crypto::toHex(crypto::bytesView(got.value().payloadSha256)), kPayloadSha256);
            EXPECT_EQ(got.value().publicKey, kKey1);
            EXPECT_EQ(got.value().keyIndex, 0u);
        } else {
            // ASSERT stops the case here, so error() is never read on a success.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().reason(), c.reason);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

// Checks that the two payload functions agree with each other and with kPayloadSha256, on kSigned
// and on small hand-written manifests.
TEST(CanonicalManifestPayload, BytesDigestAndLimit) {
    Result<std::string> payload = CanonicalManifestPayload(kSigned);
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(crypto::toHex(crypto::bytesView(crypto::sha256(payload.value()))), kPayloadSha256);
    Result<Sha256Digest> digest = CanonicalManifestPayloadSha256(kSigned);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(crypto::toHex(crypto::bytesView(digest.value())), kPayloadSha256);

    // Worked example: the integrity member is dropped whatever its value, even null, the remaining
    // names are sorted (b before a becomes a before b) and all white space goes, so
    // {"b":"1","a":["x",{}],"integrity":null} becomes {"a":["x",{}],"b":"1"}.
    EXPECT_EQ(CanonicalManifestPayload(R"({"b":"1","a":["x",{}],"integrity":null})").value(),
              R"({"a":["x",{}],"b":"1"})");

    // {"integrity":{}} is 16 bytes (1 + 11 + 1 + 2 + 1), so a limit of 16 accepts it and 15
    // refuses it; this reader reports trailing text as "trailing JSON value", not with the line
    // and column that VerifyManifest gives.
    struct Case {
        std::string name, manifest;
        size_t limit;
        Reason reason;
        std::string message;
    } cases[] = {
        {"at the limit", "{\"integrity\":{}}", 16, Reason::kOk, ""},
        {"over it", "{\"integrity\":{}}", 15, Reason::kTooLarge,
         "manifest is too large (more than 15 bytes)"},
        {"a zero limit: the default one", "{\"integrity\":{}}", 0, Reason::kOk, ""},
        {"trailing data", "{\"integrity\":{}} {}", 100, Reason::kTrailingData, "trailing JSON value"},
        {"not JSON", "{\"integrity\"", 100, Reason::kSyntax, "unexpected EOF"},
        {"no integrity", "{}", 100, Reason::kIntegrityMissing, "manifest integrity is missing"},
        {"a boolean", R"({"integrity":{},"v":true})", 100, Reason::kForbiddenValue,
         "manifest may only contain objects, arrays and strings"},
    };
    // Both functions take the same input and limit and must fail with the same reason and message,
    // so the digest variant cannot skip a check the payload reader makes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> p = CanonicalManifestPayload(c.manifest, c.limit);
        Result<Sha256Digest> d = CanonicalManifestPayloadSha256(c.manifest, c.limit);
        // Every accepting row is {"integrity":{}}, whose payload with integrity removed is the
        // empty object.
        if (c.reason == Reason::kOk) {
            ASSERT_TRUE(p);
            ASSERT_TRUE(d);
            EXPECT_EQ(p.value(), "{}");
            EXPECT_EQ(d.value(), crypto::sha256("{}"));
        } else {
            ASSERT_FALSE(p);
            ASSERT_FALSE(d);
            EXPECT_EQ(p.error().reason(), c.reason);
            EXPECT_EQ(p.error().message(), c.message);
            EXPECT_EQ(d.error().reason(), c.reason);
            EXPECT_EQ(d.error().message(), c.message);
        }
    }
}

// KeyID takes the namespace as given, empty included, and ParsePublicKeyText inverts
// PublicKeyText.
TEST(Keys, TextAndIdentifier) {
    EXPECT_EQ(KeyID("acme-tools", kKey1), kKeyId1);
    // An empty namespace is not refused: the result is just a colon followed by the same suffix as
    // kKeyId1.
    EXPECT_EQ(KeyID("", kKey1), ":21fe31dfa154a261");
    EXPECT_EQ(PublicKeyText(kKey1), testutil::kPub1);

    // 43 characters of 6 bits give 258 bits for the 32 key bytes, so the two lowest bits of the
    // last character are unused; 'o' is base64url value 40 (101000) and 'p' is 41 (101001), which
    // sets one of those bits while still decoding to the same bytes.
    std::string nonCanonical = testutil::kPub1;  // the last character's free bits set
    ASSERT_EQ(nonCanonical.back(), 'o');
    nonCanonical.back() = 'p';
    // Surrounding white space is trimmed, but padding, inner spaces, set free bits and the
    // standard alphabet's '/' are all refused, and every refusal shares one reason and one
    // message.
    struct Case {
        std::string name, text;
        bool ok;
    } cases[] = {
        {"as printed", testutil::kPub1, true},
        {"white space around", " \t" + testutil::kPub1 + "\r\n", true},
        {"empty", "", false},
        {"one character short", testutil::kPub1.substr(1), false},
        {"padded", testutil::kPub1 + "=", false},
        {"space inside", testutil::kPub1.substr(0, 20) + " " + testutil::kPub1.substr(20), false},
        {"free bits set", nonCanonical, false},
        {"a seed's length of standard base64", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<PublicKey> key = ParsePublicKeyText(c.text);
        if (c.ok) {
            ASSERT_TRUE(key) << key.error().message();
            EXPECT_EQ(key.value(), kKey1);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().reason(), Reason::kMalformedPublicKey);
            EXPECT_EQ(key.error().message(),
                      "public key text must be the 43 characters of unpadded base64url that pubkey prints");
        }
    }
}

// The answer sign-challenge gives, in process, with the key of kSeed1.
std::string signChallengeText(const std::string& text) {
    // The seed is copied out of the key-sized buffer that keyBytes returns into a crypto::Seed.
    crypto::Seed seed;
    const auto s = testutil::keyBytes(testutil::kSeed1);
    std::copy(s.begin(), s.end(), seed.data());
    crypto::PrivateKey key;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions that return
    // void; a failure here still lets the test go on to report its own errors.
    EXPECT_TRUE(crypto::privateKeyFromSeed(seed, key));
    StringSink out;
    // Runs the command's own code in process, so the tests check the answer a publisher would
    // paste, byte for byte.
    ferok::Status st = cli::signChallenge(key, text, out);
    EXPECT_TRUE(st) << st.error().message();
    return out.data();
}

// One test follows a challenge from issue through the answer to verification, then checks how
// challenge text is parsed and that a namespace is required.
TEST(NewChallenge, FieldsFreshAndAnsweredBySignChallenge) {
    Result<Challenge> c = NewChallenge("acme-tools", kKey1);
    ASSERT_TRUE(c) << c.error().message();
    // text is just the base64url of bytes; the service shows text and keeps bytes for
    // VerifyChallenge.
    EXPECT_EQ(c.value().text, base64url::encode(c.value().bytes));
    // The five fields are the domain tag, the namespace, the key identifier, the public key text
    // and the issuer data, in that order.
    auto fields = plugin::SplitFields(c.value().bytes);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 5u);
    EXPECT_EQ((*fields)[0], kChallengeDomainTag);
    EXPECT_EQ((*fields)[1], "acme-tools");
    EXPECT_EQ((*fields)[2], kKeyId1);
    EXPECT_EQ((*fields)[3], testutil::kPub1);
    EXPECT_EQ((*fields)[4].size(), kChallengeIssuerDataSize);

    // Sixteen challenges with default issuer data must all differ; any repeat lowers the set's
    // size below 16.
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) seen.insert(NewChallenge("acme-tools", kKey1).value().bytes);
    EXPECT_EQ(seen.size(), 16u) << "issuer data repeats";

    const std::string answer = signChallengeText(c.value().text);
    // One byte longer than the 86-character signature text, and ParseSignatureText still accepts
    // it, as the as-printed row of VerifyChallenge's text cases also checks.
    ASSERT_EQ(answer.size(), 87u);
    Result<std::string> sig = ParseSignatureText(answer);
    ASSERT_TRUE(sig) << sig.error().message();
    Result<std::string> keyId = VerifyChallenge(c.value().bytes, sig.value(), kKey1, "acme-tools");
    ASSERT_TRUE(keyId) << keyId.error().message();
    EXPECT_EQ(keyId.value(), kKeyId1);

    // The text the site showed, decoded, is the challenge.
    Result<std::string> decoded = ParseChallengeText(" " + c.value().text + "==\n");
    // Unlike key and signature text, challenge text accepts surrounding white space and trailing
    // '=' padding.
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded.value(), c.value().bytes);
    // Empty, blank, off-alphabet and padding-only text all fail with the same reason and message.
    for (std::string bad : {"", "   ", "not*base64", "=="}) {
        SCOPED_TRACE(bad);
        Result<std::string> r = ParseChallengeText(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason(), Reason::kChallengeTextInvalid);
        EXPECT_EQ(r.error().message(), "challenge text must be the base64url text of a challenge");
    }

    // A challenge is issued for a namespace.
    Result<Challenge> empty = NewChallenge("", kKey1);
    // An empty namespace is refused before a challenge is made, so no challenge ever names none.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().reason(), Reason::kInvalidArgument);
    EXPECT_EQ(empty.error().message(), "ns is empty: a challenge is issued for a namespace");
}

TEST(NewChallenge, IssuerDataOfTheCaller) {
    const std::string nonce = "nonce-id=7f3a;expires=2026-12-18T00:00:00Z";
    // Caller-given issuer data replaces the generated data and is stored unchanged as the fifth
    // field.
    Result<Challenge> c = NewChallenge("acme-tools", kKey1, nonce);
    ASSERT_TRUE(c) << c.error().message();
    auto fields = plugin::SplitFields(c.value().bytes);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 5u);
    EXPECT_EQ((*fields)[4], nonce);
    // With the issuer data fixed, nothing else varies, so the bytes repeat exactly; the freshness
    // checked above comes only from the default issuer data.
    EXPECT_EQ(NewChallenge("acme-tools", kKey1, nonce).value().bytes, c.value().bytes) << "the same data, the same challenge";
    const std::string answer = signChallengeText(c.value().text);
    EXPECT_EQ(VerifyChallenge(c.value().bytes, ParseSignatureText(answer).value(), kKey1, "acme-tools").value(),
              kKeyId1);

    // Covers the smallest accepted size (1 byte), the largest (kChallengeMaxIssuerDataSize) and
    // one past it; the message names the bound as 1024 bytes.
    struct Case {
        std::string name;
        size_t size;
        Reason reason;
    } cases[] = {
        {"one byte", 1, Reason::kOk},
        {"the most", kChallengeMaxIssuerDataSize, Reason::kOk},
        {"one byte more than the most", kChallengeMaxIssuerDataSize + 1, Reason::kInvalidArgument},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Result<Challenge> got = NewChallenge("acme-tools", kKey1, std::string(k.size, 'x'));
        if (k.reason == Reason::kOk) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ((*plugin::SplitFields(got.value().bytes))[4], std::string(k.size, 'x'));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().reason(), k.reason);
            EXPECT_EQ(got.error().message(), "issuer data is longer than 1024 bytes");
        }
    }
}

TEST(VerifyChallenge, ReasonOfEachRefusal) {
    // A second challenge for a nearly identical namespace with the same key, answered properly,
    // isolates the namespace check.
    const Challenge c = NewChallenge("acme-tools", kKey1).value();
    const std::string sig = ParseSignatureText(signChallengeText(c.text)).value();
    std::string flipped = sig;
    // Flips the lowest bit of byte 10 of the raw signature; the length stays 64, so the refusal
    // must be kBadChallengeSignature, not the malformed one.
    flipped[10] ^= 1;
    const Challenge other = NewChallenge("acme-toolz", kKey1).value();
    const std::string otherSig = ParseSignatureText(signChallengeText(other.text)).value();
    // ns defaults to the expected namespace; only the "no namespace expected" row overrides it
    // with an empty string, placed after its message.
    struct Case {
        std::string name, challenge, signature;
        PublicKey key;
        Reason reason;
        std::string message;
        std::string ns = "acme-tools";
    } cases[] = {
        {"answered", c.bytes, sig, kKey1, Reason::kOk, ""},
        {"no namespace expected", c.bytes, sig, kKey1, Reason::kInvalidArgument,
         "no expected namespace: name the namespace the challenge was issued for", ""},
        {"answered, for another namespace", other.bytes, otherSig, kKey1, Reason::kChallengeForOtherNamespace,
         "challenge was issued for another namespace (its namespace is \"acme-toolz\", expected \"acme-tools\")"},
        {"for another namespace and key: the key first", other.bytes, otherSig, kKey2, Reason::kChallengeForOtherKey,
         "challenge was issued for a different public key"},
        {"not a challenge", c.text, sig, kKey1, Reason::kNotAChallenge,
         "message is not a publisher key challenge"},
        {"one byte more", c.bytes + "x", sig, kKey1, Reason::kNotAChallenge,
         "message is not a publisher key challenge"},
        {"another key", c.bytes, sig, kKey2, Reason::kChallengeForOtherKey,
         "challenge was issued for a different public key"},
        {"a short signature", c.bytes, sig.substr(1), kKey1, Reason::kMalformedChallengeSignature,
         "challenge signature must be 64 bytes"},
        {"another signature", c.bytes, flipped, kKey1, Reason::kBadChallengeSignature,
         "challenge signature does not verify"},
    };
    // The rows fix the order of checks: with kKey2 the other-namespace challenge fails as
    // kChallengeForOtherKey, so the key is compared before the namespace; passing the text instead
    // of the bytes, or one byte too many, fails as kNotAChallenge.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Result<std::string> s = VerifyChallenge(k.challenge, k.signature, k.key, k.ns);
        if (k.reason == Reason::kOk) {
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(s.value(), kKeyId1);
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().reason(), k.reason);
        EXPECT_EQ(s.error().message(), k.message);
    }

    // Signature text, unlike challenge text, refuses padding and must be exactly the 86
    // characters, apart from what the as-printed answer adds.
    struct TextCase {
        std::string name, text;
        bool ok;
    } texts[] = {
        {"as printed", signChallengeText(c.text), true},
        {"one character short", base64url::encode(sig).substr(1), false},
        {"padded", base64url::encode(sig) + "==", false},
        {"empty", "", false},
    };
    for (const TextCase& t : texts) {
        SCOPED_TRACE(t.name);
        Result<std::string> got = ParseSignatureText(t.text);
        if (t.ok) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got.value(), sig);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().reason(), Reason::kMalformedChallengeSignature);
            EXPECT_EQ(got.error().message(),
                      "signature text must be the 86-character unpadded base64url of 64 bytes");
        }
    }
}

// Every key and signature anyone could make is refused, whatever the call.
TEST(SealedChallenge, IssuedHereInTime) {
    // Exactly the smallest service key accepted; one byte less is refused below when sealing and
    // in the cases when verifying.
    const std::string serviceKey(kChallengeSealKeyMinSize, '\x11');
    // Expiry bound: a now equal to it is still in time, and one more is expired.
    constexpr std::int64_t notAfter = 1900000000;
    Result<Challenge> c = NewSealedChallenge("acme-tools", kKey1, serviceKey, notAfter);
    ASSERT_TRUE(c) << c.error().message();
    auto fields = plugin::SplitFields(c.value().bytes);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 5u);
    EXPECT_EQ((*fields)[4].size(), 57u);
    // sign-challenge answers it as any other challenge.
    Result<std::string> sig = ParseSignatureText(signChallengeText(c.value().text));
    // The sealed challenge is answered with the same signChallengeText as a plain one; only
    // verification needs the service key and the time.
    ASSERT_TRUE(sig) << sig.error().message();
    // The foreign-service row uses now 0, far before the bound, so its refusal comes from the seal
    // and not from expiry.
    struct Case {
        std::string name, serviceKey;
        std::int64_t now;
        Reason reason;
    } cases[] = {
        {"in time", serviceKey, notAfter, Reason::kOk},
        {"expired", serviceKey, notAfter + 1, Reason::kChallengeExpired},
        {"another service's", std::string(kChallengeSealKeyMinSize, '\x12'), 0, Reason::kChallengeNotIssuedHere},
        {"a short service key", serviceKey.substr(1), 0, Reason::kInvalidArgument},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Result<std::string> got = VerifySealedChallenge(c.value().bytes, sig.value(), kKey1, "acme-tools",
                                                        k.serviceKey, k.now);
        if (k.reason == Reason::kOk) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value(), kKeyId1);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().reason(), k.reason);
        }
    }
    // Issuing with a short service key fails with the same minimum as verifying.
    Result<Challenge> weak = NewSealedChallenge("acme-tools", kKey1, serviceKey.substr(1), notAfter);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().reason(), Reason::kInvalidArgument);
    EXPECT_EQ(weak.error().message(), "service key is shorter than 32 bytes");
}

TEST(WeakKeys, VectorsThroughTheCppInterface) {
    // Each row names its list, its inputs and the expected reason code, message and key
    // identifier; an empty file would pass vacuously, so it is asserted non-empty.
    const auto rows = testutil::loadWeakVectors(FEROK_WEAK_VECTORS);
    ASSERT_FALSE(rows.empty());
    for (const testutil::WeakVector& v : rows) {
        SCOPED_TRACE(v.list + ": " + v.name);
        Status got;
        std::string keyId;
        // Rows in neither public_keys nor manifests are treated as challenges, checked for the
        // test namespace.
        if (v.list == "public_keys") {
            auto key = ParsePublicKeyText(v.text);
            if (!key) got = key.error();
            else EXPECT_EQ(key.value(), v.publicKey);
        } else if (v.list == "manifests") {
            auto id = VerifyManifest(v.manifest, v.publicKey, anyNamespace());
            if (!id) got = id.error();
            else keyId = id.value().keyId;
        } else {
            auto id = VerifyChallenge(v.challenge, v.signature, v.publicKey, "acme-tools");
            if (!id) got = id.error();
            else keyId = id.value();
        }
        // Success is compared as reason code 0 with an empty message; keyId stays empty for
        // refused rows and for public-key rows, so their expected identifier must be empty.
        EXPECT_EQ(got.ok() ? 0 : static_cast<int>(got.error().reason()), v.reasonCode);
        EXPECT_EQ(got.ok() ? "" : got.error().message(), v.error);
        EXPECT_EQ(keyId, v.keyId);
        // No challenge is ever issued for a key that is refused.
        if (v.reasonCode == static_cast<int>(Reason::kWeakPublicKey)) {
            // Each row refused for a weak public key must also keep NewChallenge from issuing for
            // that key, with the same message.
            auto c = NewChallenge("acme-tools", v.publicKey);
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().reason(), Reason::kWeakPublicKey);
            EXPECT_EQ(c.error().message(), v.error);
        }
    }
}

// A service holding a publisher's old and new keys verifies what either
// signed and learns which one did.
// A refusal of the strict reading carries its byte offset in the
// manifest, through every call that reads one strictly; the others carry
// kNoOffset.
TEST(VerifyManifest, RefusalsCarryTheirOffset) {
    // The ring holds only kKey1, the key kSigned was signed with, while the single-key call uses
    // kKey2.
    Keyring ring;
    ASSERT_TRUE(ring.Add(kKey1));
    // Offsets are byte positions in the manifest text: in "{\n  \"a\": x}" the x is byte 9 (brace
    // 0, line feed 1, two spaces, "a" at 4 to 6, colon 7, space 8); in {"b":"","a":"","b":""} the
    // second "b" opens at 15; a manifest cut at 100 bytes fails at its end, 100.
    struct Case {
        std::string name, manifest;
        Reason reason;
        std::size_t offset;
    } cases[] = {
        {"not JSON", "{\n  \"a\": x}", Reason::kSyntax, 9},
        {"a name twice", R"({"b":"","a":"","b":""})", Reason::kDuplicateName, 15},
        {"cut short", kSigned.substr(0, 100), Reason::kSyntax, 100},
        {"signed", kSigned, Reason::kOk, kNoOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the three failing rows the strict reading fails first, so all three calls report the
        // same reason and offset whatever the key.
        Result<Verification> one = VerifyManifest(c.manifest, kKey2, options());
        Result<Verification> keyring = VerifyManifest(c.manifest, ring, options());
        Result<IntegrityPeek> peek = PeekIntegrity(c.manifest);
        if (c.reason == Reason::kOk) {
            // Verified by the keyring, refused by the other key at no place.
            EXPECT_TRUE(keyring);
            EXPECT_TRUE(peek);
            ASSERT_FALSE(one);
            EXPECT_EQ(one.error().reason(), Reason::kWrongKey);
            EXPECT_EQ(one.error().offset(), kNoOffset);
            continue;
        }
        // error() is only called here on failing rows; the signed row continued above.
        for (const Error& e : {one.error(), keyring.error(), peek.error()}) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.offset(), c.offset);
        }
    }
    // An Error built directly, not by the strict reading, carries kNoOffset.
    EXPECT_EQ(Error(Reason::kSyntax, "x").offset(), kNoOffset);
}

TEST(Keyring, RotationAcrossTwoKeys) {
    Keyring ring;
    EXPECT_EQ(ring.size(), 0u);
    // An empty ring is a caller error, not a wrong key.
    Result<Verification> none = VerifyManifest(kSigned, ring, options());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().reason(), Reason::kInvalidArgument);
    EXPECT_EQ(none.error().message(), "the keyring holds no public key");

    // With a single key in the ring the message is the one-key VerifyManifest's; with two it names
    // the count, as the retired case below shows.
    ASSERT_TRUE(ring.Add(kKey1));
    Result<Verification> onlyOld = VerifyManifest(kSigned2, ring, options());
    ASSERT_FALSE(onlyOld);
    EXPECT_EQ(onlyOld.error().reason(), Reason::kWrongKey);
    EXPECT_EQ(onlyOld.error().message(),
              "manifest was signed with another key (integrity.key_id does not match the public key)");

    ASSERT_TRUE(ring.Add(kKey2));
    EXPECT_EQ(ring.size(), 2u);
    struct Case {
        std::string name, manifest;
        std::string_view keyId;
        PublicKey key;
        size_t index;
    } cases[] = {
        {"signed with the old key", kSigned, kKeyId1, kKey1, 0},
        {"signed with the new key", kSigned2, kKeyId2, kKey2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Verification> got = VerifyManifest(c.manifest, ring, options());
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value().keyId, c.keyId);
        // keyIndex is the key's position in the ring in the order of Add: 0 for kKey1, 1 for
        // kKey2.
        EXPECT_EQ(got.value().keyIndex, c.index);
        EXPECT_EQ(got.value().publicKey, c.key);
        EXPECT_EQ(got.value().ns, "acme-tools");
        EXPECT_EQ(got.value().payloadSha256, CanonicalManifestPayloadSha256(c.manifest).value());
    }

    // Retired: the old key is no longer in the ring.
    Keyring rotated;
    ASSERT_TRUE(rotated.Add(kKey2));
    // Flipping the low bit of the first byte gives a key that Add accepts and whose identifier
    // matches neither signed manifest, so the ring holds two keys, neither of them kSigned's.
    PublicKey third = kKey1;
    third[0] ^= 1;
    ASSERT_TRUE(rotated.Add(third));
    Result<Verification> retired = VerifyManifest(kSigned, rotated, options());
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().reason(), Reason::kWrongKey);
    EXPECT_EQ(retired.error().message(),
              "manifest was signed with a key not in the keyring (integrity.key_id matches none of its 2 "
              "public keys)");
    // Namespace changed after signing with a key of the ring.
    Result<Verification> moved =
        VerifyManifest(edited("\"id\": \"acme-tools\"", "\"id\": \"acme-toolz\""), ring, options("acme-toolz"));
    // The ring still holds kKey1 and kKey2; the edited namespace no longer matches the one in
    // key_id, so the refusal is kWrongNamespace even though the expected namespace matches.
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().reason(), Reason::kWrongNamespace);
    // Any other refusal is VerifyManifest's with one key.
    Result<Verification> changed = VerifyManifest(edited("Resizes images.", "Resizes Images."), ring, options());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().reason(), Reason::kPayloadMismatch);
    Result<Verification> otherNs = VerifyManifest(kSigned2, ring, options("acme"));
    ASSERT_FALSE(otherNs);
    EXPECT_EQ(otherNs.error().reason(), Reason::kNamespaceNotExpected);

    // Add refuses a small-order key and the ring stays at two keys.
    Status weak = ring.Add(testutil::keyBytes("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().reason(), Reason::kWeakPublicKey);
    EXPECT_EQ(weak.error().message(), "public key is of small order: no signature by it proves anything");
    EXPECT_EQ(ring.size(), 2u) << "a refused key was kept";

    // A moved-to ring keeps the keys.
    Keyring moved2 = std::move(ring);
    EXPECT_EQ(moved2.size(), 2u);
}

// The integrator's guide's rotation, through the C++ layer: add the new
// key, both verify; remove the old one, its uploads are refused.
TEST(Keyring, RotationAsDocumented) {
    // Both manifests verify while both keys are in the ring.
    Keyring ring;
    ASSERT_TRUE(ring.Add(kKey1));
    ASSERT_TRUE(ring.Add(kKey2));
    for (const std::string* m : {&kSigned, &kSigned2}) EXPECT_TRUE(VerifyManifest(*m, ring, options()));
    // Remove shifts later keys down: kKey2 becomes index 0.
    ASSERT_TRUE(ring.Remove(kKey1));
    EXPECT_EQ(ring.size(), 1u);
    Result<Verification> old = VerifyManifest(kSigned, ring, options());
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().reason(), Reason::kWrongKey);
    Result<Verification> current = VerifyManifest(kSigned2, ring, options());
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ(current.value().keyIndex, 0u);
    EXPECT_EQ(current.value().publicKey, kKey2);

    // Removing a key that is gone fails, names the key in its public-key text and leaves the ring
    // as it was.
    Status again = ring.Remove(kKey1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().reason(), Reason::kInvalidArgument);
    EXPECT_EQ(again.error().message(), "the keyring holds no such public key (" + testutil::kPub1 + ")");
    EXPECT_EQ(ring.size(), 1u);
}

// The namespace a service looked up, returned by value: options hold a
// copy, never a view of the temporary (AddressSanitizer would report the
// read after it is gone).
std::string lookupNamespace() { return std::string("acme-") + std::string("tools"); }

TEST(VerifyOptions, OwnTheirNamespace) {
    VerifyOptions o;
    // The temporary from lookupNamespace dies at the end of this statement; the test only passes
    // if the options kept their own copy.
    o.expectedNamespace = lookupNamespace();
    // Memory the temporary's was is reused before the verification.
    std::vector<std::string> churn(64, std::string(32, 'x'));
    Result<Verification> got = VerifyManifest(kSigned, kKey1, o);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value().ns, "acme-tools");

    // The options outlive the string they were filled from.
    VerifyOptions kept;
    {
        // The options are filled from "acme-toolz" and ns is then changed and destroyed; the
        // refusal below shows the options kept the value at assignment.
        std::string ns = "acme-toolz";
        kept.expectedNamespace = ns;
        ns.assign("acme-tools");
    }
    Result<Verification> other = VerifyManifest(kSigned, kKey1, kept);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().reason(), Reason::kNamespaceNotExpected);
}

// The key looked up by the identifier the manifest names, in the same
// reading; what the lookup answers decides the refusal.
TEST(VerifyManifestWithLookup, TheKeyOfTheServicesStore) {
    // One options object for every call; it is changed near the end to check the order of
    // refusals.
    VerifyOptions options;
    options.expectedNamespace = "acme-tools";
    std::string askedId, askedNs;
    int calls = 0;
    // A factory of lookups: each returns the given answer, records the identifier and namespace it
    // was asked about, and writes out only when it reports kFound.
    auto store = [&](KeyLookupResult answer, const PublicKey& key) {
        // answer and key are captured by value so each lookup keeps its own; the counter and the
        // recorded arguments are shared by reference.
        return [&, answer, key](std::string_view keyId, std::string_view ns, PublicKey& out) {
            ++calls;
            askedId = keyId;
            askedNs = ns;
            if (answer == KeyLookupResult::kFound) out = key;
            return answer;
        };
    };
    // kSigned2 is asked for under kKeyId2 and the test namespace, and the result reports index 0,
    // as a single key would.
    auto v = VerifyManifestWithLookup(kSigned2, store(KeyLookupResult::kFound, kKey2), options);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(askedId, kKeyId2);
    EXPECT_EQ(askedNs, "acme-tools");
    EXPECT_EQ(v.value().keyId, kKeyId2);
    EXPECT_EQ(v.value().publicKey, kKey2);
    EXPECT_EQ(v.value().keyIndex, 0u);
    EXPECT_EQ(v.value().payloadSha256, VerifyManifest(kSigned2, kKey2, options).value().payloadSha256);

    // A found key must also match the identifier asked for: returning kKey2 for kSigned, signed
    // with kKey1, is still kWrongKey; not found is kWrongKey, and a failing store is kInternal.
    struct Case {
        const char* name;
        KeyLookupResult answer;
        PublicKey key;
        Reason want;
    } cases[] = {
        {"not in the store", KeyLookupResult::kNotFound, kKey1, Reason::kWrongKey},
        {"the store failing", KeyLookupResult::kFailed, kKey1, Reason::kInternal},
        {"a key of another identifier", KeyLookupResult::kFound, kKey2, Reason::kWrongKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = VerifyManifestWithLookup(kSigned, store(c.answer, c.key), options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason(), c.want);
    }
    // An exception leaves the lookup as a failure of the store.
    auto thrown = VerifyManifestWithLookup(
        kSigned, [](std::string_view, std::string_view, PublicKey&) -> KeyLookupResult { throw std::runtime_error("down"); },
        options);
    // The thrown exception is caught inside VerifyManifestWithLookup and reported as kInternal,
    // not rethrown.
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().reason(), Reason::kInternal);
    EXPECT_EQ(thrown.error().message(), "the key lookup failed");
    // Refused before a key is needed: the store is not asked.
    calls = 0;
    // The namespace is checked before the key is looked up, so this refusal must leave calls at 0.
    options.expectedNamespace = "other-publisher";
    auto other = VerifyManifestWithLookup(kSigned, store(KeyLookupResult::kFound, kKey1), options);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().reason(), Reason::kNamespaceNotExpected);
    EXPECT_EQ(calls, 0);
}

TEST(PeekIntegrity, WhatTheBlockNamesUnverified) {
    // ns, keyId and algorithm default to empty so refusing rows need not give them.
    struct Case {
        std::string name, manifest;
        size_t limit;
        Reason reason;
        std::string message, ns = "", keyId = "", algorithm = "";
    } cases[] = {
        {"as signed", kSigned, kDefaultMaxManifestSize, Reason::kOk, "", "acme-tools", std::string(kKeyId1), "Ed25519"},
        {"the new key's", kSigned2, kDefaultMaxManifestSize, Reason::kOk, "", "acme-tools", std::string(kKeyId2), "Ed25519"},
        {"changed after signing: still read, not verified", edited("Resizes images.", "Resizes Images."),
         kDefaultMaxManifestSize, Reason::kOk, "", "acme-tools", std::string(kKeyId1), "Ed25519"},
        {"another algorithm: named as written", edited("\"Ed25519\"", "\"Ed448\""), kDefaultMaxManifestSize,
         Reason::kOk, "", "acme-tools", std::string(kKeyId1), "Ed448"},
        {"a key id of another namespace", edited(kKeyId1, "evil:21fe31dfa154a261"), kDefaultMaxManifestSize,
         Reason::kOk, "", "acme-tools", "evil:21fe31dfa154a261", "Ed25519"},
        {"over the limit", kSigned, kSigned.size() - 1, Reason::kTooLarge,
         "manifest is too large (more than " + std::to_string(kSigned.size() - 1) + " bytes)"},
        {"a zero limit: the default one", kSigned, 0, Reason::kOk, "", "acme-tools", std::string(kKeyId1), "Ed25519"},
        {"a name twice: the strict reading", "{\"a\": \"x\", \"a\": \"x\", " + kSigned.substr(1),
         kDefaultMaxManifestSize, Reason::kDuplicateName,
         "duplicate member name \"a\" at line 1, column 12 (in manifest.a)"},
        {"not signed", R"({"metadata":{"publisher":{"id":"acme-tools"}}})", kDefaultMaxManifestSize,
         Reason::kIntegrityMissing, "manifest integrity is missing"},
        {"no namespace", edited("\"id\": \"acme-tools\"", "\"name\": \"acme-tools\""), kDefaultMaxManifestSize,
         Reason::kNamespaceMissing, "manifest metadata.publisher.id (the namespace) is missing"},
        {"a member missing", edited("\"key_id\"", "\"key-id\""), kDefaultMaxManifestSize,
         Reason::kIntegrityMalformed, "manifest integrity.key_id is missing or not a string"},
        {"an extra member", edited("\"algorithm\"", "\"note\": \"\", \"algorithm\""), kDefaultMaxManifestSize,
         Reason::kIntegrityMalformed,
         "manifest integrity has members other than algorithm, key_id, payload_sha256 and signature"},
    };
    // PeekIntegrity checks the strict reading, the size limit and the block's shape, but not the
    // hash, the algorithm value or whether key_id fits the namespace; those rows succeed and
    // report what is written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<IntegrityPeek> got = PeekIntegrity(c.manifest, c.limit);
        if (c.reason == Reason::kOk) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value().ns, c.ns);
            EXPECT_EQ(got.value().keyId, c.keyId);
            EXPECT_EQ(got.value().algorithm, c.algorithm);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().reason(), c.reason);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

TEST(Result, WrongAccessSaysWhat) {
    // A refusal whose reason is kWrongKey, used to check the text of the exception.
    Result<Verification> refused = VerifyManifest(kSigned, kKey2, options());
    ASSERT_FALSE(refused);
    // value() on a refusal throws BadResultAccess, whose text joins the reason text, its number
    // and the full message.
    try {
        (void)refused.value();
        FAIL() << "value() of a refusal returned";
    } catch (const BadResultAccess& e) {
        EXPECT_STREQ(e.what(),
                     "ferok::api::Result::value() called on a refusal: manifest was signed with another key "
                     "(reason 15): manifest was signed with another key (integrity.key_id does not match the "
                     "public key)");
    }
    Result<Verification> ok = VerifyManifest(kSigned, kKey1, options());
    ASSERT_TRUE(ok);
    // error() on a success also throws.
    EXPECT_THROW((void)ok.error(), BadResultAccess);
    // A default-constructed Status is a success, so its error() throws too.
    EXPECT_THROW((void)Status().error(), BadResultAccess);
}

TEST(Reasons, StableNumbersAndTexts) {
    // The numbers and texts must not change; values outside the enumeration, such as 36 and -1,
    // give "unknown reason".
    struct Case {
        Reason reason;
        int number;
        std::string_view text;
    } cases[] = {
        {Reason::kOk, 0, "ok"},
        {Reason::kTooLarge, 1, "manifest is too large"},
        {Reason::kPayloadMismatch, 17, "manifest was changed after signing"},
        {Reason::kNamespaceNotExpected, 20, "manifest belongs to another namespace"},
        {Reason::kMalformedPublicKey, 26, "public key text is malformed"},
        {Reason::kInternal, 30, "internal error"},
        {Reason::kWeakPublicKey, 31, "public key is of small order or not canonical"},
        {Reason::kWeakSignature, 32, "signature has a small-order R or an unreduced S"},
        {Reason::kChallengeForOtherNamespace, 33, "challenge was issued for another namespace"},
        {Reason::kChallengeNotIssuedHere, 34, "challenge was not issued here"},
        {Reason::kChallengeExpired, 35, "challenge has expired"},
        {static_cast<Reason>(36), 36, "unknown reason"},
        {static_cast<Reason>(-1), -1, "unknown reason"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(static_cast<int>(c.reason), c.number);
        EXPECT_EQ(ReasonText(c.reason), c.text);
    }
    // Version() returns the same string as the build's version macro.
    EXPECT_STREQ(Version(), FEROK_PLUGIN_VERSION_STRING);
}

TEST(Reasons, NamesAndClasses) {
    // An unknown value has an empty name and the class kUnknown.
    struct Case {
        Reason reason;
        std::string_view name;
        ReasonClass cls;
    } cases[] = {
        {Reason::kOk, "OK", ReasonClass::kOk},
        {Reason::kPayloadMismatch, "PAYLOAD_MISMATCH", ReasonClass::kUpload},
        {Reason::kMalformedChallengeSignature, "MALFORMED_CHALLENGE_SIGNATURE", ReasonClass::kUpload},
        {Reason::kInvalidArgument, "INVALID_ARGUMENT", ReasonClass::kCaller},
        {Reason::kBufferTooSmall, "BUFFER_TOO_SMALL", ReasonClass::kCaller},
        {Reason::kOutOfMemory, "OUT_OF_MEMORY", ReasonClass::kLibrary},
        {Reason::kInternal, "INTERNAL", ReasonClass::kLibrary},
        {Reason::kChallengeExpired, "CHALLENGE_EXPIRED", ReasonClass::kUpload},
        {static_cast<Reason>(36), "", ReasonClass::kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        EXPECT_EQ(ReasonName(c.reason), c.name);
        EXPECT_EQ(ClassOf(c.reason), c.cls);
    }
}

// The C++ enumerators are the documented ones: each row of the guide's
// reason table names one, defined in <ferok/plugin.hpp> as its C code.
TEST(Reasons, EnumeratorsAsDocumented) {
    // Both files are read as text; the test passes only if the guide's table and the header agree
    // with the code.
    const std::string guide = testutil::readAll(FEROK_INTEGRATOR_GUIDE);
    const std::string header = testutil::readAll(FEROK_CPP_HEADER);
    // Matches each table row of the form: line feed, pipe, number, pipe, the C name in backticks,
    // pipe, the C++ enumerator in backticks, pipe; the three groups are the number, the name after
    // FEROK_R_ and the enumerator.
    const std::regex row(R"(\n\| (\d+) \| `FEROK_R_([A-Z0-9_]+)` \| `(k[A-Za-z0-9]+)` \|)");
    int rows = 0;
    // rows counts the matches, so the row numbers must run 0, 1, 2 and on in table order with no
    // gap or repeat.
    for (std::sregex_iterator it(guide.begin(), guide.end(), row), end; it != end; ++it) {
        SCOPED_TRACE((*it)[3].str());
        // The name after FEROK_R_ must be the ReasonName of that number.
        EXPECT_EQ(std::stoi((*it)[1]), rows);
        EXPECT_EQ((*it)[2].str(), ReasonName(static_cast<Reason>(rows)));
        // The header must hold an enumerator line indented four spaces, set to its C code and
        // ending in a comma.
        EXPECT_NE(header.find("    " + (*it)[3].str() + " = FEROK_R_" + (*it)[2].str() + ","), std::string::npos)
            << "not an enumerator of ferok::api::Reason";
        ++rows;
    }
    // The table must end at kChallengeExpired, so a reason added to the enum without a row makes
    // this fail.
    EXPECT_EQ(rows, static_cast<int>(Reason::kChallengeExpired) + 1);
}

}  // namespace
}  // namespace ferok::api
