"""Check ferok plugin manifests and publisher key challenges as the
marketplace does, through the installed libferok-plugin (its C interface,
with Python's ctypes: no compiled extension, no second implementation).

    import ferok_plugin as fp
    ring = fp.Keyring([fp.parse_public_key_text(t) for t in account.key_texts])
    try:
        v = fp.verify_manifest(upload, ring, namespace=account.ns)
    except fp.Refused as e:
        respond(e.code, e.message)
    else:
        store(v.key_id, v.payload_sha256)

Every refusal raises Refused, carrying the library's stable reason code
(code, a Reason), its short fixed text (reason) and a message saying more.
Wrong argument types raise TypeError, impossible values ValueError, before
the library is called. Every function may be called from any number of
threads at once.
"""
import ctypes
import enum
import threading
from dataclasses import dataclass
from typing import Iterable, Optional, Union

from . import _native
from ._native import LibraryNotFound, load

__all__ = [
    "Challenge", "IntegrityPeek", "Keyring", "LibraryNotFound", "Reason", "Refused", "Verification",
    "canonical_payload", "canonical_payload_sha256", "key_id", "library_version", "load", "new_challenge",
    "parse_challenge_text", "parse_public_key_text", "parse_signature_text", "peek_integrity",
    "public_key_text", "reason_text", "verify_challenge", "verify_manifest",
]

__version__ = "1.0.0"

PUBLIC_KEY_SIZE = 32
SIGNATURE_SIZE = 64
SHA256_SIZE = 32
CHALLENGE_MAX_ISSUER_DATA_SIZE = 1024


class Reason(enum.IntEnum):
    """The library's reason codes (FEROK_R_*): stable numbers."""
    OK = 0
    TOO_LARGE = 1
    SYNTAX = 2
    TOO_DEEP = 3
    TRAILING_DATA = 4
    DUPLICATE_NAME = 5
    INVALID_UTF8 = 6
    LONE_SURROGATE = 7
    NOT_AN_OBJECT = 8
    INTEGRITY_MISSING = 9
    FORBIDDEN_VALUE = 10
    NAMESPACE_MISSING = 11
    INTEGRITY_MALFORMED = 12
    UNSUPPORTED_ALGORITHM = 13
    WRONG_NAMESPACE = 14
    WRONG_KEY = 15
    MALFORMED_DIGEST = 16
    PAYLOAD_MISMATCH = 17
    MALFORMED_SIGNATURE = 18
    BAD_SIGNATURE = 19
    NAMESPACE_NOT_EXPECTED = 20
    NOT_A_CHALLENGE = 21
    CHALLENGE_FOR_OTHER_KEY = 22
    CHALLENGE_TEXT_INVALID = 23
    MALFORMED_CHALLENGE_SIGNATURE = 24
    BAD_CHALLENGE_SIGNATURE = 25
    MALFORMED_PUBLIC_KEY = 26
    INVALID_ARGUMENT = 27
    BUFFER_TOO_SMALL = 28
    OUT_OF_MEMORY = 29
    INTERNAL = 30
    WEAK_PUBLIC_KEY = 31
    WEAK_SIGNATURE = 32
    CHALLENGE_FOR_OTHER_NAMESPACE = 33
    CHALLENGE_NOT_ISSUED_HERE = 34
    CHALLENGE_EXPIRED = 35


class Refused(Exception):
    """A refusal: code (a Reason, or the int of a reason newer than this
    package), reason (its fixed text) and message (which member, where)."""

    def __init__(self, code: int, message: str):
        try:
            self.code: Union[Reason, int] = Reason(code)
        except ValueError:
            self.code = code
        self.reason: str = reason_text(code)
        self.message: str = message
        super().__init__(f"{self.reason} ({int(code)}): {message}")


def reason_text(code: int) -> str:
    """The library's short fixed text of a reason code ("unknown reason" for none)."""
    if not isinstance(code, int):
        raise TypeError("code must be an int")
    if not -(2 ** 31) <= code < 2 ** 31:
        return "unknown reason"
    return load().ferok_reason_text(code).decode()


def library_version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return load().ferok_version().decode()


# ---- helpers ----

def _bytes(value, name: str) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")


def _raw(value, name: str) -> bytes:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be bytes, not {type(value).__name__}")


def _key(value, name: str = "public_key"):
    b = _raw(value, name)
    if len(b) != PUBLIC_KEY_SIZE:
        raise ValueError(f"{name} must be {PUBLIC_KEY_SIZE} bytes, not {len(b)}")
    return (ctypes.c_uint8 * PUBLIC_KEY_SIZE).from_buffer_copy(b)


def _max_size(value) -> int:
    if value is None:
        return 0
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("max_size must be an int")
    if value <= 0:
        raise ValueError("max_size must be positive")
    return min(value, 2 ** 63 - 1)


def _check(lib, code: int, message: ctypes.c_void_p) -> None:
    if code == 0:
        return
    text = ctypes.string_at(message.value).decode("utf-8", "replace") if message.value else reason_text(code)
    lib.ferok_free(message)
    raise Refused(code, text)


def _text(pointer, length: ctypes.c_size_t) -> bytes:
    return ctypes.string_at(pointer, length.value) if pointer else b""


# ---- keys ----

def parse_public_key_text(text: Union[str, bytes]) -> bytes:
    """The 32 bytes of a registered public key text (the 43 characters
    ferok-plugin pubkey prints). Refused: MALFORMED_PUBLIC_KEY, WEAK_PUBLIC_KEY."""
    lib = load()
    t = _bytes(text, "text")
    key = (ctypes.c_uint8 * PUBLIC_KEY_SIZE)()
    msg = ctypes.c_void_p()
    _check(lib, lib.ferok_parse_public_key_text(t, len(t), key, ctypes.byref(msg)), msg)
    return bytes(key)


def public_key_text(public_key: bytes) -> str:
    """The 43-character text of a public key."""
    lib = load()
    out = ctypes.create_string_buffer(PUBLIC_KEY_SIZE * 2)
    n = ctypes.c_size_t()
    _check(lib, lib.ferok_public_key_text(_key(public_key), out, len(out), ctypes.byref(n)), ctypes.c_void_p())
    return out.raw[:n.value].decode()


def key_id(namespace: Union[str, bytes], public_key: bytes) -> str:
    """The key identifier of a key within a namespace: "NS:" and 16 hex digits."""
    lib = load()
    ns = _bytes(namespace, "namespace")
    out = ctypes.create_string_buffer(len(ns) + 18)
    n = ctypes.c_size_t()
    _check(lib, lib.ferok_key_id(ns, len(ns), _key(public_key), out, len(out), ctypes.byref(n)), ctypes.c_void_p())
    return out.raw[:n.value].decode("utf-8", "surrogateescape")


# ---- manifests ----

def canonical_payload(manifest: Union[str, bytes], max_size: Optional[int] = None) -> bytes:
    """The canonical payload of a manifest, read as ferok-plugin reads it."""
    lib = load()
    m = _bytes(manifest, "manifest")
    out = ctypes.c_void_p()
    n = ctypes.c_size_t()
    msg = ctypes.c_void_p()
    _check(lib, lib.ferok_canonical_payload(m, len(m), _max_size(max_size), ctypes.byref(out), ctypes.byref(n),
                                            ctypes.byref(msg)), msg)
    try:
        return ctypes.string_at(out.value, n.value)
    finally:
        lib.ferok_free(out)


def canonical_payload_sha256(manifest: Union[str, bytes], max_size: Optional[int] = None) -> bytes:
    """The SHA-256 digest of the manifest's canonical payload (what
    integrity.payload_sha256 is the hex form of)."""
    lib = load()
    m = _bytes(manifest, "manifest")
    digest = (ctypes.c_uint8 * SHA256_SIZE)()
    msg = ctypes.c_void_p()
    _check(lib, lib.ferok_canonical_payload_sha256(m, len(m), _max_size(max_size), digest, ctypes.byref(msg)), msg)
    return bytes(digest)


class Keyring:
    """A publisher's registered public keys, for verifying across a key
    rotation. add() refuses (WEAK_PUBLIC_KEY) a key anyone can sign under."""

    def __init__(self, keys: Iterable[bytes] = ()):
        self._lib = load()
        self._ring = ctypes.c_void_p()
        if self._lib.ferok_keyring_new(ctypes.byref(self._ring)) != 0:
            raise MemoryError("cannot make a keyring")
        self._keys = []
        for k in keys:
            self.add(k)

    def add(self, public_key: bytes) -> int:
        """Adds a key; returns its index."""
        key = _key(public_key)
        msg = ctypes.c_void_p()
        _check(self._lib, self._lib.ferok_keyring_add(self._ring, key, ctypes.byref(msg)), msg)
        self._keys.append(bytes(key))
        return len(self._keys) - 1

    def __len__(self) -> int:
        return len(self._keys)

    def __getitem__(self, index: int) -> bytes:
        return self._keys[index]

    def __del__(self):
        ring = getattr(self, "_ring", None)
        if ring is not None and ring.value:
            self._lib.ferok_keyring_free(ring)
            self._ring = None


@dataclass(frozen=True)
class Verification:
    """What a verified manifest (or challenge) is: what a service stores."""
    namespace: str
    key_id: str
    payload_sha256: Optional[bytes]  # None for a challenge
    public_key: bytes
    key_index: int


@dataclass(frozen=True)
class IntegrityPeek:
    """What a manifest's integrity block names, not verified."""
    namespace: str
    key_id: str
    algorithm: str


def _options(lib, namespace, any_namespace: bool, max_size):
    if not isinstance(any_namespace, bool):
        raise TypeError("any_namespace must be a bool")
    o = ctypes.c_void_p()
    if lib.ferok_verify_options_new(ctypes.byref(o)) != 0:
        raise MemoryError("cannot make verification options")
    try:
        if namespace is not None:
            ns = _bytes(namespace, "namespace")
            # An empty one is left unset, so that the library refuses the
            # verification with its own reason and message.
            if ns:
                lib.ferok_verify_options_set_namespace(o, ns, len(ns))
        elif any_namespace:
            lib.ferok_verify_options_accept_any_namespace(o)
        if max_size is not None:
            lib.ferok_verify_options_set_max_size(o, _max_size(max_size))
    except BaseException:
        lib.ferok_verify_options_free(o)
        raise
    return o


def _verification(lib, v) -> Verification:
    n = ctypes.c_size_t()
    ns = _text(lib.ferok_verification_namespace(v, ctypes.byref(n)), n).decode("utf-8", "surrogateescape")
    kid = _text(lib.ferok_verification_key_id(v, ctypes.byref(n)), n).decode("utf-8", "surrogateescape")
    digest = lib.ferok_verification_payload_sha256(v)
    return Verification(
        namespace=ns, key_id=kid,
        payload_sha256=ctypes.string_at(digest, SHA256_SIZE) if digest else None,
        public_key=ctypes.string_at(lib.ferok_verification_public_key(v), PUBLIC_KEY_SIZE),
        key_index=lib.ferok_verification_key_index(v))


def verify_manifest(manifest: Union[str, bytes], key: Union[bytes, Keyring], *,
                    namespace: Optional[Union[str, bytes]] = None, any_namespace: bool = False,
                    max_size: Optional[int] = None) -> Verification:
    """Checks an uploaded signed manifest against the publisher's key (32
    bytes) or keyring, reading it strictly. namespace, the account
    uploading, is required unless any_namespace=True is asked for:
    Refused(INVALID_ARGUMENT) otherwise. max_size: the longest manifest
    read (by default 64 MiB). Refused with the library's reason otherwise."""
    lib = load()
    m = _bytes(manifest, "manifest")
    if isinstance(key, Keyring):
        ring = key
        raw_key = None
    else:
        ring = None
        raw_key = _key(key)
    o = _options(lib, namespace, any_namespace, max_size)
    v = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        if ring is not None:
            r = lib.ferok_verify_manifest_keyring(m, len(m), ring._ring, o, ctypes.byref(v), ctypes.byref(msg))
        else:
            r = lib.ferok_verify_manifest(m, len(m), raw_key, o, ctypes.byref(v), ctypes.byref(msg))
        _check(lib, r, msg)
        return _verification(lib, v)
    finally:
        lib.ferok_verification_free(v)
        lib.ferok_verify_options_free(o)


def peek_integrity(manifest: Union[str, bytes], max_size: Optional[int] = None) -> IntegrityPeek:
    """What the manifest's integrity block names (key identifier, namespace,
    algorithm), read strictly and not verified: use it only to pick keys."""
    lib = load()
    m = _bytes(manifest, "manifest")
    o = _options(lib, None, False, max_size)
    p = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        _check(lib, lib.ferok_peek_integrity(m, len(m), o, ctypes.byref(p), ctypes.byref(msg)), msg)
        n = ctypes.c_size_t()
        texts = []
        for accessor in (lib.ferok_integrity_namespace, lib.ferok_integrity_key_id, lib.ferok_integrity_algorithm):
            texts.append(_text(accessor(p, ctypes.byref(n)), n).decode("utf-8", "surrogateescape"))
        return IntegrityPeek(namespace=texts[0], key_id=texts[1], algorithm=texts[2])
    finally:
        lib.ferok_integrity_free(p)
        lib.ferok_verify_options_free(o)


# ---- key-possession challenges ----
#
# The service's duties: a challenge proves possession of a key only if the
# service checks that it issued it (keep its bytes, and compare) and accepts
# each answer once. The library keeps nothing between calls.

@dataclass(frozen=True)
class Challenge:
    """A challenge as issued: its bytes (what is signed) and its text (what the site shows)."""
    bytes: bytes
    text: str


def _challenge(lib, c) -> Challenge:
    n = ctypes.c_size_t()
    b = _text(lib.ferok_challenge_bytes(c, ctypes.byref(n)), n)
    t = _text(lib.ferok_challenge_text(c, ctypes.byref(n)), n).decode()
    return Challenge(bytes=b, text=t)


def new_challenge(namespace: Union[str, bytes], public_key: bytes,
                  issuer_data: Optional[bytes] = None) -> Challenge:
    """A new key-possession challenge for a namespace and key, with 32 fresh
    random bytes, or issuer_data (1 to 1024 bytes: the service's own nonce id
    and expiry, unique to each challenge)."""
    lib = load()
    ns = _bytes(namespace, "namespace")
    data = b"" if issuer_data is None else _raw(issuer_data, "issuer_data")
    if issuer_data is not None and not 0 < len(data) <= CHALLENGE_MAX_ISSUER_DATA_SIZE:
        raise ValueError(f"issuer_data must be 1 to {CHALLENGE_MAX_ISSUER_DATA_SIZE} bytes, not {len(data)}")
    key = _key(public_key)
    c = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        _check(lib, lib.ferok_new_challenge(ns, len(ns), key, data or None, len(data), ctypes.byref(c),
                                            ctypes.byref(msg)), msg)
        return _challenge(lib, c)
    finally:
        lib.ferok_challenge_free(c)


def parse_challenge_text(text: Union[str, bytes]) -> bytes:
    """The bytes of a challenge's text as the site showed it. Refused: CHALLENGE_TEXT_INVALID."""
    lib = load()
    t = _bytes(text, "text")
    c = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        _check(lib, lib.ferok_parse_challenge_text(t, len(t), ctypes.byref(c), ctypes.byref(msg)), msg)
        return _challenge(lib, c).bytes
    finally:
        lib.ferok_challenge_free(c)


def parse_signature_text(text: Union[str, bytes]) -> bytes:
    """The 64 bytes of an answer as sign-challenge prints it. Refused: MALFORMED_CHALLENGE_SIGNATURE."""
    lib = load()
    t = _bytes(text, "text")
    sig = (ctypes.c_uint8 * SIGNATURE_SIZE)()
    msg = ctypes.c_void_p()
    _check(lib, lib.ferok_parse_signature_text(t, len(t), sig, ctypes.byref(msg)), msg)
    return bytes(sig)


def verify_challenge(challenge: bytes, signature: bytes, public_key: bytes,
                     namespace: Union[str, bytes]) -> str:
    """Checks an answer to a challenge issued for namespace and public_key;
    returns the key identifier. It does not say the service issued the
    challenge, nor that it was not answered before."""
    lib = load()
    c = _raw(challenge, "challenge")
    s = _raw(signature, "signature")
    ns = _bytes(namespace, "namespace")
    key = _key(public_key)
    v = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        _check(lib, lib.ferok_verify_challenge(c, len(c), s, len(s), key, ns, len(ns), ctypes.byref(v),
                                               ctypes.byref(msg)), msg)
        return _verification(lib, v).key_id
    finally:
        lib.ferok_verification_free(v)
