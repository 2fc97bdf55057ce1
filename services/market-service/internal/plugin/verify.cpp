/*
 * Checks signed plugin manifests and publisher key-possession challenges, and builds those
 * challenges. A manifest passes through these steps in order: argument checks, a size limit, the
 * strict ReadManifest, the expected-namespace test, the integrity block, key selection by key_id,
 * the payload digest, the signature's form, and Ed25519 verification over ManifestSignedMessage.
 * The first step that fails decides the Reason. A challenge is five framed fields built by
 * MakeChallenge and checked by challengeFields, checkNamespace and checkAnswer. A sealed challenge
 * puts an HMAC-SHA256 seal holding an expiry into field 5, so VerifySealedChallenge can tell
 * whether the holder of serviceKey issued it and whether it has expired.
 */
#include "plugin/verify.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "crypto/strict.hpp"
#include "json/canonical.hpp"
#include "json/json.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "strutil/strutil.hpp"

namespace ferok::plugin {
namespace {

// Length of ":" plus the 16 hex digits that end every key identifier.
constexpr size_t kKeyIDSuffixSize = 17;

// Characters of the base64url text of a public key and of a signature.
constexpr size_t kPublicKeyTextSize = 43;
// 43 characters carry the 32 key bytes (258 bits for 256, 2 spare bits) and 86 characters carry
// the 64 signature bytes (516 bits for 512, 4 spare bits); the spare bits are why the decoding
// below is canonical.
constexpr size_t kSignatureTextSize = 86;

// The empty string counts as lower hex, so callers check the length first.
bool isLowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Quotes text taken from the input for refusal messages, passing it through
// strutil::escapeForTerminal first.
std::string quoted(std::string_view s) {
    std::string q = "\"";
    q.append(strutil::escapeForTerminal(s));
    q.push_back('"');
    return q;
}

}  // namespace

// These are the bytes Ed25519 signs for a manifest: kManifestSigningPrefix, then the raw digest
// bytes rather than their hex.
std::string ManifestSignedMessage(const crypto::Digest& payloadDigest) {
    std::string message;
    message.reserve(kManifestSigningPrefix.size() + payloadDigest.size());
    message.append(kManifestSigningPrefix);
    message.append(crypto::bytesView(payloadDigest));
    return message;
}

// Maps the defect that publicKeyDefectOf reports to a refusal. Both defects give kWeakPublicKey
// and differ only in their message.
Status CheckPublicKey(const crypto::PublicKey& publicKey) {
    switch (crypto::publicKeyDefectOf(publicKey.data())) {
        case crypto::PublicKeyDefect::kNone:
            return Status::success();
        case crypto::PublicKeyDefect::kSmallOrder:
            return Refusal(Reason::kWeakPublicKey,
                           "public key is of small order: no signature by it proves anything");
        case crypto::PublicKeyDefect::kNonCanonical:
            // kNonCanonical ends up at the refusal after the switch, as does any value the switch
            // does not list.
            break;
    }
    return Refusal(Reason::kWeakPublicKey,
                   "public key is not canonical: its y coordinate is not below 2^255 - 19");
}

// subject names the signature in the message, e.g. "challenge signature is malformed: its R is a
// point of small order".
Status CheckSignatureForm(const crypto::Signature& signature, std::string_view subject) {
    switch (crypto::signatureDefectOf(signature.data())) {
        case crypto::SignatureDefect::kNone:
            return Status::success();
        case crypto::SignatureDefect::kSmallOrderR:
            return Refusal(Reason::kWeakSignature,
                           std::string(subject) + " is malformed: its R is a point of small order");
        case crypto::SignatureDefect::kScalarNotReduced:
            break;
    }
    return Refusal(Reason::kWeakSignature,
                   std::string(subject) + " is malformed: its S is not below the group order L");
}

// Trims white space, then requires exactly 43 characters that decode canonically to a full key. A
// 44-character padded text fails the length check before any decoding.
Result<crypto::PublicKey> ParsePublicKeyText(std::string_view text) {
    text = strutil::trimSpace(text);
    std::string bytes;
    if (text.size() != kPublicKeyTextSize || !base64url::decodeCanonical(text, bytes) ||
        bytes.size() != crypto::kPublicKeySize)
        return Refusal(Reason::kMalformedPublicKey,
                       "public key text must be the 43 characters of unpadded base64url that "
                       "pubkey prints");
    crypto::PublicKey pub;
    std::memcpy(pub.data(), bytes.data(), pub.size());
    // Text of the right form can still name a weak key, which is refused as kWeakPublicKey rather
    // than kMalformedPublicKey.
    if (Status s = CheckPublicKey(pub); !s) return s.error();
    return pub;
}

Error ManifestTooLarge(size_t limit) {
    return Refusal(Reason::kTooLarge, "manifest is too large (more than " + std::to_string(limit) + " bytes)");
}

Status CheckManifestSize(std::string_view manifest, size_t limit) {
    // A manifest of exactly limit bytes passes; limit + 1 bytes is refused.
    if (manifest.size() > limit) return ManifestTooLarge(limit);
    return Status::success();
}

std::optional<crypto::Signature> DecodeSignatureText(std::string_view text) {
    // One spelling per signature: text that differs only in the spare low
    // bits of its last character would otherwise stand for the same bytes.
    std::string bytes;
    // Unlike ParsePublicKeyText, this does not trim, so surrounding white space changes the length
    // and fails.
    if (text.size() != kSignatureTextSize || !base64url::decodeCanonical(text, bytes) ||
        bytes.size() != crypto::kSignatureSize)
        return std::nullopt;
    crypto::Signature sig;
    std::memcpy(sig.data(), bytes.data(), sig.size());
    return sig;
}

namespace {

// Refusals of a verifier's own arguments, before anything is read (keys
// null for a verification that looks its key up).
Status checkVerifyArguments(const std::span<const crypto::PublicKey>* keys, const VerifyOptions& options) {
    // Without a namespace and without anyNamespace the call is refused, rather than accepting
    // every namespace by default.
    if (options.expectedNamespace.empty() && !options.anyNamespace)
        return Refusal(Reason::kInvalidArgument,
                       "no expected namespace: name the namespace the manifest must belong to, or "
                       "accept any namespace explicitly");
    // Which of the two was meant cannot be told, so neither is guessed.
    if (!options.expectedNamespace.empty() && options.anyNamespace)
        return Refusal(Reason::kInvalidArgument,
                       "both an expected namespace and any namespace: name the namespace the manifest "
                       "must belong to, or accept any namespace, not both");
    // With a lookup there is no keyring yet; verifyManifest checks the one key the lookup finds.
    if (keys == nullptr) return Status::success();
    if (keys->empty()) return Refusal(Reason::kInvalidArgument, "the keyring holds no public key");
    // No manifest proves anything under such a key, whatever it holds.
    for (const crypto::PublicKey& key : *keys)
        if (Status s = CheckPublicKey(key); !s) return s;
    return Status::success();
}

// The four strings of the integrity block in the order algorithm, key_id,
// payload_sha256, signature, or why the block is not one.
Result<std::array<std::string_view, 4>> integrityValues(const IntegrityRead& integrity) {
    // Refusals come in a fixed order: not an object, then the first missing or non-string member
    // in the order of names, then extra members.
    if (!integrity.isObject) return Refusal(Reason::kIntegrityMalformed, "manifest integrity is not an object");
    // names[i] labels integrity.fields[i] in the message, and this order fixes which missing
    // member is reported first.
    const char* const names[] = {"algorithm", "key_id", "payload_sha256", "signature"};
    std::array<std::string_view, 4> values;
    for (size_t i = 0; i < 4; ++i) {
        if (!integrity.fields[i])
            return Refusal(Reason::kIntegrityMalformed,
                           std::string("manifest integrity.") + names[i] + " is missing or not a string");
        values[i] = *integrity.fields[i];
    }
    // Nothing in the block is signed, so a member the marketplace does not
    // read is refused rather than left for someone to trust.
    if (integrity.members != 4)
        return Refusal(Reason::kIntegrityMalformed,
                       "manifest integrity has members other than algorithm, key_id, payload_sha256 "
                       "and signature");
    return values;
}

// The index of the key integrity.key_id names, or why none of keys is it.
Result<size_t> pickKey(std::string_view keyId, std::string_view ns, std::span<const crypto::PublicKey> keys) {
    // Set when some key's 17-character suffix matches keyId but the whole identifier does not,
    // which turns kWrongKey into kWrongNamespace.
    bool otherNamespace = false;
    for (size_t i = 0; i < keys.size(); ++i) {
        // The identifier is rebuilt from the manifest's own namespace, so an exact match needs
        // both the namespace and the key to agree.
        const std::string want = KeyID(ns, keys[i]);
        if (keyId == want) return i;
        // The digits after the last ":" depend on the key alone, so they
        // tell a manifest signed by this key whose namespace was changed.
        const std::string_view keyPart = std::string_view(want).substr(want.size() - kKeyIDSuffixSize);
        // Example: keyId "old:" plus a key's 16 digits, read with ns "acme", misses "acme:" plus
        // the same digits, but the last 17 characters agree.
        if (keyId.size() >= kKeyIDSuffixSize && keyId.substr(keyId.size() - kKeyIDSuffixSize) == keyPart)
            otherNamespace = true;
    }
    // This is tested only after the whole loop, so an exact match at any index wins over a suffix
    // match at an earlier one.
    if (otherNamespace)
        return Refusal(Reason::kWrongNamespace,
                       "manifest was signed for another namespace (integrity.key_id does not "
                       "match metadata.publisher.id)");
    // The message differs for a single key and for a keyring; the reason stays the same.
    if (keys.size() == 1)
        return Refusal(Reason::kWrongKey,
                       "manifest was signed with another key (integrity.key_id does not match the "
                       "public key)");
    return Refusal(Reason::kWrongKey, "manifest was signed with a key not in the keyring (integrity.key_id "
                                      "matches none of its " +
                                          std::to_string(keys.size()) + " public keys)");
}

// The verification of both: against keys, or (lookup not null) against
// the key lookup finds.
Result<Verification> verifyManifest(std::string_view manifest, std::span<const crypto::PublicKey> keys,
                                    const KeyLookup* lookup, const VerifyOptions& options) {
    // The keyring is checked only when there is no lookup; passing nullptr skips those checks.
    if (Status s = checkVerifyArguments(lookup == nullptr ? &keys : nullptr, options); !s) return s.error();
    // Size is checked before any parsing, so an oversized manifest gets kTooLarge whatever else is
    // wrong with it.
    if (Status s = CheckManifestSize(manifest, options.maxManifestSize); !s) return s.error();

    // The strict reading: a text the signer could have meant in two ways
    // (two members of one name, which readers resolve differently; bytes
    // or escapes that readers repair differently; a second value) is
    // refused before anything in it is trusted. It reads exactly as the
    // default reading does otherwise, so it gives the payload that
    // sign-manifest hashed, with the errors of CanonicalManifestPayload in
    // its order.
    Result<ManifestRead> read = ReadManifest(manifest, ManifestMode::kVerify);
    if (!read) return read.error();
    // This one digest serves both the payload_sha256 comparison and the signed message.
    const crypto::Digest digest = SigningPayloadDigest(read.value().payload);
    const std::string& ns = read.value().ns;

    // Whatever the signature says, the manifest cannot be the one asked for.
    if (!options.anyNamespace && ns != options.expectedNamespace) {
        // Both namespaces are quoted and escaped, because ns comes from the manifest.
        std::string message = "manifest belongs to another namespace (metadata.publisher.id is ";
        message.append(quoted(ns));
        message.append(", expected ");
        message.append(quoted(options.expectedNamespace));
        message.push_back(')');
        return Refusal(Reason::kNamespaceNotExpected, std::move(message));
    }

    auto values = integrityValues(read.value().integrity);
    if (!values) return values.error();
    // The bindings follow the order of names in integrityValues.
    const auto [algorithm, keyId, payloadSha256, signature] = values.value();

    // An exact comparison: no case folding and no trimming.
    if (algorithm != kManifestAlgorithm)
        return Refusal(Reason::kUnsupportedAlgorithm, "manifest integrity.algorithm is not Ed25519");

    crypto::PublicKey found;
    // With a lookup, keys becomes the single key found, so pickKey still checks that key_id names
    // that key under this namespace.
    if (lookup != nullptr) {
        switch ((*lookup)(keyId, ns, found)) {
            case LookupResult::kFound:
                break;
            case LookupResult::kNotFound:
                return Refusal(Reason::kWrongKey,
                               "manifest was signed with a key the lookup does not know (no public key for "
                               "integrity.key_id)");
            case LookupResult::kFailed:
                // A lookup that fails is reported as kInternal, which ClassOf counts as the
                // library's failure rather than the upload's.
                return Refusal(Reason::kInternal, "the key lookup failed");
        }
        // A looked-up key gets the same weak-key check that keyring keys get in
        // checkVerifyArguments.
        if (Status s = CheckPublicKey(found); !s) return s.error();
        // found stays alive until verifyManifest returns, which covers every use of keys and
        // publicKey.
        keys = std::span(&found, 1);
    }
    Result<size_t> picked = pickKey(keyId, ns, keys);
    if (!picked) return picked.error();
    // picked indexes the caller's keyring; with a lookup it is 0.
    const crypto::PublicKey& publicKey = keys[picked.value()];

    // A malformed digest is a broken block, not a changed manifest.
    if (payloadSha256.size() != 2 * crypto::kSha256Size || !isLowerHex(payloadSha256))
        return Refusal(Reason::kMalformedDigest,
                       "manifest integrity.payload_sha256 is not 64 lower-case hex digits");
    // Both sides are lower-case hex, since upper-case digits were already refused as malformed
    // above.
    if (payloadSha256 != crypto::toHex(crypto::bytesView(digest)))
        return Refusal(Reason::kPayloadMismatch,
                       "manifest was changed after signing (payload_sha256 does not match)");

    // The signature is decoded only after the digest matches, so a changed manifest reports
    // kPayloadMismatch rather than a signature fault.
    const std::optional<crypto::Signature> sig = DecodeSignatureText(signature);
    if (!sig)
        return Refusal(Reason::kMalformedSignature,
                       "manifest integrity.signature is not an 86-character base64url signature");
    // A small-order R or an unreduced S is refused here as kWeakSignature before verify can run.
    if (Status s = CheckSignatureForm(*sig, "manifest integrity.signature"); !s) return s.error();

    // The signature covers the prefix and the digest, not the manifest text; the digest is what
    // ties the signature to the manifest.
    if (!crypto::verify(publicKey, ManifestSignedMessage(digest), *sig))
        return Refusal(Reason::kBadSignature, "manifest signature does not verify");
    // Holds the namespace, key_id as written, the digest, the key's index and the key itself.
    Verification v;
    v.ns = ns;
    v.keyId = std::string(keyId);
    v.payloadSha256 = digest;
    v.keyIndex = picked.value();
    v.publicKey = publicKey;
    return v;
}

}  // namespace

Result<Verification> VerifyManifestWithKeys(std::string_view manifest, std::span<const crypto::PublicKey> keys,
                                            const VerifyOptions& options) {
    return verifyManifest(manifest, keys, nullptr, options);
}

Result<Verification> VerifyManifestWithLookup(std::string_view manifest, const KeyLookup& lookup,
                                              const VerifyOptions& options) {
    // An empty span, which checkVerifyArguments never looks at because a lookup is given.
    return verifyManifest(manifest, {}, &lookup, options);
}

Result<std::string> VerifyManifest(std::string_view manifest, const std::array<uint8_t, 32>& publicKey,
                                   const VerifyOptions& options) {
    // One key forms a keyring of one, so a mismatched key gets the single-key message.
    Result<Verification> v = VerifyManifestWithKeys(manifest, std::span(&publicKey, 1), options);
    if (!v) return v.error();
    return std::move(v.value().keyId);
}

// Runs the same reading and integrity-block checks as verification, but checks no namespace, key,
// digest or signature, so the values it returns are unverified.
Result<IntegrityPeek> PeekIntegrity(std::string_view manifest, size_t maxManifestSize) {
    if (Status s = CheckManifestSize(manifest, maxManifestSize); !s) return s.error();
    Result<ManifestRead> read = ReadManifest(manifest, ManifestMode::kVerify);
    if (!read) return read.error();
    auto values = integrityValues(read.value().integrity);
    if (!values) return values.error();
    IntegrityPeek peek;
    peek.ns = read.value().ns;
    peek.algorithm = std::string(values.value()[0]);
    peek.keyId = std::string(values.value()[1]);
    return peek;
}

Result<Challenge> MakeChallenge(std::string_view ns, const crypto::PublicKey& publicKey,
                                std::string_view issuerData) {
    if (Status s = CheckPublicKey(publicKey); !s) return s.error();
    // Issuer data of exactly kMaxChallengeIssuerDataSize bytes is accepted; longer data is
    // refused.
    if (issuerData.size() > kMaxChallengeIssuerDataSize)
        return Refusal(Reason::kInvalidArgument, "issuer data is longer than " +
                                                     std::to_string(kMaxChallengeIssuerDataSize) + " bytes");
    std::array<uint8_t, kChallengeIssuerDataSize> fresh;
    // Empty issuer data is replaced with random bytes. fresh is declared outside this branch so
    // that the view issuerData takes of it stays valid through JoinFields.
    if (issuerData.empty()) {
        if (Status s = crypto::randomBytes(fresh.data(), fresh.size()); !s)
            return Refusal(Reason::kInternal, s.error().message());
        issuerData = crypto::bytesView(fresh);
    }
    const std::string id = KeyID(ns, publicKey);
    const std::string keyText = base64url::encode(crypto::bytesView(publicKey));
    // Fields 0 to 4 are the domain tag, namespace, key id, key text and issuer data;
    // challengeFields reads them back by these indexes.
    std::optional<std::string> bytes = JoinFields({kChallengeDomainTag, ns, id, keyText, issuerData});
    if (!bytes)
        return Refusal(Reason::kInvalidArgument, "namespace is too long for a challenge field (over 4294967295 bytes)");
    Challenge c;
    // text and bytes are the same challenge: one form to show, and the bytes that are signed and
    // checked.
    c.text = base64url::encode(*bytes);
    c.bytes = std::move(*bytes);
    return c;
}

namespace {

// CheckChallenge's checks, giving the challenge's fields when they pass.
Result<std::vector<std::string_view>> challengeFields(std::string_view challenge,
                                                      const std::array<uint8_t, 32>& publicKey) {
    // The key is checked first, so a weak key is refused before the challenge is read at all.
    if (Status s = CheckPublicKey(publicKey); !s) return s.error();
    auto fields = SplitFields(challenge);
    // Broken framing, a field count other than kChallengeFieldCount, or another domain tag all
    // give kNotAChallenge.
    if (!fields || fields->size() != kChallengeFieldCount || (*fields)[0] != kChallengeDomainTag)
        return Refusal(Reason::kNotAChallenge, "message is not a publisher key challenge");
    // Field 3 must be this key's base64url text, and field 2 must be its id under field 1's
    // namespace; which namespace it is gets checked by callers.
    if ((*fields)[3] != base64url::encode(crypto::bytesView(publicKey)) ||
        (*fields)[2] != KeyID((*fields)[1], publicKey))
        return Refusal(Reason::kChallengeForOtherKey, "challenge was issued for a different public key");
    // The views point into challenge, which must outlive them.
    return std::move(*fields);
}

}  // namespace

// Checks only the challenge's shape and key: no namespace and no signature.
Status CheckChallenge(std::string_view challenge, const std::array<uint8_t, 32>& publicKey) {
    auto fields = challengeFields(challenge, publicKey);
    if (!fields) return fields.error();
    return Status::success();
}

namespace {

// The namespace check of a challenge's answer, field 2 against the one
// expected.
Status checkNamespace(std::string_view ns, std::string_view expected) {
    // An exact byte comparison, so e.g. " acme" does not match "acme".
    if (ns == expected) return Status::success();
    std::string message = "challenge was issued for another namespace (its namespace is ";
    message.append(quoted(ns));
    message.append(", expected ");
    message.append(quoted(expected));
    message.push_back(')');
    return Refusal(Reason::kChallengeForOtherNamespace, std::move(message));
}

// The answer's checks: its length, its form, and the signature itself.
Status checkAnswer(std::string_view challenge, std::string_view signature, const crypto::PublicKey& publicKey) {
    // The answer is raw signature bytes, not base64url text as in a manifest.
    if (signature.size() != crypto::kSignatureSize)
        return Refusal(Reason::kMalformedChallengeSignature, "challenge signature must be 64 bytes");
    crypto::Signature sig;
    std::memcpy(sig.data(), signature.data(), sig.size());
    if (Status s = CheckSignatureForm(sig, "challenge signature"); !s) return s;
    // The signature covers the whole challenge, all five framed fields.
    if (!crypto::verify(publicKey, challenge, sig))
        return Refusal(Reason::kBadChallengeSignature, "challenge signature does not verify");
    return Status::success();
}

}  // namespace

Result<std::string> VerifyChallenge(std::string_view challenge, std::string_view signature,
                                    const std::array<uint8_t, 32>& publicKey,
                                    std::optional<std::string_view> expectedNamespace) {
    // An expected namespace that is present but empty is refused; nullopt skips the namespace
    // check altogether.
    if (expectedNamespace && expectedNamespace->empty())
        return Refusal(Reason::kInvalidArgument,
                       "no expected namespace: name the namespace the challenge was issued for");
    auto checked = challengeFields(challenge, publicKey);
    if (!checked) return checked.error();
    const std::vector<std::string_view>& fields = checked.value();
    if (expectedNamespace)
        if (Status s = checkNamespace(fields[1], *expectedNamespace); !s) return s.error();
    if (Status s = checkAnswer(challenge, signature, publicKey); !s) return s.error();
    // Returns field 2, the key id, which challengeFields has already matched to the key and to
    // field 1.
    return std::string(fields[2]);
}

// ---- sealed challenges ----

namespace {

// The seal's fixed-size parts, in the order they are in the issuer data.
constexpr size_t kSealVersionAt = 0;
// Layout: a version byte at 0, notAfter at 1 to 8, the 16-byte nonce from 9, and the MAC from 25;
// with a 32-byte MAC the seal is 57 bytes.
constexpr size_t kSealNotAfterAt = 1;
constexpr size_t kSealNonceAt = kSealNotAfterAt + 8;
constexpr size_t kSealMacAt = kSealNonceAt + kSealNonceSize;
static_assert(kSealMacAt + crypto::kSha256Size == kSealedIssuerDataSize);

// What the MAC covers: the domain text and fields 1 to 4, each framed as in
// a challenge, then the seal's bytes before the MAC. The fields' framing
// keeps any two challenges' texts apart; what follows is of fixed size.
std::string sealedText(const std::vector<std::string_view>& fields, std::string_view sealHead) {
    // Field 4 is left out because it holds the MAC itself; only the seal's head is appended.
    // Leading with kChallengeSealDomain keeps this text apart from a challenge's bytes.
    std::optional<std::string> framed =
        JoinFields({kChallengeSealDomain, fields[0], fields[1], fields[2], fields[3]});
    // Every field came from a challenge, or was checked to fit in one.
    if (!framed) std::abort();
    framed->append(sealHead);
    return std::move(*framed);
}

std::string sealMac(std::string_view serviceKey, const std::vector<std::string_view>& fields,
                    std::string_view sealHead) {
    // Keyed with serviceKey; the raw MAC bytes are returned as a string.
    const crypto::Digest mac = crypto::hmacSha256(serviceKey, sealedText(fields, sealHead));
    return std::string(crypto::bytesView(mac));
}

Status checkSealKey(std::string_view serviceKey) {
    // The same minimum applies to both sealing and verifying.
    if (serviceKey.size() < kChallengeSealKeyMinSize)
        return Refusal(Reason::kInvalidArgument, "service key is shorter than " +
                                                     std::to_string(kChallengeSealKeyMinSize) + " bytes");
    return Status::success();
}

}  // namespace

// Reads bytes 1 to 8 big-endian and reinterprets them as signed, undoing SealedIssuerData. The
// input needs at least 9 bytes; VerifySealedChallenge checks the seal's size before calling this.
int64_t SealNotAfter(std::string_view issuerData) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = (v << 8) | static_cast<uint8_t>(issuerData[kSealNotAfterAt + i]);
    return static_cast<int64_t>(v);
}

Result<std::string> SealedIssuerData(std::string_view ns, const crypto::PublicKey& publicKey,
                                     std::string_view serviceKey, int64_t notAfter, std::string_view nonce) {
    if (Status s = checkSealKey(serviceKey); !s) return s.error();
    if (nonce.size() != kSealNonceSize) return Refusal(Reason::kInvalidArgument, "a seal's nonce is 16 bytes");
    // The head is zero-filled and kSealMacAt bytes long, then filled in place.
    std::string head(kSealMacAt, '\0');
    head[kSealVersionAt] = static_cast<char>(kSealVersion);
    const uint64_t bits = static_cast<uint64_t>(notAfter);
    // Most significant byte first: notAfter 258 gives 00 00 00 00 00 00 01 02. A negative value
    // keeps its two's-complement bits, which SealNotAfter returns unchanged.
    for (size_t i = 0; i < 8; ++i) head[kSealNotAfterAt + i] = static_cast<char>(bits >> (56 - 8 * i));
    head.replace(kSealNonceAt, kSealNonceSize, nonce);
    const std::string id = KeyID(ns, publicKey);
    const std::string keyText = base64url::encode(crypto::bytesView(publicKey));
    // These are fields 0 to 3 exactly as MakeChallenge will frame them, so the MAC covers what
    // challengeFields later reads back.
    const std::vector<std::string_view> fields = {kChallengeDomainTag, ns, id, keyText};
    // This check leaves the abort in sealedText out of reach from this call.
    if (!JoinFields(fields))
        return Refusal(Reason::kInvalidArgument, "namespace is too long for a challenge field (over 4294967295 bytes)");
    return head + sealMac(serviceKey, fields, head);
}

Result<Challenge> MakeSealedChallenge(std::string_view ns, const crypto::PublicKey& publicKey,
                                      std::string_view serviceKey, int64_t notAfter) {
    if (Status s = checkSealKey(serviceKey); !s) return s.error();
    if (Status s = CheckPublicKey(publicKey); !s) return s.error();
    // A fresh nonce makes two seals for the same key, namespace and expiry differ.
    std::array<uint8_t, kSealNonceSize> nonce;
    if (Status s = crypto::randomBytes(nonce.data(), nonce.size()); !s)
        return Refusal(Reason::kInternal, s.error().message());
    auto seal = SealedIssuerData(ns, publicKey, serviceKey, notAfter, crypto::bytesView(nonce));
    if (!seal) return seal.error();
    // The seal goes in as issuer data and becomes field 5 of an ordinary challenge.
    return MakeChallenge(ns, publicKey, seal.value());
}

Result<std::string> VerifySealedChallenge(std::string_view challenge, std::string_view signature,
                                          const crypto::PublicKey& publicKey, std::string_view expectedNamespace,
                                          std::string_view serviceKey, int64_t now) {
    if (expectedNamespace.empty())
        return Refusal(Reason::kInvalidArgument,
                       "no expected namespace: name the namespace the challenge was issued for");
    if (Status s = checkSealKey(serviceKey); !s) return s.error();
    auto checked = challengeFields(challenge, publicKey);
    if (!checked) return checked.error();
    const std::vector<std::string_view>& fields = checked.value();
    // The namespace is checked before the seal, so a challenge for another namespace reports that
    // even when its seal is valid.
    if (Status s = checkNamespace(fields[1], expectedNamespace); !s) return s.error();
    const std::string_view seal = fields[4];
    // The size check comes first, which keeps the substr calls and SealNotAfter in range. The MAC
    // is recomputed over the received fields 0 to 3 and the first 25 seal bytes, then compared in
    // constant time.
    if (seal.size() != kSealedIssuerDataSize || static_cast<uint8_t>(seal[kSealVersionAt]) != kSealVersion ||
        !crypto::constantTimeEqual(seal.substr(kSealMacAt), sealMac(serviceKey, fields, seal.substr(0, kSealMacAt))))
        return Refusal(Reason::kChallengeNotIssuedHere,
                       "challenge was not issued here (its issuer data is not sealed with this service's key)");
    const int64_t notAfter = SealNotAfter(seal);
    // The challenge is still valid when now equals notAfter and expires one unit later.
    if (now > notAfter)
        return Refusal(Reason::kChallengeExpired, "challenge has expired (at " + std::to_string(notAfter) +
                                                      ", now " + std::to_string(now) + ")");
    // Only a challenge that is sealed here and not yet expired reaches the signature check.
    if (Status s = checkAnswer(challenge, signature, publicKey); !s) return s.error();
    return std::string(fields[2]);
}

}  // namespace ferok::plugin
