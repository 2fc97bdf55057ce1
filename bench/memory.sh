#!/usr/bin/env bash
# Peak resident memory (GNU time, whole process) of `ferok-plugin
# sign-manifest` and `ferok-verify payload` on adversarial 64 MiB inputs and
# on the manifests of bench/sign_manifest.sh, and of `ferok-verify manifest`
# on what sign-manifest wrote for each, as a multiple of the input (for
# verification: of the signed file); then of all three on texts refused
# only at their end.
# Usage: bench/memory.sh [BUILD_DIR] [MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-64}
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
cmake --build "$build" --target ferok-plugin ferok-verify gen_manifest >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/ferok-plugin" keygen -out "$tmp/bench.key" >/dev/null

# Each input is a signable manifest shell around one member "x" whose value
# fills the rest of the size.
python3 - "$tmp" "$((mib << 20))" <<'PY'
import sys
out, size = sys.argv[1], int(sys.argv[2])
head = '{"metadata":{"publisher":{"id":"acme"}},"integrity":{},"x":'
def fill(name, open_, unit, close):
    n = (size - len(head) - len(open_) - len(close) - 1) // len(unit)
    body = (unit * n)[:-1] if unit.endswith(',') else unit * n
    with open(f"{out}/{name}.json", "w") as f:
        f.write(head + open_ + body + close + "}")
fill("zeros", "[", "0,", "]")                  # [0,0,...]: refused
fill("empty-arrays", "[", "[],", "]")          # [[],[],...]
fill("empty-strings", "[", '"",', "]")         # ["","",...]
names = [chr(c) for c in range(0x61, 0x7b)]
unit = "".join('"%s":"",' % c for c in names)
fill("one-byte-names", "{", unit, "}")         # {"a":"","b":"",...} repeating
fill("deep", "[", "[" * 9990 + "0" + "]" * 9990 + ",", "]")  # deep nests, refused
# [[],[],...] under an escaped name
with open(f"{out}/escaped-name.json", "w") as f:
    n = (size - len(head) - 12) // 3
    f.write(head.replace('"x":', '"\\u0078":') + "[" + "[]," * (n - 1) + "[]]}")
# Texts refused only at their end: cut short, and (by the strict reading
# of verification) a name repeated at the end.
with open(f"{out}/cut-short.json", "w") as f:
    f.write(head + "[" + "[]," * ((size - len(head)) // 3))
with open(f"{out}/repeat-at-end.json", "w") as f:
    n = (size - len(head) - 12) // 3
    f.write(head + "[" + "[]," * (n - 1) + '[]],"x":""}')
PY
"$build/bench/gen_manifest" nested $((mib << 20)) >"$tmp/nested.json"
"$build/bench/gen_manifest" compact $((mib << 20)) >"$tmp/compact.json"
"$build/bench/gen_manifest" members 1000000 >"$tmp/members.json"

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

pub=$("$build/ferok-plugin" pubkey -key "$tmp/bench.key")
printf '%-16s %12s  %-28s %-28s %-28s\n' input bytes "sign-manifest -out FILE" "ferok-verify payload" \
  "ferok-verify manifest"
for f in zeros empty-arrays empty-strings one-byte-names deep escaped-name nested compact members; do
  in="$tmp/$f.json"
  size=$(stat -c %s "$in")
  rm -f "$tmp/out.json"
  sign=$(peak_kib "$build/ferok-plugin" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/out.json" || true)
  pay=$(peak_kib "$build/ferok-verify" payload -in "$in" || true)
  ver="-"
  if [ -s "$tmp/out.json" ]; then
    ver=$(peak_kib "$build/ferok-verify" manifest -pubkey "$pub" -in "$tmp/out.json" || true)
    ver=$(printf '%8.1f MiB (%5.2fx)' "$(echo "$ver / 1024" | bc -l)" \
      "$(echo "$ver * 1024 / $(stat -c %s "$tmp/out.json")" | bc -l)")
  fi
  printf '%-16s %12d  %8.1f MiB (%5.2fx)         %8.1f MiB (%5.2fx)         %s\n' "$f" "$size" \
    "$(echo "$sign / 1024" | bc -l)" "$(echo "$sign * 1024 / $size" | bc -l)" \
    "$(echo "$pay / 1024" | bc -l)" "$(echo "$pay * 1024 / $size" | bc -l)" "$ver"
done

# Texts refused only at their end (sign-manifest signs the repeated name,
# the last one winning), each tool reading the text itself.
echo
printf '%-16s %12s  %-28s %-28s %-28s\n' "refused at end" bytes "sign-manifest -out FILE" "ferok-verify payload" \
  "ferok-verify manifest"
for f in cut-short repeat-at-end; do
  in="$tmp/$f.json"
  size=$(stat -c %s "$in")
  sign=$(peak_kib "$build/ferok-plugin" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/out.json" || true)
  pay=$(peak_kib "$build/ferok-verify" payload -in "$in" || true)
  ver=$(peak_kib "$build/ferok-verify" manifest -pubkey "$pub" -in "$in" || true)
  printf '%-16s %12d  %8.1f MiB (%5.2fx)         %8.1f MiB (%5.2fx)         %8.1f MiB (%5.2fx)\n' "$f" "$size" \
    "$(echo "$sign / 1024" | bc -l)" "$(echo "$sign * 1024 / $size" | bc -l)" \
    "$(echo "$pay / 1024" | bc -l)" "$(echo "$pay * 1024 / $size" | bc -l)" \
    "$(echo "$ver / 1024" | bc -l)" "$(echo "$ver * 1024 / $size" | bc -l)"
done
