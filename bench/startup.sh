#!/usr/bin/env bash
# Start-up cost of `ferok-plugin pubkey` next to a trivial program linked to
# libcrypto that prints OpenSSL's version: median of many alternating runs.
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-1000}
cmake --build "$build" --target ferok-plugin openssl_version startup_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/ferok-plugin" keygen -out "$tmp/bench.key" >/dev/null
"$build/bench/startup_bench" "$runs" \
  -- "$build/bench/openssl_version" \
  -- "$build/ferok-plugin" pubkey -key "$tmp/bench.key"
