#!/usr/bin/env python3
"""The peer of the network informer benchmark: the same two runs with psutil.

usage: one net_io_counters() read turned into the report of differences and
the interval since the previous read (a dict as the cue data), as the usage
informer does; interfaces: net_if_addrs() filtered to IPv4 into the mapping
of address and netmask lists, as the interface informer does. Prints one
JSON object with the CPU microseconds per run (the least of five runs of
ROUNDS runs, as the C++ side reports).
usage: psutil_net.py ROUNDS
"""
import datetime
import json
import socket
import sys
import time

import psutil

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
STATE = {"counters": None, "update": None}


def usage_run():
    counters = psutil.net_io_counters()
    update = datetime.datetime.now(datetime.timezone.utc)
    previous, last = STATE["counters"], STATE["update"]
    STATE["counters"], STATE["update"] = counters, update
    if previous is None:
        data = {"bytes": {"rx": counters.bytes_recv, "tx": counters.bytes_sent},
                "packets": {"rx": counters.packets_recv, "tx": counters.packets_sent}, "interval": -1}
    else:
        data = {"bytes": {"rx": counters.bytes_recv - previous.bytes_recv,
                          "tx": counters.bytes_sent - previous.bytes_sent},
                "packets": {"rx": counters.packets_recv - previous.packets_recv,
                            "tx": counters.packets_sent - previous.packets_sent},
                "interval": (update - last).total_seconds()}
    return json.dumps(data)


def interfaces_run():
    data = {}
    for name, records in psutil.net_if_addrs().items():
        entries = [{"address": r.address, "netmask": r.netmask} for r in records if r.family == socket.AF_INET]
        if entries:
            data[name] = entries
    return json.dumps(data)


def us_per_run(run):
    run()
    best = None
    for _ in range(5):
        started = time.process_time()
        for _ in range(ROUNDS):
            run()
        figure = (time.process_time() - started) * 1e6 / ROUNDS
        best = figure if best is None else min(best, figure)
    return best


print(json.dumps({"usage_us_per_run": us_per_run(usage_run), "interfaces_us_per_run": us_per_run(interfaces_run)}))
