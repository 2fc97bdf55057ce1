// Fuzzes manifest verification with the strict reading, against manifests
// that a signature really covers. The input is a manifest file; with a
// fixed key (RFC 8032 TEST 1) the target signs it with
// ferok::cli::signManifest and, when that works, also makes a copy of the
// input with the integrity block the signer computed put in as its first
// member (so that the copy keeps the input's own spelling: its white
// space, escapes, member order, repeated names, ill-formed bytes, trailing
// text).
//
// Property: nothing crashes, and
// - every manifest sign-manifest writes verifies, giving the key
//   identifier of its namespace;
// - the copy verifies whenever the strict reading accepts it (the
//   signature covers what the copy says), and a refusal of the copy by the
//   reader carries the Reason of that reader error;
// - every manifest VerifyManifest accepts (the input itself, the signed
//   output, the copy) reads as the same manifest whether repeated names
//   keep their first or their last member (same canonical payload, same
//   indented text), and signing it again gives the payload_sha256 that
//   its integrity block holds;
// - every refusal carries a Reason code;
// - the direct reading and the tree agree in every mode (paths.hpp), on
//   the input and on the copy.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base64url/base64url.hpp"
#include "check.hpp"
#include "paths.hpp"
#include "signer_fixture.hpp"
#include "crypto/crypto.hpp"
#include "oracle/manifest.hpp"
#include "oracle/tree.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"

namespace {

using namespace ferok;

using fuzz::fixture;


std::optional<std::string> sign(std::string_view content) {
    const auto& f = fixture();
    f.setFile(content);
    ferok::StringSink out;
    if (!cli::signManifest(f.key, f.path, "", out)) return std::nullopt;
    return out.data();
}

const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> names) {
    const json::Value* at = &v;
    for (std::string_view n : names) {
        at = at->find(n);
        if (at == nullptr) return nullptr;
    }
    return at;
}

// The canonical payload and indented text of text read with the default
// reading, repeated names keeping the given member.
std::pair<std::string, std::string> readAs(std::string_view text, json::Duplicates duplicates) {
    json::ParseOptions options;
    options.duplicates = duplicates;
    auto doc = json::Document::parse(text, options);
    FUZZ_CHECK(doc.ok());
    auto payload = plugin::CanonicalPayloadOf(doc.value().root());
    FUZZ_CHECK(payload.ok());
    std::string indented;
    FUZZ_CHECK(json::writeIndented(doc.value().root(), indented).ok());
    return {payload.value(), indented};
}

// Checks what must hold of a manifest VerifyManifest accepted.
void checkAccepted(std::string_view text, const std::string& keyId) {
    FUZZ_CHECK(readAs(text, json::Duplicates::kKeepFirst) == readAs(text, json::Duplicates::kKeepLast));

    auto doc = json::Document::parse(text);
    FUZZ_CHECK(doc.ok());
    const json::Value* ns = member(doc.value().root(), {"metadata", "publisher", "id"});
    const json::Value* sha = member(doc.value().root(), {"integrity", "payload_sha256"});
    FUZZ_CHECK(ns != nullptr && sha != nullptr);
    FUZZ_CHECK(keyId == plugin::KeyID(ns->text(), fixture().pub));

    const auto again = sign(text);
    FUZZ_CHECK(again.has_value());
    auto resigned = json::Document::parse(*again);
    FUZZ_CHECK(resigned.ok());
    const json::Value* sha2 = member(resigned.value().root(), {"integrity", "payload_sha256"});
    FUZZ_CHECK(sha2 != nullptr && sha2->text() == sha->text());
}

// Verifies text; checks the result and returns whether it was accepted.
bool verify(std::string_view text) {
    auto got = plugin::VerifyManifest(text, fixture().pub, plugin::VerifyOptions::AnyNamespace());
    if (!got) {
        FUZZ_CHECK(plugin::ReasonOf(got.error()) != plugin::Reason::kOk);
        FUZZ_CHECK(!got.error().message().empty());
        return false;
    }
    checkAccepted(text, got.value());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)verify(in);
    fuzz::checkPathsAgree(in);

    const auto out = sign(in);
    if (!out) return 0;
    FUZZ_CHECK(verify(*out));

    // The signer read an object, so the input has a '{' after white space
    // and at least one member (the namespace).
    const size_t open = in.find('{');
    FUZZ_CHECK(open != std::string_view::npos);
    auto signedDoc = json::Document::parse(*out);
    FUZZ_CHECK(signedDoc.ok());
    const json::Value* block = signedDoc.value().root().find("integrity");
    FUZZ_CHECK(block != nullptr);
    std::string blockText;
    FUZZ_CHECK(json::writeIndented(*block, blockText).ok());
    std::string copy(in.substr(0, open + 1));
    copy += "\"integrity\":" + blockText + ",";
    copy.append(in.substr(open + 1));

    json::ParseOptions strict;
    strict.strict = true;
    strict.pathRoot = "manifest";
    auto read = json::Document::parse(copy, strict);
    const bool accepted = verify(copy);
    fuzz::checkPathsAgree(copy);
    if (read.ok()) {
        FUZZ_CHECK(accepted);
    } else {
        auto got = plugin::VerifyManifest(copy, fixture().pub, plugin::VerifyOptions::AnyNamespace());
        FUZZ_CHECK(!got.ok());
        FUZZ_CHECK(got.error().message() == read.error().message());
        FUZZ_CHECK(got.error().code() == plugin::ReaderRefusal(read.error()).code());
    }
    return 0;
}
