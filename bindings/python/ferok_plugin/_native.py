"""Finding and describing the installed libferok-plugin to ctypes.

The library is found, in this order: the path given to load(); the
FEROK_PLUGIN_LIBRARY environment variable (a file); FEROK_PLUGIN_PREFIX (an
installation prefix: PREFIX/lib/<multiarch>/ and PREFIX/lib/ are searched);
then the system's dynamic linker, by its SONAME libferok-plugin.so.1.
"""
import ctypes
import os
import sysconfig
import threading
from typing import Optional

MAJOR = 1
SONAME = f"libferok-plugin.so.{MAJOR}"
# FEROK_NO_OFFSET: the offset of a refusal met at no place in the manifest.
NO_OFFSET = ctypes.c_size_t(-1).value

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None

c_size = ctypes.c_size_t
u8p = ctypes.POINTER(ctypes.c_uint8)
vp = ctypes.c_void_p
vpp = ctypes.POINTER(ctypes.c_void_p)
sizep = ctypes.POINTER(c_size)
charp = ctypes.c_char_p
# ferok_key_lookup: (context, key_id, key_id_len, ns, ns_len, public_key) -> int.
# The texts come as pointers with their lengths (they may hold a NUL).
KEY_LOOKUP = ctypes.CFUNCTYPE(ctypes.c_int, vp, vp, c_size, vp, c_size, vp)

# name: (result type, argument types), as <ferok/plugin.h> declares them.
_SIGNATURES = {
    "ferok_version": (charp, []),
    "ferok_version_number": (ctypes.c_int, []),
    "ferok_reason_text": (charp, [ctypes.c_int]),
    "ferok_reason_name": (charp, [ctypes.c_int]),
    "ferok_reason_class": (ctypes.c_int, [ctypes.c_int]),
    "ferok_free": (None, [vp]),
    "ferok_parse_public_key_text": (ctypes.c_int, [charp, c_size, u8p, vpp]),
    "ferok_public_key_text": (ctypes.c_int, [u8p, charp, c_size, sizep]),
    "ferok_key_id": (ctypes.c_int, [charp, c_size, u8p, charp, c_size, sizep]),
    "ferok_canonical_payload": (ctypes.c_int, [charp, c_size, c_size, vpp, sizep, vpp]),
    "ferok_canonical_payload_sha256": (ctypes.c_int, [charp, c_size, c_size, u8p, vpp]),
    "ferok_verify_options_new": (ctypes.c_int, [vpp]),
    "ferok_verify_options_free": (None, [vp]),
    "ferok_verify_options_set_namespace": (ctypes.c_int, [vp, charp, c_size]),
    "ferok_verify_options_accept_any_namespace": (ctypes.c_int, [vp]),
    "ferok_verify_options_set_max_size": (ctypes.c_int, [vp, c_size]),
    "ferok_keyring_new": (ctypes.c_int, [vpp]),
    "ferok_keyring_free": (None, [vp]),
    "ferok_keyring_add": (ctypes.c_int, [vp, u8p, vpp]),
    "ferok_keyring_remove": (ctypes.c_int, [vp, u8p, vpp]),
    "ferok_keyring_size": (c_size, [vp]),
    "ferok_verify_manifest_with_offset": (ctypes.c_int, [charp, c_size, u8p, vp, vpp, vpp, sizep]),
    "ferok_verify_manifest_keyring_with_offset": (ctypes.c_int, [charp, c_size, vp, vp, vpp, vpp, sizep]),
    "ferok_verify_manifest_lookup": (ctypes.c_int, [charp, c_size, KEY_LOOKUP, vp, vp, vpp, vpp, sizep]),
    "ferok_verification_free": (None, [vp]),
    "ferok_verification_namespace": (vp, [vp, sizep]),
    "ferok_verification_key_id": (vp, [vp, sizep]),
    "ferok_verification_payload_sha256": (vp, [vp]),
    "ferok_verification_public_key": (vp, [vp]),
    "ferok_verification_key_index": (c_size, [vp]),
    "ferok_peek_integrity_with_offset": (ctypes.c_int, [charp, c_size, vp, vpp, vpp, sizep]),
    "ferok_integrity_free": (None, [vp]),
    "ferok_integrity_key_id": (vp, [vp, sizep]),
    "ferok_integrity_namespace": (vp, [vp, sizep]),
    "ferok_integrity_algorithm": (vp, [vp, sizep]),
    "ferok_new_challenge": (ctypes.c_int, [charp, c_size, u8p, charp, c_size, vpp, vpp]),
    "ferok_parse_challenge_text": (ctypes.c_int, [charp, c_size, vpp, vpp]),
    "ferok_challenge_free": (None, [vp]),
    "ferok_challenge_bytes": (vp, [vp, sizep]),
    "ferok_challenge_text": (vp, [vp, sizep]),
    "ferok_parse_signature_text": (ctypes.c_int, [charp, c_size, u8p, vpp]),
    "ferok_verify_challenge": (ctypes.c_int, [charp, c_size, charp, c_size, u8p, charp, c_size, vpp, vpp]),
    "ferok_new_sealed_challenge": (ctypes.c_int, [charp, c_size, u8p, charp, c_size, ctypes.c_int64, vpp, vpp]),
    "ferok_verify_sealed_challenge": (ctypes.c_int, [charp, c_size, charp, c_size, u8p, charp, c_size, charp, c_size,
                                                     ctypes.c_int64, vpp, vpp]),
}


class LibraryNotFound(ImportError):
    """The library could not be loaded, or is of another major version."""


def _candidates():
    path = os.environ.get("FEROK_PLUGIN_LIBRARY")
    if path:
        yield path
        return
    prefix = os.environ.get("FEROK_PLUGIN_PREFIX")
    if prefix:
        multiarch = sysconfig.get_config_var("MULTIARCH")
        if multiarch:
            yield os.path.join(prefix, "lib", multiarch, SONAME)
        yield os.path.join(prefix, "lib", SONAME)
        return
    yield SONAME


def _describe(lib: ctypes.CDLL) -> ctypes.CDLL:
    # The version first: another major version may lack or change functions.
    for name in ("ferok_version", "ferok_version_number"):
        restype, argtypes = _SIGNATURES[name]
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = argtypes
    number = lib.ferok_version_number()
    if number // 10000 != MAJOR:
        raise LibraryNotFound(
            f"libferok-plugin {lib.ferok_version().decode()} is not of major version {MAJOR}")
    for name, (restype, argtypes) in _SIGNATURES.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    return lib


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library (once; later calls return it), from path if given.

    Raises LibraryNotFound when it is missing, lacks a function or is of
    another major version than this package."""
    global _lib
    with _lock:
        if _lib is not None and path is None:
            return _lib
        errors = []
        for candidate in ([path] if path else _candidates()):
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as e:
                errors.append(str(e))
                continue
            try:
                _lib = _describe(lib)
            except AttributeError as e:
                raise LibraryNotFound(f"{candidate} lacks a function of libferok-plugin {MAJOR}: {e}") from None
            return _lib
        raise LibraryNotFound("cannot load libferok-plugin (set FEROK_PLUGIN_PREFIX or FEROK_PLUGIN_LIBRARY): "
                              + "; ".join(errors))
