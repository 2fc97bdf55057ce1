// The tests' oracle of the manifest reading: the manifest read into the
// plain tree (oracle/tree.hpp) and its payload written from that tree, in
// the plainest way. The shipped reading (plugin::ReadManifest, one
// pipeline with no tree) must give exactly what this gives, on every
// input: tests and fuzzers compare the two in one process. Not linked by
// libferok-plugin or the tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "oracle/tree.hpp"
#include "plugin/manifest.hpp"
#include "result/result.hpp"

namespace ferok::plugin {
inline namespace oracle {

// The payload of a manifest already read: the same bytes and errors as
// CanonicalManifestPayload gives for that tree written out, from
// "manifest must be an object" on, plus "invalid UTF-8" (kInvalidUtf8) for
// a string made with text that is not UTF-8.
Result<std::string> CanonicalPayloadOf(const json::Value& manifest);

// The payload of manifest with its top-level integrity member left out
// (whether there is one or not), kept whole, and where that member goes
// back in. Errors as CanonicalPayloadOf gives: "manifest must be an
// object", "manifest may only contain objects, arrays and strings",
// "invalid UTF-8". sizeHint, the expected size, is reserved up front.
Result<SigningPayload> SigningPayloadOf(const json::Value& manifest, size_t sizeHint = 0);

// The namespace of a manifest: the string value of metadata.publisher.id,
// or nullptr unless metadata and publisher are objects and id is a
// non-empty string. Points into the manifest's document.
const json::Value* ManifestNamespace(const json::Value& manifest);

// NamespaceProblem returns which step of metadata.publisher.id is missing
// or of the wrong kind ("metadata has no publisher member",
// "metadata.publisher.id is a number, not a string", ...), or "" when it is
// a non-empty string: what ManifestNamespace decides, with the reason.
std::string NamespaceProblem(const json::Value& manifest);

// ReadManifest(text, mode) through the tree: the same result, or the same
// error with the same reason, on every input.
Result<ManifestRead> ReadManifestByTree(std::string_view text, ManifestMode mode);

// PreflightManifest(text, maxFindings) through the tree.
Preflight PreflightManifestByTree(std::string_view text, size_t maxFindings = SIZE_MAX);

}  // namespace oracle
}  // namespace ferok::plugin
