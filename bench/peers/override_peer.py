#!/usr/bin/env python3
"""The peer of the override file benchmark: the same layers in Python.

Reads the override file, drops "# " comment lines, decodes Base64, verifies
the PKCS#1 v1.5 SHA-256 signature (the PEM key parsed for every file),
decodes Base64 again, decrypts AES-CTR, unpads PKCS#7, reads the JSON,
checks the container and affixes every override to a dict of override sets.
Prints one JSON object with the CPU microseconds per file (the least of five
runs of ROUNDS files, as the C++ side reports) and the entries applied.
usage: override_peer.py FILE PUBLIC_PEM AES_HEX ROUNDS
"""
import base64
import datetime
import hashlib
import json
import sys
import time

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.asymmetric import utils as asym_utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FILE, PUBLIC_PEM, AES_HEX = sys.argv[1], sys.argv[2], sys.argv[3]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 200
with open(PUBLIC_PEM, "rb") as f:
    PEM = f.read()
with open(AES_HEX) as f:
    AES_KEY = bytes.fromhex(f.read().strip())
OVERRIDES = {}


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def read_and_apply(fullname):
    with open(fullname, "r") as f:
        text = f.read()
    content = "".join(line for line in text.splitlines() if not line.startswith("# "))
    if not content.strip():
        raise ValueError("Empty Content in File: " + fullname)
    signed = base64.b64decode(content)
    signature, message = signed[:256], signed[256:]
    key = serialization.load_pem_public_key(PEM, backend=default_backend())
    key.verify(signature, hashlib.sha256(message).digest(), asym_padding.PKCS1v15(),
               asym_utils.Prehashed(hashes.SHA256()))
    payload = base64.b64decode(message)
    decryptor = Cipher(algorithms.AES(AES_KEY), modes.CTR(payload[:16]), backend=default_backend()).decryptor()
    padded = decryptor.update(payload[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    container = json.loads((unpadder.update(padded) + unpadder.finalize()).decode("utf-8"))
    activation = container.get("activation")
    if activation and datetime.datetime.now(datetime.timezone.utc) < parse_time(activation):
        raise RuntimeError("not yet activated")
    expiration = parse_time(container["expiration"])
    overrides = container.get("overrides")
    if not overrides or not isinstance(overrides, dict):
        raise ValueError("No Overrides in File: " + fullname)
    entries = 0
    now = datetime.datetime.now(datetime.timezone.utc)
    for key_name, value in overrides.items():
        OVERRIDES.setdefault(key_name, set()).add((expiration, json.dumps(value)))
        for name in list(OVERRIDES):
            OVERRIDES[name] = {pair for pair in OVERRIDES[name] if pair[0] >= now}
        entries += 1
    return entries


def main():
    entries = read_and_apply(FILE)
    best = None
    for _ in range(5):
        started = time.process_time()
        for _ in range(ROUNDS):
            read_and_apply(FILE)
        figure = (time.process_time() - started) * 1e6 / ROUNDS
        best = figure if best is None else min(best, figure)
    print(json.dumps({"us_per_file": best, "entries": entries}))


if __name__ == "__main__":
    main()
