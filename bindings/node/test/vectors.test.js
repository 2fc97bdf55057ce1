'use strict';
// ferok-plugin against the conformance vectors, bad arguments and worker
// threads. The vectors are testdata/vectors of the checkout (FEROK_VECTORS
// overrides); the library is found as the package finds it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const os = require('os');
const { execFileSync } = require('child_process');
const { Worker } = require('worker_threads');
const fp = require('..');

const VECTORS = process.env.FEROK_VECTORS || path.join(__dirname, '..', '..', '..', 'testdata', 'vectors');

function load(name) {
  return JSON.parse(fs.readFileSync(path.join(VECTORS, name), 'utf8'));
}

// A byte field given as NAME (UTF-8 text) or NAME_hex, or undefined.
function field(row, name) {
  if (name in row) return Buffer.from(row[name], 'utf8');
  if (`${name}_hex` in row) return Buffer.from(row[`${name}_hex`], 'hex');
  return undefined;
}

function refusedLike(row) {
  return (e) => {
    assert.ok(e instanceof fp.Refused, String(e));
    assert.equal(e.errno, row.reason_code, row.name);
    assert.equal(e.code, fp.reasonName(row.reason_code), row.name);
    assert.equal(e.message, field(row, 'error').toString('utf8'), row.name);
    if ('reason' in row) assert.equal(e.reason, row.reason, row.name);
    return true;
  };
}

function options(row) {
  const ns = field(row, 'namespace');
  return ns ? { namespace: ns } : { anyNamespace: true };
}

test('verification vectors', () => {
  const data = load('verification.json');
  for (const r of data.reasons) {
    assert.equal(fp.reasonText(r.code), r.name);
    assert.equal(fp.Reason[r.symbol], r.code);
    assert.equal(fp.reasonName(r.code), r.symbol);
    assert.equal(fp.reasonClass(r.code), r.class);
  }
  for (const row of data.cases) {
    const key = fp.parsePublicKeyText(row.public_key);
    const call = () => fp.verifyManifest(field(row, 'manifest'), key, options(row));
    if ('key_id' in row) assert.equal(call().keyId, row.key_id, row.name);
    else assert.throws(call, refusedLike(row));
  }
  for (const row of data.public_keys) {
    const call = () => fp.parsePublicKeyText(field(row, 'text'));
    if ('public_key_bytes_hex' in row) assert.equal(call().toString('hex'), row.public_key_bytes_hex, row.name);
    else assert.throws(call, refusedLike(row));
  }
});

test('keyring and peek vectors', () => {
  const data = load('verification.json');
  for (const row of data.keyring) {
    const ring = new fp.Keyring(row.public_keys.map((t) => fp.parsePublicKeyText(t)));
    const call = () => fp.verifyManifest(field(row, 'manifest'), ring, options(row));
    if ('key_id' in row) {
      const v = call();
      assert.equal(v.keyId, row.key_id, row.name);
      assert.equal(v.keyIndex, row.key_index, row.name);
      assert.equal(v.payloadSha256.toString('hex'), row.payload_sha256_hex, row.name);
      assert.ok(v.publicKey.equals(ring.key(row.key_index)), row.name);
    } else {
      assert.throws(call, refusedLike(row));
    }
  }
  for (const row of data.peek) {
    const call = () => fp.peekIntegrity(field(row, 'manifest'));
    if ('key_id' in row) {
      assert.deepEqual(call(), { namespace: row.peek_namespace, keyId: row.key_id, algorithm: row.algorithm }, row.name);
    } else {
      assert.throws(call, refusedLike(row));
    }
  }
});

test('manifest vectors: payloads and their digests', () => {
  for (const row of load('manifests.json').cases) {
    if (!('output' in row)) continue;
    const signed = field(row, 'output');
    assert.equal(fp.canonicalPayloadSha256(signed).toString('hex'), row.payload_sha256, row.name);
    assert.ok(fp.canonicalPayload(signed).equals(field(row, 'payload')), row.name);
    const v = fp.verifyManifest(signed, fp.parsePublicKeyText(row.public_key), { anyNamespace: true });
    assert.equal(v.keyId, row.key_id, row.name);
  }
});

// Field 2 of a challenge.
function namespaceOf(c) {
  const n = c.readUInt32BE(0);
  const m = c.readUInt32BE(4 + n);
  return c.subarray(8 + n, 8 + n + m);
}

test('challenge vectors', () => {
  for (const row of load('challenges.json').cases) {
    if (!('signature' in row)) continue;
    const c = fp.parseChallengeText(row.message);
    assert.equal(c.toString('hex'), row.challenge_hex, row.name);
    const key = fp.parsePublicKeyText(row.public_key);
    const sig = fp.parseSignatureText(row.signature);
    const ns = namespaceOf(c);
    if (ns.length === 0) {
      // A service never checks a challenge for no namespace.
      assert.throws(() => fp.verifyChallenge(c, sig, key, ns), (e) => e.errno === fp.Reason.INVALID_ARGUMENT);
      continue;
    }
    assert.equal(fp.verifyChallenge(c, sig, key, ns), fp.keyId(ns, key), row.name);
  }
});

test('weak key vectors', () => {
  const data = load('weak_keys.json');
  for (const row of data.public_keys) {
    const call = () => fp.parsePublicKeyText(field(row, 'text'));
    if ('reason_code' in row) assert.throws(call, refusedLike(row));
    else assert.equal(call().toString('hex'), row.public_key_bytes_hex);
  }
  for (const row of data.manifests) {
    const call = () => fp.verifyManifest(field(row, 'manifest'), field(row, 'public_key'), { anyNamespace: true });
    if ('reason_code' in row) assert.throws(call, refusedLike(row));
    else assert.equal(call().keyId, row.key_id);
  }
  for (const row of data.challenges) {
    const call = () => fp.verifyChallenge(field(row, 'challenge'), field(row, 'signature'), field(row, 'public_key'), 'acme-tools');
    if ('reason_code' in row) assert.throws(call, refusedLike(row));
    else assert.equal(call(), row.key_id);
  }
});

const KEY = Buffer.from('d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a', 'hex');

function signedByKey() {
  const row = load('manifests.json').cases.find((r) => 'output' in r && r.public_key === fp.publicKeyText(KEY));
  assert.ok(row, 'no manifest signed by the RFC 8032 TEST 1 key');
  return field(row, 'output');
}

test('fail closed, and bad arguments give the usual errors', () => {
  const m = signedByKey();
  const invalid = (e) => e instanceof fp.Refused && e.errno === fp.Reason.INVALID_ARGUMENT && e.code === 'INVALID_ARGUMENT';
  assert.throws(() => fp.verifyManifest(m, KEY, {}), invalid);
  assert.throws(() => fp.verifyManifest(m, KEY, { namespace: '' }), invalid);
  assert.throws(() => fp.verifyManifest(m, new fp.Keyring(), { namespace: 'acme-tools' }), invalid);
  assert.throws(() => fp.newChallenge('', KEY), invalid);
  const cases = [
    [TypeError, () => fp.verifyManifest(null, KEY, { namespace: 'a' })],
    [TypeError, () => fp.verifyManifest(m, null, { namespace: 'a' })],
    [TypeError, () => fp.verifyManifest(m, 'a key', { namespace: 'a' })],
    [RangeError, () => fp.verifyManifest(m, KEY.subarray(0, 31), { namespace: 'a' })],
    [TypeError, () => fp.verifyManifest(m, KEY)],
    [TypeError, () => fp.verifyManifest(m, KEY, { namespace: 5 })],
    [TypeError, () => fp.verifyManifest(m, KEY, { anyNamespace: 'yes' })],
    [RangeError, () => fp.verifyManifest(m, KEY, { namespace: 'a', maxSize: -1 })],
    [TypeError, () => fp.verifyManifest(m, KEY, { namespace: 'a', maxSize: 1.5 })],
    [TypeError, () => fp.parsePublicKeyText(undefined)],
    [TypeError, () => fp.keyId(null, KEY)],
    [RangeError, () => fp.keyId('a', Buffer.alloc(0))],
    [TypeError, () => fp.newChallenge('a', KEY, 'text')],
    [RangeError, () => fp.newChallenge('a', KEY, Buffer.alloc(1025))],
    [TypeError, () => fp.verifyChallenge('text', Buffer.alloc(0), KEY, 'a')],
    [TypeError, () => fp.verifyChallenge(Buffer.alloc(0), null, KEY, 'a')],
    [TypeError, () => new fp.Keyring([null])],
    [TypeError, () => fp.reasonText('1')],
  ];
  for (const [want, call] of cases) assert.throws(call, want);
  assert.equal(fp.reasonText(2 ** 40), 'unknown reason');
  assert.match(fp.libraryVersion(), /^1\./);
  const c = fp.newChallenge('acme-tools', KEY, Buffer.from('nonce-7'));
  assert.ok(c.bytes.subarray(-11).equals(Buffer.from('\x00\x00\x00\x07nonce-7', 'latin1')));
  assert.ok(fp.parseChallengeText(c.text).equals(c.bytes));
});

test('eight worker threads verify at once', async () => {
  const m = signedByKey();
  const want = fp.verifyManifest(m, KEY, { anyNamespace: true });
  const source = `
    const { parentPort, workerData } = require('worker_threads');
    const fp = require(workerData.module);
    const m = Buffer.from(workerData.manifest);
    const key = Buffer.from(workerData.key);
    const ring = new fp.Keyring([Buffer.alloc(32, 0x11), key]);
    const changed = Buffer.from(m.toString('latin1').replace('{', '{"added": "after signing", '), 'latin1');
    let failures = 0;
    for (let i = 0; i < 50; i++) {
      const v = fp.verifyManifest(m, ring, { namespace: workerData.namespace });
      if (v.keyIndex !== 1 || v.payloadSha256.toString('hex') !== workerData.digest) failures++;
      try { fp.verifyManifest(changed, key, { namespace: workerData.namespace }); failures++; }
      catch (e) { if (e.errno !== fp.Reason.PAYLOAD_MISMATCH) failures++; }
      if (fp.peekIntegrity(m).keyId !== workerData.keyId) failures++;
    }
    parentPort.postMessage(failures);`;
  const workers = [];
  for (let i = 0; i < 8; i++) {
    workers.push(new Promise((resolve, reject) => {
      const w = new Worker(source, {
        eval: true,
        workerData: {
          module: path.join(__dirname, '..'), manifest: m, key: KEY, namespace: want.namespace,
          digest: want.payloadSha256.toString('hex'), keyId: want.keyId,
        },
      });
      w.on('message', resolve);
      w.on('error', reject);
    }));
  }
  assert.deepEqual(await Promise.all(workers), new Array(8).fill(0));
});

function refusedWith(errno, message) {
  return (e) => {
    assert.ok(e instanceof fp.Refused, String(e));
    // The caller's errors are RangeErrors, as the table has it; what an
    // upload or an answer holds is not.
    assert.equal(e instanceof RangeError, errno === fp.Reason.INVALID_ARGUMENT, String(e));
    assert.equal(e.errno, errno, e.message);
    assert.equal(e.code, fp.reasonName(errno));
    if (message !== undefined) assert.equal(e.message, message);
    return true;
  };
}

// The rules every layer gives one meaning (docs/integrator.md).
test('rules: namespaces', () => {
  const m = signedByKey();
  const both = 'both an expected namespace and any namespace: name the namespace the manifest must belong to, '
    + 'or accept any namespace, not both';
  const I = fp.Reason.INVALID_ARGUMENT;
  for (const key of [KEY, new fp.Keyring([KEY])]) {
    assert.throws(() => fp.verifyManifest(m, key, { namespace: 'acme', anyNamespace: true }), refusedWith(I, both));
    assert.throws(() => fp.verifyManifest(m, key, { namespace: 'acme-tools', anyNamespace: true }), refusedWith(I, both));
    // An empty namespace is a missing one.
    assert.throws(() => fp.verifyManifest(m, key, { namespace: '' }), refusedWith(I));
    assert.throws(() => fp.verifyManifest(m, key, { namespace: Buffer.alloc(0) }), refusedWith(I));
    assert.throws(() => fp.verifyManifest(m, key, {}), refusedWith(I));
    assert.equal(fp.verifyManifest(m, key, { namespace: '', anyNamespace: true }).namespace, 'acme');
    assert.throws(() => fp.verifyManifest(m, key, { namespace: 'acme-tools' }), refusedWith(fp.Reason.NAMESPACE_NOT_EXPECTED));
  }
});

test('rules: a size limit of 0 is the default, a negative one a RangeError', () => {
  const m = signedByKey();
  for (const maxSize of [undefined, 0]) {
    assert.equal(fp.verifyManifest(m, KEY, { namespace: 'acme', maxSize }).keyIndex, 0);
    assert.equal(fp.canonicalPayloadSha256(m, maxSize).length, 32);
    assert.ok(fp.canonicalPayload(m, maxSize).length > 0);
    assert.equal(fp.peekIntegrity(m, maxSize).namespace, 'acme');
  }
  assert.throws(() => fp.verifyManifest(m, KEY, { namespace: 'acme', maxSize: 10 }), refusedWith(fp.Reason.TOO_LARGE));
  assert.throws(() => fp.canonicalPayload(m, 10), refusedWith(fp.Reason.TOO_LARGE));
  for (const call of [() => fp.verifyManifest(m, KEY, { namespace: 'acme', maxSize: -1 }),
    () => fp.canonicalPayload(m, -1), () => fp.canonicalPayloadSha256(m, -1), () => fp.peekIntegrity(m, -1)]) {
    assert.throws(call, RangeError);
  }
});

test('rules: empty or absent issuer data is random', () => {
  const made = [undefined, null, Buffer.alloc(0), new Uint8Array(0)].map((d) => fp.newChallenge('acme-tools', KEY, d).bytes);
  assert.equal(new Set(made.map((b) => b.toString('hex'))).size, made.length);
  const plain = fp.newChallenge('acme-tools', KEY, Buffer.from('n')).bytes;
  for (const c of made) {
    assert.equal(c.length, plain.length + 31);
    assert.ok(c.subarray(0, plain.length - 5).equals(plain.subarray(0, plain.length - 5)));
    assert.equal(c.readUInt32BE(plain.length - 5), 32);
  }
  assert.throws(() => fp.newChallenge('acme-tools', KEY, Buffer.alloc(1025)), RangeError);
});

test('rules: what an answer holds is refused, impossible arguments are the usual errors', () => {
  const c = fp.newChallenge('acme-tools', KEY).bytes;
  const M = fp.Reason.MALFORMED_CHALLENGE_SIGNATURE;
  assert.throws(() => fp.verifyChallenge(c, Buffer.alloc(63), KEY, 'acme-tools'), refusedWith(M, 'challenge signature must be 64 bytes'));
  assert.throws(() => fp.verifyChallenge(c, Buffer.alloc(0), KEY, 'acme-tools'), refusedWith(M));
  assert.throws(() => fp.parseSignatureText('A'.repeat(85)), refusedWith(M));
  assert.throws(() => fp.parseSignatureText('not base64!'), refusedWith(M));
  assert.throws(() => fp.parseChallengeText('not base64!'), refusedWith(fp.Reason.CHALLENGE_TEXT_INVALID));
  assert.throws(() => fp.verifyChallenge(Buffer.alloc(7), Buffer.alloc(64), KEY, 'acme-tools'), refusedWith(fp.Reason.NOT_A_CHALLENGE));
  const cases = [
    [RangeError, () => fp.verifyChallenge(c, Buffer.alloc(64), KEY.subarray(0, 31), 'acme-tools')],
    [TypeError, () => fp.verifyChallenge(c, 'sig', KEY, 'acme-tools')],
    [TypeError, () => fp.verifyChallenge(c, Buffer.alloc(64), KEY, null)],
    [RangeError, () => new fp.Keyring([Buffer.concat([KEY, Buffer.alloc(1)])])],
    [RangeError, () => fp.newSealedChallenge('acme-tools', KEY, Buffer.alloc(31), 0)],
    [TypeError, () => fp.newSealedChallenge('acme-tools', KEY, 'a service key that is a string', 0)],
    [TypeError, () => fp.newSealedChallenge('acme-tools', KEY, Buffer.alloc(32), 1.5)],
    [TypeError, () => fp.newSealedChallenge('acme-tools', KEY, Buffer.alloc(32), '0')],
    [RangeError, () => fp.verifySealedChallenge(c, Buffer.alloc(64), KEY, 'a', Buffer.alloc(5))],
    [TypeError, () => fp.verifySealedChallenge(c, Buffer.alloc(64), KEY, 'a', Buffer.alloc(32), 'now')],
    [TypeError, () => fp.reasonName('1')],
  ];
  for (const [want, call] of cases) assert.throws(call, want);
});

test('reasons: names and classes are the library\'s', () => {
  for (const [name, errno] of Object.entries(fp.Reason)) {
    assert.equal(fp.reasonName(errno), name);
  }
  assert.equal(Object.keys(fp.Reason).length, 36);
  for (const code of [-1, 36, 2 ** 40]) {
    assert.equal(fp.reasonName(code), null);
    assert.equal(fp.reasonClass(code), null);
  }
  const byClass = {};
  for (let code = 0; code < 36; code++) (byClass[fp.reasonClass(code)] ||= []).push(code);
  assert.deepEqual(byClass, {
    ok: [0],
    upload: [...Array(36).keys()].filter((c) => c !== 0 && ![27, 28, 29, 30].includes(c)),
    caller: [27, 28],
    library: [29, 30],
  });
  const changed = Buffer.from(signedByKey().toString('latin1').replace('{', '{"added": "after signing", '), 'latin1');
  assert.throws(() => fp.verifyManifest(changed, KEY, { namespace: 'acme' }), (e) => {
    assert.deepEqual([e.code, e.errno, e.reasonClass, e.reason], ['PAYLOAD_MISMATCH', 17, 'upload', fp.reasonText(17)]);
    assert.ok(!(e instanceof RangeError));
    return true;
  });
  // The caller's mistake, found by the library: a RangeError too.
  assert.throws(() => fp.verifyManifest(changed, KEY, {}), (e) => e.code === 'INVALID_ARGUMENT'
    && e.reasonClass === fp.ReasonClass.CALLER && e instanceof RangeError && e instanceof fp.InvalidArgument
    && e instanceof fp.Refused);
});

function keyringRow(name) {
  return load('verification.json').keyring.find((r) => r.name === name);
}
const OLD_KEY_TEXT = '11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo';
const NEW_KEY_TEXT = 'PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw';
function rotation() {
  return {
    oldKey: fp.parsePublicKeyText(OLD_KEY_TEXT),
    newKey: fp.parsePublicKeyText(NEW_KEY_TEXT),
    oldM: field(keyringRow("the old key's manifest, old and new keys"), 'manifest'),
    newM: field(keyringRow("the new key's manifest, old and new keys"), 'manifest'),
  };
}
const opts = { namespace: 'acme-tools' };

test('keyrings: the rotation as documented', () => {
  const { oldKey, newKey, oldM, newM } = rotation();
  const ring = new fp.Keyring([oldKey]);
  assert.equal(fp.verifyManifest(oldM, ring, opts).keyIndex, 0);
  assert.throws(() => fp.verifyManifest(newM, ring, opts), refusedWith(fp.Reason.WRONG_KEY));
  // Register the new key: uploads signed by either verify.
  assert.equal(ring.add(newKey), 1);
  assert.equal(fp.verifyManifest(oldM, ring, opts).keyIndex, 0);
  assert.equal(fp.verifyManifest(newM, ring, opts).keyIndex, 1);
  // Retire the old key: its uploads are refused.
  assert.equal(ring.remove(oldKey), 0);
  assert.deepEqual(ring.keys(), [newKey]);
  assert.throws(() => fp.verifyManifest(oldM, ring, opts), refusedWith(fp.Reason.WRONG_KEY));
  const v = fp.verifyManifest(newM, ring, opts);
  assert.ok(v.keyIndex === 0 && v.publicKey.equals(newKey));
  // A key it does not hold: refused, the keyring unchanged.
  assert.throws(() => ring.remove(oldKey),
    refusedWith(fp.Reason.INVALID_ARGUMENT, `the keyring holds no such public key (${OLD_KEY_TEXT})`));
  assert.equal(ring.size, 1);
  assert.throws(() => ring.remove(oldKey.subarray(0, 31)), RangeError);
  // A key twice goes once at a time, the first first.
  ring.add(oldKey);
  ring.add(newKey);
  assert.equal(ring.remove(newKey), 0);
  assert.deepEqual(ring.keys(), [oldKey, newKey]);
  assert.equal(fp.verifyManifest(newM, ring, opts).keyIndex, 1);
});

test('keyrings: closed, and copies are no keyrings', async () => {
  const { oldKey, newKey, oldM } = rotation();
  const ring = new fp.Keyring([oldKey]);
  const twin = new fp.Keyring(ring.keys());
  ring.close();
  ring.close(); // twice is fine
  assert.equal(ring.closed, true);
  const closed = (e) => e.code === 'ERR_KEYRING_CLOSED' && e.message === 'the keyring is closed';
  assert.throws(() => fp.verifyManifest(oldM, ring, opts), closed);
  await assert.rejects(fp.verifyManifestAsync(oldM, ring, opts), closed);
  assert.throws(() => ring.add(newKey), closed);
  assert.throws(() => ring.remove(oldKey), closed);
  assert.throws(() => ring.keys(), closed);
  assert.equal(fp.verifyManifest(oldM, twin, opts).keyIndex, 0);
  // A copy of the object holds no C keyring: refused as no key at all.
  for (const copy of [{ ...twin }, Object.assign(Object.create(fp.Keyring.prototype), twin), structuredClone(twin)]) {
    assert.throws(() => fp.verifyManifest(oldM, copy, opts), TypeError);
  }
  assert.throws(() => fp.Keyring.prototype.add.call(Object.create(fp.Keyring.prototype), newKey), TypeError);
});

// Where a refusal of the strict reading was met: the library's byte
// offset, the same through a key, a keyring, the asynchronous call and a
// peek.
test('offsets: the place of a refusal', async () => {
  const m = signedByKey();
  const text = m.toString('latin1');
  const cut = Buffer.from(text.trimEnd().slice(0, -1), 'latin1'); // the closing brace gone: it ends too soon
  const changed = Buffer.from(text.replace('{', '{"added": "after signing", '), 'latin1');
  const cases = [
    // name, manifest, reason, offset (undefined: no place)
    ['cut short', cut, fp.Reason.SYNTAX, cut.length],
    ['cut after 10 bytes', m.subarray(0, 10), fp.Reason.SYNTAX, 10],
    ['empty', Buffer.alloc(0), fp.Reason.SYNTAX, 0],
    ['not JSON', '{"a" 1}', fp.Reason.SYNTAX, 5], // the 1
    ['a name twice', '{"a":"x",\n"a":"y"}', fp.Reason.DUPLICATE_NAME, 10], // the second's quote
    ['a bad byte', Buffer.from('{"a":"x\xff"}', 'latin1'), fp.Reason.INVALID_UTF8, 7], // the 0xff
    ['a lone surrogate', '{"a":"\\udc00"}', fp.Reason.LONE_SURROGATE, 6], // its backslash
    ['text after the value', '{"a":"x"}  x', fp.Reason.TRAILING_DATA, 11], // the x
    ['not an object', '[]', fp.Reason.NOT_AN_OBJECT, undefined],
    ['changed after signing', changed, fp.Reason.PAYLOAD_MISMATCH, undefined],
  ];
  const ring = new fp.Keyring([KEY]);
  const placed = (name, errno, offset) => (e) => {
    assert.ok(e instanceof fp.Refused, `${name}: ${e}`);
    assert.deepEqual([e.errno, e.offset, 'offset' in e], [errno, offset, offset !== undefined], name);
    return true;
  };
  for (const [name, manifest, errno, offset] of cases) {
    for (const key of [KEY, ring]) {
      assert.throws(() => fp.verifyManifest(manifest, key, { namespace: 'acme' }), placed(name, errno, offset));
      await assert.rejects(fp.verifyManifestAsync(manifest, key, { namespace: 'acme' }), placed(name, errno, offset));
    }
    if (offset !== undefined) assert.throws(() => fp.peekIntegrity(manifest), placed(name, errno, offset));
  }
  // No place: success, and the refusals that are not the reading's.
  assert.equal(fp.verifyManifest(m, KEY, { namespace: 'acme' }).keyIndex, 0);
  assert.equal(fp.peekIntegrity(m).namespace, 'acme');
  const none = [
    () => fp.verifyManifest(m, KEY, { namespace: 'acme', maxSize: 10 }),
    () => fp.verifyManifest(m, KEY, { namespace: 'acme-tools' }),
    () => fp.verifyManifest('{', KEY, {}),
    () => fp.verifyManifest('{', new fp.Keyring(), { namespace: 'acme' }),
    () => fp.verifyManifest(m, fp.parsePublicKeyText(NEW_KEY_TEXT), { namespace: 'acme' }),
    () => fp.parsePublicKeyText('{'),
    () => fp.peekIntegrity(m, 10),
  ];
  for (const call of none) {
    assert.throws(call, (e) => e instanceof fp.Refused && e.offset === undefined && !('offset' in e));
  }
});

// verifyManifestLookup with a lookup answering answer (throwing it when
// it is an Error): the result or the error, and what the lookup was asked.
function verifyWithLookup(manifest, answer, options) {
  const asked = [];
  const lookup = (keyId, ns) => {
    asked.push([keyId, ns]);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  try {
    return { got: fp.verifyManifestLookup(manifest, lookup, options), asked };
  } catch (e) {
    return { got: e, asked };
  }
}

// The key the caller's lookup finds for the manifest's key identifier,
// asked at most once, where the key is picked.
test('lookups: the key found and the refusals', () => {
  const m = signedByKey();
  const text = m.toString('latin1');
  const kid = fp.keyId('acme', KEY);
  const weak = Buffer.from(load('weak_keys.json').public_keys[0].public_key_hex, 'hex');
  const storeDown = new Error('the key store is down');
  const cut = Buffer.from(text.trimEnd().slice(0, -1), 'latin1');
  const changed = Buffer.from(text.replace('{', '{"added": "after signing", '), 'latin1');
  const unsupported = Buffer.from(text.replace('"Ed25519"', '"Ed448"'), 'latin1');
  const acme = { namespace: 'acme' };
  const SAME = Symbol('as verifyManifest with the key'); // its reason, message and offset
  const cases = [
    // name, manifest, options, what the lookup answers, the reason
    // (undefined: verified), the message, asked or not
    ['the key registered', m, acme, KEY, undefined, undefined, true],
    ['the key as a Uint8Array', m, acme, new Uint8Array(KEY), undefined, undefined, true],
    ['any namespace: asked in the manifest\'s', m, { anyNamespace: true }, KEY, undefined, undefined, true],
    ['no key registered (null)', m, acme, null, fp.Reason.WRONG_KEY,
      'manifest was signed with a key the lookup does not know (no public key for integrity.key_id)', true],
    ['no key registered (undefined)', m, acme, undefined, fp.Reason.WRONG_KEY,
      'manifest was signed with a key the lookup does not know (no public key for integrity.key_id)', true],
    ['the store failing', m, acme, storeDown, fp.Reason.INTERNAL, 'the key lookup failed', true],
    ['a key of 31 bytes', m, acme, KEY.subarray(0, 31), fp.Reason.INTERNAL,
      'the key lookup failed: it returned 31 bytes, not 32', true],
    ['the key\'s text', m, acme, fp.publicKeyText(KEY), fp.Reason.INTERNAL,
      'the key lookup failed: it returned a string, not a 32-byte Buffer or Uint8Array, or null', true],
    ['an array of numbers', m, acme, [...KEY], fp.Reason.INTERNAL,
      'the key lookup failed: it returned an Array, not a 32-byte Buffer or Uint8Array, or null', true],
    ['false', m, acme, false, fp.Reason.INTERNAL,
      'the key lookup failed: it returned a boolean, not a 32-byte Buffer or Uint8Array, or null', true],
    ['the key as 16-bit numbers', m, acme, new Uint16Array(16), fp.Reason.INTERNAL,
      'the key lookup failed: it returned a Uint16Array, not a 32-byte Buffer or Uint8Array, or null', true],
    ['a promise of the key', m, acme, Promise.resolve(KEY), fp.Reason.INTERNAL,
      'the key lookup failed: it returned a promise, not a key: a lookup answers at once', true],
    ['a promise rejected', m, acme, Promise.reject(storeDown), fp.Reason.INTERNAL,
      'the key lookup failed: it returned a promise, not a key: a lookup answers at once', true],
    ['a weak key', m, acme, weak, fp.Reason.WEAK_PUBLIC_KEY,
      'public key is of small order: no signature by it proves anything', true],
    ['a key of another identifier', m, acme, fp.parsePublicKeyText(NEW_KEY_TEXT), fp.Reason.WRONG_KEY,
      'manifest was signed with another key (integrity.key_id does not match the public key)', true],
    ['changed after signing', changed, acme, KEY, fp.Reason.PAYLOAD_MISMATCH, SAME, true],
    // Refused before the key is picked: the lookup is not asked.
    ['cut short', cut, acme, KEY, fp.Reason.SYNTAX, SAME, false],
    ['a name twice', '{"a":"x",\n"a":"y"}', acme, KEY, fp.Reason.DUPLICATE_NAME, SAME, false],
    ['a bad byte', Buffer.from('{"a":"x\xff"}', 'latin1'), acme, KEY, fp.Reason.INVALID_UTF8, SAME, false],
    ['another namespace', m, { namespace: 'acme-tools' }, KEY, fp.Reason.NAMESPACE_NOT_EXPECTED,
      'manifest belongs to another namespace (metadata.publisher.id is "acme", expected "acme-tools")', false],
    ['another algorithm', unsupported, acme, KEY, fp.Reason.UNSUPPORTED_ALGORITHM, SAME, false],
    ['too large', m, { namespace: 'acme', maxSize: 10 }, KEY, fp.Reason.TOO_LARGE, SAME, false],
    ['no expected namespace', m, {}, KEY, fp.Reason.INVALID_ARGUMENT, SAME, false],
  ];
  for (const [name, manifest, options, answer, errno, message, asked] of cases) {
    const r = verifyWithLookup(manifest, answer, options);
    assert.deepEqual(r.asked, asked ? [[kid, 'acme']] : [], name);
    if (errno === undefined) {
      const want = fp.verifyManifest(manifest, KEY, options);
      assert.deepEqual(r.got, want, name);
      assert.ok(r.got.keyIndex === 0 && r.got.publicKey.equals(KEY), name);
      continue;
    }
    assert.throws(() => { throw r.got; }, refusedWith(errno), name);
    if (message === SAME) {
      assert.throws(() => fp.verifyManifest(manifest, KEY, options), (want) => {
        assert.deepEqual([r.got.errno, r.got.message, r.got.offset], [want.errno, want.message, want.offset], name);
        return true;
      });
      if ([fp.Reason.SYNTAX, fp.Reason.DUPLICATE_NAME, fp.Reason.INVALID_UTF8].includes(errno)) {
        assert.equal(typeof r.got.offset, 'number', name);
      }
    } else {
      assert.deepEqual([r.got.message, 'offset' in r.got], [message, false], name);
    }
    // Only what the lookup threw is a cause.
    assert.equal(r.got.cause, answer === storeDown ? storeDown : undefined, name);
    assert.equal('cause' in r.got, answer === storeDown, name);
  }
  // A lookup failing is the library's class, what the service answers 5xx.
  assert.equal(verifyWithLookup(m, storeDown, acme).got.reasonClass, fp.ReasonClass.LIBRARY);
  // Whatever is thrown is the cause, an Error or not.
  for (const thrown of ['a string', undefined, new fp.Refused(fp.Reason.WRONG_KEY, 'from the lookup')]) {
    let e;
    try {
      fp.verifyManifestLookup(m, () => { throw thrown; }, acme);
    } catch (caught) {
      e = caught;
    }
    assert.ok(e instanceof fp.Refused && e.errno === fp.Reason.INTERNAL && 'cause' in e && e.cause === thrown, String(e));
  }
});

// The bytes verified are those given when the call began: the library
// holds what it still needs of the manifest before it asks the lookup, so
// a lookup that writes into the caller's buffer (not copied here) changes
// nothing of the verification.
test('lookups: a lookup that rewrites the upload', () => {
  const given = Buffer.from(signedByKey());
  const want = fp.verifyManifest(Buffer.from(given), KEY, { namespace: 'acme' });
  const got = fp.verifyManifestLookup(given, () => {
    given.fill(0x20);
    return KEY;
  }, { namespace: 'acme' });
  assert.deepEqual(got, want);
  assert.ok(given.every((b) => b === 0x20));
});

test('lookups: the keys of a rotation, and bad arguments', () => {
  const { oldKey, newKey, oldM, newM } = rotation();
  const registered = new Map([oldKey, newKey].map((k) => [fp.keyId('acme-tools', k), k]));
  for (const [m, key] of [[oldM, oldKey], [newM, newKey]]) {
    const asked = [];
    const v = fp.verifyManifestLookup(m, (kid) => { asked.push(kid); return registered.get(kid); }, opts);
    assert.ok(v.publicKey.equals(key));
    assert.deepEqual(asked, [fp.keyId('acme-tools', key)]);
  }
  const m = signedByKey();
  const lookup = () => KEY;
  for (const [want, call] of [
    [TypeError, () => fp.verifyManifestLookup(m, KEY, { namespace: 'acme' })],
    [TypeError, () => fp.verifyManifestLookup(m, null, { namespace: 'acme' })],
    [TypeError, () => fp.verifyManifestLookup(null, lookup, { namespace: 'acme' })],
    [TypeError, () => fp.verifyManifestLookup(m, lookup)],
    [RangeError, () => fp.verifyManifestLookup(m, lookup, { namespace: 'acme', maxSize: -1 })],
  ]) {
    assert.throws(call, want);
  }
});

test('lookups: two copies of the package in one process', () => {
  // koffi refuses a type name twice: each copy's callback type is its own.
  const file = require.resolve('..');
  const first = require.cache[file];
  delete require.cache[file];
  let copy;
  try {
    copy = require('..');
  } finally {
    require.cache[file] = first;
  }
  assert.notEqual(copy, fp);
  const m = signedByKey();
  for (const p of [fp, copy]) assert.ok(p.verifyManifestLookup(m, () => KEY, { namespace: 'acme' }).publicKey.equals(KEY));
});

// A signed manifest of about 10 MB whose signature no longer covers it:
// verified to the end (read, hashed) and refused PAYLOAD_MISMATCH.
function largeUpload() {
  const m = signedByKey().toString('latin1');
  return Buffer.from(m.replace('{', `{"padding": "${'x'.repeat(10 << 20)}", `), 'latin1');
}

test('asynchronous verification: the same results', async () => {
  const { oldKey, newKey, oldM, newM } = rotation();
  const ring = new fp.Keyring([oldKey, newKey]);
  const calls = [
    [newM, ring, opts], [oldM, ring, opts], [newM, ring, { anyNamespace: true }], [oldM, oldKey, opts],
    [newM, oldKey, opts], [oldM, ring, { namespace: 'acme' }], [oldM, ring, {}],
    [oldM, ring, { namespace: 'acme-tools', anyNamespace: true }], [oldM, ring, { namespace: 'acme-tools', maxSize: 10 }],
    [Buffer.from('{'), oldKey, opts], [oldM, oldKey.subarray(1), opts], [null, oldKey, opts], [oldM, ring, null],
  ];
  for (const args of calls) {
    let want;
    try {
      want = { ok: fp.verifyManifest(...args) };
    } catch (e) {
      want = { error: e };
    }
    const got = await fp.verifyManifestAsync(...args).then((ok) => ({ ok }), (error) => ({ error }));
    assert.deepEqual(got, want);
    if (want.error) {
      assert.equal(Object.getPrototypeOf(got.error), Object.getPrototypeOf(want.error));
      assert.deepEqual([got.error.code, got.error.errno, got.error.message], [want.error.code, want.error.errno, want.error.message]);
    }
  }
  // A keyring changed or closed while verifications run: they use the keys
  // as they were at the call.
  const pending = [fp.verifyManifestAsync(newM, ring, opts), fp.verifyManifestAsync(oldM, ring, opts)];
  ring.remove(oldKey);
  assert.equal(fp.verifyManifest(newM, ring, opts).keyIndex, 0);
  const during = fp.verifyManifestAsync(newM, ring, opts);
  ring.close();
  assert.deepEqual((await Promise.all([...pending, during])).map((v) => v.keyIndex), [1, 0, 0]);
});

test('asynchronous verification leaves the event loop running', async () => {
  const upload = largeUpload();
  const opts = { namespace: 'acme' };
  // The same refusal, after reading and hashing all of it.
  assert.throws(() => fp.verifyManifest(upload, KEY, opts), refusedWith(fp.Reason.PAYLOAD_MISMATCH));
  let ticks = 0;
  let ticking = true;
  const tick = () => {
    ticks++;
    if (ticking) setImmediate(tick);
  };
  setImmediate(tick);
  await assert.rejects(fp.verifyManifestAsync(upload, KEY, opts), refusedWith(fp.Reason.PAYLOAD_MISMATCH));
  ticking = false;
  assert.ok(ticks > 0, 'the event loop ran while the 10 MB upload was verified');
});

// The answer ferok-plugin sign-challenge gives with a challenge vector's
// key: the installed tool under FEROK_PLUGIN_PREFIX, or on PATH.
function signWithTool(row, text) {
  const tool = process.env.FEROK_PLUGIN_PREFIX ? path.join(process.env.FEROK_PLUGIN_PREFIX, 'bin', 'ferok-plugin') : 'ferok-plugin';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ferok-node-'));
  try {
    const keyFile = path.join(dir, 'publisher.key');
    fs.writeFileSync(keyFile, row.key_file, { mode: 0o600, flag: 'wx' });
    return fp.parseSignatureText(execFileSync(tool, ['sign-challenge', '-key', keyFile, '-message', text], { encoding: 'utf8' }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const SERVICE_KEY = Buffer.from([...Array(32).keys()]);

test('sealed challenge vectors', () => {
  for (const row of load('sealed_challenges.json').checks) {
    const serviceKey = Buffer.from(row.service_key_hex, 'hex');
    const call = () => fp.verifySealedChallenge(Buffer.from(row.challenge_hex, 'hex'), Buffer.from(row.signature_hex, 'hex'),
      fp.parsePublicKeyText(row.public_key), row.namespace, serviceKey, row.now);
    if (serviceKey.length < fp.CHALLENGE_SEAL_KEY_MIN_SIZE) {
      // A key that can never be right: JavaScript's own error.
      assert.equal(row.reason_code, fp.Reason.INVALID_ARGUMENT);
      assert.throws(call, RangeError);
    } else if ('key_id' in row) {
      assert.equal(call(), row.key_id, row.name);
    } else {
      assert.throws(call, refusedLike(row));
    }
  }
});

test('sealed challenges: issued here and in time', (t) => {
  const row = load('challenges.json').cases.find((r) => 'signature' in r && r.key_file);
  const key = fp.parsePublicKeyText(row.public_key);
  const ns = 'acme-tools';
  const c = fp.newSealedChallenge(ns, key, SERVICE_KEY, 1900000000);
  assert.ok(!c.bytes.equals(fp.newSealedChallenge(ns, key, SERVICE_KEY, new Date(1900000000 * 1000)).bytes));
  assert.ok(fp.parseChallengeText(c.text).equals(c.bytes));
  // Refused before the answer is looked at.
  const expired = fp.newSealedChallenge(ns, key, SERVICE_KEY, 100).bytes;
  assert.throws(() => fp.verifySealedChallenge(expired, Buffer.alloc(64), key, ns, SERVICE_KEY, 101),
    refusedWith(fp.Reason.CHALLENGE_EXPIRED, 'challenge has expired (at 100, now 101)'));
  assert.throws(() => fp.verifySealedChallenge(expired, Buffer.alloc(64), key, ns, SERVICE_KEY, 100), refusedWith(fp.Reason.WEAK_SIGNATURE));
  assert.throws(() => fp.newSealedChallenge('', key, SERVICE_KEY, 100), refusedWith(fp.Reason.INVALID_ARGUMENT));
  let sig;
  try {
    sig = signWithTool(row, c.text);
  } catch (e) {
    if (e.code === 'ENOENT') return t.skip('no ferok-plugin to answer with (set FEROK_PLUGIN_PREFIX)');
    throw e;
  }
  const want = fp.keyId(ns, key);
  assert.equal(fp.verifySealedChallenge(c.bytes, sig, key, ns, SERVICE_KEY, 1900000000), want);
  assert.equal(fp.verifySealedChallenge(c.bytes, sig, key, ns, SERVICE_KEY), want);
  assert.equal(fp.verifySealedChallenge(c.bytes, sig, key, ns, SERVICE_KEY, new Date()), want);
  assert.equal(fp.verifyChallenge(c.bytes, sig, key, ns), want);
  const expiryChanged = Buffer.from(c.bytes);
  expiryChanged[expiryChanged.length - 49] ^= 1;
  const cases = [
    [c.bytes, SERVICE_KEY, 1900000001, fp.Reason.CHALLENGE_EXPIRED],
    [c.bytes, Buffer.alloc(32), 0, fp.Reason.CHALLENGE_NOT_ISSUED_HERE],
    [fp.newChallenge(ns, key).bytes, SERVICE_KEY, 0, fp.Reason.CHALLENGE_NOT_ISSUED_HERE],
    [expiryChanged, SERVICE_KEY, 0, fp.Reason.CHALLENGE_NOT_ISSUED_HERE],
  ];
  for (const [challenge, serviceKey, now, errno] of cases) {
    assert.throws(() => fp.verifySealedChallenge(challenge, sig, key, ns, serviceKey, now),
      (e) => refusedWith(errno)(e) && e.reasonClass === 'upload');
  }
});

// The functions of the library's interface added in 1.1 (FEROK_PLUGIN_1.1).
const ADDED_IN_1_1 = new Set([
  'ferok_reason_name', 'ferok_reason_class', 'ferok_keyring_remove', 'ferok_new_sealed_challenge',
  'ferok_verify_sealed_challenge', 'ferok_verify_manifest_with_offset', 'ferok_verify_manifest_keyring_with_offset',
  'ferok_peek_integrity_with_offset', 'ferok_verify_manifest_lookup',
]);

// A stand-in 1.0.0 library: every function of 1.0 the package declares,
// none of 1.1's. Refused when loaded, not at the first verification that
// would need an offset.
test('a library of 1.0 is refused at load', (t) => {
  const source = fs.readFileSync(require.resolve('..'), 'utf8');
  const declared = [...source.matchAll(/^ {2}'[^']*?\b(ferok_\w+)\(/gm)].map((m) => m[1]);
  assert.ok(declared.includes('ferok_verify_manifest_with_offset'), 'no declarations found');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ferok-node-v10-'));
  try {
    const lines = ['const char* ferok_version(void) { return "1.0.0"; }', 'int ferok_version_number(void) { return 10000; }'];
    for (const name of declared) {
      if (!ADDED_IN_1_1.has(name) && name !== 'ferok_version' && name !== 'ferok_version_number') {
        lines.push(`void ${name}(void) {}`);
      }
    }
    fs.writeFileSync(path.join(dir, 'v10.c'), `${lines.join('\n')}\n`);
    const lib = path.join(dir, 'libferok-plugin.so.1');
    try {
      execFileSync('cc', ['-shared', '-fPIC', '-o', lib, path.join(dir, 'v10.c')]);
    } catch (e) {
      if (e.code === 'ENOENT') return t.skip('no C compiler to build the stand-in library with');
      throw e;
    }
    const out = execFileSync(process.execPath, ['-e',
      'try { require(process.argv[1]).libraryVersion(); } catch (e) { console.log(e.message); }', path.join(__dirname, '..')],
    { env: { ...process.env, FEROK_PLUGIN_LIBRARY: lib }, encoding: 'utf8' });
    assert.ok(out.startsWith(`${lib} lacks a function of libferok-plugin 1: `), out);
    assert.match(out, /ferok_reason_name/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
