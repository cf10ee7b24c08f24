"""Hostile clients against the refusal dialogue, over TCP on 127.0.0.1.

Each test plays the super-server: it accepts one connection, starts the gate from
$KELVARN with the connected socket as standard input and output, and then plays a
client that misbehaves: silent, trickling, flooding, sending NUL bytes, vanishing,
or talking on after QUIT. The gate must end the way the dialogue says, with the
exact bytes on the socket and on standard error, and without spending CPU time or
memory on the client's behalf: its resource use comes from wait4.

No test asserts how long anything takes on the clock. Waits are bounded (WAIT) only
so that a gate that never ends fails the test instead of hanging it.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import ACK, BYE, GREETING, built, refusal
from mapfixture import write_map
from sockio import receive_at_least

KELVARN = built("KELVARN")

WAIT = 60  # upper bound, in seconds, of any single wait
LISTED = "192.0.2.7"
REFUSAL = refusal(LISTED)
# CPU seconds that the gate may use in any of these dialogues. Starting and
# answering take a few milliseconds (more under the sanitizers); a gate that spun
# on a closed connection or a flood would use seconds.
CPU_BUDGET = 1.0
# Peak memory that a 50 MB flood may add to that of a plain dialogue: the 64 KiB
# cap and a few copies of it. A sanitizer build keeps freed memory in quarantine,
# so there the figure is only reported.
FLOOD_RSS_BUDGET_KB = 4 * 1024
with open(KELVARN, "rb") as _f:
    SANITIZED = b"__asan_init" in _f.read()


@pytest.fixture
def maps(tmp_path):
    """A map directory whose one map lists LISTED, and its configuration."""
    d = tmp_path / "maps"
    d.mkdir()
    write_map(d / "listed", ["192.0.2.0/24"])
    (d / "cfg").write_bytes(b"listed\n")
    return d


class Gate:
    """One connection: the client's socket, and the gate started on the server's."""

    def __init__(self, maps, args=(), sigpipe=signal.SIG_DFL, peak_file=None):
        listener = socket.create_server(("127.0.0.1", 0))
        try:
            self.sock = socket.create_connection(listener.getsockname(), timeout=WAIT)
            conn, _ = listener.accept()
        finally:
            listener.close()
        self.sock.settimeout(None)
        self.client_addr, self.gate_addr = self.sock.getsockname(), conn.getsockname()
        argv = ["kelvarn", "-d", str(maps), "-f", "cfg"] + list(args) + ["--", "false"]
        # A child of this test starts with the test's own peak memory as its peak;
        # GNU time, small itself, starts the gate when its peak is wanted.
        if peak_file:
            argv = ["/usr/bin/time", "-f", "%M", "-o", str(peak_file), KELVARN] + argv[1:]
        self.peak_file = peak_file
        with conn:
            self.proc = subprocess.Popen(
                argv,
                executable=argv[0] if peak_file else KELVARN,
                env={"PATH": "/usr/bin:/bin", "TCPREMOTEIP": LISTED},
                stdin=conn, stdout=conn, stderr=subprocess.PIPE,
                preexec_fn=lambda: signal.signal(signal.SIGPIPE, sigpipe),
            )
        self.received = b""
        self.ended = None

    def recv_until_closed(self):
        """Everything the gate still sends, up to the end of the connection."""
        deadline = time.monotonic() + WAIT
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "the connection was never closed"
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return self.received
            if not chunk:
                return self.received
            self.received += chunk

    def expect(self, data):
        """Waits until exactly data has arrived."""
        got = receive_at_least(self.sock, self.received, len(data), WAIT)
        assert got == data
        self.received = b""

    def running(self):
        return self.wait(block=False) is None

    def wait(self, block=True):
        """Reaps the gate: (status, stderr, cpu seconds, peak rss in KiB), or None
        while it still runs and block is false."""
        if self.ended is not None:
            return self.ended
        deadline = time.monotonic() + WAIT
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if not block:
                return None
            if time.monotonic() > deadline:
                self.stop()
                pytest.fail("the gate did not end")
            time.sleep(0.01)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        self.ended = (self.proc.returncode, err, usage.ru_utime + usage.ru_stime,
                      usage.ru_maxrss)
        return self.ended

    def peak_kib(self):
        """The gate's peak resident memory, as GNU time saw it."""
        return int(self.peak_file.read_text().split()[-1])

    def log(self, *messages):
        pid = self.proc.pid
        if self.peak_file:
            # The gate is the child of GNU time: its pid is in its first log line.
            pid = int(self.ended[1].split(b"[", 1)[1].split(b"]", 1)[0])
            assert pid != self.proc.pid
        return b"".join(b"kelvarn[%d]: %s\n" % (pid, m) for m in messages)

    def stop(self):
        """Kills and reaps a gate that is still running."""
        if self.ended is None:
            self.proc.kill()
            os.wait4(self.proc.pid, 0)
            self.proc.returncode = -signal.SIGKILL
            self.ended = (self.proc.returncode, b"", 0.0, 0)
            self.proc.stderr.close()

    def close(self):
        self.sock.close()
        self.stop()


@pytest.fixture
def gate(maps):
    started = []

    def start(args=(), sigpipe=signal.SIG_DFL, peak_file=None):
        g = Gate(maps, args, sigpipe, peak_file)
        started.append(g)
        return g

    yield start
    for g in started:
        g.close()


def send_until_refused(sock, data, total):
    """Sends data repeatedly until total bytes went out, the peer is gone, or WAIT
    seconds have passed; returns how many bytes went out."""
    sent = 0
    deadline = time.monotonic() + WAIT
    while sent < total:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        _, ready, _ = select.select([], [sock], [], left)
        if not ready:
            continue
        try:
            sent += sock.send(data[: total - sent], socket.MSG_DONTWAIT)
        except BlockingIOError:
            continue
        except (BrokenPipeError, ConnectionResetError):
            break
    return sent


# ---------------------------------------------------------------------------
# The time limit holds for the whole dialogue


def test_silent_client_is_cut_off_at_the_time_limit(gate):
    started = time.monotonic()
    g = gate(["-t", "2"])
    g.expect(GREETING)
    # The client stays connected and says nothing: only the alarm ends the gate.
    assert g.recv_until_closed() == b""
    status, err, cpu, _ = g.wait()
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed"))
    # The alarm cannot fire before its time (a lower bound, not a deadline).
    assert time.monotonic() - started >= 2
    assert cpu < CPU_BUDGET


def test_one_byte_a_second_is_cut_off_at_the_time_limit(gate):
    """Each byte comes well inside the time limit; a limit that started again with
    every read would let this client talk for as long as it liked."""
    g = gate(["-t", "6"])
    g.expect(GREETING)
    g.sock.sendall(b"HELO x\r\n")
    g.expect(ACK)
    # A line every five seconds, inside the limit of six: neither a limit per read
    # nor one per line would ever end this dialogue.
    trickle = b"NOOP\n" * 6
    sent = 0
    while sent < len(trickle) and g.running():
        try:
            g.sock.send(trickle[sent: sent + 1])
        except (BrokenPipeError, ConnectionResetError):
            break
        sent += 1
        time.sleep(1)
    rest = g.recv_until_closed()
    status, err, cpu, _ = g.wait()
    # The gate ended while the client still had bytes to send.
    assert sent < len(trickle)
    # Whatever complete lines arrived in time were answered, nothing else.
    assert rest == ACK * rest.count(ACK) and rest.count(ACK) <= sent // 5
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed"))
    assert cpu < CPU_BUDGET


# ---------------------------------------------------------------------------
# Floods


def test_plain_dialogue_and_a_50MB_flood_without_line_feed(gate, tmp_path):
    """50 MB without a line feed ends at the 64 KiB cap. The peak memory of that
    gate is compared with the peak of a gate that holds a short dialogue."""
    g = gate(["-t", "600"], peak_file=tmp_path / "plain.peak")
    g.expect(GREETING)
    g.sock.sendall(b"HELO x\r\nQUIT\r\n")
    assert g.recv_until_closed() == ACK + BYE
    assert g.wait()[0] == 0
    plain = g.peak_kib()

    g = gate(["-t", "600"], peak_file=tmp_path / "flood.peak")
    g.expect(GREETING)
    total = 50 * 1000 * 1000
    sent = send_until_refused(g.sock, b"A" * (1 << 20), total)
    assert g.recv_until_closed() == b""
    status, err, cpu, _ = g.wait()
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed",
                                      b"line too long"))
    # It stopped reading at the cap: most of the flood never left the client.
    assert sent < total
    assert cpu < CPU_BUDGET
    flood = g.peak_kib()
    print(f"\npeak rss: plain dialogue {plain} KiB, 50 MB flood {flood} KiB "
          f"({sent} bytes taken by the socket before the gate closed it)")
    if not SANITIZED:
        assert flood - plain < FLOOD_RSS_BUDGET_KB


def test_many_lines_in_one_burst_are_answered_in_order(gate):
    g = gate()
    g.expect(GREETING)
    commands = (b"NOOP\r\n" + b"RCPT TO:<a@example.org>\r\n") * 2000 + b"QUIT\r\n"
    g.sock.sendall(commands)
    assert g.recv_until_closed() == (ACK + REFUSAL) * 2000 + BYE
    status, err, cpu, _ = g.wait()
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed"))
    assert cpu < CPU_BUDGET


# ---------------------------------------------------------------------------
# NUL bytes: a NUL ends the text of its read; one at the start of a read with
# nothing pending ends the dialogue.


@pytest.mark.parametrize(
    "writes, replies, messages",
    [
        pytest.param([b"\0HELO x\r\n"], [b""], [b"asprintf failed"], id="first-byte"),
        pytest.param([b"HELO x\r\n\0QUIT\r\n", b"NOOP\r\n", b"QUIT\r\n"], [ACK, ACK, BYE], [],
                     id="after-a-line"),
        pytest.param([b"NO\0junk\r\n", b"OP\r\n", b"QUIT\r\n"], [b"", ACK, BYE], [],
                     id="inside-a-command"),
        pytest.param([b"HELO x\r\n" + b"\0" * 10000], [ACK], [b"asprintf failed"],
                     id="10000-after-a-line"),
        pytest.param([b"\0" * 100000], [b""], [b"asprintf failed"], id="100000-alone"),
    ],
)
def test_nul_bytes(gate, writes, replies, messages):
    g = gate()
    g.expect(GREETING)
    for data, reply in zip(writes[:-1], replies[:-1]):
        g.sock.sendall(data)
        g.expect(reply)
        if not reply:
            # Nothing comes back: wait until the gate has taken the bytes.
            deadline = time.monotonic() + WAIT
            while unread(g) and time.monotonic() < deadline:
                time.sleep(0.01)
    send_until_refused(g.sock, writes[-1], len(writes[-1]))
    assert g.recv_until_closed() == replies[-1]
    status, err, cpu, _ = g.wait()
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed", *messages))
    assert cpu < CPU_BUDGET


def unread(g):
    """Bytes that the client sent and the gate has not read yet: the receive queue
    of the gate's socket, from /proc/net/tcp."""
    def hexaddr(addr):
        host, port = addr
        return "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), "little"), port)

    local, remote = hexaddr(g.gate_addr), hexaddr(g.client_addr)
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1] == local and fields[2] == remote:
                return int(fields[4].split(":")[1], 16)
    return 0


# ---------------------------------------------------------------------------
# A client that goes away mid-dialogue: the gate ends at once, without spinning.


@pytest.mark.parametrize("before", [b"", b"HELO x\r\n", b"HEL"], ids=["silent", "after-a-line",
                                                                   "mid-line"])
@pytest.mark.parametrize("how", ["close", "reset"])
def test_client_that_goes_away(gate, before, how):
    # A time limit of an hour: only the client's going away can end the gate in time.
    g = gate(["-t", "3600"])
    g.expect(GREETING)
    if before:
        g.sock.sendall(before)
        if before.endswith(b"\n"):
            g.expect(ACK)
    if how == "reset":
        g.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    g.sock.close()
    status, err, cpu, _ = g.wait()
    messages = [LISTED.encode(), b"found on list listed"]
    if how == "reset":
        # A reset may reach the gate as a failed read or as the end of input.
        reset = g.log(*messages, b"read(): Connection reset by peer")
        assert (status, err) in [(0, reset), (0, g.log(*messages))]
    else:
        assert (status, err) == (0, g.log(*messages))
    assert cpu < CPU_BUDGET


@pytest.mark.parametrize("sigpipe", [signal.SIG_DFL, signal.SIG_IGN], ids=["default", "ignored"])
def test_client_that_resets_with_replies_owed(gate, sigpipe):
    """The client sends many commands and resets the connection without reading the
    replies. With the broken-pipe signal at its default the gate may die of it; with
    it ignored the gate's writes fail and it ends at its next read. Either way it
    ends at once."""
    g = gate(["-t", "3600"], sigpipe=sigpipe)
    g.expect(GREETING)
    g.sock.sendall(b"RCPT TO:<a@example.org>\r\n" * 4000)
    g.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    g.sock.close()
    status, err, cpu, _ = g.wait()
    allowed = [0] if sigpipe == signal.SIG_IGN else [0, -signal.SIGPIPE]
    assert status in allowed
    assert err.startswith(g.log(LISTED.encode(), b"found on list listed"))
    assert cpu < CPU_BUDGET


# ---------------------------------------------------------------------------
# A client that keeps sending after QUIT


@pytest.mark.parametrize(
    "after",
    [
        pytest.param(b"NOOP\r\nHELO x\r\nRCPT TO:<a>\r\n", id="commands-in-the-same-write"),
        pytest.param(b"A" * (4 << 20), id="4MB-in-the-same-write"),
    ],
)
def test_client_that_talks_on_after_quit(gate, after):
    g = gate()
    g.expect(GREETING)
    g.sock.sendall(b"HELO x\r\n")
    g.expect(ACK)
    send_until_refused(g.sock, b"QUIT\r\n" + after, 6 + len(after))
    assert g.recv_until_closed() == BYE
    status, err, cpu, _ = g.wait()
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed"))
    assert cpu < CPU_BUDGET


def test_client_that_keeps_writing_after_the_goodbye(gate):
    g = gate()
    g.expect(GREETING)
    g.sock.sendall(b"QUIT\r\n")
    g.expect(BYE)
    # Writes go on after the goodbye until the connection is gone (bounded).
    for _ in range(10000):
        try:
            g.sock.send(b"NOOP\r\n")
        except (BrokenPipeError, ConnectionResetError):
            break
        if not g.running():
            break
    assert g.recv_until_closed() == b""
    status, err, cpu, _ = g.wait()
    assert (status, err) == (0, g.log(LISTED.encode(), b"found on list listed"))
    assert cpu < CPU_BUDGET


if __name__ == "__main__":
    sys.exit(pytest.main([__file__] + sys.argv[1:]))
