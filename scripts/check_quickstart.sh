#!/usr/bin/env bash
# Runs the README's Quick start, as a new user would, both commands taken
# from the README itself: the first twice (the second run must work too),
# then checks that the key stayed in the build folder; then the second (the
# test command, scripts/test.sh) after it, and checks that it ran every
# test of the build folder the first one configured with the tests off:
# ctest reported running as many tests as `ctest -N` lists there, and more
# than none. Between the two, the commands of the README's "Manual pages",
# after the first (with HOME a scratch folder): the page is read from the
# clone, and the install puts the tools and their pages where man looks.
# Last, the source tree must be as it was.
# Usage: scripts/check_quickstart.sh [--here]
#   without --here: on a fresh clone of this repository's HEAD, in a
#     temporary folder removed at the end;
#   --here: in this tree, which CI has just cloned (so the test command runs
#     once in CI, not twice), leaving ./build for the steps after it.
# The environment passes to both commands (FEROK_WERROR=1 makes the test
# command's warnings errors).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
work=""
home=$(mktemp -d)
trap 'rm -rf "$log" "$home" ${work:+"$work"}' EXIT
if [ "${1:-}" = --here ]; then
  cd "$here"
else
  work=$(mktemp -d)
  git clone -q "$here" "$work/clone"
  cd "$work/clone"
fi
before=$(git status --porcelain)

# Line n of the first sh block after the heading "## $1".
block() {
  awk -v h="## $1" -v n="$2" '$0 == h {q = 1} q && /^```sh$/ {for (i = 0; i < n; i++) getline; print; exit}' README.md
}
command=$(block "Quick start" 1)
test_command=$(block "Quick start" 2)
if [ -z "$command" ] || [ -z "$test_command" ] || [ "$test_command" = '```' ]; then
  echo "check_quickstart: no Quick start commands in README.md" >&2
  exit 1
fi
for run in first second; do
  echo "check_quickstart: $run run: $command"
  out=$(bash -c "$command")
  echo "$out"
  if ! grep -Eq '^acme-tools:[0-9a-f]{16}$' <<<"$(tail -n 1 <<<"$out")"; then
    echo "check_quickstart: the $run run did not end with the key identifier" >&2
    exit 1
  fi
done
test -f build/publisher.key && test -f build/manifest.signed.json

read_page=$(block "Manual pages" 1)
install_pages=$(block "Manual pages" 2)
echo "check_quickstart: the manual pages: $read_page"
if ! HOME="$home" MANWIDTH=80 bash -c "$read_page" | grep -q 'ferok-plugin keygen'; then
  echo "check_quickstart: the README's command does not show ferok-plugin's manual page" >&2
  exit 1
fi
echo "check_quickstart: the manual pages: $install_pages"
HOME="$home" bash -c "$install_pages"
for f in bin/ferok-plugin bin/ferok-verify bin/ferok-key share/man/man1/ferok-plugin.1 \
  share/man/man1/ferok-verify.1 share/man/man1/ferok-key.1; do
  if [ ! -e "$home/.local/$f" ]; then
    echo "check_quickstart: the README's install command did not install $f" >&2
    exit 1
  fi
done
if [ "$(PATH="$home/.local/bin:/usr/bin:/bin" HOME="$home" man -w ferok-plugin)" != "$home/.local/share/man/man1/ferok-plugin.1" ]; then
  echo "check_quickstart: man does not find the installed page" >&2
  exit 1
fi

echo "check_quickstart: the test command, after the first: $test_command"
bash -c "$test_command" 2>&1 | tee "$log"
# ctest's summary: "100% tests passed, 0 tests failed out of N".
ran=$(sed -n 's/.*tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
listed=$(ctest --test-dir build -N | sed -n 's/^Total Tests: //p')
if [ -z "$ran" ] || [ "$ran" = 0 ] || [ "$ran" != "$listed" ]; then
  echo "check_quickstart: the test command ran ${ran:-no} tests; the build folder has ${listed:-none}" >&2
  exit 1
fi

if [ "$(git status --porcelain)" != "$before" ]; then
  echo "check_quickstart: the Quick start changed the source tree:" >&2
  git status --porcelain >&2
  exit 1
fi
echo "check_quickstart: the first command works twice, then the test command runs all $ran tests"
