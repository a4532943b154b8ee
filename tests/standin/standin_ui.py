"""The device's UI hierarchy dump (`uiautomator dump`) over screens that
tests choose, and screen changes driven by reads and swipes.

State key "ui" (taken from the fixture's "ui" on first use, or set through the
control channel with path ["ui"]):

  screens         list of screens, in order: a file name under fixtures/ui/
                  ("typical.xml") or the XML text itself (starting with "<")
  advance_after   move to the next screen after this many screen reads
                  (0 or absent: only swipes move); the last screen stays
  advance_on_swipe  move to the next screen after each `input swipe`
  tty             "full" (default): `uiautomator dump /dev/tty` prints the
                  document and the tool's notice; "no_close": the document is
                  cut before its closing tags; "fail": exit status 1
  file            "full" (default) or "empty": what a dump into a file writes;
                  "error": it writes nothing and answers "ERROR: null root
                  node returned by UiTestAutomationBridge." with status 0
  reads           screen reads so far (a dump to /dev/tty or to a named file;
                  the bare `uiautomator dump`, which writes the device's own
                  /sdcard/window_dump.xml, writes the current screen but is
                  not counted)
  screen          index of the current screen

Without a "ui" entry the dump is an empty hierarchy. Input commands are
recorded by the input program ("inputs" in the state; `input keycombo`
is added here); every command line is
in "commands".
"""

import copy
import os

import standin_commands as commands
from standin_commands import command

FIXTURE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "ui")
DEFAULT_TARGET = "/sdcard/window_dump.xml"
EMPTY_DOCUMENT = ("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>"
                  "<hierarchy rotation=\"0\"></hierarchy>")


def _ui_state(dev):
    """The device's UI state (made from the fixture on first use); call with
    the device lock held."""
    ui = dev.state.get("ui")
    if ui is None:
        ui = copy.deepcopy(dev.fixture.get("ui") or {})
        dev.state["ui"] = ui
    return ui


def _screen_text(entry):
    if entry.lstrip().startswith("<"):
        return entry
    with open(os.path.join(FIXTURE_DIR, entry), encoding="utf-8") as f:
        return f.read()


def _current(dev, count):
    """The current screen's document and the modes; counts a read when asked."""
    with dev.lock:
        ui = _ui_state(dev)
        screens = ui.get("screens") or []
        index = min(int(ui.get("screen", 0)), max(len(screens) - 1, 0))
        entry = screens[index] if screens else None
        if count:
            ui["reads"] = int(ui.get("reads", 0)) + 1
            after = int(ui.get("advance_after") or 0)
            if after > 0 and ui["reads"] % after == 0 and index + 1 < len(screens):
                ui["screen"] = index + 1
        tty = ui.get("tty", "full")
        file_mode = ui.get("file", "full")
    text = _screen_text(entry) if entry is not None else EMPTY_DOCUMENT
    return text, tty, file_mode


@command("uiautomator")
def cmd_uiautomator(ctx, args):
    if args[:1] != ["dump"]:
        raise commands.NotHandled()
    named = [x for x in args[1:] if not x.startswith("-")]
    target = named[0] if named else DEFAULT_TARGET
    text, tty, file_mode = _current(ctx.device, count=bool(named))
    if target == "/dev/tty":
        if tty == "fail":
            ctx.error("ERROR: could not get idle state.\n")
            return 1
        if tty == "no_close":
            cut = text.rfind("</node>")
            text = text[:cut] if cut >= 0 else text[: len(text) // 2]
        ctx.write(text)
        ctx.write("UI hierchary dumped to: /dev/tty\n")
        return 0
    if file_mode == "error" and named:
        ctx.write("ERROR: null root node returned by UiTestAutomationBridge.\n")
        return 0
    if target != "/dev/null":
        hp = ctx.host_path(target)
        if os.path.isdir(os.path.dirname(hp)):
            with open(hp, "w", encoding="utf-8") as f:
                f.write("" if (file_mode == "empty" and named) else text)
    ctx.write("UI hierchary dumped to: %s\n" % target)
    return 0


_original_input = commands.COMMANDS["input"]


@command("input")
def cmd_input(ctx, args):
    if args[:1] == ["keycombo"]:
        if len(args) < 3:
            ctx.error("Error: keycombo needs at least two key codes\n")
            return 1
        ctx.device.record("inputs", {"type": "keycombo", "args": args[1:], "source": None})
        return 0
    status = _original_input(ctx, args)
    if status == 0 and "swipe" in args[:2]:
        dev = ctx.device
        with dev.lock:
            ui = _ui_state(dev)
            screens = ui.get("screens") or []
            index = int(ui.get("screen", 0))
            if ui.get("advance_on_swipe") and index + 1 < len(screens):
                ui["screen"] = index + 1
    return status
