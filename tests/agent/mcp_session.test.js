// One protocol session as agents see it, against the program named by
// MCP_SERVER_BINARY (qlix mcp server, or nuvik-dev-mcp).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';
import { EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';

import { ARGS, childrenOf, connect, processGone, rawServer, sleep, startStandin } from './helpers.js';

const GUIDE_URI = 'trelk-perf-docs://analysis-guide';

describe('handshake', () => {
  test('an older protocol version is echoed, a newer one answered with ours; capabilities are exact', async () => {
    for (const [asked, answered] of [
      ['2024-11-05', '2024-11-05'],
      ['2025-03-26', '2025-03-26'],
      ['2025-06-18', '2025-06-18'],
      ['2025-11-25', '2025-06-18'],
    ]) {
      const s = rawServer();
      const r = await s.initialize(asked);
      assert.equal(r.result.protocolVersion, answered, `asked ${asked}`);
      assert.deepEqual(r.result.capabilities, { resources: {}, tools: {} });
      assert.equal(r.result.instructions.length, 285);
      assert.equal((await s.close()).code, 0);
    }
  });

  test('ping is answered before and after initialize; a second initialize answers our version', async () => {
    const s = rawServer();
    assert.deepEqual((await s.request('p1', 'ping')).result, {});
    await s.initialize('2024-11-05');
    assert.deepEqual((await s.request('p2', 'ping')).result, {});
    const again = await s.request(9, 'initialize', { protocolVersion: '2024-11-05', capabilities: {} });
    assert.equal(again.result.protocolVersion, '2025-06-18');
    assert.equal((await s.close()).code, 0);
  });

  test('closing stdin before initialize fails the handshake; after a session it exits 0', async () => {
    const early = rawServer();
    const r = await early.close({ keep: true });
    assert.equal(r.code, 1);
    assert.match(early.stderr(), /^Error: connection closed: initialize request$/m);
    assert.match(readFileSync(path.join(early.home, 'mcp.log'), 'utf8'), / ERROR .*: Server error: connection closed/);
    early.cleanup();

    const s = rawServer();
    await s.initialize();
    assert.equal((await s.close()).code, 0);
  });
});

describe('requests', () => {
  let session;
  before(async () => {
    session = await connect();
  });
  after(async () => {
    await session.close();
  });

  test('tools/list is sorted by name and every input schema compiles and validates under 2020-12', async () => {
    const { tools } = await session.client.listTools();
    const names = tools.map((t) => t.name);
    const sorted = [...names].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));
    assert.deepEqual(names, sorted);
    assert.ok(names.includes('input_key'));
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object', t.name);
      assert.ok(t.annotations?.title, `${t.name} has an annotation title`);
      assert.equal(t.title, undefined);
      assert.equal(t.outputSchema, undefined);
      const validate = ajv.compile(t.inputSchema);
      for (const req of t.inputSchema.required ?? []) {
        assert.equal(validate({}), false, `${t.name} requires ${req}`);
      }
    }
    const key = ajv.compile(tools.find((t) => t.name === 'input_key').inputSchema);
    assert.equal(key({ key: 'home', count: null, device_id: null }), true);
    assert.equal(key({ key: 'home', count: 4294967296 }), false);
    assert.equal(key({ key: 'home', count: -1 }), false);
    assert.equal(key({ key: 5 }), false);
  });

  test('resources/list names the guide; resources/read serves its exact bytes', async () => {
    const { resources } = await session.client.listResources();
    assert.deepEqual(resources, [
      {
        uri: GUIDE_URI,
        name: 'Performance Analysis Guide',
        title: 'Trelk Performance Analysis Guide',
        description: 'Comprehensive guide for analyzing Zelt Trelk performance traces',
        mimeType: 'text/plain',
      },
    ]);
    const read = await session.client.readResource({ uri: GUIDE_URI });
    assert.equal(read.contents.length, 1);
    assert.equal(read.contents[0].mimeType, 'text');
    const text = read.contents[0].text;
    assert.equal(Buffer.byteLength(text, 'utf8'), 4694);
    assert.ok(text.startsWith('# Zelt Trelk VR Performance Perfetto Capture Expert\n'));
    assert.ok(!text.endsWith('\n'));
    const again = await session.client.readResource({ uri: GUIDE_URI });
    assert.equal(again.contents[0].text, text);
    await assert.rejects(session.client.readResource({ uri: GUIDE_URI + '/' }), (e) => {
      assert.equal(e.code, -32600);
      assert.match(e.message, /Unknown resource URI: trelk-perf-docs:\/\/analysis-guide\//);
      return true;
    });
  });

  test('a failing tool answers isError with the error text alone', async () => {
    const r = await session.client.callTool({ name: 'input_key', arguments: { key: 'keycode_home' } });
    assert.equal(r.isError, true);
    assert.equal(r.content.length, 1);
    assert.equal(r.content[0].type, 'text');
    assert.equal(
      r.content[0].text,
      "Invalid argument: Unknown key 'keycode_home'. Supported: back, home, enter, tab, del, space, volume_up, " +
        'volume_down, up, down, left, right, escape, power, menu, or a raw KEYCODE_* / numeric keycode',
    );
  });

  test('arguments that do not decode give -32602 with the reader text', async () => {
    const cases = [
      [undefined, 'failed to deserialize parameters: missing field `key`'],
      [{ count: 1 }, 'failed to deserialize parameters: missing field `key`'],
      [{ key: 5 }, 'failed to deserialize parameters: invalid type: integer 5, expected a string'],
      [{ key: 'home', count: -1 }, 'failed to deserialize parameters: invalid value: integer -1, expected u32'],
      [{ key: 'home', count: 4294967296 }, 'failed to deserialize parameters: invalid value: integer 4294967296, expected u32'],
      [{ key: 'home', count: 1.5 }, 'failed to deserialize parameters: invalid type: floating point 1.5, expected u32'],
      [{ key: 'home', device_id: 5 }, 'failed to deserialize parameters: invalid type: integer 5, expected a string'],
    ];
    for (const [args, message] of cases) {
      await assert.rejects(session.client.callTool({ name: 'input_key', arguments: args }), (e) => {
        assert.equal(e.code, -32602, JSON.stringify(args));
        assert.ok(e.message.endsWith(message), `${JSON.stringify(args)}: ${e.message}`);
        return true;
      });
    }
    await assert.rejects(session.client.callTool({ name: 'Input_Key', arguments: {} }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /tool not found/);
      return true;
    });
  });

  test('an unknown method gives -32601 with the method name', async () => {
    await assert.rejects(session.client.request({ method: 'no/such/method' }, EmptyResultSchema), (e) => {
      assert.equal(e.code, -32601);
      assert.match(e.message, /no\/such\/method/);
      return true;
    });
    for (const m of ['prompts/get', 'logging/setLevel', 'resources/subscribe']) {
      await assert.rejects(session.client.request({ method: m, params: {} }, EmptyResultSchema), (e) => e.code === -32601);
    }
  });

  test('a cancelled call stops its task and its child process is killed and reaped', async () => {
    const pidFile = path.join(session.home, 'child.pid');
    const abort = new AbortController();
    const call = session.client.callTool({ name: 'qlix_test_child', arguments: { seconds: 60, pid_file: pidFile } }, undefined, {
      signal: abort.signal,
      timeout: 120000,
    });
    call.catch(() => {});
    while (!existsSync(pidFile) || readFileSync(pidFile, 'utf8').trim() === '') await sleep(20);
    const pid = Number(readFileSync(pidFile, 'utf8').trim());
    assert.equal(processGone(pid), false);
    abort.abort('test cancels');
    await assert.rejects(call);
    const deadline = Date.now() + 5000;
    while (!processGone(pid) && Date.now() < deadline) await sleep(20);
    assert.ok(processGone(pid), 'the child is gone (killed and reaped)');
    // The session goes on.
    await session.client.ping();
  });

  test('100 concurrent slow calls leave ping latency unchanged', async () => {
    const pingMs = async () => {
      const times = [];
      for (let i = 0; i < 15; i++) {
        const t0 = performance.now();
        await session.client.ping();
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return times[Math.floor(times.length / 2)];
    };
    const idle = await pingMs();
    const calls = [];
    for (let i = 0; i < 100; i++) {
      calls.push(session.client.callTool({ name: 'qlix_test_sleep', arguments: { ms: 3000 } }));
    }
    await sleep(100);
    const busy = await pingMs();
    const results = await Promise.all(calls);
    for (const r of results) {
      assert.equal(r.isError, false);
      assert.equal(r.content[0].text, '{\n  "slept_ms": 3000\n}');
    }
    assert.ok(busy < Math.max(5 * idle, idle + 20), `ping ${busy.toFixed(2)} ms under load, ${idle.toFixed(2)} ms idle`);
  });
});

describe('raw protocol', () => {
  test('task requests, duplicate members and notifications', async () => {
    const s = rawServer();
    await s.initialize();
    let r = await s.request(1, 'tools/call', { name: 'input_key', arguments: { key: 'home' }, task: {} });
    assert.deepEqual(r.error, { code: -32602, message: 'Tool does not support task-based invocation' });
    r = await s.request(2, 'tools/call', { name: 'nope', arguments: {}, task: {} });
    assert.deepEqual(r.error, { code: -32603, message: 'Task processing not implemented' });
    r = await s.requestLine(
      3,
      '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"input_key","arguments":{"key":"a","key":"b"}}}',
    );
    assert.deepEqual(r.error, { code: -32602, message: 'failed to deserialize parameters: duplicate field `key`' });
    // A member the request does not know is refused, repeated or not.
    r = await s.requestLine(
      4,
      '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"input_key","arguments":{"key":"zz","x":1,"x":2}}}',
    );
    assert.deepEqual(r.error, {
      code: -32602,
      message: 'failed to deserialize parameters: unknown field `x`, expected one of `key`, `count`, `device_id`',
    });
    r = await s.request(5, 'completion/complete', { ref: { type: 'ref/prompt', name: 'x' }, argument: { name: 'a', value: '' } });
    assert.deepEqual(r.result, { completion: { values: [] } });
    r = await s.request(6, 'prompts/list');
    assert.deepEqual(r.result, { prompts: [] });
    s.send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: 1 } });
    assert.deepEqual((await s.request(7, 'ping')).result, {});
    assert.equal((await s.close()).code, 0);
    // Every line on stdout is a protocol message.
    for (const line of s.lines) assert.equal(JSON.parse(line).jsonrpc, '2.0');
  });

  test('the log file is private and holds the session lines', async () => {
    const s = rawServer({ QLIX_LOG_LEVEL: 'info' });
    await s.initialize();
    await s.request(1, 'resources/read', { uri: GUIDE_URI });
    assert.equal((await s.close({ keep: true })).code, 0);
    const { statSync } = await import('node:fs');
    const logPath = path.join(s.home, 'mcp.log');
    assert.equal(statSync(logPath).mode & 0o777, 0o600);
    const log = readFileSync(logPath, 'utf8');
    assert.match(log, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO qlix_lib::commands::mcp::server: Starting Nuvik MCP server v1\.1\.0 \(via qlix\)$/m);
    assert.match(log, /Client initialized client_name=raw-peer client_version=0\.1$/m);
    assert.match(log, /Resource read: trelk-perf-docs:\/\/analysis-guide$/m);
    assert.match(log, /MCP server shutdown complete$/m);
    s.cleanup();
  });
});

test('tokens from the command line or the configuration file never reach the log', async () => {
  const { mkdirSync, writeFileSync } = await import('node:fs');
  const withArgs = ARGS.length > 0;  // only qlix mcp server takes options
  const s = rawServer({ QLIX_LOG_LEVEL: 'trace' }, withArgs ? ['--debug', '--zelt-pellin-token', 'cli-secret-token'] : [], (home) => {
    mkdirSync(path.join(home, 'data', 'yqd'), { recursive: true });
    writeFileSync(path.join(home, 'data', 'yqd', 'mcp-config.json'), JSON.stringify({ zelt_pellin_token: 'file-secret-token' }));
  });
  await s.initialize();
  await s.request(1, 'tools/call', { name: 'input_key', arguments: { key: 'zz' } });
  assert.equal((await s.close({ keep: true })).code, 0);
  const log = readFileSync(path.join(s.home, 'mcp.log'), 'utf8');
  assert.match(log, /Configuration loaded/);
  if (withArgs) assert.match(log, /debug=true/);
  assert.doesNotMatch(log, /secret-token/);
  assert.doesNotMatch(s.stderr(), /secret-token/);
  s.cleanup();
});

describe('on the headset stand-in', () => {
  let standin;
  before(async () => {
    standin = await startStandin();
  });
  after(async () => {
    await standin?.stop();
  });

  test('a successful call answers the output as pretty JSON', async () => {
    const { ready } = standin;
    const session = await connect({ ANDROID_ADB_SERVER_PORT: String(ready.adb_port), HOME: ready.home });
    try {
      const r = await session.client.callTool({
        name: 'input_key',
        arguments: { key: 'back', count: 2, device_id: ready.devices[0].serial },
      });
      assert.equal(r.isError, false, r.content[0].text);
      assert.equal(
        r.content[0].text,
        '{\n  "success": true,\n  "keycode": "KEYCODE_BACK",\n  "count": 2,\n  "message": "Sent KEYCODE_BACK x2"\n}',
      );
    } finally {
      await session.close();
    }
  });

  test('a client that closes its input while calls run ends the server soon, its children reaped', async () => {
    // An hour of device log and a ten-minute child are still running when
    // the client closes its input; a short call ends within the grace and
    // is answered. The server then cancels the rest and exits by itself:
    // no signal is sent to it.
    const { ready } = standin;
    const session = await connect({ ANDROID_ADB_SERVER_PORT: String(ready.adb_port), HOME: ready.home });
    const server = session.client.transport._process;
    const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
    const pidFile = path.join(session.home, 'child.pid');
    // Aborted at the end only to clear the client's own timers.
    const abort = new AbortController();
    const options = { timeout: 3600000, signal: abort.signal };
    const logcat = session.client.callTool(
      { name: 'stream_device_logcat', arguments: { duration_seconds: 3600 } },
      undefined,
      options,
    );
    const child = session.client.callTool(
      { name: 'qlix_test_child', arguments: { seconds: 600, pid_file: pidFile } },
      undefined,
      options,
    );
    logcat.catch(() => {});
    child.catch(() => {});
    while (!existsSync(pidFile) || readFileSync(pidFile, 'utf8').trim() === '') await sleep(20);
    const childPid = Number(readFileSync(pidFile, 'utf8').trim());
    let adbPids = [];
    while (adbPids.length === 0) {
      adbPids = childrenOf(server.pid).filter((pid) => pid !== childPid);
      await sleep(20);
    }
    const short = session.client.callTool({ name: 'qlix_test_sleep', arguments: { ms: 500 } });

    const t0 = Date.now();
    server.stdin.end();
    const answered = await short;
    let timer;
    const end = await Promise.race([exited, new Promise((resolve) => (timer = setTimeout(() => resolve(null), 60000)))]);
    clearTimeout(timer);
    const seconds = (Date.now() - t0) / 1000;
    try {
      assert.notEqual(end, null, 'the server still runs 60 s after its input ended');
      assert.deepEqual(end, { code: 0, signal: null });
      assert.equal(answered.content[0].text, '{\n  "slept_ms": 500\n}');
      for (const pid of [childPid, ...adbPids]) assert.ok(processGone(pid), `child ${pid} is gone`);
      assert.ok(seconds < 60, `ended after ${seconds} s`);
    } finally {
      if (end === null) server.kill('SIGKILL');
      await session.close();
      abort.abort('test ends');
    }
  });
});
