// The ferok plugin library, C++ interface: the values a publisher's
// ferok-plugin tool produces, recomputed and checked the way the
// marketplace does on an upload, and the key-possession challenges the
// marketplace issues.
//
//   #include <ferok/plugin.hpp>
//   auto key = ferok::api::ParsePublicKeyText(registeredKeyText);
//   ferok::api::VerifyOptions options;
//   options.expectedNamespace = accountNamespace;
//   auto keyId = ferok::api::VerifyManifest(upload, key.value(), options);
//   if (!keyId) respond(keyId.error().reason(), keyId.error().message());
//
// Errors are values: every function that can refuse its input returns a
// Result or Status whose Error carries a stable Reason (the same numbers
// as the C interface's FEROK_R_* codes) and one lower-case message that
// says more. None of these functions throws, except KeyID and
// PublicKeyText, which may throw std::bad_alloc; the others report memory
// exhaustion as Reason::kOutOfMemory.
//
// Thread safety: every function may be called from any number of threads
// at once, on shared or separate inputs; nothing is cached, kept or logged
// between calls. Result, Status and Error are plain values.
//
// What the library leaves alone: it sets nothing process-wide. It does not
// initialise or configure OpenSSL (libcrypto is used with its defaults:
// the default library context and providers, configuration loaded the way
// libcrypto itself decides), installs no signal handlers, changes no
// allocator settings, resource limits, locale or environment, reads no
// files and starts no threads. A host that initialises OpenSSL itself,
// before or after calling the library, keeps its configuration (crypto
// policy, providers, FIPS).
//
// Bounds: manifests longer than the caller's limit
// (VerifyOptions::maxManifestSize, by default kDefaultMaxManifestSize) are
// refused with Reason::kTooLarge before any of their bytes is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <ferok/version.h>

namespace ferok::api {

// A 32-byte Ed25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;
// A 32-byte SHA-256 digest.
using Sha256Digest = std::array<std::uint8_t, 32>;

// The longest manifest accepted unless the caller sets another limit.
inline constexpr std::size_t kDefaultMaxManifestSize = std::size_t{64} << 20;  // 64 MiB

// Why a call refused its input. The numbers are stable: a code keeps its
// meaning in every later version, and new reasons get new numbers.
enum class Reason : int {
    kOk = 0,
    kTooLarge = 1,            // the manifest is longer than the limit
    kSyntax = 2,              // not JSON
    kTooDeep = 3,             // nested deeper than 10000 levels
    kTrailingData = 4,        // anything but white space after the manifest
    kDuplicateName = 5,       // a member name twice in one object
    kInvalidUtf8 = 6,         // ill-formed UTF-8 in a name or string
    kLoneSurrogate = 7,       // an escape giving a lone surrogate
    kNotAnObject = 8,         // the manifest is not a JSON object
    kIntegrityMissing = 9,    // no top-level integrity member
    kForbiddenValue = 10,     // a number, boolean or null outside integrity
    kNamespaceMissing = 11,   // no usable metadata.publisher.id
    kIntegrityMalformed = 12, // integrity not an object, a member missing or extra
    kUnsupportedAlgorithm = 13,
    kWrongNamespace = 14,     // integrity.key_id names another namespace
    kWrongKey = 15,           // integrity.key_id names another key
    kMalformedDigest = 16,    // payload_sha256 not 64 lower-case hex digits
    kPayloadMismatch = 17,    // changed after signing
    kMalformedSignature = 18, // signature text not the canonical 86 characters
    kBadSignature = 19,       // the manifest signature does not verify
    kNamespaceNotExpected = 20,  // metadata.publisher.id is not the namespace asked for
    kNotAChallenge = 21,      // not a five-field key-possession challenge
    kChallengeForOtherKey = 22,
    kChallengeTextInvalid = 23,
    kMalformedChallengeSignature = 24,
    kBadChallengeSignature = 25,
    kMalformedPublicKey = 26,
    kInvalidArgument = 27,
    kBufferTooSmall = 28,
    kOutOfMemory = 29,
    kInternal = 30,           // the random source or libcrypto failed
    kWeakPublicKey = 31,      // a point of small order, or y not below p
    kWeakSignature = 32,      // R of small order, or S not below the group order
};

// A short fixed description of a reason ("manifest was changed after
// signing"); "unknown reason" for a number that is none of the above.
FEROK_PLUGIN_API std::string_view ReasonText(Reason reason) noexcept;

// A refusal: its reason and a message saying more (which member, which
// position), lower-case without a final full stop.
class Error {
public:
    Error(Reason reason, std::string message)
        : reason_(reason), message_(std::move(message)) {}
    Reason reason() const noexcept { return reason_; }
    const std::string& message() const noexcept { return message_; }

private:
    Reason reason_;
    std::string message_;
};

// Either a value or an Error. Check ok() before value() or error().
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success, or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    bool ok() const noexcept { return error_.reason() == Reason::kOk; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const noexcept { return error_; }

private:
    Error error_{Reason::kOk, std::string()};
};

// The library's version, "MAJOR.MINOR.PATCH"; FEROK_PLUGIN_VERSION_STRING
// is the version of these headers.
FEROK_PLUGIN_API const char* Version() noexcept;

// ---- keys ----

// The public key a public key text stands for: exactly the canonical 43
// characters of unpadded base64url of 32 bytes, white space around it
// allowed, none inside. Reason::kMalformedPublicKey otherwise, and
// Reason::kWeakPublicKey for a key under which no signature proves
// anything (see VerifyManifest).
FEROK_PLUGIN_API Result<PublicKey> ParsePublicKeyText(std::string_view text) noexcept;

// The 43-character public key text of a key (what ferok-plugin pubkey prints).
FEROK_PLUGIN_API std::string PublicKeyText(const PublicKey& publicKey);

// The key identifier of publicKey within namespace ns: ns exactly as given,
// ":", then the first 8 bytes of SHA-256 of the key as 16 lower-case hex
// digits (ns.size() + 17 bytes). Cannot fail.
FEROK_PLUGIN_API std::string KeyID(std::string_view ns, const PublicKey& publicKey);

// ---- manifests ----

// The canonical payload of a manifest: the JSON object without its
// top-level integrity member, members sorted by the bytes of their names,
// no white space, strings escaped only where they must be. This is what
// integrity.payload_sha256 is the digest of. The manifest is read as
// ferok-plugin reads it (the default reading: a repeated name keeps its
// last value). Refusals: kTooLarge (over maxManifestSize), kSyntax,
// kTooDeep, kTrailingData, kNotAnObject, kIntegrityMissing, kForbiddenValue,
// kOutOfMemory.
FEROK_PLUGIN_API Result<std::string> CanonicalManifestPayload(
    std::string_view manifest, std::size_t maxManifestSize = kDefaultMaxManifestSize) noexcept;

// The SHA-256 digest of CanonicalManifestPayload(manifest), with the same
// refusals, hashed from the canonical text in pieces: the payload is never
// put in one piece (peak memory about twice the manifest, at most four
// times; see docs/reading.md).
FEROK_PLUGIN_API Result<Sha256Digest> CanonicalManifestPayloadSha256(
    std::string_view manifest, std::size_t maxManifestSize = kDefaultMaxManifestSize) noexcept;

// What VerifyManifest checks beyond the signature.
struct VerifyOptions {
    // When not empty, metadata.publisher.id must be exactly this namespace
    // (the account uploading), else Reason::kNamespaceNotExpected.
    std::string_view expectedNamespace;
    // Longer manifests are refused with Reason::kTooLarge unread.
    std::size_t maxManifestSize = kDefaultMaxManifestSize;
};

// Checks an uploaded signed manifest against the publisher's registered
// public key and returns its integrity.key_id.
//
// First the key: Reason::kWeakPublicKey for any encoding of the eight
// points of small order, under which a signature made with no private key
// at all (R of small order, S = 0) passes the RFC 8032 equation for a fair
// share of all messages, and for a non-canonical encoding (y not below
// 2^255 - 19), another spelling of some key. libcrypto's verification
// takes both; these checks are libsodium's. Every other function taking a
// public key refuses them the same way, so a key registered through
// ParsePublicKeyText or NewChallenge never is one.
//
// The manifest is read strictly: besides every reason of CanonicalManifestPayload it is refused
// for a repeated member name, ill-formed UTF-8 or a lone surrogate escape.
// Then, in order: kNamespaceMissing, kNamespaceNotExpected,
// kIntegrityMalformed (integrity not an object of exactly the strings
// algorithm, key_id, payload_sha256 and signature), kUnsupportedAlgorithm,
// kWrongNamespace or kWrongKey (key_id is not KeyID(namespace, publicKey)),
// kMalformedDigest, kPayloadMismatch, kMalformedSignature, kWeakSignature
// (the signature's R is a point of small order or its S is not below the
// group order L: a signature no private key is needed for, or another
// spelling of one) and, last, kBadSignature.
FEROK_PLUGIN_API Result<std::string> VerifyManifest(std::string_view manifest,
                                                    const PublicKey& publicKey,
                                                    const VerifyOptions& options = {}) noexcept;

// ---- key-possession challenges ----

// The tag a challenge starts with (its first field).
inline constexpr std::string_view kChallengeDomainTag = "ferok-market-publisher-key-possession/v1";
// Bytes of fresh random issuer data in a challenge made by NewChallenge.
inline constexpr std::size_t kChallengeIssuerDataSize = 32;

// A challenge as issued: its bytes (what is signed and what VerifyChallenge
// takes) and their unpadded base64url text (what the site shows and
// ferok-plugin sign-challenge reads).
struct Challenge {
    std::string bytes;
    std::string text;
};

// A new key-possession challenge for a publisher's namespace and key: five
// fields, each a 4-byte big-endian length and its bytes: the domain tag,
// ns, KeyID(ns, publicKey), PublicKeyText(publicKey), and
// kChallengeIssuerDataSize bytes from the system's secure random source, so
// no two challenges are alike. Refusals: kWeakPublicKey (the key a
// publisher asks to register is of small order or not canonical: see
// VerifyManifest), kInvalidArgument (ns longer than 4 GiB - 1), kInternal
// (the random source failed), kOutOfMemory.
FEROK_PLUGIN_API Result<Challenge> NewChallenge(std::string_view ns,
                                                const PublicKey& publicKey) noexcept;

// The 64 signature bytes of a challenge answer as sign-challenge prints it
// (86 characters of unpadded base64url; white space around it allowed).
// Reason::kMalformedChallengeSignature otherwise.
FEROK_PLUGIN_API Result<std::string> ParseSignatureText(std::string_view text) noexcept;

// Checks an answer to a challenge: challenge is its bytes (Challenge::bytes)
// and signature the 64 bytes of the answer. Refusals, in order:
// kWeakPublicKey, kNotAChallenge (not five length-prefixed fields starting with the tag),
// kChallengeForOtherKey (fields 3 and 4 do not name publicKey),
// kMalformedChallengeSignature (not 64 bytes), kWeakSignature (R of small
// order, S not below L), kBadChallengeSignature.
// The site should also check that it issued the challenge (its bytes, or
// the issuer data) and that it is used once.
FEROK_PLUGIN_API Status VerifyChallenge(std::string_view challenge, std::string_view signature,
                                        const PublicKey& publicKey) noexcept;

}  // namespace ferok::api
