// Fuzzes the manifest signer end to end: ferok::cli::signManifest with a
// fixed key (RFC 8032 TEST 1) on the input as the manifest file, written
// to standard output (a StringSink).
//
// Property: it never crashes, and it either fails writing nothing, or
// writes a signed manifest that
// - ends in a line feed and reads back as one JSON object with nothing
//   after it;
// - holds an integrity block of exactly algorithm "Ed25519", the key
//   identifier of its metadata.publisher.id and the key, the SHA-256 of
//   the canonical payload of the output itself, and an Ed25519 signature
//   of "ferok-plugin-manifest/v1\n" and that digest that verifies;
// - has the canonical payload of the input, when the input is a whole
//   manifest the payload reader takes (one object with an integrity
//   member);
// - comes back byte for byte when it is signed again.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base64url/base64url.hpp"
#include "check.hpp"
#include "signer_fixture.hpp"
#include "crypto/crypto.hpp"
#include "oracle/tree.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"

namespace {

using namespace ferok;

using fuzz::fixture;


// Signs content as the manifest file; the output, or nullopt on failure
// (which must have written nothing).
std::optional<std::string> sign(std::string_view content) {
    const auto& f = fixture();
    f.setFile(content);
    ferok::StringSink out;
    Status s = cli::signManifest(f.key, f.path, "", out);
    if (!s) {
        FUZZ_CHECK(out.data().empty());
        FUZZ_CHECK(!s.error().message().empty());
        return std::nullopt;
    }
    return out.data();
}

const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> names) {
    const json::Value* at = &v;
    for (std::string_view n : names) {
        at = at->find(n);
        if (at == nullptr) return nullptr;
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto signedText = sign(in);
    if (!signedText) return 0;
    const std::string& out = *signedText;

    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    auto doc = json::Document::parse(out);
    FUZZ_CHECK(doc.ok());
    FUZZ_CHECK(doc.value().onlyWhiteSpaceFollows());
    const json::Value& root = doc.value().root();
    FUZZ_CHECK(root.isObject());

    const json::Value* integrity = root.find("integrity");
    FUZZ_CHECK(integrity != nullptr && integrity->isObject() && integrity->size() == 4);
    const json::Value* alg = integrity->find("algorithm");
    const json::Value* keyId = integrity->find("key_id");
    const json::Value* sha = integrity->find("payload_sha256");
    const json::Value* sig = integrity->find("signature");
    FUZZ_CHECK(alg && keyId && sha && sig);
    FUZZ_CHECK(alg->text() == "Ed25519");

    const json::Value* ns = path(root, {"metadata", "publisher", "id"});
    FUZZ_CHECK(ns != nullptr && ns->isString() && !ns->text().empty());
    FUZZ_CHECK(keyId->text() == plugin::KeyID(ns->text(), fixture().pub));

    auto payload = plugin::CanonicalManifestPayload(out);
    FUZZ_CHECK(payload.ok());
    const crypto::Digest digest = crypto::sha256(payload.value());
    FUZZ_CHECK(sha->text() == crypto::toHex(crypto::bytesView(digest)));

    const auto sigBytes = base64url::decode(sig->text());
    FUZZ_CHECK(sigBytes && sigBytes->size() == crypto::kSignatureSize && sig->size() == 86);
    crypto::Signature s;
    std::copy(sigBytes->begin(), sigBytes->end(), s.begin());
    FUZZ_CHECK(crypto::verify(fixture().pub,
                              "ferok-plugin-manifest/v1\n" + std::string(crypto::bytesView(digest)), s));

    if (auto fromInput = plugin::CanonicalManifestPayload(in); fromInput.ok()) {
        FUZZ_CHECK(fromInput.value() == payload.value());
    }

    const auto again = sign(out);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == out);
    return 0;
}
