#!/usr/bin/env python3
"""The peer of the disk queue benchmark: queuelib's FifoDiskQueue.

    queuelib_queue.py FOLDER CHUNKSIZE [ROUNDS]

Each round pushes 1000 records of 600 bytes and pops them again, as the
benchmark does. Prints one JSON object: push+pop pairs per second (wall
clock, the best of five runs of ROUNDS rounds).
"""
import json
import os
import sys
import time

from queuelib import FifoDiskQueue

RECORDS = 1000


def main():
    folder, chunksize = sys.argv[1], int(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    queue = FifoDiskQueue(os.path.join(folder, "queuelib-q"), chunksize=chunksize)
    record = b"c" * 600
    best = None
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(rounds):
            for _ in range(RECORDS):
                queue.push(record)
            for _ in range(RECORDS):
                queue.pop()
        seconds = time.perf_counter() - started
        best = seconds if best is None else min(best, seconds)
    queue.close()
    print(json.dumps({"pairs_per_s": RECORDS * rounds / best}))


if __name__ == "__main__":
    main()
