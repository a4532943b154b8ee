'use strict';
// Connection set-up: the SETUP the client sends is accepted and answered
// with a setup response; every broken rule gets an ERROR on stream 0 and a
// close.

const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('./client');

const { hex } = C;
const INVALID_SETUP = 0x001;
const UNSUPPORTED_SETUP = 0x002;
const REJECTED_SETUP = 0x003;

test('a valid SETUP is accepted and answered with a setup response', async () => {
  const standin = await C.startStandin();
  try {
    const client = await C.Client.connect(standin.port);
    client.send(C.setupFrame());
    const push = await client.next();
    // METADATA_PUSH, stream 0, ServerPushMetadata{setupResponse{version 10}}
    assert.deepEqual(push.raw, hex('00000000 3100 1C 1514 00 00'));
    const e = await standin.event((x) => x.event === 'setup');
    assert.deepEqual(e, { event: 'setup', minVersion: 8, maxVersion: 10, agent: 'RivetClientChannel', hostname: 'desk' });
    client.close();
  } finally {
    await standin.stop();
  }
});

test('the setup response follows the scenario, or the offered maxVersion', async () => {
  const cases = [
    { scenario: { setup: { version: 40000 } }, md: {}, want: '1C 15 80F104 00 00' },
    { scenario: {}, md: { max: 9 }, want: '1C 1512 00 00' },
  ];
  for (const c of cases) {
    const standin = await C.startStandin({ scenario: c.scenario });
    try {
      const client = await C.Client.connect(standin.port);
      client.send(C.setupFrame({ setupMetadata: C.setupMetadata(c.md) }));
      assert.deepEqual((await client.next()).metadata, hex(c.want));
      client.close();
    } finally {
      await standin.stop();
    }
  }
});

test('no setup response when the scenario turns it off; requests still served', async () => {
  const standin = await C.startStandin({ scenario: { setup: { respond: false } } });
  try {
    const client = await C.Client.connect(standin.port);
    client.send(C.setupFrame(), C.heartbeat(1));
    const f = await client.next();
    assert.equal(f.type, 10, 'the first frame back is the heartbeat reply');
    client.close();
  } finally {
    await standin.stop();
  }
});

test('SETUP violations are refused with the ERROR frame for each', async () => {
  const oldKey = hex('00000001');
  const cases = [
    { name: 'a request before SETUP', bytes: C.heartbeat(1), code: INVALID_SETUP, text: /first frame is REQUEST_RESPONSE/ },
    { name: 'version 2.0', bytes: C.setupFrame({ major: 2 }), code: UNSUPPORTED_SETUP, text: /version 2\.0/ },
    { name: 'version 1.1', bytes: C.setupFrame({ minor: 1 }), code: UNSUPPORTED_SETUP, text: /version 1\.1/ },
    { name: 'Binary metadata MIME', bytes: C.setupFrame({ metadataMime: 'application/x-rocket-metadata+binary' }),
      code: UNSUPPORTED_SETUP, text: /metadata MIME/ },
    { name: 'text/plain MIME types', bytes: C.setupFrame({ metadataMime: 'text/plain', dataMime: 'text/plain' }),
      code: UNSUPPORTED_SETUP, text: /MIME/ },
    { name: 'wrong data MIME', bytes: C.setupFrame({ dataMime: 'application/x-rocket-payloa' }), code: UNSUPPORTED_SETUP, text: /data MIME/ },
    { name: 'old protocol key', bytes: C.setupFrame({ key: oldKey }), code: INVALID_SETUP, text: /protocol key/ },
    { name: 'no protocol key', bytes: C.setupFrame({ metadata: C.setupMetadata() }), code: INVALID_SETUP, text: /protocol key/ },
    { name: 'no metadata', bytes: C.setupFrame({ metadata: Buffer.alloc(0) }), code: INVALID_SETUP, text: /without metadata/ },
    { name: 'setup metadata cut short', bytes: C.setupFrame({ setupMetadata: hex('3510 1514 5C 1812') }), code: INVALID_SETUP, text: /setup metadata: truncated/ },
    { name: 'setup metadata with trailing bytes', bytes: C.setupFrame({ setupMetadata: Buffer.concat([C.setupMetadata(), hex('00')]) }),
      code: INVALID_SETUP, text: /after the struct/ },
    { name: 'no versions', bytes: C.setupFrame({ setupMetadata: hex('00') }), code: INVALID_SETUP, text: /minVersion and maxVersion/ },
    { name: 'versions above the service', bytes: C.setupFrame({ setupMetadata: C.setupMetadata({ min: 11, max: 12 }) }),
      code: UNSUPPORTED_SETUP, text: /no common version in 11\.\.12/ },
    { name: 'versions below the service', bytes: C.setupFrame({ setupMetadata: C.setupMetadata({ min: 5, max: 7 }) }),
      code: UNSUPPORTED_SETUP, text: /no common version/ },
    { name: 'Binary metadata asked for', bytes: C.setupFrame({ setupMetadata: Buffer.concat([hex('3510 1514 91'), hex('00')]) }),
      code: UNSUPPORTED_SETUP, text: /Binary metadata/ },
    { name: 'keep-alive interval', bytes: C.setupFrame({ keepAlive: 30000 }), code: INVALID_SETUP, text: /keep-alive interval 30000/ },
    { name: 'max lifetime', bytes: C.setupFrame({ lifetime: 0 }), code: INVALID_SETUP, text: /max lifetime 0/ },
    { name: 'resume token flag', bytes: C.setupFrame({ word: 0x0580, resumeToken: hex('0102') }), code: UNSUPPORTED_SETUP, text: /resumption/ },
    { name: 'lease flag', bytes: C.setupFrame({ word: 0x0540 }), code: UNSUPPORTED_SETUP, text: /leases/ },
    { name: 'reserved flag bit', bytes: C.setupFrame({ word: 0x0501 }), code: INVALID_SETUP, text: /invalid flags 257/ },
    { name: 'data in SETUP', bytes: C.setupFrame({ data: hex('00') }), code: INVALID_SETUP, text: /1 data bytes/ },
    { name: 'SETUP cut short', bytes: hex('000008 00000000 0500 0001'), code: INVALID_SETUP, text: /shorter than its 18 fixed/ },
    { name: 'frame length 0', bytes: hex('000000'), code: INVALID_SETUP, text: /shorter than its header/ },
  ];
  const standin = await C.startStandin();
  try {
    for (const c of cases) {
      const client = await C.Client.connect(standin.port);
      client.send(c.bytes);
      const f = await client.next();
      assert.ok(f, `${c.name}: an ERROR frame before the close`);
      assert.equal(f.streamId, 0, c.name);
      assert.equal(f.word, 0x2C00, c.name);
      assert.equal(f.code, c.code, `${c.name}: ${f.text}`);
      assert.match(f.text, c.text, c.name);
      assert.equal(await client.next(), null, `${c.name}: then the connection closes`);
    }
  } finally {
    await standin.stop();
  }
});

test('the scenario can refuse a valid SETUP', async () => {
  const standin = await C.startStandin({ scenario: { setup: { reject: { errorCode: 'REJECTED_SETUP', text: 'busy' } } } });
  try {
    const client = await C.Client.connect(standin.port);
    client.send(C.setupFrame());
    const f = await client.next();
    assert.deepEqual(f.raw, Buffer.concat([hex('00000000 2C00'), C.be(REJECTED_SETUP, 4), Buffer.from('busy')]));
    assert.equal(await client.next(), null);
  } finally {
    await standin.stop();
  }
});

test('a second SETUP is a connection error', async () => {
  const { standin, client } = await C.session();
  try {
    client.send(C.setupFrame());
    const f = await client.next();
    assert.equal(f.code, 0x101);
    assert.match(f.text, /SETUP received twice/);
  } finally {
    await standin.stop();
  }
});

test('echoSetup replies show the versions and client metadata SETUP offered', async () => {
  const standin = await C.startStandin({ scenario: { echoSetup: true } });
  try {
    const client = await C.Client.connect(standin.port);
    // minVersion 8, maxVersion 9, clientMetadata {agent "a", hostname "h",
    // otherMetadata {"site": "lab"}}
    client.send(C.setupFrame({ setupMetadata: hex('35 10 15 12 5C 18 01 61 18 01 68 1B 01 88 04 73697465 03 6C6162 00 00') }),
      C.heartbeat(1));
    assert.equal((await client.next()).type, 12, 'the setup response');
    const reply = await client.next();
    const text = reply.metadata.toString('latin1');
    for (const [k, v] of [['setup-min-version', '8'], ['setup-max-version', '9'], ['setup-agent', 'a'],
      ['setup-hostname', 'h'], ['setup-other-site', 'lab']]) {
      assert.ok(text.includes(`${String.fromCharCode(k.length)}${k}${String.fromCharCode(v.length)}${v}`), k);
    }
    client.close();
  } finally {
    await standin.stop();
  }
});
