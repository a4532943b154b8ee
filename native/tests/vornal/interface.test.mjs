// Loading with process.dlopen: the module's exports. Nothing here calls the
// function in this process (that would use the real account's home); the
// calls run in child processes in identity.test.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addonPath, inProcess, scratch } from './support.mjs';

test('exports one anonymous function', () => {
  const m = { exports: {} };
  process.dlopen(m, addonPath);
  assert.deepEqual(Object.keys(m.exports), ['getOrCreateMachineId']);
  const fn = m.exports.getOrCreateMachineId;
  assert.equal(typeof fn, 'function');
  assert.equal(fn.name, '');
  assert.equal(fn.length, 0);
});

test('a second process.dlopen in one environment loads again', () => {
  const first = { exports: {} };
  const second = { exports: {} };
  process.dlopen(first, addonPath);
  process.dlopen(second, addonPath);
  assert.equal(typeof second.exports.getOrCreateMachineId, 'function');
});

test('arguments are ignored', (t) => {
  const dir = scratch(t);
  const { value } = inProcess({
    dir, home: dir,
    body: `return [id(), id(1, 'two', {}), id(undefined), id.call({}, Symbol('x')), typeof id()];`,
  });
  assert.equal(value[4], 'string');
  assert.equal(value[0].length, 36);
  for (const v of value.slice(1, 4)) assert.equal(v, value[0]);
});
