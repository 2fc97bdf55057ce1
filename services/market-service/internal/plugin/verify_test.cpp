/*
 * Tests manifest and challenge verification. Each test builds or loads a signed manifest, changes
 * one thing in its text or its integrity block, and checks that VerifyManifest returns the exact
 * message and Reason for that fault. blockFor builds a valid block from first principles:
 * canonical payload, SHA-256 digest, then an Ed25519 signature over a domain prefix plus the raw
 * digest. Mutated copies of that block are rendered by blockText and wrapped by manifestOf.
 * Fixtures under FEROK_TESTDATA_DIR give a manifest written by the real signer, and the tests
 * check that single-byte edits, duplicates, bad UTF-8 and namespace requests against it are
 * refused. Smaller tables cover the size limit, ParsePublicKeyText and VerifyChallenge, each case
 * running under SCOPED_TRACE.
 */
#include "plugin/verify.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "base64url/base64url.hpp"
#include "crypto/signing.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "testutil/testutil.hpp"

namespace ferok::plugin {
namespace {

using testutil::kPub1;
using testutil::kPub2;
using testutil::kSeed1;
using testutil::kSeed2;
using testutil::readAll;

// Reduces a Result of any value type to a Status that keeps only the error, so challenge cases can
// be checked the same way whatever VerifyChallenge returns on success.
template <typename T>
Status toStatus(const Result<T>& r) {
    // An empty Status means success; on failure the Result's error is carried over.
    return r ? Status() : Status(r.error());
}

// Raw public key bytes for the printed texts kPub1 and kPub2, used as the verifying key in the
// case tables and compared with ParsePublicKeyText's output.
const auto kKey1 = testutil::keyBytes(kPub1);
const auto kKey2 = testutil::keyBytes(kPub2);

// Derives the Ed25519 private key from a printed seed and signs message, returning the raw
// signature bytes as a string. EXPECT_TRUE only records a failure, so the helper still returns and
// the case that used it fails later.
std::string sign(const std::string& seedText, std::string_view message) {
    crypto::Seed seed;
    const auto s = testutil::keyBytes(seedText);
    // The decoded seed text is copied straight into the fixed-size crypto::Seed.
    std::copy(s.begin(), s.end(), seed.data());
    crypto::PrivateKey key;
    EXPECT_TRUE(crypto::privateKeyFromSeed(seed, key));
    auto sig = crypto::sign(key, message);
    EXPECT_TRUE(sig);
    // The raw 64 signature bytes go back as a string so callers can base64url-encode them or pass
    // them unchanged as a challenge signature.
    return std::string(crypto::bytesView(sig.value()));
}

// ---- manifests ----

// An integrity block's four values.
struct Block {
    // The block's members in the order blockText writes them, which is also sorted order.
    std::string algorithm, keyId, payloadSha256, signature;
};

// The block sign-manifest would give the manifest {body} for the key,
// worked out here from the definitions rather than with the signer.
Block blockFor(const std::string& body, const std::string& ns, const std::string& seed,
               const std::string& pub) {
    // The digest is taken over the manifest with an empty integrity object in its place. The block
    // cannot contain its own digest.
    auto payload = CanonicalManifestPayload("{" + body + ",\"integrity\":{}}");
    EXPECT_TRUE(payload) << payload.error().message();
    // The 32 raw digest bytes: their hex goes into payload_sha256, while the raw bytes, not the
    // hex, follow the prefix in the signed message.
    const std::string digest(crypto::bytesView(crypto::sha256(payload.value())));
    // The signed message is "ferok-plugin-manifest/v1\n" followed by the raw digest. The "without
    // the prefix" and "over the hex digest" cases each break exactly one part of this.
    return {"Ed25519", KeyID(ns, testutil::keyBytes(pub)), crypto::toHex(digest),
            base64url::encode(sign(seed, "ferok-plugin-manifest/v1\n" + digest))};
}

// Splices the values in without JSON escaping, so a test can put any malformed value into a block.
// The values of a good block are hex, base64url and key ids, which need no escaping.
std::string blockText(const Block& b) {
    return R"({"algorithm":")" + b.algorithm + R"(","key_id":")" + b.keyId +
           R"(","payload_sha256":")" + b.payloadSha256 + R"(","signature":")" + b.signature +
           R"("})";
}

// body is a comma-separated list of members without braces; integrity is always appended as the
// last member.
std::string manifestOf(const std::string& body, const std::string& integrity) {
    return "{" + body + ",\"integrity\":" + integrity + "}";
}

// s with its first occurrence of from replaced by to; from must be there.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    // A missing from records a test failure and returns s unchanged, so the case then runs on the
    // untampered text.
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The smallest body these tests sign: namespace "acme" under metadata.publisher.id, a name and one
// file.
const std::string kBody =
    R"("metadata":{"publisher":{"id":"acme"}},"name":"hello","files":[{"path":"bin/hello"}])";

// Each manifest is wrong in just one way, and verification must name that one fault rather than a
// later or an earlier one.
TEST(VerifyManifest, OneReasonPerFault) {
    const Block good = blockFor(kBody, "acme", kSeed1, kPub1);
    const std::string changedBody =
        R"("metadata":{"publisher":{"id":"acme"}},"name":"hellO","files":[{"path":"bin/hello"}])";
    const std::string addedBody = kBody + R"(,"extra":"x")";
    const std::string otherNsBody =
        R"("metadata":{"publisher":{"id":"other"}},"name":"hello","files":[{"path":"bin/hello"}])";

    // The digest now matches the changed body, so the payload check passes and the stale signature
    // is what gets caught.
    Block added = good;  // digest of the new tree, signature of the old
    added.payloadSha256 = blockFor(addedBody, "acme", kSeed1, kPub1).payloadSha256;
    // key_id and digest are both consistent with namespace "other", but the signature still covers
    // the acme digest, so only the signature check can refuse it.
    Block otherNsRekeyed = good;  // namespace moved, key_id and digest made to match
    otherNsRekeyed.keyId = KeyID("other", kKey1);
    otherNsRekeyed.payloadSha256 = blockFor(otherNsBody, "other", kSeed1, kPub1).payloadSha256;
    Block algorithm = good;
    // A lower-case spelling of the algorithm must be refused, because the name is compared
    // exactly.
    algorithm.algorithm = "ed25519";
    Block truncated = good;
    // Leaves 85 characters, one short of the required 86.
    truncated.signature.pop_back();
    Block padded = good;
    // Still 86 characters, but '=' is not in the base64url alphabet.
    padded.signature.back() = '=';
    // 86 characters carry 516 bits for 512, so a canonical last character has an index that is a
    // multiple of 16. Setting bit 0 therefore always changes it, e.g. 'Q' (16) becomes 'R' (17),
    // while the decoded bytes stay the same.
    Block spareBits = good;  // the same 64 bytes, spelt with a spare low bit set
    {
        constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        char& last = spareBits.signature.back();
        last = kAlphabet[kAlphabet.find(last) | 1];
        // This decoder accepts both spellings, so refusing the altered one is left to the
        // verifier.
        ASSERT_EQ(base64url::decode(spareBits.signature), base64url::decode(good.signature));
    }
    Block upperHex = good;
    // Same digest in upper-case hex; it must be refused as malformed, not as a mismatch.
    for (char& c : upperHex.payloadSha256) c = static_cast<char>(std::toupper(c));
    Block shortHex = good;
    shortHex.payloadSha256.pop_back();
    Block zeroDigest = good;
    // Well-formed hex that is not the digest, so this one reaches the payload comparison.
    zeroDigest.payloadSha256 = std::string(64, '0');
    Block unprefixed = good;  // the digest signed without the prefix
    // The same digest the good block holds, recomputed so that it can be signed without the
    // prefix.
    const std::string rawDigest(
        crypto::bytesView(crypto::sha256(CanonicalManifestPayload(manifestOf(kBody, "{}")).value())));
    unprefixed.signature = base64url::encode(sign(kSeed1, rawDigest));
    Block hexSigned = good;  // the hex text signed instead of the raw digest
    // Signs the prefix followed by the 64 hex characters instead of the 32 raw bytes.
    hexSigned.signature = base64url::encode(sign(kSeed1, "ferok-plugin-manifest/v1\n" + good.payloadSha256));
    Block noKeyDigits = good;
    // A key_id with only the namespace and no digits after it.
    noKeyDigits.keyId = "acme";

    // 9000 nested arrays, each closed: deep, but under the depth limit.
    std::string deep = kBody + ",\"deep\":";
    for (int i = 0; i < 9000; ++i) deep += "[";
    for (int i = 0; i < 9000; ++i) deep += "]";
    // 10000 opening brackets that are never closed. The depth limit must fire before the end of
    // input is reached, or the error would be "unexpected EOF".
    std::string tooDeep = kBody + ",\"deep\":";
    for (int i = 0; i < 10000; ++i) tooDeep += "[";

    const std::string keyReason =
        "manifest was signed with another key (integrity.key_id does not match the public key)";
    const std::string nsReason =
        "manifest was signed for another namespace (integrity.key_id does not match "
        "metadata.publisher.id)";
    const std::string changed = "manifest was changed after signing (payload_sha256 does not match)";
    const std::string badSig = "manifest signature does not verify";
    const std::string sigText = "manifest integrity.signature is not an 86-character base64url signature";
    const std::string hexText = "manifest integrity.payload_sha256 is not 64 lower-case hex digits";
    const std::string notString = " is missing or not a string";
    const std::string signedText = manifestOf(kBody, blockText(good));
    // manifestOf emits a single line, so the first byte after the signed text sits at the 1-based
    // column size+1.
    const std::string trailing =
        "trailing data at line 1, column " + std::to_string(signedText.size() + 1) + " (after manifest)";

    // The table also pins down the order of checks. A forbidden value is reported before a missing
    // namespace, and a missing integrity block is reported before a forbidden value.
    struct Case {
        std::string name, manifest;
        std::array<uint8_t, 32> key;
        std::string err;  // empty: verifies
        Reason reason = Reason::kOk;
    } cases[] = {
        {"as signed", manifestOf(kBody, blockText(good)), kKey1, ""},
        {"reformatted, reordered, escaped",
         "\r\n { \"integrity\" : {\"signature\":\"" + good.signature + "\",\"payload_sha256\":\"" +
             good.payloadSha256 + "\",\"key_id\":\"\\u0061cme:" + good.keyId.substr(5) +
             "\",\"algorithm\":\"Ed25519\"},\n\"files\":[{\"path\":\"bin\\/hello\"}],"
             "\"name\":\"hel\\u006co\",\"metadata\":{\"publisher\":{\"id\":\"acme\"}}}\n\n",
         kKey1, ""},
        {"deep but within the limit",
         manifestOf(deep, blockText(blockFor(deep, "acme", kSeed1, kPub1))), kKey1, ""},
        // the manifest itself
        {"a changed member", manifestOf(changedBody, blockText(good)), kKey1, changed, Reason::kPayloadMismatch},
        {"a member added, digest recomputed", manifestOf(addedBody, blockText(added)), kKey1, badSig, Reason::kBadSignature},
        {"trailing data", signedText + "{}", kKey1, trailing, Reason::kTrailingData},
        {"trailing comma", signedText + ",", kKey1, trailing, Reason::kTrailingData},
        {"trailing white space", signedText + " \r\n\t", kKey1, ""},
        {"cut short", manifestOf(kBody, blockText(good)).substr(0, 60), kKey1, "unexpected EOF", Reason::kSyntax},
        {"empty", "", kKey1, "EOF", Reason::kSyntax},
        {"not an object", "[" + manifestOf(kBody, blockText(good)) + "]", kKey1,
         "manifest must be an object", Reason::kNotAnObject},
        {"too deep", "{" + tooDeep, kKey1, "exceeded max depth", Reason::kTooDeep},
        {"a number", manifestOf(kBody + ",\"n\":1", blockText(good)), kKey1,
         "manifest may only contain objects, arrays and strings", Reason::kForbiddenValue},
        {"a number and no namespace: the number first", manifestOf(R"("n":[true])", blockText(good)), kKey1,
         "manifest may only contain objects, arrays and strings", Reason::kForbiddenValue},
        {"a number and no integrity: the integrity first", "{" + kBody + ",\"n\":null}", kKey1,
         "manifest integrity is missing", Reason::kIntegrityMissing},
        {"no integrity", "{" + kBody + "}", kKey1, "manifest integrity is missing", Reason::kIntegrityMissing},
        {"no namespace", manifestOf(R"("name":"hello")", blockText(good)), kKey1,
         "manifest metadata.publisher.id (the namespace) is missing", Reason::kNamespaceMissing},
        {"empty namespace", manifestOf(R"("metadata":{"publisher":{"id":""}})", blockText(good)),
         kKey1, "manifest metadata.publisher.id (the namespace) is missing", Reason::kNamespaceMissing},
        // the integrity block's shape
        {"integrity null", manifestOf(kBody, "null"), kKey1, "manifest integrity is not an object", Reason::kIntegrityMalformed},
        {"integrity a string", manifestOf(kBody, "\"" + good.signature + "\""), kKey1,
         "manifest integrity is not an object", Reason::kIntegrityMalformed},
        {"integrity an array", manifestOf(kBody, "[" + blockText(good) + "]"), kKey1,
         "manifest integrity is not an object", Reason::kIntegrityMalformed},
        {"integrity empty", manifestOf(kBody, "{}"), kKey1, "manifest integrity.algorithm" + notString, Reason::kIntegrityMalformed},
        {"key_id a number",
         manifestOf(kBody, R"({"algorithm":"Ed25519","key_id":1,"payload_sha256":"","signature":""})"),
         kKey1, "manifest integrity.key_id" + notString, Reason::kIntegrityMalformed},
        {"no payload_sha256",
         manifestOf(kBody, R"({"algorithm":"x","key_id":"","signature":""})"), kKey1,
         "manifest integrity.payload_sha256" + notString, Reason::kIntegrityMalformed},
        {"signature null",
         manifestOf(kBody, R"({"algorithm":"x","key_id":"","payload_sha256":"","signature":null})"),
         kKey1, "manifest integrity.signature" + notString, Reason::kIntegrityMalformed},
        {"an extra member",
         manifestOf(kBody, blockText(good).substr(0, blockText(good).size() - 1) + ",\"note\":\"\"}"),
         kKey1,
         "manifest integrity has members other than algorithm, key_id, payload_sha256 and signature",
         Reason::kIntegrityMalformed},
        // its values
        {"wrong algorithm", manifestOf(kBody, blockText(algorithm)), kKey1,
         "manifest integrity.algorithm is not Ed25519", Reason::kUnsupportedAlgorithm},
        {"another key", manifestOf(kBody, blockText(good)), kKey2, keyReason, Reason::kWrongKey},
        {"signed by another key", manifestOf(kBody, blockText(blockFor(kBody, "acme", kSeed2, kPub2))),
         kKey1, keyReason, Reason::kWrongKey},
        {"key_id without its digits", manifestOf(kBody, blockText(noKeyDigits)), kKey1, keyReason, Reason::kWrongKey},
        {"another namespace", manifestOf(otherNsBody, blockText(good)), kKey1, nsReason, Reason::kWrongNamespace},
        {"another namespace, block made to match", manifestOf(otherNsBody, blockText(otherNsRekeyed)),
         kKey1, badSig, Reason::kBadSignature},
        {"upper-case digest", manifestOf(kBody, blockText(upperHex)), kKey1, hexText, Reason::kMalformedDigest},
        {"short digest", manifestOf(kBody, blockText(shortHex)), kKey1, hexText, Reason::kMalformedDigest},
        {"another digest", manifestOf(kBody, blockText(zeroDigest)), kKey1, changed, Reason::kPayloadMismatch},
        {"truncated signature", manifestOf(kBody, blockText(truncated)), kKey1, sigText, Reason::kMalformedSignature},
        {"padded signature", manifestOf(kBody, blockText(padded)), kKey1, sigText, Reason::kMalformedSignature},
        {"signature with a spare bit set", manifestOf(kBody, blockText(spareBits)), kKey1, sigText,
         Reason::kMalformedSignature},
        {"signature without the prefix", manifestOf(kBody, blockText(unprefixed)), kKey1, badSig, Reason::kBadSignature},
        {"signature over the hex digest", manifestOf(kBody, blockText(hexSigned)), kKey1, badSig, Reason::kBadSignature},
    };
    // Every case verifies with AnyNamespace, so publisher.id is not matched against an expected
    // value here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key passed is the one to verify against. The "another key" case passes kKey2 over a
        // block signed with kSeed1.
        Result<std::string> got = VerifyManifest(c.manifest, c.key, VerifyOptions::AnyNamespace());
        if (c.err.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            // On success the verifier returns the key_id. The reformatted case escapes part of it
            // and skips the 5 characters of "acme:", so this also shows that the comparison is
            // done after unescaping.
            EXPECT_EQ(got.value(), "acme:21fe31dfa154a261");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.err);
            // The message is checked in full, and ReasonOf gives the machine-readable category of
            // the same error.
            EXPECT_EQ(ReasonOf(got.error()), c.reason);
        }
    }
}

// A manifest written by the signer tool must verify, and a one-byte edit anywhere must be refused.
TEST(VerifyManifest, WhatTheSignerWrote) {
    const std::string signedText = readAll(FEROK_TESTDATA_DIR "/verify/manifest.signed-key1.json");
    ASSERT_FALSE(signedText.empty());
    Result<std::string> got = VerifyManifest(signedText, kKey1, VerifyOptions::AnyNamespace());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value(), "acme-tools:21fe31dfa154a261");

    // One byte changed anywhere in a string is caught; which reason depends
    // on whether the byte was in the payload or in the block.
    struct Case {
        // from is located in the signed text and its first occurrence is replaced by to; err is
        // the message that edit must produce.
        std::string from, to, err;
    } cases[] = {
        {"\"MIT\"", "\"MIT \"", "manifest was changed after signing (payload_sha256 does not match)"},
        {"\"acme-tools:21fe", "\"acme-tools:21fF",
         "manifest was signed with another key (integrity.key_id does not match the public key)"},
        {"\"payload_sha256\": \"a", "\"payload_sha256\": \"b",
         "manifest was changed after signing (payload_sha256 does not match)"},
        {"\"signature\": \"0", "\"signature\": \"1", "manifest signature does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        // Each case edits a fresh copy, so the edits never pile up.
        std::string text = signedText;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        Result<std::string> r = VerifyManifest(text, kKey1, VerifyOptions::AnyNamespace());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.err);
    }
}

// Once the first verification has warmed the allocator, verifying small
// manifests takes no fresh memory from the kernel: no mapping made and
// none faulted in. (AddressSanitizer's allocator hands out fresh memory
// on purpose, so the count means nothing there.)
TEST(VerifyManifest, SmallManifestsTakeNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer allocator would give fresh pages on every call, so the fault count would say
    // nothing.
    GTEST_SKIP() << "AddressSanitizer's allocator quarantines what is freed";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Some compilers report AddressSanitizer through __has_feature instead of defining
    // __SANITIZE_ADDRESS__.
    GTEST_SKIP() << "AddressSanitizer's allocator quarantines what is freed";
#endif
#endif
    const std::string signedText = readAll(FEROK_TESTDATA_DIR "/verify/manifest.signed-key1.json");
    ASSERT_FALSE(signedText.empty());
    VerifyOptions options;
    // Verifies against an expected namespace, the path a caller would normally use.
    options.expectedNamespace = "acme-tools";
    // Sums minor and major page faults for the whole process, so a fault taken by any thread
    // counts against the budget.
    auto faults = [] {
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_minflt + ru.ru_majflt;
    };
    // Ten warm-up rounds let the allocator reach its steady state before counting starts.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(VerifyManifestWithKeys(signedText, std::span(&kKey1, 1), options));
    constexpr int kRounds = 500;
    const long before = faults();
    // 500 measured rounds. If each call mapped fresh memory it would fault at least once per call,
    // far above the budget of 50.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(VerifyManifestWithKeys(signedText, std::span(&kKey1, 1), options));
    // A mapping a call would take faults at least one page in each time.
    EXPECT_LT(faults() - before, kRounds / 10);
}

// Copies of one signed manifest (as sign-manifest wrote it), each changed
// so that some reader could take it for something other than what was
// signed: each is refused, with the one reason for its offence.
TEST(VerifyManifest, TamperedCopiesOfASignedManifest) {
    // The same signer-written fixture. The first assertion proves it verifies before any tampering
    // starts.
    const std::string s = readAll(FEROK_TESTDATA_DIR "/verify/manifest.signed-key1.json");
    ASSERT_TRUE(VerifyManifest(s, kKey1, VerifyOptions::AnyNamespace()));
    // The signature text expected in the fixture; the spare-bits case edits its tail.
    const std::string sig = "0vaCkrg2J2dR8YjjxOApXQF2hREz4uAwMHArrKnLuicWRPRv4_Dm_cAu9HZdZgRTaZfUxLPjldX09n3dBdVdDg";
    // Builds the " at line L, column C (...)" suffix that located errors carry.
    auto at = [](const std::string& where) { return " at line " + where; };
    struct Case {
        std::string name, manifest;
        std::string_view expectedNamespace;
        std::string err;  // empty: verifies
        Reason reason = Reason::kOk;
    } cases[] = {
        {"as signed", s, "", ""},
        {"as signed, its namespace asked for", s, "acme-tools", ""},
        {"a name before the signed one", replaced(s, "{\n", "{\n  \"name\": \"evil-plugin\",\n"), "",
         "duplicate member name \"name\"" + at("40, column 3 (in manifest.name)"), Reason::kDuplicateName},
        {"permissions before the signed ones",
         replaced(s, "{\n", "{\n  \"permissions\": [\"all\"],\n"), "",
         "duplicate member name \"permissions\"" + at("41, column 3 (in manifest.permissions)"),
         Reason::kDuplicateName},
        {"a second metadata with another publisher",
         replaced(s, "{\n", "{\n  \"metadata\": {\"publisher\": {\"id\": \"evil\"}},\n"), "",
         "duplicate member name \"metadata\"" + at("27, column 3 (in manifest.metadata)"),
         Reason::kDuplicateName},
        {"nested: a second publisher id", replaced(s, "\"display_name\"", "\"id\": \"evil\", \"display_name\""),
         "", "duplicate member name \"id\"" + at("36, column 7 (in manifest.metadata.publisher.id)"),
         Reason::kDuplicateName},
        {"inside integrity", replaced(s, "\"algorithm\"", "\"key_id\": \"evil:0\", \"algorithm\""), "",
         "duplicate member name \"key_id\"" + at("22, column 5 (in manifest.integrity.key_id)"),
         Reason::kDuplicateName},
        {"names equal only after unescaping",
         replaced(replaced(s, "\"name\":", "\"na\\u006de\":"), "{\n", "{\n  \"name\": \"evil-plugin\",\n"),
         "", "duplicate member name \"name\"" + at("40, column 3 (in manifest.name)"), Reason::kDuplicateName},
        {"a raw invalid byte", replaced(s, "Resizes images.", "Resizes image\xff"), "",
         "invalid UTF-8 byte 0xff in string" + at("2, column 32 (in manifest.description)"),
         Reason::kInvalidUtf8},
        {"a raw invalid byte in a name", replaced(s, "\"license\"", "\"licen\xc0\xaf" "e\""), "",
         "invalid UTF-8 byte 0xc0 in member name" + at("33, column 11 (in manifest.metadata)"),
         Reason::kInvalidUtf8},
        {"a lone high surrogate escape", replaced(s, "\"image\",", "\"image\\ud800\","), "",
         "lone surrogate \\ud800 in string" + at("29, column 13 (in manifest.metadata.keywords[0])"),
         Reason::kLoneSurrogate},
        {"a lone low surrogate escape", replaced(s, "\"MIT\"", "\"\\udfffMIT\""), "",
         "lone surrogate \\udfff in string" + at("33, column 17 (in manifest.metadata.license)"),
         Reason::kLoneSurrogate},
        {"trailing data", s + "{\"name\": \"evil-plugin\"}\n", "", "trailing data" + at("44, column 1 (after manifest)"),
         Reason::kTrailingData},
        {"trailing garbage after spaces", s + "  x", "", "trailing data" + at("44, column 3 (after manifest)"),
         Reason::kTrailingData},
        {"a signature with spare bits set", replaced(s, "BdVdDg\"", "BdVdDh\""), "",
         "manifest integrity.signature is not an 86-character base64url signature", Reason::kMalformedSignature},
        {"another namespace asked for", s, "acme", "manifest belongs to another namespace (metadata.publisher.id is "
         "\"acme-tools\", expected \"acme\")", Reason::kNamespaceNotExpected},
        {"a namespace asked for by its prefix", s, "acme-tools ",
         "manifest belongs to another namespace (metadata.publisher.id is \"acme-tools\", expected \"acme-tools \")",
         Reason::kNamespaceNotExpected},
    };
    // Confirms the fixture still holds that signature, so the spare-bits replacement really hits
    // it.
    ASSERT_NE(s.find(sig), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyOptions options;
        options.expectedNamespace = c.expectedNamespace;
        // An empty expected namespace selects any-namespace mode; otherwise publisher.id must
        // equal it exactly, so "acme" and "acme-tools " are both refused.
        options.anyNamespace = c.expectedNamespace.empty();
        // Line and column in the expected messages refer to the fixture after the insertion, so
        // editing the fixture moves them.
        Result<std::string> got = VerifyManifest(c.manifest, kKey1, options);
        if (c.err.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value(), "acme-tools:21fe31dfa154a261");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.err);
            EXPECT_EQ(ReasonOf(got.error()), c.reason);
        }
    }
}

// The texts the default reading makes one tree of: a signature over one
// is refused on the others, though their payloads are the same.
TEST(VerifyManifest, TextsThatReadAsTheSignedTree) {
    const std::string body = R"("metadata":{"publisher":{"id":"acme"}},"s":"a\ufffdb")";
    const std::string m = manifestOf(body, blockText(blockFor(body, "acme", kSeed1, kPub1)));
    ASSERT_TRUE(VerifyManifest(m, kKey1, VerifyOptions::AnyNamespace()));
    struct Case {
        std::string name, from, to, err;
        Reason reason;
    } cases[] = {
        {"U+FFFD as a raw byte", "\\ufffd", "\xff", "invalid UTF-8 byte 0xff in string at line 1, column 47 (in manifest.s)",
         Reason::kInvalidUtf8},
        {"U+FFFD as a stray continuation byte", "\\ufffd", "\x80", "invalid UTF-8 byte 0x80 in string at line 1, column 47 (in manifest.s)",
         Reason::kInvalidUtf8},
        {"U+FFFD as a lone low surrogate", "\\ufffd", "\\udfff",
         "lone surrogate \\udfff in string at line 1, column 47 (in manifest.s)", Reason::kLoneSurrogate},
        {"U+FFFD as a lone high surrogate", "\\ufffd", "\\ud800",
         "lone surrogate \\ud800 in string at line 1, column 47 (in manifest.s)", Reason::kLoneSurrogate},
        {"a duplicate the last of which is signed", "{", "{\"s\":\"evil\",",
         "duplicate member name \"s\" at line 1, column 52 (in manifest.s)", Reason::kDuplicateName},
    };
    // Each tampered text reads to the same tree as m, so digest and signature match; only the
    // strict reading of the text itself can refuse it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the duplicate case the first "{" is the opening brace, so the extra "s" member goes
        // before everything and the signed "s" comes last.
        const std::string tampered = replaced(m, c.from, c.to);
        // The default reading cannot tell it from what was signed.
        EXPECT_EQ(CanonicalManifestPayload(tampered).value(), CanonicalManifestPayload(m).value());
        Result<std::string> got = VerifyManifest(tampered, kKey1, VerifyOptions::AnyNamespace());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.err);
        EXPECT_EQ(ReasonOf(got.error()), c.reason);
    }
}

// The size limit is inclusive: a manifest of exactly maxManifestSize bytes verifies, and one byte
// more is refused, with the message naming the limit.
TEST(VerifyManifest, SizeLimit) {
    const std::string m = manifestOf(kBody, blockText(blockFor(kBody, "acme", kSeed1, kPub1)));
    VerifyOptions options = VerifyOptions::AnyNamespace();
    options.maxManifestSize = m.size();
    EXPECT_TRUE(VerifyManifest(m, kKey1, options));
    options.maxManifestSize = m.size() - 1;
    Result<std::string> got = VerifyManifest(m, kKey1, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "manifest is too large (more than " + std::to_string(m.size() - 1) + " bytes)");
    EXPECT_EQ(ReasonOf(got.error()), Reason::kTooLarge);
}

// Public key text must be exactly 43 unpadded base64url characters with zero spare bits. White
// space is allowed around the text but not inside it.
TEST(ParsePublicKeyText, OnlyItsOneSpelling) {
    const std::string bad = "public key text must be the 43 characters of unpadded base64url that pubkey prints";
    struct Case {
        std::string name, text;
        bool ok;
    } cases[] = {
        {"as printed", kPub1, true},
        {"white space around", "\r\n \t" + kPub1 + "\xe3\x80\x80\n", true},
        {"line break inside", kPub1.substr(0, 20) + "\n" + kPub1.substr(20), false},
        {"space inside", kPub1.substr(0, 20) + " " + kPub1.substr(20), false},
        {"spare bit set", kPub1.substr(0, 42) + "p", false},
        {"padded", kPub1 + "=", false},
        {"standard alphabet", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", false},
        {"short", kPub1.substr(0, 42), false},
        {"long", kPub1 + "A", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ParsePublicKeyText(c.text);
        // Whether parsing succeeded must match the case's expectation before the value or the
        // error is inspected.
        ASSERT_EQ(got.ok(), c.ok);
        if (c.ok) {
            // Every accepted spelling must give exactly kKey1's bytes.
            EXPECT_EQ(got.value(), kKey1);
        } else {
            // Every refused spelling gives the same message and the same Reason.
            EXPECT_EQ(got.error().message(), bad);
            EXPECT_EQ(ReasonOf(got.error()), Reason::kMalformedPublicKey);
        }
    }
}

// ---- challenges ----

std::string be32(uint32_t n) {
    // Encodes n as 4 big-endian bytes. The six-field case appends be32(0) to a valid five-field
    // challenge.
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255),
            static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
}

// Joins the fields with the library's own JoinFields and dereferences its result unchecked, so the
// helper relies on joining succeeding.
std::string fields(const std::vector<std::string>& f) {
    std::vector<std::string_view> views(f.begin(), f.end());
    // The fields are viewed, not copied, so f must outlive the call.
    return *JoinFields(views);
}

// A well-formed challenge has five fields: the domain tag, the namespace, the key id for that
// namespace and key, the printed public key, and issuer data.
std::string challengeFor(const std::string& ns, const std::string& pub,
                         const std::string& issuer = "nonce-123") {
    // The issuer data defaults to "nonce-123"; changing it to "nonce-124" gives a different
    // challenge with a different valid signature.
    return fields({std::string(kChallengeDomainTag), ns, KeyID(ns, testutil::keyBytes(pub)), pub, issuer});
}

// Several cases pass an empty signature and still expect a key or format error. That shows format
// and key checks run before the 64-byte signature check.
TEST(VerifyChallenge, OneReasonPerFault) {
    const std::string tag(kChallengeDomainTag);
    const std::string ok = challengeFor("acme", kPub1);
    const std::string notChallenge = "message is not a publisher key challenge";
    const std::string otherKey = "challenge was issued for a different public key";
    const std::string badSig = "challenge signature does not verify";
    struct Case {
        std::string name, challenge, signature;
        std::array<uint8_t, 32> key;
        std::string err;
        Reason reason = Reason::kOk;
    } cases[] = {
        {"signed", ok, sign(kSeed1, ok), kKey1, ""},
        {"empty namespace and issuer data", challengeFor("", kPub1, ""),
         sign(kSeed1, challengeFor("", kPub1, "")), kKey1, ""},
        {"signed by another key", ok, sign(kSeed2, ok), kKey1, badSig, Reason::kBadChallengeSignature},
        {"signature of another challenge", ok, sign(kSeed1, challengeFor("acme", kPub1, "nonce-124")),
         kKey1, badSig, Reason::kBadChallengeSignature},
        {"signature of the challenge text", ok, sign(kSeed1, base64url::encode(ok)), kKey1, badSig, Reason::kBadChallengeSignature},
        {"one signature bit flipped", ok,
         [&] {
             // Flips the lowest bit of byte 10 of the raw signature; the length stays at 64, so
             // the fault reaches signature verification.
             std::string s = sign(kSeed1, ok);
             s[10] = static_cast<char>(s[10] ^ 1);
             return s;
         }(),
         kKey1, badSig, Reason::kBadChallengeSignature},
        {"short signature", ok, sign(kSeed1, ok).substr(0, 63), kKey1,
         "challenge signature must be 64 bytes", Reason::kMalformedChallengeSignature},
        {"empty signature", ok, "", kKey1, "challenge signature must be 64 bytes", Reason::kMalformedChallengeSignature},
        {"challenge for another key", challengeFor("acme", kPub2), sign(kSeed2, challengeFor("acme", kPub2)),
         kKey1, otherKey, Reason::kChallengeForOtherKey},
        {"another namespace's key identifier",
         fields({tag, "acme", KeyID("other", kKey1), kPub1, "n"}), "", kKey1, otherKey, Reason::kChallengeForOtherKey},
        {"another key's identifier", fields({tag, "acme", KeyID("acme", kKey2), kPub1, "n"}), "",
         kKey1, otherKey, Reason::kChallengeForOtherKey},
        {"empty", "", sign(kSeed1, ""), kKey1, notChallenge, Reason::kNotAChallenge},
        {"four fields", fields({tag, "acme", KeyID("acme", kKey1), kPub1}), "", kKey1, notChallenge, Reason::kNotAChallenge},
        {"six fields", ok + be32(0), "", kKey1, notChallenge, Reason::kNotAChallenge},
        {"one extra byte", ok + "x", "", kKey1, notChallenge, Reason::kNotAChallenge},
        {"other tag", fields({"ferok-market-publisher-key-possession/v2", "acme", KeyID("acme", kKey1),
                              kPub1, "n"}),
         "", kKey1, notChallenge, Reason::kNotAChallenge},
        {"wrong tag before wrong key", fields({"x", "acme", "y", kPub2, "n"}), "", kKey1, notChallenge, Reason::kNotAChallenge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fourth argument is std::nullopt in every case.
        Status s = toStatus(VerifyChallenge(c.challenge, c.signature, c.key, std::nullopt));
        if (c.err.empty()) {
            EXPECT_TRUE(s) << s.error().message();
            // Every challenge VerifyChallenge accepts must also pass CheckChallenge with the same
            // key.
            EXPECT_TRUE(CheckChallenge(c.challenge, c.key));
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), c.err);
            // The Reason must match as well as the text, so the two cannot drift apart.
            EXPECT_EQ(ReasonOf(s.error()), c.reason);
        }
    }
}

}  // namespace
}  // namespace ferok::plugin
