#!/usr/bin/env python3
"""A management console for the agent's tests: it speaks the console protocol over UDP and checks
the agent's answers against a table of cases. It prints READY once it listens, then PASS, or FAIL
with the reason; the exit status is 0 only for PASS.

With --steps FILE it greets the agent and then works through a script (JSON, a list of steps, each
a list): ["send", text], ["expect", pattern, seconds], where the pattern is a shell-style pattern
of the whole answer, ["upload", file] (connects to the agent's transfer port and sends the file),
["download", file] (connects and keeps the document whose size the last answer gave)."""

import argparse
import fnmatch
import json
import socket
import sys
import time

CONSOLE_PORT = 58081
AGENT_PORT = 58083
TRANSFER_PORT = 58085
WAIT = 10.0


class Failure(Exception):
    pass


class Console:
    def __init__(self, console_ip, other_ip, agent_ip):
        self.agent = (agent_ip, AGENT_PORT)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((console_ip, CONSOLE_PORT))
        self.sock.settimeout(WAIT)
        self.other = None
        if other_ip:
            self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.other.bind((other_ip, 0))

    def send(self, text, from_other=False, nul=True):
        data = text.encode("ascii") + (b"\0" if nul else b"")
        (self.other if from_other else self.sock).sendto(data, self.agent)

    def receive(self, wait=WAIT):
        self.sock.settimeout(wait)
        try:
            data, sender = self.sock.recvfrom(4096)
        except socket.timeout:
            raise Failure("no answer within %.0f s" % wait)
        if sender != self.agent:
            raise Failure("answer from %s:%d, not from the agent's port" % sender)
        if not data.endswith(b"\0") or b"\0" in data[:-1]:
            raise Failure("datagram %r does not end with exactly one NUL" % data)
        return data[:-1].decode("ascii")

    def expect(self, *answers):
        for answer in answers:
            got = self.receive()
            if got != answer:
                raise Failure("expected %s, got %s" % (answer, got))


def run_protocol(console, mac):
    hello = "<99|31|0|%s|%s>" % (mac, mac)
    console.expect("<100|30>")
    console.send("<100|1>")
    console.expect(hello)
    console.send("<99|1>")

    pad = lambda total, head: head + "x" * (total - len(head) - 2) + ">"  # total bytes with the NUL
    cases = [
        # (what the console sends, from the other address, answers expected, acknowledgement to send)
        ("<5|8>", False, ["<5|1>", "<5|34|1>"], "<5|1>"),
        ("<5|8>", False, ["<5|1|5>"], None),
        ("<3|8>", False, ["<3|1|5>"], None),
        # Not served: another sender, a text cut short, a datagram that fills the agent's buffer.
        ("<6|8>", True, [], None),
        ("<6|8", False, [], None),
        (pad(2048, "<6|8|"), False, [], None),
        # Had any of those been served, id 6 would now get a repeat notice.
        ("<6|8>", False, ["<6|1>", "<6|34|1>"], "<6|1>"),
        (pad(2047, "<7|8|"), False, ["<7|1>", "<7|34|1>"], "<7|1>"),
        ("<0|8>", False, [], None),
        ("<101|8>", False, [], None),
        ("<8||2>", False, ["<8|1>", hello], "<99|1>"),
        ("<2|8>", False, ["<2|1>", "<2|34|1>"], "<2|1>"),
        ("<3|77>", False, ["<3|1>"], None),
    ]
    for text, from_other, answers, ack in cases:
        console.send(text, from_other)
        try:
            console.expect(*answers)
        except Failure as f:
            raise Failure("%s: %s" % (text[:20], f))
        if ack:
            console.send(ack)


def connect_transfer(agent_ip):
    """The agent listens once it has answered; it may take a moment."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return socket.create_connection((agent_ip, TRANSFER_PORT), timeout=WAIT)
        except OSError:
            if time.monotonic() > deadline:
                raise Failure("the agent's transfer port does not accept")
            time.sleep(0.05)


def run_steps(console, agent_ip, steps):
    console.expect("<100|30>")
    console.send("<100|1>")
    hello = console.receive()
    if not fnmatch.fnmatchcase(hello, "<99|31|*|*|*>"):
        raise Failure("expected the hello reply, got %s" % hello)
    console.send("<99|1>")
    last = ""
    for step in steps:
        kind = step[0]
        if kind == "send":
            console.send(step[1])
        elif kind == "expect":
            wait = step[2] if len(step) > 2 else WAIT
            # Stored answers come again every 5 s until acknowledged: repeats of the last are skipped.
            got = console.receive(wait)
            while got == last and not fnmatch.fnmatchcase(got, step[1]):
                got = console.receive(wait)
            if not fnmatch.fnmatchcase(got, step[1]):
                raise Failure("expected %s, got %s" % (step[1], got))
            last = got
        elif kind == "upload":
            with connect_transfer(agent_ip) as conn, open(step[1], "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    conn.sendall(chunk)
        elif kind == "download":
            size = int(last.strip("<>").split("|")[2])
            data = bytearray()
            with connect_transfer(agent_ip) as conn:
                while len(data) < size:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            if len(data) != size:
                raise Failure("document of %d bytes announced, %d received" % (size, len(data)))
            with open(step[1], "wb") as f:
                f.write(data)
        else:
            raise Failure("unknown step %s" % kind)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--console", required=True)
    p.add_argument("--agent", required=True)
    p.add_argument("--other")
    p.add_argument("--mac", help="the agent's MAC address text; without it only the reset is awaited")
    p.add_argument("--steps", help="a script of steps to work through after the greeting")
    a = p.parse_args()
    console = Console(a.console, a.other, a.agent)
    print("READY", flush=True)
    try:
        if a.steps:
            with open(a.steps) as f:
                run_steps(console, a.agent, json.load(f))
        elif a.mac:
            run_protocol(console, a.mac)
        else:
            console.expect("<100|30>")
    except Failure as f:
        print("FAIL", f, flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
