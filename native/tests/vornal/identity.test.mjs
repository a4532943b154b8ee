// Where the identifier file lives, what is accepted from it, and the
// per-process cache; each case in new processes with a faked account.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { RANDOM_UUID, idFile, inProcess, scratch } from './support.mjs';

const LOWER = '0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5';
const UPPER = '0F8E1C2A-3B4D-4E5F-8A9B-C0D1E2F3A4B5';

function homes(dir) {
  const entry = path.join(dir, 'entry-home');
  const env = path.join(dir, 'env-home');
  fs.mkdirSync(entry);
  fs.mkdirSync(env);
  return { entry, env };
}

test('the password entry wins over HOME; HOME serves without an entry; else the current folder', (t) => {
  const dir = scratch(t);
  const { entry, env } = homes(dir);
  const cwd = path.join(dir, 'cwd');
  fs.mkdirSync(cwd);

  const a = inProcess({ dir, home: entry, env: { HOME: env }, body: 'return id();' }).value;
  assert.match(a, RANDOM_UUID);
  assert.equal(fs.readFileSync(idFile(entry), 'utf8'), a);
  assert.equal(fs.existsSync(path.join(env, '.local')), false);

  const b = inProcess({ dir, home: null, env: { HOME: env }, body: 'return id();' }).value;
  assert.equal(fs.readFileSync(idFile(env), 'utf8'), b);
  assert.notEqual(a, b);

  const c = inProcess({ dir, home: null, cwd, body: 'return id();' }).value;
  assert.equal(fs.readFileSync(path.join(cwd, 'ZeltXR', 'device_data', 'device_id.txt'), 'utf8'), c);

  // A later process of the same account reads the same identifier back.
  assert.equal(inProcess({ dir, home: entry, env: { HOME: env }, body: 'return id();' }).value, a);
});

test('file contents: accepted as stored, or replaced by exactly 36 bytes', (t) => {
  const cases = [
    { content: `${LOWER}\n`, kept: LOWER },
    { content: `${UPPER}\n`, kept: UPPER },
    { content: UPPER, kept: UPPER },
    { content: `${LOWER}\nsecond line`, kept: LOWER },
    { content: `${LOWER}\r\n` },
    { content: ` ${LOWER}\n` },
    { content: `\n${LOWER}\n` },
    { content: '' },
    { content: `{${LOWER}}` },
  ];
  for (const c of cases) {
    const dir = scratch(t);
    fs.mkdirSync(path.dirname(idFile(dir)), { recursive: true });
    fs.writeFileSync(idFile(dir), c.content);
    const got = inProcess({ dir, home: dir, body: 'return id();' }).value;
    const stored = fs.readFileSync(idFile(dir), 'utf8');
    if (c.kept) {
      assert.equal(got, c.kept, JSON.stringify(c.content));
      assert.equal(stored, c.content);
    } else {
      assert.match(got, RANDOM_UUID, JSON.stringify(c.content));
      assert.equal(stored, got);
      assert.equal(Buffer.byteLength(stored), 36);
    }
  }
});

test('after the first call the file is not read again', (t) => {
  const dir = scratch(t);
  const file = idFile(dir);
  const { value } = inProcess({
    dir, home: dir, env: { ID_FILE: file, OTHER: UPPER },
    body: `const first = id();
      fs.rmSync(process.env.ID_FILE);
      const afterDelete = id();
      const recreated = fs.existsSync(process.env.ID_FILE);
      fs.writeFileSync(process.env.ID_FILE, process.env.OTHER);
      return [first, afterDelete, recreated, id()];`,
  });
  const [first, afterDelete, recreated, afterChange] = value;
  assert.match(first, RANDOM_UUID);
  assert.equal(afterDelete, first);
  assert.equal(recreated, false);
  assert.equal(afterChange, first);
});

test('a folder named device_id.txt is left alone and a new identifier served', (t) => {
  const dir = scratch(t);
  fs.mkdirSync(idFile(dir), { recursive: true });
  const { value } = inProcess({ dir, home: dir, body: 'return [id(), id()];' });
  assert.match(value[0], RANDOM_UUID);
  assert.equal(value[1], value[0]);
  assert.ok(fs.statSync(idFile(dir)).isDirectory());
  assert.deepEqual(fs.readdirSync(path.dirname(idFile(dir))), ['device_id.txt']);
});

test('a device data folder that cannot be made: a message, and an identifier per process', (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, '.local', 'share'), { recursive: true });
  fs.writeFileSync(path.join(dir, '.local', 'share', 'ZeltXR'), 'in the way');
  const one = inProcess({ dir, home: dir, body: 'return [id(), id()];' });
  assert.equal(one.stderr, 'ERROR: Failed to create device data directory\n');
  assert.match(one.value[0], RANDOM_UUID);
  assert.equal(one.value[1], one.value[0]);
  const two = inProcess({ dir, home: dir, body: 'return id();' });
  assert.notEqual(two.value, one.value[0]);
});

test('an identity file whose status cannot be read is made anew, not thrown', (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.dirname(idFile(dir)), { recursive: true });
  fs.symlinkSync('device_id.txt', idFile(dir));
  const { value } = inProcess({ dir, home: dir, body: 'return id();' });
  assert.match(value, RANDOM_UUID);
  assert.equal(fs.readFileSync(idFile(dir), 'utf8'), value);
});

test('worker threads load the addon and all get the one identifier', (t) => {
  const dir = scratch(t);
  const { value } = inProcess({
    dir, home: dir,
    body: `const { Worker } = require('node:worker_threads');
      const code = "const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON);" +
        "require('node:worker_threads').parentPort.postMessage(m.exports.getOrCreateMachineId());";
      const workers = Array.from({ length: 6 }, () => new Promise((resolve, reject) => {
        const w = new Worker(code, { eval: true });
        w.once('message', resolve);
        w.once('error', reject);
      }));
      const main = id();
      return [main, ...(await Promise.all(workers))];`,
  });
  assert.match(value[0], RANDOM_UUID);
  for (const v of value) assert.equal(v, value[0]);
  assert.equal(fs.readFileSync(idFile(dir), 'utf8'), value[0]);
});
