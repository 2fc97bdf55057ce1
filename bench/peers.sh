#!/usr/bin/env bash
# ferok-plugin sign-manifest and ferok-verify manifest next to the signing
# tools a publisher could use instead, on the same files: minisign -S/-V,
# signify (signify-openbsd) -S/-V and ssh-keygen -Y sign/verify. The
# commands of one table take turns run by run (bench/startup_bench.cpp);
# each row gives the median wall time and the median of the paired ratios
# against minisign (each run over minisign's run of the same round).
#
# Files: a 2 KiB manifest, where starting the process is most of the work;
# the 64 MiB indented manifest, the same compact, and one object of
# 1,000,000 members (bench/gen_manifest, as bench/sign_manifest.sh makes
# them). Every tool signs to a file or to standard output, which goes to
# /dev/null.
#
# Usage: [PIN=CPU] bench/peers.sh [BUILD_DIR] [RUNS] [SMALL_RUNS]
# With PIN, every command runs on that one processor (taskset -c PIN): on
# a shared machine some processors are slower than others, and more so for
# a tool that goes through more memory than its peer, so that a ratio
# taken on one processor is fairer than one taken on whichever each run
# was given.
# Installs minisign and signify-openbsd with apt-get when they are missing
# (ssh-keygen comes with openssh-client).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
small_runs=${3:-200}

need=()
command -v minisign >/dev/null || need+=(minisign)
command -v signify-openbsd >/dev/null || need+=(signify-openbsd)
command -v ssh-keygen >/dev/null || need+=(openssh-client)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
minisign=$(command -v minisign)
signify=$(command -v signify-openbsd)
sshkeygen=$(command -v ssh-keygen)

cmake --build "$build" --target ferok-plugin ferok-verify gen_manifest startup_bench >/dev/null
tool="$build/ferok-plugin"
verify="$build/ferok-verify"
timer=("$build/bench/startup_bench")
if [ -n "${PIN:-}" ]; then timer=(taskset -c "$PIN" "${timer[@]}"); fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The keys, none with a passphrase.
"$tool" keygen -out "$tmp/ferok.key" >/dev/null
pub=$("$tool" pubkey -key "$tmp/ferok.key")
"$minisign" -G -W -p "$tmp/mini.pub" -s "$tmp/mini.sec" >/dev/null
"$signify" -G -n -p "$tmp/signify.pub" -s "$tmp/signify.sec"
"$sshkeygen" -q -t ed25519 -N '' -f "$tmp/ssh.key"
echo "bench $(cat "$tmp/ssh.key.pub")" >"$tmp/allowed_signers"

"$build/bench/gen_manifest" nested 800 >"$tmp/small.json"
"$build/bench/gen_manifest" nested $((64 << 20)) >"$tmp/nested.json"
"$build/bench/gen_manifest" compact $((64 << 20)) >"$tmp/compact.json"
"$build/bench/gen_manifest" members 1000000 >"$tmp/members.json"

# table TITLE RUNS -- cmd args... -- ...: the commands' rows, the first
# (minisign's) the base of the paired ratios.
table() {
  local title=$1 n=$2
  shift 2
  echo "  $title"
  "${timer[@]}" "$n" "$@" | awk '{
    for (i = 1; i < NF; i++) { if ($i == "median") m = $(i + 1); if ($i == "paired") p = $(i + 1) }
    name = $1; sub(".*/", "", name)
    printf "    %-18s %10.3f ms  %6.2fx minisign\n", name, m / 1000, p
  }'
}

for f in small nested compact members; do
  in="$tmp/$f.json"
  n=$runs
  [ "$f" = small ] && n=$small_runs
  # Signatures made once for the verifications.
  "$tool" sign-manifest -key "$tmp/ferok.key" -in "$in" >"$tmp/$f.signed.json"
  "$minisign" -S -s "$tmp/mini.sec" -m "$in" -x "$tmp/$f.minisig" >/dev/null
  "$signify" -S -s "$tmp/signify.sec" -m "$in" -x "$tmp/$f.sig"
  "$sshkeygen" -Y sign -f "$tmp/ssh.key" -n file <"$in" >"$tmp/$f.sshsig" 2>/dev/null
  echo "== $f.json: $(stat -c %s "$in") bytes (signed manifest: $(stat -c %s "$tmp/$f.signed.json"))"
  table "sign" "$n" \
    -- "$minisign" -S -s "$tmp/mini.sec" -m "$in" -x "$tmp/out.minisig" \
    -- "$tool" sign-manifest -key "$tmp/ferok.key" -in "$in" \
    -- "$signify" -S -s "$tmp/signify.sec" -m "$in" -x "$tmp/out.sig" \
    -- "$sshkeygen" -Y sign -f "$tmp/ssh.key" -n file "<" "$in"
  # ferok-verify checks the signed manifest, which may be larger than the
  # input (the indented text of a compact one), and past its size limit.
  ours=(-- "$verify" manifest -pubkey "$pub" -in "$tmp/$f.signed.json" -namespace bench-publisher)
  if ! "${ours[@]:1}" >/dev/null 2>"$tmp/refused"; then
    echo "    (ferok-verify left out: $(cat "$tmp/refused"))"
    ours=()
  fi
  table "verify" "$n" \
    -- "$minisign" -V -q -p "$tmp/mini.pub" -m "$in" -x "$tmp/$f.minisig" \
    "${ours[@]}" \
    -- "$signify" -V -q -p "$tmp/signify.pub" -m "$in" -x "$tmp/$f.sig" \
    -- "$sshkeygen" -Y verify -f "$tmp/allowed_signers" -I bench -n file -s "$tmp/$f.sshsig" "<" "$in"
done
