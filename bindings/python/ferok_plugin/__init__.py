"""Check ferok plugin manifests and publisher key challenges as the
marketplace does, through the installed libferok-plugin (its C interface,
with Python's ctypes: no compiled extension, no second implementation).

    import ferok_plugin as fp
    ring = fp.Keyring([fp.parse_public_key_text(t) for t in account.key_texts])
    try:
        v = fp.verify_manifest(upload, ring, namespace=account.ns)
    except fp.Refused as e:
        respond(e.name, e.message)
    else:
        store(v.key_id, v.payload_sha256)

Every refusal raises Refused, carrying the library's stable reason code
(code, a Reason), its stable name (name, "PAYLOAD_MISMATCH"), whose fault
it is (reason_class, a ReasonClass), its short fixed text (reason), a
message saying more and, for a refusal of the strict reading of a manifest,
the byte offset where it was met (offset, else None); the caller's
mistakes found by the library (INVALID_ARGUMENT) are InvalidArgument, a
Refused and a ValueError. Wrong argument types raise TypeError, impossible
values (a 31-byte key, a negative size limit) ValueError, before the library is
called; what an upload or a challenge answer holds is a refusal. Every
function may be called from any number of threads at once.
"""
import ctypes
import enum
import itertools
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Union

from . import _native
from ._native import LibraryNotFound, load

__all__ = [
    "Challenge", "IntegrityPeek", "Keyring", "LibraryNotFound", "Reason", "Refused", "Verification",
    "canonical_payload", "canonical_payload_sha256", "key_id", "library_version", "load", "new_challenge",
    "parse_challenge_text", "parse_public_key_text", "parse_signature_text", "peek_integrity",
    "public_key_text", "reason_text", "verify_challenge", "verify_manifest",
    "InvalidArgument", "OutOfMemory", "ReasonClass", "reason_name", "reason_class", "new_sealed_challenge",
    "verify_sealed_challenge", "verify_manifest_lookup",
]

__version__ = "1.1.0"

PUBLIC_KEY_SIZE = 32
SIGNATURE_SIZE = 64
SHA256_SIZE = 32
CHALLENGE_MAX_ISSUER_DATA_SIZE = 1024
CHALLENGE_SEAL_KEY_MIN_SIZE = 32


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

    @property
    def reason_class(self) -> "ReasonClass":
        """Whose fault the reason is (the library's FEROK_CLASS_*)."""
        return reason_class(self)

    @property
    def text(self) -> str:
        """The library's short fixed text of the reason."""
        return reason_text(self)


class ReasonClass(enum.IntEnum):
    """Whose fault a reason is, the library's reason classes
    (FEROK_CLASS_*): what a service answers an upload with."""
    OK = 0
    UPLOAD = 1   # what the upload, the key or the challenge answer holds: the uploader's (4xx)
    CALLER = 2   # the calling service's mistake (INVALID_ARGUMENT, BUFFER_TOO_SMALL): a bug (500)
    LIBRARY = 3  # the library or the system failed (OUT_OF_MEMORY, INTERNAL): 5xx


class Refused(Exception):
    """A refusal: code (a Reason, or the int of a reason newer than this
    package), name (its stable UPPER_SNAKE name, "PAYLOAD_MISMATCH"),
    reason_class (a ReasonClass: whose fault), reason (its fixed text),
    message (which member, where) and offset: for a refusal of the strict
    reading of a manifest (SYNTAX, TOO_DEEP, DUPLICATE_NAME, INVALID_UTF8,
    LONE_SURROGATE, TRAILING_DATA) the byte offset from its start where it
    was met (its length when it ends too soon), the library's own; None for
    every other refusal. A refusal of the caller's mistake
    (INVALID_ARGUMENT) is an InvalidArgument, also a ValueError; one of
    OUT_OF_MEMORY an OutOfMemory, also a MemoryError."""

    def __init__(self, code: int, message: str, offset: Optional[int] = None):
        try:
            self.code: Union[Reason, int] = Reason(code)
        except ValueError:
            self.code = code
        self.name: str = reason_name(code) or str(int(code))
        # A number that is no reason (which the library never returns) is
        # counted as the library's failure.
        self.reason_class: ReasonClass = reason_class(code) or ReasonClass.LIBRARY
        self.reason: str = reason_text(code)
        self.message: str = message
        self.offset: Optional[int] = offset
        super().__init__(f"{self.reason} ({int(code)}): {message}")

    def __reduce__(self):
        # Pickled and copied as what it holds: its args are the formatted
        # text, not what __init__ takes, and what the library said of its
        # code stays as said (unpickling needs no library).
        return (_rebuilt_refusal, (type(self), self.args), self.__dict__)


def _rebuilt_refusal(cls, args):
    return Exception.__new__(cls, *args)


class InvalidArgument(Refused, ValueError):
    """A refusal of INVALID_ARGUMENT, the caller's mistake (no expected
    namespace, or both one and any namespace; a key the keyring does not
    hold; ...): both a Refused and the ValueError Python code expects."""


class OutOfMemory(Refused, MemoryError):
    """A refusal of OUT_OF_MEMORY: both a Refused and a MemoryError."""


def _refused(code: int, message: str, offset: Optional[int] = None) -> Refused:
    if code == Reason.INVALID_ARGUMENT:
        return InvalidArgument(code, message, offset)
    if code == Reason.OUT_OF_MEMORY:
        return OutOfMemory(code, message, offset)
    return Refused(code, message, offset)


def reason_text(code: int) -> str:
    """The library's short fixed text of a reason code ("unknown reason" for none)."""
    if not isinstance(code, int):
        raise TypeError("code must be an int")
    if not -(2 ** 31) <= code < 2 ** 31:
        return "unknown reason"
    return load().ferok_reason_text(code).decode()


def reason_name(code: int) -> Optional[str]:
    """The library's stable UPPER_SNAKE name of a reason code
    ("PAYLOAD_MISMATCH"), None for a number that is no reason."""
    if not isinstance(code, int):
        raise TypeError("code must be an int")
    if not -(2 ** 31) <= code < 2 ** 31:
        return None
    name = load().ferok_reason_name(code)
    return None if name is None else name.decode()


def reason_class(code: int) -> Optional[ReasonClass]:
    """The library's class of a reason code (whose fault it is), None for
    a number that is no reason."""
    if not isinstance(code, int):
        raise TypeError("code must be an int")
    if not -(2 ** 31) <= code < 2 ** 31:
        return None
    c = load().ferok_reason_class(code)
    return None if c < 0 else ReasonClass(c)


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
    if value < 0:
        raise ValueError("max_size must not be negative (0 is the default limit)")
    return min(value, 2 ** 63 - 1)


def _take_message(lib, message: ctypes.c_void_p, default: str) -> str:
    """The library's message of a refusal (default when it gave none),
    the library's copy freed."""
    text = ctypes.string_at(message.value).decode("utf-8", "replace") if message.value else default
    lib.ferok_free(message)
    return text


def _check(lib, code: int, message: ctypes.c_void_p, offset: Optional[ctypes.c_size_t] = None) -> None:
    """Raises the refusal of code, with the library's message and, from the
    offset a _with_offset call wrote, its place (None for FEROK_NO_OFFSET)."""
    if code == 0:
        return
    text = _take_message(lib, message, reason_text(code))
    at = None if offset is None or offset.value == _native.NO_OFFSET else offset.value
    raise _refused(code, text, at)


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
    rotation. add() refuses (WEAK_PUBLIC_KEY) a key anyone can sign under.
    A change waits for the verifications using the keyring to end.

    A keyring holds memory of the library: close() releases it at once
    (or use it in a with block); otherwise it is released when the keyring
    is collected. Using a closed keyring raises ValueError. copy.copy() and
    copy.deepcopy() make a new keyring holding the same keys. A keyring may
    be read (verified with) from any number of threads at once, and closed
    while they do: it is released when the last verification ends."""

    def __init__(self, keys: Iterable[bytes] = ()):
        self._lib = load()
        self._ring = None
        self._lock = threading.Condition()
        self._users = 0
        self._closed = False
        self._keys = []
        ring = ctypes.c_void_p()
        if self._lib.ferok_keyring_new(ctypes.byref(ring)) != 0:
            raise MemoryError("cannot make a keyring")
        self._ring = ring
        try:
            for k in keys:
                self.add(k)
        except BaseException:
            self.close()
            raise

    def add(self, public_key: bytes) -> int:
        """Adds a key; returns its index."""
        key = _key(public_key)
        with self._lock:
            self._wait_unused()
            msg = ctypes.c_void_p()
            _check(self._lib, self._lib.ferok_keyring_add(self._ring, key, ctypes.byref(msg)), msg)
            self._keys.append(bytes(key))
            return len(self._keys) - 1

    def remove(self, public_key: bytes) -> int:
        """Removes the key (the first equal one; the keys after it move
        down an index) and returns the index it had. Refused
        (INVALID_ARGUMENT, the keyring unchanged) when it holds no such key.
        For a key rotation: add the new key, verify with both, then remove
        the old one."""
        key = _key(public_key)
        with self._lock:
            self._wait_unused()
            msg = ctypes.c_void_p()
            _check(self._lib, self._lib.ferok_keyring_remove(self._ring, key, ctypes.byref(msg)), msg)
            index = self._keys.index(bytes(key))
            del self._keys[index]
            return index

    def close(self) -> None:
        """Releases the keyring's memory (once a verification using it
        ends); later uses raise ValueError. Closing twice is fine."""
        with self._lock:
            self._closed = True
            self._release_if_unused()

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Keyring":
        with self._lock:
            self._check_open()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __copy__(self) -> "Keyring":
        return Keyring(self.keys())

    def __deepcopy__(self, memo) -> "Keyring":
        return Keyring(self.keys())

    def __reduce__(self):
        return (Keyring, (self.keys(),))

    def keys(self) -> list:
        """The keys, in their order (their indexes)."""
        with self._lock:
            self._check_open()
            return list(self._keys)

    def __len__(self) -> int:
        return len(self._keys)

    def __getitem__(self, index: int) -> bytes:
        return self._keys[index]

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the keyring is closed")

    def _wait_unused(self) -> None:
        # A change waits for the verifications using the keyring to end.
        # Called with the lock held.
        while True:
            self._check_open()
            if self._users == 0:
                return
            self._lock.wait()

    def _release_if_unused(self) -> None:
        # Called with the lock held.
        if self._closed and self._users == 0 and self._ring is not None:
            self._lib.ferok_keyring_free(self._ring)
            self._ring = None

    def _acquire(self):
        """The C keyring, kept alive until _done(): for one verification."""
        with self._lock:
            self._check_open()
            self._users += 1
            return self._ring

    def _done(self) -> None:
        with self._lock:
            self._users -= 1
            self._release_if_unused()
            self._lock.notify_all()

    def __del__(self):
        lock = getattr(self, "_lock", None)
        if lock is not None:
            self.close()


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
        ns = b"" if namespace is None else _bytes(namespace, "namespace")
        # An empty namespace is a missing one: left unset, so that the
        # library refuses the verification (without any_namespace) with its
        # own reason and message. Both a namespace and any_namespace, the
        # library refuses too.
        if ns:
            lib.ferok_verify_options_set_namespace(o, ns, len(ns))
        if any_namespace:
            lib.ferok_verify_options_accept_any_namespace(o)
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
    uploading, is required unless any_namespace=True is asked for, and not
    both: Refused(INVALID_ARGUMENT) otherwise (an empty namespace is a
    missing one). max_size: the longest manifest read (None or 0: 64 MiB).
    Refused with the library's reason otherwise (and, for a refusal of the
    strict reading, its offset)."""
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
    offset = ctypes.c_size_t()
    try:
        if ring is not None:
            c_ring = ring._acquire()
            try:
                r = lib.ferok_verify_manifest_keyring_with_offset(m, len(m), c_ring, o, ctypes.byref(v),
                                                                  ctypes.byref(msg), ctypes.byref(offset))
            finally:
                ring._done()
        else:
            r = lib.ferok_verify_manifest_with_offset(m, len(m), raw_key, o, ctypes.byref(v), ctypes.byref(msg),
                                                      ctypes.byref(offset))
        _check(lib, r, msg, offset)
        return _verification(lib, v)
    finally:
        lib.ferok_verification_free(v)
        lib.ferok_verify_options_free(o)


# ---- verification against a key lookup ----
#
# The library calls the lookup back while it verifies, through one ctypes
# trampoline; the context it passes through is a token naming the
# verification's _LookupCall. Nothing may leave the trampoline: ctypes
# would print an exception crossing the C frames and answer 0, a "not
# registered" the lookup never said.

# What the trampoline answers for a lookup that failed: any value but 0
# and 1 (2, as the C++ layer's KeyLookupResult::kFailed).
_LOOKUP_FAILED = 2


class _LookupCall:
    """One verification's lookup, and how it failed: what it raised
    (error), or what was wrong with what it returned (problem)."""
    __slots__ = ("lookup", "error", "problem")

    def __init__(self, lookup):
        self.lookup = lookup
        self.error: Optional[BaseException] = None
        self.problem: Optional[str] = None


_lookup_calls = {}  # token -> _LookupCall, for the verifications running
_lookup_tokens = itertools.count(1)  # 0 would reach the trampoline as None


def _lookup_trampoline(context, key_id, key_id_len, ns, ns_len, public_key) -> int:
    call = None
    try:
        call = _lookup_calls[context]
        kid = ctypes.string_at(key_id, key_id_len).decode("utf-8", "surrogateescape")
        namespace = ctypes.string_at(ns, ns_len).decode("utf-8", "surrogateescape")
        try:
            key = call.lookup(kid, namespace)
        except BaseException as e:  # noqa: BLE001 - raised by verify_manifest_lookup
            call.error = e
            return _LOOKUP_FAILED
        if key is None:
            return 0
        if not isinstance(key, (bytes, bytearray, memoryview)):
            call.problem = f"it returned {type(key).__name__}, not {PUBLIC_KEY_SIZE} bytes or None"
            return _LOOKUP_FAILED
        key = bytes(key)
        if len(key) != PUBLIC_KEY_SIZE:
            call.problem = f"it returned {len(key)} bytes, not {PUBLIC_KEY_SIZE}"
            return _LOOKUP_FAILED
        ctypes.memmove(public_key, key, PUBLIC_KEY_SIZE)
        return 1
    except BaseException as e:  # noqa: BLE001 - a failure here is the lookup's
        if call is not None:
            call.error = e
        return _LOOKUP_FAILED


_LOOKUP_TRAMPOLINE = _native.KEY_LOOKUP(_lookup_trampoline)


def verify_manifest_lookup(manifest: Union[str, bytes], lookup: Callable[[str, str], Optional[bytes]], *,
                           namespace: Optional[Union[str, bytes]] = None, any_namespace: bool = False,
                           max_size: Optional[int] = None) -> Verification:
    """verify_manifest against the key lookup finds, the manifest read
    once: what peek_integrity followed by verify_manifest does, in one
    call. lookup(key_id, namespace) is given the manifest's
    integrity.key_id and metadata.publisher.id (str) and returns the 32
    bytes of the key registered under key_id, or None when none is
    (Refused(WRONG_KEY)). It is called at most once, during this call,
    where the key is picked: never for a manifest refused before (its
    reading, its namespace, its integrity block). An exception it raises
    is Refused(INTERNAL), "the key lookup failed", raised from it (its
    __cause__); one that is not an Exception (KeyboardInterrupt) is raised
    as it is. What it returns that is neither None nor 32 bytes is
    Refused(INTERNAL) too, the message saying what it was. The key found
    is then checked: WEAK_PUBLIC_KEY, then WRONG_NAMESPACE or WRONG_KEY
    when its key identifier is not integrity.key_id. The options and the
    other refusals (and their offsets) are verify_manifest's; the
    Verification's key_index is 0 and its public_key the key found."""
    lib = load()
    m = _bytes(manifest, "manifest")
    if not callable(lookup):
        raise TypeError(f"lookup must be callable, not {type(lookup).__name__}")
    o = _options(lib, namespace, any_namespace, max_size)
    v = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    offset = ctypes.c_size_t()
    call = _LookupCall(lookup)
    token = next(_lookup_tokens)
    _lookup_calls[token] = call
    try:
        r = lib.ferok_verify_manifest_lookup(m, len(m), _LOOKUP_TRAMPOLINE, token, o, ctypes.byref(v),
                                             ctypes.byref(msg), ctypes.byref(offset))
        if r == Reason.INTERNAL and (call.error is not None or call.problem is not None):
            text = _take_message(lib, msg, "the key lookup failed")
            if call.problem is not None:
                raise _refused(r, f"{text}: {call.problem}")
            if not isinstance(call.error, Exception):
                raise call.error
            raise _refused(r, text) from call.error
        _check(lib, r, msg, offset)
        return _verification(lib, v)
    finally:
        del _lookup_calls[token]
        call.error = None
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
    offset = ctypes.c_size_t()
    try:
        _check(lib, lib.ferok_peek_integrity_with_offset(m, len(m), o, ctypes.byref(p), ctypes.byref(msg),
                                                         ctypes.byref(offset)), msg, offset)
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
    """A new key-possession challenge for a namespace and key, with
    issuer_data (up to 1024 bytes: the service's own nonce id and expiry,
    unique to each challenge) or, when it is None or empty, 32 fresh random
    bytes."""
    lib = load()
    ns = _bytes(namespace, "namespace")
    data = b"" if issuer_data is None else _raw(issuer_data, "issuer_data")
    if len(data) > CHALLENGE_MAX_ISSUER_DATA_SIZE:
        raise ValueError(f"issuer_data must be at most {CHALLENGE_MAX_ISSUER_DATA_SIZE} bytes, not {len(data)}")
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


# ---- sealed challenges ----
#
# A sealed challenge carries its expiry and a MAC under the service's own
# key (CHALLENGE_SEAL_KEY_MIN_SIZE or more secret random bytes, the same in
# every instance of the service), so that the service need not remember
# having issued it: verify_sealed_challenge checks that it was issued here
# and has not expired. The service still accepts each answer once
# (remember each accepted challenge until it expires).

def _service_key(value) -> bytes:
    b = _raw(value, "service_key")
    if len(b) < CHALLENGE_SEAL_KEY_MIN_SIZE:
        raise ValueError(f"service_key must be at least {CHALLENGE_SEAL_KEY_MIN_SIZE} bytes, not {len(b)}")
    return b


def _seconds(value, name: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int (Unix seconds)")
    if not -(2 ** 63) <= value < 2 ** 63:
        raise ValueError(f"{name} is out of range")
    return value


def new_sealed_challenge(namespace: Union[str, bytes], public_key: bytes, service_key: bytes,
                         not_after: int) -> Challenge:
    """A new key-possession challenge for a namespace and key whose issuer
    data is sealed under service_key and expires after not_after (Unix
    seconds, itself included)."""
    lib = load()
    ns = _bytes(namespace, "namespace")
    key = _key(public_key)
    sk = _service_key(service_key)
    t = _seconds(not_after, "not_after")
    c = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        _check(lib, lib.ferok_new_sealed_challenge(ns, len(ns), key, sk, len(sk), t, ctypes.byref(c),
                                                   ctypes.byref(msg)), msg)
        return _challenge(lib, c)
    finally:
        lib.ferok_challenge_free(c)


def verify_sealed_challenge(challenge: bytes, signature: bytes, public_key: bytes, namespace: Union[str, bytes],
                            service_key: bytes, now: Optional[int] = None) -> str:
    """verify_challenge for a sealed challenge: also checks that it was
    issued here (sealed under service_key: else CHALLENGE_NOT_ISSUED_HERE)
    and that now (Unix seconds; by default the current time) is not after
    its expiry (else CHALLENGE_EXPIRED). Returns the key identifier. It does
    not say that the answer was not accepted before."""
    lib = load()
    c = _raw(challenge, "challenge")
    s = _raw(signature, "signature")
    ns = _bytes(namespace, "namespace")
    key = _key(public_key)
    sk = _service_key(service_key)
    t = int(time.time()) if now is None else _seconds(now, "now")
    v = ctypes.c_void_p()
    msg = ctypes.c_void_p()
    try:
        _check(lib, lib.ferok_verify_sealed_challenge(c, len(c), s, len(s), key, ns, len(ns), sk, len(sk), t,
                                                      ctypes.byref(v), ctypes.byref(msg)), msg)
        return _verification(lib, v).key_id
    finally:
        lib.ferok_verification_free(v)
