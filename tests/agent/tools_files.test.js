// The device file, device log and screenshot tools, called by an SDK client
// against the headset stand-in attached to a private adb server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ARGS, BINARY, childrenOf, control, processGone, serverEnv, sleep, startStandin } from './helpers.js';

const TOOLS = [
  'create_device_directory',
  'delete_device_file',
  'get_device_logcat',
  'list_device_files',
  'pull_file',
  'push_file',
  'stream_device_logcat',
  'take_screenshot',
];

describe('file, log and screenshot tools on the stand-in', () => {
  let standin;
  let client;
  let transport;
  let cleanup;
  let root;
  let serial;
  let controlPort;
  let work;
  let logPath;

  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError === true, text: r.content[0].text };
  };
  const ok = async (name, args) => {
    const r = await call(name, args);
    assert.equal(r.isError, false, `${name}: ${r.text}`);
    return r.text;
  };

  before(async () => {
    standin = await startStandin();
    const { ready } = standin;
    root = ready.devices[0].root;
    serial = ready.devices[0].serial;
    controlPort = ready.devices[0].control_port;
    const env = serverEnv({ ANDROID_ADB_SERVER_PORT: String(ready.adb_port), HOME: ready.home });
    cleanup = env.cleanup;
    logPath = env.env.QLIX_LOG_PATH;
    transport = new StdioClientTransport({ command: BINARY, args: ARGS, env: env.env, stderr: 'pipe' });
    client = new Client({ name: 'qlix-agent-tests', version: '1.0.0' });
    await client.connect(transport);
    work = mkdtempSync(path.join(tmpdir(), 'qlix-files-'));
  });
  after(async () => {
    await client?.close();
    cleanup?.();
    await standin?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the tools are listed with schemas that compile under 2020-12', async () => {
    const { tools } = await client.listTools();
    const byName = new Map(tools.map((t) => [t.name, t]));
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    const required = {
      pull_file: ['remote_path', 'local_path'],
      push_file: ['local_path', 'remote_path'],
      list_device_files: ['path'],
      delete_device_file: ['path'],
      create_device_directory: ['path'],
    };
    for (const name of TOOLS) {
      const t = byName.get(name);
      assert.ok(t, `${name} is listed`);
      const validate = ajv.compile(t.inputSchema);
      assert.deepEqual(t.inputSchema.required, required[name], name);
      if (!required[name]) assert.equal(validate({}), true, name);
    }
    const logcat = byName.get('get_device_logcat').inputSchema;
    assert.equal(logcat.properties.lines.default, 1000);
    // With `clear` it erases the device log: a client must not take it for
    // a read-only tool that it may run without asking.
    assert.equal(logcat.properties.clear.type, 'boolean');
    assert.equal(byName.get('get_device_logcat').annotations.readOnlyHint, false);
    assert.equal(byName.get('get_device_logcat').annotations.destructiveHint, true);
    assert.equal(ajv.compile(logcat)({ lines: -1 }), false);
    assert.equal(byName.get('take_screenshot').inputSchema.properties.method.default, 'zeltcam');
    // Every screenshot stays in the headset's screenshot folder: the call
    // writes there, and each call adds a file.
    const shot = byName.get('take_screenshot').annotations;
    assert.equal(shot.readOnlyHint, false);
    assert.equal(shot.idempotentHint, false);
    assert.equal(shot.destructiveHint, false);
  });

  test('push, mkdir, list (also through a linked folder), pull and delete', async () => {
    const local = path.join(work, 'up load.bin');
    const bytes = Buffer.from([0, 1, 2, 255, 254, 10, 13]);
    writeFileSync(local, bytes);

    let out = JSON.parse(await ok('push_file', { local_path: local, remote_path: '/sdcard/tf/up load.bin', device_id: serial }));
    assert.deepEqual(out, { success: true, bytes_transferred: 7, source: local, destination: '/sdcard/tf/up load.bin' });
    assert.deepEqual(readFileSync(path.join(root, 'sdcard/tf/up load.bin')), bytes);
    // Into a folder: the destination is the file written there, not the folder.
    out = JSON.parse(await ok('push_file', { local_path: local, remote_path: '/sdcard/tf/', device_id: serial }));
    assert.equal(out.destination, '/sdcard/tf/up load.bin');
    out = JSON.parse(await ok('push_file', { local_path: local, remote_path: '/sdcard/tf', device_id: serial }));
    assert.equal(out.destination, '/sdcard/tf/up load.bin');

    out = JSON.parse(await ok('create_device_directory', { path: "/sdcard/tf/it's new/sub" }));
    assert.deepEqual(out, { success: true, path: "/sdcard/tf/it's new/sub", message: "Successfully created directory /sdcard/tf/it's new/sub" });
    assert.ok(statSync(path.join(root, "sdcard/tf/it's new/sub")).isDirectory());

    const listing = JSON.parse(await ok('list_device_files', { path: '/sdcard/tf/' }));
    const names = listing.files.map((f) => f.name).sort();
    assert.deepEqual(names, ["it's new", 'up load.bin']);
    const file = listing.files.find((f) => f.name === 'up load.bin');
    assert.equal(file.path, '/sdcard/tf/up load.bin');
    assert.equal(file.size, 7);
    assert.equal(file.is_directory, false);
    const dir = listing.files.find((f) => f.name === "it's new");
    assert.equal(dir.is_directory, true);
    assert.equal(dir.size, null);

    // A folder reached through a symbolic link lists its contents when named with "/".
    symlinkSync('sdcard/tf', path.join(root, 'linked'));
    const linked = JSON.parse(await ok('list_device_files', { path: '/linked/' }));
    assert.deepEqual(linked.files.map((f) => f.path).sort(), ["/linked/it's new", '/linked/up load.bin']);

    out = JSON.parse(await ok('pull_file', { remote_path: '/sdcard/tf/up load.bin', local_path: work }));
    assert.deepEqual(out, { success: true, bytes_transferred: 7, source: '/sdcard/tf/up load.bin', destination: local });
    const renamed = path.join(work, 'copy.bin');
    out = JSON.parse(await ok('pull_file', { remote_path: '/sdcard/tf/up load.bin', local_path: renamed }));
    assert.equal(out.destination, renamed);
    assert.deepEqual(readFileSync(renamed), bytes);

    out = JSON.parse(await ok('delete_device_file', { path: '/sdcard/tf/up load.bin' }));
    assert.deepEqual(out, { success: true, path: '/sdcard/tf/up load.bin', message: 'Successfully deleted /sdcard/tf/up load.bin' });
    assert.equal(existsSync(path.join(root, 'sdcard/tf/up load.bin')), false);
    let r = await call('delete_device_file', { path: "/sdcard/tf/it's new" });
    assert.equal(r.isError, true);
    assert.match(r.text, /^ADB error: Failed to delete: /);
    await ok('delete_device_file', { path: "/sdcard/tf/it's new", recursive: true });
    assert.equal(existsSync(path.join(root, "sdcard/tf/it's new")), false);

    r = await call('list_device_files', { path: '/sdcard/nope' });
    assert.deepEqual(r, { isError: true, text: 'ADB error: Failed to list files: ls: /sdcard/nope: No such file or directory' });
    r = await call('pull_file', { remote_path: '-a', local_path: work });
    assert.deepEqual(r, { isError: true, text: "Invalid argument: remote_path cannot begin with '-': -a" });
    r = await call('push_file', { local_path: path.join(work, 'nofile.bin'), remote_path: '/sdcard/x' });
    assert.deepEqual(r, { isError: true, text: `Not found: File not found: ${path.join(work, 'nofile.bin')}` });
  });

  test('push_file refuses a device or a FIFO before starting adb', async () => {
    const fifo = path.join(work, 'pipe');
    execFileSync('mkfifo', [fifo]);
    for (const local of ['/dev/zero', fifo]) {
      const r = await call('push_file', { local_path: local, remote_path: '/sdcard/special.bin', device_id: serial });
      assert.deepEqual(r, { isError: true, text: `ADB error: Failed to push file: ${local} is not a regular file` });
      assert.equal(existsSync(path.join(root, 'sdcard/special.bin')), false);
    }
  });

  test('get_device_logcat dumps the filtered log and can clear it first', async () => {
    await control(controlPort, { op: 'log', tag: 'QlixTF', priority: 'W', message: 'hello tools' });
    await control(controlPort, { op: 'log', tag: 'QlixTF', priority: 'D', message: 'too quiet' });
    await control(controlPort, { op: 'log', tag: 'Other', priority: 'E', message: 'not this tag' });
    const text = await ok('get_device_logcat', { tag: 'QlixTF', level: 'W' });
    assert.match(text, /W QlixTF\s*: hello tools/);
    assert.doesNotMatch(text, /too quiet|not this tag/);
    assert.equal(await ok('get_device_logcat', { clear: true, tag: 'QlixTF' }), '');
  });

  test('the log tools keep only the package\'s lines and refuse what logcat cannot take', async () => {
    await control(controlPort, { op: 'set', path: ['simpleperf', 'pids'], value: { 'com.qlix.one': '3131', 'com.qlix.two': '41 42' } });
    await control(controlPort, { op: 'log', tag: 'QlixPkg', priority: 'I', message: 'from one', pid: 3131 });
    await control(controlPort, { op: 'log', tag: 'QlixPkg', priority: 'I', message: 'from another', pid: 5151 });
    const text = await ok('get_device_logcat', { package: 'com.qlix.one', tag: 'QlixPkg' });
    assert.match(text, /from one/);
    assert.doesNotMatch(text, /from another/);
    const pending = call('stream_device_logcat', { duration_seconds: 2, package: 'com.qlix.one', tag: 'QlixPkg' });
    await sleep(700);
    await control(controlPort, { op: 'log', tag: 'QlixPkg', priority: 'I', message: 'streamed one', pid: 3131 });
    await control(controlPort, { op: 'log', tag: 'QlixPkg', priority: 'I', message: 'streamed other', pid: 5151 });
    const streamed = await pending;
    assert.equal(streamed.isError, false, streamed.text);
    assert.match(streamed.text, /streamed one/);
    assert.doesNotMatch(streamed.text, /streamed other|from another/);

    const refused = [
      [{ package: 'com.qlix.absent' }, 'Package not running: com.qlix.absent (no process on the device whose log lines could be shown)'],
      [{ package: 'com.qlix.two' }, 'Invalid argument: com.qlix.two runs several processes (41, 42); choose one with pid'],
      [{ package: "x'; reboot" }, "Invalid argument: package is not a package name: x'; reboot"],
      [{ level: 'Z' }, /^Invalid argument: level: Invalid log priority 'Z'\./],
      [{ tag: 'ActivityManager', level: 'bogus' }, /^Invalid argument: level: Invalid log priority 'bogus'\./],
      [{ filters: ['Foo:Q *:S'] }, /^Invalid argument: filter 'Foo:Q': Invalid priority in filter: /],
      [{ format: 'nosuch' }, /^Invalid argument: Unknown log format 'nosuch'\./],
      [{ buffer: 'nosuch' }, /^Invalid argument: Unknown log buffer 'nosuch'\./],
    ];
    for (const [args, words] of refused) {
      for (const tool of ['get_device_logcat', 'stream_device_logcat']) {
        const r = await call(tool, { ...args, ...(tool === 'stream_device_logcat' ? { duration_seconds: 1 } : {}) });
        assert.equal(r.isError, true, `${tool} ${JSON.stringify(args)}: ${r.text}`);
        if (typeof words === 'string') assert.equal(r.text, words);
        else assert.match(r.text, words);
      }
    }
    // A pid that picks one of the package's processes is the filter.
    await control(controlPort, { op: 'log', tag: 'QlixPkg', priority: 'I', message: 'from forty-two', pid: 42 });
    const picked = await ok('get_device_logcat', { package: 'com.qlix.two', pid: 42, tag: 'QlixPkg' });
    assert.match(picked, /from forty-two/);
    assert.doesNotMatch(picked, /from one/);
  });

  test('stream_device_logcat returns what was logged during the duration; its child is killed and reaped', async () => {
    const serverPid = transport.pid;
    assert.ok(serverPid > 0);
    const before = new Set(childrenOf(serverPid));
    const started = Date.now();
    const pending = call('stream_device_logcat', { duration_seconds: 3, tag: 'QlixStream' });
    await sleep(1000);
    const during = childrenOf(serverPid).filter((p) => !before.has(p));
    assert.ok(during.length >= 1, 'the logcat child runs during the stream');
    for (let i = 0; i < 3; i++) await control(controlPort, { op: 'log', tag: 'QlixStream', priority: 'I', message: `streamed ${i}` });
    const r = await pending;
    assert.equal(r.isError, false, r.text);
    assert.ok(Date.now() - started >= 2900, 'the call lasts the duration');
    for (let i = 0; i < 3; i++) assert.match(r.text, new RegExp(`I QlixStream\\s*: streamed ${i}\\n`));
    for (const pid of during) assert.ok(processGone(pid), `child ${pid} is gone (not even a zombie)`);
  });

  test('take_screenshot answers a data URL of the stand-in image, by either method', async () => {
    const shots = path.join(root, 'sdcard/Ambrel/Screenshots');
    mkdirSync(shots, { recursive: true });

    let text = await ok('take_screenshot', { method: 'screencap' });
    const png = text.match(/^data:image\/png;base64,([A-Za-z0-9+/]+=*)$/);
    assert.ok(png, text.slice(0, 60));
    // The image comes from screencap's output: nothing is left on the device.
    assert.equal(readdirSync(shots).find((n) => n.endsWith('.png')), undefined);
    assert.deepEqual(Buffer.from(png[1], 'base64').subarray(1, 4), Buffer.from('PNG'));
    // It takes the screen at its own size: a size is refused, not dropped.
    assert.deepEqual(await call('take_screenshot', { method: 'screencap', width: 200, height: 100 }), {
      isError: true,
      text: 'The screencap method captures the screen at its own size; width and height apply to the zeltcam method only',
    });

    await control(controlPort, { op: 'fixture', merge: { capture: { screenshot: { size: 3000 } } } });
    text = await ok('take_screenshot', { width: 640, height: 480 });
    const jpeg = text.match(/^data:image\/jpeg;base64,([A-Za-z0-9+/]+=*)$/);
    assert.ok(jpeg, text.slice(0, 60));
    const jpgFile = readdirSync(shots).find((n) => n.endsWith('.jpg'));
    assert.deepEqual(Buffer.from(jpeg[1], 'base64'), readFileSync(path.join(shots, jpgFile)));
    const asked = (await control(controlPort, { op: 'get', path: ['activities'] })).value.at(-1);
    assert.match(JSON.stringify(asked), /TAKE_SCREENSHOT/);

    // Two at once each get a file of their own.
    const [a, b] = await Promise.all([ok('take_screenshot', {}), ok('take_screenshot', {})]);
    assert.match(a, /^data:image\/jpeg;base64,/);
    assert.match(b, /^data:image\/jpeg;base64,/);
    assert.equal(readdirSync(shots).filter((n) => n.endsWith('.jpg')).length, 3);

    const r = await call('take_screenshot', { method: 'Screencap' });
    assert.deepEqual(r, { isError: true, text: 'Invalid capture method: Screencap' });
  });

  // Runs last: the earlier calls' lines are in the log by now.
  test('the file and capture layers log into the server log under their module path', async () => {
    const log = readFileSync(logPath, 'utf8');
    assert.match(log, /^\S+Z  INFO qlix_lib::core::files: Listing files at: /m);
    assert.match(log, /^\S+Z  INFO qlix_lib::core::capture: Taking screenshot with method=screencap/m);
  });
});
