#!/usr/bin/env python3
"""The peer of the process scan benchmark: the same two passes with psutil.

With "--one PID N" it reads the full record of process PID N times and
prints nothing (bench/count_syscalls.sh counts its system calls).

Prints one JSON object with the CPU microseconds per process of the identity
pass (pid and create time of every process, a steady tick: psutil keeps its
process objects between calls) and of the full read (open each process by
pid and read the nine record attributes in one call).
"""
import json
import sys
import time

import psutil

if len(sys.argv) > 1 and sys.argv[1] == "--one":
    ONE_PID, ONE_READS = int(sys.argv[2]), int(sys.argv[3])
else:
    ONE_PID, ONE_READS = None, 0
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 and ONE_PID is None else 20
CONNECTIONS = "net_connections" if hasattr(psutil.Process, "net_connections") else "connections"
RECORD = ["cmdline", CONNECTIONS, "create_time", "cwd", "exe", "name", "pid", "ppid", "username"]


def identity_pass():
    count = 0
    for proc in psutil.process_iter(attrs=["pid", "create_time"], ad_value="unknown"):
        if proc.info:
            count += 1
    return count


def full_read():
    count = 0
    for pid in psutil.pids():
        try:
            psutil.Process(pid).as_dict(attrs=RECORD, ad_value="unknown")
            count += 1
        except psutil.NoSuchProcess:
            pass
    return count


def cpu_us_per_process(scan, rounds, repeats=5):
    """The least CPU time per process of `repeats` runs of `rounds` passes
    (the least is the figure other load on the host disturbs least)."""
    scan()  # the first pass fills psutil's caches, as an earlier tick would
    best, count = None, 0
    for _ in range(repeats):
        started = time.process_time()
        processes = 0
        for _ in range(rounds):
            processes += scan()
        figure = (time.process_time() - started) * 1e6 / max(processes, 1)
        best = figure if best is None else min(best, figure)
        count = processes // rounds
    return best, count


if ONE_PID is not None:
    for _ in range(ONE_READS):
        psutil.Process(ONE_PID).as_dict(attrs=RECORD, ad_value="unknown")
    sys.exit(0)

identity_us, identity_count = cpu_us_per_process(identity_pass, ROUNDS)
full_us, full_count = cpu_us_per_process(full_read, max(ROUNDS // 4, 1))
print(json.dumps({
    "psutil_version": psutil.__version__,
    "identity_us_per_process": identity_us,
    "identity_processes": identity_count,
    "full_us_per_process": full_us,
    "full_processes": full_count,
}))
