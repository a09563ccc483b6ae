#!/usr/bin/env python3
"""The peer of the tip-set benchmark: the same bodies and queries in Python.

Builds the bodies the C++ benchmark builds (100 000 addresses, as text lines
and as a JSON list), parses them the way the original agent does
(`set(body.decode().split("\\n"))` and `set(json.loads(body))`), and runs the
query over four sets of 100 000 entries as a list comprehension. Prints one
JSON object with the best (least) time of five runs per operation.
"""
import json
import sys
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100000


def address(prefix, i):
    return "%d.%d.%d.%d" % (prefix, (i >> 16) & 255, (i >> 8) & 255, i & 255)


def best_ns(operation, rounds, repeats=5):
    best = None
    for _ in range(repeats):
        started = time.perf_counter_ns()
        for _ in range(rounds):
            operation()
        figure = (time.perf_counter_ns() - started) / rounds
        best = figure if best is None else min(best, figure)
    return best


entries = [address(10, i) for i in range(N)]
text_body = "\n".join(entries).encode()
json_body = json.dumps(entries).encode()

text_ns = best_ns(lambda: set(text_body.decode().split("\n")), 3)
json_ns = best_ns(lambda: set(json.loads(json_body)), 3)

tipsets = [("Set %d" % k, set(address(10 + k, i) for i in range(N))) for k in range(4)]
hit = address(13, N - 1)
miss = "192.0.2.1"


def query(addr):
    return [name for name, body in tipsets if addr in body]


assert query(hit) == ["Set 3"] and query(miss) == []
hit_ns = best_ns(lambda: query(hit), 200000)
miss_ns = best_ns(lambda: query(miss), 200000)

print(json.dumps({
    "python": sys.version.split()[0],
    "entries": N,
    "text_parse_ns": text_ns,
    "json_parse_ns": json_ns,
    "query_hit_ns": hit_ns,
    "query_miss_ns": miss_ns,
}))
