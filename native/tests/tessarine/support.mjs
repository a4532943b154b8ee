// Shared by the TessarineNative suites: loading the addon, the fake adb with
// its call log and scenario, and running a script in a fresh node process
// (the addon's state is process-wide, and the library registers its module
// once per process).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const addonPath = process.env.QLIX_ADDON;
assert.ok(addonPath, 'QLIX_ADDON must name libTessarineNative.so');
export const fakeAdb = process.env.TESSARINE_FAKE_ADB;
assert.ok(fakeAdb, 'TESSARINE_FAKE_ADB must name the fake adb');

export function load() {
  const m = { exports: {} };
  process.dlopen(m, addonPath);
  return m.exports;
}

export function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessarine-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Points this process's fake adb (inherited by the addon's children) at a
// log and a scenario in dir; returns a reader of the logged commands, each
// as [serial, command words joined by spaces].
export function useFakeAdb(dir, scenarioLines = []) {
  const log = path.join(dir, 'calls.log');
  const scenario = path.join(dir, 'scenario');
  fs.writeFileSync(log, '');
  fs.writeFileSync(scenario, scenarioLines.map((l) => `${l}\n`).join(''));
  process.env.FAKE_ADB_LOG = log;
  process.env.FAKE_ADB_SCENARIO = scenario;
  return () => fs.readFileSync(log, 'utf8').split('\n').filter((l) => l).map((l) => {
    const [flag, serial, ...rest] = l.split('\t');
    assert.equal(flag, '-s');
    return [serial, rest.join(' ')];
  });
}

export async function eventually(pred, ms = 8000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return pred();
}

// Runs body (statements of an async function ending in `return value;`) in
// a new node process where N is the addon's exports; returns the value
// through JSON, with the child's status and how long it ran.
export function inProcess(body, env = {}) {
  const script = `'use strict';
    const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON); const N = m.exports;
    (async () => { ${body} })().then((out) => process.stdout.write(JSON.stringify(out ?? null)));`;
  const start = Date.now();
  const run = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, ...env }, encoding: 'utf8', timeout: 30000,
  });
  const ms = Date.now() - start;
  assert.equal(run.status, 0, `child failed (${run.status} ${run.signal}): ${run.stderr}`);
  return { value: JSON.parse(run.stdout), ms };
}
