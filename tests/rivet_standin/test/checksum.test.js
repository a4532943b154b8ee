'use strict';
// Checksums, echoed headers and held-off reads. The CRC-32C here is a
// bitwise one of its own, checked against the published check value, so a
// table mistake in the stand-in cannot pass unseen.

const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('./client');
const W = require('../wire');

const { hex, ascii } = C;

// Raw reflected CRC-32C register, no inversion.
function crc32cBitwise(buf, seed) {
  let c = seed >>> 0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0x82F63B78 & -(c & 1));
  }
  return c >>> 0;
}

function varint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let b = Number(v & 0x7Fn);
    v >>= 7n;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
}
const zigzag = (n) => varint(BigInt(n) >= 0n ? BigInt(n) << 1n : ((-BigInt(n)) << 1n) - 1n);

// heartbeat's RequestRpcMetadata with otherMetadata {k: v} (field 8) and a
// CRC-32C checksum {1, value, salt} (field 25).
function checkedRequestMetadata(headers, value, salt) {
  const base = C.requestMetadata('heartbeat', 0);
  const keys = Object.keys(headers);
  const map = [Buffer.from([0x5B]), varint(keys.length)];
  if (keys.length) map.push(Buffer.from([0x88]));
  for (const k of keys) map.push(varint(k.length), ascii(k), varint(headers[k].length), ascii(headers[k]));
  const checksum = Buffer.concat([Buffer.from([0x0C, 0x32, 0x15, 0x02, 0x16]), zigzag(value), Buffer.from([0x16]),
    zigzag(salt), Buffer.from([0x00])]);
  return Buffer.concat([base.subarray(0, base.length - 1), ...map, checksum, Buffer.from([0x00])]);
}

const has = (buf, text) => buf.includes(Buffer.concat([varint(text.length), ascii(text)]));

test('the stand-in CRC-32C agrees with the check value and a bitwise register', () => {
  assert.equal((crc32cBitwise(ascii('123456789'), 0xFFFFFFFF) ^ 0xFFFFFFFF) >>> 0, 0xE3069283);
  for (const [data, seed] of [[hex('00'), 5], [ascii('chunked data'), 0xDEADBEEF], [Buffer.alloc(300, 7), 0]]) {
    assert.equal(W.crc32c(data, seed), crc32cBitwise(data, seed));
  }
});

test('a request checksum is verified and the headers are echoed', async () => {
  const { standin, client } = await C.session({ echoHeaders: true });
  try {
    const data = hex('00');
    const good = crc32cBitwise(data, 5);
    client.send(C.requestResponse(1, checkedRequestMetadata({ tag: 'x1' }, good, 5), data));
    const ok = await client.next();
    assert.ok(has(ok.metadata, 'tag') && has(ok.metadata, 'x1'), 'echoed header');
    assert.ok(has(ok.metadata, 'request-checksum') && has(ok.metadata, 'match'));
    client.send(C.requestResponse(3, checkedRequestMetadata({}, good ^ 1, 5), data));
    const bad = await client.next();
    assert.ok(has(bad.metadata, 'mismatch'));
  } finally {
    await standin.stop();
  }
});

test('replies carry a checksum of their data; badChecksum breaks it', async () => {
  const { standin, client } = await C.session({
    replyChecksum: true, faults: [{ method: 'heartbeat', call: 2, action: 'badChecksum' }],
  });
  try {
    client.send(C.heartbeat(1), C.heartbeat(3));
    const fields = { 14: { name: 'checksum', types: [W.CT.STRUCT], read: (r) => r.struct({
      1: { name: 'algorithm', types: [W.CT.I32], read: (x) => x.int() },
      2: { name: 'value', types: [W.CT.I64], read: (x) => x.zigzag() },
      3: { name: 'salt', types: [W.CT.I64], read: (x) => x.zigzag() },
    }) } };
    const matches = [];
    for (let i = 0; i < 2; i++) {
      const f = await client.next();
      const { checksum } = W.decodeStruct(f.metadata, fields);
      assert.equal(checksum.algorithm, 1);
      matches.push(BigInt(crc32cBitwise(f.data, Number(checksum.salt))) === checksum.value);
    }
    assert.deepEqual(matches, [true, false]);
  } finally {
    await standin.stop();
  }
});

test('pauseReadsMs holds off reading a new connection', async () => {
  const standin = await C.startStandin({ scenario: { pauseReadsMs: 400 } });
  const client = await C.Client.connect(standin.port);
  try {
    const start = Date.now();
    client.send(C.setupFrame(), C.heartbeat(1));
    assert.equal((await client.next()).type, 12, 'the setup response');
    assert.ok(Date.now() - start >= 300, 'answered only after the pause');
    assert.equal((await client.next()).type, 10, 'then the reply');
  } finally {
    await standin.stop();
  }
});
