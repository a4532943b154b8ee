'use strict';
// Byte vectors of the frame layouts: the test client's builders and the
// stand-in's writers and reader against the same tables.

const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('./client');
const W = require('../wire');

const hex = C.hex;

test('frame vectors: test client builders and stand-in writers', () => {
  const cases = [
    { name: 'REQUEST_RESPONSE, stream 1, empty', client: C.frame(1, 0x1000), want: '000006 00000001 1000' },
    { name: 'REQUEST_RESPONSE, metadata AABB, data CC',
      client: C.requestResponse(1, hex('AABB'), hex('CC')),
      standin: W.payloadFrame(W.FrameType.REQUEST_RESPONSE, 1, 0, hex('AABB'), hex('CC')),
      want: '00000C 00000001 1100 000002 AABB CC' },
    { name: 'REQUEST_STREAM, stream 3, n 10, data 01',
      client: C.requestStream(3, 10, Buffer.alloc(0), hex('01')),
      standin: W.payloadFrame(W.FrameType.REQUEST_STREAM, 3, 0, null, hex('01'), C.be(10, 4)),
      want: '00000B 00000003 1800 0000000A 01' },
    { name: 'REQUEST_N, stream 5, n 2', client: C.requestN(5, 2), standin: W.requestNFrame(5, 2), want: '00000A 00000005 2000 00000002' },
    { name: 'CANCEL, stream 7', client: C.cancel(7), standin: W.cancelFrame(7), want: '000006 00000007 2400' },
    { name: 'ERROR, stream 9, APPLICATION_ERROR, data 41',
      standin: W.errorFrame(9, W.ErrorCode.APPLICATION_ERROR, hex('41')), want: '00000B 00000009 2C00 00000201 41' },
    { name: 'PAYLOAD with C and N, no payload',
      standin: W.payloadFrame(W.FrameType.PAYLOAD, 1, W.Flag.COMPLETE | W.Flag.NEXT, null, null), want: '000006 00000001 2860' },
    { name: 'KEEPALIVE with respond', client: C.keepAlive(0x80), want: '00000E 00000000 0C80 0000000000000000' },
    { name: 'KEEPALIVE answer', standin: W.keepAliveFrame(0), want: '00000E 00000000 0C00 0000000000000000' },
    { name: 'METADATA_PUSH', standin: W.metadataPushFrame(hex('00')), want: '000007 00000000 3100 00' },
  ];
  for (const c of cases) {
    const want = hex(c.want);
    if (c.client) assert.deepEqual(c.client, want, `${c.name} (client)`);
    if (c.standin) assert.deepEqual(c.standin, want, `${c.name} (stand-in)`);
  }
});

test('SETUP frame of the client: flags word 0x0500 and length 85 + 3 + metadata', () => {
  const md = C.setupMetadata({ hostname: 'h' });
  // 35 10 15 14 5C, 18 + agent, 18 + host, 00, 00
  assert.deepEqual(md, Buffer.concat([hex('3510 1514 5C 18 12'), Buffer.from('RivetClientChannel'), hex('18 01'), Buffer.from('h'), hex('0000')]));
  const f = C.setupFrame({ setupMetadata: md });
  assert.equal(f.readUIntBE(0, 3), 85 + 3 + 4 + md.length);
  assert.deepEqual(f.subarray(3, 21), hex('00000000 0500 0001 0000 7FFFFFFF 7FFFFFFF'));
  const parsed = W.parseFrame(f.subarray(3));
  assert.equal(parsed.metadataMime, W.METADATA_MIME_COMPACT);
  assert.equal(parsed.dataMime, W.DATA_MIME);
  assert.deepEqual(parsed.metadata.subarray(0, 4), hex('F09F9A80'));
  assert.deepEqual(W.decodeStruct(parsed.metadata.subarray(4), W.SETUP_METADATA),
    { minVersion: 8, maxVersion: 10, clientMetadata: { agent: 'RivetClientChannel', hostname: 'h' } });
});

test('Compact records written by the stand-in', () => {
  const cases = [
    // The ResponseRpcError the client builds for the ingress memory limit.
    [W.rpcError({ name: 'OVERLOAD', what: 'Exceeded ingress memory limit', category: 2, code: 1 }),
      Buffer.concat([hex('1808'), Buffer.from('OVERLOAD'), hex('181D'), Buffer.from('Exceeded ingress memory limit'), hex('1504 1502 00')])],
    [W.rpcError({}), hex('00')],
    [W.rpcError({ what: 'x', code: 2 }, true), Buffer.concat([hex('2801'), Buffer.from('x'), hex('2504 00')])],
    [W.REPLY_METADATA, hex('7C 1C 00 00 00')],
    [W.ITEM_METADATA, hex('3C 1C 00 00 00')],
    [W.setupResponse(10), hex('1C 1514 00 00')],
    [W.traceItem(hex('AB')), hex('08 00 01 AB 00')],
    // VideoPacket 640... : field 0 struct, {1: i64 ts, 2: binary}
    [W.videoItem(1n, hex('0102')), hex('0C 00 1602 1802 0102 00 00')],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
});

test('fragmentation at 0xFFFDFF payload bytes', () => {
  const one = W.payloadFrames(1, W.Flag.NEXT, null, Buffer.alloc(0xFFFDFF));
  assert.equal(one.length, 1);
  assert.equal(one[0].readUIntBE(0, 3), 6 + 0xFFFDFF);
  const two = W.payloadFrames(1, W.Flag.NEXT | W.Flag.COMPLETE, hex('AA'), Buffer.alloc(0xFFFDFF));
  assert.equal(two.length, 2);
  assert.equal(two[0].readUInt16BE(7), 0x2800 | 0x100 | 0x80 | 0x20, 'first: M, F, N; no C');
  assert.equal(two[0].readUIntBE(9, 3), 1, 'first fragment carries the metadata');
  assert.deepEqual(two[1], hex('000007 00000001 2860 00'), 'last: 1 payload byte, N and C, no F');
  const three = W.payloadFrames(3, W.Flag.NEXT, hex('AABB'), hex('CCDD'), 3);
  assert.deepEqual(three.map((f) => f.readUInt16BE(7)), [0x29A0, 0x29A0, 0x2820], 'AA | BB | CCDD: metadata goes first, split too');
});

test('frame reader refuses bad frames', () => {
  const cases = [
    ['000000000800', /unexpected frame type 2/],
    ['000000002801', /invalid flags 1/],
    ['00000001', /shorter than its header/],
    ['00000001 2000 0000', /shorter than its 10 fixed/],
    ['00000001 2900 000005 AABB', /metadata length 5 exceeds/],
    ['00000001 3C00', /unexpected frame type 15/],
  ];
  for (const [bytes, re] of cases) assert.throws(() => W.parseFrame(hex(bytes)), re, bytes);
  // ERROR with M: the bytes after the code are data.
  const e = W.parseFrame(hex('00000001 2D00 00000202 41'));
  assert.deepEqual(e.data, hex('41'));
  // EXT with I: accepted by the reader.
  assert.equal(W.parseFrame(hex('00000001 FE00 00001234')).type, 63);
});

test('splitter: byte by byte and several frames in one read', () => {
  const frames = Buffer.concat([C.cancel(7), C.requestN(5, 2), C.keepAlive(0x80)]);
  const s = new W.FrameSplitter();
  const got = [];
  for (const b of frames) got.push(...s.push(Buffer.from([b])));
  assert.equal(got.length, 3);
  assert.deepEqual(got[1], C.requestN(5, 2).subarray(3));
  const all = new W.FrameSplitter().push(frames);
  assert.deepEqual(all.map((f) => f.readUInt16BE(4) >> 10), [9, 8, 3]);
});

test('Compact reader: skips unknown fields, refuses truncation and trailing bytes', () => {
  const withExtra = hex('1504 1809 6865617274626561 74 1500 3C 1C 00 00 1801 61 00');
  // protocol 2, name, kind 0, field 6 struct (unknown), field 7 string
  assert.deepEqual(W.decodeStruct(withExtra, W.REQUEST_METADATA), { protocol: 2, name: 'heartbeat', kind: 0 });
  assert.throws(() => W.decodeStruct(hex('1809 61'), W.REQUEST_METADATA), /truncated/);
  assert.throws(() => W.decodeStruct(hex('00 00'), W.REQUEST_METADATA), /1 bytes after/);
  assert.throws(() => W.decodeStruct(hex('1E'), W.REQUEST_METADATA), /don't know what type: 14/);
});
