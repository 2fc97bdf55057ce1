// The agreement property of the manifest readings: for every text and
// every mode, the shipped reading (canonical text, no tree) gives exactly
// what the oracle's reading through the tree gives (oracle/manifest.hpp): the same payload bytes, size, integrity place,
// namespace and integrity member, or the same error with the same reason;
// and PreflightManifest the same findings, kinds and namespace problem.
#pragma once

#include <string_view>

#include "check.hpp"
#include "crypto/crypto.hpp"
#include "oracle/manifest.hpp"
#include "plugin/manifest.hpp"
#include "plugin/reason.hpp"

namespace ferok::fuzz {

inline void checkPathsAgree(std::string_view text) {
    using namespace ferok::plugin;
    const Preflight a = PreflightManifest(text);
    const Preflight b = PreflightManifestByTree(text);
    FUZZ_CHECK(a.read == b.read && a.after == b.after && a.rootKind == b.rootKind);
    FUZZ_CHECK(a.namespaceProblem == b.namespaceProblem);
    FUZZ_CHECK(a.findings.size() == b.findings.size());
    for (size_t i = 0; i < a.findings.size(); ++i) {
        const json::Finding& x = a.findings[i];
        const json::Finding& y = b.findings[i];
        FUZZ_CHECK(x.kind == y.kind && x.offset == y.offset && x.what == y.what && x.path == y.path &&
                   x.count == y.count);
    }
    for (ManifestMode mode : {ManifestMode::kSign, ManifestMode::kPayload, ManifestMode::kVerify}) {
        Result<ManifestRead> got = ReadManifest(text, mode);
        Result<ManifestRead> want = ReadManifestByTree(text, mode);
        FUZZ_CHECK(got.ok() == want.ok());
        if (!want.ok()) {
            FUZZ_CHECK(got.error().message() == want.error().message());
            FUZZ_CHECK(ReasonOf(got.error()) == ReasonOf(want.error()));
            continue;
        }
        const ManifestRead& g = got.value();
        const ManifestRead& w = want.value();
        const std::string bytes = g.payload.bytes();
        FUZZ_CHECK(bytes == w.payload.bytes());
        FUZZ_CHECK(g.payload.size == bytes.size() && w.payload.size == bytes.size());
        FUZZ_CHECK(g.payload.integrityAt == w.payload.integrityAt);
        FUZZ_CHECK(g.ns == w.ns);
        FUZZ_CHECK(g.integrity.isObject == w.integrity.isObject && g.integrity.members == w.integrity.members);
        for (size_t i = 0; i < 4; ++i) FUZZ_CHECK(g.integrity.fields[i] == w.integrity.fields[i]);
        FUZZ_CHECK(SigningPayloadDigest(g.payload) == crypto::sha256(bytes));
    }
}

}  // namespace ferok::fuzz
