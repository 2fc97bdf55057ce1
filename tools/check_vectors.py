#!/usr/bin/env python3
"""Checks the conformance vectors in testdata/vectors/ without our C++ code.

Every expected value is recomputed here from the case inputs with Python's
own json, hashlib and base64 modules; Ed25519 keys, signatures and
verification are computed twice, by the small RFC 8032 implementation below
and by the `openssl` command (which cannot sign an empty message), and both
must agree:

- keys.json: the public key of each seed, its text, the key identifiers,
  and the RFC 8032 signatures;
- key_files.json: which contents are key files, and their public keys;
- challenges.json: each message is decoded and checked as a challenge
  from scratch; the refusal message or the exact signature must match;
- manifests.json: the refusal message class, the canonical payload, its
  SHA-256, the key identifier, the signature and the whole signed output;
- verification.json: for each (mostly tampered) signed manifest, the
  reason code of the first failed check, worked out from scratch (the
  strict reading with Python's own UTF-8 decoder and json module, then
  every check of the integrity block, Ed25519 included), and its exact
  message (for the reading's reasons: the offence, and the line and column
  where Python finds it); which public key texts are taken; for each
  keyring, the first key the manifest's key identifier names, the index,
  the payload digest, or the refusal (the single-key check run with each
  key); for each peek, what the integrity block names, or the reading's
  refusal.
- weak_keys.json: which public keys are of small order (from this file's
  own curve arithmetic: [8]P is the identity) or not canonical (y >= p),
  which signatures have an R of small order or an S not below L, and so
  each row's reason and message; that each forgery under a weak key is
  one the `openssl` command's verification alone accepts; the rest as for
  verification.json.
- encrypted_keys.json: each encrypted key file is rebuilt from its
  passphrase, seed, parameters, salt and nonce, and read back, with scrypt
  and ChaCha20-Poly1305 from Python's `cryptography` package (Debian's
  python3-cryptography); each refusal is reached by reading the file as
  testdata/vectors/README.md describes.
- sealed_challenges.json: each seal rebuilt from its inputs with Python's
  hmac and hashlib (HMAC-SHA256 over the domain text and fields 1 to 4,
  framed, and the seal's head), and the whole challenge around it; each
  answer's reason worked out from scratch in the documented order of
  checks, the MAC compared with hmac.compare_digest.
- payload_cases*.txt: each canonical payload recomputed from its manifest
  (Python's json module, the last repeated name winning), and each error:
  the refusals exactly, a reading error by its class.

Usage: tools/check_vectors.py [VECTOR_DIR]   (exit status 1 on any mismatch)
       tools/check_vectors.py --verify-manifest PUBLIC_KEY_TEXT FILE
         checks one signed manifest by the same rules and prints its key
         identifier (exit status 0), or the reason code and message (1).
"""

import base64
import codecs
import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import tempfile

sys.setrecursionlimit(100000)  # the nesting-limit payload cases

FORMAT = "ferok-plugin-vectors/1"
CHALLENGE_TAG = b"ferok-market-publisher-key-possession/v1"
MANIFEST_PREFIX = b"ferok-plugin-manifest/v1\n"

NOT_BASE64 = "-message must be the base64url text shown on the seller site"
NOT_CHALLENGE = "message is not a publisher key challenge"
OTHER_KEY = "challenge was issued for a different public key"
NOT_KEY = "key file is not a ferok-plugin key"
NOT_OBJECT = "manifest is not a JSON object: "
NO_NAMESPACE = "manifest metadata.publisher.id (the namespace) is missing"
ONLY_CONTAINERS = "manifest may only contain objects, arrays and strings"

# Unicode white space (the White_Space property), as UTF-8. U+FEFF and the
# information separators U+001C..U+001F are not white space.
WHITE_SPACE = [c.encode() for c in (
    "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
    "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")]

ALPHABET = re.compile(rb"[A-Za-z0-9_-]*")

ENCRYPTED_FIRST_LINE = b"ferok-plugin-encrypted-key/v1\n"
UNDECRYPTABLE = "cannot decrypt the key file: wrong passphrase or damaged file"
MAX_MEMORY = 1 << 29
MAX_P = 4
MAX_R = 32
MAX_WORK = 1 << 22


# ---- Ed25519 (RFC 8032 section 5.1), plain and slow, for checking only ----

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def _recover_x(y, sign):
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if (x & 1) != sign:
        x = P - x
    return x


_GY = 4 * pow(5, P - 2, P) % P
_GX = _recover_x(_GY, 0)
G = (_GX, _GY, 1, _GX * _GY % P)


def _add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % P
    bb = (y1 + x1) * (y2 + x2) % P
    cc = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    e, f, g, h = bb - aa, dd - cc, dd + cc, bb + aa
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def _mul(k, point):
    acc = (0, 1, 1, 0)
    while k:
        if k & 1:
            acc = _add(acc, point)
        point = _add(point, point)
        k >>= 1
    return acc


def _compress(point):
    x, y, z, _ = point
    zi = pow(z, P - 2, P)
    x, y = x * zi % P, y * zi % P
    return (y | (x & 1) << 255).to_bytes(32, "little")


def _decompress(data):
    y = int.from_bytes(data, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return None
    x = _recover_x(y, sign)
    return None if x is None else (x, y, 1, x * y % P)


def _expand(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    return (a & ((1 << 254) - 8)) | (1 << 254), h[32:]


def _hash_mod_l(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little") % L


def ed25519_public(seed):
    return _compress(_mul(_expand(seed)[0], G))


def ed25519_sign(seed, message):
    a, prefix = _expand(seed)
    pub = _compress(_mul(a, G))
    r = _hash_mod_l(prefix, message)
    big_r = _compress(_mul(r, G))
    s = (r + _hash_mod_l(big_r, pub, message) * a) % L
    return big_r + s.to_bytes(32, "little")


def ed25519_verify(pub, message, sig):
    if len(pub) != 32 or len(sig) != 64:
        return False
    a, r = _decompress(pub), _decompress(sig[:32])
    s = int.from_bytes(sig[32:], "little")
    if a is None or r is None or s >= L:
        return False
    h = _hash_mod_l(sig[:32], pub, message)
    lhs, rhs = _mul(s, G), _add(r, _mul(h, a))
    return (lhs[0] * rhs[2] - rhs[0] * lhs[2]) % P == 0 and (lhs[1] * rhs[2] - rhs[1] * lhs[2]) % P == 0


class Checker:
    def __init__(self, work):
        self.work = work
        self.failures = []
        self.checks = 0
        self._pub = {}

    def expect(self, where, what, got, want):
        self.checks += 1
        if got != want:
            self.failures.append(f"{where}: {what}: got {got!r}, want {want!r}")

    # ---- openssl ----

    def _run(self, *args):
        return subprocess.run(["openssl", *args], cwd=self.work,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _write(self, name, data):
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(data)
        return name

    def _private_der(self, seed):
        # PKCS #8 PrivateKeyInfo of an Ed25519 seed (RFC 8410).
        return bytes.fromhex("302e020100300506032b657004220420") + seed

    def public_key(self, seed):
        if seed not in self._pub:
            self._write("priv.der", self._private_der(seed))
            r = self._run("pkey", "-inform", "DER", "-in", "priv.der",
                          "-pubout", "-outform", "DER")
            if r.returncode != 0 or len(r.stdout) != 44:
                raise SystemExit("openssl pkey failed: " + r.stderr.decode())
            pub = r.stdout[12:]
            self.expect(seed.hex(), "public key, openssl and RFC 8032 code", pub, ed25519_public(seed))
            self._pub[seed] = pub
        return self._pub[seed]

    def sign(self, seed, message):
        sig = ed25519_sign(seed, message)
        if message:
            self._write("priv.der", self._private_der(seed))
            self._write("msg.bin", message)
            r = self._run("pkeyutl", "-sign", "-keyform", "DER", "-inkey", "priv.der",
                          "-rawin", "-in", "msg.bin")
            if r.returncode != 0 or len(r.stdout) != 64:
                raise SystemExit("openssl pkeyutl -sign failed: " + r.stderr.decode())
            self.expect(message[:40].hex(), "signature, openssl and RFC 8032 code", r.stdout, sig)
        return sig

    def verify(self, pub, message, sig):
        ok = ed25519_verify(pub, message, sig)
        if message:
            # SubjectPublicKeyInfo of an Ed25519 key: a fixed header, then the key.
            self._write("pub.der", bytes.fromhex("302a300506032b6570032100") + pub)
            self._write("msg.bin", message)
            self._write("sig.bin", sig)
            r = self._run("pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                          "pub.der", "-rawin", "-in", "msg.bin", "-sigfile", "sig.bin")
            self.expect(message[:40].hex(), "verification, openssl and RFC 8032 code",
                        r.returncode == 0, ok)
        return ok


# ---- the rules, written from the README ----

def b64url_decode(text):
    """Unpadded base64url; CR and LF skipped; None unless well-formed."""
    text = text.replace(b"\r", b"").replace(b"\n", b"")
    if not ALPHABET.fullmatch(text) or len(text) % 4 == 1:
        return None
    return base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def trim(data):
    changed = True
    while changed:
        changed = False
        for ws in WHITE_SPACE:
            if data.startswith(ws):
                data, changed = data[len(ws):], True
            if data.endswith(ws):
                data, changed = data[:-len(ws)], True
    return data


def key_id(ns, pub):
    return ns + b":" + hashlib.sha256(pub).digest()[:8].hex().encode()


def seed_of_key_file(content):
    seed = b64url_decode(trim(content))
    return seed if seed is not None and len(seed) == 32 else None


def split_fields(data):
    fields, pos = [], 0
    while pos < len(data):
        if len(data) - pos < 4:
            return None
        n = int.from_bytes(data[pos:pos + 4], "big")
        pos += 4
        if n > len(data) - pos:
            return None
        fields.append(data[pos:pos + n])
        pos += n
    return fields


def challenge_fields_error(pub, data):
    """The refusal of challenge bytes that do not name pub, or None."""
    fields = split_fields(data)
    if fields is None or len(fields) != 5 or fields[0] != CHALLENGE_TAG:
        return NOT_CHALLENGE
    if fields[3] != b64url(pub).encode() or fields[2] != key_id(fields[1], pub):
        return OTHER_KEY
    return None


def challenge_outcome(pub, message):
    """(error, challenge bytes) for a -message text."""
    text = trim(message).rstrip(b"=")
    data = b64url_decode(text)
    if not data:
        return NOT_BASE64, None
    return challenge_fields_error(pub, data), data


# Bytes that are not UTF-8 read as U+FFFD, one for each byte.
codecs.register_error("ferok-per-byte", lambda e: ("\ufffd" * (e.end - e.start), e.end))

SURROGATE = re.compile("[\ud800-\udfff]")


def fix_surrogates(v):
    """Lone surrogate escapes read as U+FFFD, as in the reader."""
    if isinstance(v, str):
        return SURROGATE.sub("\ufffd", v)
    if isinstance(v, list):
        return [fix_surrogates(x) for x in v]
    if isinstance(v, dict):
        return {fix_surrogates(k): fix_surrogates(x) for k, x in v.items()}
    return v


def only_containers(v):
    if isinstance(v, str):
        return True
    if isinstance(v, list):
        return all(only_containers(x) for x in v)
    if isinstance(v, dict):
        return all(only_containers(x) for x in v.values())
    return False


def indented(v):
    text = json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False)
    for c, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                   ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(c, esc)
    return text.encode() + b"\n"


# ---- reading the files ----

def field(row, name):
    """A byte field: NAME (UTF-8 text) or NAME_hex; None when absent."""
    if name in row and name + "_hex" in row:
        raise SystemExit(f"{row.get('name')}: {name} given twice")
    if name in row:
        return row[name].encode("utf-8")
    if name + "_hex" in row:
        return bytes.fromhex(row[name + "_hex"])
    return None


def load(directory, name):
    with open(os.path.join(directory, name), encoding="utf-8") as f:
        data = json.load(f)
    if data.get("format") != FORMAT:
        raise SystemExit(f"{name}: not a {FORMAT} file")
    return data


def rows(data, key, where):
    names = [r["name"] for r in data[key]]
    if not names or len(set(names)) != len(names):
        raise SystemExit(f"{where}: empty or repeated names")
    for r in data[key]:
        yield f"{where} [{r['name']}]", r


# ---- the files ----

def check_keys(c, data):
    for where, r in rows(data, "ed25519", "keys.json ed25519"):
        seed, pub = field(r, "seed"), field(r, "public_key")
        msg, sig = field(r, "message"), field(r, "signature")
        c.expect(where, "public key", c.public_key(seed), pub)
        c.expect(where, "signature", c.sign(seed, msg), sig)
        c.expect(where, "verifies", c.verify(pub, msg, sig), True)
    for where, r in rows(data, "keys", "keys.json keys"):
        seed = field(r, "seed")
        pub = c.public_key(seed)
        c.expect(where, "key file", r["key_file"], b64url(seed) + "\n")
        c.expect(where, "public key text", r["public_key"], b64url(pub))
        c.expect(where, "public key bytes", field(r, "public_key_bytes"), pub)
        for kid in r["key_ids"]:
            ns = field(kid, "namespace")
            c.expect(f"{where} {ns!r}", "key id", field(kid, "key_id"), key_id(ns, pub))


def check_key_files(c, data):
    for where, r in rows(data, "cases", "key_files.json"):
        seed = seed_of_key_file(field(r, "content"))
        if seed is None:
            c.expect(where, "outcome", r.get("error"), NOT_KEY)
            c.expect(where, "no public key", "public_key" in r, False)
        else:
            c.expect(where, "public key", r.get("public_key"), b64url(c.public_key(seed)))
            c.expect(where, "no error", "error" in r, False)


def check_challenges(c, data):
    for where, r in rows(data, "cases", "challenges.json"):
        seed = seed_of_key_file(r["key_file"].encode())
        pub = c.public_key(seed)
        c.expect(where, "public key", r["public_key"], b64url(pub))
        message = field(r, "message") or b""
        error, challenge = challenge_outcome(pub, message)
        c.expect(where, "error", r.get("error"), error)
        if challenge is not None or "challenge_hex" in r:
            c.expect(where, "challenge bytes", field(r, "challenge"), challenge)
        if error is None:
            sig = c.sign(seed, challenge)
            c.expect(where, "signature", r.get("signature"), b64url(sig))
            c.expect(where, "verifies", c.verify(pub, challenge, sig), True)
        else:
            c.expect(where, "no signature", "signature" in r, False)


def manifest_outcome(c, r, where):
    """(error or None, error is only a prefix, parsed manifest or None)."""
    if "key_file" not in r:
        return "-key is required", False, None
    if seed_of_key_file(r["key_file"].encode()) is None:
        return NOT_KEY, False, None
    raw = field(r, "manifest")
    if raw is None:
        return "-in is required", False, None
    text = raw.decode("utf-8", errors="ferok-per-byte")
    try:
        start = len(text) - len(text.lstrip(" \t\r\n"))
        value, _ = json.JSONDecoder().raw_decode(text, start)
    except (ValueError, RecursionError):
        return NOT_OBJECT, True, None
    value = fix_surrogates(value)
    kinds = {list: "array", str: "string", int: "number", float: "number", bool: "boolean"}
    if type(value) in kinds:
        return NOT_OBJECT + f"cannot store a JSON {kinds[type(value)]} as an object", False, None
    if value is None:
        return NO_NAMESPACE, False, None
    ns = value.get("metadata")
    ns = ns.get("publisher") if isinstance(ns, dict) else None
    ns = ns.get("id") if isinstance(ns, dict) else None
    if not isinstance(ns, str) or ns == "":
        return NO_NAMESPACE, False, None
    value.pop("integrity", None)
    if not only_containers(value):
        return ONLY_CONTAINERS, False, None
    return None, False, value


def check_manifests(c, data):
    for where, r in rows(data, "cases", "manifests.json"):
        error, prefix, manifest = manifest_outcome(c, r, where)
        if error is not None:
            got = r.get("error", "")
            c.expect(where, "error", got[:len(error)] if prefix else got, error)
            c.expect(where, "no output", "output" in r or "output_hex" in r, False)
            continue
        c.expect(where, "no error", "error" in r, False)
        seed = seed_of_key_file(r["key_file"].encode())
        pub = c.public_key(seed)
        c.expect(where, "public key", r["public_key"], b64url(pub))
        payload = field(r, "payload")
        output = field(r, "output")
        if manifest is not None:
            mine = json.dumps(manifest, sort_keys=True, separators=(",", ":"),
                              ensure_ascii=False).encode()
            c.expect(where, "payload", payload, mine)
        # The rest follows from the payload and from the signed file itself.
        signed = json.loads(output.decode("utf-8"))
        ns = signed["metadata"]["publisher"]["id"].encode("utf-8")
        if manifest is not None:
            c.expect(where, "namespace", ns, manifest["metadata"]["publisher"]["id"].encode())
        digest = hashlib.sha256(payload).digest()
        c.expect(where, "payload_sha256", r["payload_sha256"], digest.hex())
        c.expect(where, "key_id", field(r, "key_id"), key_id(ns, pub))
        sig = c.sign(seed, MANIFEST_PREFIX + digest)
        c.expect(where, "signature", r["signature"], b64url(sig))
        c.expect(where, "verifies", c.verify(pub, MANIFEST_PREFIX + digest, sig), True)
        integrity = {"algorithm": "Ed25519", "key_id": key_id(ns, pub).decode(),
                     "payload_sha256": digest.hex(), "signature": b64url(sig)}
        c.expect(where, "integrity block", signed.get("integrity"), integrity)
        base = dict(manifest if manifest is not None else signed)
        base["integrity"] = integrity
        c.expect(where, "output", output, indented(base))
        if manifest is None:
            # Not recomputed from the input: at least the output's own payload.
            rest = dict(signed)
            rest.pop("integrity")
            c.expect(where, "payload of the output", payload,
                     json.dumps(rest, sort_keys=True, separators=(",", ":"),
                                ensure_ascii=False).encode())


# ---- verification (the reason codes of the README's table) ----

R_SYNTAX, R_TRAILING, R_DUPLICATE, R_UTF8, R_SURROGATE = 2, 4, 5, 6, 7
R_NOT_OBJECT, R_NO_INTEGRITY, R_FORBIDDEN, R_NO_NAMESPACE = 8, 9, 10, 11
R_INTEGRITY, R_ALGORITHM, R_WRONG_NAMESPACE, R_WRONG_KEY = 12, 13, 14, 15
R_DIGEST, R_CHANGED, R_SIGNATURE_TEXT, R_BAD_SIGNATURE = 16, 17, 18, 19
R_NOT_EXPECTED, R_PUBLIC_KEY = 20, 26
R_NOT_CHALLENGE, R_OTHER_KEY, R_BAD_CHALLENGE_SIGNATURE = 21, 22, 25
R_WEAK_PUBLIC_KEY, R_WEAK_SIGNATURE = 31, 32
R_INVALID_ARGUMENT = 27
SMALL_ORDER_KEY = "public key is of small order: no signature by it proves anything"
NON_CANONICAL_KEY = "public key is not canonical: its y coordinate is not below 2^255 - 19"
PUBLIC_KEY_TEXT = "public key text must be the 43 characters of unpadded base64url that pubkey prints"


def small_order(encoding):
    """True when the y of the 32 bytes, reduced mod p, is that of a point P
    with [8]P the identity (the sign bit does not matter)."""
    y = int.from_bytes(encoding, "little") & ((1 << 255) - 1)
    y %= P
    x = _recover_x(y, 0)
    if x is None:
        return False
    x8, y8, z8, _ = _mul(8, (x, y, 1, x * y % P))
    return x8 % P == 0 and (y8 - z8) % P == 0


def canonical(encoding):
    return int.from_bytes(encoding, "little") & ((1 << 255) - 1) < P


def key_weakness(pub):
    """The refusal of a public key under which no signature proves anything."""
    if small_order(pub):
        return SMALL_ORDER_KEY
    if not canonical(pub):
        return NON_CANONICAL_KEY
    return None


def signature_weakness(sig):
    """The end of the refusal of a signature weak in form, after its subject."""
    if small_order(sig[:32]):
        return " is malformed: its R is a point of small order"
    if int.from_bytes(sig[32:], "little") >= L:
        return " is malformed: its S is not below the group order L"
    return None


def escape_for_terminal(s):
    out = []
    for ch in s:
        o = ord(ch)
        if o < 0x20 or o == 0x7F:
            out.append(f"\\x{o:02x}")
        elif 0x80 <= o <= 0x9F:
            out.append(f"\\u{{{o:x}}}")
        else:
            out.append(ch)
    return "".join(out)


def position(raw, offset):
    line = raw.count(b"\n", 0, offset) + 1
    column = offset - (raw.rfind(b"\n", 0, offset) + 1) + 1
    return f"at line {line}, column {column}"


class Duplicate(Exception):
    pass


def no_duplicates(pairs):
    seen = set()
    for k, _ in pairs:
        if k in seen:
            raise Duplicate(k)
        seen.add(k)
    return dict(pairs)


def lone_surrogates(v):
    if isinstance(v, str):
        return SURROGATE.search(v) is not None
    if isinstance(v, list):
        return any(lone_surrogates(x) for x in v)
    if isinstance(v, dict):
        return any(lone_surrogates(k) or lone_surrogates(x) for k, x in v.items())
    return False


def verify_outcome(c, raw, pub, want_ns):
    """(reason code, check of the message), or (None, key id)."""
    weak = key_weakness(pub)
    if weak:
        return R_WEAK_PUBLIC_KEY, lambda m: m == weak
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        head = f"invalid UTF-8 byte 0x{raw[e.start]:02x} in "
        at = f" {position(raw, e.start)} (in manifest"
        return R_UTF8, lambda m: m.startswith(head) and at in m
    start = len(text) - len(text.lstrip(" \t\r\n"))
    try:
        value, end = json.JSONDecoder(object_pairs_hook=no_duplicates).raw_decode(text, start)
    except Duplicate as d:
        head = "duplicate member name " + json.dumps(d.args[0], ensure_ascii=False) + " at line "
        return R_DUPLICATE, lambda m: m.startswith(head)
    except ValueError:
        return R_SYNTAX, lambda m: m in ("EOF", "unexpected EOF") or m.startswith("invalid character ")
    if lone_surrogates(value):
        return R_SURROGATE, lambda m: m.startswith("lone surrogate \\u")
    rest = text[end:]
    if rest.strip(" \t\r\n"):
        offset = len(text[:end + len(rest) - len(rest.lstrip(" \t\r\n"))].encode())
        want = f"trailing data {position(raw, offset)} (after manifest)"
        return R_TRAILING, lambda m: m == want

    def refuse(code, message):
        return code, lambda m: m == message

    if not isinstance(value, dict):
        return refuse(R_NOT_OBJECT, "manifest must be an object")
    if "integrity" not in value:
        return refuse(R_NO_INTEGRITY, "manifest integrity is missing")
    body = dict(value)
    integrity = body.pop("integrity")
    if not only_containers(body):
        return refuse(R_FORBIDDEN, ONLY_CONTAINERS)
    ns = value.get("metadata")
    ns = ns.get("publisher") if isinstance(ns, dict) else None
    ns = ns.get("id") if isinstance(ns, dict) else None
    if not isinstance(ns, str) or ns == "":
        return refuse(R_NO_NAMESPACE, NO_NAMESPACE)
    if want_ns and ns != want_ns:
        return refuse(R_NOT_EXPECTED, "manifest belongs to another namespace (metadata.publisher.id is "
                      f"\"{escape_for_terminal(ns)}\", expected \"{escape_for_terminal(want_ns)}\")")
    if not isinstance(integrity, dict):
        return refuse(R_INTEGRITY, "manifest integrity is not an object")
    names = ("algorithm", "key_id", "payload_sha256", "signature")
    for n in names:
        if not isinstance(integrity.get(n), str):
            return refuse(R_INTEGRITY, f"manifest integrity.{n} is missing or not a string")
    if len(integrity) != 4:
        return refuse(R_INTEGRITY, "manifest integrity has members other than algorithm, key_id, "
                      "payload_sha256 and signature")
    if integrity["algorithm"] != "Ed25519":
        return refuse(R_ALGORITHM, "manifest integrity.algorithm is not Ed25519")
    want_id = key_id(ns.encode(), pub).decode()
    if integrity["key_id"] != want_id:
        if integrity["key_id"].encode()[-17:] == want_id.encode()[-17:]:
            return refuse(R_WRONG_NAMESPACE, "manifest was signed for another namespace (integrity.key_id "
                          "does not match metadata.publisher.id)")
        return refuse(R_WRONG_KEY, "manifest was signed with another key (integrity.key_id does not "
                      "match the public key)")
    if not re.fullmatch("[0-9a-f]{64}", integrity["payload_sha256"]):
        return refuse(R_DIGEST, "manifest integrity.payload_sha256 is not 64 lower-case hex digits")
    payload = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    digest = hashlib.sha256(payload).digest()
    if integrity["payload_sha256"] != digest.hex():
        return refuse(R_CHANGED, "manifest was changed after signing (payload_sha256 does not match)")
    sig_text = integrity["signature"]
    sig = b64url_decode(sig_text.encode()) if "\r" not in sig_text and "\n" not in sig_text else None
    if len(sig_text) != 86 or sig is None or b64url(sig) != sig_text:
        return refuse(R_SIGNATURE_TEXT, "manifest integrity.signature is not an 86-character base64url "
                      "signature")
    weak = signature_weakness(sig)
    if weak:
        return refuse(R_WEAK_SIGNATURE, "manifest integrity.signature" + weak)
    if not c.verify(pub, MANIFEST_PREFIX + digest, sig):
        return refuse(R_BAD_SIGNATURE, "manifest signature does not verify")
    return None, integrity["key_id"]


def check_verification(c, data):
    """Checks verification.json and returns its reason names by code."""
    reasons = {}
    for where, r in rows(data, "reasons", "verification.json reasons"):
        c.expect(where, "a new code", r["code"] in reasons, False)
        reasons[r["code"]] = r["name"]
        c.expect(where, "symbol", re.fullmatch(r"[A-Z][A-Z0-9]*(_[A-Z0-9]+)*", r.get("symbol", "")) is not None, True)
        want = "caller" if r["code"] in (27, 28) else "library" if r["code"] in (29, 30) else "upload"
        c.expect(where, "class", r.get("class"), want)
    c.expect("verification.json reasons", "codes", sorted(reasons), list(range(1, len(reasons) + 1)))
    symbols = [r.get("symbol") for r in data["reasons"]]
    c.expect("verification.json reasons", "distinct symbols", len(set(symbols)), len(symbols))
    for where, r in rows(data, "cases", "verification.json"):
        pub_text = r["public_key"]
        pub = b64url_decode(pub_text.encode())
        want_ns = field(r, "namespace")
        code, got = verify_outcome(c, field(r, "manifest"), pub, want_ns.decode() if want_ns else None)
        if code is None:
            c.expect(where, "key id", field(r, "key_id"), got.encode())
            c.expect(where, "no error", "error" in r or "error_hex" in r, False)
            continue
        c.expect(where, "reason code", r.get("reason_code"), code)
        c.expect(where, "reason", r.get("reason"), reasons.get(code))
        message = (field(r, "error") or b"").decode("utf-8", errors="replace")
        c.expect(where, "message " + message, got(message), True)
        c.expect(where, "no key id", "key_id" in r, False)
    for where, r in rows(data, "public_keys", "verification.json public_keys"):
        text = trim(field(r, "text"))
        key = b64url_decode(text) if b"\r" not in text and b"\n" not in text else None
        if len(text) == 43 and key is not None and b64url(key).encode() == text:
            c.expect(where, "public key", field(r, "public_key_bytes"), key)
            c.expect(where, "no error", "error" in r, False)
        else:
            c.expect(where, "reason code", r.get("reason_code"), R_PUBLIC_KEY)
            c.expect(where, "error", r.get("error"), PUBLIC_KEY_TEXT)
    for where, r in rows(data, "keyring", "verification.json keyring"):
        pubs = [b64url_decode(t.encode()) for t in r["public_keys"]]
        want_ns = field(r, "namespace")
        code, got, index = keyring_outcome(c, field(r, "manifest"), pubs, want_ns.decode() if want_ns else None)
        if code is None:
            c.expect(where, "key id", field(r, "key_id"), got.encode())
            c.expect(where, "key index", r.get("key_index"), index)
            c.expect(where, "payload digest", field(r, "payload_sha256"), payload_digest(field(r, "manifest")))
            continue
        c.expect(where, "reason code", r.get("reason_code"), code)
        c.expect(where, "reason", r.get("reason"), reasons.get(code))
        message = (field(r, "error") or b"").decode("utf-8", errors="replace")
        c.expect(where, "message " + message, got(message), True)
    for where, r in rows(data, "peek", "verification.json peek"):
        code, got = peek_outcome(c, field(r, "manifest"))
        if code is None:
            c.expect(where, "namespace, key id, algorithm",
                     (field(r, "peek_namespace"), field(r, "key_id"), field(r, "algorithm")), got)
            continue
        c.expect(where, "reason code", r.get("reason_code"), code)
        c.expect(where, "reason", r.get("reason"), reasons.get(code))
        message = (field(r, "error") or b"").decode("utf-8", errors="replace")
        c.expect(where, "message " + message, got(message), True)
    return reasons


# Refusals that come before any key is looked at: the same whatever the key.
BEFORE_THE_KEY = {R_SYNTAX, R_TRAILING, R_DUPLICATE, R_UTF8, R_SURROGATE, R_NOT_OBJECT, R_NO_INTEGRITY,
                  R_FORBIDDEN, R_NO_NAMESPACE, R_NOT_EXPECTED, R_INTEGRITY, R_ALGORITHM}


def keyring_outcome(c, raw, pubs, want_ns):
    """(reason code, check of the message, None), or (None, key id, index of the
    key that signed), for a verification with the keys pubs: the first key the
    manifest's key identifier names is the one checked."""
    if not pubs:
        return R_INVALID_ARGUMENT, lambda m: m == "the keyring holds no public key", None
    outcomes = [verify_outcome(c, raw, pub, want_ns) for pub in pubs]
    for i, (code, got) in enumerate(outcomes):
        if code in BEFORE_THE_KEY or code not in (R_WRONG_KEY, R_WRONG_NAMESPACE):
            return code, got, (i if code is None else None)
    if any(code == R_WRONG_NAMESPACE for code, _ in outcomes):
        return outcomes[[code for code, _ in outcomes].index(R_WRONG_NAMESPACE)] + (None,)
    if len(pubs) == 1:
        return outcomes[0] + (None,)
    want = (f"manifest was signed with a key not in the keyring (integrity.key_id matches none of its "
            f"{len(pubs)} public keys)")
    return R_WRONG_KEY, lambda m: m == want, None


def payload_digest(raw):
    """SHA-256 of the canonical payload of a manifest that verified."""
    body = json.loads(raw.decode("utf-8"))
    body.pop("integrity")
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False).encode()).digest()


def peek_outcome(c, raw):
    """(reason code, check of the message), or (None, (namespace, key id,
    algorithm)) as bytes: the reading and the integrity block's form are the
    verification's, and nothing after them is looked at."""
    # Any key that is not weak: the refusals looked at come before the key.
    code, got = verify_outcome(c, raw, hashlib.sha256(b"any key").digest(), None)
    if code in BEFORE_THE_KEY - {R_ALGORITHM}:
        return code, got
    value = json.loads(raw.decode("utf-8"))
    integrity = value["integrity"]
    return None, (value["metadata"]["publisher"]["id"].encode(), integrity["key_id"].encode(),
                  integrity["algorithm"].encode())


# ---- weak keys and signatures ----

def openssl_accepts(c, pub, message, sig):
    """What the openssl command's verification alone makes of a signature."""
    c._write("pub.der", bytes.fromhex("302a300506032b6570032100") + pub)
    c._write("msg.bin", message)
    c._write("sig.bin", sig)
    r = c._run("pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", "pub.der", "-rawin",
               "-in", "msg.bin", "-sigfile", "sig.bin")
    return r.returncode == 0


def challenge_check(c, pub, challenge, sig):
    """(reason code, message) of a challenge answer, or (None, key id)."""
    weak = key_weakness(pub)
    if weak:
        return R_WEAK_PUBLIC_KEY, weak
    refused = challenge_fields_error(pub, challenge)
    if refused:
        return (R_NOT_CHALLENGE if refused == NOT_CHALLENGE else R_OTHER_KEY), refused
    if len(sig) != 64:
        return 24, "challenge signature must be 64 bytes"
    weak = signature_weakness(sig)
    if weak:
        return R_WEAK_SIGNATURE, "challenge signature" + weak
    if not c.verify(pub, challenge, sig):
        return R_BAD_CHALLENGE_SIGNATURE, "challenge signature does not verify"
    return None, split_fields(challenge)[2]


def check_weak_keys(c, data, reasons):
    small = 0
    for where, r in rows(data, "public_keys", "weak_keys.json public_keys"):
        pub = field(r, "public_key")
        c.expect(where, "text", r.get("text"), b64url(pub))
        weak = key_weakness(pub)
        small += small_order(pub)
        if weak:
            c.expect(where, "reason code", r.get("reason_code"), R_WEAK_PUBLIC_KEY)
            c.expect(where, "reason", r.get("reason"), reasons.get(R_WEAK_PUBLIC_KEY))
            c.expect(where, "error", r.get("error"), weak)
        else:
            c.expect(where, "public key", field(r, "public_key_bytes"), pub)
            c.expect(where, "no error", "error" in r, False)
    # Seven values of y, each with either sign bit.
    c.expect("weak_keys.json public_keys", "small-order encodings", small, 14)
    for where, r in rows(data, "manifests", "weak_keys.json manifests"):
        pub, raw = field(r, "public_key"), field(r, "manifest")
        if key_weakness(pub):
            # A real forgery: libcrypto's verification alone takes it.
            value = json.loads(raw)
            body = {k: v for k, v in value.items() if k != "integrity"}
            digest = hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":"),
                                               ensure_ascii=False).encode()).digest()
            c.expect(where, "payload_sha256", value["integrity"]["payload_sha256"], digest.hex())
            sig = b64url_decode(value["integrity"]["signature"].encode())
            c.expect(where, "forgery taken by openssl", openssl_accepts(c, pub, MANIFEST_PREFIX + digest, sig), True)
        code, got = verify_outcome(c, raw, pub, None)
        if code is None:
            c.expect(where, "key id", field(r, "key_id"), got.encode())
            c.expect(where, "no error", "error" in r, False)
            continue
        c.expect(where, "reason code", r.get("reason_code"), code)
        c.expect(where, "reason", r.get("reason"), reasons.get(code))
        c.expect(where, "message", got((field(r, "error") or b"").decode()), True)
    for where, r in rows(data, "challenges", "weak_keys.json challenges"):
        pub, challenge, sig = field(r, "public_key"), field(r, "challenge"), field(r, "signature")
        if key_weakness(pub):
            c.expect(where, "forgery taken by openssl", openssl_accepts(c, pub, challenge, sig), True)
        code, got = challenge_check(c, pub, challenge, sig)
        if code is None:
            c.expect(where, "key id", field(r, "key_id"), got)
            c.expect(where, "no error", "error" in r, False)
            continue
        c.expect(where, "reason code", r.get("reason_code"), code)
        c.expect(where, "reason", r.get("reason"), reasons.get(code))
        c.expect(where, "error", (field(r, "error") or b"").decode(), got)


# ---- sealed challenges, as testdata/vectors/README.md describes them ----

SEAL_VERSION = 1
SEAL_SIZE = 1 + 8 + 16 + 32
SEAL_KEY_MIN = 32
R_NOT_ISSUED_HERE, R_EXPIRED = 34, 35
NOT_ISSUED_HERE = "challenge was not issued here (its issuer data is not sealed with this service's key)"


def frame(*fields):
    return b"".join(len(f).to_bytes(4, "big") + f for f in fields)


def seal_mac(domain, service_key, fields, head):
    return hmac.new(service_key, frame(domain, *fields[:4]) + head, hashlib.sha256).digest()


def sealed_check(c, domain, pub, challenge, sig, want_ns, service_key, now):
    """(reason code, message) of an answer to a sealed challenge, or (None, key id)."""
    if not want_ns:
        return R_INVALID_ARGUMENT, "no expected namespace: name the namespace the challenge was issued for"
    if len(service_key) < SEAL_KEY_MIN:
        return R_INVALID_ARGUMENT, f"service key is shorter than {SEAL_KEY_MIN} bytes"
    weak = key_weakness(pub)
    if weak:
        return R_WEAK_PUBLIC_KEY, weak
    refused = challenge_fields_error(pub, challenge)
    if refused:
        return (R_NOT_CHALLENGE if refused == NOT_CHALLENGE else R_OTHER_KEY), refused
    fields = split_fields(challenge)
    if fields[1] != want_ns:
        return 33, ("challenge was issued for another namespace (its namespace is "
                    f"{json.dumps(fields[1].decode())}, expected {json.dumps(want_ns.decode())})")
    seal = fields[4]
    if (len(seal) != SEAL_SIZE or seal[0] != SEAL_VERSION
            or not hmac.compare_digest(seal[25:], seal_mac(domain, service_key, fields, seal[:25]))):
        return R_NOT_ISSUED_HERE, NOT_ISSUED_HERE
    not_after = int.from_bytes(seal[1:9], "big", signed=True)
    if now > not_after:
        return R_EXPIRED, f"challenge has expired (at {not_after}, now {now})"
    if len(sig) != 64:
        return 24, "challenge signature must be 64 bytes"
    weak = signature_weakness(sig)
    if weak:
        return R_WEAK_SIGNATURE, "challenge signature" + weak
    if not c.verify(pub, challenge, sig):
        return R_BAD_CHALLENGE_SIGNATURE, "challenge signature does not verify"
    return None, fields[2]


def check_sealed_challenges(c, data, reasons):
    domain = data["domain"].encode()
    c.expect("sealed_challenges.json", "domain", domain, b"ferok-market-challenge-seal/v1")
    for where, r in rows(data, "made", "sealed_challenges.json made"):
        pub = b64url_decode(r["public_key"].encode())
        ns, key, nonce = field(r, "namespace"), field(r, "service_key"), field(r, "nonce")
        fields = [CHALLENGE_TAG, ns, key_id(ns, pub), r["public_key"].encode()]
        head = bytes([SEAL_VERSION]) + r["not_after"].to_bytes(8, "big", signed=True) + nonce
        seal = head + seal_mac(domain, key, fields, head)
        c.expect(where, "issuer data", field(r, "issuer_data"), seal)
        c.expect(where, "challenge", field(r, "challenge"), frame(*fields, seal))
    for where, r in rows(data, "checks", "sealed_challenges.json checks"):
        pub = b64url_decode(r["public_key"].encode())
        code, got = sealed_check(c, domain, pub, field(r, "challenge"), field(r, "signature"),
                                 field(r, "namespace"), field(r, "service_key"), r["now"])
        if code is None:
            c.expect(where, "key id", field(r, "key_id"), got)
            c.expect(where, "no error", "error" in r, False)
            continue
        c.expect(where, "reason code", r.get("reason_code"), code)
        c.expect(where, "reason", r.get("reason"), reasons.get(code))
        c.expect(where, "error", (field(r, "error") or b"").decode(), got)


# ---- encrypted key files, read as testdata/vectors/README.md says ----

def _aead():
    try:
        from cryptography.exceptions import InvalidTag
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        from cryptography.hazmat.primitives.kdf.scrypt import Scrypt
    except ImportError:
        raise SystemExit("check_vectors: encrypted_keys.json needs Python's cryptography package "
                         "(Debian: python3-cryptography; run /usr/bin/python3)")
    return InvalidTag, ChaCha20Poly1305, Scrypt


def params_bytes(log2_n, r, p):
    return bytes([log2_n]) + r.to_bytes(4, "big") + p.to_bytes(4, "big")


def params_error(log2_n, r, p):
    """The refusal for parameters beyond the bounds, or None."""
    ok = (1 <= log2_n and 1 <= r <= MAX_R and 1 <= p <= MAX_P and (r >= 4 or log2_n < 16 * r)
          and 128 * r * 2 ** log2_n <= MAX_MEMORY and 2 ** log2_n * r * p <= MAX_WORK)
    if ok:
        return None
    return (f"encrypted key file has scrypt parameters out of bounds: N=2^{log2_n}, r={r}, p={p} "
            f"(at most 512 MiB of memory, r at most {MAX_R}, p at most {MAX_P} and N*r*p at most 2^22)")


def scrypt_key(passphrase, salt, log2_n, r, p):
    _, _, Scrypt = _aead()
    return Scrypt(salt=salt, length=32, n=2 ** log2_n, r=r, p=p).derive(passphrase)


def encrypted_outcome(content, passphrase):
    """(error, seed) of reading a key file that may be encrypted."""
    if not content.startswith(ENCRYPTED_FIRST_LINE):
        seed = seed_of_key_file(content)
        return (NOT_KEY, None) if seed is None else (None, seed)
    text = content[len(ENCRYPTED_FIRST_LINE):]
    if not text.endswith(b"\n"):
        return UNDECRYPTABLE, None
    text = text[:-1]
    if not ALPHABET.fullmatch(text):
        return UNDECRYPTABLE, None
    blob = b64url_decode(text)
    if blob is None or len(blob) != 85 or b64url(blob).encode() != text:
        return UNDECRYPTABLE, None
    log2_n, r, p = blob[0], int.from_bytes(blob[1:5], "big"), int.from_bytes(blob[5:9], "big")
    bound = params_error(log2_n, r, p)
    if bound is not None:
        return bound, None
    salt, nonce, sealed = blob[9:25], blob[25:37], blob[37:]
    InvalidTag, ChaCha20Poly1305, _ = _aead()
    key = scrypt_key(passphrase, salt, log2_n, r, p)
    try:
        seed = ChaCha20Poly1305(key).decrypt(nonce, sealed, ENCRYPTED_FIRST_LINE + blob[:9])
    except InvalidTag:
        return UNDECRYPTABLE, None
    return None, seed


def check_encrypted_keys(c, data):
    _, ChaCha20Poly1305, _ = _aead()
    for where, r in rows(data, "cases", "encrypted_keys.json"):
        passphrase = field(r, "passphrase")
        seed = bytes.fromhex(r["seed_hex"])
        log2_n, rr, p = r["log2_n"], r["r"], r["p"]
        params = params_bytes(log2_n, rr, p)
        c.expect(where, "params", r["params_hex"], params.hex())
        c.expect(where, "within the bounds", params_error(log2_n, rr, p), None)
        salt, nonce = bytes.fromhex(r["salt_hex"]), bytes.fromhex(r["nonce_hex"])
        c.expect(where, "salt size", len(salt), 16)
        c.expect(where, "nonce size", len(nonce), 12)
        key = scrypt_key(passphrase, salt, log2_n, rr, p)
        c.expect(where, "scrypt key", r["scrypt_key_hex"], key.hex())
        sealed = ChaCha20Poly1305(key).encrypt(nonce, seed, ENCRYPTED_FIRST_LINE + params)
        c.expect(where, "sealed", r["sealed_hex"], sealed.hex())
        text = ENCRYPTED_FIRST_LINE + b64url(params + salt + nonce + sealed).encode() + b"\n"
        c.expect(where, "key file", r["key_file"].encode(), text)
        error, back = encrypted_outcome(r["key_file"].encode(), passphrase)
        c.expect(where, "reads back", (error, back), (None, seed))
        c.expect(where, "public key", r["public_key"], b64url(c.public_key(seed)))
    for where, r in rows(data, "refusals", "encrypted_keys.json"):
        error, seed = encrypted_outcome(field(r, "content"), field(r, "passphrase"))
        c.expect(where, "refused", seed, None)
        c.expect(where, "error", r["error"], error)

# ---- payload_cases*.txt (canonical payloads, the library call) ----

PAYLOAD_NOT_OBJECT = "manifest must be an object"
PAYLOAD_NO_INTEGRITY = "manifest integrity is missing"
PAYLOAD_TRAILING = "trailing JSON value"
MAX_DEPTH = 10000


def load_payload_cases(path):
    """The cases of one file, read by the line format of the README."""
    name = os.path.basename(path)
    with open(path, "rb") as f:
        text = f.read()
    if text and not text.endswith(b"\n"):
        raise SystemExit(f"{name}: last line has no line feed")
    cases, cur = [], None
    for number, line in enumerate(text.split(b"\n")[:-1], 1):
        if line.startswith(b"#"):
            continue
        if not line:
            if cur is not None:
                cases.append(cur)
            cur = None
            continue
        key, sep, value = line.partition(b": ")
        if not sep:
            raise SystemExit(f"{name}:{number}: not a key: value line")
        key = key.decode("ascii")
        if key == "name":
            if cur is not None:
                cases.append(cur)
            cur = {"where": f"{name}:{number} [{value.decode('utf-8')}]"}
            continue
        if cur is None:
            raise SystemExit(f"{name}:{number}: field before any name")
        if key.endswith("-hex"):
            key, value = key[:-4], bytes.fromhex(value.decode("ascii"))
        if key not in ("manifest", "payload", "error") or key in cur:
            raise SystemExit(f"{name}:{number}: unknown or repeated key {key}")
        cur[key] = value
    if cur is not None:
        cases.append(cur)
    return cases


def depth_of(v):
    """Nesting depth, the outermost container being level 1."""
    deepest, todo = 0, [(v, 1)]
    while todo:
        x, d = todo.pop()
        if isinstance(x, (list, dict)):
            deepest = max(deepest, d)
            todo.extend((y, d + 1) for y in (x.values() if isinstance(x, dict) else x))
    return deepest


def payload_outcome(raw):
    """(payload bytes or None, the error, or the reading class "syntax")."""
    def no_constant(name):
        raise ValueError(f"not JSON: {name}")

    text = raw.decode("utf-8", errors="ferok-per-byte")
    start = len(text) - len(text.lstrip(" \t\r\n"))
    try:
        value, end = json.JSONDecoder(parse_constant=no_constant).raw_decode(text, start)
    except (ValueError, RecursionError):
        return None, "syntax"
    if depth_of(value) > MAX_DEPTH:
        return None, "exceeded max depth"
    if text[end:].strip(" \t\r\n"):
        # Python's number ends where JSON's grammar would still go on ("1.",
        # "1e"): that is a malformed number, not a second value.
        if type(value) in (int, float) and text[end] in ".eE+-":
            return None, "syntax"
        return None, PAYLOAD_TRAILING
    if not isinstance(value, dict):
        return None, PAYLOAD_NOT_OBJECT
    value = fix_surrogates(value)
    if "integrity" not in value:
        return None, PAYLOAD_NO_INTEGRITY
    value.pop("integrity")
    if not only_containers(value):
        return None, ONLY_CONTAINERS
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode(), None


def check_payload_cases(c, directory):
    files = sorted(f for f in os.listdir(directory) if f.startswith("payload_cases") and f.endswith(".txt"))
    c.expect("payload_cases", "files", files != [], True)
    semantic = (PAYLOAD_NOT_OBJECT, PAYLOAD_NO_INTEGRITY, PAYLOAD_TRAILING, ONLY_CONTAINERS)
    for f in files:
        for case in load_payload_cases(os.path.join(directory, f)):
            where = case["where"]
            c.expect(where, "one expectation", ("payload" in case) != ("error" in case), True)
            payload, error = payload_outcome(case.get("manifest", b""))
            if error is None:
                c.expect(where, "payload", case.get("payload"), payload)
            elif error == "syntax":
                # A reading error: its text is the reader's, not recomputed here.
                got = case.get("error", b"").decode("utf-8")
                c.expect(where, "a reading error", got != "" and got not in semantic, True)
            else:
                c.expect(where, "error", case.get("error", b"").decode("utf-8"), error)


def verify_one(pub_text, path):
    with tempfile.TemporaryDirectory() as work:
        c = Checker(work)
        with open(path, "rb") as f:
            raw = f.read()
        code, got = verify_outcome(c, raw, b64url_decode(pub_text.encode()), None)
        if c.failures:
            print("\n".join(c.failures), file=sys.stderr)
            return 1
        if code is not None:
            print(f"refused: reason {code}", file=sys.stderr)
            return 1
        print(got)
        return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--verify-manifest":
        return verify_one(sys.argv[2], sys.argv[3])
    here = os.path.dirname(os.path.abspath(__file__))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "testdata", "vectors")
    with tempfile.TemporaryDirectory() as work:
        c = Checker(work)
        check_keys(c, load(directory, "keys.json"))
        check_key_files(c, load(directory, "key_files.json"))
        check_challenges(c, load(directory, "challenges.json"))
        check_manifests(c, load(directory, "manifests.json"))
        reasons = check_verification(c, load(directory, "verification.json"))
        check_weak_keys(c, load(directory, "weak_keys.json"), reasons)
        check_encrypted_keys(c, load(directory, "encrypted_keys.json"))
        check_sealed_challenges(c, load(directory, "sealed_challenges.json"), reasons)
        check_payload_cases(c, directory)
    for f in c.failures:
        print("MISMATCH", f)
    print(f"check_vectors: {c.checks - len(c.failures)} passed, {len(c.failures)} failed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
