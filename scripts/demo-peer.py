#!/usr/bin/env python3
"""The demo's own peer, started by run-agent.sh before the agent.

It gives the agent two things to find, both on loopback addresses only:
- a held connection to a listener of its own on TIP_ADDRESS (an address
  the server double's tip set lists): the outbound-connection audit sees
  this process with a connection to a tip-set address and reports its
  branch ("qor.Auditing.ProcessBranch");
- once the agent's honey ports listen on 127.0.0.1, one touch of each from
  HONEY_SOURCE (an address the honey-port whitelist does not hold): the
  agent reports the attempts of that address in one cue
  ("qor.Honeyport.ConnectionAttempt.Aggregation").
Once the honey ports listen it prints one "Demo:" line (what the demo
shows, the honey ports and how to touch one by hand), then holds the
connection until SIGTERM or until the agent has ended.

Usage: demo-peer.py AGENT_PID TIP_ADDRESS HONEY_SOURCE
"""
import os
import signal
import socket
import struct
import sys
import time


def agent_honey_ports(pid, host="127.0.0.1"):
    """The ports on which process `pid` listens on `host` (IPv4 TCP)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state != "0A" or inode not in inodes:  # 0A: LISTEN
                continue
            address_hex, port_hex = local.split(":")
            address = socket.inet_ntoa(struct.pack("=I", int(address_hex, 16)))
            if address == host:
                ports.add(int(port_hex, 16))
    return sorted(ports)


def wait_for_honey_ports(pid, deadline_seconds=120.0):
    """The honey ports once the seeds have opened them (their number has
    stayed the same for a second), or [] when the agent ends first."""
    ports, steady_since = [], None
    end = time.monotonic() + deadline_seconds
    while time.monotonic() < end:
        try:
            seen = agent_honey_ports(pid)
        except OSError:  # the agent has ended
            return []
        if seen != ports:
            ports, steady_since = seen, time.monotonic()
        elif ports and time.monotonic() - steady_since >= 1.0:
            return ports
        time.sleep(0.2)
    return ports


def touch(source, port):
    """One connection from `source` to 127.0.0.1:`port`, closed at once."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as peer:
        peer.settimeout(5.0)
        peer.bind((source, 0))
        try:
            peer.connect(("127.0.0.1", port))
        except OSError as error:
            print("demo: touching honey port %d failed: %s" % (port, error), flush=True)


def touch_command(source, port):
    """A shell command that touches 127.0.0.1:`port` from `source` with
    python3 alone (the demo's set-up installs it; netcat it does not)."""
    return ("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", %d),"
            " source_address=(\"%s\", 0)).close()'" % (port, source))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[-1])
    agent_pid, tip_address, honey_source = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((tip_address, 0))
    listener.listen(1)
    outbound = socket.create_connection(listener.getsockname())
    inbound, _ = listener.accept()

    ports = wait_for_honey_ports(agent_pid)
    if not ports:
        print("demo: the agent opened no honey port on 127.0.0.1", flush=True)
    else:
        print("Demo: besides heartbeats, informers and a settings change, watch for a honey-port cue,"
              " Facility(qor.Honeyport.ConnectionAttempt.Aggregation): %s touches each honey port"
              " (127.0.0.1 ports %s) now, and attempts are reported every 10 s; touch one yourself:"
              " %s. And for a process-branch cue, Facility(qor.Auditing.ProcessBranch):"
              " a child of run-agent.sh holds a connection to %s, which the demo tip set lists, and"
              " connections are audited every 15 s. Cues are posted one every 3 s: both show within a minute."
              % (honey_source, " ".join(map(str, ports)), touch_command(honey_source, ports[0]), tip_address),
              flush=True)
        for port in ports:
            touch(honey_source, port)

    # Hold the tip-set connection for as long as the agent runs.
    while True:
        try:
            os.kill(agent_pid, 0)
        except OSError:
            break
        time.sleep(0.5)
    for sock in (outbound, inbound, listener):
        sock.close()


if __name__ == "__main__":
    main()
