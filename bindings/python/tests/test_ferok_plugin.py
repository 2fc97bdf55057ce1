"""ferok_plugin against the conformance vectors, bad arguments and threads.

The vectors are testdata/vectors of the checkout (FEROK_VECTORS overrides);
the library is found as the package finds it (FEROK_PLUGIN_PREFIX)."""
import copy
import gc
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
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
            self.assertEqual(fp.Reason(r["code"]).name, r["symbol"])
            self.assertEqual(fp.Reason(r["code"]).reason_class.name.lower(), r["class"])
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
            (ValueError, lambda: fp.verify_manifest(m, KEY, namespace="a", max_size=-1)),
            (TypeError, lambda: fp.verify_manifest(m, KEY, namespace="a", max_size="1")),
            (TypeError, lambda: fp.parse_public_key_text(None)),
            (TypeError, lambda: fp.key_id(None, KEY)),
            (ValueError, lambda: fp.key_id("a", b"")),
            (TypeError, lambda: fp.new_challenge("a", KEY, issuer_data="text")),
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


def keyring_row(name):
    return next(r for r in load("verification.json")["keyring"] if r["name"] == name)


OLD_KEY_TEXT = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"
NEW_KEY_TEXT = "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw"


class Rules(unittest.TestCase):
    """The rules every layer gives one meaning (docs/integrator.md)."""

    def setUp(self):
        self.m = Calls.signed(self)

    def refused(self, call, reason, message=None):
        with self.assertRaises(fp.Refused) as cm:
            call()
        self.assertEqual(cm.exception.code, reason)
        # The caller's errors are ValueErrors, as the table has it; what an
        # upload or an answer holds is not.
        self.assertEqual(isinstance(cm.exception, ValueError), reason == fp.Reason.INVALID_ARGUMENT)
        if message is not None:
            self.assertEqual(cm.exception.message, message)

    def test_namespace(self):
        both = ("both an expected namespace and any namespace: name the namespace the manifest must belong to, "
                "or accept any namespace, not both")
        ring = fp.Keyring([KEY])
        for key in (KEY, ring):
            with self.subTest(key=type(key).__name__):
                # An expected namespace with any namespace: a contradiction.
                self.refused(lambda: fp.verify_manifest(self.m, key, namespace="acme", any_namespace=True),
                             fp.Reason.INVALID_ARGUMENT, both)
                self.refused(lambda: fp.verify_manifest(self.m, key, namespace="acme-tools", any_namespace=True),
                             fp.Reason.INVALID_ARGUMENT, both)
                # An empty namespace is a missing one: refused alone, any
                # namespace with any_namespace.
                self.refused(lambda: fp.verify_manifest(self.m, key, namespace=""), fp.Reason.INVALID_ARGUMENT)
                self.refused(lambda: fp.verify_manifest(self.m, key, namespace=b""), fp.Reason.INVALID_ARGUMENT)
                self.refused(lambda: fp.verify_manifest(self.m, key), fp.Reason.INVALID_ARGUMENT)
                self.assertEqual(fp.verify_manifest(self.m, key, namespace="", any_namespace=True).namespace,
                                 "acme")
                self.refused(lambda: fp.verify_manifest(self.m, key, namespace="acme-tools"),
                             fp.Reason.NAMESPACE_NOT_EXPECTED)

    def test_size_limit_zero_is_the_default(self):
        for size in (None, 0):
            with self.subTest(max_size=size):
                self.assertEqual(fp.verify_manifest(self.m, KEY, namespace="acme", max_size=size).key_index, 0)
                self.assertEqual(len(fp.canonical_payload_sha256(self.m, max_size=size)), 32)
                self.assertTrue(fp.canonical_payload(self.m, max_size=size))
                self.assertEqual(fp.peek_integrity(self.m, max_size=size).namespace, "acme")
        self.refused(lambda: fp.verify_manifest(self.m, KEY, namespace="acme", max_size=10), fp.Reason.TOO_LARGE)
        self.refused(lambda: fp.canonical_payload(self.m, max_size=10), fp.Reason.TOO_LARGE)
        for call in (lambda: fp.verify_manifest(self.m, KEY, namespace="acme", max_size=-1),
                     lambda: fp.canonical_payload(self.m, max_size=-1),
                     lambda: fp.canonical_payload_sha256(self.m, max_size=-1),
                     lambda: fp.peek_integrity(self.m, max_size=-1)):
            self.assertRaises(ValueError, call)

    def test_issuer_data_empty_or_absent_is_random(self):
        made = [fp.new_challenge("acme-tools", KEY, issuer_data=d).bytes for d in (None, b"", bytearray(), None)]
        self.assertEqual(len(set(made)), len(made))
        plain = fp.new_challenge("acme-tools", KEY, issuer_data=b"n").bytes
        for c in made:
            # The same fields, then 32 random bytes where the one byte was.
            self.assertEqual(c[:len(plain) - 5], plain[:-5])
            self.assertEqual(c[len(plain) - 5:len(plain) - 1], (32).to_bytes(4, "big"))
            self.assertEqual(len(c), len(plain) + 31)
        self.assertRaises(ValueError, lambda: fp.new_challenge("acme-tools", KEY, issuer_data=b"x" * 1025))

    def test_what_an_answer_holds_is_refused(self):
        c = fp.new_challenge("acme-tools", KEY).bytes
        malformed = fp.Reason.MALFORMED_CHALLENGE_SIGNATURE
        self.refused(lambda: fp.verify_challenge(c, bytes(63), KEY, "acme-tools"), malformed,
                     "challenge signature must be 64 bytes")
        self.refused(lambda: fp.verify_challenge(c, b"", KEY, "acme-tools"), malformed)
        self.refused(lambda: fp.parse_signature_text("A" * 85), malformed)
        self.refused(lambda: fp.parse_signature_text("not base64!"), malformed)
        self.refused(lambda: fp.parse_challenge_text("not base64!"), fp.Reason.CHALLENGE_TEXT_INVALID)
        self.refused(lambda: fp.verify_challenge(b"\x00" * 7, bytes(64), KEY, "acme-tools"), fp.Reason.NOT_A_CHALLENGE)
        # What the service passes, impossible: the language's errors.
        for want, call in ((ValueError, lambda: fp.verify_challenge(c, bytes(64), KEY[:31], "acme-tools")),
                           (TypeError, lambda: fp.verify_challenge(c, "sig", KEY, "acme-tools")),
                           (TypeError, lambda: fp.verify_challenge(c, bytes(64), KEY, None)),
                           (ValueError, lambda: fp.Keyring([KEY + b"\x00"])),
                           (ValueError, lambda: fp.new_sealed_challenge("acme-tools", KEY, bytes(31), 0)),
                           (TypeError, lambda: fp.new_sealed_challenge("acme-tools", KEY, bytes(32), 1.5)),
                           (TypeError, lambda: fp.new_sealed_challenge("acme-tools", KEY, bytes(32), True)),
                           (ValueError, lambda: fp.new_sealed_challenge("acme-tools", KEY, bytes(32), 2 ** 63)),
                           (ValueError, lambda: fp.verify_sealed_challenge(c, bytes(64), KEY, "a", b"short")),
                           (TypeError, lambda: fp.verify_sealed_challenge(c, bytes(64), KEY, "a", bytes(32), "now"))):
            with self.subTest(want=want):
                self.assertRaises(want, call)


class Offsets(unittest.TestCase):
    """Where a refusal of the strict reading was met: the library's byte
    offset, the same through a key, a keyring and a peek."""

    def test_the_place_of_a_refusal(self):
        m = Calls.signed(self)
        cut = m.rstrip()[:-1]  # the closing brace gone: it ends too soon
        cases = [
            # name, manifest, reason, offset (None: no place)
            ("cut short", cut, fp.Reason.SYNTAX, len(cut)),
            ("cut after 10 bytes", m[:10], fp.Reason.SYNTAX, 10),
            ("empty", b"", fp.Reason.SYNTAX, 0),
            ("not JSON", b'{"a" 1}', fp.Reason.SYNTAX, 5),                           # the 1
            ("a name twice", b'{"a":"x",\n"a":"y"}', fp.Reason.DUPLICATE_NAME, 10),  # the second's quote
            ("a bad byte", b'{"a":"x\xff"}', fp.Reason.INVALID_UTF8, 7),             # the 0xff
            ("a lone surrogate", b'{"a":"\\udc00"}', fp.Reason.LONE_SURROGATE, 6),  # its backslash
            ("text after the value", b'{"a":"x"}  x', fp.Reason.TRAILING_DATA, 11),  # the x
            ("not an object", b"[]", fp.Reason.NOT_AN_OBJECT, None),
            ("changed after signing", m.replace(b"{", b'{"added": "after signing", ', 1),
             fp.Reason.PAYLOAD_MISMATCH, None),
        ]
        ring = fp.Keyring([KEY])
        for name, manifest, reason, offset in cases:
            for via, call in (("key", lambda: fp.verify_manifest(manifest, KEY, namespace="acme")),
                              ("keyring", lambda: fp.verify_manifest(manifest, ring, namespace="acme"))):
                with self.subTest(name, via=via):
                    with self.assertRaises(fp.Refused) as cm:
                        call()
                    self.assertEqual((cm.exception.code, cm.exception.offset), (reason, offset))
            if offset is not None:
                with self.subTest(name, via="peek"):
                    with self.assertRaises(fp.Refused) as cm:
                        fp.peek_integrity(manifest)
                    self.assertEqual((cm.exception.code, cm.exception.offset), (reason, offset))
        # The place does not change the message: it is the one the
        # vectors hold, the offset beside it.
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(b'{"a":"x"}  x', KEY, namespace="acme")
        self.assertEqual(str(cm.exception), f"{cm.exception.reason} (4): {cm.exception.message}")

    def test_no_place(self):
        m = Calls.signed(self)
        self.assertEqual(fp.verify_manifest(m, KEY, namespace="acme").key_index, 0)
        self.assertEqual(fp.peek_integrity(m).namespace, "acme")
        for name, call in (
                ("too large", lambda: fp.verify_manifest(m, KEY, namespace="acme", max_size=10)),
                ("another namespace", lambda: fp.verify_manifest(m, KEY, namespace="acme-tools")),
                ("no namespace", lambda: fp.verify_manifest(b"{", KEY)),
                ("an empty keyring", lambda: fp.verify_manifest(b"{", fp.Keyring(), namespace="acme")),
                ("another key", lambda: fp.verify_manifest(m, fp.parse_public_key_text(NEW_KEY_TEXT), namespace="acme")),
                ("a key's text", lambda: fp.parse_public_key_text("{")),
                ("a peek too large", lambda: fp.peek_integrity(m, max_size=10))):
            with self.subTest(name):
                with self.assertRaises(fp.Refused) as cm:
                    call()
                self.assertIsNone(cm.exception.offset)
        # A refusal made by hand has none unless given one.
        self.assertIsNone(fp.Refused(fp.Reason.SYNTAX, "x").offset)
        self.assertEqual(fp.Refused(fp.Reason.SYNTAX, "x", 3).offset, 3)


class Lookups(unittest.TestCase):
    """verify_manifest_lookup: the key the caller's lookup finds for the
    manifest's key identifier, asked at most once, where the key is picked."""

    def setUp(self):
        self.m = Calls.signed(self)
        self.kid = fp.key_id("acme", KEY)

    def verify(self, manifest, answer, namespace="acme", **options):
        """verify_manifest_lookup with a lookup answering answer (raising
        it when it is an exception); returns the result or the refusal,
        and what the lookup was asked."""
        asked = []

        def lookup(key_id, ns):
            asked.append((key_id, ns))
            if isinstance(answer, BaseException):
                raise answer
            return answer

        try:
            return fp.verify_manifest_lookup(manifest, lookup, namespace=namespace, **options), asked
        except fp.Refused as e:
            return e, asked

    def test_the_key_found_and_the_refusals(self):
        m = self.m
        weak = bytes.fromhex(load("weak_keys.json")["public_keys"][0]["public_key_hex"])
        store_down = ConnectionError("the key store is down")
        cut = m.rstrip()[:-1]
        changed = m.replace(b"{", b'{"added": "after signing", ', 1)
        unsupported = m.replace(b'"Ed25519"', b'"Ed448"', 1)
        same = "as verify_manifest with the key"  # its reason, message and offset
        cases = [
            # name, manifest, expected namespace, what the lookup answers,
            # the reason (None: verified), the message, asked or not
            ("the key registered", m, "acme", KEY, None, None, True),
            ("the key as a bytearray", m, "acme", bytearray(KEY), None, None, True),
            ("the key as a memoryview", m, "acme", memoryview(KEY), None, None, True),
            ("no key registered", m, "acme", None, fp.Reason.WRONG_KEY,
             "manifest was signed with a key the lookup does not know (no public key for integrity.key_id)", True),
            ("the store failing", m, "acme", store_down, fp.Reason.INTERNAL, "the key lookup failed", True),
            ("a key of 31 bytes", m, "acme", KEY[:31], fp.Reason.INTERNAL,
             "the key lookup failed: it returned 31 bytes, not 32", True),
            ("a key of 33 bytes", m, "acme", KEY + b"\0", fp.Reason.INTERNAL,
             "the key lookup failed: it returned 33 bytes, not 32", True),
            ("the key's text", m, "acme", fp.public_key_text(KEY), fp.Reason.INTERNAL,
             "the key lookup failed: it returned str, not 32 bytes or None", True),
            ("False", m, "acme", False, fp.Reason.INTERNAL,
             "the key lookup failed: it returned bool, not 32 bytes or None", True),
            ("a weak key", m, "acme", weak, fp.Reason.WEAK_PUBLIC_KEY,
             "public key is of small order: no signature by it proves anything", True),
            ("a key of another identifier", m, "acme", fp.parse_public_key_text(NEW_KEY_TEXT), fp.Reason.WRONG_KEY,
             "manifest was signed with another key (integrity.key_id does not match the public key)", True),
            ("changed after signing", changed, "acme", KEY, fp.Reason.PAYLOAD_MISMATCH, same, True),
            # Refused before the key is picked: the lookup is not asked.
            ("cut short", cut, "acme", KEY, fp.Reason.SYNTAX, same, False),
            ("a name twice", b'{"a":"x",\n"a":"y"}', "acme", KEY, fp.Reason.DUPLICATE_NAME, same, False),
            ("a bad byte", b'{"a":"x\xff"}', "acme", KEY, fp.Reason.INVALID_UTF8, same, False),
            ("another namespace", m, "acme-tools", KEY, fp.Reason.NAMESPACE_NOT_EXPECTED,
             'manifest belongs to another namespace (metadata.publisher.id is "acme", expected "acme-tools")', False),
            ("another algorithm", unsupported, "acme", KEY, fp.Reason.UNSUPPORTED_ALGORITHM, same, False),
            ("no expected namespace", m, None, KEY, fp.Reason.INVALID_ARGUMENT, same, False),
        ]
        for name, manifest, ns, answer, reason, message, asked in cases:
            with self.subTest(name):
                got, calls = self.verify(manifest, answer, namespace=ns)
                self.assertEqual(calls, [(self.kid, "acme")] if asked else [])
                if reason is None:
                    want = fp.verify_manifest(manifest, KEY, namespace="acme")
                    self.assertEqual(got, want)
                    self.assertEqual((got.key_index, got.public_key), (0, KEY))
                    continue
                self.assertIsInstance(got, fp.Refused)
                if message is same:
                    with self.assertRaises(fp.Refused) as cm:
                        fp.verify_manifest(manifest, KEY, namespace=ns)
                    want = cm.exception
                    self.assertEqual((got.code, got.message, got.offset), (want.code, want.message, want.offset))
                    if reason in (fp.Reason.SYNTAX, fp.Reason.DUPLICATE_NAME, fp.Reason.INVALID_UTF8):
                        self.assertIsNotNone(got.offset)
                else:
                    self.assertEqual((got.code, got.message, got.offset), (reason, message, None))
                self.assertEqual(got.code, reason)
                self.assertIs(got.__cause__, store_down if answer is store_down else None)
                self.assertEqual(isinstance(got, ValueError), reason == fp.Reason.INVALID_ARGUMENT)
        # A lookup failing is the library's class, what the service answers 5xx.
        got, _ = self.verify(m, store_down)
        self.assertIs(got.reason_class, fp.ReasonClass.LIBRARY)

    def test_the_options(self):
        # Any namespace: the lookup is asked in the manifest's own.
        v, calls = self.verify(self.m, KEY, namespace=None, any_namespace=True)
        self.assertEqual((v.namespace, calls), ("acme", [(self.kid, "acme")]))
        got, calls = self.verify(self.m, KEY, max_size=10)
        self.assertEqual((got.code, calls), (fp.Reason.TOO_LARGE, []))
        got, calls = self.verify(self.m, KEY, any_namespace=True)
        self.assertEqual((got.code, calls), (fp.Reason.INVALID_ARGUMENT, []))
        # Keys of the rotation: each manifest asks for its own key.
        old, new = fp.parse_public_key_text(OLD_KEY_TEXT), fp.parse_public_key_text(NEW_KEY_TEXT)
        registered = {fp.key_id("acme-tools", k): k for k in (old, new)}
        for name, key in (("the old key's manifest, old and new keys", old),
                          ("the new key's manifest, old and new keys", new)):
            with self.subTest(name):
                asked = []
                v = fp.verify_manifest_lookup(field(keyring_row(name), "manifest"),
                                              lambda kid, ns: asked.append(kid) or registered.get(kid),
                                              namespace="acme-tools")
                self.assertEqual((v.public_key, asked), (key, [fp.key_id("acme-tools", key)]))

    def test_what_cannot_cross_the_library(self):
        # Not an Exception: raised as it is, not as a refusal.
        with self.assertRaises(KeyboardInterrupt):
            self.verify(self.m, KeyboardInterrupt())
        # A refusal raised by the lookup is its failure, the cause.
        inner = fp.Refused(fp.Reason.WRONG_KEY, "from the lookup")
        got, _ = self.verify(self.m, inner)
        self.assertEqual((got.code, got.message), (fp.Reason.INTERNAL, "the key lookup failed"))
        self.assertIs(got.__cause__, inner)
        # What the service passes that can never be right.
        for want, call in ((TypeError, lambda: fp.verify_manifest_lookup(self.m, KEY, namespace="acme")),
                           (TypeError, lambda: fp.verify_manifest_lookup(self.m, None, namespace="acme")),
                           (TypeError, lambda: fp.verify_manifest_lookup(None, lambda k, n: KEY, namespace="acme")),
                           (ValueError, lambda: fp.verify_manifest_lookup(self.m, lambda k, n: KEY, namespace="acme",
                                                                          max_size=-1))):
            with self.subTest(want=want):
                self.assertRaises(want, call)

    def test_eight_threads(self):
        old_m = field(keyring_row("the old key's manifest, old and new keys"), "manifest")
        old = fp.parse_public_key_text(OLD_KEY_TEXT)
        failures = []

        def work(i):
            try:
                for _ in range(50):
                    if i % 2:
                        v, calls = self.verify(self.m, KEY)
                        assert (v.public_key, calls) == (KEY, [(self.kid, "acme")]), v
                    else:
                        v, calls = self.verify(old_m, None, namespace="acme-tools")
                        assert v.code == fp.Reason.WRONG_KEY and calls == [(fp.key_id("acme-tools", old),
                                                                            "acme-tools")], v
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(fp._lookup_calls, {})


# The functions of the library's interface added in 1.1 (FEROK_PLUGIN_1.1).
ADDED_IN_1_1 = {
    "ferok_reason_name", "ferok_reason_class", "ferok_keyring_remove", "ferok_new_sealed_challenge",
    "ferok_verify_sealed_challenge", "ferok_verify_manifest_with_offset", "ferok_verify_manifest_keyring_with_offset",
    "ferok_peek_integrity_with_offset", "ferok_verify_manifest_lookup",
}


class OlderLibrary(unittest.TestCase):
    def test_a_library_of_1_0_is_refused_at_load(self):
        """A stand-in 1.0.0 library: every function of 1.0 the package
        calls, none of 1.1's. Refused when loaded, not at the first
        verification that would need an offset."""
        cc = shutil.which("cc")
        if cc is None:
            self.skipTest("no C compiler to build the stand-in library with")
        from ferok_plugin import _native
        names = [n for n in _native._SIGNATURES if n not in ADDED_IN_1_1]
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "v10.c")
            with open(source, "w") as f:
                f.write('const char* ferok_version(void) { return "1.0.0"; }\n'
                        "int ferok_version_number(void) { return 10000; }\n")
                f.writelines(f"void {n}(void) {{}}\n" for n in names if n not in ("ferok_version",
                                                                             "ferok_version_number"))
            lib = os.path.join(d, "libferok-plugin.so.1")
            subprocess.run([cc, "-shared", "-fPIC", "-o", lib, source], check=True)
            out = subprocess.run(
                [sys.executable, "-c", "import ferok_plugin as fp\ntry:\n    fp.library_version()\n"
                 "except fp.LibraryNotFound as e:\n    print(e)"],
                env={**os.environ, "FEROK_PLUGIN_LIBRARY": lib}, capture_output=True, text=True, check=True)
        self.assertTrue(out.stdout.startswith(f"{lib} lacks a function of libferok-plugin 1: "), out.stdout)
        self.assertIn("ferok_reason_name", out.stdout)


class Reasons(unittest.TestCase):
    def test_names_and_classes_are_the_librarys(self):
        for code in range(0, 36):
            reason = fp.Reason(code)
            with self.subTest(reason=reason.name):
                self.assertEqual(reason.name, fp.reason_name(code))
                self.assertIs(reason.reason_class, fp.reason_class(code))
                self.assertEqual(reason.text, fp.reason_text(code))
        for code in (-1, 36, 2 ** 40):
            self.assertIsNone(fp.reason_name(code))
            self.assertIsNone(fp.reason_class(code))
        self.assertRaises(TypeError, lambda: fp.reason_name("1"))
        want = {
            fp.ReasonClass.OK: [0],
            fp.ReasonClass.UPLOAD: [r for r in range(1, 36) if r not in (27, 28, 29, 30)],
            fp.ReasonClass.CALLER: [27, 28],
            fp.ReasonClass.LIBRARY: [29, 30],
        }
        for reason_class, codes in want.items():
            self.assertEqual([c for c in range(0, 36) if fp.Reason(c).reason_class is reason_class], codes)

    def test_a_refusal_carries_them(self):
        m = Calls.signed(self).replace(b"{", b'{"added": "after signing", ', 1)
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(m, KEY, namespace="acme")
        e = cm.exception
        self.assertEqual((e.code, e.name, e.reason_class, int(e.code)),
                         (fp.Reason.PAYLOAD_MISMATCH, "PAYLOAD_MISMATCH", fp.ReasonClass.UPLOAD, 17))
        self.assertNotIsInstance(e, ValueError)
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(m, KEY)
        self.assertEqual((cm.exception.name, cm.exception.reason_class), ("INVALID_ARGUMENT", fp.ReasonClass.CALLER))
        # The caller's mistake, found by the library: a ValueError too.
        self.assertIsInstance(cm.exception, fp.InvalidArgument)
        self.assertIsInstance(cm.exception, ValueError)

    def test_a_refusal_survives_pickling_and_copies(self):
        def fields(e):
            return (type(e), type(e.code), e.code, e.name, e.reason_class, e.reason, e.message, e.offset,
                    str(e), e.args, getattr(e, "upload", None))
        made = []
        for code in (fp.Reason.SYNTAX, fp.Reason.INVALID_ARGUMENT, fp.Reason.OUT_OF_MEMORY, 99):
            for offset in (None, 0, 7):
                made.append(fp._refused(code, "manifest metadata.name: at the place", offset))
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_manifest(b'{"a":1,"a":2}', KEY, namespace="acme")
        made.append(cm.exception)
        tagged = fp._refused(fp.Reason.SYNTAX, "with what the caller added")
        tagged.upload = "upload 12"
        made.append(tagged)
        self.assertEqual({type(e) for e in made}, {fp.Refused, fp.InvalidArgument, fp.OutOfMemory})
        copies = [copy.copy, copy.deepcopy] + [
            lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        for e in made:
            for make in copies:
                with self.subTest(refusal=str(e), offset=e.offset, make=make):
                    twin = make(e)
                    self.assertIsNot(twin, e)
                    self.assertEqual(fields(twin), fields(e))
        self.assertEqual(fields(made[-2])[1:4], (fp.Reason, fp.Reason.DUPLICATE_NAME, "DUPLICATE_NAME"))
        self.assertIsInstance(made[-2].offset, int)
        # Unpickled where no library can be loaded.
        out = subprocess.run(
            [sys.executable, "-c", "import pickle, sys\ne = pickle.loads(sys.stdin.buffer.read())\n"
             "print(type(e).__name__, e.name, e.reason_class.name, e.reason, e.offset, e, sep='|')"],
            input=pickle.dumps(made[8]), capture_output=True, check=True,
            env={**os.environ, "FEROK_PLUGIN_LIBRARY": os.path.join(HERE, "no-such-library.so")})
        self.assertEqual(out.stdout.decode(), "OutOfMemory|OUT_OF_MEMORY|LIBRARY|out of memory|7|"
                         "out of memory (29): manifest metadata.name: at the place\n")


class Keyrings(unittest.TestCase):
    def setUp(self):
        self.old = fp.parse_public_key_text(OLD_KEY_TEXT)
        self.new = fp.parse_public_key_text(NEW_KEY_TEXT)
        self.old_m = field(keyring_row("the old key's manifest, old and new keys"), "manifest")
        self.new_m = field(keyring_row("the new key's manifest, old and new keys"), "manifest")

    def verify(self, m, ring):
        return fp.verify_manifest(m, ring, namespace="acme-tools")

    def test_copies_are_keyrings_of_their_own(self):
        for make in (copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))):
            with self.subTest(make=make):
                ring = fp.Keyring([self.old])
                twin = make(ring)
                self.assertIsNot(twin._ring, ring._ring)
                twin.add(self.new)
                self.assertEqual((len(ring), len(twin)), (1, 2))
                ring.close()
                del ring
                gc.collect()
                self.assertEqual(self.verify(self.new_m, twin).key_index, 1)
                self.assertEqual(self.verify(self.old_m, twin).key_index, 0)

    def test_close(self):
        ring = fp.Keyring([self.old])
        with ring as r:
            self.assertIs(r, ring)
            self.assertEqual(self.verify(self.old_m, r).key_index, 0)
        self.assertTrue(ring.closed)
        ring.close()  # twice is fine
        for use in (lambda: self.verify(self.old_m, ring), lambda: ring.add(self.new), lambda: ring.remove(self.old),
                    lambda: copy.copy(ring), lambda: ring.keys(), lambda: ring.__enter__()):
            with self.assertRaisesRegex(ValueError, "the keyring is closed"):
                use()

    def test_rotation_as_documented(self):
        ring = fp.Keyring([self.old])
        self.assertEqual(self.verify(self.old_m, ring).key_index, 0)
        with self.assertRaises(fp.Refused) as cm:
            self.verify(self.new_m, ring)
        self.assertEqual(cm.exception.code, fp.Reason.WRONG_KEY)
        # Register the new key: uploads signed by either verify.
        self.assertEqual(ring.add(self.new), 1)
        self.assertEqual(self.verify(self.old_m, ring).key_index, 0)
        self.assertEqual(self.verify(self.new_m, ring).key_index, 1)
        # Retire the old key: its uploads are refused.
        self.assertEqual(ring.remove(self.old), 0)
        self.assertEqual(ring.keys(), [self.new])
        with self.assertRaises(fp.Refused) as cm:
            self.verify(self.old_m, ring)
        self.assertEqual(cm.exception.code, fp.Reason.WRONG_KEY)
        v = self.verify(self.new_m, ring)
        self.assertEqual((v.key_index, v.public_key), (0, self.new))
        # A key it does not hold: refused, the keyring unchanged.
        with self.assertRaises(ValueError) as cm:  # the caller's error: a Refused too
            ring.remove(self.old)
        self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)
        self.assertEqual(cm.exception.message, f"the keyring holds no such public key ({OLD_KEY_TEXT})")
        self.assertEqual(len(ring), 1)
        self.assertRaises(ValueError, lambda: ring.remove(self.old[:31]))
        # A key twice goes once at a time, the first first.
        ring.add(self.old)
        ring.add(self.new)
        self.assertEqual(ring.remove(self.new), 0)
        self.assertEqual(ring.keys(), [self.old, self.new])
        self.assertEqual(self.verify(self.new_m, ring).key_index, 1)


SERVICE_KEY = bytes(range(32))


def tool():
    """The installed ferok-plugin under FEROK_PLUGIN_PREFIX, or on PATH."""
    prefix = os.environ.get("FEROK_PLUGIN_PREFIX")
    path = os.path.join(prefix, "bin", "ferok-plugin") if prefix else shutil.which("ferok-plugin")
    return path if path and os.access(path, os.X_OK) else None


class SealedChallenges(unittest.TestCase):
    def setUp(self):
        self.row = next(r for r in load("challenges.json")["cases"] if "signature" in r and r.get("key_file"))
        self.key = fp.parse_public_key_text(self.row["public_key"])
        self.ns = "acme-tools"

    def sign(self, c):
        """The answer ferok-plugin sign-challenge gives, with the row's key."""
        path = tool()
        if path is None:
            self.skipTest("no ferok-plugin to answer with (set FEROK_PLUGIN_PREFIX)")
        with tempfile.TemporaryDirectory() as d:
            key_file = os.path.join(d, "publisher.key")
            with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(self.row["key_file"])
            out = subprocess.run([path, "sign-challenge", "-key", key_file, "-message", c.text],
                                 check=True, capture_output=True, text=True)
        return fp.parse_signature_text(out.stdout)

    def test_issued_here_and_in_time(self):
        c = fp.new_sealed_challenge(self.ns, self.key, SERVICE_KEY, 1900000000)
        self.assertNotEqual(c.bytes, fp.new_sealed_challenge(self.ns, self.key, SERVICE_KEY, 1900000000).bytes)
        self.assertEqual(fp.parse_challenge_text(c.text), c.bytes)
        sig = self.sign(c)
        want = fp.key_id(self.ns, self.key)
        self.assertEqual(fp.verify_sealed_challenge(c.bytes, sig, self.key, self.ns, SERVICE_KEY, now=1900000000), want)
        self.assertEqual(fp.verify_sealed_challenge(c.bytes, sig, self.key, self.ns, SERVICE_KEY), want)  # now
        self.assertEqual(fp.verify_challenge(c.bytes, sig, self.key, self.ns), want)
        cases = [
            ("a second late", c.bytes, SERVICE_KEY, 1900000001, fp.Reason.CHALLENGE_EXPIRED),
            ("another service's", c.bytes, bytes(32), 0, fp.Reason.CHALLENGE_NOT_ISSUED_HERE),
            ("not sealed", fp.new_challenge(self.ns, self.key).bytes, SERVICE_KEY, 0,
             fp.Reason.CHALLENGE_NOT_ISSUED_HERE),
            ("its expiry changed", c.bytes[:-49] + bytes([c.bytes[-49] ^ 1]) + c.bytes[-48:], SERVICE_KEY, 0,
             fp.Reason.CHALLENGE_NOT_ISSUED_HERE),
        ]
        for name, challenge, service_key, now, reason in cases:
            with self.subTest(name):
                with self.assertRaises(fp.Refused) as cm:
                    fp.verify_sealed_challenge(challenge, sig, self.key, self.ns, service_key, now=now)
                self.assertEqual(cm.exception.code, reason)
                self.assertEqual(cm.exception.reason_class, fp.ReasonClass.UPLOAD)

    def test_vectors(self):
        for row in load("sealed_challenges.json")["checks"]:
            with self.subTest(row["name"]):
                service_key = bytes.fromhex(row["service_key_hex"])
                call = lambda: fp.verify_sealed_challenge(
                    bytes.fromhex(row["challenge_hex"]), bytes.fromhex(row["signature_hex"]),
                    fp.parse_public_key_text(row["public_key"]), row["namespace"], service_key, now=row["now"])
                if len(service_key) < fp.CHALLENGE_SEAL_KEY_MIN_SIZE:
                    # A key that can never be right: Python's own error.
                    self.assertEqual(row["reason_code"], fp.Reason.INVALID_ARGUMENT)
                    self.assertRaises(ValueError, call)
                elif "key_id" in row:
                    self.assertEqual(call(), row["key_id"])
                else:
                    Vectors.assert_refused(self, call, row)

    def test_refusals_before_the_answer(self):
        c = fp.new_sealed_challenge(self.ns, self.key, SERVICE_KEY, 100).bytes
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_sealed_challenge(c, bytes(64), self.key, self.ns, SERVICE_KEY, now=101)
        self.assertEqual((cm.exception.code, cm.exception.message),
                         (fp.Reason.CHALLENGE_EXPIRED, "challenge has expired (at 100, now 101)"))
        with self.assertRaises(fp.Refused) as cm:
            fp.verify_sealed_challenge(c, bytes(64), self.key, self.ns, SERVICE_KEY, now=100)
        self.assertEqual(cm.exception.code, fp.Reason.WEAK_SIGNATURE)
        with self.assertRaises(ValueError) as cm:  # the caller's error: a Refused too
            fp.new_sealed_challenge("", self.key, SERVICE_KEY, 100)
        self.assertEqual(cm.exception.code, fp.Reason.INVALID_ARGUMENT)


if __name__ == "__main__":
    unittest.main()
