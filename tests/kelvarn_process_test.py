"""Whole-process tests of the gate: the built binary driven as a process.

They check the command line and exit statuses, the environment, the configuration
search, the hand-off to the child command and the refusal dialogue, by the exact
bytes on standard output and standard error. The binary comes from $KELVARN.
"""
import errno
import fcntl
import json
import os
import pathlib
import platform
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import types

import pytest

from conftest import ACK, BYE, GREETING, built, refusal
from mapfixture import map_bytes, write_map
from sockio import receive_at_least

KELVARN = built("KELVARN")

WAIT = 30  # upper bound, in seconds, of any single wait on the gate

USAGE = b"Usage: kelvarn [-d <dir>][-f <config>][-l][-r][-t <secs>][-v] <prog> [args]\n"
VERSION = b"$Id: kelvarn,v 1.7 2004/09/28 22:16:42 dorran Exp $\n"

LISTED = "192.0.2.7"  # on listA and listB
ONLY_A = "192.0.2.8"  # on listA only
CLEAN = "203.0.113.5"  # on no list


# A child command that reports, as JSON on standard output, what it was given.
RECORDER = r"""#!/usr/bin/python3
import json, os, sys
def cwd():
    try:
        return os.getcwd()
    except OSError:
        return None
with open("/proc/self/environ", "rb") as f:
    env = [e.decode("latin-1") for e in f.read().split(b"\0") if e]
with open("/proc/self/status") as f:
    sigblk = [l.split()[1] for l in f if l.startswith("SigBlk:")][0]
fds = {}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass
rec = {
    "argv0": sys.argv[0],
    "argv": sys.argv[1:],
    "pid": os.getpid(),
    "cwd": cwd(),
    "env": env,
    "fds": fds,
    "sigblk": sigblk,
    "stdin_offset": os.lseek(0, 0, os.SEEK_CUR),
    "first_line": sys.stdin.buffer.readline().decode("latin-1"),
}
sys.stdout.write(json.dumps(rec))
"""


class Raw(str):
    """A line on standard error that is not one of the gate's own log lines."""


def line(pid, message):
    if isinstance(message, Raw):
        return message.encode("latin-1") + b"\n"
    return b"kelvarn[%d]: %s\n" % (pid, message.encode("latin-1"))


class Run:
    """The outcome of one run of the gate."""

    def __init__(self, pid, status, out, err, stdin_offset):
        self.pid, self.status, self.out, self.err = pid, status, out, err
        self.stdin_offset = stdin_offset

    def log(self, *messages):
        """The exact standard error of this process for the given log messages."""
        return b"".join(line(self.pid, m) for m in messages)

    def record(self):
        """What the recorder child reported (the run must have handed off to it)."""
        return json.loads(self.out)


@pytest.fixture
def world(tmp_path):
    """A map directory with three maps, a bin directory with the recorder, and a
    separate working directory to start the gate in."""
    maps = tmp_path / "maps"
    maps.mkdir()
    write_map(maps / "listA", ["192.0.2.0/24", "10.0.0.0/8"])
    write_map(maps / "listB", [LISTED + "/32"])
    write_map(maps / "clean", ["198.51.100.0/24"])
    (maps / "sub").mkdir()
    (maps / "cfg").write_bytes(b"listA\n")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    recorder = bindir / "recorder"
    recorder.write_text(RECORDER)
    recorder.chmod(0o755)
    start = tmp_path / "start"
    start.mkdir()

    return types.SimpleNamespace(
        tmp=tmp_path, maps=maps, bin=bindir, start=start,
        env={"PATH": f"{bindir}:/usr/bin:/bin"},
        opts=["-d", str(maps), "-f", "cfg"],
    )


def blocking(signals):
    """A preexec_fn that starts the gate with signals blocked, as a super-server or
    supervisor that blocks them passes its mask on."""
    if not signals:
        return None
    return lambda: signal.pthread_sigmask(signal.SIG_BLOCK, signals)


def mask_of(text):
    """The signal numbers of a SigBlk mask from /proc/PID/status."""
    bits = int(text, 16)
    return {n for n in range(1, 65) if bits >> (n - 1) & 1}


def blocked_in(pid):
    with open(f"/proc/{pid}/status") as f:
        return mask_of([l.split()[1] for l in f if l.startswith("SigBlk:")][0])


def run(world, args, env=None, stdin=b"", argv0="kelvarn", cwd=None, stdin_fd=None, blocked=()):
    """Runs the gate to its end with stdin from a regular file holding the given bytes,
    so that the file offset afterwards tells how much the process read."""
    env = dict(world.env if env is None else env)
    path = world.tmp / "stdin"
    path.write_bytes(stdin)
    with open(path, "rb") as f:
        proc = subprocess.Popen(
            [argv0] + list(args),
            executable=KELVARN,
            env=env,
            cwd=str(cwd or world.start),
            stdin=f if stdin_fd is None else stdin_fd,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=blocking(blocked),
        )
        try:
            out, err = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            pytest.fail("the gate did not end")
        offset = os.lseek(f.fileno(), 0, os.SEEK_CUR)
    return Run(proc.pid, proc.returncode, out, err, offset)


def gate_env(world, **extra):
    env = dict(world.env)
    for key, value in extra.items():
        if value is not None:
            env[key] = value
    return env


def assert_handed_off(world, r, argv=None, first_line="QUIT\r\n"):
    """The recorder ran in place of the gate with its stdin, cwd and pid untouched."""
    assert r.status == 0, r.err
    rec = r.record()
    assert rec["pid"] == r.pid
    assert rec["cwd"] == str(world.start)
    assert rec["stdin_offset"] == 0
    assert rec["first_line"] == first_line
    if argv is not None:
        assert rec["argv"] == argv
    return rec


# ---------------------------------------------------------------------------
# Command line

DIAG_ARGV0 = "/opt/gate/kelvarn-under-test"


def invalid(letter):
    return f"{DIAG_ARGV0}: invalid option -- {letter}\n".encode() + USAGE


def needs_value(letter):
    return f"{DIAG_ARGV0}: option requires an argument -- {letter}\n".encode() + USAGE


@pytest.mark.parametrize(
    "args, status, err",
    [
        ([], 1, USAGE),
        (["-l", "-r", "-t", "5"], 1, USAGE),
        (["--"], 1, USAGE),
        (["-x", "prog"], 1, invalid("x")),
        (["prog", "-x"], 1, invalid("x")),
        (["-x", "-v", "prog"], 1, invalid("x")),
        (["-t"], 1, needs_value("t")),
        (["-d"], 1, needs_value("d")),
        (["-l", "-f"], 1, needs_value("f")),
        (["prog", "-t"], 1, needs_value("t")),
        (["-6"], 1, USAGE),
        (["-6", "-x", "prog"], 1, invalid("x")),
        (["-66", "-l", "--"], 1, USAGE),
        (["-v"], 0, VERSION),
        (["-6", "-v", "-x"], 0, VERSION),
        (["-v", "-x", "prog"], 0, VERSION),
        (["-l", "-v", "-q"], 0, VERSION),
        (["-t", "abc", "-v", "-t"], 0, VERSION),
        (["prog", "-v"], 0, VERSION),
        (["prog", "arg", "-v", "-x"], 0, VERSION),
    ],
)
def test_command_line_ends_before_any_decision(world, args, status, err):
    # No address is set: any of these that went on would log "TCPREMOTEIP not set".
    r = run(world, args, argv0=DIAG_ARGV0)
    assert (r.status, r.err, r.out) == (status, err, b"")
    assert r.stdin_offset == 0


def test_diagnostic_names_a_long_program_name_whole(world):
    argv0 = "/" + "d" * 2000 + "/kelvarn"
    r = run(world, ["-x", "prog"], argv0=argv0)
    assert (r.status, r.out) == (1, b"")
    assert r.err == f"{argv0}: invalid option -- x\n".encode() + USAGE


@pytest.mark.parametrize(
    "args, posix, remote, child_argv",
    [
        # Options after the child's name belong to the gate ...
        (["recorder", "-l", "x"], False, LISTED, ["x"]),
        (["recorder", "x", "-r", "y"], False, CLEAN, ["x", "y"]),
        # ... unless "--" or POSIXLY_CORRECT says where they stop.
        (["--", "recorder", "-l"], False, CLEAN, ["-l"]),
        (["recorder", "-l", "x"], True, CLEAN, ["-l", "x"]),
        (["recorder", "-v"], True, CLEAN, ["-v"]),
        (["--", "recorder", "--", "-t"], False, CLEAN, ["--", "-t"]),
    ],
)
def test_options_after_the_child_name(world, args, posix, remote, child_argv):
    env = gate_env(world, TCPREMOTEIP=remote, POSIXLY_CORRECT="1" if posix else None)
    r = run(world, world.opts + args, env=env, stdin=b"QUIT\r\n")
    assert_handed_off(world, r, argv=child_argv)
    found = ["found on list listA"] if remote == LISTED else []
    assert r.err == r.log(remote, *found)


@pytest.mark.parametrize(
    "args, posix",
    [
        (["--", "recorder", "-l"], False),
        (["recorder", "-l"], True),
    ],
)
def test_child_options_do_not_reach_the_gate(world, args, posix):
    # The -l here is the child's, so a listed client is refused, not let through.
    env = gate_env(world, TCPREMOTEIP=LISTED, POSIXLY_CORRECT="1" if posix else None)
    r = run(world, world.opts + args, env=env, stdin=b"QUIT\r\n")
    assert (r.status, r.out) == (0, GREETING + BYE)
    assert r.err == r.log(LISTED, "found on list listA")


# ---------------------------------------------------------------------------
# Environment: TCPREMOTEIP and RZIDERUZ


@pytest.mark.parametrize(
    "remote, rzideruz, logonly, messages, refused",
    [
        (None, None, False, ["TCPREMOTEIP not set"], False),
        # Without an address neither the override nor the maps are consulted.
        (None, "refuse", False, ["TCPREMOTEIP not set"], False),
        ("", None, False, ["invalid IP address"], False),
        ("", "refuse", False, ["invalid IP address"], False),
        ("not-an-address", None, False, ["invalid IP address"], False),
        ("192.0.2.256", None, False, ["invalid IP address"], False),
        ("::1", None, False, ["invalid IP address"], False),
        ("::ffff:" + LISTED, None, False, ["invalid IP address"], False),
        ("2001:db8::7", "refuse", False, ["invalid IP address"], False),
        # The override: empty passes and any text refuses, without the maps.
        (LISTED, "", False, [LISTED], False),
        (CLEAN, "refuse", False, [CLEAN], True),
        (CLEAN, "0", False, [CLEAN], True),
        (LISTED, "refuse", True, [LISTED], False),
        (CLEAN, "", True, [CLEAN], False),
        # No override: the maps decide, and -l only logs.
        (LISTED, None, False, [LISTED, "found on list listA"], True),
        (LISTED, None, True, [LISTED, "found on list listA"], False),
        (CLEAN, None, False, [CLEAN], False),
        # Every form inet_aton takes is looked up; the text is logged as received.
        ("0300.0.2.7", None, False, ["0300.0.2.7", "found on list listA"], True),
        ("3221225991", None, False, ["3221225991", "found on list listA"], True),
        ("10.1", None, False, ["10.1", "found on list listA"], True),
        # Text after a blank is taken too, and a log line longer than any fixed
        # buffer still leaves whole.
        (LISTED + " " + "x" * 3000, None, False,
         [LISTED + " " + "x" * 3000, "found on list listA"], True),
    ],
)
def test_environment(world, remote, rzideruz, logonly, messages, refused):
    env = gate_env(world, TCPREMOTEIP=remote, RZIDERUZ=rzideruz)
    args = world.opts + (["-l"] if logonly else []) + ["--", "recorder", "arg"]
    r = run(world, args, env=env, stdin=b"QUIT\r\n")
    assert r.err == r.log(*messages)
    if refused:
        assert (r.status, r.out) == (0, GREETING + BYE)
    else:
        assert_handed_off(world, r, argv=["arg"])


# ---------------------------------------------------------------------------
# Configuration


def short_map():
    # First-level entry 192 points at a second-level table past the end of the file.
    data = bytearray(1024)
    data[4 * 192 : 4 * 192 + 4] = struct.pack("<i", 4096)
    return bytes(data)


MMAP_FAILED = Raw("mmap(): " + os.strerror(errno.ENODEV))


@pytest.mark.parametrize(
    "config, extra_files, messages, stdout_prefix",
    [
        (b"listA\n", {}, ["found on list listA"], b""),
        (b"listA", {}, ["found on list listA"], b""),
        (b"clean\nlistA", {}, ["found on list listA"], b""),
        (b"listA\r\n", {}, [], None),
        # Nothing is trimmed but the line feed: a carriage return is part of the name.
        (b"listA\r\n", {"listA\r": [LISTED]}, ["found on list listA\r"], b""),
        (b" listA\n", {}, [], None),
        (b"", {}, [], None),
        (b"\n\n", {}, [], None),
        (b"clean\n", {}, [], None),
        (b"missing\n\nlistA\n", {}, ["found on list listA"], b""),
        # A NUL byte ends the name.
        (b"listA\0junk\n", {}, ["found on list listA"], b""),
        # A line of more than 1023 characters is read as several names.
        pytest.param(b"x" * 1023 + b"listA\n", {}, ["found on list listA"], b"", id="1028-chars"),
        pytest.param(b"./" * 509 + b"listA\n", {}, ["found on list " + "./" * 509 + "listA"],
                     b"", id="1023-chars"),
        # Every listing map is logged, in the order of the configuration.
        (b"listA\nlistB\n", {}, ["found on list listA", "found on list listB"], b""),
        (b"listB\nclean\nlistA\n", {}, ["found on list listB", "found on list listA"], b""),
        (b"listA\nlistA\n", {}, ["found on list listA", "found on list listA"], b""),
        # A name that is a directory opens but cannot be mapped.
        (b"sub\nlistA\n", {}, [MMAP_FAILED, "found on list listA"], b"failed 1 my_mmap()\n"),
        (b"sub\n", {}, [MMAP_FAILED], None),
        # A map too short for what its entries name is a failed lookup, not a crash.
        (b"short\n", {"short": short_map()}, [], None),
        (b"short\nlistB\n", {"short": short_map()}, ["found on list listB"], b""),
        (b"../maps/listA\n", {}, ["found on list ../maps/listA"], b""),
    ],
)
def test_configuration_lines(world, config, extra_files, messages, stdout_prefix):
    for name, content in extra_files.items():
        data = content if isinstance(content, bytes) else map_bytes(content)
        (world.maps / name).write_bytes(data)
    (world.maps / "cfg").write_bytes(config)
    env = gate_env(world, TCPREMOTEIP=LISTED)
    r = run(world, world.opts + ["--", "recorder"], env=env, stdin=b"QUIT\r\n")
    assert r.err.decode("latin-1").startswith(f"kelvarn[{r.pid}]: ")
    assert r.err == r.log(LISTED, *messages)
    if stdout_prefix is None:
        assert_handed_off(world, r)
    else:
        assert (r.status, r.out) == (0, stdout_prefix + GREETING + BYE)


def test_configuration_line_naming_a_fifo_does_not_hold_the_gate(world):
    os.mkfifo(world.maps / "fifo")
    (world.maps / "cfg").write_bytes(b"fifo\nlistA\n")
    r = run(world, world.opts + ["--", "recorder"], env=gate_env(world, TCPREMOTEIP=LISTED),
            stdin=b"QUIT\r\n")
    assert r.err == r.log(LISTED, MMAP_FAILED, "found on list listA")
    assert (r.status, r.out) == (0, b"failed 1 my_mmap()\n" + GREETING + BYE)


def test_configuration_file_that_is_a_fifo_reads_as_empty(world):
    os.mkfifo(world.maps / "cfgfifo")
    args = ["-d", str(world.maps), "-f", "cfgfifo", "--", "recorder"]
    r = run(world, args, env=gate_env(world, TCPREMOTEIP=LISTED), stdin=b"QUIT\r\n")
    assert r.err == r.log(LISTED)
    assert_handed_off(world, r)


@pytest.mark.parametrize(
    "where, messages",
    [
        # A relative config is resolved in the map directory, not the working one.
        (lambda w: ["-d", str(w.maps), "-f", "cfg"], ["found on list listA"]),
        (lambda w: ["-d", str(w.maps), "-f", "./cfg"], ["found on list listA"]),
        (lambda w: ["-d", str(w.tmp), "-f", "maps/cfg"], []),
        (lambda w: ["-d", str(w.maps), "-f", "startcfg"], ["unable to open config file"]),
        # An absolute config anywhere; its names are still resolved in the map directory.
        (lambda w: ["-d", str(w.maps), "-f", str(w.start / "startcfg")], ["found on list listA"]),
        (lambda w: ["-d", str(w.maps), "-f", ""], ["unable to open config file"]),
        (lambda w: ["-d", str(w.maps), "-f", "nonexistent"], ["unable to open config file"]),
        (lambda w: ["-d", str(w.maps), "-f", "sub"], []),
        (lambda w: ["-d", "", "-f", "cfg"], ["invalid directory"]),
        (lambda w: ["-d", str(w.tmp / "nonexistent"), "-f", "cfg"], ["invalid directory"]),
        (lambda w: ["-d", str(w.maps / "listA"), "-f", "cfg"], ["invalid directory"]),
        # The default directory: absent on a test machine, and holding no listA if present.
        (lambda w: ["-f", str(w.maps / "cfg")],
         [] if os.path.isdir("/var/cache/skerrow") else ["invalid directory"]),
    ],
)
def test_map_directory_and_configuration_file(world, where, messages):
    (world.start / "startcfg").write_bytes(b"listA\n")
    args = where(world) + ["--", "recorder"]
    r = run(world, args, env=gate_env(world, TCPREMOTEIP=LISTED), stdin=b"QUIT\r\n")
    assert r.err == r.log(LISTED, *messages)
    if messages == ["found on list listA"]:
        assert (r.status, r.out) == (0, GREETING + BYE)
    else:
        # Whatever stops the search lets the client through, back in its own directory.
        assert_handed_off(world, r)


def test_unreadable_working_directory_lets_the_client_through(world):
    # The gate starts in a directory that is removed just before, so getcwd fails.
    gone = world.tmp / "gone"
    gone.mkdir()
    script = 'cd "$1" && rmdir "$1" && shift && exec "$@"'
    proc = subprocess.Popen(
        ["sh", "-c", script, "sh", str(gone), KELVARN] + world.opts + ["--", "recorder"],
        env=gate_env(world, TCPREMOTEIP=LISTED),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    out, err = proc.communicate(timeout=WAIT)
    r = Run(proc.pid, proc.returncode, out, err, None)
    assert r.err == r.log(LISTED, "unable to determine cwd")
    rec = r.record()
    assert (r.status, rec["pid"], rec["cwd"]) == (0, r.pid, None)


@pytest.fixture
def closed_ancestor():
    """A tree where the unprivileged user nobody can reach the maps and the recorder
    but not the start directory by name: start lies inside a directory that only
    root may search. The test's own tmp_path is root's alone, so the tree is made
    in a temporary directory of its own."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to start the gate as another user")
    top = pathlib.Path(tempfile.mkdtemp(prefix="kelvarn-closed-"))
    for up in top.parents:
        if not os.stat(up).st_mode & 0o001:
            shutil.rmtree(top)
            pytest.skip(f"{up} is closed to other users")
    maps = top / "maps"
    maps.mkdir()
    write_map(maps / "listA", ["192.0.2.0/24"])
    (maps / "cfg").write_bytes(b"listA\n")
    recorder = top / "recorder"
    recorder.write_text(RECORDER)
    start = top / "closed" / "start"
    start.mkdir(parents=True)
    for path in (top, maps, start):
        path.chmod(0o755)
    recorder.chmod(0o755)
    (top / "closed").chmod(0o700)
    yield types.SimpleNamespace(maps=maps, recorder=recorder, start=start)
    shutil.rmtree(top)


@pytest.mark.parametrize("remote, config", [
    (LISTED, b"listA\n"),
    (CLEAN, b"listA\n"),
    (CLEAN, b""),
    (CLEAN, None),
])
def test_child_starts_where_the_gate_did_though_its_path_is_closed(closed_ancestor, remote,
                                                                     config):
    # The gate runs as nobody, in log-only mode so that it always hands off.
    w = closed_ancestor
    if config is None:
        (w.maps / "cfg").unlink()
    else:
        (w.maps / "cfg").write_bytes(config)
    proc = subprocess.Popen(
        [KELVARN, "-l", "-d", str(w.maps), "-f", "cfg", "--", str(w.recorder)],
        env={"PATH": "/usr/bin:/bin", "TCPREMOTEIP": remote}, cwd=str(w.start),
        user=65534, group=65534, extra_groups=[],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    out, err = proc.communicate(timeout=WAIT)
    r = Run(proc.pid, proc.returncode, out, err, None)
    found = ["found on list listA"] if remote == LISTED and config else []
    if config is None:
        found = ["unable to open config file"]
    assert r.err == r.log(remote, *found)
    rec = r.record()
    assert (r.status, rec["pid"], rec["cwd"]) == (0, r.pid, str(w.start))


# ---------------------------------------------------------------------------
# IPv6 clients, looked up with -6

SIX = "2001:db8::7"  # in list6's IPv6 part
SIX_CLEAN = "2001:db8:1::7"  # in no map


def bad_trailer_map():
    """A map whose trailer claims one range more than its part holds."""
    data = bytearray(map_bytes([LISTED + "/32", "2001:db8::/32"]))
    data[-8:] = struct.pack("<Q", struct.unpack("<Q", bytes(data[-8:]))[0] + 1)
    return bytes(data)


# options, TCPREMOTEIP, RZIDERUZ, configuration, the log's messages, and the standard
# output of a refusal of "RCPT TO:<a>", "QUIT" (None: the client is handed off)
@pytest.mark.parametrize(
    "opts, remote, rzideruz, config, messages, out",
    [
        # IPv6 text is looked up in the maps' IPv6 parts, and named as received.
        (["-6"], SIX, None, b"listA\nlist6\n", [SIX, "found on list list6"],
         GREETING + refusal(SIX) + BYE),
        (["-6"], "2001:DB8:0::7", None, b"list6\n", ["2001:DB8:0::7", "found on list list6"],
         GREETING + refusal("2001:DB8:0::7") + BYE),
        (["-6"], SIX_CLEAN, None, b"listA\nlist6\n", [SIX_CLEAN], None),
        (["-6"], "::", None, b"list6\n", ["::"], None),
        # IPv4-mapped addresses are their IPv4 address, in the IPv4 structure.
        (["-6"], "::ffff:" + LISTED, None, b"list6\nlistA\n",
         ["::ffff:" + LISTED, "found on list listA"], GREETING + refusal("::ffff:" + LISTED) + BYE),
        (["-6"], "::ffff:c000:207", None, b"listA\n", ["::ffff:c000:207", "found on list listA"],
         GREETING + refusal("::ffff:c000:207") + BYE),
        (["-6"], "::ffff:198.51.100.9", None, b"list6\n",
         ["::ffff:198.51.100.9", "found on list list6"],
         GREETING + refusal("::ffff:198.51.100.9") + BYE),
        (["-6"], "::ffff:" + CLEAN, None, b"listA\nlist6\n", ["::ffff:" + CLEAN], None),
        # An IPv4-compatible address is an IPv6 address like any other.
        (["-6"], "::" + LISTED, None, b"listA\n", ["::" + LISTED], None),
        # IPv4 text is read as it always is.
        (["-6"], LISTED, None, b"listA\nlist6\n", [LISTED, "found on list listA"],
         GREETING + refusal(LISTED) + BYE),
        (["-6"], "10.1", None, b"listA\n", ["10.1", "found on list listA"],
         GREETING + refusal("10.1") + BYE),
        # Maps without an IPv6 part list no IPv6 address.
        (["-6"], SIX, None, b"listA\nlistB\nclean\n", [SIX], None),
        # Text that is neither family, or IPv6 with anything after it.
        (["-6"], "2001:db8::g", None, b"list6\n", ["invalid IP address"], None),
        (["-6"], "fe80::1%lo", None, b"list6\n", ["invalid IP address"], None),
        (["-6"], SIX + " extra", None, b"list6\n", ["invalid IP address"], None),
        (["-6"], "", "refuse", b"list6\n", ["invalid IP address"], None),
        # Without -6 nothing changes: IPv6 text is invalid, the client passes.
        ([], SIX, None, b"list6\n", ["invalid IP address"], None),
        ([], "::ffff:" + LISTED, "refuse", b"listA\n", ["invalid IP address"], None),
        # RZIDERUZ, -l, -r and -t as for IPv4.
        (["-6"], SIX, "", b"list6\n", [SIX], None),
        (["-6"], SIX_CLEAN, "refuse", b"list6\n", [SIX_CLEAN], GREETING + refusal(SIX_CLEAN) + BYE),
        (["-6", "-l"], SIX, "refuse", b"list6\n", [SIX], None),
        (["-6", "-l"], SIX, None, b"list6\n", [SIX, "found on list list6"], None),
        (["-r", "-6"], SIX, None, b"list6\n", [SIX, "found on list list6"],
         GREETING + refusal(SIX, "451") + BYE),
        (["-6", "-t", "0"], SIX, None, b"list6\n", [SIX, "found on list list6"], refusal(SIX)),
        # A map whose IPv6 part does not fit, a directory and a FIFO: passed over without
        # a word (an IPv4 lookup would report the failed mapping), later maps still asked.
        (["-6"], SIX, None, b"badtrailer\nsub\nfifo\nlist6\n", [SIX, "found on list list6"],
         GREETING + refusal(SIX) + BYE),
        (["-6"], "2001:db8::1", None, b"badtrailer\n", ["2001:db8::1"], None),
        # The same map's IPv4 structure still answers.
        (["-6"], LISTED, None, b"badtrailer\n", [LISTED, "found on list badtrailer"],
         GREETING + refusal(LISTED) + BYE),
    ],
)
def test_ipv6_clients(world, opts, remote, rzideruz, config, messages, out):
    write_map(world.maps / "list6", ["2001:db8::/48", "2001:db8:2::/64", "198.51.100.0/24"])
    (world.maps / "badtrailer").write_bytes(bad_trailer_map())
    os.mkfifo(world.maps / "fifo")
    (world.maps / "cfg").write_bytes(config)
    env = gate_env(world, TCPREMOTEIP=remote, RZIDERUZ=rzideruz)
    stdin = b"RCPT TO:<a>\r\nQUIT\r\n"
    r = run(world, world.opts + opts + ["--", "recorder", "arg"], env=env, stdin=stdin)
    assert r.err == r.log(*messages)
    if out is None:
        assert_handed_off(world, r, argv=["arg"], first_line="RCPT TO:<a>\r\n")
    else:
        assert (r.status, r.out) == (0, out)


# ---------------------------------------------------------------------------
# The hand-off


def test_hand_off_leaves_connection_environment_and_directory_untouched(world):
    env = {
        "PATH": world.env["PATH"],
        "TCPREMOTEIP": CLEAN,
        "TCPREMOTEPORT": "40000",
        "PROTO": "TCP",
        "ODD": "two words\tand a tab",
        "EMPTY": "",
    }
    args = world.opts + ["--", "recorder", "one", "-x", "two words", ""]
    r = run(world, args, env=env, stdin=b"FIRST LINE\r\nsecond\r\n")
    assert r.err == r.log(CLEAN)
    rec = assert_handed_off(world, r, argv=["one", "-x", "two words", ""], first_line="FIRST LINE\r\n")
    # Found on PATH, with the environment exactly as the super-server gave it.
    assert rec["argv0"] == str(world.bin / "recorder")
    assert sorted(rec["env"]) == sorted(f"{k}={v}" for k, v in env.items())
    # Neither the configuration nor a map is left open for the child.
    assert not [t for t in rec["fds"].values() if str(world.maps) in t]
    # The child read only its first line of the stdin file (buffered reads aside).
    assert r.stdin_offset > 0


@pytest.mark.parametrize("remote, logonly", [(CLEAN, False), (LISTED, True)])
@pytest.mark.parametrize("blocked", [
    [],
    [signal.SIGBUS],
    [signal.SIGALRM, signal.SIGBUS, signal.SIGPIPE, signal.SIGCHLD],
])
def test_hand_off_passes_on_the_signal_mask_the_gate_was_started_with(world, remote, logonly,
                                                                     blocked):
    env = gate_env(world, TCPREMOTEIP=remote)
    args = world.opts + (["-l"] if logonly else []) + ["--", "recorder"]
    r = run(world, args, env=env, stdin=b"QUIT\r\n", blocked=blocked)
    rec = assert_handed_off(world, r)
    assert mask_of(rec["sigblk"]) == blocked_in(os.getpid()) | set(blocked)


def test_hand_off_after_log_only_hit_keeps_the_connection_unread(world):
    env = gate_env(world, TCPREMOTEIP=LISTED)
    r = run(world, world.opts + ["-l", "--", "recorder"], env=env, stdin=b"EHLO a\r\n")
    assert r.err == r.log(LISTED, "found on list listA")
    assert_handed_off(world, r, argv=[], first_line="EHLO a\r\n")


@pytest.mark.parametrize("remote", [CLEAN, None])
def test_child_exit_status_is_the_gates(world, remote):
    env = gate_env(world, TCPREMOTEIP=remote)
    r = run(world, world.opts + ["--", "sh", "-c", "echo child; exit 7"], env=env)
    assert (r.status, r.out) == (7, b"child\n")


@pytest.mark.parametrize(
    "config, prog, remote, messages, out",
    [
        (b"listA\n", "no-such-program", CLEAN, [CLEAN], b""),
        (b"listA\n", "no-such-program", None, ["TCPREMOTEIP not set"], b""),
        (b"listA\n", "/nonexistent/smtpd", "", ["invalid IP address"], b""),
        (b"listA\n", "{maps}", CLEAN, [CLEAN], b""),
        (b"listA\n", "{maps}/cfg", CLEAN, [CLEAN], b""),
        # A failed mapping's line reaches the client only because the process ends.
        (b"sub\n", "no-such-program", CLEAN, [CLEAN, MMAP_FAILED], b"failed 1 my_mmap()\n"),
    ],
)
def test_failed_hand_off_ends_with_status_1_and_no_message(world, config, prog, remote,
                                                           messages, out):
    (world.maps / "cfg").write_bytes(config)
    prog = prog.format(maps=world.maps)
    r = run(world, world.opts + ["--", prog], env=gate_env(world, TCPREMOTEIP=remote),
            stdin=b"EHLO a\r\n")
    assert (r.status, r.out, r.err) == (1, out, r.log(*messages))
    assert r.stdin_offset == 0


def test_failed_mapping_line_is_discarded_by_the_hand_off(world):
    (world.maps / "cfg").write_bytes(b"sub\n")
    r = run(world, world.opts + ["--", "recorder"], env=gate_env(world, TCPREMOTEIP=CLEAN),
            stdin=b"QUIT\r\n")
    assert r.err == r.log(CLEAN, MMAP_FAILED)
    assert_handed_off(world, r)  # stdout holds the child's report and nothing else


# ---------------------------------------------------------------------------
# The refusal dialogue, fed from a file


def refuse_run(world, stdin, extra_args=(), remote=CLEAN):
    """A dialogue forced by the override, so that no map is involved."""
    env = gate_env(world, TCPREMOTEIP=remote, RZIDERUZ="yes")
    return run(world, world.opts + list(extra_args) + ["--", "recorder"], env=env, stdin=stdin)


R = refusal(CLEAN)


@pytest.mark.parametrize(
    "stdin, replies, messages",
    [
        (b"HELO x\r\n", ACK, []),
        (b"EHLO x\r\n", ACK, []),
        (b"MAIL FROM:<>\r\n", ACK, []),
        (b"RSET\r\n", ACK, []),
        (b"NOOP\r\n", ACK, []),
        (b"MAILX\r\n", ACK, []),
        (b"HELO\n", ACK, []),
        (b"NOOP extra words\r\n", ACK, []),
        (b"helo x\r\n", R, []),
        (b"Helo x\r\n", R, []),
        (b"RCPT TO:<postmaster>\r\n", R, []),
        (b"DATA\r\n", R, []),
        (b"VRFY x\r\n", R, []),
        (b"HEL\r\n", R, []),
        (b"HEL\n", R, []),
        (b" HELO\r\n", R, []),
        (b"\r\n", R, []),
        (b"\n", R, []),
        (b"QUIT\r\n", BYE, []),
        (b"QUIT\n", BYE, []),
        (b"QUITTING now\r\n", BYE, []),
        (b"QUIT\r\nNOOP\r\n", BYE, []),
        (b"HELO a\r\nNOOP\r\n", ACK + ACK, []),
        (b"EHLO a\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nQUIT\r\n", ACK + ACK + R + R + BYE, []),
        # A last line without its line feed is never answered.
        (b"HELO x\r\nNOOP", ACK, []),
        (b"NOOP", b"", []),
        (b"", b"", []),
        # A NUL byte: first in a read it ends the dialogue, later it drops the rest of the read.
        (b"\0HELO x\r\n", b"", ["asprintf failed"]),
        (b"HELO x\r\n\0NOOP\r\nRSET\r\n", ACK, []),
        (b"HELO x\r\nNO\0OP\r\n", ACK, []),
    ],
)
def test_dialogue_replies(world, stdin, replies, messages):
    r = refuse_run(world, stdin)
    assert (r.status, r.out, r.err) == (0, GREETING + replies, r.log(CLEAN, *messages))


def test_dialogue_quit_leaves_the_rest_of_the_read_unanswered(world):
    # Everything fits one read, so the file is read once and QUIT ends it.
    r = refuse_run(world, b"QUIT\r\nHELO x\r\n")
    assert (r.out, r.stdin_offset) == (GREETING + BYE, len(b"QUIT\r\nHELO x\r\n"))


def test_nul_at_the_start_of_a_later_read_keeps_the_pending_text(world):
    # Reads take at most 1023 bytes: the second read begins with the NUL, which
    # joins nothing to "NO", and the third read completes the command.
    first = b"HELO x\r\n" + b"MAIL " + b"y" * (1023 - 8 - 5 - 4) + b"\r\nNO"
    assert len(first) == 1023
    second = b"\0" + b"z" * 1022
    r = refuse_run(world, first + second + b"OP\r\n")
    assert (r.status, r.out, r.err) == (0, GREETING + ACK + ACK + ACK, r.log(CLEAN))


def test_dialogue_read_error_ends_it_with_a_message(world):
    fd = os.open(world.maps, os.O_RDONLY)
    try:
        r = run(world, world.opts + ["--", "recorder"],
                env=gate_env(world, TCPREMOTEIP=CLEAN, RZIDERUZ="yes"), stdin_fd=fd)
    finally:
        os.close(fd)
    expected = r.log(CLEAN, "read(): " + os.strerror(errno.EISDIR))
    assert (r.status, r.out, r.err) == (0, GREETING, expected)


def test_temporary_refusal_code(world):
    r = refuse_run(world, b"HELO x\r\nRCPT TO:<a>\r\nDATA\r\n", ["-r"])
    assert r.out == GREETING + ACK + refusal(CLEAN, "451") * 2


def test_refusal_names_the_address_text_as_received(world):
    # inet_aton takes trailing text after white space; the reply repeats it all.
    r = refuse_run(world, b"RCPT TO:<a>\r\n", remote="192.0.2.9 extra")
    assert r.out == GREETING + refusal("192.0.2.9 extra")
    assert r.err == r.log("192.0.2.9 extra")


# -t is read by strtol and kept within 32-bit limits; below 1 means one line, no dialogue.
@pytest.mark.parametrize(
    "secs, dialogue",
    [
        ("0", False),
        ("-5", False),
        ("abc", False),
        ("", False),
        ("+0", False),
        (" -1", False),
        ("-2147483648", False),
        # Clamped to -2147483648; cut to 32 bits it would be 1.
        ("-4294967295", False),
        ("-99999999999999999999999", False),
        ("+9", True),
        (" 7abc", True),
        ("2147483647", True),
        # Clamped to 2147483647; cut to 32 bits it would be 0.
        ("4294967296", True),
        ("99999999999999999999999", True),
    ],
)
def test_time_limit_values(world, secs, dialogue):
    r = refuse_run(world, b"HELO x\r\n", ["-t", secs])
    assert (r.status, r.err) == (0, r.log(CLEAN))
    if dialogue:
        assert r.out == GREETING + ACK
    else:
        assert r.out == R
        assert r.stdin_offset == 0


def test_single_line_refusal_with_temporary_code_and_failed_map(world):
    (world.maps / "cfg").write_bytes(b"sub\nlistA\n")
    env = gate_env(world, TCPREMOTEIP=LISTED)
    r = run(world, world.opts + ["-r", "-t", "0", "--", "recorder"], env=env, stdin=b"HELO\r\n")
    assert r.out == b"failed 1 my_mmap()\n" + refusal(LISTED, "451")
    assert (r.status, r.stdin_offset) == (0, 0)
    assert r.err == r.log(LISTED, MMAP_FAILED, "found on list listA")


# ---------------------------------------------------------------------------
# The 64 KiB cap on a line


@pytest.mark.parametrize(
    "stdin, replies, too_long",
    [
        # Pending text may reach 64 KiB; a line feed then still completes the line.
        pytest.param(b"HELO x\r\n" + b"A" * 65536, ACK, False, id="64KiB-pending"),
        pytest.param(b"MAIL " + b"A" * 65531 + b"\r\nNOOP\r\n", ACK + ACK, False, id="64KiB-line"),
        pytest.param(b"HELO x\r\n" + b"A" * 65537, ACK, True, id="64KiB+1-pending"),
        pytest.param(b"HELO x\r\n" + b"A" * 70000 + b"\r\nNOOP\r\n", ACK, True, id="70000-line"),
        # The cap is on the line without its line end, wherever the reads fall.
        pytest.param(b"MAIL " + b"A" * 65531 + b"\nNOOP\r\n", ACK + ACK, False, id="64KiB-line-LF"),
        pytest.param(b"MAIL " + b"A" * 65532 + b"\r\nNOOP\r\n", b"", True, id="64KiB+1-line"),
        pytest.param(b"MAIL " + b"A" * 65532 + b"\nNOOP\r\n", b"", True, id="64KiB+1-line-LF"),
        pytest.param(b"HELO x\r\nMAIL " + b"A" * 65532 + b"\r\n", ACK, True, id="64KiB+1-line-later"),
    ],
)
def test_line_cap(world, stdin, replies, too_long):
    r = refuse_run(world, stdin)
    expected = r.log(CLEAN, "line too long") if too_long else r.log(CLEAN)
    assert (r.status, r.out, r.err) == (0, GREETING + replies, expected)


def test_line_cap_stops_reading_a_flood(world):
    flood = b"A" * (8 * 1024 * 1024)
    r = refuse_run(world, b"NOOP\r\n" + flood + b"\r\nNOOP\r\n")
    assert (r.status, r.out, r.err) == (0, GREETING + ACK, r.log(CLEAN, "line too long"))
    # It stopped reading soon after the cap, not at the end of the input.
    assert r.stdin_offset < 65536 + 4 * 1024


# ---------------------------------------------------------------------------
# The dialogue held interactively over a socket, as with a real client

READ_SYSCALL = {"x86_64": "0", "aarch64": "63"}.get(platform.machine())


def unread_bytes(sock):
    buf = fcntl.ioctl(sock.fileno(), termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buf)[0]


def waiting_for_input(pid):
    """True when the process sleeps in a read of descriptor 0."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    if state != "S":
        return False
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return True  # the sleeping state is all this kernel shows
    if READ_SYSCALL is None or not fields or fields[0] == "running":
        return READ_SYSCALL is None
    return len(fields) > 1 and fields[0] == READ_SYSCALL and int(fields[1], 16) == 0


class Client:
    """One end of a socket pair; the gate has the other as stdin and stdout. The
    test keeps the gate's end too, to see whether the gate has taken its input."""

    def __init__(self, world, args, env, blocked=()):
        self.sock, self.gate_end = socket.socketpair()
        self.proc = subprocess.Popen(
            ["kelvarn"] + args, executable=KELVARN, env=env, cwd=str(world.start),
            stdin=self.gate_end, stdout=self.gate_end, stderr=subprocess.PIPE,
            preexec_fn=blocking(blocked),
        )
        self.received = b""

    def send(self, data):
        self.sock.sendall(data)

    def expect(self, data):
        """Reads until exactly data has arrived (more would be a failure later)."""
        self.received = receive_at_least(self.sock, self.received, len(data), WAIT)
        got, self.received = self.received[: len(data)], self.received[len(data):]
        assert got == data

    def settle(self):
        """Waits until the gate has taken all input and sleeps in its next read;
        whatever it answered before that read is then already on our side."""
        deadline = time.monotonic() + WAIT
        while not (unread_bytes(self.gate_end) == 0 and waiting_for_input(self.proc.pid)):
            assert time.monotonic() < deadline, "the gate never went back to reading"
            time.sleep(0.002)

    def nothing_more(self):
        self.settle()
        ready, _, _ = select.select([self.sock], [], [], 0)
        assert not ready and not self.received, "unexpected output"

    def finish(self, close_first=False):
        """Lets the gate run to its end; returns status, rest of output, stderr."""
        self.gate_end.close()
        if close_first:
            self.sock.shutdown(socket.SHUT_WR)
        rest = self.received
        deadline = time.monotonic() + WAIT
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "the gate did not end"
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                rest += chunk
        err = self.proc.stderr.read()
        status = self.proc.wait(timeout=WAIT)
        self.sock.close()
        return status, rest, err

    def log(self, *messages):
        return Run(self.proc.pid, None, None, None, None).log(*messages)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def client(world):
    clients = []

    def start(extra_args=(), remote=CLEAN, blocked=()):
        env = gate_env(world, TCPREMOTEIP=remote, RZIDERUZ="yes")
        c = Client(world, world.opts + list(extra_args) + ["--", "recorder"], env, blocked)
        clients.append(c)
        return c

    yield start
    for c in clients:
        c.kill()


def test_each_reply_is_sent_before_the_next_read(client):
    c = client()
    c.expect(GREETING)
    c.nothing_more()
    for command, reply in [
        (b"EHLO client.example\r\n", ACK),
        (b"MAIL FROM:<a@example.org>\r\n", ACK),
        (b"RCPT TO:<b@example.net>\r\n", R),
        (b"RSET\r\n", ACK),
        (b"NOOP\r\n", ACK),
        (b"DATA\r\n", R),
    ]:
        c.send(command)
        c.expect(reply)
        c.nothing_more()
    c.send(b"QUIT\r\n")
    c.expect(BYE)
    assert c.finish() == (0, b"", c.log(CLEAN))


def test_command_split_over_two_writes_is_answered_once(client):
    c = client()
    c.expect(GREETING)
    c.send(b"HE")
    c.nothing_more()
    c.send(b"LO x\r")
    c.nothing_more()
    c.send(b"\n")
    c.expect(ACK)
    c.nothing_more()
    assert c.finish(close_first=True) == (0, b"", c.log(CLEAN))


def test_two_commands_in_one_write_are_answered_without_another_read(client):
    c = client()
    c.expect(GREETING)
    c.send(b"HELO a\r\nNOOP\r\nRC")
    c.expect(ACK + ACK)
    c.nothing_more()
    c.send(b"PT TO:<a>\r\n")
    c.expect(R)
    assert c.finish(close_first=True) == (0, b"", c.log(CLEAN))


def test_nul_first_in_a_read_ends_the_dialogue(client):
    c = client()
    c.expect(GREETING)
    c.send(b"NOOP\r\n")
    c.expect(ACK)
    c.settle()
    c.send(b"\0NOOP\r\n")
    assert c.finish() == (0, b"", c.log(CLEAN, "asprintf failed"))


@pytest.mark.parametrize("talk", [b"", b"HE"])
def test_time_limit_ends_a_silent_dialogue(client, talk):
    c = client(["-t", "1"])
    c.expect(GREETING)
    c.send(talk)
    # The client stays connected and silent: only the alarm can end the gate.
    assert c.finish() == (0, b"", c.log(CLEAN))


@pytest.mark.parametrize("blocked", [
    [signal.SIGALRM],
    [signal.SIGALRM, signal.SIGBUS, signal.SIGTERM, signal.SIGUSR1],
])
def test_time_limit_holds_when_the_alarm_came_blocked(client, blocked):
    c = client(["-t", "1"], blocked=blocked)
    c.expect(GREETING)
    c.settle()
    # Waiting for the client, the alarm can reach the gate; what else the gate was
    # started with blocked stays blocked.
    assert blocked_in(c.proc.pid) == set(blocked) - {signal.SIGALRM}
    assert c.finish() == (0, b"", c.log(CLEAN))


def test_time_limit_is_not_restarted_by_commands(client):
    c = client(["-t", "1"])
    c.expect(GREETING)
    c.gate_end.close()
    # Keep the dialogue busy; the alarm set at its start still ends it.
    deadline = time.monotonic() + WAIT
    answered = 0
    while True:
        assert time.monotonic() < deadline, "the gate kept talking past its time limit"
        try:
            c.send(b"NOOP\r\n")
        except (BrokenPipeError, ConnectionResetError):
            break
        ready, _, _ = select.select([c.sock], [], [], WAIT)
        try:
            chunk = c.sock.recv(4096) if ready else b""
        except ConnectionResetError:
            # The gate ended with our last command unread.
            break
        if not chunk:
            break
        answered += chunk.count(ACK)
    status = c.proc.wait(timeout=WAIT)
    assert (status, c.proc.stderr.read()) == (0, c.log(CLEAN))
    assert answered > 0


def test_dialogue_ends_with_the_gates_own_refusal_through_the_maps(world):
    # The road through the maps rather than the override, held over a socket.
    env = gate_env(world, TCPREMOTEIP=ONLY_A)
    c = Client(world, world.opts + ["--", "recorder"], env)
    try:
        c.expect(GREETING)
        c.send(b"EHLO a\r\nRCPT TO:<x>\r\n")
        c.expect(ACK + refusal(ONLY_A))
        c.send(b"QUIT now\r\n")
        c.expect(BYE)
        assert c.finish() == (0, b"", c.log(ONLY_A, "found on list listA"))
    finally:
        c.kill()


if __name__ == "__main__":
    sys.exit(pytest.main([__file__] + sys.argv[1:]))
