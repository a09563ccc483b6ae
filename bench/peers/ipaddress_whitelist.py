#!/usr/bin/env python3
"""The peer of the branch detection benchmark: the built-in network
whitelist walk with Python's ipaddress module, the networks parsed once.

Reads the network texts from the file named by the first argument (one a
line, in list order) and prints one JSON object with the CPU nanoseconds
per match of each of the three addresses the benchmark matches.
"""
import ipaddress
import json
import sys
import time

ADDRESSES = ["104.100.93.200", "10.0.0.1", "2a01:4180::1"]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20000

with open(sys.argv[1], encoding="utf-8") as texts:
    NETWORKS = [(text, ipaddress.ip_network(text, strict=True)) for text in texts.read().split()]


def match(remote_address):
    address = ipaddress.ip_address(remote_address)
    for text, network in NETWORKS:
        if address in network:
            return text
    return None


def cpu_ns_per_match(remote_address, rounds, repeats=5):
    """The least CPU time per match of `repeats` runs of `rounds` matches."""
    match(remote_address)
    best = None
    for _ in range(repeats):
        started = time.process_time()
        for _ in range(rounds):
            match(remote_address)
        figure = (time.process_time() - started) * 1e9 / rounds
        best = figure if best is None else min(best, figure)
    return best


print(json.dumps({address: {"ns_per_match": cpu_ns_per_match(address, ROUNDS), "result": match(address)}
                  for address in ADDRESSES}))
