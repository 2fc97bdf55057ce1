// The agreement property of the manifest readings: for every text and
// every mode, the direct reading (canonical text, no tree) gives exactly
// what the tree gives: the same payload bytes, size, integrity place,
// namespace and integrity member, or the same error with the same reason.
#pragma once

#include <string_view>

#include "check.hpp"
#include "crypto/crypto.hpp"
#include "plugin/manifest.hpp"
#include "plugin/reason.hpp"

namespace ferok::fuzz {

inline void checkPathsAgree(std::string_view text) {
    using namespace ferok::plugin;
    for (ManifestMode mode : {ManifestMode::kSign, ManifestMode::kPayload, ManifestMode::kVerify}) {
        Result<ManifestRead> got = ReadManifest(text, mode, ManifestPath::kDirect);
        Result<ManifestRead> want = ReadManifest(text, mode, ManifestPath::kTree);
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
