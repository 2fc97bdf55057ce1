#!/usr/bin/env python3
"""Drives the C interface of the shared library from Python's ctypes, as a
service written in Python would: opaque objects and their accessors, no
structure layout, with the signatures bindings/python declares.

usage: ctypes_test.py LIBRARY SIGNED_MANIFEST PUBLIC_KEY_TEXT
"""
import ctypes
import os
import sys


def main():
    # The C interface as the Python package describes it to ctypes: one
    # table of signatures, not a second one here.
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "..", "bindings", "python"))
    from ferok_plugin import _native
    lib = _native.load(sys.argv[1])
    manifest = open(sys.argv[2], "rb").read()
    key_text = sys.argv[3].encode()
    c_size = ctypes.c_size_t
    vp = ctypes.c_void_p

    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    def message_of(p):
        text = ctypes.cast(p, ctypes.c_char_p).value
        lib.ferok_free(p)
        return text.decode() if text is not None else None

    check("version", lib.ferok_version().decode().count("."), 2)
    check("version number", lib.ferok_version_number() // 10000,
          int(lib.ferok_version().decode().split(".")[0]))
    check("reason text", lib.ferok_reason_text(17), b"manifest was changed after signing")

    key = (ctypes.c_uint8 * 32)()
    msg = vp()
    check("parse key", lib.ferok_parse_public_key_text(key_text, len(key_text), key, ctypes.byref(msg)), 0)
    check("bad key", lib.ferok_parse_public_key_text(b"abc", 3, key, ctypes.byref(msg)), 26)
    check("bad key message", message_of(msg),
          "public key text must be the 43 characters of unpadded base64url that pubkey prints")

    options = vp()
    check("options", lib.ferok_verify_options_new(ctypes.byref(options)), 0)
    result = vp()
    check("no namespace", lib.ferok_verify_manifest(manifest, len(manifest), key, options,
                                                    ctypes.byref(result), ctypes.byref(msg)), 27)
    check("no namespace message", message_of(msg),
          "no expected namespace: name the namespace the manifest must belong to, or accept any "
          "namespace explicitly")
    check("empty namespace", lib.ferok_verify_options_set_namespace(options, b"", 0), 27)
    check("namespace", lib.ferok_verify_options_set_namespace(options, b"acme-tools", 10), 0)
    check("verify", lib.ferok_verify_manifest(manifest, len(manifest), key, options,
                                              ctypes.byref(result), ctypes.byref(msg)), 0)
    n = c_size()
    check("key id", ctypes.string_at(lib.ferok_verification_key_id(result, ctypes.byref(n))), b"acme-tools:21fe31dfa154a261")
    check("key id length", n.value, 27)
    check("namespace verified", ctypes.string_at(lib.ferok_verification_namespace(result, None)), b"acme-tools")
    check("payload digest", ctypes.string_at(lib.ferok_verification_payload_sha256(result), 32).hex(),
          "acb795b3f84dd35f5a366ed917165eaee9e63f15087c8f36d304de83e6150f66")
    lib.ferok_verification_free(result)
    changed = manifest.replace(b"Resizes images.", b"Resizes Images.")
    check("changed", lib.ferok_verify_manifest(changed, len(changed), key, options, None,
                                               ctypes.byref(msg)), 17)
    check("changed message", message_of(msg),
          "manifest was changed after signing (payload_sha256 does not match)")
    check("NULL key", lib.ferok_verify_manifest(manifest, len(manifest), None, options, None, None), 27)

    ring = vp()
    check("keyring", lib.ferok_keyring_new(ctypes.byref(ring)), 0)
    other = (ctypes.c_uint8 * 32)(*([0x11] * 32))
    check("add other", lib.ferok_keyring_add(ring, other, None), 0)
    check("add key", lib.ferok_keyring_add(ring, key, None), 0)
    check("by keyring", lib.ferok_verify_manifest_keyring(manifest, len(manifest), ring, options,
                                                          ctypes.byref(result), None), 0)
    check("key index", lib.ferok_verification_key_index(result), 1)
    lib.ferok_verification_free(result)
    lib.ferok_keyring_free(ring)

    peek = vp()
    check("peek", lib.ferok_peek_integrity(manifest, len(manifest), None, ctypes.byref(peek), None), 0)
    check("peeked key id", ctypes.string_at(lib.ferok_integrity_key_id(peek, None)), b"acme-tools:21fe31dfa154a261")
    lib.ferok_integrity_free(peek)

    check("too large", lib.ferok_verify_options_set_max_size(options, 100), 0)
    check("too large verify", lib.ferok_verify_manifest(manifest, len(manifest), key, options, None, None), 1)
    lib.ferok_verify_options_free(options)

    digest = (ctypes.c_uint8 * 32)()
    check("payload digest", lib.ferok_canonical_payload_sha256(manifest, len(manifest), 0, digest, None), 0)
    check("payload digest bytes", bytes(digest).hex(),
          "acb795b3f84dd35f5a366ed917165eaee9e63f15087c8f36d304de83e6150f66")

    ch = vp()
    check("new challenge", lib.ferok_new_challenge(b"acme-tools", 10, key, b"nonce-1", 7,
                                                   ctypes.byref(ch), None), 0)
    blen = c_size()
    raw_p = lib.ferok_challenge_bytes(ch, ctypes.byref(blen))
    raw = ctypes.string_at(raw_p, blen.value)
    check("challenge tag", raw[4:44], b"ferok-market-publisher-key-possession/v1")
    check("issuer data", raw[-7:], b"nonce-1")
    text = ctypes.string_at(lib.ferok_challenge_text(ch, None))
    parsed = vp()
    check("parse text", lib.ferok_parse_challenge_text(text, len(text), ctypes.byref(parsed), None), 0)
    plen = c_size()
    check("parsed bytes", ctypes.string_at(lib.ferok_challenge_bytes(parsed, ctypes.byref(plen)), plen.value), raw)
    lib.ferok_challenge_free(parsed)
    check("bad text", lib.ferok_parse_challenge_text(b"*", 1, ctypes.byref(parsed), None), 23)
    sig = (ctypes.c_uint8 * 64)(*([0x11] * 32 + [0] * 32))
    check("unanswered challenge", lib.ferok_verify_challenge(raw, blen.value, bytes(sig), 64, key, b"acme-tools", 10,
                                                             None, None), 25)
    check("other namespace", lib.ferok_verify_challenge(raw, blen.value, bytes(sig), 64, key, b"acme", 4,
                                                        None, None), 33)
    zero = (ctypes.c_uint8 * 64)()
    check("all-zero answer", lib.ferok_verify_challenge(raw, blen.value, bytes(zero), 64, key, b"acme-tools", 10,
                                                        None, None), 32)
    lib.ferok_challenge_free(ch)

    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("ctypes: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
