#!/usr/bin/env bash
# Checks the shared library's binary interface against the stored one
# (services/market-service/api/abi/):
#  - it exports exactly the C functions of symbols.txt, each with its
#    symbol version, and nothing else;
#  - abidiff (Debian's abigail-tools) finds no change to what is there
#    (a function removed, a parameter or a public type changed) unless the
#    SONAME changed too. Functions added are fine for abidiff, but then
#    symbols.txt and the baseline must be remade (--update) and committed.
# Usage: scripts/check_abi.sh BUILD_DIR [--update]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_abi.sh BUILD_DIR [--update]}
lib=$build/lib/libferok-plugin.so
dir=services/market-service/api/abi
headers=services/market-service/api/include/ferok

exported() {
  # Defined dynamic symbols but the version nodes themselves (type A).
  nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | LC_ALL=C sort
}

if [ "${2:-}" = --update ]; then
  exported >"$dir/symbols.txt"
  abidw --no-show-locs --no-corpus-path --no-comp-dir-path --out-file "$dir/libferok-plugin.abi" "$lib"
  # The source paths, relative to the checkout, so that the file is the same
  # wherever it was made.
  sed -i "s|path='$PWD/|path='|" "$dir/libferok-plugin.abi"
  echo "remade $dir/symbols.txt and $dir/libferok-plugin.abi from $lib"
  exit 0
fi

if ! diff -u "$dir/symbols.txt" <(exported); then
  echo "$lib exports other symbols than $dir/symbols.txt (- stored, + built):" \
    "a function added to <ferok/plugin.h> goes in a new version node of ferok-plugin.map," \
    "then run scripts/check_abi.sh $build --update and commit the result" >&2
  exit 1
fi
if exported | grep -v '^ferok_[a-z0-9_]*@@FEROK_PLUGIN_[0-9.]*$'; then
  echo "$lib exports the symbols above, which are not versioned C functions of the interface" >&2
  exit 1
fi

stored_soname=$(sed -n "s/^<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$dir/libferok-plugin.abi")
built_soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
rc=0
abidiff --headers-dir1 "$headers" --headers-dir2 "$headers" --no-added-syms \
  "$dir/libferok-plugin.abi" "$lib" || rc=$?
if [ "$rc" != 0 ]; then
  if [ "$stored_soname" != "$built_soname" ] && [ $((rc & 3)) = 0 ]; then
    echo "the interface changed with the SONAME ($stored_soname -> $built_soname):" \
      "run scripts/check_abi.sh $build --update and commit the result" >&2
    exit 0
  fi
  echo "abidiff: the binary interface of $built_soname changed (exit $rc, above):" \
    "undo the change, or give the library a new SONAME (the project's major version)" >&2
  exit 1
fi
echo "$built_soname: $(wc -l <"$dir/symbols.txt") exported functions, as stored; abidiff finds no change"
