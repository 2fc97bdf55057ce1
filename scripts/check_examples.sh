#!/usr/bin/env bash
# Installs the library from a build folder into a scratch prefix, builds the
# examples installed with it (share/doc/libferok-plugin-dev/examples:
# examples/cpp with find_package as C++17, a standard other than the
# library's; examples/c with pkg-config as C99, also with --static) against
# that prefix alone, and runs them on manifests and challenges the
# installed ferok-plugin signed: rotation across two keys (each manifest
# verified by a keyring and the key that signed it named), the integrity
# peek, a refused change and namespace, a key no longer registered, and a
# challenge round trip.
# Usage: scripts/check_examples.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_examples.sh BUILD_DIR}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
examples=$prefix/share/doc/libferok-plugin-dev/examples
for f in c/check_upload.c c/challenge.c c/Makefile cpp/CMakeLists.txt cpp/check_upload.cpp cpp/challenge.cpp; do
  [ -f "$examples/$f" ] || { echo "$examples/$f is not installed" >&2; exit 1; }
done

cmake -S "$examples/cpp" -B "$scratch/build-cpp" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_STANDARD=17 >/dev/null
cmake --build "$scratch/build-cpp" >/dev/null
make -s -C "$examples/c" PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" OUT="$scratch" >/dev/null

# Nothing from the build tree may be used: the programs load the installed
# library, and the static ones have it linked in and load none.
for program in "$scratch/build-cpp/check-upload" "$scratch/build-cpp/challenge" "$scratch/check-upload" \
  "$scratch/challenge"; do
  lib=$(ldd "$program" | awk '/libferok-plugin/ {print $3}')
  if [[ "$lib" != "$prefix/$libdir"/* ]]; then
    echo "$program loads libferok-plugin from ${lib:-nowhere}, not from $prefix/$libdir" >&2
    exit 1
  fi
done
for program in "$scratch/build-cpp/check-upload-static" "$scratch/check-upload-static"; do
  if ldd "$program" | grep -q libferok-plugin; then
    echo "$program loads libferok-plugin, but was linked with the static library" >&2
    exit 1
  fi
done

plugin=$prefix/bin/ferok-plugin
"$plugin" keygen -out "$scratch/old.key" >"$scratch/old.pub"
"$plugin" keygen -out "$scratch/new.key" >"$scratch/new.pub"
old=$(cat "$scratch/old.pub")
new=$(cat "$scratch/new.pub")
manifest=services/market-service/cmd/ferok-plugin/testdata/manifest.json
"$plugin" sign-manifest -key "$scratch/old.key" -in "$manifest" -out "$scratch/old.json"
"$plugin" sign-manifest -key "$scratch/new.key" -in "$manifest" -out "$scratch/new.json"
sed 's/"name": "image-resize"/"name": "image-resized"/' "$scratch/new.json" >"$scratch/changed.json"
if cmp -s "$scratch/new.json" "$scratch/changed.json"; then
  echo "the test manifest has no name to change" >&2
  exit 1
fi

# expect PROGRAM STATUS OUTPUT-PATTERN ARGS...
expect() {
  local program=$1 status=$2 pattern=$3
  shift 3
  local out rc=0
  out=$("$program" "$@" 2>&1) || rc=$?
  if [[ $rc != "$status" || ! "$out" =~ $pattern ]]; then
    echo "$program $*: exit $rc, output: $out (wanted exit $status and /$pattern/)" >&2
    exit 1
  fi
  echo "  $(basename "$(dirname "$program")")/$(basename "$program") -> ${out//$'\n'/ | }"
}
id='acme-tools:[0-9a-f]{16}'
for program in "$scratch/build-cpp/check-upload" "$scratch/build-cpp/check-upload-static" \
  "$scratch/check-upload" "$scratch/check-upload-static"; do
  expect "$program" 0 "^names $id \(Ed25519\)"$'\n'"$id key 0 sha256 [0-9a-f]{64}\$" \
    acme-tools "$scratch/old.json" "$old" "$new"
  expect "$program" 0 "$id key 1 sha256 [0-9a-f]{64}\$" acme-tools "$scratch/new.json" "$old" "$new"
  expect "$program" 1 'refused \(15, ' acme-tools "$scratch/old.json" "$new"
  expect "$program" 1 'refused \(17, ' acme-tools "$scratch/changed.json" "$old" "$new"
  expect "$program" 1 'refused \(20, ' other-namespace "$scratch/new.json" "$old" "$new"
  expect "$program" 1 'refused \(27, ' "" "$scratch/new.json" "$old" "$new"
  expect "$program" 1 '^refused \(26, ' acme-tools "$scratch/new.json" "not-a-key"
done
for program in "$scratch/build-cpp/challenge" "$scratch/challenge"; do
  text=$("$program" issue acme-tools "$old")
  answer=$("$plugin" sign-challenge -key "$scratch/old.key" -message "$text")
  expect "$program" 0 "^$id\$" check acme-tools "$old" "$text" "$answer"
  expect "$program" 1 '^refused \(33, ' check acme-toolz "$old" "$text" "$answer"
  expect "$program" 1 '^refused \(22, ' check acme-tools "$new" "$text" "$answer"
  expect "$program" 1 '^refused \(23, ' check acme-tools "$old" "not*text" "$answer"
done
echo "examples built against $prefix and checked"
