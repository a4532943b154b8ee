'use strict';
// The program's command line: port on stdout, clean exit on SIGTERM,
// refused arguments and scenarios.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const C = require('./client');

const run = (...args) => spawnSync(process.execPath, [C.STANDIN, ...args], { encoding: 'utf8', timeout: 10000 });

test('prints the bound port as the first stdout line and exits 0 on SIGTERM', async () => {
  const standin = await C.startStandin();
  assert.match(standin.stdout, /^\d+\n$/);
  assert.ok(standin.port > 0);
  const client = await C.Client.connect(standin.port);
  await client.setup();
  const r = await standin.stop();
  assert.deepEqual(r, { code: 0, signal: null });
  assert.equal(await client.next(), null, 'open connections are closed');
});

test('--once accepts one connection only', async () => {
  const standin = await C.startStandin({ args: ['--once'] });
  try {
    const first = await C.Client.connect(standin.port);
    await first.setup();
    await standin.event((e) => e.event === 'connected');
    await new Promise((r) => setTimeout(r, 50));
    await assert.rejects(C.Client.connect(standin.port), /ECONNREFUSED/);
    first.send(C.heartbeat(1));
    assert.equal((await first.next()).type, 10, 'the first connection is still served');
  } finally {
    await standin.stop();
  }
});

test('bad arguments and scenarios are refused with status 2', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rivet-cli-'));
  const file = (name, text) => { const f = path.join(dir, name); fs.writeFileSync(f, text); return f; };
  const cases = [
    [['--bogus'], /unknown argument: --bogus/],
    [['--port'], /--port needs a non-negative integer/],
    [['--port', '-1'], /--port needs a non-negative integer/],
    [['--port', '70000'], /at most 65535/],
    [['--video-chunk', '0'], /at least 1/],
    [['--scenario', path.join(dir, 'missing.json')], /cannot read scenario/],
    [['--scenario', file('a.json', '{')], /is not JSON/],
    [['--scenario', file('b.json', '[]')], /must be a JSON object/],
    [['--scenario', file('c.json', '{"faults": {}}')], /"faults" must be a list/],
    [['--scenario', file('d.json', '{"faults": [{"method": "heartbeat", "action": "explode"}]}')], /unknown fault action: explode/],
    [['--scenario', file('e.json', '{"faults": [{"action": "drop"}]}')], /each fault needs a "method"/],
    [['--scenario', file('f.json', '{"faults": [{"method": "heartbeat", "action": "error", "errorCode": "OOPS"}]}')],
      /unknown error code: OOPS/],
    [['--scenario', file('g.json', '{"setup": {"reject": {"errorCode": "NOPE"}}}')], /unknown error code: NOPE/],
  ];
  try {
    for (const [args, re] of cases) {
      const r = run(...args);
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, re, args.join(' '));
      assert.equal(r.stdout, '');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a port in use is reported with status 1', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  try {
    const r = run('--port', String(blocker.address().port));
    assert.equal(r.status, 1);
    assert.match(r.stderr, /cannot listen on 127\.0\.0\.1:\d+: .*EADDRINUSE/);
  } finally {
    blocker.close();
  }
});
