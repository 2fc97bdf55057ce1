"""ferok_plugin against the conformance vectors, bad arguments and threads.

The vectors are testdata/vectors of the checkout (FEROK_VECTORS overrides);
the library is found as the package finds it (FEROK_PLUGIN_PREFIX)."""
import json
import os
import threading
import unittest

import ferok_plugin as fp

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.environ.get("FEROK_VECTORS", os.path.join(HERE, "..", "..", "..", "testdata", "vectors"))


def load(name):
    with open(os.path.join(VECTORS, name), encoding="utf-8") as f:
        return json.load(f)


def field(row, name):
    """A byte field given as NAME (UTF-8 text) or NAME_hex, or None."""
    if name in row:
        return row[name].encode("utf-8")
    if name + "_hex" in row:
        return bytes.fromhex(row[name + "_hex"])
    return None


class Vectors(unittest.TestCase):
    def assert_refused(self, call, row):
        with self.assertRaises(fp.Refused) as cm:
            call()
        self.assertEqual(int(cm.exception.code), row["reason_code"])
        self.assertEqual(cm.exception.message.encode("utf-8", "surrogateescape"), field(row, "error"))
        if "reason" in row:
            self.assertEqual(cm.exception.reason, row["reason"])

    def test_verification(self):
        data = load("verification.json")
        for r in data["reasons"]:
            self.assertEqual(fp.reason_text(r["code"]), r["name"])
            self.assertEqual(fp.Reason(r["code"]).value, r["code"])
        for row in data["cases"]:
            with self.subTest(row["name"]):
                key = fp.parse_public_key_text(row["public_key"])
                ns = field(row, "namespace")
                call = lambda: fp.verify_manifest(field(row, "manifest"), key, namespace=ns, any_namespace=ns is None)
                if "key_id" in row:
                    self.assertEqual(call().key_id, row["key_id"])
                else:
                    self.assert_refused(call, row)
        for row in data["public_keys"]:
            with self.subTest(row["name"]):
                call = lambda: fp.parse_public_key_text(field(row, "text"))
                if "public_key_bytes_hex" in row:
                    self.assertEqual(call(), bytes.fromhex(row["public_key_bytes_hex"]))
                else:
                    self.assert_refused(call, row)

    def test_keyring(self):
        for row in load("verification.json")["keyring"]:
            with self.subTest(row["name"]):
                ring = fp.Keyring(fp.parse_public_key_text(t) for t in row["public_keys"])
                ns = field(row, "namespace")
                call = lambda: fp.verify_manifest(field(row, "manifest"), ring, namespace=ns, any_namespace=ns is None)
                if "key_id" in row:
                    v = call()
                    self.assertEqual(v.key_id, row["key_id"])
                    self.assertEqual(v.key_index, row["key_index"])
                    self.assertEqual(v.payload_sha256, bytes.fromhex(row["payload_sha256_hex"]))
                    self.assertEqual(v.public_key, ring[row["key_index"]])
                else:
                    self.assert_refused(call, row)

    def test_peek(self):
        for row in load("verification.json")["peek"]:
            with self.subTest(row["name"]):
                call = lambda: fp.peek_integrity(field(row, "manifest"))
                if "key_id" in row:
                    p = call()
                    self.assertEqual((p.namespace, p.key_id, p.algorithm),
                                     (row["peek_namespace"], row["key_id"], row["algorithm"]))
                else:
                    self.assert_refused(call, row)

    def test_manifests_payload_digests(self):
        for row in load("manifests.json")["cases"]:
            if "output" not in row:
                continue
            with self.subTest(row["name"]):
                signed = field(row, "output")
                self.assertEqual(fp.canonical_payload_sha256(signed).hex(), row["payload_sha256"])
                self.assertEqual(fp.canonical_payload(signed), field(row, "payload"))
                key = fp.parse_public_key_text(row["public_key"])
                v = fp.verify_manifest(signed, key, any_namespace=True)
                self.assertEqual(v.key_id, row["key_id"])
                self.assertEqual(v.payload_sha256.hex(), row["payload_sha256"])

    def test_challenges(self):
        for row in load("challenges.json")["cases"]:
            if "signature" not in row:
                continue
            with self.subTest(row["name"]):
                challenge = fp.parse_challenge_text(row["message"])
                self.assertEqual(challenge, bytes.fromhex(row["challenge_hex"]))
                key = fp.parse_public_key_text(row["public_key"])
                sig = fp.parse_signature_text(row["signature"])
                ns = _field2(challenge)
                if ns:
                    self.assertEqual(fp.verify_challenge(challenge, sig, key, ns), fp.key_id(ns, key))
                    continue
                # sign-challenge answers a challenge for no namespace; a
                # service never checks one: the namespace is required.
                with self.assertRaises(fp.Refused) as cm:
                    fp.verify_challenge(challenge, sig, key, ns)
                self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)

    def test_weak_keys(self):
        data = load("weak_keys.json")
        for row in data["public_keys"]:
            with self.subTest(row["name"]):
                call = lambda: fp.parse_public_key_text(field(row, "text"))
                if "reason_code" in row:
                    self.assert_refused(call, row)
                else:
                    self.assertEqual(call(), bytes.fromhex(row["public_key_hex"]))
        for row in data["manifests"]:
            with self.subTest(row["name"]):
                key = bytes.fromhex(row["public_key_hex"])
                call = lambda: fp.verify_manifest(field(row, "manifest"), key, any_namespace=True)
                if "reason_code" in row:
                    self.assert_refused(call, row)
                else:
                    self.assertEqual(call().key_id, row["key_id"])
        for row in data["challenges"]:
            with self.subTest(row["name"]):
                key = bytes.fromhex(row["public_key_hex"])
                call = lambda: fp.verify_challenge(bytes.fromhex(row["challenge_hex"]),
                                                   bytes.fromhex(row["signature_hex"]), key, "acme-tools")
                if "reason_code" in row:
                    self.assert_refused(call, row)
                else:
                    self.assertEqual(call(), row["key_id"])


def _field2(challenge):
    """The namespace field of a challenge's bytes."""
    n = int.from_bytes(challenge[0:4], "big")
    at = 4 + n
    m = int.from_bytes(challenge[at:at + 4], "big")
    return challenge[at + 4:at + 4 + m]


KEY = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")


class Calls(unittest.TestCase):
    def signed(self):
        for row in load("manifests.json")["cases"]:
            if "output" in row and row["public_key"] == fp.public_key_text(KEY):
                return field(row, "output")
        self.fail("no manifest signed by the RFC 8032 TEST 1 key")

    def test_fail_closed(self):
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(self.signed(), KEY)
        self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(self.signed(), KEY, namespace="")
        self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(self.signed(), fp.Keyring(), namespace="acme-tools")
        self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)

    def test_bad_arguments(self):
        m = self.signed()
        cases = [
            (TypeError, lambda: fp.verify_manifest(None, KEY, namespace="a")),
            (TypeError, lambda: fp.verify_manifest(m, None, namespace="a")),
            (TypeError, lambda: fp.verify_manifest(m, "not bytes", namespace="a")),
            (ValueError, lambda: fp.verify_manifest(m, KEY[:31], namespace="a")),
            (TypeError, lambda: fp.verify_manifest(m, KEY, namespace=5)),
            (TypeError, lambda: fp.verify_manifest(m, KEY, any_namespace="yes")),
            (ValueError, lambda: fp.verify_manifest(m, KEY, namespace="a", max_size=0)),
            (TypeError, lambda: fp.verify_manifest(m, KEY, namespace="a", max_size="1")),
            (TypeError, lambda: fp.parse_public_key_text(None)),
            (TypeError, lambda: fp.key_id(None, KEY)),
            (ValueError, lambda: fp.key_id("a", b"")),
            (TypeError, lambda: fp.new_challenge("a", KEY, issuer_data="text")),
            (ValueError, lambda: fp.new_challenge("a", KEY, issuer_data=b"")),
            (ValueError, lambda: fp.new_challenge("a", KEY, issuer_data=b"x" * 1025)),
            (TypeError, lambda: fp.verify_challenge("text", b"", KEY, "a")),
            (TypeError, lambda: fp.verify_challenge(b"", None, KEY, "a")),
            (TypeError, lambda: fp.Keyring([None])),
            (TypeError, lambda: fp.reason_text("1")),
            (TypeError, lambda: fp.peek_integrity(b"{}", max_size=1.5)),
        ]
        for want, call in cases:
            with self.subTest(want=want):
                self.assertRaises(want, call)
        self.assertEqual(fp.reason_text(2 ** 40), "unknown reason")
        with self.assertRaises(fp.Refused) as cm:
            fp.new_challenge("", KEY)
        self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_challenge(b"", b"", KEY, "")
        self.assertEqual(cm.exception.message, "no expected namespace: name the namespace the challenge was issued for")

    def test_challenge_issuer_data_and_version(self):
        c = fp.new_challenge("acme-tools", KEY, issuer_data=b"nonce-7")
        self.assertTrue(c.bytes.endswith(b"\x00\x00\x00\x07nonce-7"))
        self.assertEqual(fp.parse_challenge_text(c.text), c.bytes)
        self.assertNotEqual(fp.new_challenge("acme-tools", KEY).bytes, fp.new_challenge("acme-tools", KEY).bytes)
        self.assertEqual(fp.library_version().split(".")[0], "1")

    def test_eight_threads(self):
        m = self.signed()
        ring = fp.Keyring([bytes(32 * [0x11]), KEY])
        want = fp.verify_manifest(m, KEY, any_namespace=True)
        changed = m.replace(b"{", b'{"added": "after signing", ', 1)
        failures = []

        def work():
            try:
                for _ in range(50):
                    v = fp.verify_manifest(m, ring, namespace=want.namespace)
                    assert v.key_index == 1 and v.payload_sha256 == want.payload_sha256
                    try:
                        fp.verify_manifest(changed, KEY, namespace=want.namespace)
                        raise AssertionError("a changed manifest verified")
                    except fp.Refused as e:
                        assert e.code == fp.Reason.PAYLOAD_MISMATCH, e
                    assert fp.peek_integrity(m).key_id == want.key_id
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
