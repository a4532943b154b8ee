// The performance tools as agents see them: their listing and schemas, the
// trace listing and time texts, the gate of --disable-perf-tools, and the
// capture -> load -> analyze road on the headset stand-in, with the trace
// processor stand-in as the analysis program.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';

import { ARGS, SOURCE_DIR, connect, control, rawServer, standinFixture, startStandin } from './helpers.js';

const PERF_TOOLS = [
  'analyze_trace',
  'capture_perfetto_trace',
  'get_counter_for_gpu_frames',
  'get_perfetto_context',
  'get_traces',
  'hex_to_datetime',
  'load_trace_for_analysis',
  'run_sql_query',
  'start_perfetto_capture',
  'stop_perfetto_capture',
  'trace_thread_state',
];
const GATE = 'Performance tools are disabled. Start the server without --disable-perf-tools to enable them.';
const TRACESTANDIN = path.join(SOURCE_DIR, 'tests', 'tracestandin');

// A private traces folder and the trace processor stand-in behind a wrapper.
function perfFolders() {
  const root = mkdtempSync(path.join(tmpdir(), 'qlix-perf-agent-'));
  const traces = path.join(root, 'traces');
  mkdirSync(traces);
  const wrapper = path.join(root, 'trace_processor_shell');
  writeFileSync(wrapper, `#!/bin/sh\nexec python3 ${path.join(TRACESTANDIN, 'trace_processor_standin.py')} "$@"\n`);
  chmodSync(wrapper, 0o755);
  return {
    root,
    traces,
    env: { PZRK_PERFETTO_TRACES_PATH: traces, QLIX_TRACE_PROCESSOR_PATH: wrapper },
    makeTrace(name, out) {
      const r = spawnSync('python3', [path.join(TRACESTANDIN, 'make_trace.py'), name, out]);
      assert.equal(r.status, 0, String(r.stderr));
    },
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}

const text = (r) => r.content[0].text;

describe('listing and the trace tools', () => {
  let folders;
  let session;
  before(async () => {
    folders = perfFolders();
    session = await connect(folders.env);
  });
  after(async () => {
    await session.close();
    folders.cleanup();
  });

  test('every performance tool is listed with a schema that compiles under 2020-12', async () => {
    const { tools } = await session.client.listTools();
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const name of PERF_TOOLS) {
      const t = tools.find((x) => x.name === name);
      assert.ok(t, `${name} is listed`);
      assert.ok(t.annotations?.title, `${name} has a title`);
      const validate = ajv.compile(t.inputSchema);
      assert.match(t.inputSchema.description, new RegExp(`^Request parameters for ${name} tool\\.$`));
      for (const req of t.inputSchema.required ?? []) assert.equal(validate({}), false, `${name} requires ${req}`);
    }
    // The analysis tools start the trace processor, fetched from outside and
    // installed on first use: never announced as closed-world or read-only.
    for (const name of ['load_trace_for_analysis', 'run_sql_query', 'analyze_trace', 'trace_thread_state',
      'get_counter_for_gpu_frames', 'get_perfetto_context']) {
      const a = tools.find((x) => x.name === name).annotations;
      assert.equal(a.openWorldHint, true, name);
      assert.equal(a.readOnlyHint, false, name);
      assert.equal(a.destructiveHint, false, name);
    }
    const stop = ajv.compile(tools.find((t) => t.name === 'stop_perfetto_capture').inputSchema);
    assert.equal(stop({ pid: 1, output_name: 'x' }), true);
    assert.equal(stop({ pid: -1, output_name: 'x' }), false);
    const cap = tools.find((t) => t.name === 'capture_perfetto_trace').inputSchema;
    assert.equal(cap.properties.gpu_metrics.default, true);
    assert.equal(ajv.compile(cap)({ mode: null, duration_ms: null }), true);
  });

  test('get_traces: the empty object, then names newest first within the limit', async () => {
    let r = await session.client.callTool({ name: 'get_traces', arguments: {} });
    assert.equal(r.isError, false);
    const none = JSON.parse(text(r));
    assert.equal(none.count, 0);
    assert.equal(none.message, 'No trace files found.');
    assert.equal(none.next_steps.length, 3);
    assert.deepEqual(none.traces, []);
    assert.doesNotMatch(text(r), /\n/);
    for (const n of ['65F0A000_capture.pftrace', '65F0A1B2_capture.ptrace', 'notes.txt']) {
      writeFileSync(path.join(folders.traces, n), 'x');
    }
    r = await session.client.callTool({ name: 'get_traces', arguments: { limit: 5 } });
    assert.equal(r.isError, false);
    assert.deepEqual(new Set(JSON.parse(text(r))), new Set(['65F0A1B2_capture', '65F0A000_capture']));
    r = await session.client.callTool({ name: 'get_traces', arguments: { limit: 1 } });
    assert.equal(JSON.parse(text(r)).length, 1);
    // Newest first by time, not by name: a named trace written last leads,
    // and it is the one the analysis tools take without a session_id.
    const named = path.join(folders.traces, 'baseline.pftrace');
    writeFileSync(named, 'x');
    utimesSync(path.join(folders.traces, '65F0A000_capture.pftrace'), 1_700_000_000, 1_700_000_000);
    utimesSync(path.join(folders.traces, '65F0A1B2_capture.ptrace'), 1_700_000_100, 1_700_000_100);
    utimesSync(named, 1_700_000_200, 1_700_000_200);
    r = await session.client.callTool({ name: 'get_traces', arguments: { limit: 5 } });
    assert.deepEqual(JSON.parse(text(r)), ['baseline', '65F0A1B2_capture', '65F0A000_capture']);
    // A limit of 0 would answer "No trace files found." over a full store.
    r = await session.client.callTool({ name: 'get_traces', arguments: { limit: 0 } });
    assert.equal(r.isError, true);
    assert.equal(text(r), 'Invalid limit: 0; the limit must be at least 1');
    rmSync(named);
    await assert.rejects(session.client.callTool({ name: 'get_traces', arguments: { limit: -1 } }), (e) => {
      assert.equal(e.code, -32602);
      return true;
    });
  });

  test('hex_to_datetime: RFC 3339 in UTC, or the invalid text as a failure', async () => {
    for (const [hex, want, failed] of [
      ['65F0A1B2_capture', '2024-03-12T18:40:50+00:00', false],
      ['-1', '1969-12-31T23:59:59+00:00', false],
      ['zz', 'Invalid hex timestamp', true],
      ['0x10', 'Invalid hex timestamp', true],
    ]) {
      const r = await session.client.callTool({ name: 'hex_to_datetime', arguments: { hex_str: hex } });
      assert.equal(r.isError, failed, hex);
      assert.equal(text(r), want, hex);
    }
  });

  test('session ids outside the name alphabet are refused', async () => {
    for (const id of ['../../etc/passwd', 'a/b', '..']) {
      const r = await session.client.callTool({ name: 'load_trace_for_analysis', arguments: { session_id: id } });
      assert.equal(r.isError, true, id);
      assert.match(text(r), /^Invalid session ID: /);
    }
  });
});

// Only `qlix mcp server` takes options; nuvik-dev-mcp always starts with its defaults.
const takesOptions = ARGS.length > 0;

test('with --disable-perf-tools every performance tool answers the gate text', { skip: !takesOptions && 'nuvik-dev-mcp takes no options' }, async () => {
  const folders = perfFolders();
  const s = rawServer(folders.env, ['--disable-perf-tools']);
  try {
    await s.initialize();
    const args = {
      hex_to_datetime: { hex_str: '0' },
      run_sql_query: { query: 'select 1' },
      trace_thread_state: { utid: 1 },
      get_counter_for_gpu_frames: { start_ts: [1], end_ts: [2] },
      stop_perfetto_capture: { pid: 1, output_name: 'x' },
    };
    let id = 1;
    for (const name of PERF_TOOLS) {
      const r = await s.request(id++, 'tools/call', { name, arguments: args[name] ?? {} });
      assert.equal(r.result?.isError, true, name);
      assert.equal(r.result.content[0].text, GATE, name);
    }
  } finally {
    await s.close();
    folders.cleanup();
  }
});

describe('capture, load and analyze on the stand-ins', () => {
  let standin;
  let folders;
  let session;
  before(async () => {
    // The headset stand-in with the performance fixture.
    standin = await startStandin(['--fixture', standinFixture('perf', 'perf.json')]);
    folders = perfFolders();
    const source = path.join(folders.root, 'device.trace');
    folders.makeTrace('vr_game', source);
    await control(standin.ready.devices[0].control_port, { op: 'set', path: ['perf', 'trace_source'], value: source });
    session = await connect({
      ...folders.env,
      ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port),
      HOME: standin.ready.home,
    });
  });
  after(async () => {
    await session?.close();
    await standin?.stop();
    folders?.cleanup();
  });

  test('a timed capture lands in the store and is analysed as the newest trace', async () => {
    let r = await session.client.callTool({ name: 'capture_perfetto_trace', arguments: { duration_ms: 500, mode: 'Light' } });
    assert.equal(r.isError, false, text(r));
    const cap = JSON.parse(text(r));
    assert.deepEqual(Object.keys(cap), [
      'app',
      'duration_ms',
      'mode',
      'mode_description',
      'session_id',
      'size_bytes',
      'success',
      'trace_path',
    ]);
    assert.equal(cap.success, true);
    assert.equal(cap.mode, 'lightweight');
    assert.equal(cap.app, 'com.example.game');
    assert.equal(cap.duration_ms, 500);
    assert.match(cap.session_id, /^[0-9A-F]+_capture$/);
    assert.ok(existsSync(cap.trace_path));
    assert.deepEqual(readdirSync(folders.traces), [`${cap.session_id}.pftrace`]);

    r = await session.client.callTool({ name: 'get_traces', arguments: {} });
    assert.deepEqual(JSON.parse(text(r)), [cap.session_id]);

    r = await session.client.callTool({ name: 'load_trace_for_analysis', arguments: {} });
    assert.equal(r.isError, false, text(r));
    assert.match(text(r), new RegExp(`^Trace loaded successfully for session ${cap.session_id}\\.`));

    r = await session.client.callTool({ name: 'analyze_trace', arguments: { session_id: cap.session_id } });
    assert.equal(r.isError, false, text(r));
    const analysis = JSON.parse(text(r));
    assert.equal(analysis.session_id, cap.session_id);

    r = await session.client.callTool({ name: 'run_sql_query', arguments: { query: 'SELECT COUNT(*) AS n FROM slice' } });
    assert.equal(r.isError, false, text(r));
    assert.ok(Array.isArray(JSON.parse(text(r))));

    r = await session.client.callTool({ name: 'capture_perfetto_trace', arguments: { mode: 'fast' } });
    assert.equal(r.isError, true);
    assert.equal(text(r), "Unknown capture mode 'fast'. Valid modes: standard, gpu, cpu, lightweight, full, custom");
  });

  test('a background capture starts and stops into the named trace', async () => {
    // A background capture has no duration: one given is refused, not
    // dropped, so the agent learns its capture runs until it is stopped.
    await assert.rejects(session.client.callTool({
      name: 'start_perfetto_capture',
      arguments: { mode: 'cpu', output_name: 'bg1', duration_ms: 99 },
    }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /unknown field `duration_ms`/);
      return true;
    });
    let r = await session.client.callTool({
      name: 'start_perfetto_capture',
      arguments: { mode: 'cpu', output_name: 'bg1' },
    });
    assert.equal(r.isError, false, text(r));
    const started = JSON.parse(text(r));
    assert.equal(started.mode, 'cpu');
    assert.equal(started.output_name, 'bg1');
    assert.ok(started.pid > 0);
    r = await session.client.callTool({
      name: 'stop_perfetto_capture',
      arguments: { pid: started.pid, output_name: 'bg1' },
    });
    assert.equal(r.isError, false, text(r));
    const stopped = JSON.parse(text(r));
    assert.equal(stopped.session_id, 'bg1');
    assert.ok(existsSync(path.join(folders.traces, 'bg1.pftrace')));

    // A stop under the name of a stored trace keeps it; the new trace is
    // stored under the next free name, which the answer gives.
    writeFileSync(path.join(folders.traces, 'bg1.pftrace'), 'EARLIER');
    r = await session.client.callTool({ name: 'start_perfetto_capture', arguments: { mode: 'cpu' } });
    assert.equal(r.isError, false, text(r));
    r = await session.client.callTool({
      name: 'stop_perfetto_capture',
      arguments: { pid: JSON.parse(text(r)).pid, output_name: 'bg1' },
    });
    assert.equal(r.isError, false, text(r));
    const again = JSON.parse(text(r));
    assert.equal(again.session_id, 'bg1_2');
    assert.equal(again.trace_path, path.join(folders.traces, 'bg1_2.pftrace'));
    assert.equal(readFileSync(path.join(folders.traces, 'bg1.pftrace'), 'utf8'), 'EARLIER');

    r = await session.client.callTool({
      name: 'start_perfetto_capture',
      arguments: { output_name: '../escape' },
    });
    assert.equal(r.isError, true);
    assert.ok(!existsSync(path.join(folders.root, 'escape.pftrace')));
  });
});

