"""The pregreet test (-g SECS), the gate driven as a process on a Unix socket.

The gate writes "220-kelvarn" and waits without reading: a client that talks in that
time is refused as a listed client is (its greeting completes the multi-line reply), one
that hangs up ends the connection quietly, and one that waits gets the real server on a
connection nothing was read from. The binary comes from $KELVARN.
"""
import json
import socket
import subprocess

import pytest

from conftest import ACK, BYE, GREETING, built, refusal
from mapfixture import write_map
from sockio import receive_at_least

KELVARN = built("KELVARN")
WAIT = 30
WAITMSG = b"220-kelvarn\r\n"

CLEAN = "203.0.113.5"
LISTED = "192.0.2.7"

# The real server: greets, then reports the first line it read and its environment.
SERVER = r"""
import json, os, sys
os.write(1, b"220 real server\r\n")
line = b""
while not line.endswith(b"\n"):
    piece = os.read(0, 1)
    if not piece:
        break
    line += piece
env = {k: v for k, v in os.environ.items() if k in ("KELVARNLISTED", "TCPREMOTEIP")}
os.write(1, json.dumps({"first": line.decode("latin-1"), "env": env}).encode() + b"\n")
"""


@pytest.fixture
def world(tmp_path):
    maps = tmp_path / "maps"
    maps.mkdir()
    write_map(maps / "listA", ["192.0.2.0/24"])
    (maps / "cfg").write_bytes(b"listA\n")
    server = tmp_path / "server.py"
    server.write_text(SERVER)
    return {"maps": maps, "server": server}


class Gate:
    """The gate on one end of a socket pair; the test holds the client's end."""

    def __init__(self, world, options, remote=CLEAN, env=None):
        self.sock, theirs = socket.socketpair()
        full_env = {"PATH": "/usr/bin:/bin", **(env or {})}
        if remote is not None:
            full_env["TCPREMOTEIP"] = remote
        self.proc = subprocess.Popen(
            [KELVARN, "-d", str(world["maps"]), "-f", "cfg", *options, "--",
             "/usr/bin/python3", str(world["server"])],
            stdin=theirs, stdout=theirs, stderr=subprocess.PIPE, env=full_env)
        theirs.close()
        self.got = b""

    def expect(self, want):
        """Reads until want has come after what was read before; fails on anything else."""
        self.got = receive_at_least(self.sock, self.got, len(want), WAIT)
        assert self.got[:len(want)] == want
        self.got = self.got[len(want):]

    def rest(self):
        """Everything until the gate, or what it became, closes the connection."""
        self.sock.settimeout(WAIT)
        while True:
            piece = self.sock.recv(4096)
            if not piece:
                break
            self.got += piece
        out, self.got = self.got, b""
        return out

    def finish(self):
        """Closes the client's end; the exit status and the log lines' messages (other
        lines as they are)."""
        self.sock.close()
        status = self.proc.wait(timeout=WAIT)
        err = self.proc.stderr.read().decode("latin-1")
        self.proc.stderr.close()
        return status, [l.split("]: ", 1)[1] if l.startswith("kelvarn[") else l
                        for l in err.splitlines()]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def gate(world):
    started = []

    def start(options, **kw):
        g = Gate(world, options, **kw)
        started.append(g)
        return g

    yield start
    for g in started:
        g.kill()


def server_report(g):
    """What the real server reported, after its greeting."""
    g.expect(b"220 real server\r\n")
    return json.loads(g.rest())


# The gate's options, the remote, RZIDERUZ (None: unset), what the client sends once it
# has the 220- line, and the log lines with -L (the test also checks them without -L).
WAITERS = {
    "clean client": (("-g", "1"), CLEAN, None, [CLEAN, f"verdict pass reason=clean ip={CLEAN}"]),
    "no wait at all (-g 0)": (("-g", "0"), CLEAN, None, [CLEAN, f"verdict pass reason=clean ip={CLEAN}"]),
    "IPv6 client the gate does not look up": (
        ("-g", "1"), "2001:db8::1", None,
        ["invalid IP address", "verdict pass reason=not-looked-up ip=2001:db8::1"]),
    "the search failed": (("-g", "1", "-f", "nope"), CLEAN, None, [
        CLEAN, "unable to open config file", f"verdict pass reason=search-failed ip={CLEAN}"]),
}


@pytest.mark.parametrize("verdicts", [False, True])
@pytest.mark.parametrize("case", WAITERS.keys())
def test_a_client_that_waits_gets_the_real_server_untouched(gate, case, verdicts):
    options, remote, _, lines = WAITERS[case]
    g = gate((["-L"] if verdicts else []) + list(options), remote=remote)
    g.expect(WAITMSG)
    # A conforming client waits for the last line of the greeting: the real server's.
    g.expect(b"220 real server\r\n")
    g.sock.sendall(b"EHLO client.example\r\n")
    report = json.loads(g.rest())
    assert report["first"] == "EHLO client.example\r\n"
    assert "KELVARNLISTED" not in report["env"]
    status, log = g.finish()
    assert status == 0
    assert log == (lines if verdicts else [l for l in lines if not l.startswith("verdict")])


# When the client talks: at once (before the gate runs) or after the 220- line.
TALK = {"at once": True, "after the 220- line": False}


@pytest.mark.parametrize("remote", [CLEAN, "2001:db8::1"])
@pytest.mark.parametrize("when", TALK.keys())
def test_a_pregreeter_is_refused(world, gate, when, remote):
    g = gate(["-L", "-g", "30"], remote=remote)
    if TALK[when]:
        g.sock.sendall(b"EHLO early.example\r\n")
    g.expect(WAITMSG)
    if not TALK[when]:
        g.sock.sendall(b"EHLO early.example\r\n")
    # The dialogue's greeting completes the reply; the early command is answered in it.
    g.expect(GREETING + ACK)
    g.sock.sendall(b"MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nQUIT\r\n")
    g.expect(ACK + refusal(remote) + BYE)
    assert g.rest() == b""
    status, log = g.finish()
    head = [remote] if remote == CLEAN else ["invalid IP address"]
    assert status == 0
    assert log == head + ["talked before the greeting", f"verdict refuse reason=pregreet ip={remote}",
                          "smtp cmd=MAIL arg=FROM:<a@example.org>", "smtp cmd=RCPT arg=TO:<b@example.net>",
                          "smtp-end end=quit mail=1 rcpt=1 commands=4"]


@pytest.mark.parametrize("options, listed, lines", [
    (("-l",), None, ["talked before the greeting"]),
    (("-l", "-e", "-L"), "pregreet", ["talked before the greeting",
                                      f"verdict would-refuse reason=pregreet ip={CLEAN}"]),
])
def test_log_only_hands_a_pregreeter_on_with_its_bytes(gate, options, listed, lines):
    g = gate(["-g", "30", *options])
    g.sock.sendall(b"EHLO early.example\r\n")
    g.expect(WAITMSG)
    report = server_report(g)
    # Nothing was read: the real server reads the early command itself.
    assert report["first"] == "EHLO early.example\r\n"
    assert report["env"].get("KELVARNLISTED") == listed
    assert g.finish() == (0, [CLEAN] + lines)


@pytest.mark.parametrize("config", [b"listA\n", b"sub\nlistA\n"], ids=["maps", "a map that fails"])
def test_a_client_that_hangs_up_ends_the_connection_quietly(world, gate, config):
    # A configuration line naming a directory leaves the mapping failure's line on
    # standard output; a client that has gone is not sent it.
    (world["maps"] / "sub").mkdir()
    (world["maps"] / "cfg").write_bytes(config)
    g = gate(["-g", "30"])
    g.expect(WAITMSG)
    g.sock.shutdown(socket.SHUT_WR)
    # No real server: the connection ends with nothing more, and no line is logged.
    assert g.rest() == b""
    status, lines = g.finish()
    assert (status, [l for l in lines if not l.startswith("mmap()")]) == (0, [CLEAN])


# Clients the test is not made for: the options, remote, environment, what they get first.
NOT_TESTED = {
    "a listed client": ((), LISTED, {}, GREETING),
    "a rule that refuses": ((), CLEAN, {"RZIDERUZ": "x"}, GREETING),
    "a rule that lets through": ((), LISTED, {"RZIDERUZ": ""}, b"220 real server\r\n"),
    "a listed client in log-only mode": (("-l",), LISTED, {}, b"220 real server\r\n"),
    "no address": ((), None, {}, b"220 real server\r\n"),
    "a negative wait": (("-g", "-1"), CLEAN, {}, b"220 real server\r\n"),
}


@pytest.mark.parametrize("case", NOT_TESTED.keys())
def test_clients_the_test_is_not_made_for(gate, case):
    options, remote, env, first = NOT_TESTED[case]
    extra = [] if "-g" in options else ["-g", "30"]
    g = gate([*extra, *options], remote=remote, env=env)
    g.expect(first)
    g.sock.sendall(b"QUIT\r\n")
    g.rest()
    assert g.finish()[0] == 0


def test_g_without_a_value_is_a_usage_error():
    proc = subprocess.run([KELVARN, "/bin/true", "-g"], capture_output=True, timeout=WAIT,
                          env={"PATH": "/usr/bin:/bin"})
    assert proc.returncode == 1
    assert proc.stderr.startswith(KELVARN.encode() + b": option requires an argument -- g\nUsage: ")
