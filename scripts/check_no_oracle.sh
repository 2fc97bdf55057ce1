#!/usr/bin/env bash
# check_no_oracle.sh FILE...: fails when any FILE (a library or program)
# defines a symbol of the tests' oracle (internal/oracle), whose names all
# lie in an inline namespace called oracle. Run by the test
# shipped_code_has_no_oracle on libferok-plugin (shared and static) and
# the three tools, and, expected to fail, on a test program that has it.
set -euo pipefail
if [ "$#" = 0 ]; then
  echo "usage: $0 FILE..." >&2
  exit 2
fi
found=0
for file in "$@"; do
  # Every symbol table nm can read: the static one, else the dynamic one.
  symbols=$(nm -C --defined-only "$file" 2>/dev/null || nm -C -D --defined-only "$file")
  if hits=$(grep -F '::oracle::' <<<"$symbols"); then
    echo "$file has code of the tests' oracle:" >&2
    head -5 <<<"$hits" >&2
    found=1
  fi
done
exit "$found"
