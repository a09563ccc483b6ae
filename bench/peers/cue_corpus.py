#!/usr/bin/env python3
"""Writes the cues of the cue JSON benchmark, one JSON text a line.

    cue_corpus.py OUT_FILE [COUNT]

Each cue is a process-branch cue of about 2.8 KB of json.dumps output: a
branch of four processes with non-ASCII names, paths and user names (Latin,
Cyrillic, CJK and astral characters), command lines with quotes and
backslashes, and connections. The content is fixed by a seed, so both sides
of the benchmark read the same cues.
"""
import json
import random
import sys

NAMES = ["Jürgen Müller", "Überwachung", "Привет-мир", "日本語エディタ", "café crème", "naïve", "Zoë",
         "数据同步", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "résumé-builder", "Ångström", "emoji-😀-tool"]
USERS = ["jürgen", "zoë", "andré", "søren", "łukasz", "françois"]


def process(rng, pid, ppid):
    name = rng.choice(NAMES)
    user = rng.choice(USERS)
    return {
        "pid": pid,
        "ppid": ppid,
        "name": name,
        "exe": "/Applications/%s.app/Contents/MacOS/%s" % (name, name),
        "cmdline": ["/Applications/%s.app/Contents/MacOS/%s" % (name, name), "--title=\"%s\"" % name, "C:\\temp\\%s" % user],
        "cwd": "/Users/%s/Documents/%s" % (user, rng.choice(NAMES)),
        "username": user,
        "create_time": 1765879200.0 + rng.randint(0, 86400) + rng.randint(0, 99) / 100.0,
        "uid": 501,
        "sha256": "%064x" % rng.getrandbits(256),
        "signed": rng.random() < 0.5,
    }


def cue(rng, number):
    base = 400 + number * 10
    branch = [process(rng, base + i, base + i - 1 if i else 1) for i in range(4)]
    return {
        "id": "%08x-%04x-4%03x-a%03x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                                                rng.getrandbits(12), rng.getrandbits(48)),
        "timestamp": "2026-12-16T10:%02d:%02d.%06d+00:00" % (number % 60, (number * 7) % 60, rng.randint(0, 999999)),
        "data": {
            "branch": branch,
            "connections": [{"laddr": ["192.168.1.20", 50000 + number], "raddr": ["203.0.113.7", 443],
                             "status": "ESTABLISHED"}],
            "reason": "Ausführbare Datei „%s“ mit ausgehender Verbindung\n\tgemeldet" % branch[-1]["name"],
        },
        "version": 3,
        "facility": "qor.ProcessBranchDetection",
    }


def main():
    out_file = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rng = random.Random(2026)
    with open(out_file, "w", encoding="utf-8") as out:
        for number in range(count):
            out.write(json.dumps(cue(rng, number), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
