#!/usr/bin/env bash
# Compiles and runs the EXAMPLES section of every section-3 manual page in
# docs/man, against the library installed from a build folder into a
# scratch prefix: the section's code (what lies between .nf and .fi, roff
# escapes undone) is included into the body of a function of
# docs/man/examples/PAGE.c, which provides the service around it, and the
# program is built as C99 with warnings as errors and AddressSanitizer and
# UBSan, so that an example using memory after releasing it fails.
# Usage: scripts/check_man_examples.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_man_examples.sh BUILD_DIR}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" --component dev >/dev/null
cmake --install "$build" --prefix "$prefix" --component runtime >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
read -r -a flags <<<"$(pkg-config --cflags --libs ferok-plugin) -lcrypto -Wl,-rpath,$prefix/$libdir"

# The arguments each example's program runs with.
args_of() {
  case "$1" in
    ferok_verify_manifest)
      echo services/market-service/api/testdata/manifest.signed-key1.json acme-tools \
        PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw 11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo \
        acme-tools:21fe31dfa154a261 ;;
  esac
}

ran=0
for page in docs/man/*.3; do
  name=$(basename "$page" .3)
  grep -q '^\.SH EXAMPLES' "$page" || continue
  harness=docs/man/examples/$name.c
  [ -f "$harness" ] || { echo "$page has EXAMPLES but no $harness to run them" >&2; exit 1; }
  # The code blocks of the section, roff escapes undone: \& (nothing), \e
  # (a backslash), \- (a hyphen).
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$page" |
    awk '/^\.nf/ {code = 1; next} /^\.fi/ {code = 0; next} code' |
    sed -e 's/\\&//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$scratch/$name.inc"
  [ -s "$scratch/$name.inc" ] || { echo "$page: no code in EXAMPLES" >&2; exit 1; }
  cc -std=c99 -Wall -Wextra -Werror -g -fsanitize=address,undefined -fno-sanitize-recover=all \
    -DEXAMPLE_FILE="\"$scratch/$name.inc\"" -o "$scratch/$name" "$harness" "${flags[@]}"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=detect_leaks=1 "$scratch/$name" $(args_of "$name")
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no manual page has EXAMPLES" >&2; exit 1; }
echo "the EXAMPLES of $ran manual pages compiled and ran"
