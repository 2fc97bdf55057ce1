#!/usr/bin/env bash
# Checks the Debian packages of a build folder (made there by
# `cpack -G DEB`) as a distribution would take them, on this machine:
#  - lintian finds no error and no warning in any of the three;
#  - installed together with dpkg -i, they work as the docs say:
#    `ferok-plugin keygen`, `man ferok-plugin`, `pkg-config --libs
#    ferok-plugin`, and the installed C example built with the installed
#    Makefile and run on a manifest the installed ferok-plugin signed; the
#    library is in the loader's cache (libc's ldconfig trigger ran); the
#    commands of the installed examples/README.md, run as written;
#  - dpkg --purge removes them, and the library leaves the cache.
# Needs root (dpkg -i), lintian and man-db. Refuses to run when a ferok
# package is installed already, so that it never removes one it did not
# install.
# Usage: scripts/check_packages.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_packages.sh BUILD_DIR}
debs=("$build"/ferok-plugin_*.deb "$build"/libferok-plugin1_*.deb "$build"/libferok-plugin-dev_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "$deb: no such package (run cpack -G DEB in $build)" >&2; exit 1; }
done
packages=(ferok-plugin libferok-plugin1 libferok-plugin-dev)

echo "== lintian"
# lintian prints one line a finding: "E: package: tag ..." for errors,
# "W: ..." for warnings; either fails the check.
out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1) || true
printf '%s\n' "$out" | grep -v '^running with root privileges' || true
if printf '%s\n' "$out" | grep -q '^[EW]: '; then
  echo "lintian found errors or warnings in the packages (above)" >&2
  exit 1
fi

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "$p is installed already: not touching it" >&2
    exit 1
  fi
done

scratch=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== dpkg -i"
installed=1
dpkg -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; exit 1; }
# (The cache read whole first: grep -q may stop reading it early.)
if ! grep -q 'libferok-plugin[.]so[.]1 ' <<<"$(ldconfig -p)"; then
  echo "libferok-plugin.so.1 is not in the loader's cache after dpkg -i (no ldconfig trigger?)" >&2
  exit 1
fi

echo "== ferok-plugin keygen"
ferok-plugin keygen -out "$scratch/publisher.key" >"$scratch/publisher.pub"
grep -Eqx '[A-Za-z0-9_-]{43}' "$scratch/publisher.pub"

echo "== man ferok-plugin"
MANPAGER=cat man ferok-plugin >"$scratch/man.txt" 2>&1 || { cat "$scratch/man.txt" >&2; exit 1; }
grep -q 'sign-challenge' "$scratch/man.txt"

echo "== pkg-config --libs ferok-plugin"
libs=$(pkg-config --libs ferok-plugin)
echo "$libs"
[[ " $libs " == *" -lferok-plugin "* ]] || { echo "pkg-config --libs ferok-plugin: $libs" >&2; exit 1; }

echo "== the installed C example"
examples=/usr/share/doc/libferok-plugin-dev/examples
make -s -C "$examples/c" OUT="$scratch" >/dev/null
ferok-plugin sign-manifest -key "$scratch/publisher.key" -in "$examples/manifest.json" -out "$scratch/signed.json"
ns=$(sed -n 's/.*"id": *"\([^"]*\)".*/\1/p' "$examples/manifest.json" | head -1)
"$scratch/check-upload" "$ns" "$scratch/signed.json" "$(cat "$scratch/publisher.pub")" | tee "$scratch/out.txt"
grep -Eq "^$ns:[0-9a-f]{16} key 0 sha256 [0-9a-f]{64}\$" "$scratch/out.txt"
lib=$(ldd "$scratch/check-upload" | awk '/libferok-plugin/ {print $3}')
[[ "$lib" == /usr/lib/* ]] || { echo "check-upload loads ${lib:-no} libferok-plugin, not the installed one" >&2; exit 1; }

echo "== the commands of the installed examples/README.md, as written"
sed -n '/^```sh$/,/^```$/p' "$examples/README.md" | sed '1d;$d' >"$scratch/readme.sh"
[ -s "$scratch/readme.sh" ] || { echo "$examples/README.md has no sh block" >&2; exit 1; }
(cd "$scratch" && bash -euo pipefail readme.sh) | tee "$scratch/readme.out"
grep -Eq '^acme-tools:[0-9a-f]{16} key 1 sha256 [0-9a-f]{64}$' "$scratch/readme.out"

echo "== dpkg --purge"
dpkg --purge "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; exit 1; }
installed=0
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "$p is still installed after dpkg --purge" >&2
    exit 1
  fi
done
if [ -e /usr/bin/ferok-plugin ] || grep -q 'libferok-plugin[.]so[.]1 ' <<<"$(ldconfig -p)"; then
  echo "the packages left ferok-plugin or the library behind" >&2
  exit 1
fi
echo "the three packages: lintian clean, installed, used and purged"
