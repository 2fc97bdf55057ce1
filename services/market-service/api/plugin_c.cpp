// The library's binary interface: the C functions of <ferok/plugin.h> over
// the plugin package. Nothing else is exported (ferok-plugin.map), so no
// C++ type crosses the boundary; <ferok/plugin.hpp> is compiled into its
// callers. What is left here is checking pointers and lengths, copying
// results out, and keeping every exception inside.

#include <ferok/plugin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"

// The objects behind the opaque handles.
struct ferok_verify_options {
    // Empty until ferok_verify_options_set_namespace stores a name, and that function refuses an
    // empty one.
    std::string expectedNamespace;
    // Only ferok_verify_options_accept_any_namespace sets this, and no function here clears it
    // again.
    bool anyNamespace = false;
    // Every setter passes through limitOf, so this field is never 0.
    size_t maxManifestSize = FEROK_DEFAULT_MAX_MANIFEST_SIZE;
};

// Keys are kept in the order they were added. ferok_keyring_add does not look for duplicates, so a
// key added twice takes two slots, and ferok_keyring_remove takes out only the first.
struct ferok_keyring {
    std::vector<ferok::crypto::PublicKey> keys;
};

// Both manifest and challenge verifications produce this object. Challenge verifications leave
// hasPayload false and keyIndex 0, and that is why the payload accessor can return NULL.
struct ferok_verification {
    std::string ns;
    std::string keyId;
    // Meaningful only when hasPayload is true.
    ferok::crypto::Digest payloadSha256{};
    bool hasPayload = false;
    ferok::crypto::PublicKey publicKey{};
    size_t keyIndex = 0;
};

// Holds the copied strings from PeekIntegrity; the accessors below lend pointers into them.
struct ferok_integrity {
    std::string ns;
    std::string keyId;
    std::string algorithm;
};

struct ferok_challenge {
    std::string bytes;
    std::string text;
};

namespace {

using ferok::plugin::Reason;

// Each header size must equal the package's, because callers size their buffers from the header
// while the code below copies the package's sizes into them.
static_assert(FEROK_DEFAULT_MAX_MANIFEST_SIZE == ferok::plugin::kDefaultMaxManifestSize);
static_assert(FEROK_CHALLENGE_ISSUER_DATA_SIZE == ferok::plugin::kChallengeIssuerDataSize);
static_assert(FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE == ferok::plugin::kMaxChallengeIssuerDataSize);
static_assert(FEROK_PUBLIC_KEY_SIZE == ferok::crypto::kPublicKeySize);
static_assert(FEROK_SIGNATURE_SIZE == ferok::crypto::kSignatureSize);
static_assert(FEROK_SHA256_SIZE == ferok::crypto::kSha256Size);

// The header's numbers are the package's numbers.
#define FEROK_SAME_REASON(c, name) static_assert(c == static_cast<int>(Reason::name))
// Each assertion ties one header number to the package's Reason, so code() can hand the package's
// value straight out as a C return code.
FEROK_SAME_REASON(FEROK_R_OK, kOk);
FEROK_SAME_REASON(FEROK_R_TOO_LARGE, kTooLarge);
FEROK_SAME_REASON(FEROK_R_SYNTAX, kSyntax);
FEROK_SAME_REASON(FEROK_R_TOO_DEEP, kTooDeep);
FEROK_SAME_REASON(FEROK_R_TRAILING_DATA, kTrailingData);
FEROK_SAME_REASON(FEROK_R_DUPLICATE_NAME, kDuplicateName);
FEROK_SAME_REASON(FEROK_R_INVALID_UTF8, kInvalidUtf8);
FEROK_SAME_REASON(FEROK_R_LONE_SURROGATE, kLoneSurrogate);
FEROK_SAME_REASON(FEROK_R_NOT_AN_OBJECT, kNotAnObject);
FEROK_SAME_REASON(FEROK_R_INTEGRITY_MISSING, kIntegrityMissing);
FEROK_SAME_REASON(FEROK_R_FORBIDDEN_VALUE, kForbiddenValue);
FEROK_SAME_REASON(FEROK_R_NAMESPACE_MISSING, kNamespaceMissing);
FEROK_SAME_REASON(FEROK_R_INTEGRITY_MALFORMED, kIntegrityMalformed);
FEROK_SAME_REASON(FEROK_R_UNSUPPORTED_ALGORITHM, kUnsupportedAlgorithm);
FEROK_SAME_REASON(FEROK_R_WRONG_NAMESPACE, kWrongNamespace);
FEROK_SAME_REASON(FEROK_R_WRONG_KEY, kWrongKey);
FEROK_SAME_REASON(FEROK_R_MALFORMED_DIGEST, kMalformedDigest);
FEROK_SAME_REASON(FEROK_R_PAYLOAD_MISMATCH, kPayloadMismatch);
FEROK_SAME_REASON(FEROK_R_MALFORMED_SIGNATURE, kMalformedSignature);
FEROK_SAME_REASON(FEROK_R_BAD_SIGNATURE, kBadSignature);
FEROK_SAME_REASON(FEROK_R_NAMESPACE_NOT_EXPECTED, kNamespaceNotExpected);
FEROK_SAME_REASON(FEROK_R_NOT_A_CHALLENGE, kNotAChallenge);
FEROK_SAME_REASON(FEROK_R_CHALLENGE_FOR_OTHER_KEY, kChallengeForOtherKey);
FEROK_SAME_REASON(FEROK_R_CHALLENGE_TEXT_INVALID, kChallengeTextInvalid);
FEROK_SAME_REASON(FEROK_R_MALFORMED_CHALLENGE_SIGNATURE, kMalformedChallengeSignature);
FEROK_SAME_REASON(FEROK_R_BAD_CHALLENGE_SIGNATURE, kBadChallengeSignature);
FEROK_SAME_REASON(FEROK_R_MALFORMED_PUBLIC_KEY, kMalformedPublicKey);
FEROK_SAME_REASON(FEROK_R_INVALID_ARGUMENT, kInvalidArgument);
FEROK_SAME_REASON(FEROK_R_BUFFER_TOO_SMALL, kBufferTooSmall);
FEROK_SAME_REASON(FEROK_R_OUT_OF_MEMORY, kOutOfMemory);
FEROK_SAME_REASON(FEROK_R_INTERNAL, kInternal);
FEROK_SAME_REASON(FEROK_R_WEAK_PUBLIC_KEY, kWeakPublicKey);
FEROK_SAME_REASON(FEROK_R_WEAK_SIGNATURE, kWeakSignature);
FEROK_SAME_REASON(FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE, kChallengeForOtherNamespace);
FEROK_SAME_REASON(FEROK_R_CHALLENGE_NOT_ISSUED_HERE, kChallengeNotIssuedHere);
FEROK_SAME_REASON(FEROK_R_CHALLENGE_EXPIRED, kChallengeExpired);
// The build succeeds only while kChallengeExpired is the package's last reason; isReason relies on
// that same bound.
static_assert(ferok::plugin::kLastReason == Reason::kChallengeExpired, "a reason missing here");
#undef FEROK_SAME_REASON
// ferok_reason_class returns the package's class number unchanged, so these must match too.
static_assert(FEROK_CLASS_OK == static_cast<int>(ferok::plugin::ReasonClass::kOk));
static_assert(FEROK_CLASS_UPLOAD == static_cast<int>(ferok::plugin::ReasonClass::kUpload));
static_assert(FEROK_CLASS_CALLER == static_cast<int>(ferok::plugin::ReasonClass::kCaller));
static_assert(FEROK_CLASS_LIBRARY == static_cast<int>(ferok::plugin::ReasonClass::kLibrary));
static_assert(FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE == ferok::plugin::kChallengeSealKeyMinSize);

// Thanks to the assertions above, this value is also the header's FEROK_R_ number.
int code(Reason r) { return static_cast<int>(r); }

// No object can be longer than half the address space, so a longer length
// is a caller's mistake (a negative number cast, a length of the wrong
// thing), refused before anything is read or added to it.
constexpr size_t kMaxLength = SIZE_MAX / 2;

// A (pointer, length) input: NULL only with length 0, and a length that
// can be one.
bool validInput(const void* p, size_t n) { return (p != nullptr || n == 0) && n <= kMaxLength; }

// A length of 0 gives an empty view without touching p, which is what lets validInput accept NULL
// with length 0.
std::string_view view(const void* p, size_t n) {
    return n == 0 ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

// A malloc'ed copy of s and a NUL, or NULL when memory is short.
char* copyText(std::string_view s) {
    // The buffer comes from malloc, so callers release it with ferok_free. An empty s still gets a
    // one-byte buffer holding only the NUL.
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Clearing this first means an early return leaves the caller's *message NULL rather than stale.
void clearMessage(char** message) {
    if (message != nullptr) *message = nullptr;
}

// copyText can fail, so on a refusal *message may still be NULL; the reason code is returned
// either way.
int fail(char** message, Reason r, std::string_view text) {
    if (message != nullptr) *message = copyText(text);
    return code(r);
}

// Every refusal of the plugin package carries its Reason; anything else
// getting here would be a failure of the package itself.
int fail(char** message, const ferok::Error& e) {
    // An error without a Reason (kOk) becomes kInternal, so a failure never returns 0.
    const Reason r = ferok::plugin::ReasonOf(e);
    return fail(message, r == Reason::kOk ? Reason::kInternal : r, e.message());
}

// Every argument refusal with a message goes through here, so it always carries
// FEROK_R_INVALID_ARGUMENT.
int invalid(char** message, std::string_view what) { return fail(message, Reason::kInvalidArgument, what); }

// Writes text and a NUL into (out, size) when they fit; *len gets the text's
// length either way, and the message says the same size.
int putText(std::string_view text, char* out, size_t size, size_t* len, char** message) {
    // Setting *len first lets a caller pass out NULL and size 0 to learn the needed length. A
    // 10-byte text with size 10 fails: *len is 10 and the message says "10 bytes, 11 with its
    // terminating NUL". Size 11 succeeds.
    if (len != nullptr) *len = text.size();
    if (out == nullptr || size < text.size() + 1) {
        std::string m = "buffer too small: the text is ";
        m.append(std::to_string(text.size()));
        m.append(" bytes, ");
        m.append(std::to_string(text.size() + 1));
        m.append(" with its terminating NUL");
        return fail(message, Reason::kBufferTooSmall, m);
    }
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return code(Reason::kOk);
}

// Copies exactly key.size() bytes from p with no length given, so the caller must supply a full
// key.
ferok::crypto::PublicKey keyOf(const uint8_t* p) {
    ferok::crypto::PublicKey key;
    std::memcpy(key.data(), p, key.size());
    return key;
}

// A max size of 0 stands for FEROK_DEFAULT_MAX_MANIFEST_SIZE.
size_t limitOf(size_t maxSize) { return maxSize == 0 ? FEROK_DEFAULT_MAX_MANIFEST_SIZE : maxSize; }

// The pointer lends the object's own storage and stays valid until the object is freed; it is
// NUL-terminated and *len excludes the NUL.
const char* textOf(const std::string& s, size_t* len) {
    if (len != nullptr) *len = s.size();
    return s.c_str();
}

// Both handlers go through fail, so an escaping exception still yields a message when one was
// asked for, unless copyText itself runs out of memory.
template <typename F>
int guarded(char** message, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return fail(message, Reason::kOutOfMemory, "out of memory");
    } catch (...) {
        return fail(message, Reason::kInternal, "internal error");
    }
}

// Makes a new T for *out, or fails with no object.
template <typename T>
int makeObject(T** out) noexcept {
    // These failures return a bare code and never write a message. With nothrow new, an allocation
    // failure leaves *out NULL and reports FEROK_R_OUT_OF_MEMORY.
    if (out == nullptr) return code(Reason::kInvalidArgument);
    *out = new (std::nothrow) T();
    return *out == nullptr ? code(Reason::kOutOfMemory) : code(Reason::kOk);
}

// Hands a finished result to the caller, who may not want it.
template <typename T>
void handOver(T* made, T** out) {
    // A NULL out lets a caller verify only for the return code, and the result is deleted so
    // nothing leaks.
    if (out != nullptr) *out = made;
    else delete made;
}

// Copies all three caller settings, including anyNamespace, into the package's options.
ferok::plugin::VerifyOptions internalOptions(const ferok_verify_options& o) {
    ferok::plugin::VerifyOptions internal;
    internal.expectedNamespace = o.expectedNamespace;
    internal.anyNamespace = o.anyNamespace;
    internal.maxManifestSize = o.maxManifestSize;
    return internal;
}

// Sets *offset (when offset is not NULL) to FEROK_NO_OFFSET, for a call
// that has not failed at a place yet.
void clearOffset(size_t* offset) {
    // Every function that reports an offset calls this before any check, so even an argument
    // refusal leaves FEROK_NO_OFFSET behind.
    if (offset != nullptr) *offset = FEROK_NO_OFFSET;
}

// fail(message, e), with e's offset in the input in *offset.
int failAt(char** message, size_t* offset, const ferok::Error& e) {
    // Only errors from the package carry an offset; argument refusals leave the one clearOffset
    // wrote.
    if (offset != nullptr) *offset = e.offset();
    return fail(message, e);
}
static_assert(FEROK_NO_OFFSET == ferok::Error::kNoOffset);

// The verifications: against keys, or through lookup when it is not
// null, unless missing names the argument (the key, the keyring or the
// lookup) that is NULL.
int verifyWith(const char* manifest, size_t manifest_len, std::span<const ferok::crypto::PublicKey> keys,
               const ferok::plugin::KeyLookup* lookup, const char* missing, const ferok_verify_options* options,
               ferok_verification** result, char** message, size_t* offset) {
    // All outputs are reset before any check, so every early return leaves *result NULL and
    // *offset FEROK_NO_OFFSET. The checks then run in a fixed order: the `missing` text, then the
    // manifest, then options.
    clearMessage(message);
    clearOffset(offset);
    if (result != nullptr) *result = nullptr;
    if (missing != nullptr) return invalid(message, missing);
    if (!validInput(manifest, manifest_len)) return invalid(message, "manifest is NULL");
    if (options == nullptr)
        return invalid(message, "options is NULL: name the expected namespace in options made by "
                                "ferok_verify_options_new");
    // Only the package call and the new below can throw, and guarded turns either into a code and
    // message, with *result still NULL.
    return guarded(message, [&] {
        const ferok::plugin::VerifyOptions o = internalOptions(*options);
        // A non-null lookup wins, so keys is ignored and the lookup callers pass an empty span.
        auto v = lookup != nullptr ? ferok::plugin::VerifyManifestWithLookup(view(manifest, manifest_len), *lookup, o)
                                   : ferok::plugin::VerifyManifestWithKeys(view(manifest, manifest_len), keys, o);
        if (!v) return failAt(message, offset, v.error());
        auto* made = new ferok_verification();
        made->ns = std::move(v.value().ns);
        made->keyId = std::move(v.value().keyId);
        made->payloadSha256 = v.value().payloadSha256;
        // A manifest verification always has a payload digest, unlike the challenge verifications
        // below.
        made->hasPayload = true;
        made->publicKey = v.value().publicKey;
        made->keyIndex = v.value().keyIndex;
        // The object is built in full before being handed over, so the caller never sees a partly
        // filled result.
        handOver(made, result);
        return code(Reason::kOk);
    });
}

// This assumes reasons are numbered without gaps from 0 to kLastReason, as the assertions above
// list them.
bool isReason(int reason) { return reason >= 0 && reason <= static_cast<int>(ferok::plugin::kLastReason); }

}  // namespace

extern "C" {

const char* ferok_version(void) { return FEROK_PLUGIN_VERSION_STRING; }

int ferok_version_number(void) { return FEROK_PLUGIN_VERSION_NUMBER; }

// The cast is valid only after isReason; other numbers get a fixed text rather than NULL.
const char* ferok_reason_text(int reason) {
    if (!isReason(reason)) return "unknown reason";
    // The texts are literals, so the view's data is NUL-terminated.
    return ferok::plugin::ReasonText(static_cast<Reason>(reason)).data();
}

// Unlike ferok_reason_text, an unknown number gives NULL here.
const char* ferok_reason_name(int reason) {
    if (!isReason(reason)) return nullptr;
    // Literals too.
    return ferok::plugin::ReasonName(static_cast<Reason>(reason)).data();
}

// -1 is returned for a number that is not a reason, since no class uses it.
int ferok_reason_class(int reason) {
    if (!isReason(reason)) return -1;
    return static_cast<int>(ferok::plugin::ClassOf(static_cast<Reason>(reason)));
}

// This releases what copyText allocated: messages and canonical payloads. Handles have their own
// free functions, since they come from new.
void ferok_free(void* p) { std::free(p); }

// ---- keys and identifiers ----

int ferok_parse_public_key_text(const char* text, size_t text_len, uint8_t* public_key, char** message) {
    // The key buffer is written only on success; on failure it is left as it was.
    clearMessage(message);
    if (!validInput(text, text_len)) return invalid(message, "text is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return guarded(message, [&] {
        auto key = ferok::plugin::ParsePublicKeyText(view(text, text_len));
        if (!key) return fail(message, key.error());
        std::memcpy(public_key, key.value().data(), key.value().size());
        return code(Reason::kOk);
    });
}

int ferok_public_key_text(const uint8_t* public_key, char* out, size_t out_size, size_t* out_len) {
    // No message parameter exists here, so every refusal is a bare code. out may be NULL only with
    // size 0, which is the length query putText answers with FEROK_R_BUFFER_TOO_SMALL.
    if (public_key == nullptr || (out == nullptr && out_size != 0)) return code(Reason::kInvalidArgument);
    return guarded(nullptr, [&] {
        return putText(ferok::base64url::encode(ferok::crypto::bytesView(keyOf(public_key))), out,
                       out_size, out_len, nullptr);
    });
}

int ferok_key_id(const char* ns, size_t ns_len, const uint8_t* public_key, char* out, size_t out_size,
                 size_t* out_len) {
    // An empty namespace is accepted here, unlike in the challenge and options functions.
    if (!validInput(ns, ns_len) || public_key == nullptr || (out == nullptr && out_size != 0))
        return code(Reason::kInvalidArgument);
    return guarded(nullptr, [&] {
        return putText(ferok::plugin::KeyID(view(ns, ns_len), keyOf(public_key)), out, out_size, out_len,
                       nullptr);
    });
}

// ---- manifests ----

int ferok_canonical_payload(const char* manifest, size_t manifest_len, size_t max_size, char** payload,
                            size_t* payload_len, char** message) {
    // payload is checked first because the outputs are cleared before the manifest is validated,
    // so a refusal never leaves a stale pointer.
    clearMessage(message);
    if (payload == nullptr) return invalid(message, "payload is NULL");
    *payload = nullptr;
    if (payload_len != nullptr) *payload_len = 0;
    if (!validInput(manifest, manifest_len)) return invalid(message, "manifest is NULL");
    return guarded(message, [&] {
        const std::string_view m = view(manifest, manifest_len);
        // limitOf maps a max_size of 0 to the default, so 0 here means the default limit, not a
        // limit of zero.
        if (ferok::Status s = ferok::plugin::CheckManifestSize(m, limitOf(max_size)); !s)
            return fail(message, s.error());
        auto p = ferok::plugin::CanonicalManifestPayload(m);
        if (!p) return fail(message, p.error());
        // The copy adds a NUL while *payload_len counts only the payload bytes; the caller frees
        // it with ferok_free.
        char* copy = copyText(p.value());
        if (copy == nullptr) return fail(message, Reason::kOutOfMemory, "out of memory");
        *payload = copy;
        if (payload_len != nullptr) *payload_len = p.value().size();
        return code(Reason::kOk);
    });
}

int ferok_canonical_payload_sha256(const char* manifest, size_t manifest_len, size_t max_size,
                                   uint8_t* digest, char** message) {
    clearMessage(message);
    if (!validInput(manifest, manifest_len)) return invalid(message, "manifest is NULL");
    if (digest == nullptr) return invalid(message, "digest is NULL");
    return guarded(message, [&] {
        const std::string_view m = view(manifest, manifest_len);
        if (ferok::Status s = ferok::plugin::CheckManifestSize(m, limitOf(max_size)); !s)
            return fail(message, s.error());
        // The payload goes to the digest in pieces, never held whole.
        auto d = ferok::plugin::CanonicalManifestPayloadDigest(m);
        if (!d) return fail(message, d.error());
        // FEROK_SHA256_SIZE bytes are written only on success.
        std::memcpy(digest, d.value().data(), d.value().size());
        return code(Reason::kOk);
    });
}

// The new options hold an empty namespace, no any-namespace flag and the default size limit.
int ferok_verify_options_new(ferok_verify_options** options) { return makeObject(options); }

// delete does nothing on NULL, so freeing a NULL handle is allowed.
void ferok_verify_options_free(ferok_verify_options* options) { delete options; }

int ferok_verify_options_set_namespace(ferok_verify_options* options, const char* ns, size_t ns_len) {
    // Refuses NULL options, a NULL ns with a length, and an empty name; a valid call replaces any
    // earlier name.
    if (options == nullptr || !validInput(ns, ns_len) || ns_len == 0) return code(Reason::kInvalidArgument);
    return guarded(nullptr, [&] {
        options->expectedNamespace.assign(view(ns, ns_len));
        return code(Reason::kOk);
    });
}

// Only sets the flag; any namespace already stored stays in the options.
int ferok_verify_options_accept_any_namespace(ferok_verify_options* options) {
    if (options == nullptr) return code(Reason::kInvalidArgument);
    options->anyNamespace = true;
    return code(Reason::kOk);
}

// A max_size of 0 restores the default limit.
int ferok_verify_options_set_max_size(ferok_verify_options* options, size_t max_size) {
    if (options == nullptr) return code(Reason::kInvalidArgument);
    options->maxManifestSize = limitOf(max_size);
    return code(Reason::kOk);
}

int ferok_keyring_new(ferok_keyring** keyring) { return makeObject(keyring); }

void ferok_keyring_free(ferok_keyring* keyring) { delete keyring; }

// A key is stored only after CheckPublicKey accepts it, so the keyring holds only keys that passed
// that check.
int ferok_keyring_add(ferok_keyring* keyring, const uint8_t* public_key, char** message) {
    clearMessage(message);
    if (keyring == nullptr) return invalid(message, "keyring is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return guarded(message, [&] {
        const ferok::crypto::PublicKey key = keyOf(public_key);
        if (ferok::Status s = ferok::plugin::CheckPublicKey(key); !s) return fail(message, s.error());
        keyring->keys.push_back(key);
        return code(Reason::kOk);
    });
}

// The key is compared whole against each stored key. When nothing matches, the refusal names the
// key in base64url so the caller can see which one it was.
int ferok_keyring_remove(ferok_keyring* keyring, const uint8_t* public_key, char** message) {
    clearMessage(message);
    if (keyring == nullptr) return invalid(message, "keyring is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return guarded(message, [&] {
        const ferok::crypto::PublicKey key = keyOf(public_key);
        auto at = std::find(keyring->keys.begin(), keyring->keys.end(), key);
        if (at == keyring->keys.end())
            return invalid(message, "the keyring holds no such public key (" +
                                        ferok::base64url::encode(ferok::crypto::bytesView(key)) + ")");
        keyring->keys.erase(at);
        return code(Reason::kOk);
    });
}

// A NULL keyring counts as empty.
size_t ferok_keyring_size(const ferok_keyring* keyring) {
    return keyring == nullptr ? 0 : keyring->keys.size();
}

// Same as the offset variant, with the offset discarded.
int ferok_verify_manifest(const char* manifest, size_t manifest_len, const uint8_t* public_key,
                          const ferok_verify_options* options, ferok_verification** result,
                          char** message) {
    return ferok_verify_manifest_with_offset(manifest, manifest_len, public_key, options, result, message, nullptr);
}

int ferok_verify_manifest_keyring(const char* manifest, size_t manifest_len, const ferok_keyring* keyring,
                                  const ferok_verify_options* options, ferok_verification** result,
                                  char** message) {
    return ferok_verify_manifest_keyring_with_offset(manifest, manifest_len, keyring, options, result, message, nullptr);
}

int ferok_verify_manifest_with_offset(const char* manifest, size_t manifest_len, const uint8_t* public_key,
                             const ferok_verify_options* options, ferok_verification** result, char** message,
                             size_t* offset) {
    // The zero key is only a placeholder: when public_key is NULL, verifyWith refuses before
    // reading keys.
    ferok::crypto::PublicKey key{};
    if (public_key != nullptr) key = keyOf(public_key);
    return verifyWith(manifest, manifest_len, std::span(&key, 1), nullptr,
                      public_key == nullptr ? "public_key is NULL" : nullptr, options, result, message, offset);
}

int ferok_verify_manifest_keyring_with_offset(const char* manifest, size_t manifest_len, const ferok_keyring* keyring,
                                     const ferok_verify_options* options, ferok_verification** result,
                                     char** message, size_t* offset) {
    // A NULL keyring is reported through verifyWith, so argument checks and output clearing follow
    // the same order as a real call.
    if (keyring == nullptr)
        return verifyWith(manifest, manifest_len, {}, nullptr, "keyring is NULL", options, result, message, offset);
    return verifyWith(manifest, manifest_len, keyring->keys, nullptr, nullptr, options, result, message, offset);
}

// The callback receives copies that stay alive for the whole call and are NUL-terminated. It must
// write a full public key into the buffer it is given.
int ferok_verify_manifest_lookup(const char* manifest, size_t manifest_len, ferok_key_lookup lookup,
                                 void* context, const ferok_verify_options* options, ferok_verification** result,
                                 char** message, size_t* offset) {
    using ferok::plugin::LookupResult;
    // The caller is given NUL-terminated copies, which live through its call.
    const ferok::plugin::KeyLookup find = [lookup, context](std::string_view keyId, std::string_view ns,
                                                           ferok::crypto::PublicKey& key) {
        const std::string id(keyId);
        const std::string name(ns);
        const int r = lookup(context, id.c_str(), id.size(), name.c_str(), name.size(), key.data());
        // The callback's return decides the outcome: 1 means found and 0 means not found. Any
        // other value, such as -1 or 2, is a lookup failure.
        return r == 1 ? LookupResult::kFound : r == 0 ? LookupResult::kNotFound : LookupResult::kFailed;
    };
    // A NULL lookup is captured by the lambda but never called, because verifyWith refuses it
    // first.
    return verifyWith(manifest, manifest_len, {}, &find, lookup == nullptr ? "lookup is NULL" : nullptr, options,
                      result, message, offset);
}

void ferok_verification_free(ferok_verification* result) { delete result; }

// The returned pointer and length borrow from result and stay valid until ferok_verification_free.
const char* ferok_verification_namespace(const ferok_verification* result, size_t* len) {
    if (result == nullptr) return nullptr;
    return textOf(result->ns, len);
}

const char* ferok_verification_key_id(const ferok_verification* result, size_t* len) {
    if (result == nullptr) return nullptr;
    return textOf(result->keyId, len);
}

// Returns NULL for challenge verifications, which never record a payload digest.
const uint8_t* ferok_verification_payload_sha256(const ferok_verification* result) {
    if (result == nullptr || !result->hasPayload) return nullptr;
    return result->payloadSha256.data();
}

// Points at the key that verified, either the caller's or one produced by the lookup.
const uint8_t* ferok_verification_public_key(const ferok_verification* result) {
    return result == nullptr ? nullptr : result->publicKey.data();
}

// Returns 0 both for a NULL result and for a challenge result, so 0 alone does not show which key
// matched.
size_t ferok_verification_key_index(const ferok_verification* result) {
    return result == nullptr ? 0 : result->keyIndex;
}

int ferok_peek_integrity(const char* manifest, size_t manifest_len, const ferok_verify_options* options,
                         ferok_integrity** integrity, char** message) {
    return ferok_peek_integrity_with_offset(manifest, manifest_len, options, integrity, message, nullptr);
}

int ferok_peek_integrity_with_offset(const char* manifest, size_t manifest_len, const ferok_verify_options* options,
                            ferok_integrity** integrity, char** message, size_t* offset) {
    // integrity is required and cleared before the manifest is checked, so every refusal leaves
    // *integrity NULL.
    clearMessage(message);
    clearOffset(offset);
    if (integrity == nullptr) return invalid(message, "integrity is NULL");
    *integrity = nullptr;
    if (!validInput(manifest, manifest_len)) return invalid(message, "manifest is NULL");
    return guarded(message, [&] {
        // options is optional here, and only its size limit is read; that field is never 0 because
        // every setter passes through limitOf.
        const size_t limit = options == nullptr ? FEROK_DEFAULT_MAX_MANIFEST_SIZE : options->maxManifestSize;
        auto peek = ferok::plugin::PeekIntegrity(view(manifest, manifest_len), limit);
        // On a package refusal, *offset points at the place in the manifest where it failed.
        if (!peek) return failAt(message, offset, peek.error());
        auto* made = new ferok_integrity();
        made->ns = std::move(peek.value().ns);
        made->keyId = std::move(peek.value().keyId);
        made->algorithm = std::move(peek.value().algorithm);
        *integrity = made;
        return code(Reason::kOk);
    });
}

void ferok_integrity_free(ferok_integrity* integrity) { delete integrity; }

// Each accessor lends a NUL-terminated string owned by integrity, valid until
// ferok_integrity_free.
const char* ferok_integrity_key_id(const ferok_integrity* integrity, size_t* len) {
    return integrity == nullptr ? nullptr : textOf(integrity->keyId, len);
}

const char* ferok_integrity_namespace(const ferok_integrity* integrity, size_t* len) {
    return integrity == nullptr ? nullptr : textOf(integrity->ns, len);
}

const char* ferok_integrity_algorithm(const ferok_integrity* integrity, size_t* len) {
    return integrity == nullptr ? nullptr : textOf(integrity->algorithm, len);
}

// ---- key-possession challenges ----

namespace {

// The arguments both ways of making a challenge take, checked in one
// order: FEROK_R_OK when they are usable (*challenge then NULL).
int checkChallengeArguments(const char* ns, size_t ns_len, const uint8_t* public_key,
                            ferok_challenge** challenge, char** message) {
    // The checks run in this order: challenge, ns present, ns non-empty, key. The first failure
    // decides the reason and message.
    clearMessage(message);
    if (challenge == nullptr) return invalid(message, "challenge is NULL");
    *challenge = nullptr;
    if (!validInput(ns, ns_len)) return invalid(message, "ns is NULL");
    if (ns_len == 0) return invalid(message, "ns is empty: a challenge is issued for a namespace");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return code(Reason::kOk);
}

}  // namespace

int ferok_new_challenge(const char* ns, size_t ns_len, const uint8_t* public_key, const uint8_t* issuer_data,
                        size_t issuer_data_len, ferok_challenge** challenge, char** message) {
    // This returns early with the shared checks' own code and message.
    if (int r = checkChallengeArguments(ns, ns_len, public_key, challenge, message); r != FEROK_R_OK) return r;
    // Issuer data may be empty, NULL with length 0; only a NULL with a length is refused.
    if (!validInput(issuer_data, issuer_data_len)) return invalid(message, "issuer_data is NULL");
    return guarded(message, [&] {
        auto c = ferok::plugin::MakeChallenge(view(ns, ns_len), keyOf(public_key),
                                              view(issuer_data, issuer_data_len));
        if (!c) return fail(message, c.error());
        *challenge = new ferok_challenge{std::move(c.value().bytes), std::move(c.value().text)};
        return code(Reason::kOk);
    });
}

int ferok_parse_challenge_text(const char* text, size_t text_len, ferok_challenge** challenge,
                               char** message) {
    clearMessage(message);
    if (challenge == nullptr) return invalid(message, "challenge is NULL");
    *challenge = nullptr;
    if (!validInput(text, text_len)) return invalid(message, "text is NULL");
    return guarded(message, [&] {
        // Whatever the decoder reports, the refusal is FEROK_R_CHALLENGE_TEXT_INVALID.
        auto bytes = ferok::plugin::DecodeChallengeText(view(text, text_len));
        if (!bytes)
            return fail(message, Reason::kChallengeTextInvalid,
                        "challenge text must be the base64url text of a challenge");
        // The stored text is the re-encoding of the decoded bytes, not the caller's input.
        std::string canonical = ferok::base64url::encode(bytes.value());
        *challenge = new ferok_challenge{std::move(bytes.value()), std::move(canonical)};
        return code(Reason::kOk);
    });
}

void ferok_challenge_free(ferok_challenge* challenge) { delete challenge; }

// The bytes are binary and carry no terminator of their own; use *len.
const uint8_t* ferok_challenge_bytes(const ferok_challenge* challenge, size_t* len) {
    if (challenge == nullptr) return nullptr;
    if (len != nullptr) *len = challenge->bytes.size();
    return reinterpret_cast<const uint8_t*>(challenge->bytes.data());
}

const char* ferok_challenge_text(const ferok_challenge* challenge, size_t* len) {
    return challenge == nullptr ? nullptr : textOf(challenge->text, len);
}

int ferok_parse_signature_text(const char* text, size_t text_len, uint8_t* signature, char** message) {
    clearMessage(message);
    if (!validInput(text, text_len)) return invalid(message, "text is NULL");
    if (signature == nullptr) return invalid(message, "signature is NULL");
    return guarded(message, [&] {
        // Surrounding whitespace is trimmed before decoding, as in the C++ ParseSignatureText.
        const auto sig = ferok::plugin::DecodeSignatureText(ferok::strutil::trimSpace(view(text, text_len)));
        if (!sig)
            return fail(message, Reason::kMalformedChallengeSignature,
                        "signature text must be the 86-character unpadded base64url of 64 bytes");
        // Only the decoded signature's bytes are written, and only on success.
        std::memcpy(signature, sig->data(), sig->size());
        return code(Reason::kOk);
    });
}

int ferok_new_sealed_challenge(const char* ns, size_t ns_len, const uint8_t* public_key,
                               const uint8_t* service_key, size_t service_key_len, int64_t not_after,
                               ferok_challenge** challenge, char** message) {
    if (int r = checkChallengeArguments(ns, ns_len, public_key, challenge, message); r != FEROK_R_OK) return r;
    // service_key may be empty at this layer; whatever else the key must satisfy is left to
    // MakeSealedChallenge.
    if (!validInput(service_key, service_key_len)) return invalid(message, "service_key is NULL");
    return guarded(message, [&] {
        auto c = ferok::plugin::MakeSealedChallenge(view(ns, ns_len), keyOf(public_key),
                                                    view(service_key, service_key_len), not_after);
        if (!c) return fail(message, c.error());
        *challenge = new ferok_challenge{std::move(c.value().bytes), std::move(c.value().text)};
        return code(Reason::kOk);
    });
}

// expected_ns may be empty here. The result stores expected_ns as its namespace and the caller's
// key as its public key, and leaves hasPayload false.
int ferok_verify_challenge(const uint8_t* challenge, size_t challenge_len, const uint8_t* signature,
                           size_t signature_len, const uint8_t* public_key, const char* expected_ns,
                           size_t expected_ns_len, ferok_verification** result, char** message) {
    clearMessage(message);
    if (result != nullptr) *result = nullptr;
    if (!validInput(challenge, challenge_len)) return invalid(message, "challenge is NULL");
    if (!validInput(signature, signature_len)) return invalid(message, "signature is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    if (!validInput(expected_ns, expected_ns_len)) return invalid(message, "expected_ns is NULL");
    return guarded(message, [&] {
        const ferok::crypto::PublicKey key = keyOf(public_key);
        const std::string_view bytes = view(challenge, challenge_len);
        auto keyId = ferok::plugin::VerifyChallenge(bytes, view(signature, signature_len), key,
                                                    view(expected_ns, expected_ns_len));
        if (!keyId) return fail(message, keyId.error());
        auto* made = new ferok_verification();
        made->ns.assign(view(expected_ns, expected_ns_len));
        made->keyId = std::move(keyId.value());
        made->publicKey = key;
        handOver(made, result);
        return code(Reason::kOk);
    });
}

int ferok_verify_sealed_challenge(const uint8_t* challenge, size_t challenge_len, const uint8_t* signature,
                                  size_t signature_len, const uint8_t* public_key, const char* expected_ns,
                                  size_t expected_ns_len, const uint8_t* service_key, size_t service_key_len,
                                  int64_t now, ferok_verification** result, char** message) {
    clearMessage(message);
    if (result != nullptr) *result = nullptr;
    if (!validInput(challenge, challenge_len)) return invalid(message, "challenge is NULL");
    if (!validInput(signature, signature_len)) return invalid(message, "signature is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    if (!validInput(expected_ns, expected_ns_len)) return invalid(message, "expected_ns is NULL");
    if (!validInput(service_key, service_key_len)) return invalid(message, "service_key is NULL");
    // Same arguments and checks as ferok_verify_challenge, plus the service key and the caller's
    // now, which are passed to the package unchanged.
    return guarded(message, [&] {
        const ferok::crypto::PublicKey key = keyOf(public_key);
        auto keyId = ferok::plugin::VerifySealedChallenge(
            view(challenge, challenge_len), view(signature, signature_len), key, view(expected_ns, expected_ns_len),
            view(service_key, service_key_len), now);
        if (!keyId) return fail(message, keyId.error());
        auto* made = new ferok_verification();
        made->ns.assign(view(expected_ns, expected_ns_len));
        made->keyId = std::move(keyId.value());
        made->publicKey = key;
        handOver(made, result);
        return code(Reason::kOk);
    });
}

}  // extern "C"
