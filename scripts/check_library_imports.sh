#!/usr/bin/env bash
# Checks what libferok-plugin takes from libcrypto: only what verifying
# manifests and challenges and making challenges need (SHA-256, Ed25519
# verification, the public random source, HMAC for the issuer data a
# service seals). Signing, key making, key-file encryption and the private
# random source belong to the tools (internal/crypto/signing.hpp) and must
# not be imported by the library a service links.
# Usage: scripts/check_library_imports.sh LIBRARY   (build/lib/libferok-plugin.so)
set -euo pipefail
lib=${1:?usage: scripts/check_library_imports.sh LIBRARY}

# Every libcrypto function the library may import. A name here that the
# library does not use is fine; one it uses that is missing fails.
allowed="
CRYPTO_memcmp
EVP_Digest
EVP_DigestFinal_ex
EVP_DigestInit_ex
EVP_DigestUpdate
EVP_DigestVerify
EVP_DigestVerifyInit
EVP_DigestVerifyInit_ex
EVP_MAC_CTX_dup
EVP_MAC_CTX_free
EVP_MAC_CTX_new
EVP_MAC_CTX_set_params
EVP_MAC_fetch
EVP_MAC_final
EVP_MAC_free
EVP_MAC_init
EVP_MAC_update
EVP_MD_CTX_free
EVP_MD_CTX_new
EVP_MD_fetch
EVP_MD_free
EVP_PKEY_free
EVP_PKEY_new_raw_public_key
EVP_PKEY_new_raw_public_key_ex
EVP_Q_mac
EVP_sha256
HMAC
OPENSSL_cleanse
OSSL_PARAM_construct_end
OSSL_PARAM_construct_utf8_string
RAND_bytes
"

# The libcrypto imports: undefined dynamic symbols of OpenSSL's versions.
imports=$(nm -D --undefined-only "$lib" | awk '$1 == "U" && $2 ~ /@OPENSSL_/ {sub(/@.*/, "", $2); print $2}' | LC_ALL=C sort -u)
if [ -z "$imports" ]; then
  echo "$lib imports nothing from libcrypto: not the library this checks" >&2
  exit 1
fi
unexpected=$(LC_ALL=C comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' $allowed | LC_ALL=C sort -u))
if [ -n "$unexpected" ]; then
  echo "$lib imports from libcrypto what verification does not need:" >&2
  printf '  %s\n' $unexpected >&2
  echo "signing and key-file code goes in ferok_crypto_signing (internal/crypto/signing.hpp)," \
    "which only the tools link; a new need of the library is added to the list in $0" >&2
  exit 1
fi
echo "$lib imports from libcrypto only:" $imports
