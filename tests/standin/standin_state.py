"""The simulated headset's data: fixtures (how it answers), state (what
commands change), the device root directory (its file system) and the fault
switches. One Device object is shared by every connection and by the control
channel; all access goes through its lock.
"""

import base64
import copy
import fnmatch
import json
import os
import posixpath
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FIXTURE = os.path.join(HERE, "fixtures", "default.json")

# Keys of the fixture that seed the state; everything else describes answers.
STATE_KEYS = ("properties", "settings", "packages", "battery", "volume",
              "logcat", "window", "power", "storage", "root")

# Bounded record lists kept in the state for tests to inspect.
RECORD_LIMIT = 2000

FAULT_KINDS = ("delay", "cutoff", "drop", "offline", "hang", "stall", "refuse",
               "unauthorized", "reboot", "stat")

# The ways one device step can fail (control op "fail_step"): the answer a
# command line gets, and the FAIL text a file transfer gets ("cut" ends
# either stream without its end: no exit status, no DONE). Any other
# service fails as standin_services._fail_service says.
STEP_WORDS = "rstest: refused by the headset"
STEP_MODES = {
    "words": ({"stderr": STEP_WORDS + "\n", "exit_code": 1}, STEP_WORDS),
    "silent": ({"exit_code": 1}, ""),
    "255": ({"stderr": "java.lang.SecurityException: Permission Denial\n", "exit_code": 255},
            "java.lang.SecurityException: Permission Denial"),
    "127": ({"stderr": "/system/bin/sh: rstest: inaccessible or not found\n", "exit_code": 127},
            "rstest: inaccessible or not found"),
    "cut": ({"stdout": "12", "cut": True}, None),
}


class FixtureError(Exception):
    pass


def deep_merge(base, over):
    """Merge over into base (both dicts) in place: dicts merge key by key,
    anything else is replaced. "patterns" lists are the exception: the later
    fixture's patterns go first, so an override wins over the defaults."""
    for key, value in over.items():
        if key == "patterns" and isinstance(value, list):
            base[key] = list(value) + list(base.get(key, []))
        elif isinstance(value, dict) and isinstance(base.get(key), dict):
            deep_merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)
    return base


def load_fixture_file(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise FixtureError("cannot read fixture %s: %s" % (path, e)) from e
    if not isinstance(data, dict):
        raise FixtureError("fixture %s: top level must be an object" % path)
    return data


def load_fixtures(paths, with_default=True):
    merged = {}
    if with_default:
        deep_merge(merged, load_fixture_file(DEFAULT_FIXTURE))
    for p in paths:
        if isinstance(p, dict):
            deep_merge(merged, p)
        else:
            deep_merge(merged, load_fixture_file(p))
    return merged


def atomic_write(path, data):
    d = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".state-", dir=d)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _path_keys(path):
    if isinstance(path, str):
        return [p for p in path.split("/") if p != ""]
    if isinstance(path, list) and all(isinstance(p, (str, int)) for p in path):
        return path
    raise ValueError("path must be a list of keys or a '/'-separated text")


class Device:
    def __init__(self, fixture, root, state_path=None):
        self.lock = threading.RLock()
        # Signalled whenever the logcat buffer grows (follow mode waits on it).
        self.logcat_cond = threading.Condition(self.lock)
        self.fixture = fixture
        self.root = os.path.abspath(root)
        self.state_path = state_path
        self.faults = {}
        # "fail the k-th device step from now": {"k", "mode", "count"}.
        self.step_fault = None
        self.state = {k: copy.deepcopy(fixture[k]) for k in STATE_KEYS if k in fixture}
        self.state.setdefault("properties", {})
        self.state.setdefault("settings", {})
        for ns in ("global", "secure", "system"):
            self.state["settings"].setdefault(ns, {})
        self.state.setdefault("packages", {})
        self.state.setdefault("logcat", [])
        self.state.setdefault("volume", {})
        self.state.setdefault("battery", {})
        self.state.setdefault("window", {})
        self.state.setdefault("root", False)
        for rec in ("history", "commands", "reboots", "inputs", "activities",
                    "broadcasts", "events", "sync", "steps"):
            self.state.setdefault(rec, [])
        self.state["logcat"] = [self.format_log_entry(e) if isinstance(e, dict) else str(e)
                                for e in self.state["logcat"]]
        if state_path and os.path.exists(state_path):
            try:
                with open(state_path, "r", encoding="utf-8") as f:
                    saved = json.load(f)
                if isinstance(saved, dict):
                    deep_merge(self.state, saved)
            except (OSError, ValueError) as e:
                raise FixtureError("cannot read state %s: %s" % (state_path, e)) from e
        self._lay_out_root()
        for kind, params in (fixture.get("faults") or {}).items():
            self.set_fault(kind, params if isinstance(params, dict) else {})

    # --- device root -------------------------------------------------------

    def _lay_out_root(self):
        for d in self.fixture.get("directories", ["/sdcard", "/data/local/tmp"]):
            os.makedirs(self.host_path(d), exist_ok=True)
        for dev_path, content in (self.fixture.get("files") or {}).items():
            hp = self.host_path(dev_path)
            if os.path.exists(hp):
                continue
            os.makedirs(os.path.dirname(hp), exist_ok=True)
            if isinstance(content, dict):
                if "base64" in content:
                    data = base64.b64decode(content["base64"])
                else:
                    data = str(content.get("text", "")).encode("utf-8")
            else:
                data = str(content).encode("utf-8")
            with open(hp, "wb") as f:
                f.write(data)

    def device_path(self, path, cwd="/"):
        """Normalised absolute device path; '..' never climbs above '/'."""
        if not path.startswith("/"):
            path = posixpath.join(cwd, path)
        norm = posixpath.normpath(path)
        if norm.startswith("//"):
            norm = "/" + norm.lstrip("/")
        return norm

    def host_path(self, path, cwd="/"):
        """The file under the device root that holds a device path."""
        norm = self.device_path(path, cwd)
        return os.path.join(self.root, norm.lstrip("/")) if norm != "/" else self.root

    # --- state -------------------------------------------------------------

    def record(self, kind, entry):
        with self.lock:
            lst = self.state.setdefault(kind, [])
            lst.append(entry)
            if len(lst) > RECORD_LIMIT:
                del lst[:len(lst) - RECORD_LIMIT]

    def arm_step(self, k, mode):
        """From now on, device step number k (1 = the next one) fails in
        `mode` (a key of STEP_MODES); k = 0 disarms."""
        if k and mode not in STEP_MODES:
            raise ValueError("unknown step mode %r" % (mode,))
        with self.lock:
            self.step_fault = {"k": int(k), "mode": mode, "count": 0} if k else None

    def take_step(self, kind, what):
        """Counts one device step (a command line, a file transfer, or any
        other service opened, such as a reboot or a reverse forward) in the
        record "steps"; the mode it must fail in, or None."""
        with self.lock:
            f = self.step_fault
            mode = None
            if f is not None:
                f["count"] += 1
                if f["count"] == f["k"]:
                    mode = f["mode"]
            entry = {"kind": kind, "what": what, "time": time.time()}
            if mode is not None:
                entry["failed"] = mode
            self.record("steps", entry)
            return mode

    def save(self):
        if not self.state_path:
            return
        with self.lock:
            data = json.dumps(self.state, indent=1, sort_keys=True).encode("utf-8")
        atomic_write(self.state_path, data)

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.state)

    def get_path(self, path):
        with self.lock:
            node = {"state": self.state, "fixture": self.fixture}
            keys = _path_keys(path)
            if keys and keys[0] not in ("state", "fixture"):
                keys = ["state"] + list(keys)
            for k in keys:
                if isinstance(node, list):
                    node = node[int(k)]
                else:
                    node = node[k]
            return copy.deepcopy(node)

    def set_path(self, path, value, delete=False):
        with self.lock:
            keys = _path_keys(path)
            if keys and keys[0] not in ("state", "fixture"):
                keys = ["state"] + list(keys)
            if len(keys) < 2:
                raise ValueError("path names no member")
            node = {"state": self.state, "fixture": self.fixture}
            for k in keys[:-1]:
                if isinstance(node, list):
                    node = node[int(k)]
                else:
                    node = node.setdefault(k, {})
            last = keys[-1]
            if isinstance(node, list):
                if delete:
                    del node[int(last)]
                else:
                    node[int(last)] = copy.deepcopy(value)
            elif delete:
                node.pop(last, None)
            else:
                node[last] = copy.deepcopy(value)
            if keys[:2] == ["state", "logcat"]:
                self.logcat_cond.notify_all()
        self.save()

    def checkpoint(self):
        """Remembers the state and fixture for `restore`."""
        with self.lock:
            self._checkpoint = (copy.deepcopy(self.state), copy.deepcopy(self.fixture))

    def restore(self):
        """Back to the last checkpoint (or the start): the files under the
        device root stay as they are."""
        with self.lock:
            saved = getattr(self, "_checkpoint", None)
            if saved is None:
                raise ValueError("no checkpoint taken")
            self.state, self.fixture = copy.deepcopy(saved[0]), copy.deepcopy(saved[1])
            self.logcat_cond.notify_all()
        self.save()

    def merge_fixture(self, over):
        with self.lock:
            deep_merge(self.fixture, over)

    # --- properties and identity --------------------------------------------

    def prop(self, name, default=""):
        with self.lock:
            return str(self.state["properties"].get(name, default))

    def banner(self):
        feats = self.fixture.get("features") or []
        props = ("ro.product.name", "ro.product.model", "ro.product.device")
        body = "".join("%s=%s;" % (p, self.prop(p)) for p in props)
        return ("device::%sfeatures=%s" % (body, ",".join(feats))).encode("utf-8")

    # --- logcat --------------------------------------------------------------

    def format_log_entry(self, e, when=None):
        t = when if when is not None else e.get("time", time.time())
        lt = time.localtime(t)
        stamp = time.strftime("%m-%d %H:%M:%S", lt) + ".%03d" % int((t % 1) * 1000)
        return "%s %5d %5d %s %-8s: %s" % (
            stamp, int(e.get("pid", 1000)), int(e.get("tid", e.get("pid", 1000))),
            str(e.get("priority", "I"))[:1].upper(), e.get("tag", "standin"),
            e.get("message", ""))

    def add_log(self, priority, tag, message, pid=None):
        line = self.format_log_entry({"priority": priority, "tag": tag,
                                      "message": message, "pid": pid or 4242})
        with self.lock:
            self.state["logcat"].append(line)
            limit = int(self.fixture.get("logcat_limit", 100000))
            if len(self.state["logcat"]) > limit:
                del self.state["logcat"][:len(self.state["logcat"]) - limit]
            self.logcat_cond.notify_all()

    # --- faults --------------------------------------------------------------

    def set_fault(self, kind, params):
        if kind not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r (known: %s)" % (kind, ", ".join(FAULT_KINDS)))
        with self.lock:
            self.faults[kind] = dict(params)

    def clear_fault(self, kind=None):
        with self.lock:
            if kind is None:
                self.faults.clear()
            else:
                self.faults.pop(kind, None)

    def fault(self, kind, service=None):
        """Parameters of an active fault of that kind that applies to the
        service (when the fault names a service prefix), else None. A fault
        with "times" is used up after that many uses."""
        with self.lock:
            f = self.faults.get(kind)
            if f is None:
                return None
            prefix = f.get("service")
            if prefix and (service is None or not service.startswith(prefix)):
                return None
            if "times" in f:
                f["times"] = int(f["times"]) - 1
                if f["times"] <= 0:
                    del self.faults[kind]
            return dict(f)

    def stat_fault(self, dev_path):
        """Parameters of the "stat" fault when it applies to a file status
        request for `dev_path` (its "path" glob, default every path), used
        up as `fault` uses it; else None."""
        with self.lock:
            f = self.faults.get("stat")
            if f is None or not fnmatch.fnmatchcase(dev_path, f.get("path", "*")):
                return None
            return self.fault("stat")

    def peek_fault(self, kind):
        with self.lock:
            f = self.faults.get(kind)
            return dict(f) if f is not None else None
