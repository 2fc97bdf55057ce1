/*
 * Bridges the plugin package's verification to the facade: verifyManifest adds a size limit and a
 * namespace check around plugin::VerifyManifest, parsePublicKeyText accepts only the canonical
 * text of a 32-byte key, and reasonOf turns any plugin error into a plugin::Reason. In
 * verifyManifest the size check comes first, then the signature check, then the namespace
 * comparison, so each refusal is the earliest that applies. Every error passed on from the plugin
 * goes through coded, which stamps it with the numeric code reasonOf gives. reasonOf keeps a code
 * an error already has and otherwise matches the message against a fixed table of exact texts and
 * prefixes.
 */
#include "verify_shim.hpp"

#include <cstring>

#include "base64url/base64url.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"

namespace ferok::shim {
namespace {

using plugin::Reason;

// Returns the error with its code set to reasonOf's answer, so an error without a code gets one
// worked out from its message.
Error coded(const Error& e) { return e.withCode(static_cast<int>(reasonOf(e))); }

// substr clamps to the string's end, so a string shorter than the prefix compares unequal instead
// of failing.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
// The size test must come first: with a longer suffix, s.size() - suffix.size() wraps around as
// size_t and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> verifyManifest(std::string_view manifest, const crypto::PublicKey& publicKey,
                                   std::string_view expectedNamespace, size_t maxManifestSize) {
    // Checked before any parsing, so an oversized manifest costs nothing to refuse; a manifest
    // exactly maxManifestSize bytes long is accepted.
    if (manifest.size() > maxManifestSize)
        return Error("manifest is too large (" + std::to_string(manifest.size()) +
                         " bytes; the limit is " + std::to_string(maxManifestSize) + ")",
                     static_cast<int>(Reason::kTooLarge));
    Result<std::string> keyId = plugin::VerifyManifest(manifest, publicKey);
    if (!keyId) return coded(keyId.error());
    // A verified key_id is KeyID(metadata.publisher.id, publicKey), so its
    // namespace is all but the last 17 bytes.
    if (!expectedNamespace.empty()) {
        // For "acme-tools:21fe31dfa154a261" (27 bytes) this keeps the first 10, "acme-tools",
        // dropping the colon and the 16 characters after it.
        const std::string_view ns =
            std::string_view(keyId.value()).substr(0, keyId.value().size() - 17);
        // An exact byte comparison: "Acme-Tools" does not match "acme-tools".
        if (ns != expectedNamespace)
            return Error("manifest metadata.publisher.id is not the expected namespace",
                         static_cast<int>(Reason::kNamespaceNotExpected));
    }
    return keyId;
}

Result<crypto::PublicKey> parsePublicKeyText(std::string_view text) {
    const std::string_view t = strutil::trimSpace(text);
    // The length is tested before decoding: 43 characters of six bits carry 258 bits, the 256 of
    // 32 bytes plus 2 spare bits.
    std::string bytes;
    // Re-encoding rules out the other texts of the same bytes (free low
    // bits set in the last character).
    if (t.size() != 43 || !base64url::decode(t, bytes) || bytes.size() != crypto::kPublicKeySize ||
        base64url::encode(bytes) != t)
        return Error("public key text must be the 43-character unpadded base64url of 32 bytes",
                     static_cast<int>(Reason::kMalformedPublicKey));
    crypto::PublicKey key;
    // Copies key.size() bytes from the decoded string, whose length was just checked to be
    // kPublicKeySize.
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

plugin::Reason reasonOf(const Error& error) {
    // A nonzero code wins over the message, so an error that coded already stamped keeps its
    // reason.
    if (error.code() != 0) return plugin::ReasonOf(error);
    const std::string_view m = error.message();
    struct Rule {
        std::string_view text;
        // Whether text need only begin the message or must equal all of it.
        bool prefix;  // false: the whole message
        Reason reason;
    };
    // Exact messages and prefixes; "invalid character 'x' looking for value" matches the prefix
    // rule and is a syntax error.
    static constexpr Rule kRules[] = {
        {"EOF", false, Reason::kSyntax},
        {"unexpected EOF", false, Reason::kSyntax},
        {"invalid character ", true, Reason::kSyntax},
        {"exceeded max depth", false, Reason::kTooDeep},
        {"trailing JSON value", false, Reason::kTrailingData},
        {"invalid UTF-8", false, Reason::kInvalidUtf8},
        {"manifest must be an object", false, Reason::kNotAnObject},
        {"manifest integrity is missing", false, Reason::kIntegrityMissing},
        {"manifest may only contain objects, arrays and strings", false, Reason::kForbiddenValue},
        {"manifest metadata.publisher.id (the namespace) is missing", false,
         Reason::kNamespaceMissing},
        {"manifest integrity is not an object", false, Reason::kIntegrityMalformed},
        {"manifest integrity has members other than", true, Reason::kIntegrityMalformed},
        {"manifest integrity.algorithm is not Ed25519", false, Reason::kUnsupportedAlgorithm},
        {"manifest was signed for another namespace", true, Reason::kWrongNamespace},
        {"manifest was signed with another key", true, Reason::kWrongKey},
        {"manifest integrity.payload_sha256 is not", true, Reason::kMalformedDigest},
        {"manifest was changed after signing", true, Reason::kPayloadMismatch},
        {"manifest integrity.signature is not", true, Reason::kMalformedSignature},
        {"manifest signature does not verify", false, Reason::kBadSignature},
        {"message is not a publisher key challenge", false, Reason::kNotAChallenge},
        {"challenge was issued for a different public key", false, Reason::kChallengeForOtherKey},
        {"challenge signature must be 64 bytes", false, Reason::kMalformedChallengeSignature},
        {"challenge signature does not verify", false, Reason::kBadChallengeSignature},
    };
    // The first matching rule wins, scanned in table order.
    for (const Rule& r : kRules)
        if (r.prefix ? startsWith(m, r.text) : m == r.text) return r.reason;
    // Catches the missing-or-wrong-type message for any integrity member, such as "manifest
    // integrity.signature is missing or not a string", which the "is not" prefix rules do not
    // match.
    if (startsWith(m, "manifest integrity.") && endsWith(m, " is missing or not a string"))
        return Reason::kIntegrityMalformed;
    // Any unrecognised message, including an empty one, counts as an internal error.
    return Reason::kInternal;
}

}  // namespace ferok::shim
