#include "plugin/verify.hpp"

#include <algorithm>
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
constexpr size_t kSignatureTextSize = 86;

bool isLowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string quoted(std::string_view s) {
    std::string q = "\"";
    q.append(strutil::escapeForTerminal(s));
    q.push_back('"');
    return q;
}

}  // namespace

std::string ManifestSignedMessage(const crypto::Digest& payloadDigest) {
    std::string message;
    message.reserve(kManifestSigningPrefix.size() + payloadDigest.size());
    message.append(kManifestSigningPrefix);
    message.append(crypto::bytesView(payloadDigest));
    return message;
}

namespace {

// The walk to metadata.publisher.id: the id, or why there is none.
const json::Value* namespaceOf(const json::Value& manifest, std::string* problem) {
    auto fail = [&](std::string why) -> const json::Value* {
        if (problem != nullptr) *problem = std::move(why);
        return nullptr;
    };
    const json::Value* metadata = manifest.find("metadata");
    if (metadata == nullptr) return fail("manifest has no metadata member");
    if (!metadata->isObject()) return fail(std::string("metadata is ") + json::kindName(metadata->kind()) + ", not an object");
    const json::Value* publisher = metadata->find("publisher");
    if (publisher == nullptr) return fail("metadata has no publisher member");
    if (!publisher->isObject())
        return fail(std::string("metadata.publisher is ") + json::kindName(publisher->kind()) + ", not an object");
    const json::Value* id = publisher->find("id");
    if (id == nullptr) return fail("metadata.publisher has no id member");
    if (!id->isString()) return fail(std::string("metadata.publisher.id is ") + json::kindName(id->kind()) + ", not a string");
    if (id->text().empty()) return fail("metadata.publisher.id is the empty string");
    return id;
}

}  // namespace

const json::Value* ManifestNamespace(const json::Value& manifest) { return namespaceOf(manifest, nullptr); }

std::string NamespaceProblem(const json::Value& manifest) {
    std::string problem;
    namespaceOf(manifest, &problem);
    return problem;
}

Status CheckPublicKey(const crypto::PublicKey& publicKey) {
    switch (crypto::publicKeyDefectOf(publicKey.data())) {
        case crypto::PublicKeyDefect::kNone:
            return Status::success();
        case crypto::PublicKeyDefect::kSmallOrder:
            return Refusal(Reason::kWeakPublicKey,
                           "public key is of small order: no signature by it proves anything");
        case crypto::PublicKeyDefect::kNonCanonical:
            break;
    }
    return Refusal(Reason::kWeakPublicKey,
                   "public key is not canonical: its y coordinate is not below 2^255 - 19");
}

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
    if (Status s = CheckPublicKey(pub); !s) return s.error();
    return pub;
}

Result<std::string> VerifyManifest(std::string_view manifest, const std::array<uint8_t, 32>& publicKey,
                                   const VerifyOptions& options) {
    // No manifest proves anything under such a key, whatever it holds.
    if (Status s = CheckPublicKey(publicKey); !s) return s.error();
    if (manifest.size() > options.maxManifestSize)
        return Refusal(Reason::kTooLarge, "manifest is too large (more than " +
                                              std::to_string(options.maxManifestSize) + " bytes)");

    // The strict reading: a text the signer could have meant in two ways
    // (two members of one name, which readers resolve differently; bytes
    // or escapes that readers repair differently; a second value) is
    // refused before anything in it is trusted. It reads exactly as the
    // default reading does otherwise, so it gives the payload that
    // sign-manifest hashed, with the errors of CanonicalManifestPayload in
    // its order.
    Result<ManifestRead> read = ReadManifest(manifest, ManifestMode::kVerify);
    if (!read) return read.error();
    const crypto::Digest digest = SigningPayloadDigest(read.value().payload);
    const std::string& ns = read.value().ns;
    const IntegrityRead& integrity = read.value().integrity;

    // Whatever the signature says, the manifest cannot be the one asked for.
    if (!options.expectedNamespace.empty() && ns != options.expectedNamespace) {
        std::string message = "manifest belongs to another namespace (metadata.publisher.id is ";
        message.append(quoted(ns));
        message.append(", expected ");
        message.append(quoted(options.expectedNamespace));
        message.push_back(')');
        return Refusal(Reason::kNamespaceNotExpected, std::move(message));
    }

    if (!integrity.isObject) return Refusal(Reason::kIntegrityMalformed, "manifest integrity is not an object");
    const char* const names[] = {"algorithm", "key_id", "payload_sha256", "signature"};
    std::string_view values[4];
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
    const std::string_view algorithm = values[0], keyId = values[1], payloadSha256 = values[2],
                           signature = values[3];

    if (algorithm != kManifestAlgorithm)
        return Refusal(Reason::kUnsupportedAlgorithm, "manifest integrity.algorithm is not Ed25519");

    // The digits after the last ":" depend on the key alone, so they tell a
    // manifest signed by another key from one whose namespace was changed.
    const std::string wantKeyId = KeyID(ns, publicKey);
    if (keyId != wantKeyId) {
        const std::string_view keyPart =
            std::string_view(wantKeyId).substr(wantKeyId.size() - kKeyIDSuffixSize);
        if (keyId.size() >= kKeyIDSuffixSize &&
            keyId.substr(keyId.size() - kKeyIDSuffixSize) == keyPart)
            return Refusal(Reason::kWrongNamespace,
                           "manifest was signed for another namespace (integrity.key_id does not "
                           "match metadata.publisher.id)");
        return Refusal(Reason::kWrongKey,
                       "manifest was signed with another key (integrity.key_id does not match the "
                       "public key)");
    }

    // A malformed digest is a broken block, not a changed manifest.
    if (payloadSha256.size() != 2 * crypto::kSha256Size || !isLowerHex(payloadSha256))
        return Refusal(Reason::kMalformedDigest,
                       "manifest integrity.payload_sha256 is not 64 lower-case hex digits");
    if (payloadSha256 != crypto::toHex(crypto::bytesView(digest)))
        return Refusal(Reason::kPayloadMismatch,
                       "manifest was changed after signing (payload_sha256 does not match)");

    // One spelling per signature: text that differs only in the spare low
    // bits of its last character would otherwise verify too.
    std::string sigBytes;
    if (signature.size() != kSignatureTextSize || !base64url::decodeCanonical(signature, sigBytes) ||
        sigBytes.size() != crypto::kSignatureSize)
        return Refusal(Reason::kMalformedSignature,
                       "manifest integrity.signature is not an 86-character base64url signature");
    crypto::Signature sig;
    std::memcpy(sig.data(), sigBytes.data(), sig.size());
    if (Status s = CheckSignatureForm(sig, "manifest integrity.signature"); !s) return s.error();

    if (!crypto::verify(publicKey, ManifestSignedMessage(digest), sig))
        return Refusal(Reason::kBadSignature, "manifest signature does not verify");
    return std::string(keyId);
}

Result<Challenge> MakeChallenge(std::string_view ns, const crypto::PublicKey& publicKey) {
    if (Status s = CheckPublicKey(publicKey); !s) return s.error();
    std::array<uint8_t, kChallengeIssuerDataSize> issuerData;
    if (Status s = crypto::randomBytes(issuerData.data(), issuerData.size()); !s)
        return Refusal(Reason::kInternal, s.error().message());
    const std::string id = KeyID(ns, publicKey);
    const std::string keyText = base64url::encode(crypto::bytesView(publicKey));
    std::optional<std::string> bytes =
        JoinFields({kChallengeDomainTag, ns, id, keyText, crypto::bytesView(issuerData)});
    if (!bytes)
        return Refusal(Reason::kInvalidArgument, "namespace is too long for a challenge field (over 4294967295 bytes)");
    Challenge c;
    c.text = base64url::encode(*bytes);
    c.bytes = std::move(*bytes);
    return c;
}

Status CheckChallenge(std::string_view challenge, const std::array<uint8_t, 32>& publicKey) {
    if (Status s = CheckPublicKey(publicKey); !s) return s;
    auto fields = SplitFields(challenge);
    if (!fields || fields->size() != kChallengeFieldCount || (*fields)[0] != kChallengeDomainTag)
        return Refusal(Reason::kNotAChallenge, "message is not a publisher key challenge");
    if ((*fields)[3] != base64url::encode(crypto::bytesView(publicKey)) ||
        (*fields)[2] != KeyID((*fields)[1], publicKey))
        return Refusal(Reason::kChallengeForOtherKey, "challenge was issued for a different public key");
    return Status::success();
}

Status VerifyChallenge(std::string_view challenge, std::string_view signature,
                       const std::array<uint8_t, 32>& publicKey) {
    if (Status s = CheckChallenge(challenge, publicKey); !s) return s;
    if (signature.size() != crypto::kSignatureSize)
        return Refusal(Reason::kMalformedChallengeSignature, "challenge signature must be 64 bytes");
    crypto::Signature sig;
    std::memcpy(sig.data(), signature.data(), sig.size());
    if (Status s = CheckSignatureForm(sig, "challenge signature"); !s) return s;
    if (!crypto::verify(publicKey, challenge, sig))
        return Refusal(Reason::kBadChallengeSignature, "challenge signature does not verify");
    return Status::success();
}

}  // namespace ferok::plugin
