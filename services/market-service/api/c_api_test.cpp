// The C interface's argument checks, buffers, objects and reasons: for
// each call its success, its reasons, a short buffer, NULL and lengths no
// object can have.

#include <ferok/plugin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/signing.hpp"
#include "testutil/testutil.hpp"
#include "testutil/weak_vectors.hpp"

namespace {

// The manifests signed by the first and the second key, read once when the test program starts.
const std::string kSigned = ferok::testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key1.json");
const std::string kSigned2 = ferok::testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key2.json");
// The two public keys as raw bytes, taken from their text form; the tests compare them 32 bytes at
// a time.
const auto kKey1 = ferok::testutil::keyBytes(ferok::testutil::kPub1);
const auto kKey2 = ferok::testutil::keyBytes(ferok::testutil::kPub2);
// The namespace, a colon and 16 characters: 10 + 1 + 16 = 27, the nsLen + 17 that CKeyId checks.
const std::string kKeyId1 = "acme-tools:21fe31dfa154a261";
const std::string kKeyId2 = "acme-tools:39f713d0a644253f";
// Used wherever a call takes a public key, and refused as FEROK_R_WEAK_PUBLIC_KEY unless an
// argument check comes first.
const uint8_t kWeakKey[FEROK_PUBLIC_KEY_SIZE] = {1};  // the identity
// Longer than any object can be.
constexpr size_t kAbsurd = SIZE_MAX - 5;
// A pointer that must be overwritten.
char* const kUnset = reinterpret_cast<char*>(1);

// The message a call left, released.
std::string take(char*& message) {
    // A NULL message means the call had nothing to say; it becomes "", which is what the cases
    // list for success.
    std::string s = message == nullptr ? "" : message;
    // Released with the library's own free, so a call handed &message is expected to overwrite
    // kUnset, with NULL if need be, before this runs.
    ferok_free(message);
    // Reset so that a later check that message is NULL does not see the released pointer.
    message = nullptr;
    return s;
}

// The text an accessor returns, with the length it reports.
template <typename T>
std::string textOf(const char* (*accessor)(const T*, size_t*), const T* object) {
    size_t len = 0;
    const char* p = accessor(object, &len);
    // A NULL return becomes a marker text that fails any comparison visibly. The text is built
    // from the reported length, not strlen, so embedded NULs are kept.
    return p == nullptr ? "(NULL)" : std::string(p, len);
}

// Options naming ns (NULL: none set; "*": any namespace).
struct Options {
    // Owned by this wrapper and freed by its destructor; NULL only if creation failed.
    ferok_verify_options* o = nullptr;
    explicit Options(const char* ns, size_t maxSize = 0) {
        // A failure here is recorded, and the case goes on with whatever options were made.
        EXPECT_EQ(ferok_verify_options_new(&o), FEROK_R_OK);
        // "*" is this wrapper's convention, not the library's: it becomes the explicit accept-any
        // call, never a namespace named *.
        if (ns != nullptr && std::string(ns) == "*") {
            EXPECT_EQ(ferok_verify_options_accept_any_namespace(o), FEROK_R_OK);
        } else if (ns != nullptr) {
            // The namespace is passed by length, without its NUL, as every ns argument is.
            EXPECT_EQ(ferok_verify_options_set_namespace(o, ns, std::strlen(ns)), FEROK_R_OK);
        }
        // 0 leaves the limit as created; the library reads 0 as its default anyway, as
        // CVerifyOptions checks.
        if (maxSize != 0) {
            EXPECT_EQ(ferok_verify_options_set_max_size(o, maxSize), FEROK_R_OK);
        }
    }
    // Freeing a NULL handle is allowed, so a failed creation needs no special case.
    ~Options() { ferok_verify_options_free(o); }
};

// The answer sign-challenge gives, made here with the key of kSeed1.
std::vector<uint8_t> answer(const uint8_t* challenge, size_t len) {
    ferok::crypto::Seed seed;
    const auto s = ferok::testutil::keyBytes(ferok::testutil::kSeed1);
    // The seed text is decoded by the helper and copied into the crypto Seed that
    // privateKeyFromSeed expands.
    std::copy(s.begin(), s.end(), seed.data());
    ferok::crypto::PrivateKey key;
    EXPECT_TRUE(ferok::crypto::privateKeyFromSeed(seed, key));
    // Signs the raw challenge bytes, as a publisher answering the challenge would, so the
    // signature is the one ferok_verify_challenge must accept for kKey1.
    auto sig = ferok::crypto::sign(key, std::string_view(reinterpret_cast<const char*>(challenge), len));
    EXPECT_TRUE(sig);
    // The signature is copied out so that it outlives the result object.
    return std::vector<uint8_t>(sig.value().begin(), sig.value().end());
}

// Success needs room for the identifier and its NUL. A size query passes NULL and 0. Any argument
// refusal leaves both the length and the buffer untouched.
TEST(CKeyId, BufferSizes) {
    struct Case {
        std::string name;
        const char* ns;
        size_t nsLen;
        // False passes a NULL key.
        bool key;
        // The size told to the call. It may exceed the buffer's real size, since the buffer is
        // capped at 1001 bytes.
        size_t outSize;
        // Makes the buffer pointer NULL but keeps outSize, which is how the NULL-with-a-size case
        // differs from the size query.
        bool outNull;
        int reason;
        std::string out;  // when FEROK_R_OK
    } cases[] = {
        {"exact room", "acme-tools", 10, true, kKeyId1.size() + 1, false, FEROK_R_OK, kKeyId1},
        {"more room", "acme-tools", 10, true, 100, false, FEROK_R_OK, kKeyId1},
        {"no room for the NUL", "acme-tools", 10, true, kKeyId1.size(), false, FEROK_R_BUFFER_TOO_SMALL, ""},
        {"size query", "acme-tools", 10, true, 0, true, FEROK_R_BUFFER_TOO_SMALL, ""},
        {"empty namespace, NULL", nullptr, 0, true, 100, false, FEROK_R_OK, ":21fe31dfa154a261"},
        {"a NUL inside the namespace", "a\0b", 3, true, 100, false, FEROK_R_OK,
         std::string("a\0b:21fe31dfa154a261", 20)},
        {"NULL namespace with a length", nullptr, 3, true, 100, false, FEROK_R_INVALID_ARGUMENT, ""},
        {"a namespace no memory holds", "acme-tools", kAbsurd, true, 100, false, FEROK_R_INVALID_ARGUMENT, ""},
        {"NULL key", "acme-tools", 10, false, 100, false, FEROK_R_INVALID_ARGUMENT, ""},
        {"NULL out with a size", "acme-tools", 10, true, 100, true, FEROK_R_INVALID_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One '#'-filled byte more than the size passed, capped at 1000 + 1. A size of 0 still
        // gets one byte, and a byte still '#' shows nothing was written. The 100-byte cases get
        // 101.
        std::vector<char> buf(std::min<size_t>(c.outSize, 1000) + 1, '#');
        // A value no case produces, so an untouched length is recognisable after an argument
        // refusal.
        size_t len = 12345;
        // With outNull the pointer is NULL but the size stays as listed.
        const int r = ferok_key_id(c.ns, c.nsLen, c.key ? kKey1.data() : nullptr, c.outNull ? nullptr : buf.data(),
                                   c.outSize, &len);
        EXPECT_EQ(r, c.reason) << ferok_reason_text(r);
        if (r == FEROK_R_OK || r == FEROK_R_BUFFER_TOO_SMALL) {
            // Both success and a short buffer report the full length without the NUL: 10 + 17 = 27
            // for acme-tools, and 3 + 17 = 20 for the namespace holding a NUL.
            EXPECT_EQ(len, c.nsLen + 17);
        } else {
            EXPECT_EQ(len, 12345u) << "written on an invalid argument";
        }
        if (r == FEROK_R_OK) {
            EXPECT_EQ(std::string(buf.data(), len), c.out);
            // The NUL must follow the identifier at index len, so exact room is len + 1 bytes.
            EXPECT_EQ(buf[len], '\0');
        } else if (!c.outNull) {
            // A short buffer gets no partial identifier either.
            EXPECT_EQ(buf[0], '#') << "written on failure";
        }
    }
}

TEST(CPublicKeyText, BufferSizes) {
    char out[64];
    size_t len = 0;
    // The text is 43 characters, so 44 bytes hold it with its NUL.
    ASSERT_EQ(ferok_public_key_text(kKey1.data(), out, 44, &len), FEROK_R_OK);
    EXPECT_EQ(len, 43u);
    EXPECT_STREQ(out, ferok::testutil::kPub1.c_str());
    // One byte too few still reports the 43 needed.
    EXPECT_EQ(ferok_public_key_text(kKey1.data(), out, 43, &len), FEROK_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 43u);
    // NULL with size 0 is a size query; NULL with a nonzero size is a caller error.
    EXPECT_EQ(ferok_public_key_text(kKey1.data(), nullptr, 0, &len), FEROK_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(ferok_public_key_text(nullptr, out, 44, &len), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(ferok_public_key_text(kKey1.data(), nullptr, 44, &len), FEROK_R_INVALID_ARGUMENT);
    // len may be NULL when the caller does not want it.
    EXPECT_EQ(ferok_public_key_text(kKey1.data(), out, sizeof out, nullptr), FEROK_R_OK);
}

// The options refuse what would make a verification accept everything.
TEST(CVerifyOptions, FailClosed) {
    ferok_verify_options* o = nullptr;
    ASSERT_EQ(ferok_verify_options_new(&o), FEROK_R_OK);
    ASSERT_NE(o, nullptr);
    // Not a message, so each check below sees that the call wrote message.
    char* message = kUnset;
    // Made: no namespace yet, so nothing verifies.
    EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), o, nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    // The refusal names both ways out: set a namespace, or accept any.
    EXPECT_EQ(take(message),
              "no expected namespace: name the namespace the manifest must belong to, or accept any namespace "
              "explicitly");
    // An empty namespace is refused like NULL, so an expected namespace is never empty.
    EXPECT_EQ(ferok_verify_options_set_namespace(o, "", 0), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(ferok_verify_options_set_namespace(o, nullptr, 0), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(ferok_verify_options_set_namespace(o, nullptr, 4), FEROK_R_INVALID_ARGUMENT);
    // kAbsurd is a length no memory holds, refused as an argument error.
    EXPECT_EQ(ferok_verify_options_set_namespace(o, "acme", kAbsurd), FEROK_R_INVALID_ARGUMENT);
    // A NULL options handle is refused as well.
    EXPECT_EQ(ferok_verify_options_set_namespace(nullptr, "acme", 4), FEROK_R_INVALID_ARGUMENT);
    // After the five refused setters the options still have no namespace, so a refused set leaves
    // them unchanged.
    EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), o, nullptr, &message),
              FEROK_R_INVALID_ARGUMENT)
        << "a refused namespace was set";
    // Only released; its text is not checked again.
    take(message);

    // Accepting any namespace explicitly is what lets the signed manifest verify without naming
    // one.
    ASSERT_EQ(ferok_verify_options_accept_any_namespace(o), FEROK_R_OK);
    EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), o, nullptr, &message), FEROK_R_OK);
    // An expected namespace and any namespace contradict each other, in
    // either order: refused, naming both, never one silently winning.
    ferok_verify_options* both = nullptr;
    // both gets its namespace first and accept-any second; o gets them in the other order inside
    // the loop, so both orders are covered.
    ASSERT_EQ(ferok_verify_options_new(&both), FEROK_R_OK);
    ASSERT_EQ(ferok_verify_options_set_namespace(both, "acme", 4), FEROK_R_OK);
    ASSERT_EQ(ferok_verify_options_accept_any_namespace(both), FEROK_R_OK);
    for (ferok_verify_options* contradictory : {o, both}) {
        if (contradictory == o) {
            // o has accepted any namespace since 211, so setting a namespace now makes it
            // contradictory.
            ASSERT_EQ(ferok_verify_options_set_namespace(o, "acme-tools", 10), FEROK_R_OK);
        }
        EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), contradictory, nullptr, &message),
                  FEROK_R_INVALID_ARGUMENT);
        EXPECT_EQ(take(message),
                  "both an expected namespace and any namespace: name the namespace the manifest must belong to, or "
                  "accept any namespace, not both");
    }
    ferok_verify_options_free(both);
    ferok_verify_options_free(o);
    // A fresh handle with no accept-any, so setting a namespace alone is enough.
    ASSERT_EQ(ferok_verify_options_new(&o), FEROK_R_OK);
    ASSERT_EQ(ferok_verify_options_set_namespace(o, "acme", 4), FEROK_R_OK);
    // A later namespace replaces the earlier one.
    ASSERT_EQ(ferok_verify_options_set_namespace(o, "acme-tools", 10), FEROK_R_OK);
    // The manifest belongs to acme-tools, so it verifies only because the second namespace
    // replaced acme.
    EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), o, nullptr, &message), FEROK_R_OK);

    // A limit of 0 is the default limit, here as in the payload calls.
    ASSERT_EQ(ferok_verify_options_set_max_size(o, 10), FEROK_R_OK);
    // A 10-byte limit is far below the signed manifest's size, so the size check refuses it.
    EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), o, nullptr, &message),
              FEROK_R_TOO_LARGE);
    take(message);
    // 0 restores the default limit rather than allowing nothing: the same manifest verifies again.
    ASSERT_EQ(ferok_verify_options_set_max_size(o, 0), FEROK_R_OK);
    EXPECT_EQ(ferok_verify_manifest(kSigned.data(), kSigned.size(), kKey1.data(), o, nullptr, &message), FEROK_R_OK);
    // One byte past the default, all spaces, so only the size can refuse it. The message shows the
    // default, 67108864 bytes, which is 64 × 1024 × 1024.
    const std::string justOver(FEROK_DEFAULT_MAX_MANIFEST_SIZE + 1, ' ');
    EXPECT_EQ(ferok_verify_manifest(justOver.data(), justOver.size(), kKey1.data(), o, nullptr, &message),
              FEROK_R_TOO_LARGE);
    EXPECT_EQ(take(message), "manifest is too large (more than 67108864 bytes)");

    // Each setter refuses a NULL handle, and creation refuses a NULL place for the handle.
    EXPECT_EQ(ferok_verify_options_set_max_size(nullptr, 10), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(ferok_verify_options_accept_any_namespace(nullptr), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(ferok_verify_options_new(nullptr), FEROK_R_INVALID_ARGUMENT);
    ferok_verify_options_free(o);
    // Freeing NULL is allowed.
    ferok_verify_options_free(nullptr);
}

TEST(CVerifyManifest, ArgumentsAndReasons) {
    const char* m = kSigned.data();
    const size_t n = kSigned.size();
    // The message shows the limit that was set, n - 1 in the case below the size, not the
    // manifest's own size.
    const std::string tooBig = "manifest is too large (more than " + std::to_string(n - 1) + " bytes)";
    struct Case {
        std::string name;
        const char* manifest;
        size_t manifestLen;
        const uint8_t* key;
        const char* ns;  // NULL: options NULL
        // 0 keeps the default; n allows exactly the manifest, and n - 1 is one byte too few.
        size_t maxSize;
        int reason;
        std::string message;
    } cases[] = {
        {"verified", m, n, kKey1.data(), "acme-tools", 0, FEROK_R_OK, ""},
        {"any namespace, asked for", m, n, kKey1.data(), "*", 0, FEROK_R_OK, ""},
        {"limit at the size", m, n, kKey1.data(), "acme-tools", n, FEROK_R_OK, ""},
        {"limit below the size", m, n, kKey1.data(), "acme-tools", n - 1, FEROK_R_TOO_LARGE, tooBig},
        {"another key", m, n, kKey2.data(), "acme-tools", 0, FEROK_R_WRONG_KEY,
         "manifest was signed with another key (integrity.key_id does not match the public key)"},
        {"another namespace expected", m, n, kKey1.data(), "acme", 0, FEROK_R_NAMESPACE_NOT_EXPECTED,
         "manifest belongs to another namespace (metadata.publisher.id is \"acme-tools\", expected \"acme\")"},
        {"a weak key", m, n, kWeakKey, "acme-tools", 0, FEROK_R_WEAK_PUBLIC_KEY,
         "public key is of small order: no signature by it proves anything"},
        {"cut short", m, 10, kKey1.data(), "acme-tools", 0, FEROK_R_SYNTAX, "unexpected EOF"},
        {"empty, NULL", nullptr, 0, kKey1.data(), "acme-tools", 0, FEROK_R_SYNTAX, "EOF"},
        {"no options", m, n, kKey1.data(), nullptr, 0, FEROK_R_INVALID_ARGUMENT,
         "options is NULL: name the expected namespace in options made by ferok_verify_options_new"},
        {"NULL manifest with a length", nullptr, n, kKey1.data(), "acme-tools", 0, FEROK_R_INVALID_ARGUMENT,
         "manifest is NULL"},
        {"a length no manifest has", m, kAbsurd, kKey1.data(), "acme-tools", 0, FEROK_R_INVALID_ARGUMENT,
         "manifest is NULL"},
        {"NULL key", m, n, nullptr, "acme-tools", 0, FEROK_R_INVALID_ARGUMENT, "public_key is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Options are made even for the case that passes none, and are then left unused.
        Options o(c.ns, c.maxSize);
        // A value that is no result, so a failure must visibly overwrite it with NULL.
        ferok_verification* v = reinterpret_cast<ferok_verification*>(1);
        char* message = kUnset;
        // ns NULL stands for NULL options, which must be refused with the message naming
        // ferok_verify_options_new.
        const int r = ferok_verify_manifest(c.manifest, c.manifestLen, c.key, c.ns == nullptr ? nullptr : o.o, &v,
                                            &message);
        EXPECT_EQ(r, c.reason) << ferok_reason_text(r);
        // Success leaves message NULL, hence "". A NULL manifest with length 0 reads as empty
        // text, "EOF", while its first 10 bytes give "unexpected EOF".
        EXPECT_EQ(take(message), c.message);
        if (r != FEROK_R_OK) {
            // Every failure clears the result, although it held a value on entry.
            EXPECT_EQ(v, nullptr) << "an output left on failure";
            continue;
        }
        ASSERT_NE(v, nullptr);
        // The identifier and namespace are those in the manifest signed by the first key.
        EXPECT_EQ(textOf(ferok_verification_key_id, v), kKeyId1);
        EXPECT_EQ(textOf(ferok_verification_namespace, v), "acme-tools");
        // The namespace text is NUL-terminated too, and its length need not be asked for.
        EXPECT_EQ(std::strlen(ferok_verification_namespace(v, nullptr)), 10u);
        uint8_t digest[FEROK_SHA256_SIZE];
        // The result's payload digest must equal the canonical payload's digest computed
        // separately, with the default limit.
        ASSERT_EQ(ferok_canonical_payload_sha256(m, n, 0, digest, nullptr), FEROK_R_OK);
        ASSERT_NE(ferok_verification_payload_sha256(v), nullptr);
        EXPECT_EQ(std::memcmp(ferok_verification_payload_sha256(v), digest, sizeof digest), 0);
        // The result reports the key that verified.
        EXPECT_EQ(std::memcmp(ferok_verification_public_key(v), kKey1.data(), 32), 0);
        // A single key given directly has index 0; other indices come from keyrings.
        EXPECT_EQ(ferok_verification_key_index(v), 0u);
        ferok_verification_free(v);
    }
    // result and message may be NULL.
    Options o("acme-tools");
    // With both outputs NULL the verification still runs and returns its reason.
    EXPECT_EQ(ferok_verify_manifest(m, n, kKey1.data(), o.o, nullptr, nullptr), FEROK_R_OK);
    EXPECT_EQ(ferok_verify_manifest(m, n, kKey2.data(), o.o, nullptr, nullptr), FEROK_R_WRONG_KEY);
    // The accessors of no result.
    size_t len = 7;
    // A NULL result gives NULL texts and digests and index 0, and freeing it is allowed.
    EXPECT_EQ(ferok_verification_key_id(nullptr, &len), nullptr);
    EXPECT_EQ(ferok_verification_namespace(nullptr, &len), nullptr);
    EXPECT_EQ(ferok_verification_payload_sha256(nullptr), nullptr);
    EXPECT_EQ(ferok_verification_public_key(nullptr), nullptr);
    EXPECT_EQ(ferok_verification_key_index(nullptr), 0u);
    ferok_verification_free(nullptr);
}

// The twins ending in _with_offset: the same reasons and messages, and
// the byte offset of a refusal of the strict reading; FEROK_NO_OFFSET for
// every other outcome.
TEST(CVerifyManifest, OffsetOfTheRefusal) {
    // 10001 opening brackets; the refusal lands on the last one at offset 10000, so 10000 levels
    // are read before it.
    const std::string deep = std::string(10001, '[');
    struct Case {
        std::string name, manifest;
        const uint8_t* key;
        size_t maxSize;
        int reason;
        // Bytes from the start, counted from 0, to where the strict reading stopped, or
        // FEROK_NO_OFFSET otherwise. In {"a" 1}, 5 is the 1 standing where the colon belongs.
        size_t offset;
    } cases[] = {
        {"verified", kSigned, kKey1.data(), 0, FEROK_R_OK, FEROK_NO_OFFSET},
        {"not JSON", "{\"a\" 1}", kKey1.data(), 0, FEROK_R_SYNTAX, 5},
        {"cut short", kSigned.substr(0, 10), kKey1.data(), 0, FEROK_R_SYNTAX, 10},
        {"empty", "", kKey1.data(), 0, FEROK_R_SYNTAX, 0},
        {"too deep", deep, kKey1.data(), 0, FEROK_R_TOO_DEEP, 10000},
        {"a name twice", "{\"a\":\"x\",\n\"a\":\"y\"}", kKey1.data(), 0, FEROK_R_DUPLICATE_NAME, 10},
        {"a bad byte", "{\"a\":\"x\xff\"}", kKey1.data(), 0, FEROK_R_INVALID_UTF8, 7},
        {"a lone surrogate", "{\"a\":\"\\udc00\"}", kKey1.data(), 0, FEROK_R_LONE_SURROGATE, 6},
        {"text after", "{\"a\":\"x\"}  x", kKey1.data(), 0, FEROK_R_TRAILING_DATA, 11},
        {"not an object", "[]", kKey1.data(), 0, FEROK_R_NOT_AN_OBJECT, FEROK_NO_OFFSET},
        {"too large", kSigned, kKey1.data(), 10, FEROK_R_TOO_LARGE, FEROK_NO_OFFSET},
        {"another key", kSigned, kKey2.data(), 0, FEROK_R_WRONG_KEY, FEROK_NO_OFFSET},
        {"a weak key", kSigned, kWeakKey, 0, FEROK_R_WEAK_PUBLIC_KEY, FEROK_NO_OFFSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o("acme-tools", c.maxSize);
        // An empty manifest goes in as NULL with length 0, read as empty text ending at offset 0.
        const char* m = c.manifest.empty() ? nullptr : c.manifest.data();
        const size_t n = c.manifest.size();

        // The call without the offset says the same.
        char* plainMessage = kUnset;
        // The plain call's reason and message are the reference the offset twin must repeat word
        // for word.
        const int plain = ferok_verify_manifest(m, n, c.key, o.o, nullptr, &plainMessage);
        EXPECT_EQ(plain, c.reason) << ferok_reason_text(plain);
        const std::string message = take(plainMessage);

        ferok_verification* v = reinterpret_cast<ferok_verification*>(1);
        char* got = kUnset;
        // A value no case expects, so each case shows that the call wrote the offset,
        // FEROK_NO_OFFSET included.
        size_t offset = 12345;
        EXPECT_EQ(ferok_verify_manifest_with_offset(m, n, c.key, o.o, &v, &got, &offset), c.reason);
        EXPECT_EQ(take(got), message);
        // The second "a" starts at 10, after the newline at 9. The 0xff byte sits at 7 and the
        // lone surrogate's backslash at 6. The stray x is at 11, after two spaces. A cut-short
        // manifest stops at its length, 10.
        EXPECT_EQ(offset, c.offset);
        // A result appears exactly when the reason is OK; it is freed either way, NULL included.
        EXPECT_EQ(v == nullptr, c.reason != FEROK_R_OK) << "a result left on failure";
        ferok_verification_free(v);

        ferok_keyring* ring = nullptr;
        ASSERT_EQ(ferok_keyring_new(&ring), FEROK_R_OK);
        // The weak key cannot be added to a keyring, so that case has no keyring run.
        if (c.key != kWeakKey) {
            ASSERT_EQ(ferok_keyring_add(ring, c.key, nullptr), FEROK_R_OK);
            offset = 12345;
            // The keyring twin, holding only this case's key, gives the same reason and offset as
            // the key passed directly.
            EXPECT_EQ(ferok_verify_manifest_keyring_with_offset(m, n, ring, o.o, nullptr, nullptr, &offset),
                      c.reason);
            EXPECT_EQ(offset, c.offset);
        }
        ferok_keyring_free(ring);

        // A lookup that finds the case's key: the same reason and place.
        auto lookup = [](void* context, const char*, size_t, const char*, size_t,
                         uint8_t publicKey[FEROK_PUBLIC_KEY_SIZE]) {
            std::memcpy(publicKey, *static_cast<const uint8_t* const*>(context), FEROK_PUBLIC_KEY_SIZE);
            return 1;
        };
        // A local, so that the lambda can be given its address as context.
        const uint8_t* found = c.key;
        offset = 12345;
        EXPECT_EQ(ferok_verify_manifest_lookup(m, n, lookup, &found, o.o, nullptr, nullptr, &offset), c.reason);
        EXPECT_EQ(offset, c.offset);

        // The peek reads the same way: the same place, when its reason is
        // the reading's.
        ferok_integrity* peek = nullptr;
        offset = 12345;
        // The peek takes no key, so its reason matches only for refusals of the reading; for the
        // other cases only its offset is checked.
        const int peeked = ferok_peek_integrity_with_offset(m, n, o.o, &peek, nullptr, &offset);
        ferok_integrity_free(peek);
        if (c.offset != FEROK_NO_OFFSET) {
            EXPECT_EQ(peeked, c.reason);
            EXPECT_EQ(offset, c.offset);
        } else {
            EXPECT_EQ(offset, FEROK_NO_OFFSET);
        }
    }
    // offset may be NULL; a bad argument has no place.
    Options o("acme-tools");
    // offset may be NULL on success.
    EXPECT_EQ(ferok_verify_manifest_with_offset(kSigned.data(), kSigned.size(), kKey1.data(), o.o, nullptr, nullptr,
                                                nullptr),
              FEROK_R_OK);
    size_t offset = 0;
    // A NULL manifest with length 5 is an argument refusal, which overwrites the 0 with
    // FEROK_NO_OFFSET.
    EXPECT_EQ(ferok_verify_manifest_with_offset(nullptr, 5, kKey1.data(), o.o, nullptr, nullptr, &offset),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(offset, FEROK_NO_OFFSET);
    offset = 0;
    // The peek's NULL output is refused the same way, also with no place.
    EXPECT_EQ(ferok_peek_integrity_with_offset(kSigned.data(), kSigned.size(), nullptr, nullptr, nullptr, &offset),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(offset, FEROK_NO_OFFSET);
}

TEST(CKeyring, RotationAcrossTwoKeys) {
    ferok_keyring* ring = nullptr;
    ASSERT_EQ(ferok_keyring_new(&ring), FEROK_R_OK);
    // A new keyring is empty.
    EXPECT_EQ(ferok_keyring_size(ring), 0u);
    Options o("acme-tools");
    char* message = kUnset;
    ferok_verification* v = nullptr;
    // An empty keyring is an argument refusal, not a wrong key.
    EXPECT_EQ(ferok_verify_manifest_keyring(kSigned.data(), kSigned.size(), ring, o.o, &v, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "the keyring holds no public key");

    // A successful add writes NULL to message, which is why kUnset can be passed in.
    ASSERT_EQ(ferok_keyring_add(ring, kKey1.data(), &message), FEROK_R_OK);
    EXPECT_EQ(message, nullptr);
    // The second key goes after the first, at index 1.
    ASSERT_EQ(ferok_keyring_add(ring, kKey2.data(), &message), FEROK_R_OK);
    // Refused keys are not added: after five adds the size is 2.
    EXPECT_EQ(ferok_keyring_add(ring, kWeakKey, &message), FEROK_R_WEAK_PUBLIC_KEY);
    EXPECT_EQ(take(message), "public key is of small order: no signature by it proves anything");
    EXPECT_EQ(ferok_keyring_add(ring, nullptr, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "public_key is NULL");
    EXPECT_EQ(ferok_keyring_add(nullptr, kKey1.data(), &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "keyring is NULL");
    EXPECT_EQ(ferok_keyring_size(ring), 2u);

    struct Case {
        std::string name;
        // Pointers let the case list refer to the two manifest strings without copying them.
        const std::string* manifest;
        std::string keyId;
        const uint8_t* key;
        // The position of the signing key in the ring, in the order the keys were added.
        size_t index;
    } cases[] = {
        {"the old key's", &kSigned, kKeyId1, kKey1.data(), 0},
        {"the new key's", &kSigned2, kKeyId2, kKey2.data(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed take runs only when the assertion fails, showing the refusal's message.
        ASSERT_EQ(ferok_verify_manifest_keyring(c.manifest->data(), c.manifest->size(), ring, o.o, &v, &message),
                  FEROK_R_OK)
            << take(message);
        EXPECT_EQ(textOf(ferok_verification_key_id, v), c.keyId);
        EXPECT_EQ(ferok_verification_key_index(v), c.index);
        EXPECT_EQ(std::memcmp(ferok_verification_public_key(v), c.key, 32), 0);
        ferok_verification_free(v);
    }

    // A ring holding only the second key, as if the first had been retired.
    ferok_keyring* retired = nullptr;
    ASSERT_EQ(ferok_keyring_new(&retired), FEROK_R_OK);
    ASSERT_EQ(ferok_keyring_add(retired, kKey2.data(), nullptr), FEROK_R_OK);
    // With one key in the ring, the refusal reads like the direct verification's wrong key.
    EXPECT_EQ(ferok_verify_manifest_keyring(kSigned.data(), kSigned.size(), retired, o.o, &v, &message),
              FEROK_R_WRONG_KEY);
    EXPECT_EQ(take(message), "manifest was signed with another key (integrity.key_id does not match the public key)");
    EXPECT_EQ(v, nullptr);
    ASSERT_EQ(ferok_keyring_add(retired, kKey2.data(), nullptr), FEROK_R_OK);  // a key twice is two entries
    // With two entries the message switches to the keyring wording and counts entries, 2, although
    // both are the same key.
    EXPECT_EQ(ferok_verify_manifest_keyring(kSigned.data(), kSigned.size(), retired, o.o, &v, &message),
              FEROK_R_WRONG_KEY);
    EXPECT_EQ(take(message),
              "manifest was signed with a key not in the keyring (integrity.key_id matches none of its 2 public "
              "keys)");
    ferok_keyring_free(retired);

    // Argument refusals name the NULL argument; the NULL-options message after it is only
    // released.
    EXPECT_EQ(ferok_verify_manifest_keyring(kSigned.data(), kSigned.size(), nullptr, o.o, &v, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "keyring is NULL");
    EXPECT_EQ(ferok_verify_manifest_keyring(kSigned.data(), kSigned.size(), ring, nullptr, &v, &message),
              FEROK_R_INVALID_ARGUMENT);
    take(message);
    // A NULL manifest with length 5 is refused by name.
    EXPECT_EQ(ferok_verify_manifest_keyring(nullptr, 5, ring, o.o, &v, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "manifest is NULL");
    EXPECT_EQ(ferok_keyring_new(nullptr), FEROK_R_INVALID_ARGUMENT);
    // A NULL keyring has size 0, and freeing NULL is allowed.
    EXPECT_EQ(ferok_keyring_size(nullptr), 0u);
    ferok_keyring_free(ring);
    ferok_keyring_free(nullptr);
}

// The rotation the integrator's guide describes, step by step: the old
// key's uploads verify; the new key is added and both verify; the old key
// is removed and its uploads are refused while the new key's still verify.
TEST(CKeyring, RotationAsDocumented) {
    ferok_keyring* ring = nullptr;
    ASSERT_EQ(ferok_keyring_new(&ring), FEROK_R_OK);
    Options o("acme-tools");
    char* message = kUnset;
    ferok_verification* v = nullptr;
    // The upload's reason and the index of the key that signed it.
    auto verify = [&](const std::string& manifest) {
        const int r = ferok_verify_manifest_keyring(manifest.data(), manifest.size(), ring, o.o, &v, &message);
        const size_t index = ferok_verification_key_index(v);
        ferok_verification_free(v);
        // Any message is dropped; only the reason and the index are compared.
        take(message);
        return std::make_pair(r, index);
    };
    // The pair expected for a success at the given index.
    auto ok = [](size_t index) { return std::make_pair(int{FEROK_R_OK}, index);
    };
    ASSERT_EQ(ferok_keyring_add(ring, kKey1.data(), nullptr), FEROK_R_OK);
    EXPECT_EQ(verify(kSigned), ok(0));
    // Before the second key is registered, its manifests are refused as signed with another key.
    EXPECT_EQ(verify(kSigned2).first, FEROK_R_WRONG_KEY);

    // 1. Register the new key: both verify.
    ASSERT_EQ(ferok_keyring_add(ring, kKey2.data(), nullptr), FEROK_R_OK);
    EXPECT_EQ(verify(kSigned), ok(0));
    EXPECT_EQ(verify(kSigned2), ok(1));

    // 3. Retire the old key: its uploads are refused, the new key moves
    // down to index 0.
    ASSERT_EQ(ferok_keyring_remove(ring, kKey1.data(), &message), FEROK_R_OK);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(ferok_keyring_size(ring), 1u);
    EXPECT_EQ(verify(kSigned).first, FEROK_R_WRONG_KEY);
    // The remaining key is now at index 0: indices follow the ring's current order, not the order
    // keys were first added.
    EXPECT_EQ(verify(kSigned2), ok(0));

    // A key not there: refused, the keyring unchanged.
    EXPECT_EQ(ferok_keyring_remove(ring, kKey1.data(), &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message),
              "the keyring holds no such public key (" + std::string(ferok::testutil::kPub1) + ")");
    EXPECT_EQ(ferok_keyring_size(ring), 1u);
    EXPECT_EQ(ferok_keyring_remove(ring, nullptr, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "public_key is NULL");
    EXPECT_EQ(ferok_keyring_remove(nullptr, kKey2.data(), &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "keyring is NULL");

    // A key added twice is removed once at a time, the first first.
    ASSERT_EQ(ferok_keyring_add(ring, kKey1.data(), nullptr), FEROK_R_OK);
    ASSERT_EQ(ferok_keyring_add(ring, kKey2.data(), nullptr), FEROK_R_OK);
    ASSERT_EQ(ferok_keyring_remove(ring, kKey2.data(), nullptr), FEROK_R_OK);
    // Hence key 1 at index 0 and key 2 at index 1.
    EXPECT_EQ(verify(kSigned), ok(0));
    EXPECT_EQ(verify(kSigned2), ok(1));
    // Removing the two remaining entries empties the ring.
    ASSERT_EQ(ferok_keyring_remove(ring, kKey2.data(), nullptr), FEROK_R_OK);
    ASSERT_EQ(ferok_keyring_remove(ring, kKey1.data(), nullptr), FEROK_R_OK);
    EXPECT_EQ(ferok_keyring_size(ring), 0u);
    // An emptied ring is refused as an argument error, as a new one is.
    EXPECT_EQ(verify(kSigned).first, FEROK_R_INVALID_ARGUMENT) << "an emptied keyring verifies nothing";
    ferok_keyring_free(ring);
}

// A key store for ferok_verify_manifest_lookup: what it answers, and what
// it was asked.
struct Store {
    int answer = 1;                 // the lookup's return value
    const uint8_t* key = nullptr;   // written when answer is 1
    // How many times the lookup ran; 0 shows that a refusal came before any key was needed.
    int calls = 0;
    // The identifier and namespace of the last call, copied by their lengths.
    std::string keyId, ns;
    bool terminated = true;         // both texts ended with a NUL
};

// The lookup callback: the context, the identifier and namespace by length, and a 32-byte place
// for the key. It returns whatever the store was told to answer.
int storeLookup(void* context, const char* keyId, size_t keyIdLen, const char* ns, size_t nsLen,
                uint8_t publicKey[FEROK_PUBLIC_KEY_SIZE]) {
    Store& s = *static_cast<Store*>(context);
    ++s.calls;
    s.keyId.assign(keyId, keyIdLen);
    s.ns.assign(ns, nsLen);
    // Reads the byte just past each length, so it expects both texts to be followed by a NUL; one
    // call without it clears the flag for good.
    s.terminated = s.terminated && keyId[keyIdLen] == '\0' && ns[nsLen] == '\0';
    // The key is written only for answer 1; any other answer leaves the place untouched, as a
    // store without the key would.
    if (s.answer == 1) std::memcpy(publicKey, s.key, FEROK_PUBLIC_KEY_SIZE);
    return s.answer;
}

TEST(CVerifyManifestLookup, OneReadingTheKeyLookedUpByItsIdentifier) {
    Options o("acme-tools");
    struct Case {
        std::string name;
        const std::string* manifest;
        // A pointer, so that the cases can share the test's option objects.
        Options* options;
        int answer;
        const uint8_t* key;
        // The reason the verification must return; calls is the number of lookups it must make.
        int want;
        std::string message;  // "" for success
        int calls;
    };
    // Options expecting a namespace the manifests do not belong to.
    Options other("other-publisher");
    // The first half of the signed manifest, which cannot be read to its end.
    const std::string broken = kSigned.substr(0, kSigned.size() / 2);
    // Answer 1 with the right key verifies, and 0 is an unknown identifier. -1, or any other
    // number, is a failing store. A known but mismatched key is caught by the identifier check.
    const Case cases[] = {
        {"the key registered under key_id", &kSigned, &o, 1, kKey1.data(), FEROK_R_OK, "", 1},
        {"the other key's manifest", &kSigned2, &o, 1, kKey2.data(), FEROK_R_OK, "", 1},
        {"no key under key_id", &kSigned, &o, 0, nullptr, FEROK_R_WRONG_KEY,
         "manifest was signed with a key the lookup does not know (no public key for integrity.key_id)", 1},
        {"the store failing", &kSigned, &o, -1, nullptr, FEROK_R_INTERNAL, "the key lookup failed", 1},
        {"any other answer", &kSigned, &o, 2, nullptr, FEROK_R_INTERNAL, "the key lookup failed", 1},
        {"a key of another identifier", &kSigned, &o, 1, kKey2.data(), FEROK_R_WRONG_KEY,
         "manifest was signed with another key (integrity.key_id does not match the public key)", 1},
        {"a weak key", &kSigned, &o, 1, kWeakKey, FEROK_R_WEAK_PUBLIC_KEY,
         "public key is of small order: no signature by it proves anything", 1},
        // Refused before any key is needed: the store is never asked.
        {"another namespace", &kSigned, &other, 1, kKey1.data(), FEROK_R_NAMESPACE_NOT_EXPECTED,
         "manifest belongs to another namespace (metadata.publisher.id is \"acme-tools\", expected "
         "\"other-publisher\")",
         0},
        {"a manifest cut short", &broken, &o, 1, kKey1.data(), FEROK_R_SYNTAX, "unexpected EOF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        store.answer = c.answer;
        store.key = c.key;
        ferok_verification* v = nullptr;
        char* message = kUnset;
        // The last argument, the offset, is not wanted here.
        ASSERT_EQ(ferok_verify_manifest_lookup(c.manifest->data(), c.manifest->size(), storeLookup, &store,
                                               c.options->o, &v, &message, nullptr),
                  c.want);
        EXPECT_EQ(take(message), c.message);
        EXPECT_EQ(store.calls, c.calls);
        if (c.calls == 1) {
            // The store is asked for the identifier in the manifest's integrity block and for the
            // manifest's namespace, each followed by a NUL.
            EXPECT_EQ(store.keyId, c.manifest == &kSigned2 ? kKeyId2 : kKeyId1);
            EXPECT_EQ(store.ns, "acme-tools");
            EXPECT_TRUE(store.terminated);
        }
        if (c.want != FEROK_R_OK) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        // The result's identifier is the one the store was asked for.
        EXPECT_EQ(textOf(ferok_verification_key_id, v), store.keyId);
        EXPECT_EQ(textOf(ferok_verification_namespace, v), "acme-tools");
        EXPECT_EQ(std::memcmp(ferok_verification_public_key(v), c.key, 32), 0);
        // A lookup uses no ring, so the index is 0.
        EXPECT_EQ(ferok_verification_key_index(v), 0u);
        // The same digest as the verification with the key given.
        ferok_verification* direct = nullptr;
        // The same manifest verified with the key passed directly must give the same payload
        // digest.
        ASSERT_EQ(ferok_verify_manifest(c.manifest->data(), c.manifest->size(), c.key, o.o, &direct, nullptr),
                  FEROK_R_OK);
        EXPECT_EQ(std::memcmp(ferok_verification_payload_sha256(v), ferok_verification_payload_sha256(direct), 32), 0);
        ferok_verification_free(direct);
        ferok_verification_free(v);
    }

    Store store;
    store.key = kKey1.data();
    char* message = kUnset;
    // A NULL callback is refused by name.
    EXPECT_EQ(ferok_verify_manifest_lookup(kSigned.data(), kSigned.size(), nullptr, &store, o.o, nullptr, &message, nullptr),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "lookup is NULL");
    // NULL options are refused; the message is only released.
    EXPECT_EQ(ferok_verify_manifest_lookup(kSigned.data(), kSigned.size(), storeLookup, &store, nullptr, nullptr,
                                           &message, nullptr),
              FEROK_R_INVALID_ARGUMENT);
    take(message);
    EXPECT_EQ(ferok_verify_manifest_lookup(nullptr, 5, storeLookup, &store, o.o, nullptr, &message, nullptr),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "manifest is NULL");
    // Options without a namespace are refused before the store is asked.
    Options none(nullptr);
    EXPECT_EQ(ferok_verify_manifest_lookup(kSigned.data(), kSigned.size(), storeLookup, &store, none.o, nullptr,
                                           &message, nullptr),
              FEROK_R_INVALID_ARGUMENT);
    take(message);
    // None of the four refusals reached the store.
    EXPECT_EQ(store.calls, 0);
    // No result wanted: the verification still runs.
    EXPECT_EQ(ferok_verify_manifest_lookup(kSigned.data(), kSigned.size(), storeLookup, &store, o.o, nullptr,
                                           nullptr, nullptr),
              FEROK_R_OK);
    // With every output NULL the call still asked the store once and verified.
    EXPECT_EQ(store.calls, 1);
}

TEST(CPeekIntegrity, ArgumentsAndReasons) {
    struct Case {
        std::string name;
        const char* manifest;
        size_t len;
        size_t maxSize;  // 0: options NULL
        int reason;
        std::string message;
    } cases[] = {
        {"as signed", kSigned.data(), kSigned.size(), 0, FEROK_R_OK, ""},
        {"limit at the size", kSigned.data(), kSigned.size(), kSigned.size(), FEROK_R_OK, ""},
        {"limit below it", kSigned.data(), kSigned.size(), kSigned.size() - 1, FEROK_R_TOO_LARGE,
         "manifest is too large (more than " + std::to_string(kSigned.size() - 1) + " bytes)"},
        {"not JSON", "{", 1, 0, FEROK_R_SYNTAX, "unexpected EOF"},
        {"no namespace", R"({"integrity":{}})", 16, 0, FEROK_R_NAMESPACE_MISSING,
         "manifest metadata.publisher.id (the namespace) is missing"},
        {"integrity empty", R"({"integrity":{},"metadata":{"publisher":{"id":"a"}}})", 52, 0,
         FEROK_R_INTEGRITY_MALFORMED, "manifest integrity.algorithm is missing or not a string"},
        {"NULL manifest", nullptr, 3, 0, FEROK_R_INVALID_ARGUMENT, "manifest is NULL"},
        {"a length no manifest has", kSigned.data(), kAbsurd, 0, FEROK_R_INVALID_ARGUMENT, "manifest is NULL"},
    };
    // The cases show part of the peek's order. The size limit comes first, then the JSON, then the
    // namespace, then the integrity block, so a manifest lacking both is reported for its
    // namespace.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options accept any namespace, so they add only the size limit.
        Options o("*", c.maxSize);
        // Not a result, so a failure must visibly reset it to NULL.
        ferok_integrity* peek = reinterpret_cast<ferok_integrity*>(1);
        char* message = kUnset;
        // A maxSize of 0 passes NULL options, which the peek accepts, unlike the verifications.
        const int r = ferok_peek_integrity(c.manifest, c.len, c.maxSize == 0 ? nullptr : o.o, &peek, &message);
        EXPECT_EQ(r, c.reason) << ferok_reason_text(r);
        EXPECT_EQ(take(message), c.message);
        if (r != FEROK_R_OK) {
            EXPECT_EQ(peek, nullptr);
            continue;
        }
        // The peek reports the identifier, namespace and algorithm of the manifest without any key
        // to check them against.
        EXPECT_EQ(textOf(ferok_integrity_key_id, peek), kKeyId1);
        EXPECT_EQ(textOf(ferok_integrity_namespace, peek), "acme-tools");
        EXPECT_EQ(textOf(ferok_integrity_algorithm, peek), "Ed25519");
        ferok_integrity_free(peek);
    }
    char* message = nullptr;
    // A NULL place for the result is refused even with a valid manifest.
    EXPECT_EQ(ferok_peek_integrity(kSigned.data(), kSigned.size(), nullptr, nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "integrity is NULL");
    // Accessors of a NULL peek return NULL, with len NULL as well.
    EXPECT_EQ(ferok_integrity_key_id(nullptr, nullptr), nullptr);
    EXPECT_EQ(ferok_integrity_namespace(nullptr, nullptr), nullptr);
    EXPECT_EQ(ferok_integrity_algorithm(nullptr, nullptr), nullptr);
    ferok_integrity_free(nullptr);
}

TEST(CPayload, BytesDigestArgumentsAndReasons) {
    uint8_t digest[FEROK_SHA256_SIZE];
    char* message = kUnset;
    // Success with the default limit, given as 0, leaves message NULL.
    ASSERT_EQ(ferok_canonical_payload_sha256(kSigned.data(), kSigned.size(), 0, digest, &message), FEROK_R_OK);
    EXPECT_EQ(message, nullptr);
    // Only the first eight bytes of the expected digest are compared.
    static const uint8_t kWant[] = {0xac, 0xb7, 0x95, 0xb3, 0xf8, 0x4d, 0xd3, 0x5f};
    EXPECT_EQ(std::memcmp(digest, kWant, sizeof kWant), 0);

    char* payload = kUnset;
    size_t payloadLen = 0;
    // Members out of order, an escaped NUL inside a string, and a null integrity member.
    const std::string m = R"({"b":"1","a":["x\u0000",{}],"integrity":null})";
    ASSERT_EQ(ferok_canonical_payload(m.data(), m.size(), 0, &payload, &payloadLen, &message), FEROK_R_OK);
    EXPECT_EQ(std::string(payload, payloadLen), R"({"a":["x\u0000",{}],"b":"1"})");
    // The payload is NUL-terminated past its length and is released with ferok_free.
    EXPECT_EQ(payload[payloadLen], '\0');
    ferok_free(payload);

    struct Case {
        std::string name;
        const char* manifest;
        size_t len;
        size_t maxSize;
        // True passes NULL for the output of both calls; the message then names that output
        // instead of the case's message.
        bool outNull;
        int reason;
        std::string message;
    } cases[] = {
        {"not an object", "[]", 2, 0, false, FEROK_R_NOT_AN_OBJECT, "manifest must be an object"},
        {"over the limit", "{\"integrity\":{}}", 16, 15, false, FEROK_R_TOO_LARGE,
         "manifest is too large (more than 15 bytes)"},
        {"trailing data", "{\"integrity\":{}} {}", 19, 0, false, FEROK_R_TRAILING_DATA, "trailing JSON value"},
        {"NULL manifest", nullptr, 2, 0, false, FEROK_R_INVALID_ARGUMENT, "manifest is NULL"},
        {"a length no manifest has", "{}", kAbsurd, 0, false, FEROK_R_INVALID_ARGUMENT, "manifest is NULL"},
        {"NULL output", "{\"integrity\":{}}", 16, 0, true, FEROK_R_INVALID_ARGUMENT, ""},
    };
    // Each case goes through both the digest and the payload call, which must agree on the reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 16-byte {"integrity":{}} is one byte over a limit of 15. The trailing-data case is
        // those 16 bytes, a space and {}, 19 in all.
        const int r = ferok_canonical_payload_sha256(c.manifest, c.len, c.maxSize, c.outNull ? nullptr : digest,
                                                     &message);
        EXPECT_EQ(r, c.reason);
        EXPECT_EQ(take(message), c.outNull ? "digest is NULL" : c.message);
        // Sentinels that every failure must reset to NULL and 0.
        payload = kUnset;
        payloadLen = 99;
        const int p = ferok_canonical_payload(c.manifest, c.len, c.maxSize, c.outNull ? nullptr : &payload,
                                              &payloadLen, &message);
        EXPECT_EQ(p, c.reason);
        EXPECT_EQ(take(message), c.outNull ? "payload is NULL" : c.message);
        // With a NULL output there is nothing to reset.
        if (!c.outNull) {
            EXPECT_EQ(payload, nullptr);
            EXPECT_EQ(payloadLen, 0u);
        }
    }
}

TEST(CChallenge, NewParseVerify) {
    ferok_challenge* c = nullptr;
    char* message = kUnset;
    // A challenge for acme-tools and the first key, with issuer data made randomly since none is
    // given.
    ASSERT_EQ(ferok_new_challenge("acme-tools", 10, kKey1.data(), nullptr, 0, &c, &message), FEROK_R_OK);
    EXPECT_EQ(message, nullptr);
    size_t bytesLen = 0, textLen = 0;
    const uint8_t* bytes = ferok_challenge_bytes(c, &bytesLen);
    const char* text = ferok_challenge_text(c, &textLen);
    // Five fields, each a four-byte length and its bytes. 10 is the namespace, 27 the identifier
    // and 43 the key as text, and the issuer data comes last: 172 bytes in all.
    EXPECT_EQ(bytesLen, 4 + 40 + 4 + 10 + 4 + 27 + 4 + 43 + 4 + 32u);
    EXPECT_EQ(std::strlen(text), textLen);
    // Unpadded base64url is ceil(bits / 6) characters: 172 bytes are 1376 bits, and (1376 + 5) / 6
    // = 230.
    EXPECT_EQ(textLen, (bytesLen * 8 + 5) / 6);

    // The text decodes to the same bytes (as pasted: white space and "=").
    const std::string pasted = "  " + std::string(text, textLen) + "=\n";
    ferok_challenge* parsed = nullptr;
    // Parsing ignores the surrounding white space and the padding, and gives back the same bytes
    // and the same unpadded text.
    ASSERT_EQ(ferok_parse_challenge_text(pasted.data(), pasted.size(), &parsed, &message), FEROK_R_OK);
    size_t parsedLen = 0;
    const uint8_t* parsedBytes = ferok_challenge_bytes(parsed, &parsedLen);
    ASSERT_EQ(parsedLen, bytesLen);
    EXPECT_EQ(std::memcmp(parsedBytes, bytes, bytesLen), 0);
    EXPECT_STREQ(ferok_challenge_text(parsed, nullptr), text);
    ferok_challenge_free(parsed);

    // A valid answer by the private half of the first key.
    const std::vector<uint8_t> sig = answer(bytes, bytesLen);
    std::vector<uint8_t> flipped = sig;
    // One bit changed, so the answer no longer verifies.
    flipped[5] ^= 1;
    // An all-zero answer, expected to be refused as FEROK_R_WEAK_SIGNATURE before any verification
    // of it.
    const uint8_t zero[FEROK_SIGNATURE_SIZE] = {0};
    ferok_challenge* other = nullptr;
    // A namespace one letter off, answered correctly, so only the namespace check can refuse it.
    ASSERT_EQ(ferok_new_challenge("acme-toolz", 10, kKey1.data(), nullptr, 0, &other, nullptr), FEROK_R_OK);
    size_t otherLen = 0;
    const uint8_t* otherBytes = ferok_challenge_bytes(other, &otherLen);
    const std::vector<uint8_t> otherSig = answer(otherBytes, otherLen);
    struct Case {
        std::string name;
        const uint8_t* challenge;
        size_t challengeLen;
        const uint8_t* signature;
        size_t signatureLen;
        const uint8_t* key;
        const char* ns;
        size_t nsLen;
        int reason;
        std::string message;
    } cases[] = {
        {"answered", bytes, bytesLen, sig.data(), 64, kKey1.data(), "acme-tools", 10, FEROK_R_OK, ""},
        {"no namespace expected", bytes, bytesLen, sig.data(), 64, kKey1.data(), nullptr, 0, FEROK_R_INVALID_ARGUMENT,
         "no expected namespace: name the namespace the challenge was issued for"},
        {"answered, for another namespace", otherBytes, otherLen, otherSig.data(), 64, kKey1.data(), "acme-tools", 10,
         FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE,
         "challenge was issued for another namespace (its namespace is \"acme-toolz\", expected \"acme-tools\")"},
        {"wrong signature", bytes, bytesLen, flipped.data(), 64, kKey1.data(), "acme-tools", 10,
         FEROK_R_BAD_CHALLENGE_SIGNATURE, "challenge signature does not verify"},
        {"short signature", bytes, bytesLen, sig.data(), 63, kKey1.data(), "acme-tools", 10,
         FEROK_R_MALFORMED_CHALLENGE_SIGNATURE, "challenge signature must be 64 bytes"},
        {"another key", bytes, bytesLen, sig.data(), 64, kKey2.data(), "acme-tools", 10,
         FEROK_R_CHALLENGE_FOR_OTHER_KEY, "challenge was issued for a different public key"},
        {"cut short", bytes, bytesLen - 1, sig.data(), 64, kKey1.data(), "acme-tools", 10, FEROK_R_NOT_A_CHALLENGE,
         "message is not a publisher key challenge"},
        {"empty", nullptr, 0, sig.data(), 64, kKey1.data(), "acme-tools", 10, FEROK_R_NOT_A_CHALLENGE,
         "message is not a publisher key challenge"},
        {"all zero: R of small order", bytes, bytesLen, zero, 64, kKey1.data(), "acme-tools", 10,
         FEROK_R_WEAK_SIGNATURE, "challenge signature is malformed: its R is a point of small order"},
        {"a weak key, before the challenge", nullptr, 0, zero, 64, kWeakKey, "acme-tools", 10,
         FEROK_R_WEAK_PUBLIC_KEY, "public key is of small order: no signature by it proves anything"},
        {"NULL challenge", nullptr, 10, sig.data(), 64, kKey1.data(), "acme-tools", 10, FEROK_R_INVALID_ARGUMENT,
         "challenge is NULL"},
        {"a length no challenge has", bytes, kAbsurd, sig.data(), 64, kKey1.data(), "acme-tools", 10,
         FEROK_R_INVALID_ARGUMENT, "challenge is NULL"},
        {"NULL signature", bytes, bytesLen, nullptr, 64, kKey1.data(), "acme-tools", 10, FEROK_R_INVALID_ARGUMENT,
         "signature is NULL"},
        {"NULL key", bytes, bytesLen, sig.data(), 64, nullptr, "acme-tools", 10, FEROK_R_INVALID_ARGUMENT,
         "public_key is NULL"},
        {"NULL namespace with a length", bytes, bytesLen, sig.data(), 64, kKey1.data(), nullptr, 10,
         FEROK_R_INVALID_ARGUMENT, "expected_ns is NULL"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ferok_verification* v = reinterpret_cast<ferok_verification*>(1);
        // The cases fix part of the order: a weak key is refused even with a NULL, empty
        // challenge. NULL with length 0 is an empty challenge, not a NULL argument, while NULL
        // with length 10 is one.
        const int r = ferok_verify_challenge(k.challenge, k.challengeLen, k.signature, k.signatureLen, k.key, k.ns,
                                             k.nsLen, &v, &message);
        EXPECT_EQ(r, k.reason) << ferok_reason_text(r);
        EXPECT_EQ(take(message), k.message);
        if (r != FEROK_R_OK) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        EXPECT_EQ(textOf(ferok_verification_key_id, v), kKeyId1);
        EXPECT_EQ(textOf(ferok_verification_namespace, v), "acme-tools");
        EXPECT_EQ(ferok_verification_payload_sha256(v), nullptr) << "a challenge has no payload";
        EXPECT_EQ(std::memcmp(ferok_verification_public_key(v), kKey1.data(), 32), 0);
        ferok_verification_free(v);
    }
    // Both outputs may be NULL; the answer still verifies.
    EXPECT_EQ(ferok_verify_challenge(bytes, bytesLen, sig.data(), 64, kKey1.data(), "acme-tools", 10, nullptr, nullptr),
              FEROK_R_OK);
    ferok_challenge_free(other);
    ferok_challenge_free(c);
    // Freeing NULL and reading a NULL challenge are allowed.
    ferok_challenge_free(nullptr);
    EXPECT_EQ(ferok_challenge_bytes(nullptr, nullptr), nullptr);
    EXPECT_EQ(ferok_challenge_text(nullptr, nullptr), nullptr);
}

TEST(CChallenge, NewArgumentsAndIssuerData) {
    // Issuer data with a zero byte inside, to show it is taken by length, not as text.
    const uint8_t nonce[] = {'n', 'o', 'n', 'c', 'e', 0, 7};
    // The largest issuer data allowed; one byte more is refused, and the message gives the limit
    // as 1024.
    const std::vector<uint8_t> most(FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE, 0xAB);
    struct Case {
        std::string name;
        const char* ns;
        size_t nsLen;
        const uint8_t* key;
        const uint8_t* data;
        size_t dataLen;
        bool out;
        int reason;
        std::string message;
        size_t issuerDataLen = 0;  // on success
    } cases[] = {
        {"random issuer data", "a", 1, kKey1.data(), nullptr, 0, true, FEROK_R_OK, "",
         FEROK_CHALLENGE_ISSUER_DATA_SIZE},
        {"the caller's issuer data", "a", 1, kKey1.data(), nonce, sizeof nonce, true, FEROK_R_OK, "", sizeof nonce},
        {"the most issuer data", "a", 1, kKey1.data(), most.data(), most.size(), true, FEROK_R_OK, "", most.size()},
        {"one byte more", "a", 1, kKey1.data(), most.data(), most.size() + 1, true, FEROK_R_INVALID_ARGUMENT,
         "issuer data is longer than 1024 bytes"},
        {"issuer data NULL with a length", "a", 1, kKey1.data(), nullptr, 4, true, FEROK_R_INVALID_ARGUMENT,
         "issuer_data is NULL"},
        {"NULL namespace with a length", nullptr, 3, kKey1.data(), nullptr, 0, true, FEROK_R_INVALID_ARGUMENT,
         "ns is NULL"},
        {"an empty namespace", "", 0, kKey1.data(), nullptr, 0, true, FEROK_R_INVALID_ARGUMENT,
         "ns is empty: a challenge is issued for a namespace"},
        {"a namespace no memory holds", "a", kAbsurd, kKey1.data(), nullptr, 0, true, FEROK_R_INVALID_ARGUMENT,
         "ns is NULL"},
        {"NULL key", "a", 1, nullptr, nullptr, 0, true, FEROK_R_INVALID_ARGUMENT, "public_key is NULL"},
        {"a weak key", "a", 1, kWeakKey, nullptr, 0, true, FEROK_R_WEAK_PUBLIC_KEY,
         "public key is of small order: no signature by it proves anything"},
        {"NULL output", "a", 1, kKey1.data(), nullptr, 0, false, FEROK_R_INVALID_ARGUMENT, "challenge is NULL"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Not a challenge, so a failure must visibly reset it to NULL.
        ferok_challenge* c = reinterpret_cast<ferok_challenge*>(1);
        char* message = kUnset;
        // k.out false passes NULL for the challenge, which is refused, and leaves no handle to
        // check.
        const int r = ferok_new_challenge(k.ns, k.nsLen, k.key, k.data, k.dataLen, k.out ? &c : nullptr, &message);
        EXPECT_EQ(r, k.reason) << ferok_reason_text(r);
        EXPECT_EQ(take(message), k.message);
        if (!k.out) continue;
        if (r != FEROK_R_OK) {
            EXPECT_EQ(c, nullptr);
            continue;
        }
        size_t len = 0;
        const uint8_t* b = ferok_challenge_bytes(c, &len);
        // The last field: its length, then the data.
        ASSERT_GE(len, k.issuerDataLen + 4);
        // The last field starts 4 + issuerDataLen bytes before the end; for the 7-byte nonce the
        // length reads 00 00 00 07.
        const uint8_t* last = b + len - k.issuerDataLen - 4;
        // The four length bytes are joined big-endian.
        EXPECT_EQ((size_t{last[0]} << 24) | (size_t{last[1]} << 16) | (size_t{last[2]} << 8) | last[3], k.issuerDataLen);
        // Random issuer data cannot be predicted, so only its length is checked.
        if (k.data != nullptr) {
            EXPECT_EQ(std::memcmp(last + 4, k.data, k.issuerDataLen), 0);
        }
        ferok_challenge_free(c);
    }
}

// A service key of the minimum size, and another.
const std::vector<uint8_t> kServiceKey(FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE, 0x5A);
// A second key of the same length, standing for another service's seals.
const std::vector<uint8_t> kOtherServiceKey(FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE, 0x5B);
// The expiry sealed into the challenges. It is compared with the now passed to the verification,
// and now equal to it still passes.
constexpr int64_t kNotAfter = 1900000000;

// Copies a challenge's bytes so that they outlive the handle.
std::vector<uint8_t> bytesOf(const ferok_challenge* c) {
    size_t len = 0;
    const uint8_t* b = ferok_challenge_bytes(c, &len);
    return std::vector<uint8_t>(b, b + len);
}

// A sealed challenge's bytes for ns and key under service key.
std::vector<uint8_t> sealed(const char* ns, const uint8_t* key, const std::vector<uint8_t>& serviceKey,
                            int64_t notAfter) {
    ferok_challenge* c = nullptr;
    char* message = nullptr;
    // The namespace goes by strlen. A failure is recorded with its message, and the challenge is
    // freed once its bytes are copied.
    EXPECT_EQ(ferok_new_sealed_challenge(ns, std::strlen(ns), key, serviceKey.data(), serviceKey.size(), notAfter,
                                         &c, &message),
              FEROK_R_OK)
        << take(message);
    std::vector<uint8_t> bytes = bytesOf(c);
    ferok_challenge_free(c);
    return bytes;
}

TEST(CSealedChallenge, IssuedHereInTimeAndTheOrderOfChecks) {
    // 4 + 40 + 4 + 10 + 4 + 27 + 4 + 43 + 4 + 57 = 197 bytes.
    const std::vector<uint8_t> c = sealed("acme-tools", kKey1.data(), kServiceKey, kNotAfter);
    // The plain challenge's fields, then 57 bytes of issuer data: the
    // version, the expiry big-endian, 16 random bytes and the MAC.
    ASSERT_EQ(c.size(), 4 + 40 + 4 + 10 + 4 + 27 + 4 + 43 + 4 + 57u);
    // The seal starts where the issuer data does: 197 - 57 = 140 bytes in. Its 57 bytes are 1
    // version byte, 8 expiry bytes, 16 random bytes and a 32-byte MAC.
    const size_t seal = c.size() - 57;
    // The 13 bytes from seal - 4 are the issuer data's length, 57, then the version 1, then the
    // eight expiry bytes.
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + seal - 4, c.begin() + seal + 9),
              (std::vector<uint8_t>{0, 0, 0, 57, 1, 0, 0, 0, 0, 0x71, 0x3f, 0xb3, 0x00}));
    // Two seals with the same inputs differ, since each holds fresh random bytes.
    EXPECT_NE(c, sealed("acme-tools", kKey1.data(), kServiceKey, kNotAfter)) << "no random part";

    // The answer signs the whole sealed challenge, seal included.
    const std::vector<uint8_t> sig = answer(c.data(), c.size());
    std::vector<uint8_t> flipped = sig;
    // One bit changed, so the answer no longer verifies.
    flipped[3] ^= 1;
    const std::vector<uint8_t> zero(64, 0);
    // The same challenge with its seal changed: the MAC, the expiry, the
    // version; and a plain challenge.
    auto changed = [&](size_t at) {
        // Flips the low bit of one byte of a copy; the answer to the original then no longer fits
        // either, so a seal refusal shows the seal was checked first.
        std::vector<uint8_t> d = c;
        d[at] ^= 0x01;
        return d;
    };
    // The last byte lies in the MAC, seal + 8 is the expiry's last byte, and seal is the version
    // byte.
    const std::vector<uint8_t> macChanged = changed(c.size() - 1), expiryChanged = changed(seal + 8),
                               versionChanged = changed(seal);
    ferok_challenge* plainC = nullptr;
    ASSERT_EQ(ferok_new_challenge("acme-tools", 10, kKey1.data(), nullptr, 0, &plainC, nullptr), FEROK_R_OK);
    const std::vector<uint8_t> plain = bytesOf(plainC);
    ferok_challenge_free(plainC);
    const std::vector<uint8_t> otherNs = sealed("acme-toolz", kKey1.data(), kServiceKey, kNotAfter);
    const std::vector<uint8_t> otherKey = sealed("acme-tools", kKey2.data(), kServiceKey, kNotAfter);
    // Sealed under the other service key with an expiry of 5, long past at kNotAfter, so whichever
    // check comes first decides the reason.
    const std::vector<uint8_t> expiredOtherKey = sealed("acme-tools", kKey1.data(), kOtherServiceKey, 5);
    const std::string notHere =
        "challenge was not issued here (its issuer data is not sealed with this service's key)";
    // One byte shorter than the minimum service key.
    const std::vector<uint8_t> shortKey(FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE - 1, 0x5A);
    struct Case {
        std::string name;
        const std::vector<uint8_t>* challenge;
        const std::vector<uint8_t>* signature;
        size_t signatureLen;
        const uint8_t* key;
        const char* ns;
        const std::vector<uint8_t>* serviceKey;
        // The current time in the same units as the expiry.
        int64_t now;
        int reason;
        std::string message;
    } cases[] = {
        {"in time", &c, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, kNotAfter - 1000, FEROK_R_OK, ""},
        {"at its expiry", &c, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, kNotAfter, FEROK_R_OK, ""},
        {"a second after", &c, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, kNotAfter + 1,
         FEROK_R_CHALLENGE_EXPIRED, "challenge has expired (at 1900000000, now 1900000001)"},
        {"another service's", &c, &sig, 64, kKey1.data(), "acme-tools", &kOtherServiceKey, 0,
         FEROK_R_CHALLENGE_NOT_ISSUED_HERE, notHere},
        {"the MAC changed", &macChanged, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_CHALLENGE_NOT_ISSUED_HERE, notHere},
        {"the expiry changed", &expiryChanged, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_CHALLENGE_NOT_ISSUED_HERE, notHere},
        {"another version", &versionChanged, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_CHALLENGE_NOT_ISSUED_HERE, notHere},
        {"not sealed", &plain, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_CHALLENGE_NOT_ISSUED_HERE, notHere},
        // Not issued here comes before expired, both before the answer.
        {"expired, of another service", &expiredOtherKey, &zero, 64, kKey1.data(), "acme-tools", &kServiceKey,
         kNotAfter, FEROK_R_CHALLENGE_NOT_ISSUED_HERE, notHere},
        {"expired, unanswered", &c, &zero, 63, kKey1.data(), "acme-tools", &kServiceKey, kNotAfter + 1,
         FEROK_R_CHALLENGE_EXPIRED, "challenge has expired (at 1900000000, now 1900000001)"},
        {"another namespace, not sealed", &plain, &sig, 64, kKey1.data(), "acme-toolz", &kServiceKey, 0,
         FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE,
         "challenge was issued for another namespace (its namespace is \"acme-tools\", expected \"acme-toolz\")"},
        {"for another namespace", &otherNs, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE,
         "challenge was issued for another namespace (its namespace is \"acme-toolz\", expected \"acme-tools\")"},
        {"for another key", &otherKey, &sig, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_CHALLENGE_FOR_OTHER_KEY, "challenge was issued for a different public key"},
        {"a weak key", &otherKey, &sig, 64, kWeakKey, "acme-tools", &kServiceKey, 0, FEROK_R_WEAK_PUBLIC_KEY,
         "public key is of small order: no signature by it proves anything"},
        {"a 63-byte answer", &c, &sig, 63, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_MALFORMED_CHALLENGE_SIGNATURE, "challenge signature must be 64 bytes"},
        {"all zero", &c, &zero, 64, kKey1.data(), "acme-tools", &kServiceKey, 0, FEROK_R_WEAK_SIGNATURE,
         "challenge signature is malformed: its R is a point of small order"},
        {"a wrong answer", &c, &flipped, 64, kKey1.data(), "acme-tools", &kServiceKey, 0,
         FEROK_R_BAD_CHALLENGE_SIGNATURE, "challenge signature does not verify"},
        {"a short service key", &c, &sig, 64, kKey1.data(), "acme-tools", &shortKey, 0, FEROK_R_INVALID_ARGUMENT,
         "service key is shorter than 32 bytes"},
        {"no namespace expected", &c, &sig, 64, kKey1.data(), "", &shortKey, 0, FEROK_R_INVALID_ARGUMENT,
         "no expected namespace: name the namespace the challenge was issued for"},
        {"a short service key, before a weak key", &c, &sig, 64, kWeakKey, "acme-tools", &shortKey, 0,
         FEROK_R_INVALID_ARGUMENT, "service key is shorter than 32 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ferok_verification* v = reinterpret_cast<ferok_verification*>(1);
        char* message = kUnset;
        // The cases fix part of the order. The expected namespace comes before the service key's
        // length, and that before a weak key. The challenge's namespace comes before its seal, the
        // seal before the expiry, and the expiry before the answer's length and form.
        const int r = ferok_verify_sealed_challenge(k.challenge->data(), k.challenge->size(), k.signature->data(),
                                                    k.signatureLen, k.key, k.ns, std::strlen(k.ns),
                                                    k.serviceKey->data(), k.serviceKey->size(), k.now, &v, &message);
        EXPECT_EQ(r, k.reason) << ferok_reason_text(r);
        EXPECT_EQ(take(message), k.message);
        if (r != FEROK_R_OK) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        EXPECT_EQ(textOf(ferok_verification_key_id, v), kKeyId1);
        EXPECT_EQ(textOf(ferok_verification_namespace, v), "acme-tools");
        // A challenge has no payload, so there is no digest.
        EXPECT_EQ(ferok_verification_payload_sha256(v), nullptr);
        ferok_verification_free(v);
    }
    // A sealed challenge is a challenge: the plain check takes it too.
    EXPECT_EQ(ferok_verify_challenge(c.data(), c.size(), sig.data(), 64, kKey1.data(), "acme-tools", 10, nullptr,
                                     nullptr),
              FEROK_R_OK);
    // NULL pointers.
    char* message = kUnset;
    // 32 bytes, the minimum, passed as a literal length below.
    const uint8_t* sk = kServiceKey.data();
    EXPECT_EQ(ferok_verify_sealed_challenge(nullptr, 3, sig.data(), 64, kKey1.data(), "acme-tools", 10, sk, 32, 0,
                                            nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "challenge is NULL");
    // A NULL service key with a length is named, but with length 0 it is refused as too short
    // instead.
    EXPECT_EQ(ferok_verify_sealed_challenge(c.data(), c.size(), sig.data(), 64, kKey1.data(), "acme-tools", 10,
                                            nullptr, 32, 0, nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "service_key is NULL");
    EXPECT_EQ(ferok_verify_sealed_challenge(c.data(), c.size(), sig.data(), 64, kKey1.data(), "acme-tools", 10,
                                            nullptr, 0, 0, nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "service key is shorter than 32 bytes");
    EXPECT_EQ(ferok_verify_sealed_challenge(c.data(), c.size(), sig.data(), 64, nullptr, "acme-tools", 10, sk, 32, 0,
                                            nullptr, &message),
              FEROK_R_INVALID_ARGUMENT);
    // A NULL public key is named as well.
    EXPECT_EQ(take(message), "public_key is NULL");
}

TEST(CSealedChallenge, NewArguments) {
    const std::vector<uint8_t> shortKey(FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE - 1, 1);
    const std::vector<uint8_t> longKey(200, 1);  // longer than HMAC's block: hashed first
    struct Case {
        std::string name;
        const char* ns;
        size_t nsLen;
        const uint8_t* key;
        const uint8_t* serviceKey;
        size_t serviceKeyLen;
        int reason;
        std::string message;
    } cases[] = {
        {"made", "acme-tools", 10, kKey1.data(), kServiceKey.data(), kServiceKey.size(), FEROK_R_OK, ""},
        {"a long service key", "acme-tools", 10, kKey1.data(), longKey.data(), longKey.size(), FEROK_R_OK, ""},
        {"a short service key", "acme-tools", 10, kKey1.data(), shortKey.data(), shortKey.size(),
         FEROK_R_INVALID_ARGUMENT, "service key is shorter than 32 bytes"},
        {"no service key", "acme-tools", 10, kKey1.data(), nullptr, 0, FEROK_R_INVALID_ARGUMENT,
         "service key is shorter than 32 bytes"},
        {"NULL service key", "acme-tools", 10, kKey1.data(), nullptr, 32, FEROK_R_INVALID_ARGUMENT,
         "service_key is NULL"},
        {"a weak key", "acme-tools", 10, kWeakKey, kServiceKey.data(), kServiceKey.size(), FEROK_R_WEAK_PUBLIC_KEY,
         "public key is of small order: no signature by it proves anything"},
        {"an empty namespace", "", 0, kKey1.data(), kServiceKey.data(), kServiceKey.size(), FEROK_R_INVALID_ARGUMENT,
         "ns is empty: a challenge is issued for a namespace"},
        {"NULL namespace", nullptr, 3, kKey1.data(), kServiceKey.data(), kServiceKey.size(),
         FEROK_R_INVALID_ARGUMENT, "ns is NULL"},
        {"NULL key", "acme-tools", 10, nullptr, kServiceKey.data(), kServiceKey.size(), FEROK_R_INVALID_ARGUMENT,
         "public_key is NULL"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Not a challenge, so a failure must visibly reset it to NULL.
        ferok_challenge* c = reinterpret_cast<ferok_challenge*>(1);
        char* message = kUnset;
        const int r = ferok_new_sealed_challenge(k.ns, k.nsLen, k.key, k.serviceKey, k.serviceKeyLen, kNotAfter, &c,
                                                 &message);
        EXPECT_EQ(r, k.reason);
        EXPECT_EQ(take(message), k.message);
        if (r != FEROK_R_OK) {
            EXPECT_EQ(c, nullptr);
            continue;
        }
        // Checked under the key it was made with.
        const std::vector<uint8_t> bytes = bytesOf(c);
        const std::vector<uint8_t> sig = answer(bytes.data(), bytes.size());
        // Each challenge made verifies under the service key, namespace and expiry it was made
        // with, at now equal to its expiry.
        EXPECT_EQ(ferok_verify_sealed_challenge(bytes.data(), bytes.size(), sig.data(), 64, kKey1.data(), k.ns,
                                                k.nsLen, k.serviceKey, k.serviceKeyLen, kNotAfter, nullptr, nullptr),
                  FEROK_R_OK);
        ferok_challenge_free(c);
    }
    // A NULL place for the challenge is refused.
    EXPECT_EQ(ferok_new_sealed_challenge("acme-tools", 10, kKey1.data(), kServiceKey.data(), 32, 0, nullptr, nullptr),
              FEROK_R_INVALID_ARGUMENT);
    // Expiries before 1970 and at the ends of the range are written and
    // read back as they are.
    for (int64_t notAfter : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
        SCOPED_TRACE(notAfter);
        // Each expiry, INT64_MIN and negatives included, is sealed and then read back through the
        // boundary checks below.
        const std::vector<uint8_t> bytes = sealed("acme-tools", kKey1.data(), kServiceKey, notAfter);
        const std::vector<uint8_t> sig = answer(bytes.data(), bytes.size());
        auto at = [&](int64_t now) {
            return ferok_verify_sealed_challenge(bytes.data(), bytes.size(), sig.data(), 64, kKey1.data(),
                                                 "acme-tools", 10, kServiceKey.data(), 32, now, nullptr, nullptr);
        };
        // At its own expiry the challenge still verifies.
        EXPECT_EQ(at(notAfter), FEROK_R_OK);
        // notAfter + 1 would overflow int64_t for INT64_MAX, so that boundary is not probed.
        if (notAfter != INT64_MAX) {
            EXPECT_EQ(at(notAfter + 1), FEROK_R_CHALLENGE_EXPIRED);
        }
    }
}

TEST(CChallenge, TextArguments) {
    struct Case {
        std::string name;
        const char* text;
        size_t len;
        bool out;
        int reason;
        std::string message;
    } cases[] = {
        {"base64url", "AAAA", 4, true, FEROK_R_OK, ""},
        {"empty", "", 0, true, FEROK_R_CHALLENGE_TEXT_INVALID, "challenge text must be the base64url text of a challenge"},
        {"white space only", " \n", 2, true, FEROK_R_CHALLENGE_TEXT_INVALID,
         "challenge text must be the base64url text of a challenge"},
        {"standard base64", "AA+/", 4, true, FEROK_R_CHALLENGE_TEXT_INVALID,
         "challenge text must be the base64url text of a challenge"},
        {"NULL with a length", nullptr, 4, true, FEROK_R_INVALID_ARGUMENT, "text is NULL"},
        {"a length no text has", "AAAA", kAbsurd, true, FEROK_R_INVALID_ARGUMENT, "text is NULL"},
        {"NULL output", "AAAA", 4, false, FEROK_R_INVALID_ARGUMENT, "challenge is NULL"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Not a challenge, so a failure must visibly reset it to NULL.
        ferok_challenge* c = reinterpret_cast<ferok_challenge*>(1);
        char* message = kUnset;
        // Only base64url is accepted: + and / are refused, as is text that is empty or only white
        // space.
        const int r = ferok_parse_challenge_text(k.text, k.len, k.out ? &c : nullptr, &message);
        EXPECT_EQ(r, k.reason) << ferok_reason_text(r);
        EXPECT_EQ(take(message), k.message);
        if (!k.out) continue;
        if (r == FEROK_R_OK) {
            size_t len = 0;
            ferok_challenge_bytes(c, &len);
            // AAAA is 24 bits, so the challenge holds 3 bytes; the parse does not require them to
            // form a challenge.
            EXPECT_EQ(len, 3u);
            ferok_challenge_free(c);
        } else {
            EXPECT_EQ(c, nullptr);
        }
    }
}

// Every key and signature anyone could make is refused through the C
// interface, with its code and message.
TEST(CWeakKeys, Vectors) {
    // Rows from the shared vector file, each naming its list and input and the expected reason,
    // message and key identifier.
    const auto rows = ferok::testutil::loadWeakVectors(FEROK_WEAK_VECTORS);
    // An empty load would pass without checking anything, so it fails here.
    ASSERT_FALSE(rows.empty());
    // Manifest rows are verified with any namespace accepted, so only the key and signature
    // decide.
    Options any("*");
    for (const ferok::testutil::WeakVector& v : rows) {
        SCOPED_TRACE(v.list + ": " + v.name);
        char* message = nullptr;
        int got;
        std::string keyId;
        // Rows fall into three lists: key texts, manifests, and anything else, which is a
        // challenge with its answer.
        if (v.list == "public_keys") {
            uint8_t key[FEROK_PUBLIC_KEY_SIZE];
            got = ferok_parse_public_key_text(v.text.data(), v.text.size(), key, &message);
            // A parsed key must equal the row's raw key.
            if (got == FEROK_R_OK) {
                EXPECT_EQ(std::memcmp(key, v.publicKey.data(), 32), 0);
            }
        } else if (v.list == "manifests") {
            ferok_verification* r = nullptr;
            got = ferok_verify_manifest(v.manifest.data(), v.manifest.size(), v.publicKey.data(), any.o, &r, &message);
            // keyId stays empty unless the row verified, which matches rows that expect no
            // identifier.
            if (got == FEROK_R_OK) keyId = ferok_verification_key_id(r, nullptr);
            ferok_verification_free(r);
        } else {
            ferok_verification* r = nullptr;
            got = ferok_verify_challenge(reinterpret_cast<const uint8_t*>(v.challenge.data()), v.challenge.size(),
                                         reinterpret_cast<const uint8_t*>(v.signature.data()), v.signature.size(),
                                         v.publicKey.data(), "acme-tools", 10, &r, &message);
            if (got == FEROK_R_OK) keyId = ferok_verification_key_id(r, nullptr);
            ferok_verification_free(r);
        }
        EXPECT_EQ(got, v.reasonCode);
        EXPECT_EQ(take(message), v.error);
        EXPECT_EQ(keyId, v.keyId);
        // A weak key must also be refused, with the same message, when a challenge is issued for
        // it and when it is added to a keyring.
        if (v.reasonCode == FEROK_R_WEAK_PUBLIC_KEY) {
            ferok_challenge* c = nullptr;
            EXPECT_EQ(ferok_new_challenge("acme-tools", 10, v.publicKey.data(), nullptr, 0, &c, &message),
                      FEROK_R_WEAK_PUBLIC_KEY);
            EXPECT_EQ(take(message), v.error);
            EXPECT_EQ(c, nullptr);
            ferok_keyring* ring = nullptr;
            ASSERT_EQ(ferok_keyring_new(&ring), FEROK_R_OK);
            EXPECT_EQ(ferok_keyring_add(ring, v.publicKey.data(), &message), FEROK_R_WEAK_PUBLIC_KEY);
            EXPECT_EQ(take(message), v.error);
            ferok_keyring_free(ring);
        }
    }
}

TEST(CTexts, KeysSignatures) {
    uint8_t key[FEROK_PUBLIC_KEY_SIZE];
    char* message = nullptr;
    // White space around the 43 characters is accepted.
    const std::string text = " " + ferok::testutil::kPub1 + "\n";
    ASSERT_EQ(ferok_parse_public_key_text(text.data(), text.size(), key, &message), FEROK_R_OK);
    EXPECT_EQ(std::memcmp(key, kKey1.data(), 32), 0);
    // The first 20 bytes, a space and 19 characters, are refused as malformed.
    EXPECT_EQ(ferok_parse_public_key_text(text.data(), 20, key, &message), FEROK_R_MALFORMED_PUBLIC_KEY);
    EXPECT_EQ(take(message), "public key text must be the 43 characters of unpadded base64url that pubkey prints");
    EXPECT_EQ(ferok_parse_public_key_text(nullptr, 43, key, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "text is NULL");
    // A length no text has reads as NULL text, as in the other calls.
    EXPECT_EQ(ferok_parse_public_key_text(text.data(), kAbsurd, key, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "text is NULL");
    EXPECT_EQ(ferok_parse_public_key_text(text.data(), text.size(), nullptr, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "public_key is NULL");

    uint8_t sig[FEROK_SIGNATURE_SIZE];
    // 64 bytes are 512 bits, and 512 / 6 rounds up to 86 characters, so 85 is refused.
    const std::string sigText(86, 'A');
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), 86, sig, &message), FEROK_R_OK);
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), 85, sig, &message), FEROK_R_MALFORMED_CHALLENGE_SIGNATURE);
    EXPECT_EQ(take(message), "signature text must be the 86-character unpadded base64url of 64 bytes");
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), 86, nullptr, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "signature is NULL");
    EXPECT_EQ(ferok_parse_signature_text(sigText.data(), kAbsurd, sig, &message), FEROK_R_INVALID_ARGUMENT);
    EXPECT_EQ(take(message), "text is NULL");
}

TEST(CReasons, TextsVersionAndTheDocumentedTable) {
    EXPECT_STREQ(ferok_reason_text(FEROK_R_OK), "ok");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_BAD_SIGNATURE), "manifest signature does not verify");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_MALFORMED_CHALLENGE_SIGNATURE), "challenge signature is malformed");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE), "challenge was issued for another namespace");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_CHALLENGE_NOT_ISSUED_HERE), "challenge was not issued here");
    EXPECT_STREQ(ferok_reason_text(FEROK_R_CHALLENGE_EXPIRED), "challenge has expired");
    // Codes off the table, above it or negative, read as unknown reason.
    EXPECT_STREQ(ferok_reason_text(36), "unknown reason");
    EXPECT_STREQ(ferok_reason_text(-7), "unknown reason");
    // The version text and number must equal the header's macros, so header and library agree.
    EXPECT_STREQ(ferok_version(), FEROK_PLUGIN_VERSION_STRING);
    EXPECT_EQ(ferok_version_number(), FEROK_PLUGIN_VERSION_NUMBER);

    // One text per reason everywhere: the integrator's guide lists each code
    // with ferok_reason_text's words.
    std::ifstream in(FEROK_INTEGRATOR_GUIDE);
    // The guide's path is printed if it cannot be opened.
    ASSERT_TRUE(in) << FEROK_INTEGRATOR_GUIDE;
    std::stringstream doc;
    doc << in.rdbuf();
    // Each row: code, C name, C++ name, text, symbolic name, class.
    const std::regex row(
        R"(\n\| (\d+) \| `(FEROK_R_[A-Z0-9_]+)` \| `k[A-Za-z0-9]+` \| ([^|]+) \| `([A-Z0-9_]+)` \| ([a-z]+) \|)");
    // Indexed by ferok_reason_class, so the class values must be 0 to 3 in this order.
    const char* const classNames[] = {"ok", "upload", "caller", "library"};
    int rows = 0;
    const std::string text = doc.str();
    // Each match is one row starting on a new line. A row in another format is skipped, and the
    // count at the end catches it.
    for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
        const int code = std::stoi((*it)[1]);
        SCOPED_TRACE((*it)[2].str());
        // rows counts the matches so far, so the n-th row must carry code n.
        EXPECT_EQ(code, rows) << "the table is in order, without gaps";
        EXPECT_EQ((*it)[3].str(), ferok_reason_text(code));
        // The C name is FEROK_R_ followed by ferok_reason_name, and the row's symbolic name must
        // equal that name too.
        EXPECT_EQ((*it)[2].str(), std::string("FEROK_R_") + ferok_reason_name(code));
        EXPECT_EQ((*it)[4].str(), ferok_reason_name(code));
        // Asserted first, so that a negative class never indexes classNames.
        ASSERT_GE(ferok_reason_class(code), 0);
        EXPECT_EQ((*it)[5].str(), classNames[ferok_reason_class(code)]);
        ++rows;
    }
    // One row for each code from 0 through FEROK_R_CHALLENGE_EXPIRED.
    EXPECT_EQ(rows, FEROK_R_CHALLENGE_EXPIRED + 1) << "a reason missing from docs/integrator.md";

    // And the manual page's table, one row a line: code, name, text, class.
    std::ifstream man(FEROK_REASON_MAN_PAGE);
    ASSERT_TRUE(man) << FEROK_REASON_MAN_PAGE;
    // A whole line must match: code, C name, text and class, separated by single tabs.
    const std::regex manRow(R"((\d+)\t(FEROK_R_[A-Z0-9_]+)\t([^\t]+)\t([a-z]+))");
    int manRows = 0;
    for (std::string line; std::getline(man, line);) {
        std::smatch m;
        // The page's other lines are skipped.
        if (!std::regex_match(line, m, manRow)) continue;
        SCOPED_TRACE(line);
        // The rows must run 0, 1, 2 and so on without gaps.
        EXPECT_EQ(std::stoi(m[1]), manRows);
        EXPECT_EQ(m[2].str(), std::string("FEROK_R_") + ferok_reason_name(manRows));
        EXPECT_EQ(m[3].str(), ferok_reason_text(manRows));
        EXPECT_EQ(m[4].str(), classNames[ferok_reason_class(manRows)]);
        ++manRows;
    }
    // Each code up to FEROK_R_CHALLENGE_EXPIRED must have its line.
    EXPECT_EQ(manRows, FEROK_R_CHALLENGE_EXPIRED + 1) << "a reason missing from ferok_reason_text.3";
}

TEST(CReasons, NamesAndClasses) {
    struct Case {
        int reason;
        const char* name;
        // The expected class, -1 for a code that is no reason.
        int cls;
    } cases[] = {
        {FEROK_R_OK, "OK", FEROK_CLASS_OK},
        {FEROK_R_TOO_LARGE, "TOO_LARGE", FEROK_CLASS_UPLOAD},
        {FEROK_R_PAYLOAD_MISMATCH, "PAYLOAD_MISMATCH", FEROK_CLASS_UPLOAD},
        {FEROK_R_NAMESPACE_NOT_EXPECTED, "NAMESPACE_NOT_EXPECTED", FEROK_CLASS_UPLOAD},
        {FEROK_R_MALFORMED_CHALLENGE_SIGNATURE, "MALFORMED_CHALLENGE_SIGNATURE", FEROK_CLASS_UPLOAD},
        {FEROK_R_MALFORMED_PUBLIC_KEY, "MALFORMED_PUBLIC_KEY", FEROK_CLASS_UPLOAD},
        {FEROK_R_INVALID_ARGUMENT, "INVALID_ARGUMENT", FEROK_CLASS_CALLER},
        {FEROK_R_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL", FEROK_CLASS_CALLER},
        {FEROK_R_OUT_OF_MEMORY, "OUT_OF_MEMORY", FEROK_CLASS_LIBRARY},
        {FEROK_R_INTERNAL, "INTERNAL", FEROK_CLASS_LIBRARY},
        {FEROK_R_WEAK_PUBLIC_KEY, "WEAK_PUBLIC_KEY", FEROK_CLASS_UPLOAD},
        {FEROK_R_WEAK_SIGNATURE, "WEAK_SIGNATURE", FEROK_CLASS_UPLOAD},
        {FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE, "CHALLENGE_FOR_OTHER_NAMESPACE", FEROK_CLASS_UPLOAD},
        {FEROK_R_CHALLENGE_NOT_ISSUED_HERE, "CHALLENGE_NOT_ISSUED_HERE", FEROK_CLASS_UPLOAD},
        {FEROK_R_CHALLENGE_EXPIRED, "CHALLENGE_EXPIRED", FEROK_CLASS_UPLOAD},
        {36, nullptr, -1},
        {-1, nullptr, -1},
        {1000000, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A code that is no reason has no name: NULL, not an empty string.
        if (c.name == nullptr) EXPECT_EQ(ferok_reason_name(c.reason), nullptr);
        else EXPECT_STREQ(ferok_reason_name(c.reason), c.name);
        EXPECT_EQ(ferok_reason_class(c.reason), c.cls);
    }
    // Every name is distinct, upper snake case.
    std::vector<std::string> names;
    // Upper-case words joined by single underscores, starting with a letter.
    const std::regex upperSnake("[A-Z][A-Z0-9]*(_[A-Z0-9]+)*");
    // Every code from 0 to the last has a name.
    for (int r = 0; r <= FEROK_R_CHALLENGE_EXPIRED; ++r) {
        ASSERT_NE(ferok_reason_name(r), nullptr) << r;
        EXPECT_TRUE(std::regex_match(ferok_reason_name(r), upperSnake)) << ferok_reason_name(r);
        names.push_back(ferok_reason_name(r));
    }
    // Sorted so that duplicate names sit side by side, where adjacent_find finds them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
