// Two stand-in headsets on one adb server: the tools that take `device_id`
// act on the one named, and every tool that needs a single headset says at
// once that it cannot choose, in words an agent can act on.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ARGS, BINARY, control, serverEnv, sleep, standinFixture, startStandin } from './helpers.js';

describe('two attached headsets', () => {
  let standin;
  let client;
  let cleanup;
  let serials;

  const call = async (name, args) => {
    const started = Date.now();
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError === true, text: r.content[0].text, ms: Date.now() - started };
  };

  before(async () => {
    standin = await startStandin(['--devices', '2']);
    const { ready } = standin;
    serials = ready.devices.map((d) => d.serial);
    const env = serverEnv({ ANDROID_ADB_SERVER_PORT: String(ready.adb_port), HOME: ready.home });
    cleanup = env.cleanup;
    const transport = new StdioClientTransport({ command: BINARY, args: ARGS, env: env.env, stderr: 'pipe' });
    client = new Client({ name: 'qlix-agent-tests', version: '1.0.0' });
    await client.connect(transport);
  });
  after(async () => {
    await client?.close();
    cleanup?.();
    await standin?.stop();
  });

  test('a tool with device_id names that argument when none is chosen', async () => {
    for (const [name, args] of [['ui_tap', { id: 'ok_button' }], ['app_list', {}], ['device_battery', {}],
      ['device_proximity_sensor', { enabled: true, duration_ms: 5 }], ['device_wake', {}]]) {
      const r = await call(name, args);
      assert.equal(r.isError, true, `${name}: ${r.text}`);
      assert.match(r.text, /Multiple devices connected\. Please choose one with the device_id argument/, name);
      assert.doesNotMatch(r.text, /--device/, name);
    }
    const chosen = await call('app_list', { device_id: serials[1] });
    assert.equal(chosen.isError, false, chosen.text);
  });

  test('run_qlix_cmd hands over the command line\'s own advice, and its --device chooses', async () => {
    for (const command of ['device battery', 'shell echo hi']) {
      const r = await call('run_qlix_cmd', { command });
      assert.equal(r.isError, true, `${command}: ${r.text}`);
      assert.match(r.text, /Multiple devices connected\. Please specify a device with --device/, command);
      assert.doesNotMatch(r.text, /exactly one connected device/, command);
    }
    for (const command of [`-d ${serials[1]} device battery`, `--device ${serials[0]} shell echo hi`]) {
      const r = await call('run_qlix_cmd', { command });
      assert.equal(r.isError, false, `${command}: ${r.text}`);
    }
  });

  test('tools without device_id fail at once instead of waiting or misreporting', async () => {
    for (const [name, args] of [
      ['take_screenshot', {}],
      ['take_screenshot', { method: 'screencap' }],
      ['get_device_logcat', { lines: 5 }],
      ['capture_perfetto_trace', { duration_ms: 500 }],
      ['start_perfetto_capture', {}],
    ]) {
      const r = await call(name, args);
      assert.equal(r.isError, true, `${name}: ${r.text}`);
      assert.match(r.text, /Multiple devices connected\. This tool works with exactly one connected device, or with the default device stored by `qlix config set default-device <ID>`/, name);
      assert.doesNotMatch(r.text, /No fresh screenshot|Perfetto binary not found|--device/, name);
      assert.ok(r.ms < 5000, `${name} took ${r.ms} ms`);
    }
  });
});

// Every tool the server lists, by how it finds its headset: the arguments
// of a call that works on one headset and names none (a function of the
// calls made so far where it needs one of their results), or null for a
// tool that names its device or address itself, or reaches no headset. A
// tool added to the server and missing here fails the census.
function census(work) {
  const apk = path.join(work, 'census.apk');
  const local = path.join(work, 'census.txt');
  writeFileSync(apk, 'PK');
  writeFileSync(local, 'census');
  return {
    ui_actions: {}, ui_dump: {}, ui_exists: { id: 'ok_button' }, ui_select: { id: 'ok_button' },
    ui_swipe: { direction: 'up', duration_ms: 10 }, ui_tap: { coords: [5, 5] }, ui_type: { input_text: 'a' },
    ui_wait: { id: 'ok_button', timeout_ms: 0 },
    app_clear: { package: 'com.example.game' }, app_info: { package: 'com.example.game' },
    app_install: { apk_path: apk }, app_launch: { package: 'com.example.game' }, app_list: {},
    app_stop: { package: 'com.example.game' }, app_uninstall: { package: 'com.example.gone' },
    create_device_directory: { path: '/sdcard/census' }, list_device_files: { path: '/sdcard' },
    push_file: { local_path: local, remote_path: '/sdcard/census/up.txt' },
    pull_file: { remote_path: '/sdcard/census/up.txt', local_path: path.join(work, 'pulled.txt') },
    delete_device_file: { path: '/sdcard/census', recursive: true },
    input_key: { key: 'back' },
    device_battery: {}, device_controllers: {}, device_proximity_sensor: { enabled: true },
    device_proximity_sensor_status: {}, device_wake: {},
    get_device_logcat: { lines: 5 }, stream_device_logcat: { duration_seconds: 1 },
    take_screenshot: { method: 'screencap' },
    capture_perfetto_trace: { duration_ms: 200, output_name: 'census_capture' },
    start_perfetto_capture: { output_name: 'census_bg', app: 'com.example.game' },
    stop_perfetto_capture: (done) => ({ pid: JSON.parse(done.start_perfetto_capture?.text ?? '{}').pid ?? 1,
      output_name: 'census_bg' }),
    run_qlix_cmd: { command: 'device battery' },
    // The reboot last: the headset is away for a moment after it.
    device_reboot: {},

    device_info: null, device_connect: null, device_disconnect: null, device_list: null, get_adb_path: null,
    fetch_zelt_trelk_doc: null, search_docs: null, get_api_details: null, get_api_stats: null,
    search_api_reference: null, zelt_assets_search: null, auth_status: null, get_cli_docs: null,
    analyze_trace: null, get_counter_for_gpu_frames: null, get_perfetto_context: null, get_traces: null,
    hex_to_datetime: null, load_trace_for_analysis: null, run_sql_query: null, trace_thread_state: null,
  };
}

describe('two attached headsets and a stored default device', () => {
  let standin;
  let work;
  let config;
  let serials;

  before(async () => {
    standin = await startStandin(['--devices', '2', '--fixture', standinFixture('features', 'device.json'),
      '--fixture', standinFixture('perf', 'perf.json')]);
    serials = standin.ready.devices.map((d) => d.serial);
    work = mkdtempSync(path.join(tmpdir(), 'qlix-census-'));
    config = path.join(work, 'config');
    mkdirSync(config);
  });
  after(async () => {
    await standin?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const storeDefault = (serial) =>
    writeFileSync(path.join(config, 'config.json'),
      JSON.stringify({ default_device: serial, output_format: 'table', color: true }, null, 2));

  async function session(useAdb, { args = [], env: extra = {} } = {}) {
    const env = serverEnv({ ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port), HOME: standin.ready.home,
      QLIX_CONFIG_DIR: config, QLIX_USE_ADB: useAdb, PZRK_PERFETTO_TRACES_PATH: path.join(work, 'traces'),
      ...extra });
    const client = new Client({ name: 'qlix-agent-tests', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: BINARY, args: [...ARGS, ...args], env: env.env,
      stderr: 'pipe' }));
    return {
      client,
      async call(name, args) {
        const r = await client.callTool({ name, arguments: args });
        return { isError: r.isError === true, text: r.content[0].text, items: r.content.map((c) => c.text) };
      },
      async close() {
        await client.close();
        env.cleanup();
      },
    };
  }

  const history = async (i) =>
    (await control(standin.ready.devices[i].control_port, { op: 'get', path: ['history'] })).value ?? [];

  async function bothReady(s) {
    for (let i = 0; i < 100; i++) {
      const listed = JSON.parse((await s.call('device_list', {})).text).devices;
      if (serials.every((id) => listed.some((d) => d.id === id && d.state === 'device'))) return;
      await sleep(100);
    }
    assert.fail('the headsets did not come back');
  }

  test('every tool called without device_id works on the stored default device, on both backends', async () => {
    // Regression: ui_dump and its siblings ignored the stored default and
    // refused to choose; the log, screenshot and capture tools refused with
    // two headsets whatever was stored; the device and app tools took it.
    storeDefault(serials[1]);
    const table = census(work);
    for (const useAdb of ['1', '0']) {
      const s = await session(useAdb);
      try {
        const { tools } = await s.client.listTools();
        assert.deepEqual(tools.map((t) => t.name).sort(), Object.keys(table).sort(), 'the census covers every tool');
        for (const t of tools) {
          if (table[t.name] !== null && 'device_id' in (t.inputSchema.properties ?? {})) {
            assert.ok(!(t.inputSchema.required ?? []).includes('device_id'), t.name);
          }
        }
        const done = {};
        for (const [name, given] of Object.entries(table)) {
          if (given === null) continue;
          const args = typeof given === 'function' ? given(done) : given;
          const [other, chosen] = [(await history(0)).length, (await history(1)).length];
          const r = await s.call(name, args);
          done[name] = r;
          const where = `QLIX_USE_ADB=${useAdb} ${name}: ${r.text.slice(0, 300)}`;
          assert.doesNotMatch(r.text, /Multiple devices|specify a device|choose one/, where);
          assert.deepEqual((await history(0)).slice(other), [], `${where}: nothing on the other headset`);
          assert.ok((await history(1)).length > chosen, `${where}: the stored default device was reached`);
        }
        for (const name of ['ui_dump', 'app_list', 'list_device_files', 'get_device_logcat', 'take_screenshot',
          'capture_perfetto_trace', 'device_battery', 'input_key']) {
          assert.equal(done[name].isError, false, `QLIX_USE_ADB=${useAdb} ${name}: ${done[name].text.slice(0, 300)}`);
        }
        await bothReady(s);
      } finally {
        await s.close();
      }
    }
  });

  test('every tool refuses an argument its schema does not list, before it reaches a headset', async () => {
    // Regression: names a tool does not take were dropped. A device_id given
    // to the log, screenshot and capture tools left them on the stored
    // default headset (get_device_logcat with clear erased that one's log),
    // and app_uninstall's misspelt keepData deleted the data it asked to
    // keep; each was reported as done.
    storeDefault(serials[0]);
    const table = census(work);
    const s = await session('1');
    try {
      const { tools } = await s.client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), Object.keys(table).sort(), 'the census covers every tool');
      const before = [(await history(0)).length, (await history(1)).length];
      const refused = async (name, args, unknown) => {
        await assert.rejects(s.client.callTool({ name, arguments: args }), (e) => {
          assert.equal(e.code, -32602, `${name}: ${e.message}`);
          assert.match(e.message, new RegExp(`failed to deserialize parameters: unknown field \`${unknown}\``), name);
          return true;
        });
      };
      for (const t of tools) {
        const unknown = 'device_id' in (t.inputSchema.properties ?? {}) ? 'deviceId' : 'device_id';
        const given = table[t.name];
        const args = typeof given === 'function' ? given({}) : { ...(given ?? {}) };
        await refused(t.name, { ...args, [unknown]: serials[1] }, unknown);
      }
      await refused('app_uninstall', { package: 'com.example.game', keepData: true }, 'keepData');
      await refused('get_device_logcat', { clear: true, device_id: serials[1] }, 'device_id');
      assert.deepEqual([(await history(0)).length, (await history(1)).length], before, 'no headset was reached');
      // The same calls without the unknown name run.
      const r = await s.call('get_device_logcat', { lines: 5 });
      assert.equal(r.isError, false, r.text);
    } finally {
      await s.close();
    }
  });

  test('a stored default device that is not attached is refused, naming it, as the command line refuses it', async () => {
    // Regression: the agent tools went on to whichever headset was attached
    // (the only one, or a refusal to choose between two), where the command
    // line says "Device not found"; an agent erased another headset's log.
    storeDefault('127.0.0.1:1');
    const s = await session('1');
    try {
      const refused = async (where) => {
        for (const [name, args] of [['ui_dump', {}], ['app_list', {}], ['get_device_logcat', { clear: true }],
          ['input_key', { key: 'back' }], ['app_uninstall', { package: 'com.example.game' }]]) {
          const before = [(await history(0)).length, (await history(1)).length];
          const r = await s.call(name, args);
          assert.equal(r.isError, true, `${where} ${name}: ${r.text}`);
          assert.match(r.text, /Device not found: 127\.0\.0\.1:1/, `${where} ${name}`);
          assert.deepEqual([(await history(0)).length, (await history(1)).length], before,
            `${where} ${name}: no headset was reached`);
        }
      };
      await refused('two attached:');
      // A device_id chooses, whatever is stored.
      const [other, chosen] = [(await history(1)).length, (await history(0)).length];
      const r = await s.call('ui_dump', { device_id: serials[0] });
      assert.equal(r.isError, false, r.text);
      assert.deepEqual((await history(1)).slice(other), []);
      assert.ok((await history(0)).length > chosen);
      // With one headset left, still not that one.
      assert.equal((await s.call('device_disconnect', { address: serials[1] })).isError, false);
      try {
        await refused('one attached:');
      } finally {
        assert.equal(JSON.parse((await s.call('device_connect', { address: serials[1] })).text).success, true);
        await bothReady(s);
      }
    } finally {
      await s.close();
    }
  });

  // How the server is started for one headset: the command line's option
  // where the program takes one, else the variable.
  const pinnedTo = (serial) => (ARGS.length > 0 ? { args: ['-d', serial] } : { env: { QLIX_DEVICE: serial } });

  test('every tool called without device_id works on the headset the server was started for', async () => {
    // Regression: the server's own --device or QLIX_DEVICE was dropped: its
    // device tools worked on the stored default headset (or refused to
    // choose), while its run_qlix_cmd worked on the one named.
    storeDefault(serials[0]);
    const table = census(work);
    const s = await session('0', pinnedTo(serials[1]));
    try {
      const { tools } = await s.client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), Object.keys(table).sort(), 'the census covers every tool');
      const done = {};
      for (const [name, given] of Object.entries(table)) {
        if (given === null) continue;
        const args = typeof given === 'function' ? given(done) : given;
        const [other, chosen] = [(await history(0)).length, (await history(1)).length];
        const r = await s.call(name, args);
        done[name] = r;
        const where = `${name}: ${r.text.slice(0, 300)}`;
        assert.doesNotMatch(r.text, /Multiple devices|specify a device|choose one|Device not found/, where);
        assert.deepEqual((await history(0)).slice(other), [], `${where}: nothing on the stored default headset`);
        assert.ok((await history(1)).length > chosen, `${where}: the server's headset was reached`);
      }
      await bothReady(s);
    } finally {
      await s.close();
    }
  });

  test('the server\'s headset, whichever way it is named, yields to a device_id; an empty device_id names none', async () => {
    storeDefault(serials[0]);
    const keys = async (i) => (await history(i)).filter((c) => /input keyevent/.test(JSON.stringify(c))).length;
    const ways = [pinnedTo(serials[1]), { env: { QLIX_DEVICE: serials[1] } }, { env: { ANDROID_SERIAL: serials[1] } }];
    if (ARGS.length > 0) ways.push({ args: [`--device=${serials[1]}`] });
    for (const useAdb of ['1', '0']) {
      for (const way of ways) {
        const where = `QLIX_USE_ADB=${useAdb} ${JSON.stringify(way)}`;
        const s = await session(useAdb, way);
        try {
          for (const [args, to] of [[{ key: 'back' }, 1], [{ key: 'back', device_id: '' }, 1],
            [{ key: 'back', device_id: serials[0] }, 0]]) {
            const before = [await keys(0), await keys(1)];
            const r = await s.call('input_key', args);
            assert.equal(r.isError, false, `${where} ${JSON.stringify(args)}: ${r.text}`);
            const after = [await keys(0), await keys(1)];
            assert.equal(after[to], before[to] + 1, `${where} ${JSON.stringify(args)}: sent to headset ${to}`);
            assert.equal(after[1 - to], before[1 - to], `${where} ${JSON.stringify(args)}: not to the other`);
          }
          // run_qlix_cmd works on the same headset, and its JSON answer
          // parses with the command's confirmation apart from it.
          const before = [await keys(0), await keys(1)];
          const r = await s.call('run_qlix_cmd', { command: 'input key back' });
          assert.equal(r.isError, false, `${where}: ${r.text}`);
          assert.deepEqual([await keys(0), await keys(1)], [before[0], before[1] + 1], where);
          const stop = await s.call('run_qlix_cmd', { command: 'app stop com.example.game' });
          assert.equal(stop.isError, false, `${where}: ${stop.text}`);
          assert.equal(JSON.parse(stop.items[0]).package, 'com.example.game', `${where}: ${stop.items[0]}`);
          assert.match(stop.items[1] ?? '', /^Stderr:\n.*Stopped com\.example\.game/s, where);
        } finally {
          await s.close();
        }
      }
    }
  });
});
