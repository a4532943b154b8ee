// Shared helpers of the agent-protocol tests: starting the server under test
// with a private HOME, an SDK client over stdio, a raw line-level peer for
// what the SDK does not let a client send, and the headset stand-in.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const BINARY = process.env.MCP_SERVER_BINARY;
export const ARGS = (process.env.MCP_SERVER_ARGS || '').split(' ').filter((w) => w.length > 0);
export const SOURCE_DIR = process.env.QLIX_SOURCE_DIR || path.resolve(import.meta.dirname, '..', '..');

if (!BINARY) throw new Error('MCP_SERVER_BINARY is not set');

// The parent of process `pid`, from /proc/PID/stat ("pid (name) state
// ppid ...", where the name may hold spaces and parentheses). Throws once
// the process is gone.
export function parentOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

// The pids of the live child processes of `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (parentOf(entry) === pid) out.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// A private HOME (so no user configuration is read) and the test-only tools.
export function serverEnv(extra = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'qlix-agent-'));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    QLIX_USE_ADB: '1',
    QLIX_LOG_PATH: path.join(home, 'mcp.log'),
    QLIX_DISABLE_TELEMETRY: '1',
    ...extra,
  };
  return { env, home, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// An SDK client connected to a fresh server.
export async function connect(extraEnv = {}) {
  const { env, home, cleanup } = serverEnv(extraEnv);
  const transport = new StdioClientTransport({ command: BINARY, args: ARGS, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => {
    stderr += d.toString();
  });
  const client = new Client({ name: 'qlix-agent-tests', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    home,
    stderr: () => stderr,
    async close() {
      await client.close();
      cleanup();
    },
  };
}

// A line-level peer: writes JSON-RPC messages and collects the answers by id.
export function rawServer(extraEnv = {}, extraArgs = [], prepare = () => {}) {
  const { env, home, cleanup } = serverEnv(extraEnv);
  prepare(home);
  const child = spawn(BINARY, [...ARGS, ...extraArgs], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const waiting = new Map();
  const lines = [];
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d.toString();
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    const msg = JSON.parse(line);
    const w = waiting.get(JSON.stringify(msg.id));
    if (w) {
      waiting.delete(JSON.stringify(msg.id));
      w(msg);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    home,
    lines,
    exited,
    stderr: () => stderr,
    send(msg) {
      child.stdin.write(JSON.stringify(msg) + '\n');
    },
    sendLine(text) {
      child.stdin.write(text + '\n');
    },
    request(id, method, params) {
      const answer = new Promise((resolve) => waiting.set(JSON.stringify(id), resolve));
      const msg = { jsonrpc: '2.0', id, method };
      if (params !== undefined) msg.params = params;
      this.send(msg);
      return answer;
    },
    // Sends `text` as the whole line of a request with this id.
    requestLine(id, text) {
      const answer = new Promise((resolve) => waiting.set(JSON.stringify(id), resolve));
      this.sendLine(text);
      return answer;
    },
    async initialize(protocolVersion = '2025-06-18') {
      const r = await this.request(0, 'initialize', {
        protocolVersion,
        capabilities: {},
        clientInfo: { name: 'raw-peer', version: '0.1' },
      });
      this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      return r;
    },
    // Ends the input and waits for the exit; `keep` leaves HOME for reading
    // (call `cleanup` then).
    async close({ keep = false } = {}) {
      child.stdin.end();
      const r = await exited;
      if (!keep) cleanup();
      return r;
    },
    cleanup,
  };
}

// A Python stand-in in serve mode (tests/<script>, run with `args`): it
// prints one ready record and serves until its input ends. Resolves to
// {ready, stop}; rejects when the record carries an error or the stand-in
// exits first.
function startServe(script, args) {
  const child = spawn('python3', [path.join(SOURCE_DIR, 'tests', ...script), 'serve', ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      const ready = JSON.parse(line);
      if (ready.error) reject(new Error(ready.error));
      resolve({
        ready,
        stop: () =>
          new Promise((done) => {
            child.on('exit', done);
            child.stdin.end();
          }),
      });
    });
    child.on('exit', (code) => reject(new Error(`${script.join('/')} exited ${code}`)));
  });
}

// The headset stand-in attached to a private adb server; resolves to its
// ready record ({adb_port, home, devices: [{serial, control_port}]}) and a
// stop function. `args` go to the harness (for example ['--devices', '2'],
// or ['--fixture', path]).
export function startStandin(args = []) {
  return startServe(['standin', 'harness.py'], args);
}

// A stand-in's own fixture file, tests/standin/fixtures/<parts>.
export const standinFixture = (...parts) => path.join(SOURCE_DIR, 'tests', 'standin', 'fixtures', ...parts);

// The HTTPS services stand-in with a route script; resolves to its ready
// record ({url, ca_cert, control_port}) and a stop function.
export function startServices(routes) {
  return startServe(['services', 'services.py'], ['--https', '--routes', routes]);
}

export function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on a stand-in's control channel (its `control_port`); resolves
// to the reply record, rejects when the stand-in refuses the request.
export function control(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ host: '127.0.0.1', port });
    let data = '';
    socket.on('data', (d) => {
      data += d.toString();
      const nl = data.indexOf('\n');
      if (nl >= 0) {
        socket.end();
        const reply = JSON.parse(data.slice(0, nl));
        if (reply.ok) resolve(reply);
        else reject(new Error(`control ${request.op}: ${reply.error}`));
      }
    });
    socket.on('error', reject);
    socket.write(JSON.stringify(request) + '\n');
  });
}
