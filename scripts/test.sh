#!/usr/bin/env bash
# Builds everything (release build in ./build) and runs every test: the
# C++ tests (ctest), then the language packages of bindings/ against the
# library installed into a scratch prefix (scripts/check_bindings.sh).
# FEROK_WERROR=1 makes compiler warnings errors; FEROK_CMAKE_ARGS adds
# cmake arguments (e.g. FEROK_CMAKE_ARGS=-DFEROK_BENCH=OFF). The tests and
# benchmarks are switched on whatever an earlier configure of ./build left
# (the Quick start's first command leaves them off), and ctest fails if it
# finds no test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
werror=OFF
if [ "${FEROK_WERROR:-0}" = 1 ]; then werror=ON; fi
# shellcheck disable=SC2086
cmake -S . -B build -DFEROK_WERROR="$werror" -DFEROK_TESTS=ON -DFEROK_BENCH=ON ${FEROK_CMAKE_ARGS:-}
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"
scripts/check_bindings.sh build
