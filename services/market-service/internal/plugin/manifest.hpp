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
#include <memory>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "result/result.hpp"

namespace ferok::plugin {

// The payload of the manifest bytes. Fails, in this order of checking,
// with the JSON reader's own message ("EOF", "unexpected EOF",
// "exceeded max depth", "invalid character ..."), "trailing JSON value"
// when anything but white space follows the first value, "manifest must be
// an object", "manifest integrity is missing" (there is no top-level
// member of that name, whatever its value would be), and "manifest may
// only contain objects, arrays and strings" (a number, true, false or null
// outside the integrity member).
Result<std::string> CanonicalManifestPayload(std::string_view manifest);

// The payload of a manifest already read: the same bytes and errors as
// CanonicalManifestPayload gives for that tree written out, from
// "manifest must be an object" on, plus "invalid UTF-8" for a string made
// with text that is not UTF-8.
Result<std::string> CanonicalPayloadOf(const json::Value& manifest);

// The SHA-256 digest of CanonicalPayloadOf(manifest), with the same
// errors, computed without holding the payload: it goes to the digest in
// small pieces as it is written.
Result<crypto::Digest> CanonicalPayloadDigestOf(const json::Value& manifest);

// The payload the signer hashes, kept, and where the integrity member goes
// back in.
// Releases a payload's memory (mapped for it).
struct PayloadRelease {
    void* mapped = nullptr;
    size_t length = 0;
    void operator()(char* p) const;
};

struct SigningPayload {
    std::unique_ptr<char[], PayloadRelease> data;
    size_t size = 0;
    // Offset in bytes of the first top-level member that sorts after
    // "integrity", or of the closing brace when none does.
    size_t integrityAt = 0;

    std::string_view bytes() const { return std::string_view(data.get(), size); }
};

// The payload of manifest with its top-level integrity member set to an
// empty object (added when there is none), which is what the signer
// hashes; the tree is not copied to make that change. Errors as
// CanonicalPayloadOf gives for the changed tree: "manifest must be an
// object", "manifest may only contain objects, arrays and strings",
// "invalid UTF-8". sizeHint, the expected size (such as that of the
// manifest's text), saves growing the memory on the way.
Result<SigningPayload> SigningPayloadOf(const json::Value& manifest, size_t sizeHint = 0);

// The four values of an integrity block, as text.
struct IntegrityBlock {
    std::string_view algorithm;
    std::string_view keyId;
    std::string_view payloadSha256;
    std::string_view signature;
};

// Writes to sink the manifest that payload was computed from, with its
// integrity member set to block, exactly as json::writeIndented writes
// that tree, followed by one line feed. Derived from the payload bytes in
// one pass; the tree is not needed. Returns the sink's first error.
Status WriteSignedManifest(const SigningPayload& payload, const IntegrityBlock& block, json::Sink& sink);

}  // namespace ferok::plugin
