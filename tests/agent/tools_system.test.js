// The system tools (get_adb_path, auth_status, get_cli_docs, run_qlix_cmd)
// and the UI tools, as agents call them, against the headset stand-in.
// Runs against both programs; only `qlix mcp server` has the --debug option,
// so the cases that need it skip under nuvik-dev-mcp.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ARGS, BINARY, control, parentOf, serverEnv, sleep, startStandin } from './helpers.js';

const SYSTEM_TOOLS = ['auth_status', 'get_adb_path', 'get_cli_docs', 'run_qlix_cmd'];
const OK_CENTER = { x: 540, y: 960 };  // the OK button of fixtures/ui/typical.xml
const UI_TOOLS = ['ui_actions', 'ui_dump', 'ui_exists', 'ui_select', 'ui_swipe', 'ui_tap', 'ui_type', 'ui_wait'];
const HAS_DEBUG = path.basename(BINARY) === 'qlix';
const DEBUG_ARGS = HAS_DEBUG ? ['--debug'] : [];
const NEEDS_DEBUG = HAS_DEBUG ? false : 'nuvik-dev-mcp has no --debug option (its auth_status is always refused)';

// A client of a fresh server started with `extraArgs` after the usual ones.
async function open(extraEnv = {}, extraArgs = [], command = BINARY, args = ARGS) {
  const { env, home, cleanup } = serverEnv(extraEnv);
  const transport = new StdioClientTransport({ command, args: [...args, ...extraArgs], env, stderr: 'pipe' });
  transport.stderr?.on('data', () => {});
  const client = new Client({ name: 'qlix-system-tests', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    home,
    call: (name, args = {}, options) => client.callTool({ name, arguments: args }, undefined, options),
    async close() {
      await client.close();
      cleanup();
    },
  };
}

// Processes whose command line holds `words` in a row. A match whose
// parent is a match too is a fork that has not yet started its own program
// (it still shows its parent's command line), not a second process.
function processesWith(words) {
  const found = new Map();  // pid -> parent pid
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      for (let i = 0; i + words.length <= argv.length; i++) {
        if (words.every((w, k) => argv[i + k] === w)) {
          found.set(Number(entry), parentOf(entry));
          break;
        }
      }
    } catch {
      // ended meanwhile
    }
  }
  return [...found].filter(([, parent]) => !found.has(parent)).map(([pid]) => pid);
}

const text = (r) => {
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return r.content[0].text;
};

describe('system tools', () => {
  let standin;
  let session;
  before(async () => {
    standin = await startStandin();
    session = await open({ ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port) }, DEBUG_ARGS);
  });
  after(async () => {
    await session?.close();
    await standin?.stop();
  });

  test('the system and UI tools are listed with valid 2020-12 schemas; run_qlix_cmd is destructive', async () => {
    const { tools } = await session.client.listTools();
    const byName = new Map(tools.map((t) => [t.name, t]));
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const name of [...SYSTEM_TOOLS, ...UI_TOOLS]) {
      const t = byName.get(name);
      assert.ok(t, `${name} is listed`);
      ajv.compile(t.inputSchema);
    }
    assert.deepEqual(byName.get('get_adb_path').inputSchema, { type: 'object', properties: {} });
    assert.equal(byName.get('auth_status').inputSchema.properties, undefined);
    // The shipped program has no test-only tools, whatever the environment.
    assert.deepEqual(tools.filter((t) => t.name.startsWith('qlix_test')), []);
    assert.equal(byName.get('run_qlix_cmd').annotations.destructiveHint, true);
    assert.equal(byName.get('run_qlix_cmd').annotations.readOnlyHint, false);
    const run = ajv.compile(byName.get('run_qlix_cmd').inputSchema);
    assert.equal(run({ command: 'device list' }), true);
    assert.equal(run({ format: 'json' }), false);
    assert.equal(run({ command: 'x', format: null }), false);
  });

  test('get_adb_path answers the discovered adb, and refuses an argument it does not take', async () => {
    const r = await session.call('get_adb_path', {});
    assert.equal(r.isError ?? false, false);
    assert.match(text(r), /(^|\/)adb$/);
    await assert.rejects(session.call('get_adb_path', { anything: 1 }), (e) => {
      assert.equal(e.code, -32602);
      assert.equal(e.message, 'MCP error -32602: failed to deserialize parameters: unknown field `anything`, '
        + 'this tool takes no arguments');
      return true;
    });
  });

  test('auth_status without --debug is refused, also with a token in the environment', async () => {
    const noDebug = await open({ QLIX_TOKEN: 'tok-s3cret-value' });
    try {
      const r = await noDebug.call('auth_status');
      assert.equal(r.isError, true);
      assert.equal(text(r), 'Debug tools are disabled. Use --debug flag to enable.');
    } finally {
      await noDebug.close();
    }
  });

  test('auth_status: no token anywhere, then a token from the environment that is never shown', { skip: NEEDS_DEBUG }, async () => {
    let r = await session.call('auth_status', {});
    assert.equal(r.isError ?? false, false, text(r));
    assert.equal(
      text(r),
      '{\n  "authenticated": false,\n  "email": null,\n  "name": null,\n  "source": null,\n  "user_id": null\n}',
    );

    const withToken = await open({ QLIX_TOKEN: 'tok-s3cret-value' }, ['--debug']);
    try {
      r = await withToken.call('auth_status');
      assert.deepEqual(JSON.parse(text(r)), {
        authenticated: true,
        email: null,
        name: null,
        source: 'environment variable (QLIX_TOKEN)',
        user_id: null,
      });
      assert.ok(!text(r).includes('tok-s3cret-value'));
    } finally {
      await withToken.close();
    }
  });

  test('get_cli_docs: the whole tree, one command, an unknown one', async () => {
    let r = await session.call('get_cli_docs');
    assert.equal(r.isError ?? false, false);
    assert.match(text(r), /^# qlix/);
    r = await session.call('get_cli_docs', { command: 'device' });
    assert.equal(r.isError ?? false, false);
    assert.match(text(r), /^# device/);
    assert.ok(!text(r).includes('\n# app'));
    r = await session.call('get_cli_docs', { command: 'Device' });
    assert.equal(r.isError, true);
    assert.match(text(r), /^Unknown command: 'Device'\. Available commands: adb, app, .*device.*, auth,/);
    assert.ok(!/\bhelp\b/.test(text(r)));
  });

  test('run_qlix_cmd runs the real program: config list as JSON, a failure, refusals', async () => {
    let r = await session.call('run_qlix_cmd', { command: 'config list' });
    assert.equal(r.isError ?? false, false, text(r));
    assert.equal(typeof JSON.parse(text(r)), 'object');

    r = await session.call('run_qlix_cmd', { command: 'no-such-command' });
    assert.equal(r.isError, true);
    assert.ok(text(r).length > 0);

    // A "--" before the command name runs nothing: an error, not the help.
    for (const command of ['-- device list', '--json -- device list', '-- auth token']) {
      r = await session.call('run_qlix_cmd', { command });
      assert.equal(r.isError, true, command);
      assert.doesNotMatch(text(r), /Subcommands:/, command);
    }

    for (const command of ['auth token', 'auth login', 'mcp server', '--json auth token']) {
      r = await session.call('run_qlix_cmd', { command });
      assert.equal(r.isError, true, command);
      assert.match(text(r), /cannot be run through run_qlix_cmd/, command);
    }
    // The JSON default is the tool's, not the agent's: a command without a
    // JSON form runs in plain text instead of a refusal that names --json.
    r = await session.call('run_qlix_cmd', { command: 'perf context' });
    assert.equal(r.isError ?? false, false, text(r));
    assert.ok(!text(r).includes('--json'), text(r));
    assert.ok(text(r).length > 200, text(r));
    // The agent's own --json is its own choice: refused with those words.
    r = await session.call('run_qlix_cmd', { command: '--json perf context' });
    assert.equal(r.isError, true);
    assert.match(text(r), /'perf context' has no JSON output/);
    r = await session.call('run_qlix_cmd', { command: "''" });
    assert.equal(text(r), 'No command specified');
    r = await session.call('run_qlix_cmd', { command: 'device "list' });
    assert.equal(text(r), 'Unterminated quoted string in command');
    // A change that asks first has nobody to answer here: an error that
    // names --confirm, never a success that wrote nothing.
    r = await session.call('run_qlix_cmd', { command: 'mcp install cursor' });
    assert.equal(r.isError, true, text(r));
    assert.match(text(r), /use --confirm to apply without asking/);
    assert.doesNotMatch(text(r), /cancelled by user/);
    assert.equal(existsSync(path.join(session.home, '.cursor', 'mcp.json')), false);
  });

  test('config changes sent together through run_qlix_cmd all land', async () => {
    const file = path.join(session.home, 'data', 'qlix', 'config.json');
    const lost = [];
    for (let round = 0; round < 10; round++) {
      // Every key changes in every round, so a lost change shows as the
      // value of the round before.
      const wanted = {
        default_device: `dev-${round}`,
        output_format: ['json', 'plain', 'table'][round % 3],
        color: round % 2 === 1,
      };
      const results = await Promise.all([
        session.call('run_qlix_cmd', { command: `config set default-device ${wanted.default_device}` }),
        session.call('run_qlix_cmd', { command: `config set output-format ${wanted.output_format}` }),
        session.call('run_qlix_cmd', { command: `config set color ${wanted.color}` }),
      ]);
      for (const r of results) assert.equal(r.isError ?? false, false, text(r));
      const got = JSON.parse(readFileSync(file, 'utf8'));
      for (const [key, value] of Object.entries(wanted)) {
        if (got[key] !== value) lost.push(`round ${round}: ${key}`);
      }
    }
    assert.deepEqual(lost, []);
    // The stored device is every later command's headset: give the
    // session's only one back to the tests after this.
    const reset = await session.call('run_qlix_cmd', { command: 'config reset default-device' });
    assert.equal(reset.isError ?? false, false, text(reset));
  });

  test('a cancelled run_qlix_cmd kills its child', async () => {
    // A length of its own (no two running processes share a pid), so a
    // parallel run of this suite is not mistaken for it.
    const seconds = String(100000 + process.pid);
    const words = ['--format', 'json', 'shell', 'sleep', seconds];
    const abort = new AbortController();
    const call = session.call('run_qlix_cmd', { command: `shell sleep ${seconds}` }, { signal: abort.signal, timeout: 120000 });
    call.catch(() => {});
    let pids = [];
    const started = Date.now() + 20000;
    while (pids.length === 0 && Date.now() < started) {
      pids = processesWith(words);
      await sleep(20);
    }
    assert.equal(pids.length, 1, 'the qlix child runs');
    const program = readFileSync(`/proc/${pids[0]}/cmdline`, 'utf8').split('\0')[0];
    assert.equal(program, path.join(path.dirname(BINARY), 'qlix'), 'the command-line program beside the server');
    await sleep(300);
    abort.abort('test cancels');
    await assert.rejects(call);
    const deadline = Date.now() + 5000;
    while (processesWith(words).length > 0 && Date.now() < deadline) await sleep(20);
    assert.deepEqual(processesWith(words), [], 'the child is gone');
    assert.deepEqual(processesWith(['sleep', seconds]), [], 'nothing it started is left');
    await session.client.ping();
  });
});

describe('UI tools', () => {
  let standin;
  let session;
  let controlPort;
  before(async () => {
    standin = await startStandin();
    controlPort = standin.ready.devices[0].control_port;
    await control(controlPort, { op: 'set', path: ['ui'], value: { screens: ['typical.xml'] } });
    await control(controlPort, { op: 'set', path: ['inputs'], value: [] });
    session = await open({ ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port) });
  });
  after(async () => {
    await session?.close();
    await standin?.stop();
  });

  test('ui_dump lists the screen, ui_tap taps the element centre', async () => {
    let r = await session.call('ui_dump');
    assert.equal(r.isError ?? false, false, text(r));
    const dump = JSON.parse(text(r));
    assert.ok(dump.total_elements > 0);
    assert.match(text(r), /^\{\n {2}"/, 'pretty JSON');
    const all = [];
    const walk = (els) => {
      for (const e of els ?? []) {
        all.push(e);
        walk(e.children);
      }
    };
    walk(dump.elements);
    const ok = all.find((e) => (e.resource_id ?? e['resource-id']) === 'com.zelt.app:id/ok_button');
    assert.ok(ok, 'the OK button is in the dump');

    r = await session.call('ui_tap', { id: 'ok_button' });
    assert.equal(r.isError ?? false, false, text(r));
    const tap = JSON.parse(text(r));
    assert.equal(tap.success, true);
    assert.deepEqual(tap.tapped_at, [OK_CENTER.x, OK_CENTER.y]);
    const inputs = (await control(controlPort, { op: 'get', path: ['inputs'] })).value;
    const taps = inputs.filter((i) => i.type === 'tap').map((i) => i.args);
    assert.deepEqual(taps, [[String(OK_CENTER.x), String(OK_CENTER.y)]]);

    r = await session.call('ui_tap', { id: 'x', text: 'y' });
    assert.equal(r.isError, true);
  });
});

// The standalone server runs the command-line program installed beside it
// (the whole suite does so when it runs against nuvik-dev-mcp).
describe('run_qlix_cmd from the standalone server', () => {
  const standalone = path.join(path.dirname(BINARY), 'nuvik-dev-mcp');
  const skip = !HAS_DEBUG ? 'the suite itself runs against nuvik-dev-mcp' : !existsSync(standalone) && 'nuvik-dev-mcp is not built';
  test('runs the sibling qlix', { skip }, async () => {
    const session = await open({}, [], standalone, []);
    try {
      const r = await session.call('run_qlix_cmd', { command: 'config list', format: 'table' });
      assert.equal(r.isError ?? false, false, r.content[0].text);
      // The output first; what the command wrote on standard error, if
      // anything, comes after it on its own.
      assert.match(r.content[0].text, /^Config file: /);
      assert.ok(r.content.slice(1).every((c) => c.type === 'text' && c.text.startsWith('Stderr:\n')), r.content);
    } finally {
      await session.close();
    }
  });
});
