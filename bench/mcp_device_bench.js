// Device listing benchmark: an agent's `device_list` call over one open
// session, and `qlix device list --json` as a fresh process, next to
// `adb devices -l`, all against the headset stand-in attached to a private
// adb server on loopback, in one run. Each is timed with both device
// backends (the built-in client, and the adb program: QLIX_USE_ADB=1).
//
//   (cd bench && npm ci) && node bench/mcp_device_bench.js BUILD_DIR [--runs N]
//
// Prints medians and the ratios ours / `adb devices -l` (goal: within 1.5x).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const argv = process.argv.slice(2);
const buildDir = path.resolve(argv.find((a) => !a.startsWith('--')) ?? 'build');
const runsAt = argv.indexOf('--runs');
const RUNS = runsAt >= 0 ? Number(argv[runsAt + 1]) : 100;
const sourceDir = path.resolve(import.meta.dirname, '..');
const qlix = path.join(buildDir, 'src', 'qlix');

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function startStandin() {
  const harness = path.join(sourceDir, 'tests', 'standin', 'harness.py');
  const child = spawn('python3', [harness, 'serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      resolve({
        ready: JSON.parse(line),
        stop: () => new Promise((done) => { child.on('exit', done); child.stdin.end(); }),
      });
    });
    child.on('exit', (code) => reject(new Error(`stand-in harness exited ${code}`)));
  });
}

function timeProcess(command, args, env) {
  execFileSync(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });  // warm-up
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    execFileSync(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    times.push(performance.now() - t0);
  }
  return median(times);
}

async function timeAgentCall(env) {
  const transport = new StdioClientTransport({ command: qlix, args: ['mcp', 'server'], env, stderr: 'ignore' });
  const client = new Client({ name: 'qlix-device-bench', version: '1.0.0' });
  await client.connect(transport);
  try {
    for (let i = 0; i < 5; i++) await client.callTool({ name: 'device_list', arguments: {} });
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      const r = await client.callTool({ name: 'device_list', arguments: {} });
      times.push(performance.now() - t0);
      if (r.isError || !r.content[0].text.includes('"count": 1')) throw new Error(`device_list: ${r.content[0].text}`);
    }
    return median(times);
  } finally {
    await client.close();
  }
}

const standin = await startStandin();
const scratch = mkdtempSync(path.join(tmpdir(), 'qlix-device-bench-'));
try {
  const { ready } = standin;
  const base = {
    PATH: process.env.PATH,
    HOME: ready.home,
    XDG_DATA_HOME: path.join(scratch, 'data'),
    ANDROID_ADB_SERVER_PORT: String(ready.adb_port),
    QLIX_DISABLE_TELEMETRY: '1',
    QLIX_LOG_PATH: path.join(scratch, 'qlix.log'),
  };
  const adb = timeProcess(ready.adb, ['devices', '-l'], base);
  console.log(`runs per row: ${RUNS}`);
  console.log(`adb devices -l                      ${adb.toFixed(2)} ms`);
  for (const [label, extra] of [['built-in client', {}], ['adb program', { QLIX_USE_ADB: '1' }]]) {
    const env = { ...base, ...extra };
    const cli = timeProcess(qlix, ['device', 'list', '--json'], env);
    const agent = await timeAgentCall(env);
    console.log(`qlix device list --json (${label.padEnd(15)}) ${cli.toFixed(2)} ms  ratio ${(cli / adb).toFixed(2)}x`);
    console.log(`MCP device_list call    (${label.padEnd(15)}) ${agent.toFixed(2)} ms  ratio ${(agent / adb).toFixed(2)}x`);
  }
} finally {
  await standin.stop();
  rmSync(scratch, { recursive: true, force: true });
}
