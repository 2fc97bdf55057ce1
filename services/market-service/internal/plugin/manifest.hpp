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
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "json/canonical.hpp"
#include "json/json.hpp"
#include "pages/pages.hpp"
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

// How manifests are best read for their payload: the default reading,
// except that arrays holding numbers, booleans or null are left empty and
// marked (json::Value::elided()), which the payload refuses as it would
// their values, so that such a manifest is refused without the memory its
// elements would take. Where the payload of such a tree succeeds, no
// elided array is left outside the integrity member.
json::ParseOptions ManifestReading();

// The payload of a manifest already read: the same bytes and errors as
// CanonicalManifestPayload gives for that tree written out, from
// "manifest must be an object" on, plus "invalid UTF-8" (kInvalidUtf8) for
// a string made with text that is not UTF-8.
Result<std::string> CanonicalPayloadOf(const json::Value& manifest);

// The SHA-256 digest of CanonicalPayloadOf(manifest), with the same
// errors, computed without holding the payload: it goes to the digest in
// small pieces as it is written.
Result<crypto::Digest> CanonicalPayloadDigestOf(const json::Value& manifest);

// A JSON reader's error with the Reason its code stands for (kSyntax,
// kTooDeep, ...); the message is unchanged.
Error ReaderRefusal(const Error& readerError);

// text read into a tree with options. A text the reading refuses is
// refused by a first pass that only checks (json::ParseOptions::checkOnly),
// with the same error, before a tree several times the text's size is
// built for it.
Result<json::Document> ParseChecked(std::string_view text, json::ParseOptions options);

// The refusals the payload and the signature checks share:
// "manifest integrity is missing" (kIntegrityMissing) and "manifest
// metadata.publisher.id (the namespace) is missing" (kNamespaceMissing).
Error IntegrityMissing();
Error NamespaceMissing();

// A manifest as sign-manifest reads it, before it is signed.
struct ManifestToSign {
    json::Document doc;      // owns the tree, which may also point into the text read
    json::Value root;        // the manifest as read: an object
    const json::Value* ns;   // metadata.publisher.id: a non-empty string, in root

    // The manifest with its top-level integrity member set to v (a new
    // tree; root is unchanged).
    json::Value withIntegrity(json::Value v) { return doc.withMember(root, "integrity", v); }
    // The manifest with an empty integrity object in place: the tree whose
    // canonical payload a signature covers.
    json::Value unsignedManifest() { return withIntegrity(doc.makeObject({})); }
};

// Reads text as sign-manifest does: only its first JSON value (whatever
// follows is not examined), read with ManifestReading() (the default
// rules: the last of repeated names wins, ill-formed text becomes U+FFFD). Fails with
// "manifest is not a JSON object: " and the reader's message, or
// "cannot store a JSON array|string|number|boolean as an object" for
// another top-level value (kNotAnObject), then "manifest
// metadata.publisher.id (the namespace) is missing" (kNamespaceMissing); a
// top-level null reads as an empty manifest, which has no namespace. The
// result points into text, which must outlive it.
Result<ManifestToSign> ReadManifestToSign(std::string_view text);

// The canonical payload that sign-manifest hashes for the manifest text,
// signed or not: ReadManifestToSign's errors, then CanonicalPayloadOf's
// for the manifest with an empty integrity object in place (the old
// integrity member, whatever its value, is not looked at).
Result<std::string> PayloadToSign(std::string_view text);
// The payload the signer hashes, kept, and where the integrity member goes
// back in. It is kept either whole or as the members of an object read
// straight from the text (json::CanonicalObject), all but "integrity".
struct SigningPayload {
    std::shared_ptr<const void> memory;  // owns what the bytes are in
    std::string_view whole;
    const json::CanonicalObject* object = nullptr;  // when not whole
    size_t size = 0;
    // Offset in bytes of the first top-level member that sorts after
    // "integrity", or of the closing brace when none does.
    size_t integrityAt = 0;
    // False when none of the bytes is read from the text the payload was
    // made from, whose memory may then be put to another use.
    bool refersToText = true;

    // Calls f with the payload's bytes, in order, in pieces.
    void forEachPiece(const std::function<void(std::string_view)>& f) const;
    // The bytes in one string (a copy).
    std::string bytes() const;
};

// The SHA-256 digest of the payload's bytes.
crypto::Digest SigningPayloadDigest(const SigningPayload& payload);

// For a manifest read straight into canonical text with numbers, booleans
// and null allowed: the payload's refusal ("manifest may only contain
// objects, arrays and strings") when one is kept outside its top-level
// integrity member; success otherwise.
Status RefuseLiteralsOutsideIntegrity(const json::CanonicalObject& manifest);

// The payload of manifest with its top-level integrity member set to an
// empty object (added when there is none), which is what the signer
// hashes; the tree is not copied to make that change. Errors as
// CanonicalPayloadOf gives for the changed tree: "manifest must be an
// object", "manifest may only contain objects, arrays and strings",
// "invalid UTF-8". sizeHint, the expected size (such as that of the
// manifest's text), saves growing the memory on the way.
Result<SigningPayload> SigningPayloadOf(const json::Value& manifest, size_t sizeHint = 0);

// A manifest text made ready to sign: the payload the signer hashes and
// the namespace.
struct PreparedManifest {
    SigningPayload payload;
    std::string ns;  // metadata.publisher.id
};

// ReadManifestToSign(text), then SigningPayloadOf its root, with their
// errors in that order. Most manifests are read straight into the payload
// with no tree (json::CanonicalObject), which takes a fraction of the
// memory and time; the others, and every error, go by the tree. The
// payload may point into text, which must then outlive it; it does not
// when payload.refersToText is false (members written canonically in the
// text are copied out when they are a small part of it, or else the whole
// payload is put in one piece in memory the reading already took, where it
// fits). With runBoth, a part of the reading may be done by two threads
// (as json::CanonicalObject::Options has it); the result is the same.
Result<PreparedManifest> PrepareToSign(std::string_view text, const json::RunBoth& runBoth = {});

// The four values of an integrity block, as text.
struct IntegrityBlock {
    std::string_view algorithm;
    std::string_view keyId;
    std::string_view payloadSha256;
    std::string_view signature;
};

// Where in the output of WriteSignedManifest the text of two values of the
// integrity block begins (their text is written as it is, unescaped, when
// it is hex or base64url), as offsets in bytes; kUnknown until the writer
// gets there.
struct BlockPlaces {
    static constexpr uint64_t kUnknown = UINT64_MAX;
    uint64_t payloadSha256 = kUnknown;
    uint64_t signature = kUnknown;
};

// Writes to sink the manifest that payload was computed from, with its
// integrity member set to block, exactly as json::writeIndented writes
// that tree, followed by one line feed. Derived from the payload bytes in
// one pass; the tree is not needed. Returns the sink's first error. When
// places is given, each of its offsets is set before any byte at or after
// it reaches the sink.
Status WriteSignedManifest(const SigningPayload& payload, const IntegrityBlock& block, Sink& sink,
                           BlockPlaces* places = nullptr);

}  // namespace ferok::plugin
