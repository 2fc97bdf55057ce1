#!/usr/bin/env bash
# Installs the library from a build folder into a scratch prefix, builds
# examples/cpp (find_package) and examples/c (pkg-config) against that
# prefix alone (the C++ one linked both to the shared and to the static
# library), and runs them on manifests signed with the installed
# ferok-plugin: a signed one is accepted, a changed one and one for another
# namespace are refused with their reason codes.
# Usage: scripts/check_examples.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_examples.sh BUILD_DIR}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S examples/cpp -B "$scratch/build-cpp" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$scratch/build-cpp" >/dev/null
make -s -C examples/c PKG_CONFIG_PATH="$prefix/lib/pkgconfig" OUT="$scratch" >/dev/null

# Nothing from the build tree may be used: the programs load the installed
# library (the static one has it linked in).
for program in "$scratch/build-cpp/check-upload" "$scratch/check-upload"; do
  lib=$(ldd "$program" | awk '/libferok-plugin/ {print $3}')
  if [[ "$lib" != "$prefix"/* ]]; then
    echo "$program loads libferok-plugin from ${lib:-nowhere}, not from $prefix" >&2
    exit 1
  fi
done

"$prefix/bin/ferok-plugin" keygen -out "$scratch/publisher.key" >"$scratch/publisher.pub"
pub=$(cat "$scratch/publisher.pub")
"$prefix/bin/ferok-plugin" sign-manifest -key "$scratch/publisher.key" \
  -in services/market-service/cmd/ferok-plugin/testdata/manifest.json -out "$scratch/signed.json"
sed 's/"name": "image-resize"/"name": "image-resized"/' "$scratch/signed.json" >"$scratch/changed.json"
if cmp -s "$scratch/signed.json" "$scratch/changed.json"; then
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
  echo "  $(basename "$(dirname "$program")")/$(basename "$program") -> $out"
}
for program in "$scratch/build-cpp/check-upload" "$scratch/build-cpp/check-upload-static" \
  "$scratch/check-upload"; do
  expect "$program" 0 '^acme-tools:[0-9a-f]{16}$' "$pub" "$scratch/signed.json" acme-tools
  expect "$program" 0 '^acme-tools:[0-9a-f]{16}$' "$pub" "$scratch/signed.json"
  expect "$program" 1 '^refused \(17, ' "$pub" "$scratch/changed.json"
  expect "$program" 1 '^refused \(20, ' "$pub" "$scratch/signed.json" other-namespace
  expect "$program" 1 '^refused \(26, ' "not-a-key" "$scratch/signed.json"
done
echo "examples built against $prefix and checked"
