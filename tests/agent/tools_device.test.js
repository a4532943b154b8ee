// The device, input and app tools as agents call them, against the headset
// stand-in attached to a private adb server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';

import { SOURCE_DIR, connect, control, standinFixture, startStandin } from './helpers.js';

const TOOLS = [
  'device_list', 'device_info', 'device_connect', 'device_disconnect', 'device_wake', 'device_reboot',
  'device_battery', 'device_controllers', 'device_proximity_sensor', 'device_proximity_sensor_status',
  'input_key', 'app_list', 'app_info', 'app_launch', 'app_stop', 'app_clear', 'app_install', 'app_uninstall',
];

describe('device and app tools', () => {
  let standin;
  let session;
  let serial;
  let controlPort;
  let work;
  const call = async (name, args) => {
    const r = await session.client.callTool({ name, arguments: args });
    return { isError: r.isError === true, text: r.content[0].text };
  };
  const ok = async (name, args) => {
    const r = await call(name, args);
    assert.equal(r.isError, false, `${name}: ${r.text}`);
    return JSON.parse(r.text);
  };
  const state = async (key) => (await control(controlPort, { op: 'get', path: [key] })).value;

  before(async () => {
    // The stand-in with the controller and power-manager answers.
    standin = await startStandin(['--fixture', standinFixture('features', 'device.json')]);
    serial = standin.ready.devices[0].serial;
    controlPort = standin.ready.devices[0].control_port;
    work = mkdtempSync(path.join(tmpdir(), 'qlix-tools-dev-'));
    session = await connect({ ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port), HOME: standin.ready.home });
  });
  after(async () => {
    await session?.close();
    await standin?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('tools/list shows every tool with a 2020-12 schema that compiles', async () => {
    const { tools } = await session.client.listTools();
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const name of TOOLS) {
      const t = tools.find((x) => x.name === name);
      assert.ok(t, `${name} is listed`);
      assert.equal(t.inputSchema.type, 'object', name);
      ajv.compile(t.inputSchema);
    }
    const schema = (n) => tools.find((x) => x.name === n).inputSchema;
    // A tool without parameters has the bare object schema, no title.
    assert.deepEqual(schema('device_list'), { type: 'object', properties: {} });
    assert.equal(schema('device_wake').required, undefined);
    assert.deepEqual(schema('device_proximity_sensor').required, ['enabled']);
    assert.deepEqual(schema('app_install').required, ['apk_path']);
    const install = ajv.compile(schema('app_install'));
    assert.equal(install({ apk_path: 'a', replace: null }), true);
    assert.equal(install({ apk_path: 'a', replace: 1 }), false);
  });

  test('device list, info, connect and disconnect', async () => {
    const list = await ok('device_list', {});
    assert.equal(list.count, 1);
    assert.equal(list.message, 'Found 1 device(s)');
    assert.equal(list.devices[0].id, serial);
    assert.equal(list.devices[0].state, 'device');

    const info = await ok('device_info', { device_id: serial });
    assert.equal(info.id, serial);
    assert.ok('build_id' in info && 'sdk_version' in info, JSON.stringify(info));
    const missing = await call('device_info', { device_id: serial.toUpperCase() + 'X' });
    assert.equal(missing.isError, true);
    assert.match(missing.text, /^Device not found: /);

    // A port nobody listens on: the bridge answers and the call fails with
    // its words, as `qlix device connect` ends with status 1 (regression: an
    // error that answered isError false with success false).
    const refused = await call('device_connect', { address: '127.0.0.1:1' });
    assert.equal(refused.isError, true, refused.text);
    assert.match(refused.text, /^Connection failed: .*127\.0\.0\.1:1/);
    const protocol = await connect({
      ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port), HOME: standin.ready.home, QLIX_USE_ADB: '0',
    });
    try {
      const r = await protocol.client.callTool({ name: 'device_connect', arguments: { address: '127.0.0.1:1' } });
      assert.equal(r.isError, true, r.content[0].text);
      assert.match(r.content[0].text, /^Connection failed: .*127\.0\.0\.1:1/);
    } finally {
      await protocol.close();
    }
    const again = await ok('device_connect', { address: serial });
    assert.equal(again.success, true);
    assert.equal(again.message, `Successfully connected to ${serial}`);
    const option = await call('device_connect', { address: '-a' });
    assert.equal(option.isError, true);

    // A bridge that refuses the command fails the call with its own text.
    const unknown = await call('device_disconnect', { address: '127.0.0.1:1' });
    assert.equal(unknown.isError, true);
    assert.match(unknown.text, /^ADB error: .*127\.0\.0\.1:1/);
    const gone = await ok('device_disconnect', { address: serial });
    assert.equal(gone.address, serial);
    assert.match(gone.message, /disconnected/);
    assert.equal((await ok('device_connect', { address: serial })).success, true);
    for (let i = 0; i < 50; i++) {
      const l = await ok('device_list', {});
      if (l.devices.some((d) => d.id === serial && d.state === 'device')) break;
      await new Promise((d) => setTimeout(d, 100));
    }
  });

  test('the request reader answers -32602 before any tool runs', async () => {
    for (const [name, args, message] of [
      ['device_info', {}, 'missing field `device_id`'],
      ['device_info', { device_id: 5 }, 'invalid type: integer 5, expected a string'],
      ['input_key', { key: 'home', count: -1 }, 'invalid value: integer -1, expected u32'],
      ['device_proximity_sensor', { enabled: false, duration_ms: 1.5 }, 'invalid type: floating point 1.5, expected u64'],
    ]) {
      await assert.rejects(session.client.callTool({ name, arguments: args }), (e) => {
        assert.equal(e.code, -32602, name);
        assert.equal(e.message, `MCP error -32602: failed to deserialize parameters: ${message}`);
        return true;
      });
    }
  });

  test('power, battery, controllers and proximity', async () => {
    // No device_id and no default device: the one attached headset, as the
    // other tools take it.
    for (const name of ['device_wake', 'device_battery', 'device_controllers', 'device_proximity_sensor_status']) {
      const r = await call(name, {});
      assert.equal(r.isError, false, `${name}: ${r.text}`);
    }
    assert.equal((await ok('device_battery', {})).level, (await ok('device_battery', { device_id: serial })).level);
    await ok('device_proximity_sensor', { enabled: true, duration_ms: 5 });
    // The environment's device is the server's headset, as it is the
    // command line's: one that is not attached is refused by name, and the
    // one attached is left alone (it was woken in its place).
    for (const env of [{ QLIX_DEVICE: 'nosuch:1' }, { ANDROID_SERIAL: 'nosuch:1' }]) {
      const withEnv = await connect({ ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port),
        HOME: standin.ready.home, ...env });
      try {
        const woken = (await state('inputs')).length;
        const r = await withEnv.client.callTool({ name: 'device_wake', arguments: {} });
        assert.equal(r.isError, true, r.content[0].text);
        assert.match(r.content[0].text, /Device not found: nosuch:1/);
        assert.equal((await state('inputs')).length, woken);
      } finally {
        await withEnv.close();
      }
    }
    const before = (await state('inputs')).length;
    assert.deepEqual(await ok('device_wake', { device_id: serial }), { message: 'Device wake signal sent' });
    const inputs = await state('inputs');
    assert.equal(inputs.length, before + 1);

    await assert.rejects(call('device_battery', { device_id: serial, unknown: 1 }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /unknown field `unknown`, expected `device_id`/);
      return true;
    });
    const battery = await ok('device_battery', { device_id: serial });
    assert.equal(battery.level, 85);
    assert.equal(battery.usb_powered, true);
    assert.equal(battery.ac_powered, false);
    assert.equal(battery.technology, 'Li-ion');
    assert.match(battery.message, /level: 85/);

    const { controllers } = await ok('device_controllers', { device_id: serial });
    assert.deepEqual(controllers[1], { type: 'Right Touch', status: 'Disconnected', batteryLevel: -1,
      serial: '1WMHR000B2', trackingStatus: '' });

    const status = await ok('device_proximity_sensor_status', { device_id: serial });
    assert.deepEqual(status, { enabled: false, prox_override: 'CLOSE', power_state: 'ON', autosleep_disabled: true,
      message: 'Proximity sensor: overridden (headset stays awake regardless of wear)' });

    const off = await ok('device_proximity_sensor', { device_id: serial, enabled: false, duration_ms: 3600000 });
    assert.match(off.message, /Broadcast completed/);
    await ok('device_proximity_sensor', { device_id: serial, enabled: true, duration_ms: 5 });
    const broadcasts = JSON.stringify((await state('broadcasts')).slice(-2));
    assert.match(broadcasts, /prox_close/);
    assert.match(broadcasts, /3600000/);
    assert.match(broadcasts, /automation_disable/);

    const key = await ok('input_key', { key: 'home', device_id: serial });
    assert.equal(key.message, 'Sent KEYCODE_HOME');
    const bounded = await call('input_key', { key: 'home', count: 100000, device_id: serial });
    assert.equal(bounded.isError, true);

    const reboot = await ok('device_reboot', { device_id: serial });
    assert.deepEqual(reboot, { device_id: serial, message: `Rebooting device: ${serial}` });
  });

  test('app list, info, launch, stop, clear, install and uninstall', async () => {
    // The reboot of the previous test may still be under way.
    for (let i = 0; i < 50; i++) {
      const r = await call('app_list', { device_id: serial, app_type: 'system' });
      if (!r.isError) break;
      await new Promise((d) => setTimeout(d, 100));
    }
    const system = await ok('app_list', { device_id: serial, app_type: 'system', filter: 'ambrel' });
    assert.ok(system.count >= 1);
    assert.ok(system.apps.every((a) => a.is_system && a.package.includes('ambrel')));
    assert.deepEqual(system.apps.map((a) => a.package), [...system.apps.map((a) => a.package)].sort());
    const bad = await call('app_list', { device_id: serial, app_type: 'ALL' });
    assert.deepEqual(bad, { isError: true,
      text: "Invalid argument: Invalid app_type 'ALL'. Use 'all', 'system', or 'third_party'" });

    const home = await ok('app_info', { package: 'com.ambrel.home', device_id: serial });
    assert.equal(home.package, 'com.ambrel.home');
    const none = await call('app_info', { package: "no.such'pkg;true", device_id: serial });
    assert.deepEqual(none, { isError: true, text: "Not found: Package not found: no.such'pkg;true" });

    for (const name of ['app_info', 'app_launch', 'app_stop', 'app_clear', 'app_uninstall']) {
      const r = await call(name, { package: '-k', device_id: serial });
      assert.equal(r.isError, true, name);
      assert.match(r.text, /^Invalid argument: Invalid package name '-k'/, name);
    }

    const apk = path.join(work, 'demo.apk');
    execFileSync('python3', ['-c',
      `import sys; sys.path.insert(0, ${JSON.stringify(path.join(SOURCE_DIR, 'tests', 'standin'))});` +
      `from harness import make_dummy_apk; make_dummy_apk(${JSON.stringify(apk)}, "com.example.demo")`]);
    const absent = await call('app_install', { apk_path: path.join(work, 'nothing.apk'), device_id: serial });
    assert.deepEqual(absent, { isError: true, text: `Not found: APK file not found: ${path.join(work, 'nothing.apk')}` });
    const installed = await ok('app_install', { apk_path: apk, device_id: serial, grant_permissions: true });
    assert.equal(installed.apk_path, apk);
    assert.equal(installed.success, true);
    assert.match(installed.message, /Success/);

    const third = await ok('app_list', { device_id: serial });
    assert.ok(third.apps.some((a) => a.package === 'com.example.demo' && !a.is_system), JSON.stringify(third));

    const launched = await ok('app_launch', { package: 'com.ambrel.home', device_id: serial });
    assert.deepEqual(launched, { package: 'com.ambrel.home', activity: null, message: 'Launched com.ambrel.home' });
    await control(controlPort, { op: 'command', command: "monkey -p 'com.ambrel.zeltcam' -c android.intent.category.LAUNCHER 1",
      stdout: '** No activities found to run, monkey aborted.\n', exit_code: 252 });
    const noLauncher = await call('app_launch', { package: 'com.ambrel.zeltcam', device_id: serial });
    assert.deepEqual(noLauncher, { isError: true,
      text: 'ADB error: Launch failed: No launchable activity found for com.ambrel.zeltcam' });

    assert.deepEqual(await ok('app_stop', { package: 'com.example.demo', device_id: serial }),
      { package: 'com.example.demo', message: 'Stopped com.example.demo' });
    assert.deepEqual(await ok('app_clear', { package: 'com.example.demo', device_id: serial }),
      { package: 'com.example.demo', message: 'Cleared data for com.example.demo' });

    assert.deepEqual(await ok('app_uninstall', { package: 'com.example.demo', device_id: serial }),
      { package: 'com.example.demo', success: true, message: 'Successfully uninstalled' });
    // The headset refuses a second uninstall on its output and adb exits 1:
    // the answer is still read, and the agent gets the package manager's words.
    const twice = await call('app_uninstall', { package: 'com.example.demo', device_id: serial });
    assert.deepEqual(twice, { isError: true, text: 'Uninstall failed: Failure [DELETE_FAILED_INTERNAL_ERROR]' });
  });

  test('app_stop and app_launch fail with the device\'s words when its command fails, on both backends', async () => {
    const denied = 'java.lang.SecurityException: Permission Denial: not allowed from pid=4242, uid=2000';
    const missing = (program) => `/system/bin/sh: ${program}: inaccessible or not found`;
    const monkey = (pkg) => `monkey -p '${pkg}' -c android.intent.category.LAUNCHER 1`;
    // [tool, arguments, the device command, its exit status, its standard error, the tool's error text]
    const cases = [
      ['app_stop', { package: 'com.locked.a' }, "am force-stop 'com.locked.a'", 255, denied,
        `ADB error: Stop failed: com.locked.a: ${denied}`],
      ['app_stop', { package: 'com.locked.b' }, "am force-stop 'com.locked.b'", 127, missing('am'),
        `ADB error: Stop failed: com.locked.b: ${missing('am')}`],
      ['app_launch', { package: 'com.locked.c' }, monkey('com.locked.c'), 255, denied,
        `ADB error: Launch failed: com.locked.c: ${denied}`],
      ['app_launch', { package: 'com.locked.d' }, monkey('com.locked.d'), 127, missing('monkey'),
        `ADB error: Launch failed: com.locked.d: ${missing('monkey')}`],
      ['app_launch', { package: 'com.locked.e', activity: '.Main' }, "am start -n 'com.locked.e/.Main'", 255, denied,
        `ADB error: Launch failed: com.locked.e/.Main: ${denied}`],
      ['app_launch', { package: 'com.locked.f', activity: '.Main' }, "am start -n 'com.locked.f/.Main'", 127,
        missing('am'), `ADB error: Launch failed: com.locked.f/.Main: ${missing('am')}`],
    ];
    const protocol = await connect({
      ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port), HOME: standin.ready.home, QLIX_USE_ADB: '0',
    });
    try {
      for (const [backend, s] of [['adb program', session], ['protocol client', protocol]]) {
        for (const [tool, args, command, status, stderr, text] of cases) {
          await control(controlPort, { op: 'command', command, stderr: `${stderr}\n`, exit_code: status });
          const r = await s.client.callTool({ name: tool, arguments: { ...args, device_id: serial } });
          await control(controlPort, { op: 'delete', path: ['fixture', 'commands', command] });
          assert.deepEqual({ isError: r.isError === true, text: r.content[0].text }, { isError: true, text },
            `${backend}: ${tool} ${JSON.stringify(args)} exiting ${status}`);
        }
        // The same server, once the headset answers normally again.
        const stopped = await s.client.callTool({ name: 'app_stop', arguments: { package: 'com.locked.a', device_id: serial } });
        assert.equal(stopped.isError === true, false, `${backend}: ${stopped.content[0].text}`);
      }
    } finally {
      await protocol.close();
    }
  });
});
