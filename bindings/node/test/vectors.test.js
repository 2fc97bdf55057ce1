'use strict';
// ferok-plugin against the conformance vectors, bad arguments and worker
// threads. The vectors are testdata/vectors of the checkout (FEROK_VECTORS
// overrides); the library is found as the package finds it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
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
    assert.equal(e.code, row.reason_code, row.name);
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
  for (const r of data.reasons) assert.equal(fp.reasonText(r.code), r.name);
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
      assert.throws(() => fp.verifyChallenge(c, sig, key, ns), (e) => e.code === fp.Reason.INVALID_ARGUMENT);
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
  const invalid = (e) => e instanceof fp.Refused && e.code === fp.Reason.INVALID_ARGUMENT;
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
    [RangeError, () => fp.verifyManifest(m, KEY, { namespace: 'a', maxSize: 0 })],
    [TypeError, () => fp.verifyManifest(m, KEY, { namespace: 'a', maxSize: 1.5 })],
    [TypeError, () => fp.parsePublicKeyText(undefined)],
    [TypeError, () => fp.keyId(null, KEY)],
    [RangeError, () => fp.keyId('a', Buffer.alloc(0))],
    [TypeError, () => fp.newChallenge('a', KEY, 'text')],
    [RangeError, () => fp.newChallenge('a', KEY, Buffer.alloc(0))],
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
      catch (e) { if (e.code !== fp.Reason.PAYLOAD_MISMATCH) failures++; }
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
