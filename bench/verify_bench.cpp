// VerifyManifest, through the installed library's interface, on realistic
// signed manifests of about 1 KiB, 16 KiB and 256 KiB (a plugin's metadata
// and a list of files with their digests, signed and written by
// sign-manifest), on one and on two threads, next to the floor no check
// can beat: one Ed25519 verification plus SHA-256 over the same bytes.
//
// Counters: items_per_second is manifests checked per second (across all
// threads); bytes_per_second is manifest bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ferok/plugin.hpp>

#include "crypto/signing.hpp"
#include "plugin/verify.hpp"
#include "signed_manifest.hpp"

namespace {

using Input = ferok::bench::SignedInput;

// Made once, by whichever benchmark thread asks first.
const Input& input(size_t size) {
    static std::mutex mutex;
    static std::map<size_t, Input> inputs;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = inputs.find(size);
    if (it != inputs.end()) return it->second;
    return inputs.emplace(size, ferok::bench::signedManifest(size)).first->second;
}

void VerifyManifest(benchmark::State& state) {
    const Input& in = input(static_cast<size_t>(state.range(0)));
    ferok::api::VerifyOptions options;
    options.expectedNamespace = "acme-tools";
    for (auto _ : state) {
        auto keyId = ferok::api::VerifyManifest(in.manifest, in.key, options);
        if (!keyId) {
            state.SkipWithError(keyId.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(keyId);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.manifest.size()));
    state.counters["manifest_bytes"] =
        benchmark::Counter(static_cast<double>(in.manifest.size()), benchmark::Counter::kAvgThreads);
}

// One Ed25519 verification of a 57-byte signed message and SHA-256 over
// the whole manifest: what any check of the signature must do at least.
void Floor(benchmark::State& state) {
    const Input& in = input(static_cast<size_t>(state.range(0)));
    ferok::crypto::Seed seed;
    std::memcpy(seed.data(), ferok::bench::kSeed, sizeof ferok::bench::kSeed);
    ferok::crypto::PrivateKey key;
    if (!ferok::crypto::privateKeyFromSeed(seed, key)) std::exit(1);
    const std::string message =
        ferok::plugin::ManifestSignedMessage(ferok::crypto::sha256(in.manifest));
    const ferok::crypto::Signature sig = ferok::crypto::sign(key, message).value();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ferok::crypto::sha256(in.manifest));
        if (!ferok::crypto::verify(in.key, message, sig)) {
            state.SkipWithError("floor signature does not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.manifest.size()));
    state.counters["manifest_bytes"] =
        benchmark::Counter(static_cast<double>(in.manifest.size()), benchmark::Counter::kAvgThreads);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{1} << 10, int64_t{16} << 10, int64_t{256} << 10}) b->Arg(size);
    b->Threads(1)->Threads(2)->UseRealTime();
    // On a shared machine the fastest repetition is the least disturbed one.
    b->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });
}

}  // namespace

BENCHMARK(VerifyManifest)->Apply(Sizes);
BENCHMARK(Floor)->Apply(Sizes);

BENCHMARK_MAIN();
