#!/usr/bin/env python3
"""Reads disk-queue folders as the format's other reader does: queuelib's
FifoDiskQueue, which repairs nothing.

    queuelib_push_pop.py COUNT FOLDER...

For each folder in turn: opens the queue there, pushes COUNT records
b"NEW0", b"NEW1", ..., pops until queuelib gives None and closes the queue.
Prints one JSON list with an entry per folder: the records popped, oldest
first (bytes as latin-1 text), or {"error": "..."} when queuelib failed.
"""
import json
import sys

from queuelib import FifoDiskQueue


def push_and_pop(folder, count):
    queue = FifoDiskQueue(folder)
    for number in range(count):
        queue.push(b"NEW%d" % number)
    popped = []
    while True:
        record = queue.pop()
        if record is None:
            break
        popped.append(record.decode("latin-1"))
    queue.close()
    return popped


def main():
    count = int(sys.argv[1])
    results = []
    for folder in sys.argv[2:]:
        try:
            results.append(push_and_pop(folder, count))
        except Exception as error:  # one folder's failure is that folder's result
            results.append({"error": "%s: %s" % (type(error).__name__, error)})
    print(json.dumps(results))


if __name__ == "__main__":
    main()
