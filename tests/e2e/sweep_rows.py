"""The rows of the device-step sweep (sweep.py): for every leaf command of
the command tree and every agent tool, the arguments it runs with, what
must be in place first, and the few things a row may say about itself.

A row says:
  own      steps whose status the command reads itself: (glob of the step,
           modes, why); a failure there may end with status 0.
  cleanup  steps allowed after a failure because they remove what this
           command made.
  local_changes  local files (globs relative to the run's root) a failed
           run may change, and the row says why in a comment.
  own_changes  local files a run that goes on past an `own` step may
           change besides those the passing run changed (where their
           names differ from run to run).
  partial  lines of the passing run that a failed run may print too (a
           title or progress that holds no reading).
  skip     why the sweep does not run this command (it runs no device step
           at all, and what it needs instead is not here).
  prepare  qlix command lines run first, nothing failing (a "{pid}" in the
           row's arguments is the PID one of them printed); files: local
           files laid out first ("work/NAME" is in the working folder).
  words    False for a pass-through, which prints what the device printed;
           words_by: steps whose failure another program's words stand for;
           report: True for a command whose report on standard output
           gives a line per step, a failed one with its reason.
  label    names a second row of the same command.
  json     (tools) the answer is JSON: the passing one and any other that
           is not an error must parse."""
import fnmatch
import io
import zipfile


class Row:
    def __init__(self, path=None, args=None, tool=None, arguments=None, prepare=(), own=(), cleanup=(),
                 local_changes=(), partial=(), progress=(), skip=None, files=None, timeout=120,
                 label=None, words=True, words_by=(), report=False, json=False, own_changes=()):
        self.path, self.args, self.tool, self.arguments = path, list(args or []), tool, arguments or {}
        self.prepare = [list(p) for p in prepare]
        self.own, self.cleanup, self.local_changes = list(own), list(cleanup), list(local_changes)
        self.partial, self.progress = list(partial), list(progress)
        self.skip, self.files, self.timeout, self.label = skip, files or {}, timeout, label
        # Whether a failure must carry the device's words (a pass-through
        # prints what the device printed, and nothing when it said nothing).
        self.words = words
        # Steps whose failure the words of another program stand for (glob,
        # modes, whose words and why).
        self.words_by = list(words_by)
        self.report = report
        self.json = json
        self.own_changes = list(own_changes)

    def describe(self):
        name = ("tool " + self.tool) if self.tool else ("qlix " + self.path)
        return name + (" (%s)" % self.label if self.label else "")

    def local_files(self, dirs):
        """Files laid out before the run: {"config/x.json": bytes} -> paths."""
        out = {}
        for rel, content in self.files.items():
            top, _, rest = rel.partition("/")
            out[dirs[top] + "/" + rest] = content if isinstance(content, bytes) else content.encode()
        return out

    def _lookup(self, table, step, mode):
        for entry in table:
            glob, modes, why = entry[:3]
            if (modes == "*" or mode in modes) and (fnmatch.fnmatchcase(step, glob) or any(
                    fnmatch.fnmatchcase(p.strip(), glob) for p in step.replace("&&", ";").replace("||", ";")
                    .replace("|", ";").split(";"))):
                return why
        return None

    def reads_own_status(self, step, mode):
        return self._lookup(self.own, step, mode)


def cmd(path, *args, **kw):
    """A command row: `path` is the command's place in the tree, `args` the
    whole command line after the global options (default: the path)."""
    return Row(path=path, args=list(args) if args else path.split(), **kw)


# The tools whose device is named by `device_id` (without it they use the
# stored default device, and there is none here).
DEVICE_ID_TOOLS = {"ui_actions", "ui_dump", "ui_exists", "ui_select", "ui_swipe", "ui_tap", "ui_type", "ui_wait",
                   "app_clear", "app_info", "app_install", "app_launch", "app_list", "app_stop", "app_uninstall",
                   "create_device_directory", "delete_device_file", "list_device_files", "pull_file", "push_file",
                   "input_key", "device_battery", "device_controllers", "device_proximity_sensor",
                   "device_proximity_sensor_status", "device_reboot", "device_wake"}


# The tools whose answer is text, not JSON: a path, the docs, the log's
# lines, a picture, a date, and whatever the command run printed.
TEXT_TOOLS = {"get_adb_path", "get_cli_docs", "get_device_logcat", "stream_device_logcat", "take_screenshot",
              "hex_to_datetime", "run_qlix_cmd"}


def tool(name, arguments=None, **kw):
    arguments = dict(arguments or {})
    if name in DEVICE_ID_TOOLS:
        arguments.setdefault("device_id", "{serial}")
    kw.setdefault("json", name not in TEXT_TOOLS)
    return Row(tool=name, arguments=arguments, **kw)


def dummy_apk(package):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("AndroidManifest.xml",
                   '<manifest xmlns:android="http://schemas.android.com/apk/res/android" '
                   'package="%s" android:versionCode="1" android:versionName="1.0"/>' % package)
        z.writestr("classes.dex", b"dex\n035\0")
    return buf.getvalue()


APK = {"work/new.apk": dummy_apk("com.example.sweep")}
LOCAL = {"work/up.txt": "local file\n"}
PULLED = {"work/a.txt": "the local copy before\n"}
FOLDER = {"work/updir/one.txt": "one\n", "work/updir/two.txt": "two\n"}
GAME = "com.example.game"
START = ["perf", "start", "-o", "bg", "--app", GAME]

# Why a command is not run here (each sends no device step).
NETWORK = "runs no device step: it asks the maker's web services, which the e2e tests of its group stand in for"
LOCAL_ONLY = "runs no device step: it works on local files and settings only"
HOST = "runs no device step: it drives a host program (tested with its stand-in in its own e2e test)"

# Steps whose status the command reads itself, with why.
INSTALL_COPY = ("rm -rf '/data/local/tmp/qlix-*'", "*",
                "install: the removal of the install's own folder holding the package copy after pm install; "
                "its result is ignored")
SCRATCH = "rm -rf '/data/local/tmp/qlix-*'"
APK_COPY = SCRATCH
RECORDING_PARAMS = ("am startservice *SET_RECORDING_PARAMS*", "*",
                    "a failed SET_RECORDING_PARAMS is a warning (the service may not need it); the start "
                    "goes on")
SWIPE_SIZE = ("rm -f /sdcard/window_dump.xml && uiautomator dump && head -1 /sdcard/window_dump.xml", "*",
              "a swipe whose display size cannot be read uses 1840x1000")
PERF_OWN = [
    ("which perfetto", ["silent"], "which's status 1 with nothing printed is 'Perfetto binary not found "
                                   "on device'"),
    ("qmvgpuprofiler -e", "*", "the capture goes on whatever happens to the GPU profiler switch "
                               "(a warning)"),
    ("rm -f /data/misc/perfetto-traces/trace", "*", "the removal of the device trace after the pull; "
                                                    "its outcome is ignored"),
    ("rm -f /data/local/tmp/qlix_perfetto*.cfg", "*", "stop and the timed capture: the removal of "
                                                      "the configuration after perfetto read it; its outcome is "
                                                      "ignored (a warning)"),
    ("pidof perfetto", ["silent"], "the check for a capture already running before a capture starts: pidof's "
                                   "status 1 with nothing printed is 'no perfetto runs'"),
]
# The stop reads no `which` and switches no profiler; the background start's
# one trace removal comes before the capture and is judged.
STOP_OWN = [PERF_OWN[2], PERF_OWN[3]]
START_OWN = [PERF_OWN[0], PERF_OWN[1], PERF_OWN[3], PERF_OWN[4]]
PERF_CLEANUP = ["rm -f /data/local/tmp/qlix_perfetto*.cfg", "rm -f /data/misc/perfetto-traces/trace"]
STOP_APP = ("dumpsys activity activities | grep mResumedActivity", "*",
            "stop: the package name is detect_running_app's, or 'unknown' when it fails")
SIMPLEPERF_OWN = [
    ("which simpleperf", ["silent"], "which's status 1 with nothing printed is 'simpleperf binary not found "
                                     "on device'"),
    ("pidof *", ["silent"], "pidof's status 1 with nothing printed means the package is not running"),
    ("rm -rf '/data/local/tmp/qlix-*'", "*", "record: the removal of the run's own folder holding the "
                                             "device sample file after the pull; its outcome is ignored"),
]

FOLDER_TEST = ("[ -d *", ["silent"], "push: the folder test's status 1 with nothing printed is 'not a folder', and "
                                    "the copy goes to the path as given")

# Steps whose failure the command survives on purpose, saying so.
FOCUS_UNKNOWN = ("dumpsys activity activities", "*",
                 "the window list does not need the activity dump; when it fails the list is kept, every "
                 "window's focus is null (unknown) and a warning names the failure")
MUTE_VOLUME = ("cmd media_session volume --get *", "*",
               "mute: a volume read that fails does not stop the mute; nothing is saved and the "
               "message says the volume before it could not be read")
UNMUTE_VOLUME = ("cmd media_session volume --get *", "*",
                 "unmute: the look at whether the stream is already audible; when it fails the saved volume "
                 "is restored as before, and the message says the volume could not be read")

ROWS = [
    # --- adb ---------------------------------------------------------------------------------------
    cmd("adb devices"),
    cmd("adb connect", "adb", "connect", "{serial}"),
    cmd("adb disconnect", "adb", "disconnect", "{serial}"),
    cmd("adb shell", "adb", "shell", "getprop", "ro.product.model", words=False),
    cmd("adb pull", "adb", "pull", "/sdcard/ops/a.txt", "a.txt", files=PULLED),
    cmd("adb push", "adb", "push", "up.txt", "/sdcard/up.txt", files=LOCAL),
    # A folder is copied file by file: a pull that fails half-way leaves
    # none of it on the local side.
    cmd("adb pull", "adb", "pull", "/sdcard/ops", "opsdir", label="folder"),
    cmd("adb push", "adb", "push", "updir", "/sdcard/updir", files=FOLDER, label="folder"),
    cmd("adb install", "adb", "install", "new.apk", files=APK, own=[INSTALL_COPY], cleanup=[APK_COPY]),
    cmd("adb uninstall", "adb", "uninstall", "com.example.game"),
    cmd("adb reboot"),
    cmd("adb logcat", "adb", "logcat", "-n", "5", words=False),
    cmd("adb logcat", "adb", "logcat", "-n", "5", "--clear", label="clear", words=False),
    cmd("adb forward", "adb", "forward", "tcp:0", "tcp:43125"),
    cmd("adb reverse", "adb", "reverse", "tcp:43126", "tcp:43127"),
    # A cut restart line is no answer either way: the check of what adbd
    # runs as afterwards is (root, or the command fails).
    cmd("adb root", own=[
        ("id", ["cut"], "adb root: the daemon's restart drops the connection, as a real restart does; a check "
                        "of what it runs as that is cut is tried again, and only an answer of root confirms it")],
        words_by=[("su -c *", ["cut"], "the check after it: a restart line whose stream was cut fails with what "
                                       "adbd still runs as (or that it could not be confirmed)")]),
    cmd("adb getprop", "adb", "getprop", "ro.product.model"),
    cmd("adb setprop", "adb", "setprop", "debug.sweep", "1"),
    cmd("adb version"),
    cmd("shell", "shell", "getprop", "ro.product.model", words=False),
    cmd("log", "log", "-n", "5", words=False),
    # --- app ---------------------------------------------------------------------------------------
    cmd("app install", "app", "install", "new.apk", files=APK, own=[INSTALL_COPY], cleanup=[APK_COPY]),
    cmd("app uninstall", "app", "uninstall", GAME),
    cmd("app list", "app", "list", "--json"),
    cmd("app launch", "app", "launch", GAME),
    cmd("app stop", "app", "stop", GAME),
    cmd("app clear", "app", "clear", GAME),
    cmd("app info", "app", "info", GAME, "--json"),
    cmd("app path", "app", "path", GAME, own=[
        ("pm path *", ["silent"], "pm path ends with status 1 and prints nothing for a package that is not "
                                  "installed: 'Package not found'")]),
    cmd("app foreground", "app", "foreground", "--json"),
    # --- audio -------------------------------------------------------------------------------------
    cmd("audio status", "audio", "status", "--json", own=[
        ("cmd media_session volume --get *", "*", "a volume that could not be read is 'unknown' and the "
                                                  "status goes on (only both readings failing fail it)"),
        ("dumpsys audio", "*", "a mute state that could not be read is 'unknown' and the status goes on "
                               "(only both readings failing fail it)")]),
    cmd("audio set", "audio", "set", "5"),
    # The volume read before the mute is saved before the mute is sent; a
    # mute the headset refused puts the record back as it was, one whose
    # stream was cut (it may have muted) keeps it.
    cmd("audio mute", local_changes=["config/pre-mute-volume-*"], own=[MUTE_VOLUME]),
    cmd("audio unmute", prepare=[["audio", "mute"]], own=[UNMUTE_VOLUME]),
    # --- capture -----------------------------------------------------------------------------------
    cmd("capture screenshot", "capture", "screenshot", "-o", "shot.jpg"),
    cmd("capture screenshot", "capture", "screenshot", "-o", "shot.png", "--method", "screencap", label="screencap"),
    cmd("capture video start", own=[RECORDING_PARAMS]),
    # The stop worked when only the pull fails: the recording's place and its
    # size (read from the headset's listing before the pull) are still true,
    # and the failure names where it stays.
    cmd("capture video stop", "capture", "video", "stop", "--pull", "video.mp4",
        prepare=[["capture", "video", "start"]], partial=[r"^File size: ", r"^Video saved to device: "]),
    cmd("casting start", skip=HOST), cmd("casting stop", skip=HOST),
    # --- device ------------------------------------------------------------------------------------
    cmd("device list", "device", "list", "--json"),
    cmd("device info", "device", "info", "{serial}", "--json"),
    cmd("device connect", "device", "connect", "{serial}"),
    cmd("device disconnect", "device", "disconnect", "{serial}"),
    cmd("device reboot"),
    cmd("device wake"),
    cmd("device battery", "device", "battery", "--json"),
    cmd("device controllers", "device", "controllers", "--json"),
    # Setup records the originals first, then puts each test value in turn
    # and reports each: a put that fails is named, the others still go on,
    # and the record keeps every original but those whose put the headset
    # refused (none left: no record).
    cmd("device configure-testing setup", cleanup=["settings put *", "am broadcast *"], partial=[r"^\[OK\] "],
        local_changes=["config/testing-originals-*"], report=True),
    # Restore puts back each setting the setup recorded, one step each: one
    # that fails is named and the others still go back (what setup made is
    # undone as far as the headset lets it); the record keeps only the
    # settings still to put back, for another try.
    cmd("device configure-testing restore", prepare=[["device", "configure-testing", "setup"]],
        cleanup=["settings put *", "settings delete *"], partial=[r"^\[OK\] "], report=True,
        local_changes=["config/testing-originals-*"]),
    cmd("device health-check", "device", "health-check", "--json", own=[
        ("*", "*", "no probe produces an error; every probe failure becomes a graded item (fail for "
                   "connectivity, identity and UI, skip for display, battery and storage) and the report is "
                   "printed in full")]),
    cmd("device proximity", "device", "proximity", "--status", "--json"),
    cmd("device proximity", "device", "proximity", "--disable", "--duration-ms", "60000", label="disable"),
    cmd("device proximity", "device", "proximity", "--enable", label="enable"),
    # --- files -------------------------------------------------------------------------------------
    cmd("files ls", "files", "ls", "/sdcard/ops", "--json"),
    cmd("files pull", "files", "pull", "/sdcard/ops/a.txt", "a.txt", files=PULLED),
    cmd("files push", "files", "push", "up.txt", "/sdcard/up.txt", files=LOCAL, own=[FOLDER_TEST]),
    cmd("files rm", "files", "rm", "/sdcard/ops/a.txt"),
    cmd("files mkdir", "files", "mkdir", "/sdcard/newdir"),
    # --- input, ui, window -------------------------------------------------------------------------
    cmd("input key", "input", "key", "back"),
    cmd("ui actions", "ui", "actions", "--json"),
    cmd("ui dump", "ui", "dump", "--json"),
    cmd("ui list", "ui", "list", "--json"),
    cmd("ui exists", "ui", "exists", "--text", "OK"),
    cmd("ui select", "ui", "select", "--text", "OK", "--json"),
    cmd("ui scroll-to-find", "ui", "scroll-to-find", "--text", "OK", "--max-scrolls", "2"),
    cmd("ui swipe", "ui", "swipe", "up", "--duration", "10", own=[SWIPE_SIZE]),
    cmd("ui tap", "ui", "tap", "--text", "OK"),
    cmd("ui type", "ui", "type", "hello", "--text-match", "OK"),
    cmd("ui wait", "ui", "wait", "--text", "OK", "--timeout", "1000", "--interval", "100"),
    cmd("window list", "window", "list", "--json", own=[FOCUS_UNKNOWN]),
    cmd("window focus", "window", "focus", "--json"),
    # --- perf --------------------------------------------------------------------------------------
    cmd("perf capture", "perf", "capture", "--duration", "300", "-o", "cap", "--app", GAME, "-f", "json",
        own=PERF_OWN, cleanup=PERF_CLEANUP),
    cmd("perf start", *START, own=START_OWN, cleanup=PERF_CLEANUP, progress=[r"^Mode: ", r"^Target app: "]),
    cmd("perf stop", "perf", "stop", "{pid}", "bg", prepare=[START], own=STOP_OWN + [STOP_APP]),
    cmd("perf simpleperf classify", "perf", "simpleperf", "classify", "--duration", "1", own=SIMPLEPERF_OWN),
    # The recording it pulls is kept in a folder of its own, named on the
    # first line.
    cmd("perf simpleperf record", "perf", "simpleperf", "record", "--duration", "1", own=SIMPLEPERF_OWN,
        cleanup=[SCRATCH], own_changes=["tmp/qlix-simpleperf-*/simpleperf_*.data"]),
    cmd("perf simpleperf kernel-overhead", "perf", "simpleperf", "kernel-overhead", "--duration", "1",
        own=SIMPLEPERF_OWN),
    cmd("perf context", skip=LOCAL_ONLY), cmd("perf gpu-counters", skip=LOCAL_ONLY),
    cmd("perf analyze-trace", skip=LOCAL_ONLY), cmd("perf load", skip=LOCAL_ONLY),
    cmd("perf open", skip=LOCAL_ONLY), cmd("perf query", skip=LOCAL_ONLY),
    cmd("perf thread-state", skip=LOCAL_ONLY), cmd("perf traces", "perf", "traces"),
    cmd("perf hex-to-datetime", "perf", "hex-to-datetime", "65A06512_capture"),
    # --- commands that send no device step ----------------------------------------------------------
    cmd("config get", "config", "get", "adb-path"), cmd("config set", skip=LOCAL_ONLY),
    cmd("config reset", skip=LOCAL_ONLY), cmd("config list"), cmd("config get-adb-path"),
    cmd("config set-adb-path", skip=LOCAL_ONLY), cmd("config reset-adb-path", skip=LOCAL_ONLY),
    cmd("config show"),
    cmd("asset search", skip=NETWORK),
    cmd("docs search", skip=NETWORK), cmd("docs fetch", skip=NETWORK), cmd("docs api-search", skip=NETWORK),
    cmd("docs api-details", skip=NETWORK), cmd("docs api-stats", skip=NETWORK),
    cmd("mcp server", skip="runs the agent tools, each swept as a tool row below"),
] + [cmd("mcp install " + client, skip=LOCAL_ONLY) for client in (
    "android-studio", "cursor", "claude-desktop", "claude-code", "vscode", "vscode-insiders", "codex", "zed",
    "windsurf", "antigravity", "gemini-cli", "open-code", "lm-studio", "project")] + [
    cmd("self-update"),
] + [cmd("dorq " + verb, skip=HOST + "; the simulator is not the stand-in headset") for verb in (
    "download", "start", "stop", "status", "check-update", "update", "inject-token")] + [
    cmd("tools " + verb, skip=NETWORK) for verb in ("list", "info", "install", "update", "uninstall", "launch")] + [
    cmd("unity " + verb, skip=HOST) for verb in (
        "editors list", "editors releases", "editors install", "editors add-modules", "projects list",
        "projects status", "projects open", "projects close")] + [
    cmd("auth status", skip=NETWORK), cmd("auth login", skip=NETWORK), cmd("auth logout", skip=LOCAL_ONLY),
    cmd("auth token", skip=NETWORK),
] + [cmd("telemetry " + verb, skip=LOCAL_ONLY) for verb in (
    "status", "enable", "disable", "consent", "consent-needed", "info", "about", "log-event")] + [
    cmd("xxzoptra " + verb, skip=LOCAL_ONLY) for verb in ("tool-call", "session-start", "session-end", "error")] + [
    cmd("xxvscode " + verb, skip=LOCAL_ONLY) for verb in ("session-start", "session-end", "auth-status")] + [
    cmd("completions", "completions", "bash"),
] + [
    # --- agent tools -------------------------------------------------------------------------------
    tool("ui_actions"), tool("ui_dump"), tool("ui_exists", {"text": "OK"}), tool("ui_select", {"text": "OK"}),
    tool("ui_swipe", {"direction": "up", "duration_ms": 10}, own=[SWIPE_SIZE]), tool("ui_tap", {"text": "OK"}),
    tool("ui_type", {"input_text": "hello", "text_match": "OK"}),
    tool("ui_wait", {"text": "OK", "timeout_ms": 1000, "poll_interval_ms": 100}),
    tool("app_clear", {"package": GAME}), tool("app_info", {"package": GAME}),
    tool("app_install", {"apk_path": "new.apk"}, files=APK, own=[INSTALL_COPY], cleanup=[APK_COPY]), tool("app_launch", {"package": GAME}),
    tool("app_list"), tool("app_stop", {"package": GAME}), tool("app_uninstall", {"package": GAME}),
    tool("create_device_directory", {"path": "/sdcard/newdir"}),
    tool("delete_device_file", {"path": "/sdcard/ops/a.txt"}),
    tool("list_device_files", {"path": "/sdcard/ops"}),
    tool("pull_file", {"remote_path": "/sdcard/ops/a.txt", "local_path": "a.txt"}, files=PULLED),
    tool("push_file", {"local_path": "up.txt", "remote_path": "/sdcard/up.txt"}, files=LOCAL, own=[FOLDER_TEST]),
    tool("input_key", {"key": "back"}),
    tool("device_battery"), tool("device_connect", {"address": "{serial}"}), tool("device_controllers"),
    tool("device_disconnect", {"address": "{serial}"}), tool("device_info", {"device_id": "{serial}"}),
    tool("device_list"), tool("device_proximity_sensor", {"enabled": True}),
    tool("device_proximity_sensor_status"), tool("device_reboot"), tool("device_wake"),
    tool("capture_perfetto_trace", {"duration_ms": 300, "app": GAME, "output_name": "tcap"}, own=PERF_OWN,
         cleanup=PERF_CLEANUP),
    tool("start_perfetto_capture", {"app": GAME, "output_name": "tbg"}, own=START_OWN, cleanup=PERF_CLEANUP),
    tool("stop_perfetto_capture", {"pid": "{pid}", "output_name": "bg"}, prepare=[START],
         own=STOP_OWN + [STOP_APP]),
    tool("get_device_logcat", {"lines": 5}), tool("get_device_logcat", {"lines": 5, "clear": True}, label="clear"), tool("stream_device_logcat", {"duration_seconds": 1}),
    tool("take_screenshot"),
    tool("run_qlix_cmd", {"command": "device battery"}),
    tool("get_adb_path"),
    tool("hex_to_datetime", {"hex_str": "65A06512_capture"}),
    tool("get_traces"),
    tool("auth_status", skip=NETWORK), tool("get_cli_docs"),
    tool("fetch_zelt_trelk_doc", skip=NETWORK), tool("search_docs", skip=NETWORK),
    tool("get_api_details", skip=NETWORK), tool("get_api_stats", skip=NETWORK),
    tool("search_api_reference", skip=NETWORK), tool("zelt_assets_search", skip=NETWORK),
    tool("analyze_trace", skip=LOCAL_ONLY), tool("get_counter_for_gpu_frames", skip=LOCAL_ONLY),
    tool("get_perfetto_context", skip=LOCAL_ONLY), tool("load_trace_for_analysis", skip=LOCAL_ONLY),
    tool("run_sql_query", skip=LOCAL_ONLY), tool("trace_thread_state", skip=LOCAL_ONLY),
]
