#!/usr/bin/env bash
# Whole-run speed and peak memory of `ferok-plugin sign-manifest`, side by
# side with `jq -S -c .` and `sha256sum` on the same generated files.
# Usage: bench/sign_manifest.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
command -v jq >/dev/null || { echo "needs jq (apt-get install jq)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
cmake --build "$build" --target ferok-plugin gen_manifest >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tool="$build/ferok-plugin"
"$tool" keygen -out "$tmp/bench.key" >/dev/null

"$build/bench/gen_manifest" nested $((64 << 20)) >"$tmp/nested.json"
"$build/bench/gen_manifest" compact $((64 << 20)) >"$tmp/compact.json"
"$build/bench/gen_manifest" members 1000000 >"$tmp/members.json"

# median wall seconds of RUNS runs of a command; its output goes to /dev/null
median() {
  local -a t=()
  for ((i = 0; i < runs; i++)); do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t+=("$(echo "$e - $s" | bc)")
  done
  printf '%s\n' "${t[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

for f in nested compact members; do
  in="$tmp/$f.json"
  size=$(stat -c %s "$in")
  sign=("$tool" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/$f.signed.json")
  t_sha=$(median sha256sum "$in")
  t_jq=$(median jq -S -c . "$in")
  t_sign=$(median "${sign[@]}")
  t_stdout=$(median "$tool" sign-manifest -key "$tmp/bench.key" -in "$in")
  mem=$(peak_kib "${sign[@]}")
  echo "== $f.json: $size bytes"
  printf '  sha256sum                 %8.3f s\n' "$t_sha"
  printf '  jq -S -c .                %8.3f s\n' "$t_jq"
  printf '  sign-manifest -out FILE   %8.3f s   %.2fx sha256sum, jq/sign %.1fx\n' \
    "$t_sign" "$(echo "$t_sign / $t_sha" | bc -l)" "$(echo "$t_jq / $t_sign" | bc -l)"
  printf '  sign-manifest to stdout   %8.3f s   %.2fx sha256sum\n' \
    "$t_stdout" "$(echo "$t_stdout / $t_sha" | bc -l)"
  printf '  peak memory               %8.1f MiB  %.2fx input\n' \
    "$(echo "$mem / 1024" | bc -l)" "$(echo "$mem * 1024 / $size" | bc -l)"
done
