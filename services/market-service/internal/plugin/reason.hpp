// Stable codes for every way a check of the plugin package can refuse its
// input. An Error returned by VerifyManifest, VerifyChallenge,
// CanonicalManifestPayload and the other checks carries one of these as its
// code(), so a service can map a refusal to a response without matching
// the message text. The numbers never change meaning; new reasons get new
// numbers.
#pragma once

#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ferok::plugin {

enum class Reason : int {
    kOk = 0,

    // Reading the manifest.
    kTooLarge = 1,          // the input is larger than the caller's limit
    kSyntax = 2,            // not JSON: "EOF", "unexpected EOF", "invalid character ..."
    kTooDeep = 3,           // "exceeded max depth"
    kTrailingData = 4,      // anything but white space after the manifest
    kDuplicateName = 5,     // a member name twice in one object (strict reading)
    kInvalidUtf8 = 6,       // ill-formed UTF-8 in a name or string (strict reading)
    kLoneSurrogate = 7,     // an escape giving a lone surrogate (strict reading)

    // The canonical payload.
    kNotAnObject = 8,       // "manifest must be an object"
    kIntegrityMissing = 9,  // "manifest integrity is missing"
    kForbiddenValue = 10,   // a number, boolean or null outside integrity

    // The manifest's signature.
    kNamespaceMissing = 11,       // no usable metadata.publisher.id
    kIntegrityMalformed = 12,     // integrity not an object, a member missing or extra
    kUnsupportedAlgorithm = 13,   // integrity.algorithm is not Ed25519
    kWrongNamespace = 14,         // key_id names another namespace
    kWrongKey = 15,               // key_id names another key
    kMalformedDigest = 16,        // payload_sha256 not 64 lower-case hex digits
    kPayloadMismatch = 17,        // changed after signing
    kMalformedSignature = 18,     // signature text not the canonical 86 characters
    kBadSignature = 19,           // the signature does not verify
    kNamespaceNotExpected = 20,   // metadata.publisher.id is not the namespace asked for

    // Key-possession challenges and public keys.
    kNotAChallenge = 21,              // "message is not a publisher key challenge"
    kChallengeForOtherKey = 22,       // "challenge was issued for a different public key"
    kChallengeTextInvalid = 23,       // challenge text not base64url, or empty
    kMalformedChallengeSignature = 24,
    kBadChallengeSignature = 25,
    kMalformedPublicKey = 26,         // public key text not the canonical 43 characters

    // Calls themselves (the C interface).
    kInvalidArgument = 27,
    kBufferTooSmall = 28,
    kOutOfMemory = 29,
    kInternal = 30,  // the random source or libcrypto failed

    // Keys and signatures that anyone could make.
    kWeakPublicKey = 31,  // a point of small order, or y not below p
    kWeakSignature = 32,  // R of small order, or S not below the group order

    // A challenge answered for another namespace than the one checked for.
    kChallengeForOtherNamespace = 33,

    // Sealed challenges: the issuer data is not this service's seal, or
    // the seal's expiry has passed.
    kChallengeNotIssuedHere = 34,
    kChallengeExpired = 35,
};

// The highest reason number in use.
inline constexpr Reason kLastReason = Reason::kChallengeExpired;

// A short fixed description of the reason, for logs and responses; the
// Error's message says more (which member, where).
constexpr std::string_view ReasonText(Reason r) {
    switch (r) {
        case Reason::kOk: return "ok";
        case Reason::kTooLarge: return "manifest is too large";
        case Reason::kSyntax: return "manifest is not JSON";
        case Reason::kTooDeep: return "manifest is nested too deeply";
        case Reason::kTrailingData: return "data follows the manifest";
        case Reason::kDuplicateName: return "duplicate member name";
        case Reason::kInvalidUtf8: return "invalid UTF-8";
        case Reason::kLoneSurrogate: return "lone surrogate escape";
        case Reason::kNotAnObject: return "manifest must be an object";
        case Reason::kIntegrityMissing: return "manifest integrity is missing";
        case Reason::kForbiddenValue: return "manifest may only contain objects, arrays and strings";
        case Reason::kNamespaceMissing: return "manifest namespace is missing";
        case Reason::kIntegrityMalformed: return "manifest integrity block is malformed";
        case Reason::kUnsupportedAlgorithm: return "manifest integrity algorithm is not Ed25519";
        case Reason::kWrongNamespace: return "manifest was signed for another namespace";
        case Reason::kWrongKey: return "manifest was signed with another key";
        case Reason::kMalformedDigest: return "manifest payload digest is malformed";
        case Reason::kPayloadMismatch: return "manifest was changed after signing";
        case Reason::kMalformedSignature: return "manifest signature is malformed";
        case Reason::kBadSignature: return "manifest signature does not verify";
        case Reason::kNamespaceNotExpected: return "manifest belongs to another namespace";
        case Reason::kNotAChallenge: return "message is not a publisher key challenge";
        case Reason::kChallengeForOtherKey: return "challenge was issued for a different public key";
        case Reason::kChallengeTextInvalid: return "challenge text is not base64url";
        case Reason::kMalformedChallengeSignature: return "challenge signature is malformed";
        case Reason::kBadChallengeSignature: return "challenge signature does not verify";
        case Reason::kMalformedPublicKey: return "public key text is malformed";
        case Reason::kInvalidArgument: return "invalid argument";
        case Reason::kBufferTooSmall: return "buffer too small";
        case Reason::kOutOfMemory: return "out of memory";
        case Reason::kInternal: return "internal error";
        case Reason::kWeakPublicKey: return "public key is of small order or not canonical";
        case Reason::kWeakSignature: return "signature has a small-order R or an unreduced S";
        case Reason::kChallengeForOtherNamespace: return "challenge was issued for another namespace";
        case Reason::kChallengeNotIssuedHere: return "challenge was not issued here";
        case Reason::kChallengeExpired: return "challenge has expired";
    }
    return "unknown reason";
}

// The stable symbolic name of a reason, upper case with underscores
// ("PAYLOAD_MISMATCH": the C interface's FEROK_R_ name without the
// prefix), for a service's responses; "" for a number that is no reason.
constexpr std::string_view ReasonName(Reason r) {
    switch (r) {
        case Reason::kOk: return "OK";
        case Reason::kTooLarge: return "TOO_LARGE";
        case Reason::kSyntax: return "SYNTAX";
        case Reason::kTooDeep: return "TOO_DEEP";
        case Reason::kTrailingData: return "TRAILING_DATA";
        case Reason::kDuplicateName: return "DUPLICATE_NAME";
        case Reason::kInvalidUtf8: return "INVALID_UTF8";
        case Reason::kLoneSurrogate: return "LONE_SURROGATE";
        case Reason::kNotAnObject: return "NOT_AN_OBJECT";
        case Reason::kIntegrityMissing: return "INTEGRITY_MISSING";
        case Reason::kForbiddenValue: return "FORBIDDEN_VALUE";
        case Reason::kNamespaceMissing: return "NAMESPACE_MISSING";
        case Reason::kIntegrityMalformed: return "INTEGRITY_MALFORMED";
        case Reason::kUnsupportedAlgorithm: return "UNSUPPORTED_ALGORITHM";
        case Reason::kWrongNamespace: return "WRONG_NAMESPACE";
        case Reason::kWrongKey: return "WRONG_KEY";
        case Reason::kMalformedDigest: return "MALFORMED_DIGEST";
        case Reason::kPayloadMismatch: return "PAYLOAD_MISMATCH";
        case Reason::kMalformedSignature: return "MALFORMED_SIGNATURE";
        case Reason::kBadSignature: return "BAD_SIGNATURE";
        case Reason::kNamespaceNotExpected: return "NAMESPACE_NOT_EXPECTED";
        case Reason::kNotAChallenge: return "NOT_A_CHALLENGE";
        case Reason::kChallengeForOtherKey: return "CHALLENGE_FOR_OTHER_KEY";
        case Reason::kChallengeTextInvalid: return "CHALLENGE_TEXT_INVALID";
        case Reason::kMalformedChallengeSignature: return "MALFORMED_CHALLENGE_SIGNATURE";
        case Reason::kBadChallengeSignature: return "BAD_CHALLENGE_SIGNATURE";
        case Reason::kMalformedPublicKey: return "MALFORMED_PUBLIC_KEY";
        case Reason::kInvalidArgument: return "INVALID_ARGUMENT";
        case Reason::kBufferTooSmall: return "BUFFER_TOO_SMALL";
        case Reason::kOutOfMemory: return "OUT_OF_MEMORY";
        case Reason::kInternal: return "INTERNAL";
        case Reason::kWeakPublicKey: return "WEAK_PUBLIC_KEY";
        case Reason::kWeakSignature: return "WEAK_SIGNATURE";
        case Reason::kChallengeForOtherNamespace: return "CHALLENGE_FOR_OTHER_NAMESPACE";
        case Reason::kChallengeNotIssuedHere: return "CHALLENGE_NOT_ISSUED_HERE";
        case Reason::kChallengeExpired: return "CHALLENGE_EXPIRED";
    }
    return "";
}

// Whose fault a refusal is, for a service mapping reasons to responses.
enum class ReasonClass : int {
    kOk = 0,
    // What the upload, the key being registered or the challenge answer
    // holds: the uploader's fault (a 4xx response).
    kUpload = 1,
    // The calling service's mistake: an argument no call can take, a
    // buffer too small.
    kCaller = 2,
    // The library or the system failed (a 5xx response).
    kLibrary = 3,
};

// ClassOf returns the class of a reason; every reason is listed, so that
// a new one cannot be added without its class. kLibrary for a number that
// is no reason (ReasonName says which those are).
constexpr ReasonClass ClassOf(Reason r) {
    switch (r) {
        case Reason::kOk: return ReasonClass::kOk;
        case Reason::kTooLarge:
        case Reason::kSyntax:
        case Reason::kTooDeep:
        case Reason::kTrailingData:
        case Reason::kDuplicateName:
        case Reason::kInvalidUtf8:
        case Reason::kLoneSurrogate:
        case Reason::kNotAnObject:
        case Reason::kIntegrityMissing:
        case Reason::kForbiddenValue:
        case Reason::kNamespaceMissing:
        case Reason::kIntegrityMalformed:
        case Reason::kUnsupportedAlgorithm:
        case Reason::kWrongNamespace:
        case Reason::kWrongKey:
        case Reason::kMalformedDigest:
        case Reason::kPayloadMismatch:
        case Reason::kMalformedSignature:
        case Reason::kBadSignature:
        case Reason::kNamespaceNotExpected:
        case Reason::kNotAChallenge:
        case Reason::kChallengeForOtherKey:
        case Reason::kChallengeTextInvalid:
        case Reason::kMalformedChallengeSignature:
        case Reason::kBadChallengeSignature:
        case Reason::kMalformedPublicKey:
        case Reason::kWeakPublicKey:
        case Reason::kWeakSignature:
        case Reason::kChallengeForOtherNamespace:
        case Reason::kChallengeNotIssuedHere:
        case Reason::kChallengeExpired: return ReasonClass::kUpload;
        case Reason::kInvalidArgument:
        case Reason::kBufferTooSmall: return ReasonClass::kCaller;
        case Reason::kOutOfMemory:
        case Reason::kInternal: return ReasonClass::kLibrary;
    }
    return ReasonClass::kLibrary;
}

// An Error with message and reason r as its code.
inline Error Refusal(Reason r, std::string message) {
    return Error(std::move(message), static_cast<int>(r));
}

// The reason an Error carries (kOk for a code that is none of these).
template <typename E>
Reason ReasonOf(const E& error) {
    int c = error.code();
    return c > 0 && c <= static_cast<int>(kLastReason) ? static_cast<Reason>(c) : Reason::kOk;
}

}  // namespace ferok::plugin
