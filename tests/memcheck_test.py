"""The gate's refusal and hand-off paths under valgrind's memcheck.

$KELVARN names a dynamically linked build of the gate (memcheck sees the heap only
through the shared C library). Every run must end as it would without valgrind, and
memcheck must report nothing: no invalid access, no use of uninitialised memory, no
leak, no descriptor left open at the end of a refusal but the three standard ones.
"""
import os
import subprocess
import sys

import pytest

from conftest import ACK, BYE, GREETING, built, refusal
from mapfixture import write_map

KELVARN = built("KELVARN", "a dynamically linked kelvarn binary")

WAIT = 120  # upper bound, in seconds, of one run under valgrind
LISTED = "192.0.2.7"
CLEAN = "203.0.113.5"
REFUSAL = refusal(LISTED)
HANDED = b"handed off\n"


@pytest.fixture
def world(tmp_path):
    maps = tmp_path / "maps"
    maps.mkdir()
    write_map(maps / "listed", ["192.0.2.0/24"])
    (maps / "short").write_bytes(b"\xff" * 40)  # its first table is cut short
    (maps / "cfg").write_bytes(b"short\nmissing\nlisted\n")
    return tmp_path


def memcheck(world, args, env, stdin):
    """Runs the gate under memcheck; returns status, stdout and memcheck's report."""
    report = world / "memcheck.log"
    argv = ["valgrind", "-q", "--error-exitcode=1", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect,possible", "--track-fds=yes",
            f"--log-file={report}", KELVARN, "-d", str(world / "maps"), "-f", "cfg"]
    argv += list(args) + ["--", "sh", "-c", "echo handed off; exit 7"]
    full_env = {"PATH": "/usr/bin:/bin"}
    full_env.update(env)
    proc = subprocess.run(argv, env=full_env, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=WAIT)
    return proc.returncode, proc.stdout, report.read_text()


def without_inherited_fds(report):
    """Memcheck's report less its list of descriptors open at the end, provided that
    every one listed was inherited (standard streams, memcheck's own log): a
    descriptor that the gate opened and left open is listed with where it was opened."""
    lines = [line.split("== ", 1)[-1] for line in report.splitlines()]
    kept = []
    for i, line in enumerate(lines):
        if line.startswith("Open file descriptor") or line.startswith("Open AF_"):
            following = lines[i + 1] if i + 1 < len(lines) else ""
            assert following.strip() == "<inherited from parent>", report
            continue
        if line.startswith("FILE DESCRIPTORS:") or line.strip() in ("", "<inherited from parent>"):
            continue
        kept.append(line)
    return "\n".join(kept)


REFUSALS = [
    pytest.param({}, [], b"EHLO x\r\nMAIL FROM:<>\r\nRCPT TO:<a>\r\nDATA\r\nQUIT\r\n",
                 GREETING + ACK + ACK + REFUSAL + REFUSAL + BYE, id="dialogue-to-quit"),
    pytest.param({}, [], b"HELO x\r\nQUIT\r\nNOOP\r\n" + b"A" * 5000,
                 GREETING + ACK + BYE, id="input-left-after-quit"),
    pytest.param({}, [], b"HELO x\r\nRCP", GREETING + ACK, id="end-of-input-mid-line"),
    pytest.param({}, [], b"NOOP\r\n" + b"A" * 70000, GREETING + ACK, id="line-too-long"),
    pytest.param({}, [], b"\0HELO\r\n", GREETING, id="nul-first"),
    pytest.param({}, ["-t", "0"], b"HELO x\r\n", REFUSAL, id="no-time"),
    pytest.param({"RZIDERUZ": "x"}, [], b"QUIT\r\n", GREETING + BYE, id="override"),
]


@pytest.mark.parametrize("env, args, stdin, out", REFUSALS)
def test_refusal_paths(world, env, args, stdin, out):
    env = dict(env, TCPREMOTEIP=env.get("TCPREMOTEIP", LISTED))
    status, stdout, report = memcheck(world, args, env, stdin)
    # The short map's failure line, if any, comes first on standard output.
    assert stdout.endswith(out)
    assert status == 0, report
    assert without_inherited_fds(report) == ""


def test_time_limit_path(world):
    """The alarm ends the dialogue while it waits in a read."""
    report = world / "memcheck.log"
    argv = ["valgrind", "-q", "--error-exitcode=1", "--leak-check=full",
            f"--log-file={report}", KELVARN, "-d", str(world / "maps"), "-f", "cfg",
            "-t", "1", "--", "false"]
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.run(argv, env={"PATH": "/usr/bin:/bin", "TCPREMOTEIP": LISTED},
                              stdin=read_end, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=WAIT, pass_fds=())
    finally:
        os.close(read_end)
        os.close(write_end)
    assert proc.stdout.endswith(GREETING)
    assert (proc.returncode, report.read_text()) == (0, "")


HAND_OFFS = [
    pytest.param({"TCPREMOTEIP": CLEAN}, [], id="clean"),
    pytest.param({"TCPREMOTEIP": LISTED}, ["-l"], id="log-only"),
    pytest.param({"TCPREMOTEIP": LISTED, "RZIDERUZ": ""}, [], id="override-empty"),
    pytest.param({}, [], id="no-address"),
    pytest.param({"TCPREMOTEIP": "::ffff:192.0.2.7"}, [], id="bad-address"),
    pytest.param({"TCPREMOTEIP": LISTED}, ["-f", "absent"], id="no-config"),
    pytest.param({"TCPREMOTEIP": LISTED}, ["-d", "/nonexistent"], id="no-map-dir"),
]


@pytest.mark.parametrize("env, args", HAND_OFFS)
def test_hand_off_paths(world, env, args):
    status, stdout, report = memcheck(world, args, env, b"QUIT\r\n")
    # memcheck stops watching at the exec: whatever it saw before is in the report.
    assert (status, report) == (7, "")
    assert stdout.endswith(HANDED)


if __name__ == "__main__":
    sys.exit(pytest.main([__file__] + sys.argv[1:]))
