// The UI tools as agents call them, against the headset stand-in: what each
// answers and which command lines reach the device (the stand-in records
// every one). Screens come from tests/standin/fixtures/ui/.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { connect, control, sleep, startStandin } from './helpers.js';

const TTY_DUMP = 'uiautomator dump /dev/tty';
const SIZE_QUERY = 'rm -f /sdcard/window_dump.xml && uiautomator dump && head -1 /sdcard/window_dump.xml';
const MODEL_QUERY = 'getprop ro.product.model';

// The OK button of typical.xml, as ui_select answers it.
const OK_ELEMENT = {
  resource_id: 'com.zelt.app:id/ok_button',
  class: 'android.widget.Button',
  package: 'com.zelt.app',
  text: 'OK',
  clickable: true,
  bounds: [440, 910, 640, 1010],
  center: [540, 960],
  depth: 2,
};
const SEARCH_INPUT = {
  resource_id: 'com.zelt.app:id/search_input',
  text: '',
  content_desc: '',
  class: 'android.widget.EditText',
  bounds: [40, 300, 1040, 400],
};
const swipe = (dir, start, end, ms) => ({
  success: true,
  start,
  end,
  duration_ms: ms,
  message: `Swiped ${dir} from (${start}) to (${end}) in ${ms}ms`,
});
const onlyDumps = (n) => (commands) => {
  assert.ok(commands.length >= n, `at least ${n} dumps: ${JSON.stringify(commands)}`);
  assert.deepEqual(commands, Array(commands.length).fill(TTY_DUMP));
};

// Each case: the tool and its arguments, the stand-in's screens (typical.xml
// unless given), the command lines the device must have run (a list, or a
// check), and the whole answer: `result` (JSON, a RegExp matches a text
// member) or `error` (the text of an error result); `tookMs` bounds the
// call's duration.
const CASES = [
  // ui_type: the focused field, then a targeted one; a space goes as "%s"
  // inside the chunk, a "%" of the text on its own so "%s" stays literal.
  {
    tool: 'ui_type',
    args: { input_text: 'a b%s' },
    commands: ["input text 'a%sb'", "input text '%'", "input text 's'"],
    result: { success: true, typed_text: 'a b%s', cleared: false, submitted: false, target_element: null,
              message: "Typed 'a b%s'" },
  },
  {
    tool: 'ui_type',
    args: { input_text: "it's 5%", id: 'search_input', clear: true, submit: true },
    commands: [TTY_DUMP, MODEL_QUERY, 'input tap 540 350', 'input keycombo KEYCODE_CTRL_LEFT KEYCODE_A',
               'input keyevent KEYCODE_DEL', "input text 'it'", 'input keyevent KEYCODE_APOSTROPHE',
               "input text 's%s5'", "input text '%'", 'input keyevent KEYCODE_ENTER'],
    result: { success: true, typed_text: "it's 5%", cleared: true, submitted: true, target_element: SEARCH_INPUT,
              message: "Typed 'it's 5%' into 'com.zelt.app:id/search_input' (cleared first) and submitted" },
  },
  {
    tool: 'ui_type',
    args: { input_text: 'x', text_match: 'Missing' },
    commands: [TTY_DUMP],
    error: "Not found: No UI element found matching text 'Missing'",
  },
  {
    tool: 'ui_type',
    args: { input_text: 'x', id: 'search_input', content_desc: 'Back' },
    commands: [],
    error: 'Invalid argument: Provide at most one of: id, text_match, or content_desc to target a field',
  },
  {
    tool: 'ui_type',
    args: { input_text: 'pw\rx' },
    commands: [],
    error: 'Invalid argument: the text holds the control character U+000D at byte 2, which cannot be typed',
  },
  // ui_exists: any number of matches is an answer.
  {
    tool: 'ui_exists',
    args: { text: 'ok' },
    commands: [TTY_DUMP],
    result: { exists: true, match_count: 1, message: "Found 1 element(s) matching text 'ok'" },
  },
  {
    tool: 'ui_exists',
    args: { text: 'M' },
    commands: [TTY_DUMP],
    result: { exists: true, match_count: 2, message: "Found 2 element(s) matching text 'M'" },
  },
  {
    tool: 'ui_exists',
    args: { content_desc: 'Nothing' },
    commands: [TTY_DUMP],
    result: { exists: false, match_count: 0, message: "No elements matching content-desc 'Nothing'" },
  },
  {
    tool: 'ui_exists',
    args: {},
    commands: [],
    error: 'Invalid argument: Must provide one of: id, text, or content_desc',
  },
  // ui_select: the element's own attributes; no match is an answer, several
  // are an error.
  {
    tool: 'ui_select',
    args: { id: 'ok_button' },
    commands: [TTY_DUMP],
    result: { found: true, element: OK_ELEMENT, message: "Found element matching resource-id 'ok_button'" },
  },
  {
    tool: 'ui_select',
    args: { coords: [540, 960] },
    commands: [TTY_DUMP],
    result: { found: true, element: OK_ELEMENT, message: 'Found element at (540, 960): OK' },
  },
  {
    tool: 'ui_select',
    args: { text: 'Missing' },
    commands: [TTY_DUMP],
    result: { found: false, element: null, message: "No element matching text 'Missing'" },
  },
  {
    tool: 'ui_select',
    args: { coords: [5000, 5000] },
    commands: [TTY_DUMP],
    result: { found: false, element: null, message: 'No element found at (5000, 5000)' },
  },
  {
    tool: 'ui_select',
    args: { text: 'M' },
    commands: [TTY_DUMP],
    error: "Invalid argument: Ambiguous: 2 elements match text 'M'. Matches:\n" +
      "  - android.widget.CheckBox 'Remember me' at (270, 1350)\n" +
      "  - android.widget.TextView 'Item 1' at (540, 1550)\n\n" +
      'Use a more specific selector or coords to tap directly.',
  },
  {
    tool: 'ui_select',
    args: { coords: [540] },
    commands: [],
    error: 'Invalid argument: Coords must be exactly [x, y]',
  },
  // ui_swipe: along the middle line of the dumped 1080 x 1920 screen, from one
  // quarter to three quarters.
  {
    tool: 'ui_swipe',
    args: { direction: 'up' },
    commands: [SIZE_QUERY, 'input swipe 540 1440 540 480 300'],
    result: swipe('up', [540, 1440], [540, 480], 300),
  },
  {
    tool: 'ui_swipe',
    args: { direction: 'DOWN', duration_ms: 0 },
    commands: [SIZE_QUERY, 'input swipe 540 480 540 1440 0'],
    result: swipe('down', [540, 480], [540, 1440], 0),
  },
  {
    tool: 'ui_swipe',
    args: { direction: 'left', duration_ms: 1200 },
    commands: [SIZE_QUERY, 'input swipe 810 960 270 960 1200'],
    result: swipe('left', [810, 960], [270, 960], 1200),
  },
  {
    tool: 'ui_swipe',
    args: { direction: 'Right' },
    commands: [SIZE_QUERY, 'input swipe 270 960 810 960 300'],
    result: swipe('right', [270, 960], [810, 960], 300),
  },
  {
    tool: 'ui_swipe',
    args: { direction: ' up' },
    commands: [],
    error: "Invalid argument: Invalid direction ' up'. Must be one of: up, down, left, right",
  },
  // ui_wait: the stand-in moves to the next screen after every second read.
  {
    tool: 'ui_wait',
    args: { text: 'Ready', poll_interval_ms: 20 },
    ui: { screens: ['typical.xml', 'ready.xml'], advance_after: 2 },
    commands: [TTY_DUMP, TTY_DUMP, TTY_DUMP],
    result: { found: true, match_count: 1, elapsed_ms: /^\d+$/, attempts: 3,
              message: /^Element matching text 'Ready' appeared after \d+ms \(3 attempts\)$/ },
  },
  {
    tool: 'ui_wait',
    args: { id: 'status', absent: true, poll_interval_ms: 20 },
    ui: { screens: ['ready.xml', 'typical.xml'], advance_after: 1 },
    commands: [TTY_DUMP, TTY_DUMP],
    result: { found: false, match_count: 0, elapsed_ms: /^\d+$/, attempts: 2,
              message: /^Element matching resource-id 'status' disappeared after \d+ms \(2 attempts\)$/ },
  },
  {
    tool: 'ui_wait',
    args: { content_desc: 'Back' },
    commands: [TTY_DUMP],
    result: { found: true, match_count: 1, elapsed_ms: /^\d+$/, attempts: 1,
              message: /^Element matching content-desc 'Back' appeared after \d+ms \(1 attempts\)$/ },
  },
  {
    tool: 'ui_wait',
    args: { text: 'Ready', timeout_ms: 150, poll_interval_ms: 30 },
    commands: onlyDumps(2),
    tookMs: [150, 5000],
    error: "Timed out after 150ms waiting for text 'Ready'",
  },
  {
    tool: 'ui_wait',
    args: { id: 'a', text: 'b', timeout_ms: 0 },
    commands: [],
    error: 'Invalid argument: Provide only one of: id, text, or content_desc',
  },
  // ui_actions: the actionable elements in screen order.
  {
    tool: 'ui_actions',
    args: {},
    commands: [TTY_DUMP],
    result: {
      total_actions: 6,
      actions: [
        { label: 'Back', action_type: 'click', center: [60, 60], bounds: [0, 0, 120, 120], text: '',
          resource_id: 'com.zelt.app:id/back', content_desc: 'Back', class: 'android.widget.ImageButton' },
        { label: 'search_input', action_type: 'click', center: [540, 350], bounds: [40, 300, 1040, 400], text: '',
          resource_id: 'com.zelt.app:id/search_input', content_desc: '', class: 'android.widget.EditText' },
        { label: 'OK', action_type: 'click', center: [540, 960], bounds: [440, 910, 640, 1010], text: 'OK',
          resource_id: 'com.zelt.app:id/ok_button', content_desc: '', class: 'android.widget.Button' },
        { label: 'Cancel', action_type: 'click', center: [250, 1150], bounds: [100, 1100, 400, 1200],
          text: 'Cancel', resource_id: 'com.zelt.app:id/cancel_button', content_desc: '',
          class: 'android.widget.Button' },
        { label: 'Remember me', action_type: 'multi', center: [270, 1350], bounds: [40, 1300, 500, 1400],
          text: 'Remember me', resource_id: 'com.zelt.app:id/remember', content_desc: '',
          class: 'android.widget.CheckBox', checked: true },
        { label: 'list', action_type: 'scroll', center: [540, 1700], bounds: [0, 1500, 1080, 1900], text: '',
          resource_id: 'com.zelt.app:id/list', content_desc: '', class: 'android.widget.ScrollView' },
      ],
      screen_size: null,
    },
  },
  {
    tool: 'ui_actions',
    args: {},
    ui: { screens: ['typical.xml'], tty: 'no_close', file: 'empty' },
    commands: [TTY_DUMP, 'rm -f /sdcard/qlix_ui_dump.xml', 'uiautomator dump /sdcard/qlix_ui_dump.xml', 'cat /sdcard/qlix_ui_dump.xml',
               'rm -f /sdcard/qlix_ui_dump.xml'],
    error: 'No UI hierarchy returned from device',
  },
];

// `actual` against `expected`, where a RegExp in `expected` matches the
// member's text.
function assertShape(actual, expected, where = 'answer') {
  if (expected instanceof RegExp) {
    assert.match(String(actual), expected, where);
    return;
  }
  if (expected === null || typeof expected !== 'object' || Array.isArray(expected)) {
    assert.deepEqual(actual, expected, where);
    return;
  }
  assert.deepEqual(Object.keys(actual ?? {}), Object.keys(expected), `${where}: members`);
  for (const [key, value] of Object.entries(expected)) assertShape(actual[key], value, `${where}.${key}`);
}

describe('UI tools', () => {
  let standin;
  let session;
  let controlPort;
  const set = (path, value) => control(controlPort, { op: 'set', path, value });
  // The command lines run since the last reset (a quoted property name reads
  // the same as a bare one).
  const commands = async () =>
    (await control(controlPort, { op: 'get', path: ['commands'] })).value.map((c) =>
      c.command.replace("getprop 'ro.product.model'", MODEL_QUERY),
    );

  before(async () => {
    standin = await startStandin();
    controlPort = standin.ready.devices[0].control_port;
    session = await connect({ ANDROID_ADB_SERVER_PORT: String(standin.ready.adb_port) });
  });
  after(async () => {
    await session?.close();
    await standin?.stop();
  });

  test('each tool against the stand-in: its answer and the device commands', async (t) => {
    for (const c of CASES) {
      await t.test(`${c.tool} ${JSON.stringify(c.args)}`, async () => {
        await set(['ui'], c.ui ?? { screens: ['typical.xml'] });
        await set(['commands'], []);
        // An error comes back as a tool result, never as a protocol error.
        const started = Date.now();
        const r = await session.client.callTool({ name: c.tool, arguments: c.args });
        const took = Date.now() - started;
        if (c.tookMs) assert.ok(took >= c.tookMs[0] && took < c.tookMs[1], `took ${took}ms`);
        assert.equal(r.content.length, 1);
        assert.equal(r.content[0].type, 'text');
        const text = r.content[0].text;
        if (c.error !== undefined) {
          assert.equal(r.isError, true, text);
          assert.equal(text, c.error);
        } else {
          assert.equal(r.isError ?? false, false, text);
          assert.match(text, /^\{\n {2}"/, 'pretty JSON');
          assertShape(JSON.parse(text), c.result);
        }
        const ran = await commands();
        if (typeof c.commands === 'function') c.commands(ran);
        else assert.deepEqual(ran, c.commands);
      });
    }
  });

  test('a cancelled ui_wait stops polling the device at once', async () => {
    await set(['ui'], { screens: ['typical.xml'] });
    await set(['commands'], []);
    const abort = new AbortController();
    const call = session.client.callTool(
      { name: 'ui_wait', arguments: { text: 'Ready', timeout_ms: 60000, poll_interval_ms: 50 } },
      undefined,
      { signal: abort.signal },
    );
    call.catch(() => {});
    const deadline = Date.now() + 20000;
    while ((await commands()).length < 2 && Date.now() < deadline) await sleep(20);
    abort.abort('test cancels');
    await assert.rejects(call);
    await sleep(300);
    const settled = (await commands()).length;
    await sleep(600);
    assert.equal((await commands()).length, settled, 'no dump after the cancel');
    await session.client.ping();
  });
});
