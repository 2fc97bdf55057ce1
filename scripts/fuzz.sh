#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in ./build-fuzz), replays one
# target's seed corpus, then fuzzes it for SECONDS. Exits non-zero when an
# input crashes it or breaks the property it checks; that input is saved
# under build-fuzz/artifacts/TARGET/ (add it to fuzz/corpus/TARGET/ once
# fixed). New inputs it finds collect in fuzz/corpus-work/TARGET/ (not
# kept in git).
# Usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flag...]
#   e.g. scripts/fuzz.sh signer_fuzz 600
# SECONDS 0 replays the seeds and the inputs found so far, and fuzzes not.
# Extra cmake arguments for the build: FEROK_CMAKE_ARGS; its folder:
# FEROK_FUZZ_DIR (build-fuzz), e.g. for a build with FEROK_SCANS=word.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 1)); then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flag...]" >&2
  echo "targets: $(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))

dir=${FEROK_FUZZ_DIR:-build-fuzz}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DFEROK_FUZZ=ON -DFEROK_TESTS=OFF \
    -DFEROK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo ${FEROK_CMAKE_ARGS:-}
fi
cmake --build "$dir" -j"$(nproc)" --target "$target"

bin=$dir/fuzz/$target
seeds=fuzz/corpus/$target
work=fuzz/corpus-work/$target
artifacts=$dir/artifacts/$target/
mkdir -p "$seeds" "$work" "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

replay=("$seeds")
((seconds == 0)) && replay+=("$work")
echo "--- $target: replaying $(find "${replay[@]}" -type f | wc -l) inputs"
# Given files, libFuzzer runs each once and stops.
log=$dir/artifacts/$target.replay.log
if ! find "${replay[@]}" -type f -print0 | xargs -0 -r "$bin" -artifact_prefix="$artifacts" >"$log" 2>&1; then
  cat "$log"
  echo "--- $target: a seed input fails" >&2
  exit 1
fi
grep -c '^Executed ' "$log" | sed 's/$/ inputs passed/'
((seconds == 0)) && exit 0

echo "--- $target: fuzzing for ${seconds}s (log: $dir/artifacts/$target.fuzz.log)"
log=$dir/artifacts/$target.fuzz.log
if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$@" "$work" "$seeds" >"$log" 2>&1; then
  tail -n 150 "$log"
  echo "--- $target: FAILED; the input is in $artifacts" >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
