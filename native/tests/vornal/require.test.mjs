// Loading with require from a .node copy of the library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { RANDOM_UUID, addonPath, idFile, inProcess, scratch } from './support.mjs';

test('a .node copy loads with require and serves the identifier', (t) => {
  const dir = scratch(t);
  const copy = path.join(dir, 'VornalNative.node');
  fs.copyFileSync(addonPath, copy);
  const { value } = inProcess({
    dir, home: dir, load: 'require', env: { VORNAL_NODE_FILE: copy },
    body: `return [id(), Object.keys(require(process.env.VORNAL_NODE_FILE))];`,
  });
  assert.match(value[0], RANDOM_UUID);
  assert.deepEqual(value[1], ['getOrCreateMachineId']);
  assert.equal(fs.readFileSync(idFile(dir), 'utf8'), value[0]);
});
