#!/usr/bin/env python3
"""The peer of the outbound pass benchmark: the same steps with psutil.

One pass: the system-wide "inet" socket table once; per entry the owner,
the state filter and the remote address; for every entry that reaches the
process step, open the process by id, read the nine record attributes in
one call and test the SHA-256 of its space-joined command line against a
duplication map. Nothing is selected, so nothing is gathered. Prints one
JSON object with the CPU microseconds per entry that reached the process
step (the least of `repeats` passes) and that count.
"""
import hashlib
import json
import sys
import time

import psutil

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
CONNECTIONS = "net_connections" if hasattr(psutil.Process, "net_connections") else "connections"
RECORD = ["pid", "ppid", "create_time", "name", "exe", "cmdline", "cwd", "username", CONNECTIONS]
STATES = {"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
          "CLOSE_WAIT", "LAST_ACK", "CLOSING"}


def one_pass(cache):
    reached = 0
    for entry in psutil.net_connections("inet"):
        if entry.pid is None or entry.status not in STATES or not entry.raddr or not entry.raddr[0]:
            continue
        reached += 1
        try:
            record = psutil.Process(entry.pid).as_dict(attrs=RECORD, ad_value=None)
        except psutil.Error:
            continue
        cmdline = record.get("cmdline")
        if cmdline:
            key = hashlib.sha256(" ".join(cmdline).encode("utf-8", "surrogateescape")).digest()
            cache.setdefault(key, {}).setdefault(entry.raddr[0], time.time() + 43200)
    return reached


def main():
    one_pass({})
    best, reached = None, 0
    for _ in range(ROUNDS):
        started = time.process_time()
        reached = one_pass({})
        figure = (time.process_time() - started) * 1e6 / max(reached, 1)
        best = figure if best is None else min(best, figure)
    print(json.dumps({"psutil_version": psutil.__version__, "us_per_entry": best, "entries": reached}))


main()
