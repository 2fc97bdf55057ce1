#!/usr/bin/env bash
# Peak resident memory (GNU time, whole process) and time of every way a
# manifest is read, on adversarial inputs of about MIB MiB and on the
# manifests of bench/sign_manifest.sh:
#   sign   ferok-plugin sign-manifest -out FILE
#   pay    ferok-verify payload
#   ver    ferok-verify manifest, on what sign-manifest wrote (or, when it
#          refused, on the input)
#   c-sha  ferok_canonical_payload_sha256 (bench/memory_c.c, the C library)
#   c-ver  ferok_verify_manifest, on the same file as ver
# Memory is a multiple of the file read; time a multiple of sha256sum of
# that file (medians of RUNS runs). With OLD_BUILD_DIR, that build's three
# tools run in turn with these, and their time is shown as a ratio too
# (new / old).
# Usage: bench/memory.sh [BUILD_DIR] [MIB] [RUNS] [OLD_BUILD_DIR]
# SHAPES="deep-unsorted one-name ..." measures only those.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-64}
runs=${3:-3}
old=${4:-}
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
cmake --build "$build" --target ferok-plugin ferok-verify gen_manifest memory_c >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/ferok-plugin" keygen -out "$tmp/bench.key" >/dev/null
pub=$("$build/ferok-plugin" pubkey -key "$tmp/bench.key")

python3 - "$tmp" "$((mib << 20))" <<'PY'
import random, sys
out, size = sys.argv[1], int(sys.argv[2])
random.seed(1)
ns = '"metadata":{"publisher":{"id":"acme"}},"integrity":{}'
def write(name, text):
    with open(f"{out}/{name}.json", "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode("latin-1"))
def member_x(open_, unit, close, n=None):
    head = "{" + ns + ',"x":'
    n = n or (size - len(head) - len(open_) - len(close) - 1) // len(unit)
    body = (unit * n)[:-1] if unit.endswith(",") else unit * n
    return head + open_ + body + close + "}"
def top(names, value='""', extra=""):
    parts = ["{" + ns + extra]
    for n in names:
        parts.append(',"%s":%s' % (n, value))
    return "".join(parts) + "}"
def count(per):
    return size // per
write("zeros", member_x("[", "0,", "]"))                 # [0,0,...]: refused
write("empty-arrays", member_x("[", "[],", "]"))         # [[],[],...]
write("empty-strings", member_x("[", '"",', "]"))        # ["","",...]
write("repeated-names", member_x("{", "".join('"%s":"",' % chr(c) for c in range(0x61, 0x7b)), "}"))
write("deep", member_x("[", "[" * 9990 + "0" + "]" * 9990 + ",", "]"))            # refused
# Its indented text would be terabytes: sign-manifest refuses it.
write("deep-strings", member_x("[", "[" * 9990 + '""' + "]" * 9990 + ",", "]"))
# {"0":"","1":"",...}: short distinct names, out of order.
write("short-names", top(str(i) for i in range(count(10))))
# The same inside a member.
write("short-names-nested", "{" + ns + ',"x":{' + ",".join('"%d":""' % i for i in range(count(10))) + "}}")
# Shuffled four-byte names and one that decodes to a quote.
names = ["%04x" % i for i in range(min(count(10), 65536))]
four = [a + b for a in "abcdefghijklmnopqrstuvwxyz0123456789" for b in names][: count(10)]
random.shuffle(four)
write("shuffled+quote", top(four, extra=',"\\"":""'))
# Shared prefixes of 16, 24 and 40 bytes, shuffled.
for p in (16, 24, 40):
    k = count(p + 12)
    ids = ["p" * p + "%07d" % i for i in range(k)]
    random.shuffle(ids)
    write("prefix-%d" % p, top(ids))
write("sorted-names", top(sorted("n%07d" % i for i in range(count(16)))))
# Names that decode to a quote, a backslash or a control character.
esc = ['\\"%06d\\n' % i for i in range(count(18))]
random.shuffle(esc)
write("escaped-names", top(esc))
# Mostly ill-formed text: every byte 0xFF, and every fifth.
head = ("{" + ns + ',"x":"').encode()
write("ill-formed", head + b"\xff" * (size - len(head) - 2) + b'"}')
write("ill-formed-fifth", head + b"abcd\xff" * ((size - len(head) - 2) // 5) + b'"}')
# Repeated names in an unlucky order: distinct at first, repeats later.
k = count(10) // 8
rep = ["%05d" % i for i in range(k)] * 8
write("repeats-late", top(rep))
# Objects out of order nested in objects out of order.
chain = ""
levels = 9000
for i in range(levels):
    chain += '{"b":'
chain += '""'
for i in range(levels):
    chain += ',"a":"' + "v" * (size // levels // 2) + '"}'
write("unsorted-deep", "{" + ns + ',"x":' + chain + "}")
# Many small objects out of order.
write("small-objects", member_x("[", '{"b":"","a":"","c":{"z":"","y":""}},', "]"))
# Objects 4,990 deep whose names are out of order, side by side.
write("deep-unsorted", member_x("[", '{"b":"","a":' * 4990 + '""' + "}" * 4990 + ",", "]"))
# One name over and over.
write("one-name", member_x("{", '"k":"",', "}"))
# Nests of arrays 200 deep.
write("deep-arrays", member_x("[", "[" * 200 + '""' + "]" * 200 + ",", "]"))
# Objects of 4,096 short members out of order.
write("wide-objects", member_x("[", "{" + ",".join('"%d":""' % i for i in reversed(range(4096))) + "},", "]"))
# Objects of 33 members, two with escaped names of 8 KiB equal but for
# their last byte.
tie = "\\n" * 4000
write("escaped-ties", member_x("[", "{" + "".join('"m%d":"",' % i for i in range(31)) +
                               '"%sb":"","%sa":""},' % (tie, tie), "]"))
PY
"$build/bench/gen_manifest" nested $((mib << 20)) >"$tmp/nested.json"
"$build/bench/gen_manifest" compact $((mib << 20)) >"$tmp/compact.json"
"$build/bench/gen_manifest" members 1000000 >"$tmp/members.json"

# measure FILE CMD...: sets kib (peak) and sec (median wall time).
measure() {
  shift
  /usr/bin/time -o "$tmp/time" -f %M "$@" >/dev/null 2>&1 || true
  kib=$(tail -1 "$tmp/time")
  local times=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$tmp/time" -f %e "$@" >/dev/null 2>&1 || true
    times+=("$(tail -1 "$tmp/time")")
  done
  sec=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
}
cell() { printf '%5.2fx %5.2fx' "$(echo "$1 * 1024 / $2" | bc -l)" "$(echo "$3 / $4" | bc -l)"; }

printf '%-20s %10s' input bytes
for c in sign pay ver c-sha c-ver; do printf '  %-13s' "$c mem time"; done
[ -n "$old" ] && printf '  %s' "new/old time: sign pay ver"
echo
all="zeros empty-arrays empty-strings repeated-names deep deep-strings short-names short-names-nested shuffled+quote
  prefix-16 prefix-24 prefix-40 sorted-names escaped-names ill-formed ill-formed-fifth repeats-late
  unsorted-deep small-objects deep-unsorted one-name deep-arrays wide-objects escaped-ties nested compact members"
for f in ${SHAPES:-$all}; do
  in="$tmp/$f.json"
  size=$(stat -c %s "$in")
  measure "$in" /usr/bin/sha256sum "$in"
  sha=$sec
  [ "$(echo "$sha < 0.01" | bc -l)" = 1 ] && sha=0.01
  rm -f "$tmp/out.json"
  # Signing refuses what would indent into far more than the input.
  measure "$in" "$build/ferok-plugin" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/out.json"
  sign="$kib $sec"
  checked=$in
  [ -s "$tmp/out.json" ] && checked="$tmp/out.json"
  csize=$(stat -c %s "$checked")
  measure "$in" "$build/ferok-verify" payload -in "$in"
  pay="$kib $sec"
  measure "$checked" "$build/ferok-verify" manifest -pubkey "$pub" -in "$checked"
  ver="$kib $sec"
  measure "$in" "$build/bench/memory_c" sha256 "$in"
  csha="$kib $sec"
  measure "$checked" "$build/bench/memory_c" verify "$checked" "$pub"
  cver="$kib $sec"
  printf '%-20s %10d' "$f" "$size"
  read -r k s <<<"$sign"; printf '  %s' "$(cell "$k" "$size" "$s" "$sha")"
  read -r k s <<<"$pay"; printf '  %s' "$(cell "$k" "$size" "$s" "$sha")"
  read -r k s <<<"$ver"; printf '  %s' "$(cell "$k" "$csize" "$s" "$sha")"
  read -r k s <<<"$csha"; printf '  %s' "$(cell "$k" "$size" "$s" "$sha")"
  read -r k s <<<"$cver"; printf '  %s' "$(cell "$k" "$csize" "$s" "$sha")"
  if [ -n "$old" ]; then
    osign=
    # Only what this build signs: the other may write terabytes of what
    # this one refuses.
    if [ "$checked" = "$tmp/out.json" ]; then
      measure "$in" "$old/ferok-plugin" sign-manifest -key "$tmp/bench.key" -in "$in" -out "$tmp/old.json"
      osign=$sec
    fi
    measure "$in" "$old/ferok-verify" payload -in "$in"
    opay=$sec
    measure "$checked" "$old/ferok-verify" manifest -pubkey "$pub" -in "$checked"
    over=$sec
    r() { echo "$1 $2" | awk '{ if ($2 < 0.005) $2 = 0.005; if ($1 < 0.005) $1 = 0.005; printf "%.2f", $1 / $2 }'; }
    rsign=refused
    [ -n "$osign" ] && rsign=$(r "${sign#* }" "$osign")
    printf '  %s %s %s' "$rsign" "$(r "${pay#* }" "$opay")" "$(r "${ver#* }" "$over")"
  fi
  echo
done
