#!/usr/bin/env bash
# Installs the library from a build folder into a scratch prefix and runs
# each language package of bindings/ against that prefix alone, with the
# language's own test runner: Python (pip-installed offline into a venv,
# unittest), Node.js (npm ci, node --test) and Go (go vet, go test -race).
# Each replays testdata/vectors/. Then a stand-in library of major
# version 2 is refused by the Python and Node packages, and each README's
# install commands are run as written (scripts/check_binding_installs.sh).
# Usage: scripts/check_bindings.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${1:?usage: scripts/check_bindings.sh BUILD_DIR}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$prefix/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
export FEROK_VECTORS=$repo/testdata/vectors

echo "== Python: bindings/python, installed with pip (offline) into a venv"
# Debian's own Python; the package's own backend builds it with no download,
# here without build isolation (the README's commands, with it, are run
# below).
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install --quiet --no-index --no-build-isolation "$repo/bindings/python"
(cd "$scratch" && FEROK_PLUGIN_PREFIX=$prefix "$scratch/venv/bin/python" -m unittest discover \
  -s "$repo/bindings/python/tests" -t "$repo/bindings/python/tests")
(cd "$scratch" && FEROK_PLUGIN_PREFIX=$prefix "$scratch/venv/bin/python" -c \
  'import ferok_plugin, sys; assert ferok_plugin.__file__.startswith(sys.prefix), ferok_plugin.__file__')

echo "== Node.js: bindings/node, npm ci, node --test"
cp -r "$repo/bindings/node" "$scratch/node"
rm -rf "$scratch/node/node_modules"
(cd "$scratch/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
(cd "$scratch/node" && FEROK_PLUGIN_PREFIX=$prefix node --test test/)

echo "== Go: bindings/go, go vet and go test -race, through pkg-config"
# A build cache of this run's own: Go reuses a cgo package built against an
# earlier prefix (the flags pkg-config gave then), whatever pkg-config says
# now, and every run's prefix is a new scratch folder.
export GOCACHE=$scratch/go-cache
(cd "$repo/bindings/go" && PKG_CONFIG_PATH=$libdir/pkgconfig LD_LIBRARY_PATH=$libdir go vet ./... &&
  PKG_CONFIG_PATH=$libdir/pkgconfig LD_LIBRARY_PATH=$libdir FEROK_PLUGIN_PREFIX=$prefix go test -count=1 -race ./...)
# cgo guesses the type of a C macro's value, and clang's answers differ
# from gcc's: the package must build with either as CC.
if command -v clang >/dev/null; then
  (cd "$repo/bindings/go" && CC=clang PKG_CONFIG_PATH=$libdir/pkgconfig go vet ./...)
fi
if [ -n "$(cd "$repo/bindings/go" && gofmt -l .)" ]; then
  echo "bindings/go is not gofmt-formatted" >&2
  exit 1
fi

echo "== A library of another major version is refused"
# A stand-in: version 2.0.0, and every other function of the interface (so
# that a Go program linked against the real one loads it) doing nothing.
{
  echo 'const char* ferok_version(void) { return "2.0.0"; }'
  echo 'int ferok_version_number(void) { return 20000; }'
  sed -n 's/^\(ferok_[a-z0-9_]*\)@@.*/\1/p' services/market-service/api/abi/symbols.txt |
    grep -vx 'ferok_version\|ferok_version_number' | sed 's/.*/void &(void) {}/'
} >"$scratch/v2.c"
mkdir -p "$scratch/v2"
cc -shared -fPIC -Wl,--version-script=services/market-service/api/ferok-plugin.map \
  -o "$scratch/v2/libferok-plugin.so.1" "$scratch/v2.c"
cp "$scratch/v2/libferok-plugin.so.1" "$scratch/libferok-plugin.so.2"
# The output is read once the test ends (grep -q in a pipe would end it
# early, by SIGPIPE, as soon as the line is there).
(cd "$repo/bindings/go" && PKG_CONFIG_PATH=$libdir/pkgconfig go test -c -o "$scratch/ferok.test" .)
FEROK_STUB_MAJOR=2 LD_LIBRARY_PATH=$scratch/v2 "$scratch/ferok.test" -test.run AnotherMajorVersion -test.v \
  >"$scratch/v2-go.log" 2>&1 || true
grep -q '^--- PASS: TestAnotherMajorVersionIsRefused' "$scratch/v2-go.log" ||
  { cat "$scratch/v2-go.log" >&2; echo "go: another major version not refused" >&2; exit 1; }
out=$(cd "$scratch" && FEROK_PLUGIN_LIBRARY=$scratch/libferok-plugin.so.2 "$scratch/venv/bin/python" -c \
  'import ferok_plugin as fp
try:
    fp.library_version()
except fp.LibraryNotFound as e:
    print(e)' 2>&1)
[ "$out" = "libferok-plugin 2.0.0 is not of major version 1" ] || { echo "python: $out" >&2; exit 1; }
out=$(cd "$scratch/node" && FEROK_PLUGIN_LIBRARY=$scratch/libferok-plugin.so.2 node -e \
  'try { require(".").libraryVersion(); } catch (e) { console.log(e.message); }' 2>&1)
[ "$out" = "libferok-plugin 2.0.0 is not of major version 1" ] || { echo "node: $out" >&2; exit 1; }

scripts/check_binding_installs.sh "$prefix"
echo "bindings checked against $prefix"
