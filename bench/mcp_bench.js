// Agent tool server benchmark: start-up to the first tools/list answer, and
// the round trip of a trivial tool call and of ping, for `qlix mcp server`
// and `nuvik-dev-mcp` next to a reference protocol server written for
// Node.js, all driven by the same SDK client over stdio in one run.
//
//   (cd bench && npm ci) && node bench/mcp_bench.js BUILD_DIR [--starts N] [--calls N]
//
// Our trivial call is the test-only tool `qlix_test_sleep` with ms 0
// (present only in the test builds qlix-test-tools and nuvik-dev-mcp-test-tools,
// set); the reference server's is its `echo` tool. Timings are printed, with
// ratios ours / reference (below 1: ours is faster). Nothing leaves the
// machine.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const require = createRequire(import.meta.url);
const argv = process.argv.slice(2);
const buildDir = path.resolve(argv.find((a) => !a.startsWith('--')) ?? 'build');
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : fallback;
};
const STARTS = option('--starts', 20);
const CALLS = option('--calls', 500);

const home = mkdtempSync(path.join(tmpdir(), 'qlix-mcp-bench-'));
const env = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  QLIX_DISABLE_TELEMETRY: '1',
  QLIX_LOG_PATH: path.join(home, 'mcp.log'),
};

const everything = path.join(path.dirname(require.resolve('@modelcontextprotocol/server-everything/package.json')), 'dist', 'index.js');
const servers = [
  { name: 'qlix mcp server', command: path.join(buildDir, 'src', 'qlix-test-tools'), args: ['mcp', 'server'], call: { name: 'qlix_test_sleep', arguments: { ms: 0 } } },
  { name: 'nuvik-dev-mcp', command: path.join(buildDir, 'src', 'nuvik-dev-mcp-test-tools'), args: [], call: { name: 'qlix_test_sleep', arguments: { ms: 0 } } },
  { name: 'server-everything', command: process.execPath, args: [everything, 'stdio'], call: { name: 'echo', arguments: { message: 'x' } } },
];

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function open(server) {
  const transport = new StdioClientTransport({ command: server.command, args: server.args, env, stderr: 'ignore' });
  const client = new Client({ name: 'qlix-mcp-bench', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function measure(server) {
  const starts = [];
  for (let i = 0; i < STARTS; i++) {
    const t0 = performance.now();
    const client = await open(server);
    await client.listTools();
    starts.push(performance.now() - t0);
    await client.close();
  }
  const client = await open(server);
  for (let i = 0; i < 20; i++) await client.callTool(server.call);  // warm-up
  const calls = [];
  for (let i = 0; i < CALLS; i++) {
    const t0 = performance.now();
    const r = await client.callTool(server.call);
    calls.push(performance.now() - t0);
    if (r.isError) throw new Error(`${server.name}: ${r.content[0].text}`);
  }
  const pings = [];
  for (let i = 0; i < CALLS; i++) {
    const t0 = performance.now();
    await client.ping();
    pings.push(performance.now() - t0);
  }
  await client.close();
  return { start: median(starts), call: median(calls), ping: median(pings) };
}

try {
  const results = {};
  for (const s of servers) results[s.name] = await measure(s);
  const ref = results['server-everything'];
  console.log(`median of ${STARTS} start-ups, ${CALLS} calls, ${CALLS} pings (ms)`);
  console.log('server'.padEnd(20) + 'start->tools/list'.padStart(20) + 'tool call'.padStart(12) + 'ping'.padStart(10));
  for (const [name, r] of Object.entries(results)) {
    console.log(name.padEnd(20) + r.start.toFixed(2).padStart(20) + r.call.toFixed(3).padStart(12) + r.ping.toFixed(3).padStart(10));
  }
  for (const name of ['qlix mcp server', 'nuvik-dev-mcp']) {
    const r = results[name];
    console.log(
      `ratio ${name} / server-everything: start ${(r.start / ref.start).toFixed(3)}, call ${(r.call / ref.call).toFixed(3)}, ping ${(r.ping / ref.ping).toFixed(3)}`,
    );
  }
} finally {
  rmSync(home, { recursive: true, force: true });
}
