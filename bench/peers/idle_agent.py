#!/usr/bin/env python3
"""The peer of the idle-minute measurement (bench/idle_minute.sh): an agent
that only ticks and beats, as the agent under the demo's settings does when
nothing happens on the host.

  idle_agent.py URL [TICK_SECONDS [BEAT_SECONDS]]

Every TICK_SECONDS (5, the process audit's interval on macOS) it lists every
process by pid and create time with psutil, keeping its process objects from
one tick to the next; every BEAT_SECONDS (10, the demo's heartbeat) it posts
one small JSON beat to URL over HTTPS (the demo's server double on
127.0.0.1, its certificate not checked; the reply's status is not looked
at). It runs until SIGTERM.
"""
import json
import signal
import ssl
import sys
import time
import urllib.error
import urllib.request

import psutil

URL = sys.argv[1]
TICK = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
BEAT = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
CONTEXT = ssl.create_default_context()
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
running = True


def stop(*_):
    global running
    running = False


def tick():
    for proc in psutil.process_iter(attrs=["pid", "create_time"], ad_value="unknown"):
        _ = proc.info


def beat():
    body = json.dumps({"facility": "qor.Heartbeat", "version": 2, "data": "Beat."}).encode()
    request = urllib.request.Request(URL, data=body, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, context=CONTEXT, timeout=10) as reply:
            reply.read()
    except (urllib.error.URLError, OSError):
        pass


signal.signal(signal.SIGTERM, stop)
next_tick = next_beat = time.monotonic()
while running:
    now = time.monotonic()
    if now >= next_tick:
        tick()
        next_tick = now + TICK
    if now >= next_beat:
        beat()
        next_beat = now + BEAT
    time.sleep(max(0.0, min(next_tick, next_beat) - time.monotonic()))
