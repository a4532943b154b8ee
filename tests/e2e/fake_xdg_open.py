#!/usr/bin/env python3
"""A recording desktop opener for the viewer tests: given the web UI link,
it fetches the served trace with curl the way the UI would, after a few
requests that must get nothing (other paths, a wrong token, a connection
that sends nothing), and writes what it saw to $FAKE_OPENER_RECORD (JSON;
the trace body goes to the same path plus ".body")."""
import json
import os
import socket
import subprocess
import sys
import urllib.parse


def fetch(url, body_path):
    r = subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "30", "-D", "-", "-o", body_path, url],
                       capture_output=True)
    return {"code": r.returncode, "headers": r.stdout.decode("latin-1")}


def main():
    record = os.environ["FAKE_OPENER_RECORD"]
    link = sys.argv[1]
    out = {"argv": sys.argv[1:], "link": link}
    if os.environ.get("FAKE_OPENER_FETCH") == "no":
        # A browser that never asks: the server keeps waiting.
        with open(record, "w", encoding="utf-8") as f:
            json.dump(out, f)
        return
    url = urllib.parse.unquote(link.split("#!/?url=", 1)[1])
    out["url"] = url
    base = url.rsplit("/", 1)[0]
    out["root"] = fetch(base + "/", os.devnull)
    out["favicon"] = fetch(base + "/favicon.ico", os.devnull)
    out["wrong_token"] = fetch(base + "/" + "0" * 32, os.devnull)
    host, port = base.rsplit("/", 1)[1].split(":")
    s = socket.create_connection((host, int(port)))
    s.close()
    out["trace"] = fetch(url, record + ".body")
    out["again"] = fetch(url, os.devnull)
    with open(record, "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
