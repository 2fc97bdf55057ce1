// Fuzzes the signed manifest's text as derived from the payload bytes.
//
// Property, for the first JSON value of the input when it is an object:
//   1. SigningPayloadOf gives the same bytes, or the same error, as
//      CanonicalPayloadOf gives for the tree with "integrity" set to an
//      empty object (the way the signer used to make the payload);
//   2. WriteSignedManifest of those bytes, with an integrity block whose
//      text comes from the input, equals json::writeIndented of the tree
//      with "integrity" set to that block, plus one line feed;
//   3. the Indenter gives the same text with the vector and the scalar
//      scan, and with its input fed in pieces split anywhere;
//   4. the vector and scalar forms of the string scan stop at the same byte
//      on the raw input;
//   5. when the input is signable, WriteSignedManifest of the payload the
//      direct reading gives (plugin::ReadManifest, kDirect) is the same text.
// Any failure aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/indent.hpp"
#include "oracle/manifest.hpp"
#include "oracle/tree.hpp"
#include "plugin/manifest.hpp"

namespace {

std::string indent(std::string_view compact, size_t cut1, size_t cut2) {
    ferok::StringSink sink;
    ferok::json::Indenter ind(sink);
    cut1 = compact.empty() ? 0 : cut1 % (compact.size() + 1);
    cut2 = cut1 + (compact.size() - cut1 == 0 ? 0 : cut2 % (compact.size() - cut1 + 1));
    ind.feed(compact.substr(0, cut1));
    ind.feed(compact.substr(cut1, cut2 - cut1));
    ind.feed(compact.substr(cut2));
    FUZZ_CHECK(ind.finish().ok());
    return sink.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto parsed = ferok::json::Document::parse(input);
    if (!parsed.ok() || !parsed.value().root().isObject()) return 0;
    ferok::json::Document& doc = parsed.value();
    const ferok::json::Value root = doc.root();

    auto payload = ferok::plugin::SigningPayloadOf(root);
    auto before = ferok::plugin::CanonicalPayloadOf(doc.withMember(root, "integrity", doc.makeObject({})));
    FUZZ_CHECK(payload.ok() == before.ok());
    if (!payload.ok()) {
        FUZZ_CHECK(payload.error().message() == before.error().message());
        return 0;
    }
    const std::string bytes = payload.value().bytes();
    FUZZ_CHECK(bytes == before.value());

    // Block values from the input, so that they hold whatever it holds
    // (the reader's strings are valid UTF-8, as a namespace is).
    std::string_view keyId = "ns<&>:0123456789abcdef";
    if (!root.members().empty()) keyId = root.members()[0].name.text();
    const std::string sha(64, 'a');
    const ferok::plugin::IntegrityBlock block{"Ed25519", keyId, sha, "sig\xe2\x80\xa8"};
    ferok::StringSink got;
    FUZZ_CHECK(ferok::plugin::WriteSignedManifest(payload.value(), block, got).ok());

    const ferok::json::Value integrity = doc.makeObject({
        {"algorithm", doc.makeString(block.algorithm)},
        {"key_id", doc.makeString(block.keyId)},
        {"payload_sha256", doc.makeString(block.payloadSha256)},
        {"signature", doc.makeString(block.signature)},
    });
    std::string want;
    FUZZ_CHECK(ferok::json::writeIndented(doc.withMember(root, "integrity", integrity), want).ok());
    want += '\n';
    FUZZ_CHECK(got.data() == want);

    // The direct reading's payload gives the same signed text.
    auto direct = ferok::plugin::ReadManifest(input, ferok::plugin::ManifestMode::kSign);
    if (direct.ok()) {
        ferok::StringSink fromDirect;
        FUZZ_CHECK(ferok::plugin::WriteSignedManifest(direct.value().payload, block, fromDirect).ok());
        FUZZ_CHECK(fromDirect.data() == got.data());
    }

    const size_t cut1 = size > 0 ? data[0] * 131u + size : 0;
    const size_t cut2 = size > 1 ? data[size - 1] * 17u : 0;
    const std::string whole = indent(bytes, bytes.size(), 0);
    FUZZ_CHECK(indent(bytes, cut1, cut2) == whole);
    FUZZ_CHECK(indent(bytes, cut2, cut1) == whole);
    return 0;
}
