// The documentation, API-reference and asset tools as agents call them,
// against the HTTPS services stand-in (route script
// tests/services/routes/docs_assets.json): valid and invalid arguments, the
// requests they send, the page cache, and fetch addresses outside the page
// tree. Runs against both programs.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ARGS, BINARY, SOURCE_DIR, control, serverEnv, startServices } from './helpers.js';

const TOOLS = ['fetch_zelt_trelk_doc', 'get_api_details', 'get_api_stats', 'search_api_reference', 'search_docs',
  'zelt_assets_search'];
const ROUTES = path.join(SOURCE_DIR, 'tests', 'services', 'routes', 'docs_assets.json');

describe('documentation, API-reference and asset tools', () => {
  let services;
  let client;
  let cleanup;
  let home;
  const log = async (p) => (await control(services.control_port, { op: 'log', path: p })).requests;
  const call = (name, args) => client.callTool({ name, arguments: args });
  const text = (r) => r.content[0].text;

  before(async () => {
    const started = await startServices(ROUTES);
    services = { ...started.ready, stop: started.stop };
    const made = serverEnv({
      SSL_CERT_FILE: services.ca_cert,
      QLIX_ENDPOINT_QUARNE_API_BASE_URL: services.url,
      QLIX_ENDPOINT_DOCS_SITE_URL: services.url,
      QLIX_ENDPOINT_ZELT_API_BASE_URL: services.url,
      QLIX_LOG_LEVEL: 'trace',
    });
    cleanup = made.cleanup;
    home = made.home;
    // The service token of the server's configuration file.
    mkdirSync(path.join(made.home, 'data', 'yqd'), { recursive: true });
    writeFileSync(path.join(made.home, 'data', 'yqd', 'mcp-config.json'), JSON.stringify({ zelt_pellin_token: 'cfg-token' }));
    const transport = new StdioClientTransport({ command: BINARY, args: ARGS, env: made.env, stderr: 'pipe' });
    transport.stderr?.on('data', () => {});
    client = new Client({ name: 'qlix-docs-tests', version: '1.0.0' });
    await client.connect(transport);
  });
  after(async () => {
    await client?.close();
    cleanup?.();
    await services?.stop();
  });

  test('tools/list shows the 55 tools; the new schemas compile with their required fields', async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.filter((t) => !t.name.startsWith('qlix_test_')).length, 55);
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    const required = { fetch_zelt_trelk_doc: ['url'], get_api_details: ['name'], search_api_reference: ['query'],
      search_docs: ['query'], zelt_assets_search: ['prompt'] };
    for (const name of TOOLS) {
      const t = tools.find((x) => x.name === name);
      assert.ok(t, `${name} is listed`);
      const validate = ajv.compile(t.inputSchema);
      assert.deepEqual(t.inputSchema.required, required[name], name);
      if (!required[name]) assert.equal(validate({}), true);
    }
    const search = ajv.compile(tools.find((t) => t.name === 'search_api_reference').inputSchema);
    assert.equal(search({ query: 'x', max_results: null }), true);
    assert.equal(search({ query: 'x', max_results: -1 }), false);
  });

  test('search_docs: Markdown with fetch calls, the configured token, the category', async () => {
    await control(services.control_port, { op: 'clear_log' });
    const r = await call('search_docs', { query: 'adb setup', document_category: 'unity' });
    assert.notEqual(r.isError, true);
    const md = text(r);
    assert.ok(md.startsWith('# Documentation Search Results\n\nQuery: "adb setup"\n\nFound 3 result(s).\n\n'), md);
    assert.match(md, /Fetch: `fetch_zelt_trelk_doc\("documentation\/unity\/ts-adb.md"\)`/);
    assert.ok(md.endsWith('To fetch full content, call: `fetch_zelt_trelk_doc("<path>")`\n'));
    const [sent] = await log('/doc-search/');
    assert.equal(sent.query.document_category, 'UNITY');
    assert.equal(sent.headers.authorization, 'Bearer cfg-token');

    const bad = await call('search_docs', { query: 'x', document_category: '' });
    assert.equal(bad.isError, true);
    assert.match(text(bad), /^Unknown document category: \. Valid categories: ALL, UNITY/);
    for (const [args, message] of [[{}, 'missing field `query`'],
      [{ query: 'x', document_category: null }, 'invalid type: null, expected a string']]) {
      await assert.rejects(call('search_docs', args), (e) => e.code === -32602 && e.message.endsWith(message));
    }
  });

  test('fetch_zelt_trelk_doc: pages, the cache, and nothing sent outside the tree', async () => {
    await control(services.control_port, { op: 'clear_log' });
    const page = '# Android Debug Bridge\n\nConnect the headset with a cable and run `adb devices`.\n';
    assert.equal(text(await call('fetch_zelt_trelk_doc', { url: 'documentation/unity/ts-adb.md' })), page);
    assert.equal(text(await call('fetch_zelt_trelk_doc', { url: `${services.url}/sorvane/documentation/unity/ts-adb/` })), page);
    assert.equal((await log()).length, 1);
    for (let i = 0; i < 2; i++) {
      const missing = await call('fetch_zelt_trelk_doc', { url: 'none.md' });
      assert.equal(missing.isError, true);
      assert.equal(text(missing), `Failed to read response: HTTP 404 Not Found for ${services.url}/sorvane/llmstxt/none.md`);
    }
    assert.equal((await log('/sorvane/llmstxt/none.md')).length, 2);
    await control(services.control_port, { op: 'clear_log' });
    for (const url of ['../../etc/passwd', '%2e%2e/%2e%2e/x', 'https://elsewhere.invalid/sorvane/llmstxt/x.md']) {
      const r = await call('fetch_zelt_trelk_doc', { url });
      assert.equal(r.isError, true);
      assert.match(text(r), /^URL not allowed: /);
    }
    assert.deepEqual(await log(), []);
    await assert.rejects(call('fetch_zelt_trelk_doc', {}), (e) => e.code === -32602);
  });

  test('get_api_stats, search_api_reference and get_api_details', async () => {
    const stats = text(await call('get_api_stats', {}));
    assert.ok(stats.startsWith('# API Reference Index Statistics\n\n**Loaded engines:** unity, unreal_ue4, unreal_ue5\n'));
    await control(services.control_port, { op: 'clear_log' });
    const hits = text(await call('search_api_reference', { query: 'QMVInput', engine: 'Unity' }));
    assert.ok(hits.startsWith('# API Search Results for "QMVInput" (engine: Unity)\n**3 match(es), showing top 3**\n\n'), hits);
    assert.match(hits, /\[M\] \*\*QMVInput.Get\*\* \(method\)\n {3}bool Get\(Button button, Controller controller\)\.\.\./);
    await call('search_api_reference', { query: 'x', max_results: 0, engine: 'unreal_ue4' });
    const sent = await log('/api-doc-search');
    assert.equal(sent[0].query_text, 'query=QMVInput&limit=20&platform=UNITY');
    assert.equal(sent[1].query_text, 'query=x&limit=0&platform=UNREAL_UE4');
    assert.equal(sent[0].headers.authorization, 'Bearer cfg-token');
    const engine = await call('search_api_reference', { query: 'x', engine: 'ue5' });
    assert.equal(text(engine), 'Unknown engine: ue5. Valid engines: unity, unreal_ue4, unreal_ue5');
    await assert.rejects(call('search_api_reference', { query: 'x', max_results: -1 }),
      (e) => e.code === -32602 && e.message.endsWith('invalid value: integer -1, expected u32'));

    const detail = text(await call('get_api_details', { name: 'QMVInput' }));
    assert.equal(detail, '# QMVInput\nType: class\nEngine: unity\n\nStatic entry point for controller input.\n\npublic static class QMVInput\n\n'
      + '## Available subsections (use get_api_details to expand):\n  - QMVInput.Get (method)\n  - QMVInput.Button (member)');
    const missing = await call('get_api_details', { name: 'Nope' });
    assert.equal(missing.isError, true);
    assert.equal(text(missing), 'Section not found: Nope');
    await assert.rejects(call('get_api_details', { engine: 'unity' }), (e) => e.code === -32602);
  });

  test('zelt_assets_search: JSON result, the default and clamped counts, the service errors', async () => {
    await control(services.control_port, { op: 'clear_log' });
    const r = await call('zelt_assets_search', { prompt: 'red car' });
    const result = JSON.parse(text(r));
    assert.equal(result.requested_count, 1);
    assert.deepEqual(result.assets.map((a) => a.id), ['1001', '1002']);
    assert.ok(text(r).startsWith('{\n  "query": "red car",\n  "requested_count": 1,\n  "assets": [\n'));
    // Any count is sent as given and echoed back.
    for (const count of [0, 25, 50]) {
      const asked = JSON.parse(text(await call('zelt_assets_search', { prompt: 'red car', number_of_models: count })));
      assert.equal(asked.requested_count, count);
    }
    const sent = await log('/zelt_pellin_v2_search_sync');
    assert.equal(sent[0].body, '{"search_text":"red car","top_k":"1"}');
    assert.deepEqual(sent.slice(1, 4).map((s) => s.json.top_k), ['0', '25', '50']);
    assert.equal(sent[0].headers.authorization, 'OAuth cfg-token');
    const empty = JSON.parse(text(await call('zelt_assets_search', { prompt: 'nothing' })));
    assert.deepEqual(empty.assets, []);
    await control(services.control_port, { op: 'add_route', first: true,
      route: { path: '/zelt_pellin_v2_search_sync', times: 1, status: 401, body: 'not json' } });
    const denied = await call('zelt_assets_search', { prompt: 'x' });
    assert.equal(denied.isError, true);
    assert.equal(text(denied), 'API error: Authentication failed: Authentication failed');
    await assert.rejects(call('zelt_assets_search', { number_of_models: 2 }),
      (e) => e.code === -32602 && e.message.endsWith('missing field `prompt`'));
    await assert.rejects(call('zelt_assets_search', { prompt: 'x', number_of_models: null }), (e) => e.code === -32602);
  });

  test('the service token never reaches the trace-level log', async () => {
    await call('search_docs', { query: 'x' });
    await call('zelt_assets_search', { prompt: 'x' });
    const log = readFileSync(path.join(home, 'mcp.log'), 'utf8');
    assert.match(log, /Tool called: zelt_assets_search/);
    assert.doesNotMatch(log, /cfg-token/);
  });
});
