// The ferok plugin library, C++ interface: the values a publisher's
// ferok-plugin tool produces, recomputed and checked the way the
// marketplace does on an upload, and the key-possession challenges the
// marketplace issues.
//
//   #include <ferok/plugin.hpp>
//   auto key = ferok::api::ParsePublicKeyText(registeredKeyText);
//   ferok::api::VerifyOptions options;
//   options.expectedNamespace = accountNamespace;  // required
//   auto verified = ferok::api::VerifyManifest(upload, key.value(), options);
//   if (!verified) respond(verified.error().reason(), verified.error().message());
//   else store(verified.value().keyId, verified.value().payloadSha256);
//
// This header is compiled into its caller: every function is inline over
// the C interface of <ferok/plugin.h>, the library's only binary
// interface, so no standard-library type crosses into the shared library
// and any C++17 or later compiler and standard library may use it.
//
// Errors are values: every function that can refuse its input returns a
// Result or Status whose Error carries a stable Reason (the numbers of the
// C interface's FEROK_R_* codes) and one lower-case message that says
// more. Functions marked noexcept report memory exhaustion as
// Reason::kOutOfMemory; Keyring's constructor, KeyID and PublicKeyText may
// throw std::bad_alloc; Result::value() and error() throw BadResultAccess
// when the result is not what the caller assumed.
//
// Thread safety: every function may be called from any number of threads
// at once, on shared or separate inputs; nothing of a call is cached, kept
// or logged for the next (libcrypto's SHA-256 is fetched once). A Keyring may be used by many threads at once once it is
// filled. Result, Status and Error are plain values.
//
// What the library leaves alone: it sets nothing process-wide. It does not
// initialise or configure OpenSSL (libcrypto is used with its defaults:
// the default library context and providers, configuration loaded the way
// libcrypto itself decides), installs no signal handlers, changes no
// allocator settings, resource limits, locale or environment, reads no
// files and starts no threads.
//
// Bounds: manifests longer than the caller's limit
// (VerifyOptions::maxManifestSize, by default kDefaultMaxManifestSize) are
// refused with Reason::kTooLarge before any of their bytes is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <ferok/plugin.h>

namespace ferok::api {

// A 32-byte Ed25519 public key.
using PublicKey = std::array<std::uint8_t, FEROK_PUBLIC_KEY_SIZE>;
// A 32-byte SHA-256 digest.
using Sha256Digest = std::array<std::uint8_t, FEROK_SHA256_SIZE>;

// The longest manifest accepted unless the caller sets another limit.
inline constexpr std::size_t kDefaultMaxManifestSize = FEROK_DEFAULT_MAX_MANIFEST_SIZE;  // 64 MiB

// Why a call refused its input. The numbers are stable: a code keeps its
// meaning in every later version, and new reasons get new numbers.
enum class Reason : int {
    kOk = FEROK_R_OK,
    kTooLarge = FEROK_R_TOO_LARGE,            // the manifest is longer than the limit
    kSyntax = FEROK_R_SYNTAX,                 // not JSON
    kTooDeep = FEROK_R_TOO_DEEP,              // nested deeper than 10000 levels
    kTrailingData = FEROK_R_TRAILING_DATA,    // anything but white space after the manifest
    kDuplicateName = FEROK_R_DUPLICATE_NAME,  // a member name twice in one object
    kInvalidUtf8 = FEROK_R_INVALID_UTF8,      // ill-formed UTF-8 in a name or string
    kLoneSurrogate = FEROK_R_LONE_SURROGATE,  // an escape giving a lone surrogate
    kNotAnObject = FEROK_R_NOT_AN_OBJECT,     // the manifest is not a JSON object
    kIntegrityMissing = FEROK_R_INTEGRITY_MISSING,  // no top-level integrity member
    kForbiddenValue = FEROK_R_FORBIDDEN_VALUE,      // a number, boolean or null outside integrity
    kNamespaceMissing = FEROK_R_NAMESPACE_MISSING,  // no usable metadata.publisher.id
    kIntegrityMalformed = FEROK_R_INTEGRITY_MALFORMED,  // integrity not an object, a member missing or extra
    kUnsupportedAlgorithm = FEROK_R_UNSUPPORTED_ALGORITHM,
    kWrongNamespace = FEROK_R_WRONG_NAMESPACE,      // integrity.key_id names another namespace
    kWrongKey = FEROK_R_WRONG_KEY,                  // integrity.key_id names another key
    kMalformedDigest = FEROK_R_MALFORMED_DIGEST,    // payload_sha256 not 64 lower-case hex digits
    kPayloadMismatch = FEROK_R_PAYLOAD_MISMATCH,    // changed after signing
    kMalformedSignature = FEROK_R_MALFORMED_SIGNATURE,  // not the canonical 86 characters
    kBadSignature = FEROK_R_BAD_SIGNATURE,          // the manifest signature does not verify
    kNamespaceNotExpected = FEROK_R_NAMESPACE_NOT_EXPECTED,  // not the namespace asked for
    kNotAChallenge = FEROK_R_NOT_A_CHALLENGE,       // not a five-field key-possession challenge
    kChallengeForOtherKey = FEROK_R_CHALLENGE_FOR_OTHER_KEY,
    kChallengeTextInvalid = FEROK_R_CHALLENGE_TEXT_INVALID,
    kMalformedChallengeSignature = FEROK_R_MALFORMED_CHALLENGE_SIGNATURE,
    kBadChallengeSignature = FEROK_R_BAD_CHALLENGE_SIGNATURE,
    kMalformedPublicKey = FEROK_R_MALFORMED_PUBLIC_KEY,
    kInvalidArgument = FEROK_R_INVALID_ARGUMENT,
    kBufferTooSmall = FEROK_R_BUFFER_TOO_SMALL,
    kOutOfMemory = FEROK_R_OUT_OF_MEMORY,
    kInternal = FEROK_R_INTERNAL,                   // the random source or libcrypto failed
    kWeakPublicKey = FEROK_R_WEAK_PUBLIC_KEY,       // a point of small order, or y not below p
    kWeakSignature = FEROK_R_WEAK_SIGNATURE,        // R of small order, or S not below the group order
    kChallengeForOtherNamespace = FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE,
    kChallengeNotIssuedHere = FEROK_R_CHALLENGE_NOT_ISSUED_HERE,  // a sealed challenge without this service's seal
    kChallengeExpired = FEROK_R_CHALLENGE_EXPIRED,                // a sealed challenge answered after its expiry
};

// ReasonText returns a short fixed description of a reason ("manifest was
// changed after signing"); "unknown reason" for a number that is none of
// the above. The same text as ferok_reason_text.
inline std::string_view ReasonText(Reason reason) noexcept {
    return ferok_reason_text(static_cast<int>(reason));
}

// ReasonName returns the stable symbolic name of a reason, its FEROK_R_
// name without the prefix ("PAYLOAD_MISMATCH"), for a service's responses;
// "" for a number that is no reason. The same as ferok_reason_name.
inline std::string_view ReasonName(Reason reason) noexcept {
    const char* name = ferok_reason_name(static_cast<int>(reason));
    return name == nullptr ? std::string_view() : std::string_view(name);
}

// Whose fault a refusal is (the FEROK_CLASS_* numbers), so that a service
// maps every reason to a response without a table of its own.
enum class ReasonClass : int {
    kUnknown = -1,                 // a number that is no reason
    kOk = FEROK_CLASS_OK,          // Reason::kOk
    kUpload = FEROK_CLASS_UPLOAD,  // what the upload, the key being registered or the
                                   // challenge answer holds: the uploader's fault (4xx)
    kCaller = FEROK_CLASS_CALLER,  // the calling service's mistake: kInvalidArgument, kBufferTooSmall
    kLibrary = FEROK_CLASS_LIBRARY,  // the library or the system failed: kOutOfMemory, kInternal (5xx)
};

// ClassOf returns the class of a reason, as ferok_reason_class.
inline ReasonClass ClassOf(Reason reason) noexcept {
    return static_cast<ReasonClass>(ferok_reason_class(static_cast<int>(reason)));
}

// Error::offset() of a refusal met at no place in the manifest.
inline constexpr std::size_t kNoOffset = FEROK_NO_OFFSET;

// A refusal: its reason, a message saying more (which member, which
// position), lower-case without a final full stop, and, for a refusal of
// the strict reading of a manifest (VerifyManifest, PeekIntegrity), the
// byte offset in the manifest where it was met (see
// ferok_verify_manifest_with_offset); kNoOffset for every other refusal.
class Error {
public:
    Error(Reason reason, std::string message, std::size_t offset = kNoOffset)
        : reason_(reason), message_(std::move(message)), offset_(offset) {}
    Reason reason() const noexcept { return reason_; }
    const std::string& message() const noexcept { return message_; }
    std::size_t offset() const noexcept { return offset_; }

private:
    Reason reason_;
    std::string message_;
    std::size_t offset_;
};

// BadResultAccess is thrown by Result::value() on a refusal (its what()
// names the reason and the message) and by error() on a success.
class BadResultAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace detail {

[[noreturn]] inline void throwRefused(const Error& e) {
    std::string what = "ferok::api::Result::value() called on a refusal: ";
    what.append(ReasonText(e.reason()));
    what.append(" (reason ");
    what.append(std::to_string(static_cast<int>(e.reason())));
    what.append("): ");
    what.append(e.message());
    throw BadResultAccess(what);
}

[[noreturn]] inline void throwNoError() {
    throw BadResultAccess("ferok::api::Result::error() called on a success");
}

}  // namespace detail

// Either a value or an Error. Check ok() before value() or error().
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : ok_(true), value_(std::move(value)) {}
    Result(Error error) : ok_(false), error_(std::move(error)) {}
    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & {
        if (!ok_) detail::throwRefused(error_);
        return value_;
    }
    const T& value() const& {
        if (!ok_) detail::throwRefused(error_);
        return value_;
    }
    T&& value() && {
        if (!ok_) detail::throwRefused(error_);
        return std::move(value_);
    }
    const Error& error() const {
        if (ok_) detail::throwNoError();
        return error_;
    }

private:
    bool ok_;
    T value_{};
    Error error_{Reason::kOk, std::string()};
};

// Success, or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    bool ok() const noexcept { return error_.reason() == Reason::kOk; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const {
        if (ok()) detail::throwNoError();
        return error_;
    }

private:
    Error error_{Reason::kOk, std::string()};
};

namespace detail {

// Owns a message of the C interface.
class Message {
public:
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { ferok_free(p_); }
    char** out() noexcept { return &p_; }
    // The Error for code, with the message when there is one. Both texts
    // below fit std::string's inline buffer, so no allocation is needed for
    // them.
    Error error(int code, std::size_t offset = kNoOffset) const noexcept {
        try {
            return Error(static_cast<Reason>(code), p_ != nullptr ? std::string(p_) : std::string(ferok_reason_text(code)),
                         offset);
        } catch (...) {
            return Error(Reason::kOutOfMemory, "out of memory");
        }
    }

private:
    char* p_ = nullptr;
};

inline Error outOfMemory() noexcept { return Error(Reason::kOutOfMemory, "out of memory"); }

// Runs f, turning std::bad_alloc from the copies made here into its Reason.
template <typename R, typename F>
R guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return outOfMemory();
    }
}

inline std::string text(const char* p, std::size_t n) { return n == 0 ? std::string() : std::string(p, n); }

// Owns an object of the C interface.
template <typename T, void (*Free)(T*)>
class Handle {
public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Handle() { Free(p_); }
    T* get() const noexcept { return p_; }
    T** out() noexcept { return &p_; }

private:
    T* p_ = nullptr;
};

}  // namespace detail

// Version returns the library's version, "MAJOR.MINOR.PATCH";
// FEROK_PLUGIN_VERSION_STRING is the version of these headers.
inline const char* Version() noexcept { return ferok_version(); }

// ---- keys ----

// ParsePublicKeyText returns the public key a public key text stands for:
// exactly the canonical 43 characters of unpadded base64url of 32 bytes,
// white space around it allowed, none inside. Reason::kMalformedPublicKey
// otherwise, and Reason::kWeakPublicKey for any encoding of the eight
// points of small order (under which a signature made with no private key
// at all, R of small order and S = 0, passes the RFC 8032 equation for a
// fair share of all messages) and for a non-canonical encoding (y not
// below 2^255 - 19). Every function taking a public key refuses those the
// same way.
inline Result<PublicKey> ParsePublicKeyText(std::string_view text) noexcept {
    PublicKey key{};
    detail::Message m;
    const int r = ferok_parse_public_key_text(text.data(), text.size(), key.data(), m.out());
    if (r != FEROK_R_OK) return m.error(r);
    return key;
}

// PublicKeyText returns the 43-character text of a key (what ferok-plugin
// pubkey prints).
inline std::string PublicKeyText(const PublicKey& publicKey) {
    char out[FEROK_PUBLIC_KEY_TEXT_SIZE + 1];
    std::size_t len = 0;
    if (ferok_public_key_text(publicKey.data(), out, sizeof out, &len) != FEROK_R_OK) throw std::bad_alloc();
    return std::string(out, len);
}

// KeyID returns the key identifier of publicKey within namespace ns: ns
// exactly as given, ":", then the first 8 bytes of SHA-256 of the key as
// 16 lower-case hex digits (ns.size() + 17 bytes).
inline std::string KeyID(std::string_view ns, const PublicKey& publicKey) {
    std::string id(ns.size() + 17, '\0');
    std::size_t len = 0;
    if (ferok_key_id(ns.data(), ns.size(), publicKey.data(), id.data(), id.size() + 1, &len) != FEROK_R_OK)
        throw std::bad_alloc();
    id.resize(len);
    return id;
}

// ---- manifests ----

// CanonicalManifestPayload returns the canonical payload of a manifest:
// the JSON object without its top-level integrity member, members sorted
// by the bytes of their names, no white space, strings escaped only where
// they must be. This is what integrity.payload_sha256 is the digest of.
// The manifest is read as ferok-plugin reads it (the default reading: a
// repeated name keeps its last value). Refusals: kTooLarge (over
// maxManifestSize; 0 means kDefaultMaxManifestSize), kSyntax, kTooDeep,
// kTrailingData, kNotAnObject, kIntegrityMissing, kForbiddenValue,
// kOutOfMemory.
inline Result<std::string> CanonicalManifestPayload(
    std::string_view manifest, std::size_t maxManifestSize = kDefaultMaxManifestSize) noexcept {
    return detail::guarded<Result<std::string>>([&]() -> Result<std::string> {
        char* payload = nullptr;
        std::size_t len = 0;
        detail::Message m;
        const int r = ferok_canonical_payload(manifest.data(), manifest.size(), maxManifestSize, &payload,
                                              &len, m.out());
        if (r != FEROK_R_OK) return m.error(r);
        struct Owned {
            char* p;
            ~Owned() { ferok_free(p); }
        } owned{payload};
        return detail::text(payload, len);
    });
}

// CanonicalManifestPayloadSha256 returns the SHA-256 digest of
// CanonicalManifestPayload(manifest), with the same refusals, hashed from
// the canonical text in pieces: the payload is never held whole.
inline Result<Sha256Digest> CanonicalManifestPayloadSha256(
    std::string_view manifest, std::size_t maxManifestSize = kDefaultMaxManifestSize) noexcept {
    return detail::guarded<Result<Sha256Digest>>([&]() -> Result<Sha256Digest> {
        Sha256Digest digest{};
        detail::Message m;
        const int r = ferok_canonical_payload_sha256(manifest.data(), manifest.size(), maxManifestSize,
                                                     digest.data(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return digest;
    });
}

// What VerifyManifest checks beyond the signature. It owns what it holds
// (a copy of the namespace), so it may outlive what it was filled from.
struct VerifyOptions {
    // The namespace metadata.publisher.id must be, byte for byte (the
    // account uploading), else Reason::kNamespaceNotExpected. Required:
    // empty is a missing namespace, Reason::kInvalidArgument unless
    // acceptAnyNamespace is set, so that a lookup that found nothing
    // accepts nobody's manifest.
    std::string expectedNamespace;
    // Accept a manifest of any namespace, for a caller that checks
    // Verification::ns itself. Together with a non-empty
    // expectedNamespace it is Reason::kInvalidArgument: one of the two.
    bool acceptAnyNamespace = false;
    // Longer manifests are refused with Reason::kTooLarge unread; 0 means
    // kDefaultMaxManifestSize.
    std::size_t maxManifestSize = kDefaultMaxManifestSize;
};

// What a verified manifest is: what a service stores with the upload.
struct Verification {
    std::string ns;              // metadata.publisher.id (a challenge: its namespace)
    std::string keyId;           // integrity.key_id (a challenge: its field 3)
    Sha256Digest payloadSha256;  // the payload digest the signature covers (zero for a challenge)
    PublicKey publicKey;         // the key that signed
    std::size_t keyIndex = 0;    // its index in the Keyring (0 for one key)
};

// A publisher's registered public keys, for verifying across a key
// rotation: VerifyManifest picks the one whose key identifier the
// manifest names. Movable, not copyable.
class Keyring {
public:
    // Keyring makes an empty keyring; throws std::bad_alloc.
    Keyring() {
        if (ferok_keyring_new(ring_.out()) != FEROK_R_OK) throw std::bad_alloc();
    }
    // Add appends a copy of publicKey (its index: size() before the call).
    // Reason::kWeakPublicKey, the keyring unchanged, for a key that must
    // not be registered.
    Status Add(const PublicKey& publicKey) noexcept {
        detail::Message m;
        const int r = ferok_keyring_add(ring_.get(), publicKey.data(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return Status();
    }
    // Remove removes the key equal to publicKey (the first such; the keys
    // after it move down an index): the last step of a key rotation.
    // Reason::kInvalidArgument, the keyring unchanged, when none is equal.
    Status Remove(const PublicKey& publicKey) noexcept {
        detail::Message m;
        const int r = ferok_keyring_remove(ring_.get(), publicKey.data(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return Status();
    }
    std::size_t size() const noexcept { return ferok_keyring_size(ring_.get()); }
    // The C object, owned by this Keyring.
    const ferok_keyring* get() const noexcept { return ring_.get(); }

private:
    detail::Handle<ferok_keyring, ferok_keyring_free> ring_;
};

namespace detail {

inline Result<Verification> verificationOf(int r, const Message& m, ferok_verification* v,
                                           std::size_t offset = kNoOffset) {
    if (r != FEROK_R_OK) return m.error(r, offset);
    Verification out{};
    std::size_t len = 0;
    const char* p = ferok_verification_namespace(v, &len);
    out.ns = text(p, len);
    p = ferok_verification_key_id(v, &len);
    out.keyId = text(p, len);
    if (const std::uint8_t* d = ferok_verification_payload_sha256(v))
        std::memcpy(out.payloadSha256.data(), d, out.payloadSha256.size());
    std::memcpy(out.publicKey.data(), ferok_verification_public_key(v), out.publicKey.size());
    out.keyIndex = ferok_verification_key_index(v);
    return out;
}

using Options = Handle<ferok_verify_options, ferok_verify_options_free>;
using VerificationHandle = Handle<ferok_verification, ferok_verification_free>;

// The C options for o, or the reason they could not be made. Both settings
// are passed on as they are, so that the verification refuses a missing
// namespace (an empty one is left unset), or one together with any
// namespace, as in C.
inline int optionsOf(const VerifyOptions& o, Options& out) {
    int r = ferok_verify_options_new(out.out());
    if (r == FEROK_R_OK && !o.expectedNamespace.empty())
        r = ferok_verify_options_set_namespace(out.get(), o.expectedNamespace.data(), o.expectedNamespace.size());
    if (r == FEROK_R_OK && o.acceptAnyNamespace) r = ferok_verify_options_accept_any_namespace(out.get());
    if (r == FEROK_R_OK) r = ferok_verify_options_set_max_size(out.get(), o.maxManifestSize);
    return r;
}

inline Error optionsError(int r) {
    return r == FEROK_R_OUT_OF_MEMORY ? outOfMemory() : Error(static_cast<Reason>(r), ferok_reason_text(r));
}

// A verification through call(options, &result, &message, &offset), one
// of the C verification functions, with options made from o.
template <typename Call>
Result<Verification> verifyWith(const VerifyOptions& o, Call call) noexcept {
    return guarded<Result<Verification>>([&]() -> Result<Verification> {
        Options options;
        if (int r = optionsOf(o, options); r != FEROK_R_OK) return optionsError(r);
        VerificationHandle v;
        Message m;
        std::size_t offset = kNoOffset;
        const int r = call(options.get(), v.out(), m.out(), &offset);
        return verificationOf(r, m, v.get(), offset);
    });
}

}  // namespace detail

// VerifyManifest checks an uploaded signed manifest against the
// publisher's registered public key and returns what it verified.
//
// First options: Reason::kInvalidArgument without an expected namespace
// (and acceptAnyNamespace false), or with both. Then the key:
// Reason::kWeakPublicKey (see ParsePublicKeyText). The manifest is read
// strictly: besides every reason of CanonicalManifestPayload it is refused
// for a repeated member name, ill-formed UTF-8 or a lone surrogate escape.
// Then, in order: kNamespaceMissing, kNamespaceNotExpected,
// kIntegrityMalformed (integrity not an object of exactly the strings
// algorithm, key_id, payload_sha256 and signature), kUnsupportedAlgorithm,
// kWrongNamespace or kWrongKey (key_id is not KeyID(namespace, publicKey)),
// kMalformedDigest, kPayloadMismatch, kMalformedSignature, kWeakSignature
// (the signature's R is a point of small order or its S is not below the
// group order L: a signature no private key is needed for, or another
// spelling of one) and, last, kBadSignature.
inline Result<Verification> VerifyManifest(std::string_view manifest, const PublicKey& publicKey,
                                           const VerifyOptions& options) noexcept {
    return detail::verifyWith(options,
                              [&](const ferok_verify_options* o, ferok_verification** v, char** m, std::size_t* at) {
                                  return ferok_verify_manifest_with_offset(manifest.data(), manifest.size(),
                                                                           publicKey.data(), o, v, m, at);
                              });
}

// VerifyManifest with a keyring: as above, against the key of keyring
// whose key identifier integrity.key_id is; Verification::keyIndex says
// which. An empty keyring is kInvalidArgument; no key matching is
// kWrongKey (kWrongNamespace when one matches but for the namespace).
inline Result<Verification> VerifyManifest(std::string_view manifest, const Keyring& keyring,
                                           const VerifyOptions& options) noexcept {
    return detail::verifyWith(options,
                              [&](const ferok_verify_options* o, ferok_verification** v, char** m, std::size_t* at) {
                                  return ferok_verify_manifest_keyring_with_offset(manifest.data(), manifest.size(),
                                                                                   keyring.get(), o, v, m, at);
                              });
}

// KeyLookupResult is what a key lookup (VerifyManifestWithLookup) found.
enum class KeyLookupResult : int {
    kFound = 1,     // the key was written
    kNotFound = 0,  // none is registered under the key identifier
    kFailed = 2,    // the lookup itself failed (its store is unreachable)
};

namespace detail {

// lookupTrampoline is the C lookup over a C++ one (context points to it):
// an exception from it counts as kFailed.
template <typename Lookup>
int lookupTrampoline(void* context, const char* keyId, std::size_t keyIdLen, const char* ns, std::size_t nsLen,
                     std::uint8_t* publicKey) noexcept {
    try {
        PublicKey key{};
        const KeyLookupResult r = (*static_cast<Lookup*>(context))(std::string_view(keyId, keyIdLen),
                                                                   std::string_view(ns, nsLen), key);
        if (r == KeyLookupResult::kFound) std::memcpy(publicKey, key.data(), key.size());
        return static_cast<int>(r);
    } catch (...) {
        return static_cast<int>(KeyLookupResult::kFailed);
    }
}

}  // namespace detail

// VerifyManifestWithLookup is VerifyManifest against the key that lookup
// finds for the manifest's integrity.key_id, the manifest read once: what
// PeekIntegrity followed by VerifyManifest does, in one call. lookup is
// called as lookup(std::string_view keyId, std::string_view ns,
// PublicKey& key) -> KeyLookupResult, at most once, during this call,
// where the key is picked: never for a manifest refused earlier or of
// another namespace than the expected one. kNotFound is kWrongKey,
// kFailed (or an exception from lookup) kInternal; the key found is then
// checked (kWeakPublicKey, then kWrongNamespace or kWrongKey when its key
// identifier is not integrity.key_id). Needs the library 1.1.
template <typename Lookup>
inline Result<Verification> VerifyManifestWithLookup(std::string_view manifest, Lookup&& lookup,
                                                     const VerifyOptions& options) noexcept {
    using L = std::remove_reference_t<Lookup>;
    return detail::verifyWith(options, [&](const ferok_verify_options* o, ferok_verification** v, char** m,
                                           std::size_t* offset) {
        return ferok_verify_manifest_lookup(manifest.data(), manifest.size(), &detail::lookupTrampoline<L>,
                                            const_cast<void*>(static_cast<const void*>(&lookup)), o, v, m, offset);
    });
}

// What a manifest's integrity block names, read without verifying.
struct IntegrityPeek {
    std::string ns;         // metadata.publisher.id
    std::string keyId;      // integrity.key_id
    std::string algorithm;  // integrity.algorithm, as written
};

// PeekIntegrity reads the manifest strictly, as VerifyManifest does, and
// returns what its integrity block names, verifying nothing: use it only
// to pick the key to verify with. Refusals: kTooLarge, the strict
// reading's, kNotAnObject, kIntegrityMissing, kForbiddenValue,
// kNamespaceMissing, kIntegrityMalformed. A maxManifestSize of 0 means
// kDefaultMaxManifestSize.
inline Result<IntegrityPeek> PeekIntegrity(std::string_view manifest,
                                           std::size_t maxManifestSize = kDefaultMaxManifestSize) noexcept {
    return detail::guarded<Result<IntegrityPeek>>([&]() -> Result<IntegrityPeek> {
        detail::Options o;
        if (ferok_verify_options_new(o.out()) != FEROK_R_OK) return detail::outOfMemory();
        if (ferok_verify_options_set_max_size(o.get(), maxManifestSize) != FEROK_R_OK) return detail::outOfMemory();
        detail::Handle<ferok_integrity, ferok_integrity_free> peek;
        detail::Message m;
        std::size_t offset = kNoOffset;
        const int r =
            ferok_peek_integrity_with_offset(manifest.data(), manifest.size(), o.get(), peek.out(), m.out(), &offset);
        if (r != FEROK_R_OK) return m.error(r, offset);
        IntegrityPeek out;
        std::size_t len = 0;
        const char* p = ferok_integrity_namespace(peek.get(), &len);
        out.ns = detail::text(p, len);
        p = ferok_integrity_key_id(peek.get(), &len);
        out.keyId = detail::text(p, len);
        p = ferok_integrity_algorithm(peek.get(), &len);
        out.algorithm = detail::text(p, len);
        return out;
    });
}

// ---- key-possession challenges ----
//
// The service's duties: a challenge proves possession of a key only if the
// service checks that it issued it and accepts each answer once. With
// NewChallenge it keeps its bytes (or its issuer data) and compares,
// forgets it once answered and lets it expire. A sealed challenge
// (NewSealedChallenge) carries its expiry and a MAC under the service's
// key instead, which VerifySealedChallenge checks: the service then only
// refuses an answer it accepted before (remember each accepted challenge
// until it expires). The library keeps nothing between calls.

// The tag a challenge starts with (its first field).
inline constexpr std::string_view kChallengeDomainTag = "ferok-market-publisher-key-possession/v1";
// Bytes of fresh random issuer data in a challenge made by NewChallenge
// without issuer data, and the most issuer data it takes.
inline constexpr std::size_t kChallengeIssuerDataSize = FEROK_CHALLENGE_ISSUER_DATA_SIZE;
inline constexpr std::size_t kChallengeMaxIssuerDataSize = FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE;

// A challenge as issued: its bytes (what is signed and what VerifyChallenge
// takes) and their unpadded base64url text (what the site shows and
// ferok-plugin sign-challenge reads).
struct Challenge {
    std::string bytes;
    std::string text;
};

namespace detail {

inline Challenge challengeOf(const ferok_challenge* c) {
    Challenge out;
    std::size_t len = 0;
    const std::uint8_t* b = ferok_challenge_bytes(c, &len);
    out.bytes = text(reinterpret_cast<const char*>(b), len);
    const char* t = ferok_challenge_text(c, &len);
    out.text = text(t, len);
    return out;
}

using ChallengeHandle = Handle<ferok_challenge, ferok_challenge_free>;

}  // namespace detail

// NewChallenge returns a new key-possession challenge for a publisher's
// namespace and key: five fields, each a 4-byte big-endian length and its
// bytes: the domain tag, ns, KeyID(ns, publicKey), PublicKeyText(publicKey)
// and the issuer data: issuerData when not empty (up to
// kChallengeMaxIssuerDataSize bytes, such as the service's nonce id and
// expiry; each challenge must then be unique by it), else
// kChallengeIssuerDataSize bytes from the system's secure random source.
// Refusals: kWeakPublicKey (the key a publisher asks to register is of
// small order or not canonical), kInvalidArgument (empty ns, ns longer
// than 4 GiB - 1, issuer data too long), kInternal (the random source
// failed), kOutOfMemory.
inline Result<Challenge> NewChallenge(std::string_view ns, const PublicKey& publicKey,
                                      std::string_view issuerData = {}) noexcept {
    return detail::guarded<Result<Challenge>>([&]() -> Result<Challenge> {
        detail::ChallengeHandle c;
        detail::Message m;
        const int r = ferok_new_challenge(ns.data(), ns.size(), publicKey.data(),
                                          reinterpret_cast<const std::uint8_t*>(issuerData.data()),
                                          issuerData.size(), c.out(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return detail::challengeOf(c.get());
    });
}

// ParseChallengeText returns the bytes of a challenge's text as the site
// showed it (base64url; white space around it and trailing "=" allowed).
// Reason::kChallengeTextInvalid when it is not base64url or decodes to
// nothing. The bytes are not checked: VerifyChallenge does.
inline Result<std::string> ParseChallengeText(std::string_view text) noexcept {
    return detail::guarded<Result<std::string>>([&]() -> Result<std::string> {
        detail::ChallengeHandle c;
        detail::Message m;
        const int r = ferok_parse_challenge_text(text.data(), text.size(), c.out(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return detail::challengeOf(c.get()).bytes;
    });
}

// ParseSignatureText returns the 64 signature bytes of a challenge answer
// as sign-challenge prints it (86 characters of unpadded base64url; white
// space around it allowed). Reason::kMalformedChallengeSignature otherwise.
inline Result<std::string> ParseSignatureText(std::string_view text) noexcept {
    return detail::guarded<Result<std::string>>([&]() -> Result<std::string> {
        std::string sig(FEROK_SIGNATURE_SIZE, '\0');
        detail::Message m;
        const int r = ferok_parse_signature_text(text.data(), text.size(),
                                                 reinterpret_cast<std::uint8_t*>(sig.data()), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return sig;
    });
}

// VerifyChallenge checks an answer to a challenge issued for
// expectedNamespace and publicKey, and returns the key identifier it names:
// challenge is its bytes (Challenge::bytes) and signature the 64 bytes of
// the answer. Refusals, in order: kInvalidArgument (expectedNamespace
// empty), kWeakPublicKey, kNotAChallenge (not five length-prefixed fields
// starting with the tag), kChallengeForOtherKey (fields 3 and 4 do not
// name publicKey), kChallengeForOtherNamespace (field 2 is not
// expectedNamespace), kMalformedChallengeSignature (not 64 bytes),
// kWeakSignature (R of small order, S not below L), kBadChallengeSignature.
// Success does not say the service issued the challenge, nor that it was
// not answered before: see the duties above.
inline Result<std::string> VerifyChallenge(std::string_view challenge, std::string_view signature,
                                           const PublicKey& publicKey,
                                           std::string_view expectedNamespace) noexcept {
    return detail::guarded<Result<std::string>>([&]() -> Result<std::string> {
        detail::VerificationHandle v;
        detail::Message m;
        const int r = ferok_verify_challenge(
            reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size(),
            reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size(), publicKey.data(),
            expectedNamespace.data(), expectedNamespace.size(), v.out(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        std::size_t len = 0;
        const char* id = ferok_verification_key_id(v.get(), &len);
        return detail::text(id, len);
    });
}

// The shortest service key NewSealedChallenge and VerifySealedChallenge
// take: 32 bytes from a secure random source, kept secret by the service.
inline constexpr std::size_t kChallengeSealKeyMinSize = FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE;

// NewSealedChallenge is NewChallenge with sealed issuer data: a version
// byte, notAfter (Unix seconds, 8 bytes big-endian), 16 fresh random bytes
// and an HMAC-SHA256 under serviceKey over fields 1 to 4 and those bytes,
// so that VerifySealedChallenge can tell that this service issued it and
// until when. Refusals: kInvalidArgument (empty ns, serviceKey shorter
// than kChallengeSealKeyMinSize), kWeakPublicKey, kInternal (the random
// source failed), kOutOfMemory.
inline Result<Challenge> NewSealedChallenge(std::string_view ns, const PublicKey& publicKey,
                                            std::string_view serviceKey, std::int64_t notAfter) noexcept {
    return detail::guarded<Result<Challenge>>([&]() -> Result<Challenge> {
        detail::ChallengeHandle c;
        detail::Message m;
        const int r = ferok_new_sealed_challenge(ns.data(), ns.size(), publicKey.data(),
                                                 reinterpret_cast<const std::uint8_t*>(serviceKey.data()),
                                                 serviceKey.size(), notAfter, c.out(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        return detail::challengeOf(c.get());
    });
}

// VerifySealedChallenge is VerifyChallenge for a challenge made by
// NewSealedChallenge, checking too that serviceKey sealed it and that now
// (Unix seconds) is not later than its notAfter. Refusals, in order:
// kInvalidArgument (expectedNamespace empty, serviceKey shorter than
// kChallengeSealKeyMinSize), kWeakPublicKey, kNotAChallenge,
// kChallengeForOtherKey, kChallengeForOtherNamespace,
// kChallengeNotIssuedHere (no seal, or not this service's),
// kChallengeExpired, kMalformedChallengeSignature (not 64 bytes),
// kWeakSignature, kBadChallengeSignature. Returns the key identifier.
// Success does not say the answer was not accepted before: see the duties
// above.
inline Result<std::string> VerifySealedChallenge(std::string_view challenge, std::string_view signature,
                                                 const PublicKey& publicKey, std::string_view expectedNamespace,
                                                 std::string_view serviceKey, std::int64_t now) noexcept {
    return detail::guarded<Result<std::string>>([&]() -> Result<std::string> {
        detail::VerificationHandle v;
        detail::Message m;
        const int r = ferok_verify_sealed_challenge(
            reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size(),
            reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size(), publicKey.data(),
            expectedNamespace.data(), expectedNamespace.size(),
            reinterpret_cast<const std::uint8_t*>(serviceKey.data()), serviceKey.size(), now, v.out(), m.out());
        if (r != FEROK_R_OK) return m.error(r);
        std::size_t len = 0;
        const char* id = ferok_verification_key_id(v.get(), &len);
        return detail::text(id, len);
    });
}

}  // namespace ferok::api
