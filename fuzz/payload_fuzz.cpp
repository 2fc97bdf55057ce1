// Fuzzes CanonicalManifestPayload.
//
// Property: it never crashes (nor trips ASan/UBSan), and for every manifest
// it accepts with payload P:
//   1. reading P back with an "integrity" member added gives P again (the
//      payload is a fixed point: canonical text is read as the same tree);
//   2. CanonicalPayloadOf on the tree as read gives P;
//   3. the tree written with writeIndented and read again gives P.
// For a manifest it refuses after reading, CanonicalPayloadOf gives the
// same error. For the input and for the input as the value of a member of
// a signable manifest, every mode of ReadManifest gives the same through
// the direct reading as through the tree (paths.hpp). The one reader
// driving the canonical text fails exactly as it does driving the tree,
// in the default and the strict reading, and ends at the same place. A
// reading that
// notes findings (ParseOptions::findings, the preflight's) reads exactly as
// the plain one, and notes an offence (a repeated name, a byte that is not
// UTF-8, a lone surrogate, a syntax error, or text after the value) exactly
// when the strict reading refuses the text. Any failure aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/canonical.hpp"
#include "oracle/manifest.hpp"
#include "oracle/tree.hpp"
#include "paths.hpp"
#include "plugin/manifest.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The reader driving the canonical text against it driving the tree.
void visitorsAgree(std::string_view text, bool strict) {
    ferok::json::ParseOptions options;
    options.strict = strict;
    auto tree = ferok::json::Document::parse(text, options);
    ferok::json::CanonicalText::Options c;
    c.read.strict = strict;
    auto canonical = ferok::json::CanonicalText::read(text, c);
    if (tree.ok() != canonical.ok()) fail("the visitors disagree on success", text);
    if (tree.ok()) {
        if (tree.value().root().kind() != canonical.value().rootKind()) fail("the visitors read other kinds", text);
        if (tree.value().rest() != canonical.value().rest()) fail("the visitors end elsewhere", text);
        return;
    }
    if (tree.error().message() != canonical.error().message() || tree.error().code() != canonical.error().code())
        fail("the visitors give other errors", text);
}

// The reading with findings against the plain and the strict one.
void findingsAgree(std::string_view text) {
    using ferok::json::Finding;
    std::vector<Finding> findings;
    ferok::json::ParseOptions noting;
    noting.findings = &findings;
    auto noted = ferok::json::Document::parse(text, noting);
    auto plain = ferok::json::Document::parse(text);
    if (noted.ok() != plain.ok()) fail("noting findings changes success", text);
    bool offence = false;
    for (const Finding& f : findings) {
        if (f.offset > text.size()) fail("a finding past the end", text);
        offence = offence || f.kind != Finding::Kind::kLiteral;
    }
    if (noted.ok()) {
        auto a = ferok::plugin::CanonicalPayloadOf(noted.value().root());
        auto b = ferok::plugin::CanonicalPayloadOf(plain.value().root());
        if (a.ok() != b.ok() || (a.ok() && a.value() != b.value())) fail("noting findings changes the tree", text);
        if (noted.value().rest() != plain.value().rest()) fail("noting findings ends elsewhere", text);
        offence = offence || !noted.value().onlyWhiteSpaceFollows();
    } else {
        if (noted.error().message() != plain.error().message()) fail("noting findings changes the error", text);
        if (findings.empty() || findings.back().kind != Finding::Kind::kSyntax) fail("a failure not noted", text);
    }
    ferok::json::ParseOptions strict;
    strict.strict = true;
    if (ferok::json::Document::parse(text, strict).ok() == offence)
        fail("findings and the strict reading disagree", text);

    // Noting at most two keeps the first two, whole, and counts the rest.
    std::vector<Finding> few;
    size_t past = 0;
    ferok::json::ParseOptions capped;
    capped.findings = &few;
    capped.maxFindings = 2;
    capped.findingsPast = &past;
    (void)ferok::json::Document::parse(text, capped);
    auto notes = [](const std::vector<Finding>& v) {
        return v.size() - (!v.empty() && v.back().kind == Finding::Kind::kSyntax ? 1 : 0);
    };
    const size_t all = notes(findings), kept = notes(few);
    if (kept != std::min<size_t>(all, 2) || kept + past != all) fail("a cap on findings loses or adds some", text);
    for (size_t i = 0; i < kept; ++i) {
        if (few[i].kind != findings[i].kind || few[i].offset != findings[i].offset || few[i].what != findings[i].what ||
            few[i].path != findings[i].path || few[i].count != findings[i].count)
            fail("a cap on findings changes the first ones", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view manifest(reinterpret_cast<const char*>(data), size);
    visitorsAgree(manifest, false);
    visitorsAgree(manifest, true);
    findingsAgree(manifest);
    ferok::fuzz::checkPathsAgree(manifest);
    ferok::fuzz::checkPathsAgree(R"({"metadata":{"publisher":{"id":"f"}},"x":)" + std::string(manifest) + "}");
    ferok::Result<std::string> payload = ferok::plugin::CanonicalManifestPayload(manifest);

    ferok::Result<ferok::json::Document> doc = ferok::json::Document::parse(manifest);
    if (doc.ok() && doc.value().onlyWhiteSpaceFollows()) {
        ferok::Result<std::string> fromTree = ferok::plugin::CanonicalPayloadOf(doc.value().root());
        if (fromTree.ok() != payload.ok()) fail("tree and bytes disagree on success", manifest);
        if (fromTree.ok() && fromTree.value() != payload.value()) fail("tree and bytes give different payloads", manifest);
        if (!fromTree.ok() && fromTree.error().message() != payload.error().message()) {
            fail("tree and bytes give different errors", fromTree.error().message());
        }
    }
    if (!payload.ok()) return 0;
    const std::string& p = payload.value();
    if (p.size() < 2 || p.front() != '{' || p.back() != '}') fail("payload is not an object", p);

    std::string again = "{\"integrity\":{}" + std::string(p.size() > 2 ? "," : "") + p.substr(1);
    ferok::Result<std::string> reread = ferok::plugin::CanonicalManifestPayload(again);
    if (!reread.ok()) fail("payload does not read back", reread.error().message());
    if (reread.value() != p) fail("payload is not a fixed point", again);

    std::string indented;
    if (!ferok::json::writeIndented(doc.value().root(), indented).ok()) fail("indented writer refused", manifest);
    ferok::Result<std::string> fromIndented = ferok::plugin::CanonicalManifestPayload(indented);
    if (!fromIndented.ok()) fail("indented manifest does not read", fromIndented.error().message());
    if (fromIndented.value() != p) fail("indented manifest gives another payload", indented);
    return 0;
}
