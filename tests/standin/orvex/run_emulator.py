#!/usr/bin/env python3
"""A stand-in for the simulator's launcher script: records how it was started
(arguments, pid, process group, session), waits `boot_delay` seconds from the
state file, adds the simulator's device line and then stays up until
signalled, like an emulator."""
import json
import os
import signal
import sys
import time

STATE = os.environ["ORVEX_STANDIN_STATE"]


def update(change):
    import fcntl
    with open(STATE + ".lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(STATE) as f:
                state = json.load(f)
        except FileNotFoundError:
            state = {}
        change(state)
        with open(STATE + ".tmp", "w") as f:
            json.dump(state, f, indent=1)
        os.replace(STATE + ".tmp", STATE)
    return state


def main():
    me = {"argv": sys.argv[1:], "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0),
          "stdin_tty": os.isatty(0)}
    state = update(lambda s: s.setdefault("launches", []).append(me))
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    time.sleep(float(state.get("boot_delay", 0)))
    serial = state.get("boot_serial", "emulator-5554")
    line = serial + "          device product:sdk_gphone64_arm64 model:Orvex_Simulator device:orvex transport_id:3"
    update(lambda s: s.setdefault("devices", []).append({"serial": serial, "line": line}))
    time.sleep(float(state.get("stay", 600)))


if __name__ == "__main__":
    main()
