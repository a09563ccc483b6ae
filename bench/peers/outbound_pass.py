#!/usr/bin/env python3
"""The peer of the outbound pass benchmark: the same steps with psutil.

One pass: psutil's system-wide "inet" socket table once; per entry the
owner, the state filter and the remote address; for every entry that
reaches the process step, open the process by id (psutil reads its create
time) and take its record, read once per pass for each pid and create time
(the eight record attributes in one call, its connections from the pass's
one table), then test the SHA-256 of its space-joined command line and the
remote address against a duplication map kept across passes. A pair not
seen before opens and reads the parent the same way. Nothing is selected,
so nothing is gathered. Prints one JSON object with the least CPU time of
`rounds` passes (after one pass that fills the map), in microseconds per
pass and per entry that reached the process step, and that count.
"""
import hashlib
import json
import sys
import time

import psutil

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
RECORD = ["pid", "ppid", "create_time", "name", "exe", "cmdline", "cwd", "username"]
STATES = {"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
          "CLOSE_WAIT", "LAST_ACK", "CLOSING"}


def one_pass(duplicates):
    entries = psutil.net_connections("inet")
    records = {}
    by_pid = None

    def record_of(pid):
        nonlocal by_pid
        process = psutil.Process(pid)
        key = (pid, process.create_time())
        record = records.get(key)
        if record is None:
            record = process.as_dict(attrs=RECORD, ad_value=None)
            if by_pid is None:
                by_pid = {}
                for entry in entries:
                    if entry.pid is not None:
                        by_pid.setdefault(entry.pid, []).append(entry)
            record["net_connections"] = by_pid.get(pid, [])
            records[key] = record
        return record

    reached = 0
    for entry in entries:
        if entry.pid is None or entry.status not in STATES or not entry.raddr or not entry.raddr[0]:
            continue
        reached += 1
        try:
            record = record_of(entry.pid)
        except psutil.Error:
            continue
        cmdline = record.get("cmdline")
        if cmdline:
            key = hashlib.sha256(" ".join(cmdline).encode("utf-8", "surrogateescape")).digest()
            addresses = duplicates.setdefault(key, {})
            if entry.raddr[0] in addresses:
                continue
            addresses[entry.raddr[0]] = time.time() + 43200
        if record.get("ppid") is not None:
            try:
                record_of(record["ppid"])
            except psutil.Error:
                pass
    return reached


def main():
    duplicates = {}
    one_pass(duplicates)
    best, reached = None, 0
    for _ in range(ROUNDS):
        started = time.process_time()
        reached = one_pass(duplicates)
        spent = (time.process_time() - started) * 1e6
        best = spent if best is None else min(best, spent)
    print(json.dumps({"psutil_version": psutil.__version__, "us_per_pass": best,
                      "us_per_entry": best / max(reached, 1), "entries": reached}))


main()
