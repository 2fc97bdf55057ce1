#!/usr/bin/env python3
"""Drives the C interface of the shared library from Python's ctypes.

usage: ctypes_test.py LIBRARY SIGNED_MANIFEST PUBLIC_KEY_TEXT
"""
import ctypes
import sys


def main():
    lib = ctypes.CDLL(sys.argv[1])
    manifest = open(sys.argv[2], "rb").read()
    key_text = sys.argv[3].encode()

    c_size = ctypes.c_size_t
    u8p = ctypes.POINTER(ctypes.c_uint8)
    msgp = ctypes.POINTER(ctypes.c_char_p)
    lib.ferok_version.restype = ctypes.c_char_p
    lib.ferok_reason_text.restype = ctypes.c_char_p
    lib.ferok_reason_text.argtypes = [ctypes.c_int]
    lib.ferok_free.argtypes = [ctypes.c_void_p]
    lib.ferok_parse_public_key_text.argtypes = [ctypes.c_char_p, c_size, u8p, ctypes.c_void_p]
    lib.ferok_verify_manifest.argtypes = [ctypes.c_char_p, c_size, u8p, ctypes.c_char_p, c_size,
                                          c_size, ctypes.c_char_p, c_size,
                                          ctypes.POINTER(c_size), ctypes.c_void_p]
    lib.ferok_canonical_payload_sha256.argtypes = [ctypes.c_char_p, c_size, c_size, u8p,
                                                   ctypes.c_void_p]

    class Challenge(ctypes.Structure):
        _fields_ = [("bytes", u8p), ("bytes_len", c_size),
                    ("text", ctypes.c_char_p), ("text_len", c_size)]

    lib.ferok_new_challenge.argtypes = [ctypes.c_char_p, c_size, u8p,
                                        ctypes.POINTER(Challenge), ctypes.c_void_p]
    lib.ferok_challenge_free.argtypes = [ctypes.POINTER(Challenge)]
    lib.ferok_verify_challenge.argtypes = [u8p, c_size, u8p, c_size, u8p, ctypes.c_void_p]

    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    def message_of(p):
        text = ctypes.cast(p, ctypes.c_char_p).value
        lib.ferok_free(p)
        return text.decode() if text is not None else None

    check("version", lib.ferok_version().decode().count("."), 2)
    check("reason text", lib.ferok_reason_text(17), b"manifest was changed after signing")

    key = (ctypes.c_uint8 * 32)()
    msg = ctypes.c_void_p()
    check("parse key", lib.ferok_parse_public_key_text(key_text, len(key_text), key,
                                                       ctypes.byref(msg)), 0)
    check("bad key", lib.ferok_parse_public_key_text(b"abc", 3, key, ctypes.byref(msg)), 26)
    check("bad key message", message_of(msg),
          "public key text must be the 43 characters of unpadded base64url that pubkey prints")

    key_id = ctypes.create_string_buffer(64)
    key_id_len = c_size()
    check("verify", lib.ferok_verify_manifest(manifest, len(manifest), key, None, 0, 0, key_id,
                                              len(key_id), ctypes.byref(key_id_len),
                                              ctypes.byref(msg)), 0)
    check("key id", key_id.value, b"acme-tools:21fe31dfa154a261")
    check("key id length", key_id_len.value, 27)
    changed = manifest.replace(b"Resizes images.", b"Resizes Images.")
    check("changed", lib.ferok_verify_manifest(changed, len(changed), key, b"acme-tools", 10, 0,
                                               key_id, len(key_id), None, ctypes.byref(msg)), 17)
    check("changed message", message_of(msg),
          "manifest was changed after signing (payload_sha256 does not match)")
    check("too large", lib.ferok_verify_manifest(manifest, len(manifest), key, None, 0, 100,
                                                 None, 0, None, None), 1)
    check("NULL key", lib.ferok_verify_manifest(manifest, len(manifest), None, None, 0, 0,
                                                None, 0, None, None), 27)

    digest = (ctypes.c_uint8 * 32)()
    check("payload digest", lib.ferok_canonical_payload_sha256(manifest, len(manifest), 0, digest,
                                                               None), 0)
    check("payload digest bytes", bytes(digest).hex(),
          "acb795b3f84dd35f5a366ed917165eaee9e63f15087c8f36d304de83e6150f66")

    ch = Challenge()
    check("new challenge", lib.ferok_new_challenge(b"acme-tools", 10, key, ctypes.byref(ch),
                                                   None), 0)
    raw = ctypes.string_at(ch.bytes, ch.bytes_len)
    check("challenge tag", raw[4:44], b"ferok-market-publisher-key-possession/v1")
    check("challenge text length", ch.text_len, len(ch.text))
    sig = (ctypes.c_uint8 * 64)(*([0x11] * 32 + [0] * 32))
    check("unanswered challenge", lib.ferok_verify_challenge(ch.bytes, ch.bytes_len, sig, 64, key,
                                                             None), 25)
    zero = (ctypes.c_uint8 * 64)()
    check("all-zero answer", lib.ferok_verify_challenge(ch.bytes, ch.bytes_len, zero, 64, key,
                                                        None), 32)
    lib.ferok_challenge_free(ctypes.byref(ch))
    check("freed", ch.text, None)

    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("ctypes: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
