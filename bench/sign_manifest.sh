#!/usr/bin/env bash
# Whole-run speed and peak memory of `ferok-plugin sign-manifest` and
# `ferok-verify manifest`, side by side in one run with what they are
# measured against: `sha256sum` and `openssl dgst -sha256` of the same file
# and `cp IN OUT && sync OUT`; and `ferok-plugin pubkey` next to a trivial
# program linked to libcrypto and to its floor, a program that only derives
# one Ed25519 public key with libcrypto. The commands of one table take turns run by
# run (bench/startup_bench.cpp), so that all see the same machine load;
# times are medians of wall time, and next to each ratio of wall times the
# ratio of CPU times (user + system), which other work on a shared machine
# disturbs less.
#
# Usage: bench/sign_manifest.sh [BUILD_DIR] [RUNS] [OLD_BUILD_DIR]
# With OLD_BUILD_DIR (a build of another version) its sign-manifest and
# ferok-verify take their turns in the same tables. JQ=1 adds `jq -S -c .`
# (slow: seconds a run).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
old=${3:-}
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
openssl=$(command -v openssl) || { echo "needs openssl (apt-get install openssl)" >&2; exit 1; }
if [ "${JQ:-0}" = 1 ]; then
  jq=$(command -v jq) || { echo "needs jq (apt-get install jq)" >&2; exit 1; }
fi
cmake --build "$build" --target ferok-plugin ferok-verify gen_manifest openssl_version ed25519_pubkey startup_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tool="$build/ferok-plugin"
timer="$build/bench/startup_bench"
"$tool" keygen -out "$tmp/bench.key" >/dev/null
pub=$("$tool" pubkey -key "$tmp/bench.key")

"$build/bench/gen_manifest" nested $((64 << 20)) >"$tmp/nested.json"
"$build/bench/gen_manifest" compact $((64 << 20)) >"$tmp/compact.json"
"$build/bench/gen_manifest" members 1000000 >"$tmp/members.json"

# Times N runs of the commands given as for startup_bench (medians N -- cmd
# args... -- cmd args...) and sets t (wall) and c (CPU time), medians in
# microseconds, one entry a command.
medians() {
  local n=$1 out
  shift
  out=$("$timer" "$n" "$@")
  mapfile -t t < <(awk '{ for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1) }' <<<"$out")
  mapfile -t c < <(awk '{ for (i = 1; i < NF; i++) if ($i == "cpu") print $(i + 1) }' <<<"$out")
}
ratio() { echo "$1 / $2" | bc -l; }
# row LABEL INDEX [NOTE]: command INDEX of the last medians call next to command 0
row() {
  printf '  %-30s %8.3f s  %5.2fx (cpu %5.2fx) sha256sum%s\n' "$1" "$(echo "${t[$2]} / 1000000" | bc -l)" \
    "$(ratio "${t[$2]}" "${t[0]}")" "$(ratio "${c[$2]}" "${c[0]}")" "${3:-}"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
verdict() { if (($(echo "$1 <= $2" | bc -l))); then echo "met"; else echo "NOT met"; fi; }

for f in nested compact members; do
  in="$tmp/$f.json"
  size=$(stat -c %s "$in")
  cmds=(-- /usr/bin/sha256sum "$in"
    -- "$openssl" dgst -sha256 "$in"
    -- /bin/sh -c 'cp "$1" "$2" && sync "$2"' sh "$in" "$tmp/copy.json"
    -- "$tool" sign-manifest -key "$tmp/bench.key" -in "$in"
    -- "$tool" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/$f.signed.json")
  [ -n "$old" ] && cmds+=(-- "$old/ferok-plugin" sign-manifest -key "$tmp/bench.key" -in "$in"
    -- "$old/ferok-plugin" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/$f.old.json")
  [ -n "${jq:-}" ] && cmds+=(-- "$jq" -S -c . "$in")
  medians "$runs" "${cmds[@]}"
  mem=$(peak_kib "$tool" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/$f.signed.json")
  echo "== $f.json: $size bytes"
  row "sha256sum" 0
  row "openssl dgst -sha256" 1
  row "cp IN OUT && sync OUT" 2
  row "sign-manifest to stdout" 3 "  $(printf '%.2f' "$(ratio "${t[3]}" "${t[1]}")")x openssl dgst"
  row "sign-manifest -out FILE" 4 \
    "  $(printf '%.2f' "$(ratio "${t[4]}" "$(echo "${t[3]} + ${t[2]}" | bc)")")x (stdout + cp/sync)"
  n=5
  if [ -n "$old" ]; then
    row "old sign-manifest to stdout" 5
    row "old sign-manifest -out FILE" 6
    n=7
  fi
  [ -n "${jq:-}" ] && row "jq -S -c ." "$n"
  printf '  %-30s %8.1f MiB  %.2fx input\n' "peak memory (-out)" \
    "$(echo "$mem / 1024" | bc -l)" "$(echo "$mem * 1024 / $size" | bc -l)"
  # Keep the disk use small: only the signed nested manifest is used later.
  rm -f "$tmp/copy.json" "$tmp/$f.old.json"
  [ "$f" = nested ] || rm -f "$tmp/$f.signed.json"
  limit=1.0
  [ "$f" = members ] && limit=2.0
  echo "  target stdout <= ${limit}x sha256sum: $(verdict "$(ratio "${t[3]}" "${t[0]}")" "$limit");" \
    "-out <= stdout + cp/sync: $(verdict "${t[4]}" "$(echo "${t[3]} + ${t[2]}" | bc)")"
done

# The signed 64 MiB manifest, checked.
signed="$tmp/nested.signed.json"
size=$(stat -c %s "$signed")
cmds=(-- /usr/bin/sha256sum "$signed"
  -- "$build/ferok-verify" manifest -pubkey "$pub" -in "$signed")
[ -n "$old" ] && cmds+=(-- "$old/ferok-verify" manifest -pubkey "$pub" -in "$signed")
medians "$runs" "${cmds[@]}"
echo "== ferok-verify manifest on nested.signed.json: $size bytes"
row "sha256sum" 0
row "ferok-verify manifest" 1
[ -n "$old" ] && row "old ferok-verify manifest" 2
echo "  target <= 1.0x sha256sum: $(verdict "$(ratio "${t[1]}" "${t[0]}")" 1.0)"

# Start-up: many short runs.
# ed25519_pubkey is the floor: one Ed25519 key derived by libcrypto.
cmds=(-- "$build/bench/openssl_version" -- "$tool" pubkey -key "$tmp/bench.key" -- "$build/bench/ed25519_pubkey")
[ -n "$old" ] && cmds+=(-- "$old/ferok-plugin" pubkey -key "$tmp/bench.key")
medians $((runs * 100)) "${cmds[@]}"
startup_row() {
  printf '  %-30s %8.2f ms  %5.2fx (cpu %5.2fx)%s\n' "$1" "$(echo "${t[$2]} / 1000" | bc -l)" \
    "$(ratio "${t[$2]}" "${t[0]}")" "$(ratio "${c[$2]}" "${c[0]}")" "${3:-}"
}
echo "== start-up ($((runs * 100)) runs each)"
printf '  %-30s %8.2f ms\n' "openssl_version" "$(echo "${t[0]} / 1000" | bc -l)"
startup_row "ferok-plugin pubkey" 1 "  $(printf '%.2f' "$(ratio "${t[1]}" "${t[2]}")")x ed25519_pubkey"
startup_row "ed25519_pubkey (floor)" 2
[ -n "$old" ] && startup_row "old ferok-plugin pubkey" 3
echo "  target pubkey <= 1.2x openssl_version: $(verdict "$(ratio "${t[1]}" "${t[0]}")" 1.2)"
