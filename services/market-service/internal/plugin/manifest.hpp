// The canonical payload of a plugin manifest: the exact bytes a publisher
// signs and the marketplace checks. Shared by the publisher tool and the
// marketplace service.
//
// The payload is the manifest object without its top-level "integrity"
// member, written with no white space: members sorted by the bytes of
// their UTF-8 names as "name":value joined by ",", array elements in order,
// strings escaped only where they must be (\b \t \n \f \r \" \\ and
// \u00XX, lower-case hex, for other characters below U+0020), everything
// else raw UTF-8. Any manifest that reads as the same tree gives the same
// payload, whatever its white space, member order or escapes.
//
// One pipeline makes it: the one reader drives the canonical builder
// (json::CanonicalText), and the signed text is indented from that
// (json::Indenter). The tests compare it with a plain reading through a
// tree (oracle/manifest.hpp), which is not part of this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "json/canonical.hpp"
#include "json/json.hpp"
#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::plugin {

// The payload of the manifest bytes. Fails, in this order of checking,
// with the JSON reader's own message ("EOF", "unexpected EOF",
// "exceeded max depth", "invalid character ..."), "trailing JSON value"
// when anything but white space follows the first value, "manifest must be
// an object", "manifest integrity is missing" (there is no top-level
// member of that name, whatever its value would be), and "manifest may
// only contain objects, arrays and strings" (a number, true, false or null
// outside the integrity member). Each error carries its Reason (reason.hpp):
// kSyntax, kTooDeep, kTrailingData, kNotAnObject, kIntegrityMissing,
// kForbiddenValue.
Result<std::string> CanonicalManifestPayload(std::string_view manifest);

// A JSON reader's error with the Reason its code stands for (kSyntax,
// kTooDeep, ...); the message is unchanged.
Error ReaderRefusal(const Error& readerError);

// The refusals the payload and the signature checks share:
// "manifest integrity is missing" (kIntegrityMissing) and "manifest
// metadata.publisher.id (the namespace) is missing" (kNamespaceMissing).
Error IntegrityMissing();
Error NamespaceMissing();

// The payload the signer hashes, kept, and where the integrity member goes
// back in. It is kept as the canonical text of the manifest less its
// integrity member (json::CanonicalText), or whole (a payload the tests'
// oracle wrote).
struct SigningPayload {
    std::shared_ptr<const void> memory;  // owns what the bytes are in
    std::string_view whole;
    const json::CanonicalText* text = nullptr;  // when not whole
    size_t without = 0;                         // of text: the member left out
    uint64_t size = 0;
    // Offset in bytes of the first top-level member that sorts after
    // "integrity", or of the closing brace when none does.
    uint64_t integrityAt = 0;

    // Calls f with the payload's bytes, in order, in pieces.
    void forEachPiece(const std::function<void(std::string_view)>& f) const;
    // The bytes in one string (a copy).
    std::string bytes() const;
};

// The SHA-256 digest of the payload's bytes.
crypto::Digest SigningPayloadDigest(const SigningPayload& payload);

// For a manifest read straight into canonical text: the payload's refusal
// ("manifest may only contain objects, arrays and strings") when a number,
// boolean or null is kept outside its top-level integrity member; success
// otherwise.
Status RefuseLiteralsOutsideIntegrity(const json::CanonicalText& manifest);

// What a manifest is read for, by ReadManifest.
enum class ManifestMode : uint8_t {
    // sign-manifest: the default reading of the first value (whatever
    // follows is not examined); the payload with the integrity member
    // left out, whatever its value, and the namespace.
    kSign,
    // CanonicalManifestPayload: the default reading, nothing but white
    // space after the value; the payload.
    kPayload,
    // VerifyManifest: the strict reading; the payload, the namespace and
    // the integrity member.
    kVerify,
};

// The integrity member as VerifyManifest checks it.
struct IntegrityRead {
    bool isObject = false;
    size_t members = 0;
    // algorithm, key_id, payload_sha256, signature: their text when they
    // are strings.
    std::optional<std::string> fields[4];
};

// What ReadManifest gives.
struct ManifestRead {
    SigningPayload payload;
    std::string ns;           // metadata.publisher.id; kSign and kVerify
    IntegrityRead integrity;  // kVerify
};

// ReadManifest reads the manifest text for mode: the one reading behind
// every function of this header, the tools and the library. Refusals, each
// with its Reason, in this order:
//  - the reader's error (json/reader.hpp): in kSign after "manifest
//    is not a JSON object: "; in kVerify the strict reading's, paths
//    rooted at "manifest";
//  - kSign: "manifest is not a JSON object: cannot store a JSON
//    array|string|number|boolean as an object" (kNotAnObject), then
//    "manifest metadata.publisher.id (the namespace) is missing"
//    (kNamespaceMissing; a top-level null has none);
//  - kPayload: "trailing JSON value" (kTrailingData);
//  - kPayload and kVerify: "manifest must be an object" (kNotAnObject),
//    "manifest integrity is missing" (kIntegrityMissing);
//  - "manifest may only contain objects, arrays and strings"
//    (kForbiddenValue) for a number, boolean or null outside the
//    integrity member;
//  - kVerify: "manifest metadata.publisher.id (the namespace) is missing".
// The payload may point into text, which must outlive it.
Result<ManifestRead> ReadManifest(std::string_view text, ManifestMode mode);

// What ferok-verify check reports of a manifest text before it is signed.
struct Preflight {
    // The default reading's findings (json::ReadOptions::findings), paths
    // rooted at "manifest"; when the reading failed, its error is the last.
    std::vector<json::Finding> findings;
    bool read = false;                       // the reading succeeded
    size_t after = SIZE_MAX;                 // where text after the value starts, if any
    json::Kind rootKind = json::Kind::kNull; // of the value read
    // Why metadata.publisher.id is no namespace ("metadata has no publisher
    // member", "metadata.publisher.id is a number, not a string", ...);
    // empty when it is a non-empty string or the value is not an object.
    std::string namespaceProblem;
    // How many findings were met past maxFindings, counted, not noted.
    size_t findingsPast = 0;
};

// PreflightManifest reads text as sign-manifest does, noting what that
// reading repairs, drops or takes (at most maxFindings findings, the
// syntax error besides, so that the notes stay small whatever the text).
Preflight PreflightManifest(std::string_view text, size_t maxFindings = SIZE_MAX);

// The SHA-256 digest of CanonicalManifestPayload(manifest), with its
// errors, computed without holding the payload in one piece.
Result<crypto::Digest> CanonicalManifestPayloadDigest(std::string_view manifest);

// ReadManifest(text, ManifestMode::kSign).
Result<ManifestRead> PrepareToSign(std::string_view text);

// The canonical payload that sign-manifest hashes for the manifest text,
// signed or not: ReadManifest(text, ManifestMode::kSign)'s payload.
Result<std::string> PayloadToSign(std::string_view text);

// The four values of an integrity block, as text.
struct IntegrityBlock {
    std::string_view algorithm;
    std::string_view keyId;
    std::string_view payloadSha256;
    std::string_view signature;
};

// Writes to sink the manifest that payload was computed from, with its
// integrity member set to block, indented as json::Indenter writes it
// (what the tests' oracle writes for that tree), followed by one line
// feed. Derived from the payload bytes in one pass. Returns the sink's
// first error.
Status WriteSignedManifest(const SigningPayload& payload, const IntegrityBlock& block, Sink& sink);

// The size of what WriteSignedManifest(payload, block, ...) writes, found
// without writing it, in time linear in the payload however deep it nests.
uint64_t SignedManifestSize(const SigningPayload& payload, const IntegrityBlock& block);

// At least SignedManifestSize(payload, block), from what the reading
// counted, without a pass over the payload (UINT64_MAX for a payload read
// through the tree).
uint64_t SignedManifestSizeBound(const SigningPayload& payload, const IntegrityBlock& block);

}  // namespace ferok::plugin
