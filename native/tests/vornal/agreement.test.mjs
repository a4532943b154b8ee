// The command-line program's telemetry keeps its device id in the same
// file: after either side has run, both report the same identifier.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { RANDOM_UUID, idFile, inProcess, scratch } from './support.mjs';

const reader = process.env.QLIX_DEVTELEMETRY_DEVICE_ID;

function cliId(home) {
  const zelt = path.join(home, '.local', 'share', 'ZeltXR');
  return execFileSync(reader, [zelt], { encoding: 'utf8' }).trim();
}

// The command line's own choice of folder for an account whose home is
// `home` (and whose XDG_DATA_HOME is `xdg`, when given).
function cliDefaultId(home, xdg) {
  const env = { PATH: process.env.PATH, HOME: home };
  if (xdg !== undefined) env.XDG_DATA_HOME = xdg;
  return execFileSync(reader, [], { encoding: 'utf8', env }).trim();
}

test('addon first, then the command line', (t) => {
  const dir = scratch(t);
  const addon = inProcess({ dir, home: dir, env: { HOME: '/nonexistent' }, body: 'return id();' }).value;
  assert.match(addon, RANDOM_UUID);
  assert.equal(cliId(dir), addon);
});

test('command line first, then the addon', (t) => {
  const dir = scratch(t);
  const cli = cliId(dir);
  assert.equal(inProcess({ dir, home: dir, body: 'return id();' }).value, cli);
  assert.equal(fs.readFileSync(idFile(dir), 'utf8'), cli);
});

test('a file only the command line accepts converges on the addon\'s rewrite', (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.dirname(idFile(dir)), { recursive: true });
  fs.writeFileSync(idFile(dir), ' 0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5\r\n');
  const addon = inProcess({ dir, home: dir, body: 'return id();' }).value;
  assert.match(addon, RANDOM_UUID);
  assert.equal(cliId(dir), addon);
});

test('each finds the one file in its own default folder', (t) => {
  for (const withXdg of [false, true]) {
    const dir = scratch(t);
    const xdg = withXdg ? path.join(dir, 'xdg-data') : undefined;
    const env = withXdg ? { XDG_DATA_HOME: xdg } : {};
    const addon = inProcess({ dir, home: dir, env, body: 'return id();' }).value;
    assert.match(addon, RANDOM_UUID);
    assert.equal(cliDefaultId(dir, xdg), addon, withXdg ? 'with XDG_DATA_HOME' : 'without XDG_DATA_HOME');
    const file = path.join(withXdg ? xdg : path.join(dir, '.local', 'share'), 'ZeltXR', 'device_data', 'device_id.txt');
    assert.equal(fs.readFileSync(file, 'utf8'), addon);
  }
  // And the other way round: the command line makes the file, the addon reads it.
  const dir = scratch(t);
  const cli = cliDefaultId(dir);
  assert.equal(inProcess({ dir, home: dir, body: 'return id();' }).value, cli);
});
