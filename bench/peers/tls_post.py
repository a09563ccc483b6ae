#!/usr/bin/env python3
"""The peer of the cue post benchmark: http.client and ssl with one SSLContext.

    tls_post.py HOST:PORT CA_FILE TOKEN POSTS

Posts the same 600-byte cue body as the benchmark, each over a fresh
connection (TCP connect, full handshake, request, reply, close), to the
management-server double, verifying its certificate against CA_FILE alone
and its address. Prints one JSON object: posts per second (wall clock) and
client CPU milliseconds per post.
"""
import http.client
import json
import ssl
import sys
import time

CLIENT_TOKEN_HEADER = "U-193jkp76-h298-1010-4328-60qf57458473"


def cue_600():
    head = ('[{"id": "5b3c1f4e-8d2a-4c1b-9e0f-1a2b3c4d5e6f", "timestamp": "2026-12-16T10:00:00.250000+00:00", '
            '"data": {"pid": 48213, "name": "curl", "cmdline": "')
    tail = '"}, "version": 1, "facility": "qor.Process.Branch"}]'
    return (head + "a" * (600 - len(head) - len(tail)) + tail).encode()


def main():
    host, ca_file, token, posts = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    name, port = host.rsplit(":", 1)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(cafile=ca_file)
    body = cue_600()
    headers = {
        "User-Agent": "OWK-Obelon-Agent/4.23.0 Bench",
        CLIENT_TOKEN_HEADER: token,
        "Content-Length": str(len(body)),
        "Content-Type": "application/json",
    }

    def post():
        connection = http.client.HTTPSConnection(name, int(port), context=context, timeout=30)
        try:
            connection.request("POST", "/api/collection/v2/data", body, headers)
            reply = connection.getresponse()
            reply.read()
            if reply.status != 200:
                raise SystemExit("status %d" % reply.status)
        finally:
            connection.close()

    post()  # warm
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(posts):
        post()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(json.dumps({"posts_per_s": posts / wall, "cpu_ms_per_post": cpu * 1e3 / posts}))


if __name__ == "__main__":
    main()
