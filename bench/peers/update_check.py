#!/usr/bin/env python3
"""The peer of the update-check benchmark: one check without network as
the update instrument does it, with zipfile and python3-cryptography:
unpack the archive into a fresh versioned folder, list it for the script,
hash the script, load the public key, verify the PKCS#1 v1.5 SHA-256
signature, make the script executable.

Usage: update_check.py ARCHIVE PUBLIC_PEM ROUNDS
Prints one JSON object with the microseconds per check (the best of five
runs).
"""
import hashlib
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import zipfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils

ARCHIVE, PUBLIC_PEM, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3])
NAMES = ["update.cmd", "update.sh"]


def check(folder):
    with zipfile.ZipFile(ARCHIVE) as archive:
        archive.extractall(folder)
    found = [n for n in os.listdir(folder) if n in NAMES]
    script = os.path.join(folder, found[0])
    with open(script + ".sig", "rb") as f:
        signature = f.read()
    with open(script, "r", newline=None) as f:
        digest = hashlib.sha256(f.read().encode("utf-8")).digest()
    with open(PUBLIC_PEM, "rb") as f:
        key = serialization.load_pem_public_key(f.read())
    key.verify(signature, digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
    mode = os.stat(script).st_mode
    os.chmod(script, mode | ((mode & 0o444) >> 2))


def main():
    root = tempfile.mkdtemp(prefix="qor-update-peer-")
    try:
        n = 0
        best = None
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(ROUNDS):
                folder = os.path.join(root, "v%d" % n)
                n += 1
                os.mkdir(folder)
                check(folder)
                shutil.rmtree(folder)
            per = (time.perf_counter() - start) * 1e6 / ROUNDS
            best = per if best is None else min(best, per)
        print(json.dumps({"us_per_check": best}))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
