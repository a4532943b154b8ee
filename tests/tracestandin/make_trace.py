#!/usr/bin/env python3
"""Writes a stand-in trace: `make_trace.py NAME OUT [--pad-bytes N]`.

NAME is a fixture script traces/NAME.py whose build(db) fills the tables of
SCHEMA in an in-memory SQLite database; the trace file is the marker line,
the database as SQL, an end line and N filler bytes (which the stand-in
ignores, for size tests)."""

import importlib.util
import os
import sqlite3
import sys

MAGIC = "-- qlix trace stand-in v1\n"
END = "\n-- end\n"

SCHEMA = """
CREATE TABLE process (upid INTEGER PRIMARY KEY, pid INTEGER, name TEXT);
CREATE TABLE thread (utid INTEGER PRIMARY KEY, tid INTEGER, name TEXT, upid INTEGER);
CREATE TABLE track (id INTEGER PRIMARY KEY, name TEXT, type TEXT);
CREATE TABLE thread_track (id INTEGER PRIMARY KEY, name TEXT, type TEXT, utid INTEGER);
CREATE TABLE counter_track (id INTEGER PRIMARY KEY, name TEXT, type TEXT);
CREATE TABLE slice (id INTEGER PRIMARY KEY, ts INTEGER, dur INTEGER, name TEXT, track_id INTEGER,
                    depth INTEGER DEFAULT 0, category TEXT, arg_set_id INTEGER);
CREATE TABLE counter (id INTEGER PRIMARY KEY, ts INTEGER, value REAL, track_id INTEGER);
CREATE TABLE thread_state (id INTEGER PRIMARY KEY, utid INTEGER, ts INTEGER, dur INTEGER, state TEXT, cpu INTEGER);
CREATE TABLE args (arg_set_id INTEGER, key TEXT, int_value INTEGER, string_value TEXT);
"""


class Builder:
    """Helpers over the database for the fixture scripts."""

    def __init__(self, db):
        self.db = db
        self.next_track = 1

    def process(self, upid, name, pid=None):
        self.db.execute("INSERT INTO process VALUES (?, ?, ?)", (upid, pid or upid * 100, name))

    def thread(self, utid, name, upid, tid=None):
        self.db.execute("INSERT INTO thread VALUES (?, ?, ?, ?)", (utid, tid or utid * 10, name, upid))
        tid_track = self.next_track
        self.next_track += 1
        self.db.execute("INSERT INTO track VALUES (?, ?, 'thread_track')", (tid_track, name))
        self.db.execute("INSERT INTO thread_track VALUES (?, ?, 'thread_track', ?)", (tid_track, name, utid))
        return tid_track

    def counter_track(self, name, type_="gpu_counter_track"):
        tid = self.next_track
        self.next_track += 1
        self.db.execute("INSERT INTO track VALUES (?, ?, ?)", (tid, name, type_))
        self.db.execute("INSERT INTO counter_track VALUES (?, ?, ?)", (tid, name, type_))
        return tid

    def slice(self, track, ts, dur, name):
        self.db.execute("INSERT INTO slice (ts, dur, name, track_id) VALUES (?, ?, ?, ?)", (ts, dur, name, track))

    def counter(self, track, ts, value):
        self.db.execute("INSERT INTO counter (ts, value, track_id) VALUES (?, ?, ?)", (ts, value, track))

    def state(self, utid, ts, dur, state, cpu=0):
        self.db.execute("INSERT INTO thread_state (utid, ts, dur, state, cpu) VALUES (?, ?, ?, ?, ?)",
                        (utid, ts, dur, state, cpu))


def build(name):
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("trace_" + name, os.path.join(here, "traces", name + ".py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    db = sqlite3.connect(":memory:")
    db.executescript(SCHEMA)
    mod.build(Builder(db))
    db.commit()
    return MAGIC + "\n".join(db.iterdump()) + END


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    text = build(argv[0]).encode("utf-8")
    pad = 0
    if "--pad-bytes" in argv:
        pad = int(argv[argv.index("--pad-bytes") + 1])
    with open(argv[1], "wb") as f:
        f.write(text)
        chunk = b"\0" * (1 << 20)
        while pad > 0:
            f.write(chunk[:min(pad, len(chunk))])
            pad -= min(pad, len(chunk))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
