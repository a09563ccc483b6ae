#!/usr/bin/env python3
"""The peer of the pool round-trip benchmark: multiprocessing.Pool(2), one
apply_async of an echo task awaited at a time, the same package as ours.

Prints one JSON object with the round trips per second (the best of five
runs of ROUNDS round trips, after a warm-up).
"""
import json
import multiprocessing
import sys
import time

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
PACKAGE = {"ScriptBlockText": "Write-Host hello", "n": 1}


def echo(package):
    return package


def main():
    with multiprocessing.Pool(2, maxtasksperchild=12) as pool:
        for _ in range(50):
            pool.apply_async(echo, (PACKAGE,)).get(10)
        best = 0.0
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(ROUNDS):
                pool.apply_async(echo, (PACKAGE,)).get(10)
            best = max(best, ROUNDS / (time.perf_counter() - start))
    print(json.dumps({"round_trips_per_second": best}))


if __name__ == "__main__":
    main()
