#!/usr/bin/env python3
"""Feeds a generated corpus of address and network texts to the dump tool
and checks every answer against Python's own ipaddress module.

Usage: ip_corpus_check.py DUMP_TOOL [COUNT]
"""
import ipaddress
import random
import subprocess
import sys


def rand_v4(r):
    parts = []
    for _ in range(r.choice([4, 4, 4, 4, 3, 5])):
        pick = r.random()
        if pick < 0.7:
            parts.append(str(r.randrange(256)))
        elif pick < 0.8:
            parts.append("0" + str(r.randrange(100)))
        elif pick < 0.9:
            parts.append(str(r.randrange(256, 1000)))
        else:
            parts.append(r.choice(["", "x", "1a", "-1", "+1"]))
    return ".".join(parts)


def rand_group(r):
    pick = r.random()
    if pick < 0.85:
        return format(r.randrange(1 << (4 * r.randint(1, 4))), "x" if r.random() < 0.5 else "X")
    if pick < 0.9:
        return "0" + format(r.randrange(0x10000), "04x")
    return r.choice(["", "g", "12345", "0"])


def rand_v6(r):
    if r.random() < 0.2:
        special = ["::", "::1", "::ffff:" + rand_v4(r), "fe80::1", "ff02::1", "2002:c000:204::",
                   "::ffff:127.0.0.1", "1:2:3:4:5:6:" + rand_v4(r), ":::", "1::2::3"]
        return r.choice(special)
    groups = [rand_group(r) for _ in range(r.randint(1, 9))]
    if r.random() < 0.5:
        at = r.randrange(len(groups) + 1)
        left, right = groups[:at], groups[at:]
        return ":".join(left) + "::" + ":".join(right)
    return ":".join(groups)


def expect_addr(text):
    try:
        a = ipaddress.ip_address(text)
    except ValueError:
        return "ERR"
    if a.version == 4:
        return "4 %s %d %d 0 %d" % (a.exploded, a.is_link_local, a.is_multicast, a.is_loopback)
    mapped = a.ipv4_mapped
    loopback = (mapped.is_loopback if mapped is not None else a.is_loopback)
    return "6 %s %d %d %d %d" % (a.exploded, a.is_link_local, a.is_multicast,
                                 mapped is not None, loopback)


def expect_net(text):
    addr_part, _, prefix = text.partition("/")
    # Python reads "/255.0.0.0" as a netmask; the prefix forms compared
    # here are decimal only.
    if prefix and not prefix.isdigit():
        return None
    try:
        if ":" not in addr_part and "." not in addr_part:
            return "ERR"
        n = ipaddress.ip_network(text, strict=False)
    except ValueError:
        return "ERR"
    return "%s/%d" % (n.network_address.exploded, n.prefixlen)


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    r = random.Random(1207)
    lines, expected = [], []
    for _ in range(count):
        pick = r.random()
        if pick < 0.35:
            text = rand_v4(r)
            lines.append("addr " + text)
            expected.append(expect_addr(text))
        elif pick < 0.7:
            text = rand_v6(r)
            lines.append("addr " + text)
            expected.append(expect_addr(text))
        else:
            base = rand_v4(r) if r.random() < 0.5 else rand_v6(r)
            prefix = r.choice([str(r.randrange(0, 140)), "0" + str(r.randrange(0, 40)), ""])
            text = base + ("/" + prefix if prefix or r.random() < 0.8 else "")
            e = expect_net(text)
            if e is None:
                continue
            lines.append("net " + text)
            expected.append(e)
    out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True, timeout=120).stdout.splitlines()
    if len(out) != len(lines):
        print("dump tool answered %d lines for %d inputs" % (len(out), len(lines)))
        return 1
    bad = [(l, e, o) for l, e, o in zip(lines, expected, out) if e != o]
    for l, e, o in bad[:20]:
        print("%r: expected %r, got %r" % (l, e, o))
    accepted = sum(1 for e in expected if e != "ERR")
    print("%d passed, %d failed" % (len(lines) - len(bad), len(bad)))
    print("(%d texts accepted, %d refused)" % (accepted, len(lines) - accepted))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
