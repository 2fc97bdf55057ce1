// Checks of what a publisher signed: a key-possession challenge answered
// with sign-challenge and a manifest signed with sign-manifest. Shared by
// the ferok-verify tool and the marketplace service, so that a manifest the
// publisher has checked is one the marketplace accepts.
//
// Each check returns success or exactly one reason, an Error whose message
// is lower-case without a final full stop; nothing is kept or logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "result/result.hpp"

namespace ferok::plugin {

// What a manifest signature signs: this prefix followed by the raw 32-byte
// SHA-256 digest of the canonical payload (57 bytes in all).
inline constexpr std::string_view kManifestSigningPrefix = "ferok-plugin-manifest/v1\n";

// The 57 bytes a manifest signature signs: kManifestSigningPrefix and the
// raw digest of the canonical payload.
std::string ManifestSignedMessage(const crypto::Digest& payloadDigest);

// The one algorithm a manifest's integrity block may name.
inline constexpr std::string_view kManifestAlgorithm = "Ed25519";

// The namespace of a manifest: the string value of metadata.publisher.id,
// or nullptr unless metadata and publisher are objects and id is a
// non-empty string. Points into the manifest's document.
const json::Value* ManifestNamespace(const json::Value& manifest);

// NamespaceProblem returns which step of metadata.publisher.id is missing
// or of the wrong kind ("metadata has no publisher member",
// "metadata.publisher.id is a number, not a string", ...), or "" when it is
// a non-empty string: what ManifestNamespace decides, with the reason.
std::string NamespaceProblem(const json::Value& manifest);

// The largest manifest VerifyManifest reads unless told otherwise.
inline constexpr size_t kDefaultMaxManifestSize = 64u << 20;  // 64 MiB

// What VerifyManifest checks beyond the signature.
struct VerifyOptions {
    // The namespace the manifest must belong to, byte for byte. Empty is
    // refused (kInvalidArgument) unless anyNamespace says otherwise: a
    // caller whose lookup of the namespace came back empty must not accept
    // every publisher's manifests. Not empty together with anyNamespace is
    // refused too.
    std::string_view expectedNamespace;
    // Accept a manifest of any namespace (a person reading what is printed,
    // such as ferok-verify without -namespace).
    bool anyNamespace = false;
    // Larger input is refused unread.
    size_t maxManifestSize = kDefaultMaxManifestSize;

    // AnyNamespace returns options that accept every namespace.
    static VerifyOptions AnyNamespace(size_t maxManifestSize = kDefaultMaxManifestSize) {
        VerifyOptions o;
        o.anyNamespace = true;
        o.maxManifestSize = maxManifestSize;
        return o;
    }
};

// What a verified manifest is: what a service stores with the upload.
struct Verification {
    std::string ns;               // metadata.publisher.id
    std::string keyId;            // integrity.key_id
    crypto::Digest payloadSha256; // the digest the signature covers
    size_t keyIndex = 0;          // which of the keys given signed it
};

// What a manifest's integrity block names, read strictly and not verified.
struct IntegrityPeek {
    std::string ns;         // metadata.publisher.id
    std::string keyId;      // integrity.key_id
    std::string algorithm;  // integrity.algorithm, whatever it says
};

// ManifestTooLarge returns the refusal of a manifest longer than limit:
// "manifest is too large (more than N bytes)" (kTooLarge).
Error ManifestTooLarge(size_t limit);

// CheckManifestSize succeeds unless manifest is longer than limit, with
// ManifestTooLarge(limit).
Status CheckManifestSize(std::string_view manifest, size_t limit);

// DecodeSignatureText returns the 64 bytes text stands for when it is
// exactly the canonical 86-character unpadded base64url of 64 bytes (no
// white space, no spare bits set), else nullopt. Callers word the refusal.
std::optional<crypto::Signature> DecodeSignatureText(std::string_view text);

// CheckPublicKey succeeds unless publicKey is one that no signature by
// proves anything: "public key is of small order: no signature by it
// proves anything" for any encoding of the eight points of small order
// (under them a signature made without a private key verifies), and
// "public key is not canonical: its y coordinate is not below 2^255 - 19"
// for another spelling of a key; both kWeakPublicKey.
Status CheckPublicKey(const crypto::PublicKey& publicKey);

// CheckSignatureForm succeeds unless signature is one that proves nothing
// whatever the message: "SUBJECT is malformed: its R is a point of small
// order" or "SUBJECT is malformed: its S is not below the group order L"
// (kWeakSignature), subject naming the signature ("challenge signature").
Status CheckSignatureForm(const crypto::Signature& signature, std::string_view subject);

// VerifyManifestWithKeys checks that the signed manifest bytes were signed
// by one of keys (a publisher's registered keys: a keyring), unchanged
// since, and returns what it verified, keyIndex naming the key. Every
// refusal is one Error carrying a Reason (reason.hpp) as its code. The
// checks, and their reasons, in this order:
//  - "no expected namespace: name the namespace the manifest must belong
//    to, or accept any namespace explicitly" (kInvalidArgument) when
//    options.expectedNamespace is empty and options.anyNamespace false;
//    "both an expected namespace and any namespace: name the namespace the
//    manifest must belong to, or accept any namespace, not both"
//    (kInvalidArgument) when both are set;
//    "the keyring holds no public key" (kInvalidArgument) for no keys;
//  - CheckPublicKey's refusals (kWeakPublicKey) for each key, before the
//    manifest is looked at;
//  - "manifest is too large (more than N bytes)" (kTooLarge);
//  - the strict reading (json::ParseOptions::strict, paths rooted at
//    "manifest"): the reader's first offence in the order of the input,
//    syntax errors included: its own messages for a syntax error
//    (kSyntax) or "exceeded max depth" (kTooDeep), and
//      duplicate member name "NAME" at line L, column C (in PATH)
//        (kDuplicateName; anywhere, integrity included, names compared
//        after unescaping),
//      invalid UTF-8 byte 0xHH in string|member name at line L, column C
//        (in PATH) (kInvalidUtf8),
//      lone surrogate \uXXXX in string|member name at line L, column C
//        (in PATH) (kLoneSurrogate),
//    and, once the value has been read whole, "trailing data at line L,
//    column C (after manifest)" (kTrailingData);
//  - the canonical payload: CanonicalPayloadOf's errors, passed on
//    unchanged ("manifest must be an object", "manifest integrity is
//    missing", ...);
//  - "manifest metadata.publisher.id (the namespace) is missing"
//    (kNamespaceMissing);
//  - unless options.anyNamespace: "manifest belongs to another
//    namespace (metadata.publisher.id is "NS", expected "WANT")"
//    (kNamespaceNotExpected), both printed with escapeForTerminal;
//  - "manifest integrity is not an object", then for each of algorithm,
//    key_id, payload_sha256 and signature in that order "manifest
//    integrity.NAME is missing or not a string", then "manifest integrity
//    has members other than algorithm, key_id, payload_sha256 and
//    signature" (kIntegrityMalformed);
//  - "manifest integrity.algorithm is not Ed25519" (kUnsupportedAlgorithm);
//  - integrity.key_id against KeyID(namespace, key) for each key, the
//    first equal one picked: "manifest was signed for another namespace
//    (integrity.key_id does not match metadata.publisher.id)"
//    (kWrongNamespace) when none is but only the namespace part differs
//    for one, else "manifest was signed with another key (integrity.key_id
//    does not match the public key)" for one key, "manifest was signed
//    with a key not in the keyring (integrity.key_id matches none of its N
//    public keys)" for more (kWrongKey);
//  - "manifest integrity.payload_sha256 is not 64 lower-case hex digits"
//    (kMalformedDigest), then "manifest was changed after signing
//    (payload_sha256 does not match)" (kPayloadMismatch);
//  - "manifest integrity.signature is not an 86-character base64url
//    signature" (kMalformedSignature) unless it is exactly the text
//    base64url::encode gives for 64 bytes, then CheckSignatureForm's
//    refusals for "manifest integrity.signature" (kWeakSignature), then,
//    last, "manifest signature does not verify" (kBadSignature).
Result<Verification> VerifyManifestWithKeys(std::string_view manifest,
                                            std::span<const crypto::PublicKey> keys,
                                            const VerifyOptions& options);

// VerifyManifest is VerifyManifestWithKeys for one key, returning the
// manifest's integrity.key_id.
Result<std::string> VerifyManifest(std::string_view manifest, const std::array<uint8_t, 32>& publicKey,
                                   const VerifyOptions& options);

// PeekIntegrity reads the manifest strictly, as VerifyManifestWithKeys
// does, and returns what its integrity block names, verifying nothing, so
// that a service can pick among a publisher's keys. Refusals, in order:
// "manifest is too large (more than N bytes)" (kTooLarge), the strict
// reading's, kNamespaceMissing and kIntegrityMalformed, with the messages
// of VerifyManifestWithKeys.
Result<IntegrityPeek> PeekIntegrity(std::string_view manifest,
                                    size_t maxManifestSize = kDefaultMaxManifestSize);

// Parses public key text: exactly the canonical 43-character unpadded
// base64url of 32 bytes (what ferok-plugin pubkey prints), with Unicode
// white space around it allowed and none inside; otherwise "public key
// text must be the 43 characters of unpadded base64url that pubkey
// prints" (kMalformedPublicKey); then CheckPublicKey's refusals.
Result<crypto::PublicKey> ParsePublicKeyText(std::string_view text);

// Bytes of fresh random issuer data in a challenge MakeChallenge makes
// unless given issuer data, and the most issuer data it takes.
inline constexpr size_t kChallengeIssuerDataSize = 32;
inline constexpr size_t kMaxChallengeIssuerDataSize = 1024;

// A key-possession challenge as issued: the bytes signed, and their
// unpadded base64url text, what the seller site shows.
struct Challenge {
    std::string bytes;
    std::string text;
};

// MakeChallenge returns a new key-possession challenge for namespace ns
// and publicKey: five length-prefixed fields, kChallengeDomainTag, ns,
// KeyID(ns, publicKey), the key's text and the issuer data: issuerData
// when not empty, else kChallengeIssuerDataSize bytes from the secure
// random source. Refusals: CheckPublicKey's (kWeakPublicKey, first: a key
// that must not be registered), "issuer data is longer than 1024 bytes"
// and "namespace is too long for a challenge field (over 4294967295
// bytes)" (kInvalidArgument), the random source's failure (kInternal).
Result<Challenge> MakeChallenge(std::string_view ns, const crypto::PublicKey& publicKey,
                                std::string_view issuerData = {});

// Checks that challenge (the decoded bytes) is a key-possession challenge
// issued for publicKey, as sign-challenge does before it signs:
// CheckPublicKey's refusals first, then "message is not a publisher key challenge" (kNotAChallenge) unless it is
// exactly five length-prefixed fields starting with kChallengeDomainTag,
// and "challenge was issued for a different public key"
// (kChallengeForOtherKey) when field 4 is not the key's text or field 3
// not KeyID(field 2, publicKey).
Status CheckChallenge(std::string_view challenge, const std::array<uint8_t, 32>& publicKey);

// Checks a challenge response: CheckChallenge's reasons first, then
// "challenge was issued for another namespace (its namespace is "NS",
// expected "WANT")" (kChallengeForOtherNamespace) when expectedNamespace
// is given and field 2 is not it, "challenge signature must be 64 bytes"
// (kMalformedChallengeSignature), CheckSignatureForm's refusals for
// "challenge signature" (kWeakSignature) and "challenge signature does not
// verify" (kBadChallengeSignature) unless signature is the pure Ed25519
// signature of the whole of challenge under publicKey. An empty
// expectedNamespace is refused first: "no expected namespace: name the
// namespace the challenge was issued for" (kInvalidArgument). Returns the
// challenge's key identifier (field 3).
Result<std::string> VerifyChallenge(std::string_view challenge, std::string_view signature,
                                    const std::array<uint8_t, 32>& publicKey,
                                    std::optional<std::string_view> expectedNamespace);

// ---- sealed challenges ----
//
// A sealed challenge carries in its issuer data (field 5) what the service
// would otherwise have to remember: when it expires, and a MAC under the
// service's own key that says the service issued it. The issuer data is
// kSealedIssuerDataSize bytes:
//
//   1 byte   kSealVersion
//   8 bytes  not_after, Unix seconds, big-endian two's complement
//   16 bytes fresh random bytes (each challenge different)
//   32 bytes HMAC-SHA256 under the service key of: kChallengeSealDomain,
//            fields 1 to 4 (each as a challenge frames them: a 4-byte
//            big-endian length, then the bytes), then the 25 bytes above
//
// The domain text is framed as a field too. It still takes the service to
// accept each answer once (a nonce seen is refused until it expires).

inline constexpr uint8_t kSealVersion = 1;
inline constexpr size_t kSealNonceSize = 16;
inline constexpr size_t kSealedIssuerDataSize = 1 + 8 + kSealNonceSize + 32;
inline constexpr std::string_view kChallengeSealDomain = "ferok-market-challenge-seal/v1";
// The shortest service key a seal takes.
inline constexpr size_t kChallengeSealKeyMinSize = 32;

// SealNotAfter reads the expiry of sealed issuer data (which must be
// kSealedIssuerDataSize bytes long).
int64_t SealNotAfter(std::string_view issuerData);

// SealedIssuerData returns the seal above for a challenge for ns and
// publicKey under serviceKey, expiring at notAfter, with nonce (16 bytes)
// as its random part: what MakeSealedChallenge puts in field 5 with a
// fresh nonce. Refusals: as MakeSealedChallenge's, and kInvalidArgument
// for a nonce of another size.
Result<std::string> SealedIssuerData(std::string_view ns, const crypto::PublicKey& publicKey,
                                     std::string_view serviceKey, int64_t notAfter, std::string_view nonce);

// MakeSealedChallenge returns MakeChallenge(ns, publicKey, seal) with the
// seal above for notAfter under serviceKey. Refusals: "service key is
// shorter than 32 bytes" (kInvalidArgument), CheckPublicKey's
// (kWeakPublicKey), MakeChallenge's, the random source's failure
// (kInternal).
Result<Challenge> MakeSealedChallenge(std::string_view ns, const crypto::PublicKey& publicKey,
                                      std::string_view serviceKey, int64_t notAfter);

// VerifySealedChallenge checks an answer to a sealed challenge. The checks
// and their reasons, in this order:
//  - "no expected namespace: name the namespace the challenge was issued
//    for" (kInvalidArgument) for an empty expectedNamespace, then "service
//    key is shorter than 32 bytes" (kInvalidArgument);
//  - CheckChallenge's: kWeakPublicKey, kNotAChallenge, kChallengeForOtherKey;
//  - kChallengeForOtherNamespace, as VerifyChallenge;
//  - "challenge was not issued here (its issuer data is not sealed with this
//    service's key)" (kChallengeNotIssuedHere) unless field 5 is
//    kSealedIssuerDataSize bytes of version kSealVersion whose MAC under
//    serviceKey is right (compared in constant time);
//  - "challenge has expired (at NOT_AFTER, now NOW)" (kChallengeExpired)
//    when now is later than its not_after (an answer at not_after itself
//    is in time);
//  - the answer's, as VerifyChallenge: kMalformedChallengeSignature,
//    kWeakSignature, kBadChallengeSignature.
// Returns the challenge's key identifier (field 3).
Result<std::string> VerifySealedChallenge(std::string_view challenge, std::string_view signature,
                                          const crypto::PublicKey& publicKey, std::string_view expectedNamespace,
                                          std::string_view serviceKey, int64_t now);

}  // namespace ferok::plugin
