'use strict';
// Each scenario fault, as the client sees it on the wire.

const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('./client');

const { hex } = C;
const reply = (id) => Buffer.concat([C.be(id, 4), hex('2960 000005 7C1C000000 00')]);
const ITEMS = { subscribeToTrace: { itemsHex: ['01', '02', '03'] } };

async function withSession(scenario, fn) {
  const { standin, client } = await C.session(scenario);
  try {
    await fn(client, standin);
  } finally {
    client.close();
    await standin.stop();
  }
}

test('heartbeat replies: late, missing, only for the chosen calls', async () => {
  const faults = [
    { method: 'heartbeat', call: 2, action: 'delay', ms: 300 },
    { method: 'heartbeat', calls: [3], action: 'drop' },
  ];
  await withSession({ faults }, async (client, standin) => {
    client.send(C.heartbeat(1));
    assert.deepEqual((await client.next()).raw, reply(1));
    const sent = Date.now();
    client.send(C.heartbeat(3));
    assert.ok(await client.quiet(150), 'the second reply is late');
    assert.deepEqual((await client.next()).raw, reply(3));
    assert.ok(Date.now() - sent >= 290);
    client.send(C.heartbeat(5));
    assert.ok(await client.quiet(300), 'the third gets no reply');
    client.send(C.heartbeat(7));
    assert.deepEqual((await client.next()).raw, reply(7), 'the fourth is answered again');
    await standin.event((e) => e.event === 'fault' && e.action === 'drop' && e.call === 3);
  });
});

test('a CANCEL drops a late heartbeat reply', async () => {
  await withSession({ faults: [{ method: 'heartbeat', action: 'delay', ms: 200 }] }, async (client) => {
    client.send(C.heartbeat(1), C.cancel(1));
    assert.ok(await client.quiet(400));
  });
});

test('keep-alive replies: late, missing, with the respond flag', async () => {
  const faults = [
    { method: 'keepalive', call: 1, action: 'delay', ms: 250 },
    { method: 'keepalive', call: 2, action: 'drop' },
    { method: 'keepalive', call: 3, action: 'violate' },
  ];
  await withSession({ faults }, async (client) => {
    client.send(C.keepAlive(0x80));
    assert.ok(await client.quiet(150));
    assert.equal((await client.next()).word, 0x0C00);
    client.send(C.keepAlive(0x80));
    assert.ok(await client.quiet(200));
    client.send(C.keepAlive(0x80));
    assert.equal((await client.next()).word, 0x0C80, 'the answer wrongly asks for an answer');
    client.send(C.keepAlive(0x80));
    assert.equal((await client.next()).word, 0x0C00);
  });
});

test('ERROR frames: on the call, after N items, on stream 0', async () => {
  const faults = [
    { method: 'heartbeat', call: 1, action: 'error', errorCode: 'REJECTED', rpcError: { what: 'busy', code: 1, load: 7 } },
    { method: 'heartbeat', call: 2, action: 'error', errorCode: 'APPLICATION_ERROR', text: 'boom' },
    { method: 'subscribeToTrace', action: 'error', afterItems: 2, errorCode: 'APPLICATION_ERROR', rpcError: { what: 'gone', code: 3 } },
    { method: 'heartbeat', call: 3, action: 'connectionError', errorCode: 'CONNECTION_CLOSE', text: 'draining' },
  ];
  await withSession({ faults, streams: ITEMS }, async (client) => {
    client.send(C.heartbeat(1));
    // ResponseRpcError {what_utf8 "busy", code 1, load 7}
    assert.deepEqual((await client.next()).raw, hex('00000001 2C00 00000202 2804 62757379 2502 160E 00'));
    client.send(C.heartbeat(3));
    assert.deepEqual((await client.next()).raw, Buffer.concat([hex('00000003 2C00 00000201'), Buffer.from('boom')]));
    client.send(C.subscribeTrace(5, 10));
    const types = [];
    for (let i = 0; i < 3; i++) types.push((await client.next()).type);
    assert.deepEqual(types, [10, 10, 10], 'first response and two items');
    // StreamRpcError {what_utf8 "gone", code 3}
    assert.deepEqual((await client.next()).raw, hex('00000005 2C00 00000201 2804 676F6E65 2506 00'));
    client.send(C.heartbeat(7));
    assert.deepEqual((await client.next()).raw, Buffer.concat([hex('00000000 2C00 00000102'), Buffer.from('draining')]));
    client.send(C.heartbeat(9));
    assert.deepEqual((await client.next()).raw, reply(9), 'the connection stays up');
  });
});

test('fragmented answers carry F on every fragment but the last', async () => {
  const faults = [
    { method: 'heartbeat', action: 'fragment', pieces: 3 },
    { method: 'subscribeToTrace', action: 'fragment', pieces: 2 },
  ];
  await withSession({ faults, streams: { subscribeToTrace: { itemsHex: ['0102'] } } }, async (client) => {
    client.send(C.heartbeat(1));
    const f = [await client.next(), await client.next(), await client.next()];
    assert.deepEqual(f.map((x) => x.word), [0x29A0, 0x29A0, 0x2960]);
    // 6 payload bytes (5 metadata + 1 data) in pieces of 2.
    assert.deepEqual(Buffer.concat(f.map((x) => Buffer.concat([x.metadata || Buffer.alloc(0), x.data]))), hex('7C1C000000 00'));
    client.send(C.subscribeTrace(3, 5));
    const g = [];
    for (let i = 0; i < 5; i++) g.push((await client.next()).word);
    assert.deepEqual(g, [0x29A0, 0x2920, 0x29A0, 0x2820, 0x2840], 'first response, item (its data alone in the second piece), completion');
  });
});

test('flag and type violations go out as asked', async () => {
  const faults = [
    { method: 'heartbeat', call: 1, action: 'violate', word: 0x2900 },
    { method: 'heartbeat', call: 2, action: 'violate', word: 0x0900 },
    { method: 'heartbeat', call: 3, action: 'violate', word: 0x2961 },
    { method: 'heartbeat', call: 4, action: 'violate', word: 0x2960, streamId: 99 },
    { method: 'subscribeToTrace', action: 'violate', item: 2, word: 0x2900 },
  ];
  await withSession({ faults, streams: ITEMS }, async (client) => {
    const body = hex('000005 7C1C000000 00');
    for (const [id, word, sid] of [[1, 0x2900, 1], [3, 0x0900, 3], [5, 0x2961, 5], [7, 0x2960, 99]]) {
      client.send(C.heartbeat(id));
      assert.deepEqual((await client.next()).raw, Buffer.concat([C.be(sid, 4), C.be(word, 2), body]));
    }
    client.send(C.subscribeTrace(9, 10));
    const words = [];
    for (let i = 0; i < 5; i++) words.push((await client.next()).word);
    assert.deepEqual(words, [0x2920, 0x2920, 0x2900, 0x2920, 0x2840], 'item 2 has neither N nor C');
  });
});

test('an oversized video packet', async () => {
  const faults = [{ method: 'subscribeToVideo', action: 'oversize', item: 2 }];
  const packets = [{ dataHex: '01' }, { dataHex: '02' }];
  await withSession({ faults, streams: { subscribeToVideo: { packets } } }, async (client) => {
    client.send(C.subscribeVideo(1, 10));
    await client.next();
    assert.equal((await client.next()).data.length, 9);
    const big = await client.next();
    // 0C 00 16 00 18 <varint 32257 = 81 FC 01> data 00 00
    assert.deepEqual(big.data.subarray(0, 8), hex('0C00 1600 1881FC01'));
    assert.equal(big.data.length, 8 + 32257 + 2);
  });
});

test('abrupt close: instead of a reply, after N items, with a reset', async () => {
  for (const fault of [
    { method: 'heartbeat', action: 'close' },
    { method: 'subscribeToTrace', action: 'close', afterItems: 1 },
    { method: 'heartbeat', action: 'close', reset: true },
    { method: 'setup', action: 'close' },
  ]) {
    const { standin, client } = await C.session({ faults: [fault], streams: ITEMS });
    try {
      if (fault.method === 'heartbeat') client.send(C.heartbeat(1));
      if (fault.method === 'subscribeToTrace') {
        client.send(C.subscribeTrace(1, 10));
        assert.equal((await client.next()).type, 10);
        assert.equal((await client.next()).type, 10);
      }
      assert.equal(await client.next(), null, JSON.stringify(fault));
    } finally {
      await standin.stop();
    }
  }
});

test('REQUEST_N and CANCEL sent to the client, items over credit, cancel ignored, no completion', async () => {
  const faults = [
    { method: 'subscribeToTrace', call: 1, action: 'requestN', n: 4 },
    { method: 'subscribeToTrace', call: 1, action: 'cancel', afterItems: 1 },
    { method: 'subscribeToTrace', call: 2, action: 'overCredit', extra: 2 },
    { method: 'subscribeToTrace', call: 3, action: 'ignoreCancel' },
    { method: 'subscribeToTrace', call: 3, action: 'noComplete' },
  ];
  await withSession({ faults, streams: ITEMS }, async (client) => {
    client.send(C.subscribeTrace(1, 3));
    const a = [];
    for (let i = 0; i < 5; i++) a.push(await client.next());
    assert.deepEqual(a.map((f) => f.type), [10, 8, 10, 9, 10], 'first response, REQUEST_N, item, CANCEL, item');
    assert.equal(a[1].n, 4);
    client.send(C.cancel(1));
    // Credit 1: the first response only, then two items over credit.
    client.send(C.subscribeTrace(3, 1));
    const b = [];
    for (let i = 0; i < 3; i++) b.push((await client.next()).streamId);
    assert.deepEqual(b, [3, 3, 3]);
    assert.ok(await client.quiet(150));
    client.send(C.cancel(3));
    // Cancel ignored: items keep coming within the credits, no completion.
    client.send(C.subscribeTrace(5, 2));
    await client.next();
    await client.next();
    client.send(C.cancel(5), C.requestN(5, 5));
    assert.equal((await client.next()).word, 0x2920);
    assert.equal((await client.next()).word, 0x2920);
    assert.ok(await client.quiet(150), 'no completion');
  });
});

test('a connection error right after SETUP', async () => {
  const faults = [{ method: 'setup', action: 'connectionError', errorCode: 'CONNECTION_ERROR', text: 'x', thenClose: true }];
  await withSession({ faults }, async (client) => {
    assert.deepEqual((await client.next()).raw, Buffer.concat([hex('00000000 2C00 00000101'), Buffer.from('x')]));
    assert.equal(await client.next(), null);
  });
});

test('a stalled stream: the first response never comes', async () => {
  await withSession({ faults: [{ method: 'subscribeToVideo', action: 'drop' }] }, async (client, standin) => {
    client.send(C.subscribeVideo(1, 5));
    assert.ok(await client.quiet(200));
    client.send(C.heartbeat(3));
    assert.deepEqual((await client.next()).raw, reply(3));
    await standin.event((e) => e.event === 'fault' && e.action === 'drop');
  });
});
