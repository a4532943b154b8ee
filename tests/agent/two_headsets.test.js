// Two stand-in headsets on one adb server: the tools that take `device_id`
// act on the one named, and every tool that needs a single headset says at
// once that it cannot choose, in words an agent can act on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ARGS, BINARY, serverEnv, startStandin } from './helpers.js';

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
      assert.match(r.text, /Multiple devices connected\. This tool works with exactly one connected device/, name);
      assert.doesNotMatch(r.text, /No fresh screenshot|Perfetto binary not found|--device/, name);
      assert.ok(r.ms < 5000, `${name} took ${r.ms} ms`);
    }
  });
});
