#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is
# missing. Does nothing (and needs no network) when all are there.
# Usage: scripts/deps.sh [extra-package...]
set -euo pipefail

# libp11-kit-dev: the PKCS#11 header; openssh-client, softhsm2 and opensc:
# the tests that sign through a real ssh-agent and a SoftHSM2 token.
# python3-venv, python3-setuptools, python3-wheel, golang-go and pkg-config:
# the language packages of bindings/ (Node.js and npm too, unless a node
# and an npm are already installed, from Debian or elsewhere).
packages=(cmake make g++ libssl-dev openssl libgtest-dev libgmock-dev libbenchmark-dev libp11-kit-dev
  openssh-client softhsm2 opensc python3-venv python3-setuptools python3-wheel golang-go pkg-config "$@")
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
