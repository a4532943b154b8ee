// Shared by the VornalNative suites: scratch folders, and running the addon
// in a fresh node process whose user account is faked with nss_wrapper (the
// password database then holds only the entries a test writes).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const addonPath = process.env.QLIX_ADDON;
assert.ok(addonPath, 'QLIX_ADDON must name libVornalNative.so');

// A UUID as libuuid renders a random one.
export const RANDOM_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

export function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornal-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function idFile(home) {
  return path.join(home, '.local', 'share', 'ZeltXR', 'device_data', 'device_id.txt');
}

// Runs `body` (statements of an async function, ending in `return value;`)
// in a new node process where `id` is the addon's getOrCreateMachineId and
// `fs` is node:fs. The
// current user's password entry has home `home`, or is missing when `home`
// is null. `env` entries are added to the child's environment (undefined
// removes one; HOME is unset unless given). Returns the body's value (through
// JSON) and the child's standard error.
export function inProcess({ dir, home, env = {}, cwd, body, load = 'dlopen' }) {
  const passwd = path.join(dir, 'passwd');
  const group = path.join(dir, 'group');
  const uid = process.getuid();
  const gid = process.getgid();
  fs.writeFileSync(passwd, home === null
    ? `someone:x:${uid + 1}:${gid}:someone:/nonexistent:/bin/sh\n`
    : `me:x:${uid}:${gid}:me:${home}:/bin/sh\n`);
  fs.writeFileSync(group, `me:x:${gid}:\n`);
  const childEnv = {
    PATH: process.env.PATH,
    LD_PRELOAD: 'libnss_wrapper.so',
    NSS_WRAPPER_PASSWD: passwd,
    NSS_WRAPPER_GROUP: group,
    QLIX_ADDON: addonPath,
  };
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) delete childEnv[key];
    else childEnv[key] = value;
  }
  const loader = load === 'require'
    ? 'const id = require(process.env.VORNAL_NODE_FILE).getOrCreateMachineId;'
    : 'const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON); const id = m.exports.getOrCreateMachineId;';
  const script = `'use strict'; const fs = require('node:fs'); ${loader}
    (async () => { ${body} })().then((out) => process.stdout.write(JSON.stringify(out)));`;
  const run = spawnSync(process.execPath, ['-e', script], { env: childEnv, cwd: cwd ?? dir, encoding: 'utf8' });
  assert.equal(run.status, 0, `child failed (${run.status} ${run.signal}): ${run.stderr}`);
  return { value: JSON.parse(run.stdout), stderr: run.stderr };
}
