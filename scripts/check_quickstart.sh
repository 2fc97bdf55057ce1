#!/usr/bin/env bash
# Runs the README's Quick start, as a new user would: its first command,
# taken from the README itself, on a fresh clone of this repository's
# HEAD, twice (the second run must work too), then checks that the key
# stayed in the build folder and the source tree is as cloned.
# Usage: scripts/check_quickstart.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$here" "$work/clone"
cd "$work/clone"
# The first line of the first sh block after "## Quick start".
command=$(awk '/^## Quick start/ {q = 1} q && /^```sh$/ {getline; print; exit}' README.md)
if [ -z "$command" ]; then
  echo "check_quickstart: no Quick start command in README.md" >&2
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
if [ -n "$(git status --porcelain)" ]; then
  echo "check_quickstart: the Quick start changed the source tree:" >&2
  git status --porcelain >&2
  exit 1
fi
echo "check_quickstart: the Quick start works twice on a fresh clone"
