#!/usr/bin/env python3
"""The peer of the cue JSON benchmark: json.dumps on the same cues.

    json_dumps.py CORPUS_FILE [ROUNDS]

Reads the cues cue_corpus.py wrote and serialises each as a one-element
list, as a cue is sent, with json.dumps' defaults. Prints one JSON object:
megabytes of output per CPU second (the best of five runs) and the output
bytes of one round (both sides must write the same number).
"""
import json
import sys
import time


def main():
    with open(sys.argv[1], encoding="utf-8") as corpus:
        cues = [json.loads(line) for line in corpus if line.strip()]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    round_bytes = sum(len(json.dumps([c]).encode()) for c in cues)
    best = None
    for _ in range(5):
        started = time.process_time()
        for _ in range(rounds):
            for c in cues:
                json.dumps([c])
        seconds = time.process_time() - started
        best = seconds if best is None else min(best, seconds)
    print(json.dumps({"mb_per_s": round_bytes * rounds / best / 1e6, "round_bytes": round_bytes,
                      "cues": len(cues), "cue_bytes": round_bytes / len(cues)}))


if __name__ == "__main__":
    main()
