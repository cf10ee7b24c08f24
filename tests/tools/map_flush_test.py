"""kelvarn-map build -o and the disk, watched with strace: the new map is written whole
to a temporary file beside the old one and flushed to disk before it is renamed over
the old map, and the directory is flushed after the rename; a step that fails before
the rename (made to fail by strace's fault injection) leaves the old map as it was and
no temporary file behind.
"""
import os
import re
import subprocess

import pytest

from conftest import BUILD_SUMMARY, built
from stracelog import events

TOOL = built("KELVARN_MAP")

LIST = "192.0.2.0/24\n198.51.100.7\n203.0.113.0-203.0.113.77\n"
LIST6 = LIST + "2001:db8::/48\n2001:db8:5::9\n"
RENAMES = {"rename", "renameat", "renameat2"}
FLUSHES = {"fsync", "fdatasync"}
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
DUPS = {"dup", "dup2", "dup3"}


@pytest.fixture
def old_map(tmp_path):
    """A map in place in a directory of its own, with its bytes and identity."""
    path = tmp_path / "maps" / "map"
    path.parent.mkdir()
    r = subprocess.run([TOOL, "build", "-q", "-o", str(path)], input=b"10.0.0.0/8\n",
                       stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr
    st = path.stat()
    return path, path.read_bytes(), (st.st_ino, st.st_mtime_ns)


def traced_build(strace, log, target, text, extra=()):
    # A sanitizer build's leak check cannot run under ptrace and would fail the run;
    # the untraced tests check for leaks.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return subprocess.run([strace, "-f", "-qq", "-s", "0", "-o", str(log)] + list(extra) +
                          [TOOL, "build", "-o", str(target)], input=text.encode(),
                          stderr=subprocess.PIPE, env=env, timeout=120)


def quoted(args):
    """The quoted strings of a call's arguments, in order."""
    return re.findall(r'"((?:[^"\\]|\\.)*)"', args)


def fd_argument(args, index=0):
    parts = [p.strip() for p in args.split(",")]
    return parts[index] if len(parts) > index else None


def replacement_steps(log, target):
    """What the traced build did with the new map, as indexes into its calls: the
    temporary file's name, the bytes written to it, the last write, the flushes of
    it, the rename over target and the flushes of target's directory after it."""
    temp_fds, dir_fds = set(), set()
    steps = {"temp": None, "bytes": 0, "last write": None, "flushes": [], "rename": None,
             "dir flushes": [], "writes after flush": 0}
    directory = os.path.dirname(str(target))
    for i, (name, args, result) in enumerate(events(log)):
        failed = result.startswith("-")
        if name in ("open", "openat") and not failed:
            path = quoted(args)[0]
            if (os.path.dirname(path) == directory and
                    os.path.basename(path).startswith("." + target.name + ".") and
                    "O_CREAT" in args and "O_EXCL" in args):
                steps["temp"] = path
                temp_fds.add(result)
            elif path.rstrip("/") == directory and "O_DIRECTORY" in args:
                dir_fds.add(result)
        elif name in DUPS and fd_argument(args) in temp_fds and not failed:
            temp_fds.add(result)
        elif name == "fcntl" and fd_argument(args) in temp_fds and "F_DUPFD" in args:
            temp_fds.add(result)
        elif name == "close":
            temp_fds.discard(fd_argument(args))
            dir_fds.discard(fd_argument(args))
        elif name in WRITES and fd_argument(args) in temp_fds and not failed:
            steps["bytes"] += int(result)
            steps["last write"] = i
            if steps["flushes"]:
                steps["writes after flush"] += 1
        elif name in FLUSHES and fd_argument(args) in temp_fds and result == "0":
            steps["flushes"].append(i)
        elif name in RENAMES and not failed:
            paths = quoted(args)
            if steps["temp"] is not None and paths == [steps["temp"], str(target)]:
                steps["rename"] = i
        elif name in FLUSHES and fd_argument(args) in dir_fds and result == "0":
            if steps["rename"] is not None:
                steps["dir flushes"].append(i)
    return steps


@pytest.mark.parametrize("text", [LIST, LIST6], ids=["IPv4", "IPv4 and IPv6"])
def test_new_map_is_on_disk_before_it_replaces_the_old_one(strace, tmp_path, old_map, text):
    target = old_map[0]
    log = tmp_path / "trace"
    r = traced_build(strace, log, target, text)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(BUILD_SUMMARY, r.stderr), r.stderr
    expected = subprocess.run([TOOL, "build", "-q"], input=text.encode(),
                              stdout=subprocess.PIPE, timeout=60).stdout
    assert target.read_bytes() == expected
    steps = replacement_steps(log, target)
    assert steps["temp"] is not None, "no temporary file beside the map"
    assert steps["bytes"] == len(expected), "the map was not written through its own file"
    assert steps["flushes"], "the new map was never flushed to disk"
    assert steps["rename"] is not None, "the new map was not renamed over the old one"
    # Every byte of the map is written before the flush that precedes the rename.
    assert steps["writes after flush"] == 0
    assert steps["last write"] < steps["flushes"][-1] < steps["rename"]
    assert steps["dir flushes"], "the rename was never flushed to disk"
    assert sorted(os.listdir(target.parent)) == ["map"]


# Each step before the rename failing, as the kernel would fail it: the message names
# the step and the error, the status is 1, and the old map stays.
@pytest.mark.parametrize("inject, message", [
    ("fchmod:error=EPERM", "cannot set the mode of the new map: Operation not permitted"),
    ("write:error=ENOSPC:when=1", "cannot write the new map: No space left on device"),
    ("fsync,fdatasync:error=EIO:when=1", "cannot flush the new map to disk: Input/output error"),
    ("rename,renameat,renameat2:error=EXDEV",
     "cannot rename the new map into place: Invalid cross-device link"),
], ids=["mode", "write", "flush", "rename"])
def test_a_failed_step_keeps_the_old_map(strace, tmp_path, old_map, inject, message):
    target, data, ident = old_map
    r = traced_build(strace, tmp_path / "trace", target, LIST6, ["-e", "inject=" + inject])
    assert r.returncode == 1
    assert r.stderr.decode() == "kelvarn-map: %s: %s\n" % (target, message)
    st = target.stat()
    assert target.read_bytes() == data
    assert (st.st_ino, st.st_mtime_ns) == ident
    assert sorted(os.listdir(target.parent)) == ["map"]
