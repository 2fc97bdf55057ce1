'use strict';
// Check ferok plugin manifests and publisher key challenges as the
// marketplace does, through the installed libferok-plugin: its C interface,
// called with the koffi FFI package (no addon to compile, no second
// implementation of the byte-exact rules). Every call is synchronous, and
// verifyManifestAsync verifies on one of koffi's threads instead, leaving
// the event loop free during a large upload.
//
// The library is found, in this order: the path given to load(); the
// FEROK_PLUGIN_LIBRARY environment variable (a file); FEROK_PLUGIN_PREFIX
// (PREFIX/lib/<multiarch>/ and PREFIX/lib/); then the system's dynamic
// linker, by its SONAME libferok-plugin.so.1. A library of another major
// version is refused.

const fs = require('fs');
const path = require('path');
const koffi = require('koffi');

const MAJOR = 1;
const SONAME = `libferok-plugin.so.${MAJOR}`;
const PUBLIC_KEY_SIZE = 32;
const SIGNATURE_SIZE = 64;
const SHA256_SIZE = 32;
const CHALLENGE_MAX_ISSUER_DATA_SIZE = 1024;
const CHALLENGE_SEAL_KEY_MIN_SIZE = 32;
// FEROK_NO_OFFSET (SIZE_MAX): a refusal met at no place in the manifest.
const NO_OFFSET = 2n ** 64n - 1n;

const Reason = Object.freeze({
  OK: 0, TOO_LARGE: 1, SYNTAX: 2, TOO_DEEP: 3, TRAILING_DATA: 4, DUPLICATE_NAME: 5, INVALID_UTF8: 6,
  LONE_SURROGATE: 7, NOT_AN_OBJECT: 8, INTEGRITY_MISSING: 9, FORBIDDEN_VALUE: 10, NAMESPACE_MISSING: 11,
  INTEGRITY_MALFORMED: 12, UNSUPPORTED_ALGORITHM: 13, WRONG_NAMESPACE: 14, WRONG_KEY: 15,
  MALFORMED_DIGEST: 16, PAYLOAD_MISMATCH: 17, MALFORMED_SIGNATURE: 18, BAD_SIGNATURE: 19,
  NAMESPACE_NOT_EXPECTED: 20, NOT_A_CHALLENGE: 21, CHALLENGE_FOR_OTHER_KEY: 22, CHALLENGE_TEXT_INVALID: 23,
  MALFORMED_CHALLENGE_SIGNATURE: 24, BAD_CHALLENGE_SIGNATURE: 25, MALFORMED_PUBLIC_KEY: 26,
  INVALID_ARGUMENT: 27, BUFFER_TOO_SMALL: 28, OUT_OF_MEMORY: 29, INTERNAL: 30, WEAK_PUBLIC_KEY: 31,
  WEAK_SIGNATURE: 32, CHALLENGE_FOR_OTHER_NAMESPACE: 33, CHALLENGE_NOT_ISSUED_HERE: 34, CHALLENGE_EXPIRED: 35,
});

// Whose fault a reason is: the library's reason classes (FEROK_CLASS_*),
// by their numbers.
const ReasonClass = Object.freeze({ OK: 'ok', UPLOAD: 'upload', CALLER: 'caller', LIBRARY: 'library' });
const CLASSES = [ReasonClass.OK, ReasonClass.UPLOAD, ReasonClass.CALLER, ReasonClass.LIBRARY];

// ferok_key_lookup, the callback of ferok_verify_manifest_lookup: the
// texts as pointers with their lengths (they may hold a NUL). Passed as a
// JS function, it is one of koffi's transient callbacks, valid only
// during the call: there is nothing to register or unregister. Its type
// name is this copy's own: koffi refuses a name twice, and every copy of
// this package that shares koffi shares its names.
const KEY_LOOKUP = `ferok_key_lookup_${require('crypto').randomBytes(8).toString('hex')}`;
koffi.proto(`int ${KEY_LOOKUP}(void *context, const uint8_t *keyId, size_t keyIdLen, const uint8_t *ns, size_t nsLen, uint8_t *publicKey)`);

// The C declarations of <ferok/plugin.h> this package calls. Byte inputs
// are (const uint8_t *, size_t) whatever their C type, as Buffers.
const DECLARATIONS = [
  'const char *ferok_version(void)',
  'int ferok_version_number(void)',
  'const char *ferok_reason_text(int reason)',
  'const char *ferok_reason_name(int reason)',
  'int ferok_reason_class(int reason)',
  'void ferok_free(void *p)',
  'int ferok_parse_public_key_text(const uint8_t *t, size_t n, _Out_ uint8_t *key, _Out_ void **m)',
  'int ferok_public_key_text(const uint8_t *key, _Out_ uint8_t *out, size_t size, _Out_ size_t *len)',
  'int ferok_key_id(const uint8_t *ns, size_t n, const uint8_t *key, _Out_ uint8_t *out, size_t size, _Out_ size_t *len)',
  'int ferok_canonical_payload(const uint8_t *m, size_t n, size_t max, _Out_ void **p, _Out_ size_t *len, _Out_ void **msg)',
  'int ferok_canonical_payload_sha256(const uint8_t *m, size_t n, size_t max, _Out_ uint8_t *d, _Out_ void **msg)',
  'int ferok_verify_options_new(_Out_ void **o)',
  'void ferok_verify_options_free(void *o)',
  'int ferok_verify_options_set_namespace(void *o, const uint8_t *ns, size_t n)',
  'int ferok_verify_options_accept_any_namespace(void *o)',
  'int ferok_verify_options_set_max_size(void *o, size_t max)',
  'int ferok_keyring_new(_Out_ void **r)',
  'void ferok_keyring_free(void *r)',
  'int ferok_keyring_add(void *r, const uint8_t *key, _Out_ void **msg)',
  'int ferok_keyring_remove(void *r, const uint8_t *key, _Out_ void **msg)',
  'int ferok_verify_manifest_with_offset(const uint8_t *m, size_t n, const uint8_t *key, void *o, _Out_ void **v, _Out_ void **msg, _Out_ size_t *at)',
  'int ferok_verify_manifest_keyring_with_offset(const uint8_t *m, size_t n, void *r, void *o, _Out_ void **v, _Out_ void **msg, _Out_ size_t *at)',
  `int ferok_verify_manifest_lookup(const uint8_t *m, size_t n, ${KEY_LOOKUP} *lookup, void *context, void *o, _Out_ void **v, _Out_ void **msg, _Out_ size_t *at)`,
  'void ferok_verification_free(void *v)',
  'void *ferok_verification_namespace(void *v, _Out_ size_t *len)',
  'void *ferok_verification_key_id(void *v, _Out_ size_t *len)',
  'void *ferok_verification_payload_sha256(void *v)',
  'void *ferok_verification_public_key(void *v)',
  'size_t ferok_verification_key_index(void *v)',
  'int ferok_peek_integrity_with_offset(const uint8_t *m, size_t n, void *o, _Out_ void **p, _Out_ void **msg, _Out_ size_t *at)',
  'void ferok_integrity_free(void *p)',
  'void *ferok_integrity_key_id(void *p, _Out_ size_t *len)',
  'void *ferok_integrity_namespace(void *p, _Out_ size_t *len)',
  'void *ferok_integrity_algorithm(void *p, _Out_ size_t *len)',
  'int ferok_new_challenge(const uint8_t *ns, size_t n, const uint8_t *key, const uint8_t *d, size_t dn, _Out_ void **c, _Out_ void **msg)',
  'int ferok_parse_challenge_text(const uint8_t *t, size_t n, _Out_ void **c, _Out_ void **msg)',
  'void ferok_challenge_free(void *c)',
  'void *ferok_challenge_bytes(void *c, _Out_ size_t *len)',
  'void *ferok_challenge_text(void *c, _Out_ size_t *len)',
  'int ferok_parse_signature_text(const uint8_t *t, size_t n, _Out_ uint8_t *sig, _Out_ void **msg)',
  'int ferok_verify_challenge(const uint8_t *c, size_t cn, const uint8_t *s, size_t sn, const uint8_t *key, const uint8_t *ns, size_t nn, _Out_ void **v, _Out_ void **msg)',
  'int ferok_new_sealed_challenge(const uint8_t *ns, size_t n, const uint8_t *key, const uint8_t *sk, size_t skn, int64_t notAfter, _Out_ void **c, _Out_ void **msg)',
  'int ferok_verify_sealed_challenge(const uint8_t *c, size_t cn, const uint8_t *s, size_t sn, const uint8_t *key, const uint8_t *ns, size_t nn, const uint8_t *sk, size_t skn, int64_t now, _Out_ void **v, _Out_ void **msg)',
];

let native = null;

function candidates() {
  if (process.env.FEROK_PLUGIN_LIBRARY) return [process.env.FEROK_PLUGIN_LIBRARY];
  const prefix = process.env.FEROK_PLUGIN_PREFIX;
  if (prefix) {
    const lib = path.join(prefix, 'lib');
    const dirs = fs.existsSync(lib) ? fs.readdirSync(lib).filter((d) => d.endsWith('-linux-gnu')) : [];
    return [...dirs.map((d) => path.join(lib, d, SONAME)), path.join(lib, SONAME)];
  }
  return [SONAME];
}

/** Loads the library (once), from file if given; throws when it is missing or of another major version. */
function load(file) {
  if (native && !file) return native;
  const errors = [];
  for (const candidate of file ? [file] : candidates()) {
    let lib;
    try {
      lib = koffi.load(candidate);
    } catch (e) {
      errors.push(e.message);
      continue;
    }
    // The version first: another major version may lack or change functions.
    const number = lib.func(DECLARATIONS[1])();
    if (Math.floor(number / 10000) !== MAJOR) {
      throw new Error(`libferok-plugin ${lib.func(DECLARATIONS[0])()} is not of major version ${MAJOR}`);
    }
    const f = {};
    for (const declaration of DECLARATIONS) {
      const name = declaration.match(/(ferok_\w+)\(/)[1];
      try {
        f[name] = lib.func(declaration);
      } catch (e) {
        // A library of this major version older than this package (1.0
        // has no ferok_reason_name, no _with_offset calls).
        throw new Error(`${candidate} lacks a function of libferok-plugin ${MAJOR}: ${e.message}`);
      }
    }
    native = f;
    return f;
  }
  throw new Error(`cannot load libferok-plugin (set FEROK_PLUGIN_PREFIX or FEROK_PLUGIN_LIBRARY): ${errors.join('; ')}`);
}

// The fields of a refusal, on a Refused or an InvalidArgument; offset
// only where the refusal has a place.
function describe(error, errno, offset) {
  error.code = reasonName(errno) || String(errno);
  error.errno = errno;
  error.reasonClass = reasonClass(errno) || ReasonClass.LIBRARY;
  error.reason = reasonText(errno);
  if (offset !== undefined) error.offset = offset;
}

/**
 * A refusal of the library, as Node's own errors are: code, the reason's
 * stable name ('PAYLOAD_MISMATCH'); errno, its number (a Reason value);
 * reasonClass, whose fault (a ReasonClass value); reason, its fixed text;
 * message, the library's message, exact; offset, for a refusal of the
 * strict reading of a manifest (SYNTAX, TOO_DEEP, DUPLICATE_NAME,
 * INVALID_UTF8, LONE_SURROGATE, TRAILING_DATA), the byte offset from its
 * start where it was met (its length when it ends too soon), undefined for
 * every other refusal; cause, for a key lookup that threw
 * (verifyManifestLookup), what it threw. A refusal of INVALID_ARGUMENT
 * (the caller's mistake) is an InvalidArgument, a RangeError that is also
 * an instance of Refused.
 */
class Refused extends Error {
  constructor(errno, message, offset, options) {
    super(message, options);
    this.name = 'Refused';
    describe(this, errno, offset);
  }

  static [Symbol.hasInstance](value) {
    return Function.prototype[Symbol.hasInstance].call(Refused, value) ||
      Function.prototype[Symbol.hasInstance].call(InvalidArgument, value);
  }
}

/** A refusal of INVALID_ARGUMENT: the caller's mistake, found by the library (a RangeError, and a Refused). */
class InvalidArgument extends RangeError {
  constructor(errno, message, offset, options) {
    super(message, options);
    this.name = 'InvalidArgument';
    describe(this, errno, offset);
  }
}

function refusal(errno, message, offset) {
  return errno === Reason.INVALID_ARGUMENT
    ? new InvalidArgument(errno, message, offset)
    : new Refused(errno, message, offset);
}

/** The library's short fixed text of a reason code ("unknown reason" for none). */
function reasonText(code) {
  if (!Number.isInteger(code)) throw new TypeError('code must be an integer');
  if (code < -(2 ** 31) || code >= 2 ** 31) return 'unknown reason';
  return load().ferok_reason_text(code);
}

/** The library's stable name of a reason code ('PAYLOAD_MISMATCH'), null for a number that is no reason. */
function reasonName(code) {
  if (!Number.isInteger(code)) throw new TypeError('code must be an integer');
  if (code < -(2 ** 31) || code >= 2 ** 31) return null;
  return load().ferok_reason_name(code);
}

/** The class of a reason code, whose fault it is ('upload', 'caller', 'library', 'ok'), null for a number that is no reason. */
function reasonClass(code) {
  if (!Number.isInteger(code)) throw new TypeError('code must be an integer');
  if (code < -(2 ** 31) || code >= 2 ** 31) return null;
  return CLASSES[load().ferok_reason_class(code)] || null;
}

/** The loaded library's version, "MAJOR.MINOR.PATCH". */
function libraryVersion() {
  return load().ferok_version();
}

// ---- helpers ----

function bytesArg(value, name) {
  if (typeof value === 'string') return Buffer.from(value, 'utf8');
  if (Buffer.isBuffer(value)) return value;
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`${name} must be a string, a Buffer or a Uint8Array`);
}

function rawArg(value, name) {
  if (typeof value === 'string' || !(value instanceof Uint8Array)) {
    throw new TypeError(`${name} must be a Buffer or a Uint8Array`);
  }
  return bytesArg(value, name);
}

function keyArg(value, name = 'publicKey') {
  const b = rawArg(value, name);
  if (b.length !== PUBLIC_KEY_SIZE) throw new RangeError(`${name} must be ${PUBLIC_KEY_SIZE} bytes, not ${b.length}`);
  return b;
}

function maxSizeArg(value) {
  if (value === undefined || value === null) return 0;
  if (!Number.isSafeInteger(value)) throw new TypeError('maxSize must be an integer');
  if (value < 0) throw new RangeError('maxSize must not be negative (0 is the default limit)');
  return value;
}

function serviceKeyArg(value) {
  const b = rawArg(value, 'serviceKey');
  if (b.length < CHALLENGE_SEAL_KEY_MIN_SIZE) {
    throw new RangeError(`serviceKey must be at least ${CHALLENGE_SEAL_KEY_MIN_SIZE} bytes, not ${b.length}`);
  }
  return b;
}

// Unix seconds: an integer, or a Date.
function secondsArg(value, name) {
  if (value instanceof Date) value = Math.floor(value.getTime() / 1000);
  if (!Number.isSafeInteger(value)) throw new TypeError(`${name} must be a Date or an integer (Unix seconds)`);
  return value;
}

function text(pointer, length) {
  if (!pointer || length === 0) return Buffer.alloc(0);
  return Buffer.from(koffi.decode(pointer, koffi.array('uint8_t', length)));
}

// Throws the refusal of code with the library's message and, from the
// offset a _with_offset call wrote (koffi gives a size_t beyond 2^53, as
// FEROK_NO_OFFSET is, as a BigInt), its place.
// The library's message of a refusal (fallback when it gave none), the
// library's copy freed.
function takeMessage(f, message, fallback) {
  if (!message[0]) return fallback;
  const detail = koffi.decode(message[0], 'char', -1);
  f.ferok_free(message[0]);
  return detail;
}

function check(f, code, message, at) {
  if (code === 0) return;
  const detail = takeMessage(f, message, reasonText(code));
  const offset = at === undefined || BigInt(at[0]) === NO_OFFSET ? undefined : Number(at[0]);
  throw refusal(code, detail, offset);
}

// ---- keys ----

/** The 32 bytes of a registered public key text; Refused MALFORMED_PUBLIC_KEY or WEAK_PUBLIC_KEY. */
function parsePublicKeyText(value) {
  const f = load();
  const t = bytesArg(value, 'text');
  const key = Buffer.alloc(PUBLIC_KEY_SIZE);
  const m = [null];
  check(f, f.ferok_parse_public_key_text(t, t.length, key, m), m);
  return key;
}

/** The 43-character text of a public key. */
function publicKeyText(publicKey) {
  const f = load();
  const out = Buffer.alloc(64);
  const n = [0];
  check(f, f.ferok_public_key_text(keyArg(publicKey), out, out.length, n), [null]);
  return out.subarray(0, n[0]).toString('latin1');
}

/** The key identifier of a key within a namespace: "NS:" and 16 hex digits. */
function keyId(namespace, publicKey) {
  const f = load();
  const ns = bytesArg(namespace, 'namespace');
  const out = Buffer.alloc(ns.length + 18);
  const n = [0];
  check(f, f.ferok_key_id(ns, ns.length, keyArg(publicKey), out, out.length, n), [null]);
  return out.subarray(0, n[0]).toString('utf8');
}

// ---- manifests ----

/** The canonical payload of a manifest (a Buffer), read as ferok-plugin reads it. */
function canonicalPayload(manifest, maxSize) {
  const f = load();
  const m = bytesArg(manifest, 'manifest');
  const p = [null];
  const n = [0];
  const msg = [null];
  check(f, f.ferok_canonical_payload(m, m.length, maxSizeArg(maxSize), p, n, msg), msg);
  try {
    return text(p[0], n[0]);
  } finally {
    f.ferok_free(p[0]);
  }
}

/** The 32-byte SHA-256 digest of the manifest's canonical payload. */
function canonicalPayloadSha256(manifest, maxSize) {
  const f = load();
  const m = bytesArg(manifest, 'manifest');
  const d = Buffer.alloc(SHA256_SIZE);
  const msg = [null];
  check(f, f.ferok_canonical_payload_sha256(m, m.length, maxSizeArg(maxSize), d, msg), msg);
  return d;
}

// The C keyring of a Keyring, and how many verifications on other threads
// use it. A Keyring changed or closed while some do leaves it to the last
// of them to release.
class NativeRing {
  constructor(f, keys) {
    const r = [null];
    if (f.ferok_keyring_new(r) !== 0) throw new Error('cannot make a keyring');
    this.ptr = r[0];
    this.users = 0;
    this.retired = false;
    try {
      for (const k of keys) this.add(f, k);
    } catch (e) {
      this.retire(f);
      throw e;
    }
  }

  add(f, key) {
    const m = [null];
    check(f, f.ferok_keyring_add(this.ptr, key, m), m);
  }

  retire(f) {
    this.retired = true;
    if (this.users === 0 && this.ptr) {
      f.ferok_keyring_free(this.ptr);
      this.ptr = null;
    }
  }
}

function closedError() {
  const e = new Error('the keyring is closed');
  e.code = 'ERR_KEYRING_CLOSED';
  return e;
}

/**
 * A publisher's registered public keys, for verifying across a key
 * rotation. close() releases its memory at once (otherwise the garbage
 * collector does); a closed keyring throws an Error with code
 * 'ERR_KEYRING_CLOSED'. It holds its C keyring privately: a copy of the
 * object ({...ring}, structuredClone) is no keyring; new Keyring(ring.keys())
 * is one of its own.
 */
class Keyring {
  #box;
  #keys = [];

  constructor(keys = []) {
    const f = load();
    const list = [];
    for (const k of keys) list.push(Buffer.from(keyArg(k)));
    // The registry's held value, a box, outlives no C keyring it names.
    this.#box = { ring: new NativeRing(f, list) };
    this.#keys = list;
    Keyring._registry.register(this, this.#box, this.#box);
  }

  #ring() {
    if (!this.#box.ring) throw closedError();
    return this.#box.ring;
  }

  // A C keyring no verification uses, to change: the current one, or a new
  // one of the same keys when a verification still reads the current one.
  #writable(f) {
    const ring = this.#ring();
    if (ring.users === 0) return ring;
    const fresh = new NativeRing(f, this.#keys);
    ring.retire(f);
    this.#box.ring = fresh;
    return fresh;
  }

  /** Adds a key (Refused WEAK_PUBLIC_KEY for one anyone can sign under); returns its index. */
  add(publicKey) {
    const f = load();
    const key = Buffer.from(keyArg(publicKey));
    this.#writable(f).add(f, key);
    this.#keys.push(key);
    return this.#keys.length - 1;
  }

  /**
   * Removes the key (the first equal one; the keys after it move down an
   * index) and returns the index it had. Refused INVALID_ARGUMENT, the
   * keyring unchanged, when it holds no such key.
   */
  remove(publicKey) {
    const f = load();
    const key = keyArg(publicKey);
    const m = [null];
    check(f, f.ferok_keyring_remove(this.#writable(f).ptr, key, m), m);
    const index = this.#keys.findIndex((k) => k.equals(key));
    this.#keys.splice(index, 1);
    return index;
  }

  /** Releases the keyring's memory (once the verifications using it end). Closing twice is fine. */
  close() {
    const ring = this.#box.ring;
    if (!ring) return;
    this.#box.ring = null;
    Keyring._registry.unregister(this.#box);
    ring.retire(load());
  }

  get closed() {
    return this.#box.ring === null;
  }

  get size() {
    return this.#keys.length;
  }

  key(index) {
    return this.#keys[index];
  }

  /** The keys, in their order (their indexes). */
  keys() {
    this.#ring();
    return this.#keys.map((k) => Buffer.from(k));
  }

  // For the verifications of this module: the C keyring, held until
  // release(ring) for a verification on another thread.
  static _native(keyring) {
    return keyring.#ring();
  }

  static _isKeyring(value) {
    return typeof value === 'object' && value !== null && #box in value;
  }
}
Keyring._registry = new FinalizationRegistry((box) => {
  if (box.ring) box.ring.retire(load());
});

function optionsOf(f, options) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const { namespace, anyNamespace = false, maxSize } = options;
  if (typeof anyNamespace !== 'boolean') throw new TypeError('anyNamespace must be a boolean');
  const ns = namespace === undefined || namespace === null ? null : bytesArg(namespace, 'namespace');
  const size = maxSizeArg(maxSize);
  const o = [null];
  if (f.ferok_verify_options_new(o) !== 0) throw new Error('cannot make verification options');
  // An empty namespace is a missing one: left unset, so that the library
  // refuses the verification (without anyNamespace) with its own reason
  // and message. Both a namespace and anyNamespace, the library refuses too.
  if (ns && ns.length > 0) f.ferok_verify_options_set_namespace(o[0], ns, ns.length);
  if (anyNamespace) f.ferok_verify_options_accept_any_namespace(o[0]);
  f.ferok_verify_options_set_max_size(o[0], size);
  return o[0];
}

function verificationOf(f, v) {
  const n = [0];
  const ns = text(f.ferok_verification_namespace(v, n), n[0]).toString('utf8');
  const id = text(f.ferok_verification_key_id(v, n), n[0]).toString('utf8');
  const digest = f.ferok_verification_payload_sha256(v);
  return {
    namespace: ns,
    keyId: id,
    payloadSha256: digest ? text(digest, SHA256_SIZE) : null,
    publicKey: text(f.ferok_verification_public_key(v), PUBLIC_KEY_SIZE),
    keyIndex: Number(f.ferok_verification_key_index(v)),
  };
}

/**
 * Checks an uploaded signed manifest against the publisher's key (32 bytes)
 * or Keyring, reading it strictly. options.namespace (the account
 * uploading) is required unless options.anyNamespace is true, and not
 * both: Refused INVALID_ARGUMENT otherwise (an empty namespace is a missing
 * one). options.maxSize: the longest manifest read (0 or absent: 64 MiB).
 */
function verifyManifest(manifest, key, options) {
  const f = load();
  const m = bytesArg(manifest, 'manifest');
  const ring = Keyring._isKeyring(key) ? Keyring._native(key) : null;
  const k = ring ? null : keyArg(key, 'key');
  const o = optionsOf(f, options);
  const v = [null];
  const msg = [null];
  const at = [0];
  try {
    const r = ring
      ? f.ferok_verify_manifest_keyring_with_offset(m, m.length, ring.ptr, o, v, msg, at)
      : f.ferok_verify_manifest_with_offset(m, m.length, k, o, v, msg, at);
    check(f, r, msg, at);
    return verificationOf(f, v[0]);
  } finally {
    f.ferok_verification_free(v[0]);
    f.ferok_verify_options_free(o);
  }
}

/**
 * verifyManifest on another thread (one of koffi's): a Promise of the same
 * Verification, or rejected with the same Refused or argument error. The
 * event loop runs meanwhile: use it for uploads in a server. As with
 * Node's own asynchronous calls that take a buffer, the manifest's bytes
 * are read where they are (not copied: a copy of a large upload would
 * stall the event loop as long as the verification), so they must not
 * change until the promise settles. A Keyring may be changed or closed
 * meanwhile (the verification uses its keys as they were).
 */
function verifyManifestAsync(manifest, key, options) {
  return new Promise((resolve, reject) => {
    const f = load();
    const m = bytesArg(manifest, 'manifest');
    const ring = Keyring._isKeyring(key) ? Keyring._native(key) : null;
    const k = ring ? null : Buffer.from(keyArg(key, 'key'));
    const o = optionsOf(f, options);
    const v = [null];
    const msg = [null];
    const at = [0];
    // What the other thread reads, referenced until it is done.
    const inUse = [m, k];
    const done = (err, r) => {
      inUse.length = 0;
      if (ring) {
        ring.users--;
        if (ring.retired) ring.retire(f);
      }
      try {
        if (err) throw err;
        check(f, r, msg, at);
        resolve(verificationOf(f, v[0]));
      } catch (e) {
        reject(e);
      } finally {
        f.ferok_verification_free(v[0]);
        f.ferok_verify_options_free(o);
      }
    };
    if (ring) ring.users++;
    try {
      if (ring) f.ferok_verify_manifest_keyring_with_offset.async(m, m.length, ring.ptr, o, v, msg, at, done);
      else f.ferok_verify_manifest_with_offset.async(m, m.length, k, o, v, msg, at, done);
    } catch (e) {
      done(e);
    }
  });
}

// What the lookup trampoline answers for a lookup that failed: any value
// but 0 and 1 (2, as the C++ layer's KeyLookupResult::kFailed).
const LOOKUP_FAILED = 2;

// What a lookup returned that is no key, for the message: "a string",
// "an Array", "a number".
function kindOf(value) {
  let kind = typeof value;
  if (kind === 'object' || kind === 'function') {
    const c = Object.getPrototypeOf(value)?.constructor;
    if (typeof c === 'function' && c.name) kind = c.name;
  }
  // "a Uint8Array": the U of Uint and Uni is no vowel sound.
  return `${/^(?!U(?:int|ni))[aeiouAEIOU]/.test(kind) ? 'an' : 'a'} ${kind}`;
}

// What is wrong with a lookup's answer that is not null or undefined, or
// null when it is a key.
function lookupProblem(key) {
  if (key !== null && (typeof key === 'object' || typeof key === 'function') && typeof key.then === 'function') {
    // An async lookup: its outcome comes too late, and is left handled
    // (a rejection nobody waits for would end the process).
    try {
      key.then(undefined, () => {});
    } catch (e) {
      // Nothing more to do with it.
    }
    return 'it returned a promise, not a key: a lookup answers at once';
  }
  if (!(key instanceof Uint8Array)) {
    return `it returned ${kindOf(key)}, not a ${PUBLIC_KEY_SIZE}-byte Buffer or Uint8Array, or null`;
  }
  if (key.length !== PUBLIC_KEY_SIZE) return `it returned ${key.length} bytes, not ${PUBLIC_KEY_SIZE}`;
  return null;
}

/**
 * verifyManifest against the key that lookup finds, the manifest read
 * once: what peekIntegrity followed by verifyManifest does, in one call.
 * lookup(keyId, namespace) is given the manifest's integrity.key_id and
 * metadata.publisher.id (strings) and returns, at once, the 32 bytes of
 * the key registered under keyId (a Buffer or Uint8Array), or null or
 * undefined when none is (Refused WRONG_KEY). It is called at most once,
 * during this call, where the key is picked: never for a manifest refused
 * before (its reading, its namespace, its integrity block). What it
 * throws is Refused INTERNAL, "the key lookup failed", with cause set to
 * the thrown value; what it returns that is neither null, undefined nor
 * 32 bytes (a Promise among them) is Refused INTERNAL too, the message
 * saying what it was. The key found is then checked: WEAK_PUBLIC_KEY,
 * then WRONG_NAMESPACE or WRONG_KEY when its key identifier is not
 * integrity.key_id. The options and the other refusals (and their
 * offsets) are verifyManifest's; the Verification's keyIndex is 0 and its
 * publicKey the key found.
 */
function verifyManifestLookup(manifest, lookup, options) {
  const f = load();
  const m = bytesArg(manifest, 'manifest');
  if (typeof lookup !== 'function') throw new TypeError('lookup must be a function');
  const o = optionsOf(f, options);
  const v = [null];
  const msg = [null];
  const at = [0];
  // How the lookup failed: what it threw, or what was wrong with what it
  // returned. Nothing may leave the callback: koffi would answer 0, a "not
  // registered" the lookup never said.
  let failed = null;
  const trampoline = (context, keyId, keyIdLen, ns, nsLen, publicKey) => {
    try {
      let key;
      try {
        key = lookup(text(keyId, Number(keyIdLen)).toString('utf8'), text(ns, Number(nsLen)).toString('utf8'));
      } catch (e) {
        failed = { thrown: e };
        return LOOKUP_FAILED;
      }
      if (key === null || key === undefined) return 0;
      const problem = lookupProblem(key);
      if (problem !== null) {
        failed = { problem };
        return LOOKUP_FAILED;
      }
      koffi.encode(publicKey, koffi.array('uint8_t', PUBLIC_KEY_SIZE), Array.from(key));
      return 1;
    } catch (e) {
      failed = { thrown: e };
      return LOOKUP_FAILED;
    }
  };
  try {
    const r = f.ferok_verify_manifest_lookup(m, m.length, trampoline, null, o, v, msg, at);
    if (r === Reason.INTERNAL && failed) {
      const detail = takeMessage(f, msg, 'the key lookup failed');
      if ('problem' in failed) throw new Refused(r, `${detail}: ${failed.problem}`);
      throw new Refused(r, detail, undefined, { cause: failed.thrown });
    }
    check(f, r, msg, at);
    return verificationOf(f, v[0]);
  } finally {
    f.ferok_verification_free(v[0]);
    f.ferok_verify_options_free(o);
  }
}

/** What the manifest's integrity block names (namespace, keyId, algorithm), read strictly, not verified. */
function peekIntegrity(manifest, maxSize) {
  const f = load();
  const m = bytesArg(manifest, 'manifest');
  const o = optionsOf(f, { maxSize });
  const p = [null];
  const msg = [null];
  const at = [0];
  try {
    check(f, f.ferok_peek_integrity_with_offset(m, m.length, o, p, msg, at), msg, at);
    const n = [0];
    const ns = text(f.ferok_integrity_namespace(p[0], n), n[0]).toString('utf8');
    const id = text(f.ferok_integrity_key_id(p[0], n), n[0]).toString('utf8');
    const alg = text(f.ferok_integrity_algorithm(p[0], n), n[0]).toString('utf8');
    return { namespace: ns, keyId: id, algorithm: alg };
  } finally {
    f.ferok_integrity_free(p[0]);
    f.ferok_verify_options_free(o);
  }
}

// ---- key-possession challenges ----
//
// The service's duties: a challenge proves possession of a key only if the
// service checks that it issued it (keep its bytes, and compare) and
// accepts each answer once. The library keeps nothing between calls.

function challengeOf(f, c) {
  const n = [0];
  const bytes = text(f.ferok_challenge_bytes(c, n), n[0]);
  const t = text(f.ferok_challenge_text(c, n), n[0]).toString('latin1');
  return { bytes, text: t };
}

/**
 * A new key-possession challenge ({bytes, text}), with issuerData (up to
 * 1024 bytes) or, when it is absent or empty, 32 fresh random bytes.
 */
function newChallenge(namespace, publicKey, issuerData) {
  const f = load();
  const ns = bytesArg(namespace, 'namespace');
  const key = keyArg(publicKey);
  let data = null;
  if (issuerData !== undefined && issuerData !== null) {
    data = rawArg(issuerData, 'issuerData');
    if (data.length > CHALLENGE_MAX_ISSUER_DATA_SIZE) {
      throw new RangeError(`issuerData must be at most ${CHALLENGE_MAX_ISSUER_DATA_SIZE} bytes, not ${data.length}`);
    }
    if (data.length === 0) data = null;
  }
  const c = [null];
  const msg = [null];
  try {
    check(f, f.ferok_new_challenge(ns, ns.length, key, data, data ? data.length : 0, c, msg), msg);
    return challengeOf(f, c[0]);
  } finally {
    f.ferok_challenge_free(c[0]);
  }
}

/** The bytes of a challenge's text as the site showed it; Refused CHALLENGE_TEXT_INVALID. */
function parseChallengeText(value) {
  const f = load();
  const t = bytesArg(value, 'text');
  const c = [null];
  const msg = [null];
  try {
    check(f, f.ferok_parse_challenge_text(t, t.length, c, msg), msg);
    return challengeOf(f, c[0]).bytes;
  } finally {
    f.ferok_challenge_free(c[0]);
  }
}

/** The 64 bytes of an answer as sign-challenge prints it; Refused MALFORMED_CHALLENGE_SIGNATURE. */
function parseSignatureText(value) {
  const f = load();
  const t = bytesArg(value, 'text');
  const sig = Buffer.alloc(SIGNATURE_SIZE);
  const msg = [null];
  check(f, f.ferok_parse_signature_text(t, t.length, sig, msg), msg);
  return sig;
}

/**
 * Checks an answer to a challenge issued for namespace and publicKey;
 * returns the key identifier. It does not say the service issued the
 * challenge, nor that it was not answered before.
 */
function verifyChallenge(challenge, signature, publicKey, namespace) {
  const f = load();
  const c = rawArg(challenge, 'challenge');
  const s = rawArg(signature, 'signature');
  const key = keyArg(publicKey);
  const ns = bytesArg(namespace, 'namespace');
  const v = [null];
  const msg = [null];
  try {
    check(f, f.ferok_verify_challenge(c, c.length, s, s.length, key, ns, ns.length, v, msg), msg);
    return verificationOf(f, v[0]).keyId;
  } finally {
    f.ferok_verification_free(v[0]);
  }
}

// ---- sealed challenges ----
//
// A sealed challenge carries its expiry and a MAC under the service's own
// key (CHALLENGE_SEAL_KEY_MIN_SIZE or more secret random bytes, the same in
// every instance of the service), so that the service need not remember
// having issued it: verifySealedChallenge checks that it was issued here
// and has not expired. The service still accepts each answer once.

/** A new challenge ({bytes, text}) sealed under serviceKey, expiring after notAfter (a Date or Unix seconds). */
function newSealedChallenge(namespace, publicKey, serviceKey, notAfter) {
  const f = load();
  const ns = bytesArg(namespace, 'namespace');
  const key = keyArg(publicKey);
  const sk = serviceKeyArg(serviceKey);
  const t = secondsArg(notAfter, 'notAfter');
  const c = [null];
  const msg = [null];
  try {
    check(f, f.ferok_new_sealed_challenge(ns, ns.length, key, sk, sk.length, t, c, msg), msg);
    return challengeOf(f, c[0]);
  } finally {
    f.ferok_challenge_free(c[0]);
  }
}

/**
 * verifyChallenge for a sealed challenge: also checks that it was issued
 * here (sealed under serviceKey: else Refused CHALLENGE_NOT_ISSUED_HERE)
 * and that now (a Date or Unix seconds; by default the current time) is
 * not after its expiry (else CHALLENGE_EXPIRED). Returns the key
 * identifier. It does not say that the answer was not accepted before.
 */
function verifySealedChallenge(challenge, signature, publicKey, namespace, serviceKey, now) {
  const f = load();
  const c = rawArg(challenge, 'challenge');
  const s = rawArg(signature, 'signature');
  const key = keyArg(publicKey);
  const ns = bytesArg(namespace, 'namespace');
  const sk = serviceKeyArg(serviceKey);
  const t = now === undefined || now === null ? Math.floor(Date.now() / 1000) : secondsArg(now, 'now');
  const v = [null];
  const msg = [null];
  try {
    check(f, f.ferok_verify_sealed_challenge(c, c.length, s, s.length, key, ns, ns.length, sk, sk.length, t, v, msg),
      msg);
    return verificationOf(f, v[0]).keyId;
  } finally {
    f.ferok_verification_free(v[0]);
  }
}

module.exports = {
  Reason, ReasonClass, Refused, InvalidArgument, Keyring, load, reasonText, reasonName, reasonClass, libraryVersion,
  parsePublicKeyText, publicKeyText, keyId, canonicalPayload, canonicalPayloadSha256, verifyManifest,
  verifyManifestAsync, verifyManifestLookup, peekIntegrity, newChallenge, parseChallengeText, parseSignatureText, verifyChallenge,
  newSealedChallenge, verifySealedChallenge, PUBLIC_KEY_SIZE, SIGNATURE_SIZE, SHA256_SIZE,
  CHALLENGE_MAX_ISSUER_DATA_SIZE, CHALLENGE_SEAL_KEY_MIN_SIZE,
};
