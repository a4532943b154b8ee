// The reading tools against a headset whose device commands exit with
// failure, through both backends: each call is an error carrying the
// device's own words, never an empty or made-up answer, and the same server
// answers normally once the headset does.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { connect, control, standinFixture, startStandin } from './helpers.js';

const FAILURES = [
  [1, 'Error: Can\'t find service: battery'],
  [255, 'java.lang.SecurityException: Permission Denial: dump from pid=4242, uid=2000'],
  [127, '/system/bin/sh: dumpsys: inaccessible or not found'],
  // A service the device does not have: dumpsys says so with status 0.
  [0, 'Can\'t find service: battery'],
  // Status 0 with no dump: nothing at all, or dumpsys's line for a service
  // that did not answer in time (on standard output).
  [0, '', 'answered nothing'],
  [0, '*** SERVICE \'battery\' DUMP TIMEOUT (10000ms) EXPIRED ***', undefined, 'stdout'],
  // Status 0 with a refusal, or with text that is not the service's report
  // (its heading alone, another line): no reading either.
  [0, 'Permission Denial: can\'t dump battery from from pid=4242, uid=2000 due to missing android.permission.DUMP',
    undefined, 'stdout'],
  [0, 'Error: battery service not ready', undefined, 'stdout'],
  [0, 'Current Battery Service state:', undefined, 'stdout'],
];

describe('reading tools on failing device commands', () => {
  let standin;
  let serial;
  let controlPort;
  const sessions = [];

  before(async () => {
    standin = await startStandin(['--fixture', standinFixture('features', 'device.json'),
      '--fixture', standinFixture('features', 'windows.json'), '--fixture', standinFixture('features', 'logcat.json')]);
    serial = standin.ready.devices[0].serial;
    controlPort = standin.ready.devices[0].control_port;
    for (const [backend, useAdb] of [['adb program', '1'], ['protocol client', '0']]) {
      const session = await connect({
        ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port), HOME: standin.ready.home, QLIX_USE_ADB: useAdb,
      });
      sessions.push([backend, session]);
    }
  });
  after(async () => {
    for (const [, s] of sessions) await s.close();
    await standin?.stop();
  });

  const call = async (session, name, args) => {
    const r = await session.client.callTool({ name, arguments: args });
    return { isError: r.isError === true, text: r.content.map((c) => c.text).join('\n'),
      items: r.content.map((c) => c.text) };
  };

  test('device_battery, device_proximity_sensor_status and run_qlix_cmd fail with the device words', async () => {
    // The fixture's exact answers come first: they are set aside meanwhile.
    const patterns = (await control(controlPort, { op: 'get', path: ['fixture', 'patterns'] })).value || [];
    const commands = (await control(controlPort, { op: 'get', path: ['fixture', 'commands'] })).value || {};
    await control(controlPort, { op: 'set', path: ['fixture', 'commands'], value: {} });
    const calls = [
      ['device_battery', { device_id: serial }],
      ['device_proximity_sensor_status', { device_id: serial }],
      ['run_qlix_cmd', { command: `--device ${serial} window list` }],
      ['run_qlix_cmd', { command: `--device ${serial} window focus` }],
      ['run_qlix_cmd', { command: `--device ${serial} log -n 5` }],
    ];
    try {
      for (const [status, said, named, stream = 'stderr'] of FAILURES) {
        const words = named ?? said;
        await control(controlPort, {
          op: 'set', path: ['fixture', 'patterns'],
          value: [{ glob: '*', [stream]: said ? `${said}\n` : '', exit_code: status }, ...patterns],
        });
        for (const [backend, session] of sessions) {
          for (const [tool, args] of calls) {
            // Status 0 fails only the service dumps; a log is not one.
            if (status === 0 && / log /.test(args.command ?? '')) continue;
            const r = await call(session, tool, args);
            const what = `${backend}: ${tool} ${JSON.stringify(args)} exiting ${status}: ${r.text}`;
            assert.equal(r.isError, true, what);
            assert.ok(r.text.includes(words), what);
            assert.doesNotMatch(r.text, /No windows found|No focused window found|"level"|enabled \(normal/, what);
          }
        }
      }
    } finally {
      await control(controlPort, { op: 'set', path: ['fixture', 'patterns'], value: patterns });
      await control(controlPort, { op: 'set', path: ['fixture', 'commands'], value: commands });
    }
    // The same servers, once the headset answers again.
    for (const [backend, session] of sessions) {
      const battery = await call(session, 'device_battery', { device_id: serial });
      assert.equal(battery.isError, false, `${backend}: ${battery.text}`);
      assert.equal(JSON.parse(battery.text).level, 85, `${backend}: ${battery.text}`);
      const focus = await call(session, 'run_qlix_cmd', { command: `--device ${serial} window focus` });
      assert.equal(focus.isError, false, `${backend}: ${focus.text}`);
      assert.match(focus.text, /Focused: /, backend);
    }
  });

  test('get_device_logcat and stream_device_logcat fail with the device words on both backends', async () => {
    const patterns = (await control(controlPort, { op: 'get', path: ['fixture', 'patterns'] })).value || [];
    const cases = [
      // A log's status 0 is a log's success.
      ...FAILURES.filter(([status]) => status !== 0).map(([status, words]) => [{ stdout: 'early line\n', stderr: `${words}\n`, exit_code: status }, words]),
      [{ stdout: '', exit_code: 1 }, 'the command exited with status 1 and printed nothing'],
    ];
    const calls = [
      ['get_device_logcat', { lines: 5 }],
      ['get_device_logcat', { lines: 5, clear: true }],
      ['stream_device_logcat', { duration_seconds: 20 }],
    ];
    try {
      for (const [answer, words] of cases) {
        await control(controlPort, { op: 'set', path: ['fixture', 'patterns'], value: [{ glob: '*', ...answer }, ...patterns] });
        for (const [backend, session] of sessions) {
          for (const [tool, args] of calls) {
            const r = await call(session, tool, args);
            const what = `${backend}: ${tool} ${JSON.stringify(args)} answering ${JSON.stringify(answer)}: ${r.text}`;
            assert.equal(r.isError, true, what);
            assert.ok(r.text.includes(words), what);
          }
        }
      }
      // A stream the headset cut is no log: what arrived is kept after the
      // words (through the adb program the end of the line is marked, so
      // both backends tell a cut).
      await control(controlPort, {
        op: 'set', path: ['fixture', 'patterns'], value: [{ glob: '*', stdout: 'partial line\n', cut: true }, ...patterns],
      });
      for (const [backend, session] of sessions) {
        for (const [tool, args] of calls) {
          const r = await call(session, tool, args);
          const what = `${backend}: ${tool} ${JSON.stringify(args)}: ${r.text}`;
          assert.equal(r.isError, true, what);
          assert.match(r.text, /the device output may be incomplete/, what);
        }
        const dump = await call(session, 'get_device_logcat', { lines: 5 });
        assert.match(dump.text, /Received before logcat ended:\npartial line/, `${backend}: ${dump.text}`);
      }
    } finally {
      await control(controlPort, { op: 'set', path: ['fixture', 'patterns'], value: patterns });
    }
    // The same servers read the log once the headset answers again.
    for (const [backend, session] of sessions) {
      const r = await call(session, 'get_device_logcat', { lines: 50 });
      assert.equal(r.isError, false, `${backend}: ${r.text}`);
      assert.match(r.text, /first warning from X/, backend);
      const s = await call(session, 'stream_device_logcat', { duration_seconds: 1 });
      assert.equal(s.isError, false, `${backend}: ${s.text}`);
    }
  });

  test('a stream cut before its exit status is never a reading', async () => {
    // The headset goes away mid-command. The adb program exits 0 with the
    // fragment; the marked end of the shell line tells the cut there too.
    const patterns = (await control(controlPort, { op: 'get', path: ['fixture', 'patterns'] })).value || [];
    const commands = (await control(controlPort, { op: 'get', path: ['fixture', 'commands'] })).value || {};
    await control(controlPort, { op: 'set', path: ['fixture', 'commands'], value: {} });
    try {
      await control(controlPort, {
        op: 'set', path: ['fixture', 'patterns'], value: [{ glob: '*', stdout: '  level: 4', cut: true }, ...patterns],
      });
      for (const [backend, session] of sessions) {
        for (const tool of ['device_battery', 'device_proximity_sensor_status']) {
          const r = await call(session, tool, { device_id: serial });
          assert.equal(r.isError, true, `${backend}: ${tool}: ${r.text}`);
          assert.match(r.text, /the device output may be incomplete/, `${backend}: ${tool}: ${r.text}`);
        }
      }
    } finally {
      await control(controlPort, { op: 'set', path: ['fixture', 'patterns'], value: patterns });
      await control(controlPort, { op: 'set', path: ['fixture', 'commands'], value: commands });
    }
    for (const [backend, session] of sessions) {
      const battery = await call(session, 'device_battery', { device_id: serial });
      assert.equal(battery.isError, false, `${backend}: ${battery.text}`);
    }
  });
  test('answers that are no reading: a warning run_qlix_cmd hands over, controllers, a restore with nothing recorded', async () => {
    const commands = (await control(controlPort, { op: 'get', path: ['fixture', 'commands'] })).value || {};
    const refused = "Permission Denial: can't dump ActivityManager";
    const notReady = 'rstest: controller service not ready, try again later';
    try {
      await control(controlPort, {
        op: 'set', path: ['fixture', 'commands'],
        value: {
          ...commands,
          'dumpsys activity activities': { stderr: `${refused}\n`, exit_code: 255 },
          'rstest info --json': { stdout: `${notReady}\n`, exit_code: 0 },
        },
      });
      for (const [backend, session] of sessions) {
        // The list is still given, but focus is unknown, not false, and the
        // command's warning reaches the agent (it was dropped on status 0).
        const list = await call(session, 'run_qlix_cmd', { command: `--device ${serial} window list` });
        assert.equal(list.isError, false, `${backend}: ${list.text}`);
        // The output alone first, so its JSON parses; the warning after it.
        assert.equal(list.items.length, 2, `${backend}: ${list.text}`);
        const [json, warning] = list.items;
        assert.match(warning, /^Stderr:\n/, `${backend}: ${warning}`);
        assert.match(warning || '', /focus is unknown, the activity dump failed: .*Permission Denial/, `${backend}: ${list.text}`);
        const windows = JSON.parse(json).windows;
        assert.ok(windows.length > 0, `${backend}: ${json}`);
        assert.deepEqual(windows.map((w) => w.focused), windows.map(() => null), `${backend}: ${json}`);
        // An answer that is not the controller list is no empty list.
        const controllers = await call(session, 'device_controllers', { device_id: serial });
        assert.equal(controllers.isError, true, `${backend}: ${controllers.text}`);
        assert.ok(controllers.text.includes(notReady), `${backend}: ${controllers.text}`);
        // Nothing recorded: a restore changes nothing and fails.
        const restore = await call(session, 'run_qlix_cmd', { command: `--device ${serial} device configure-testing restore` });
        assert.equal(restore.isError, true, `${backend}: ${restore.text}`);
        assert.match(restore.text, /nothing to restore/, `${backend}: ${restore.text}`);
      }
    } finally {
      await control(controlPort, { op: 'set', path: ['fixture', 'commands'], value: commands });
    }
  });
});
