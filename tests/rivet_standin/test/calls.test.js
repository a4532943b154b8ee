'use strict';
// Keep-alive, the heartbeat call and the two streams, without faults.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const C = require('./client');

const { hex } = C;
// PAYLOAD N|C with ResponseRpcMetadata{payloadMetadata: responseMetadata} and
// the empty struct.
const replyTo = (id) => Buffer.concat([C.be(id, 4), hex('2960 000005 7C1C000000 00')]);
const firstResponseTo = (id) => Buffer.concat([C.be(id, 4), hex('2920 000005 7C1C000000 00')]);
const ITEM_MD = hex('3C1C000000');

function itemOf(f) {
  assert.equal(f.type, 10);
  assert.equal(f.flags & 0x1E0, 0x120, 'an item: M and N only');
  assert.deepEqual(f.metadata, ITEM_MD);
  return f.data;
}

test('KEEPALIVE with the respond flag is answered without it, data echoed', async () => {
  const { standin, client } = await C.session();
  try {
    client.send(C.keepAlive(0x80, hex('CAFE')));
    const f = await client.next();
    assert.deepEqual(f.raw, hex('00000000 0C00 0000000000000000 CAFE'));
    client.send(C.keepAlive(0x00));
    assert.ok(await client.quiet(150), 'a KEEPALIVE without respond gets no answer');
    client.send(C.frame(3, 0x0C80, Buffer.alloc(8)));
    const e = await client.next();
    assert.equal(e.code, 0x101, 'KEEPALIVE on a stream other than 0');
  } finally {
    await standin.stop();
  }
});

test('heartbeat round trip: PAYLOAD N|C with the reply metadata and the empty struct', async () => {
  const { standin, client } = await C.session();
  try {
    client.send(C.heartbeat(1), C.heartbeat(3));
    assert.deepEqual((await client.next()).raw, replyTo(1));
    assert.deepEqual((await client.next()).raw, replyTo(3));
    const e = await standin.event((x) => x.event === 'request' && x.call === 2);
    assert.equal(e.method, 'heartbeat');
    assert.equal(e.streamId, 3);
  } finally {
    await standin.stop();
  }
});

test('a fragmented request is reassembled before it is served', async () => {
  const { standin, client } = await C.session();
  try {
    const md = C.requestMetadata('heartbeat', 0);
    // REQUEST_RESPONSE with F and the first 3 metadata bytes, then PAYLOADs.
    client.send(C.frame(5, 0x1180, C.be(3, 3), md.subarray(0, 3)));
    client.send(C.frame(5, 0x29A0, C.be(md.length - 3, 3), md.subarray(3)));
    assert.ok(await client.quiet(100));
    client.send(C.frame(5, 0x2820, hex('00')));
    assert.deepEqual((await client.next()).raw, replyTo(5));
  } finally {
    await standin.stop();
  }
});

test('refused requests get an ERROR with a Compact ResponseRpcError', async () => {
  const err = (code, what) => Buffer.concat([hex('28'), Buffer.from([what.length]), Buffer.from(what), hex('25'), Buffer.from([code * 2]), hex('00')]);
  const cases = [
    { name: 'unknown method', bytes: C.requestResponse(1, C.requestMetadata('reboot', 0)),
      code: 0x202, data: err(10, 'unknown method reboot') },
    { name: 'heartbeat as a stream', bytes: C.requestStream(1, 1, C.requestMetadata('heartbeat', 4), hex('00')),
      code: 0x202, data: err(9, 'heartbeat called as kind 4 in a REQUEST_STREAM frame') },
    { name: 'kind field disagrees with the frame', bytes: C.requestResponse(1, C.requestMetadata('heartbeat', 4)),
      code: 0x202, data: err(9, 'heartbeat called as kind 4 in a REQUEST_RESPONSE frame') },
    { name: 'Binary protocol', bytes: C.requestResponse(1, C.requestMetadata('heartbeat', 0, 0)),
      code: 0x204, data: err(6, 'unsupported protocol 0') },
    { name: 'metadata cut short', bytes: C.requestResponse(1, hex('1504 1809')),
      code: 0x204, data: err(6, 'request metadata: truncated data') },
    { name: 'arguments cut short', bytes: C.requestStream(1, 2, C.requestMetadata('subscribeToVideo', 4), hex('1480')),
      code: 0x204, data: err(6, 'arguments: truncated data') },
  ];
  const { standin, client } = await C.session();
  try {
    for (const [i, c] of cases.entries()) {
      const id = 2 * i + 1;
      const bytes = Buffer.from(c.bytes);
      bytes.writeUInt32BE(id, 3);
      client.send(bytes);
      const f = await client.next();
      assert.equal(f.type, 11, c.name);
      assert.equal(f.streamId, id, c.name);
      assert.equal(f.code, c.code, c.name);
      assert.deepEqual(f.data, c.data, `${c.name}: ${f.data.toString()}`);
    }
  } finally {
    await standin.stop();
  }
});

test('request frames on stream 0, an even stream or a stream in use end the connection', async () => {
  const cases = [
    [C.heartbeat(0), /stream 0: client streams are odd/],
    [C.heartbeat(2), /stream 2: client streams are odd/],
    [Buffer.concat([C.subscribeVideo(1, 1), C.heartbeat(1)]), /stream 1 is already in use/],
    [C.frame(1, 0x0800), /unexpected frame type 2/],
    [C.frame(1, 0x2821), /invalid flags 33/],
    [C.frame(1, 0xFC00, C.be(0x1234, 4)), /EXT frame without the ignore flag/],
    [C.frame(1, 0x1100, C.be(50, 3), hex('AABB')), /metadata length 50 exceeds the 2 bytes left/],
    [hex('000000'), /frame of 0 bytes is shorter than its header/],
  ];
  const standin = await C.startStandin({ scenario: { streams: { subscribeToVideo: { complete: false } } } });
  try {
    for (const [bytes, re] of cases) {
      const client = await C.Client.connect(standin.port);
      await client.setup();
      client.send(bytes);
      let f = await client.next();
      while (f && f.type !== 11) f = await client.next();
      assert.ok(f, re.source);
      assert.equal(f.streamId, 0);
      assert.equal(f.code, 0x101);
      assert.match(f.text, re);
      assert.equal(await client.next(), null);
    }
  } finally {
    await standin.stop();
  }
});

test('a stream sends the first response and then items within the credits', async () => {
  const packets = [1, 2, 3, 4, 5].map((i) => ({ timestampNs: i * 1000, dataHex: `0000000${i}` }));
  const { standin, client } = await C.session({ streams: { subscribeToVideo: { packets } } });
  try {
    // Request-n 3: the first response and two items.
    client.send(C.subscribeVideo(1, 3, 1280, 720, 4000000));
    assert.deepEqual((await client.next()).raw, firstResponseTo(1));
    // field 0 struct { 1: i64 zigzag(1000) = 0x0FA0 -> D0 0F, 2: binary 4 bytes }
    assert.deepEqual(itemOf(await client.next()), hex('0C00 16D00F 1804 00000001 00 00'));
    assert.deepEqual(itemOf(await client.next()), hex('0C00 16A01F 1804 00000002 00 00'));
    assert.ok(await client.quiet(150), 'no item beyond the credits');
    const req = await standin.event((x) => x.event === 'request');
    assert.deepEqual(req.args, { width: 1280, height: 720, bitRate: 4000000 });
    assert.equal(req.requestN, 3);
    client.send(C.requestN(1, 2));
    itemOf(await client.next());
    assert.deepEqual(itemOf(await client.next()).subarray(-6), hex('00000004 00 00'));
    assert.ok(await client.quiet(100));
    client.send(C.requestN(1, 5));
    itemOf(await client.next());
    assert.deepEqual((await client.next()).raw, hex('00000001 2840'), 'then the completion');
  } finally {
    await standin.stop();
  }
});

test('CANCEL stops a stream; later REQUEST_N for it is ignored', async () => {
  const items = { itemsHex: ['01', '02', '03', '04'] };
  const { standin, client } = await C.session({ streams: { subscribeToTrace: items } });
  try {
    client.send(C.subscribeTrace(1, 2));
    assert.deepEqual((await client.next()).raw, firstResponseTo(1));
    assert.deepEqual(itemOf(await client.next()), hex('08 00 01 01 00'));
    client.send(C.cancel(1));
    await standin.event((x) => x.event === 'cancel' && x.streamId === 1);
    client.send(C.requestN(1, 10));
    await standin.event((x) => x.event === 'requestN' && x.known === false);
    assert.ok(await client.quiet(150));
  } finally {
    await standin.stop();
  }
});

test('fixture files from the command line become stream items', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rivet-fixture-'));
  const video = path.join(dir, 'v.h264');
  fs.writeFileSync(video, Buffer.from([0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68]));
  const traces = ['a', 'bb'].map((n) => {
    const f = path.join(dir, `${n}.pb`);
    fs.writeFileSync(f, Buffer.from(n));
    return f;
  });
  const args = ['--video', video, '--video-chunk', '6', '--video-step-ns', '10', '--trace', traces[0], '--trace', traces[1]];
  const { standin, client } = await C.session(undefined, args);
  try {
    client.send(C.subscribeVideo(1, 0x7FFFFFFF), C.subscribeTrace(3, 0x7FFFFFFF));
    const got = { 1: [], 3: [] };
    for (let done = 0; done < 2;) {
      const f = await client.next();
      if (f.flags & 0x40) { done++; continue; }
      if (f.metadata.equals(ITEM_MD)) got[f.streamId].push(f.data);
    }
    assert.deepEqual(got[1], [hex('0C00 1600 1806 000000016742 00 00'), hex('0C00 1614 1805 0000000168 00 00')]);
    assert.deepEqual(got[3], [hex('080001 61 00'), hex('080002 6262 00')]);
  } finally {
    await standin.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('scenario stream files are relative to the scenario; repeat with an interval', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rivet-fixture-'));
  fs.writeFileSync(path.join(dir, 'v.bin'), Buffer.from([9, 8, 7]));
  const scenarioFile = path.join(dir, 's.json');
  fs.writeFileSync(scenarioFile, JSON.stringify({ streams: { subscribeToVideo: { file: 'v.bin', chunkBytes: 2, repeat: true, intervalMs: 20 } } }));
  const standin = await C.startStandin({ args: ['--scenario', scenarioFile] });
  try {
    const client = await C.Client.connect(standin.port);
    await client.setup();
    client.send(C.subscribeVideo(1, 6));
    await client.next();
    const started = Date.now();
    const data = [];
    for (let i = 0; i < 5; i++) data.push(itemOf(await client.next()).subarray(-4, -2));
    assert.ok(Date.now() - started >= 60, 'items are paced');
    assert.deepEqual(data.map((d) => d.toString('hex')), ['0908', '0107', '0908', '0107', '0908']);
  } finally {
    await standin.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('frames cut into single bytes on the wire are read whole', async () => {
  const standin = await C.startStandin();
  try {
    const client = await C.Client.connect(standin.port);
    client.socket.setNoDelay(true);
    const bytes = Buffer.concat([C.setupFrame(), C.heartbeat(1)]);
    for (const b of bytes) {
      client.send(Buffer.from([b]));
      await new Promise((r) => setImmediate(r));
    }
    assert.equal((await client.next()).type, 12);
    assert.deepEqual((await client.next()).raw, replyTo(1));
  } finally {
    await standin.stop();
  }
});

test('a sink grants credits in batches and answers the completion with the joined items', async () => {
  const { standin, client } = await C.session({ sinks: { uploadChunks: { credits: 2, maxItems: 4 } } });
  try {
    const channel = (id, n, md, data) => C.frame(id, (7 << 10) | 0x100, C.be(n, 4), ...C.withPayload(md, data));
    const item = (id, data) => C.frame(id, (10 << 10) | 0x120, ...C.withPayload(hex('00'), data));
    client.send(channel(1, 2, C.requestMetadata('uploadChunks', 6), hex('00')));
    assert.deepEqual((await client.next()).raw, firstResponseTo(1));
    assert.deepEqual((await client.next()).raw, hex('00000001 2000 00000002'));
    client.send(item(1, hex('0102')));
    client.send(item(1, hex('03')));
    // The batch is used up: the next one.
    assert.deepEqual((await client.next()).raw, hex('00000001 2000 00000002'));
    client.send(item(1, hex('04')));
    client.send(C.frame(1, (10 << 10) | 0x40));
    const final = await client.next();
    assert.equal(final.flags & 0x60, 0x60);
    assert.deepEqual(final.metadata, ITEM_MD);
    assert.deepEqual(final.data, hex('01020304'));
    await standin.event((x) => x.event === 'sinkComplete' && x.items === 3);
    // Grants stop at four items: a fifth is past the credits and closes the
    // connection.
    client.send(channel(3, 2, C.requestMetadata('uploadChunks', 6), hex('00')));
    await client.next();
    await client.next();
    for (const d of ['01', '02', '03', '04', '05']) client.send(item(3, hex(d)));
    await standin.event((x) => x.event === 'refused' && /past the credits/.test(x.text));
  } finally {
    await standin.stop();
  }
});
