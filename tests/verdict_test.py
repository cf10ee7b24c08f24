"""The gate's -L lines and -e variable, driven as a process.

With -L the gate adds, after the lines it always writes, one verdict line per decided
connection, one line per configured map it could not ask, and in the refusal dialogue
one line per MAIL and RCPT (at most 20) and one at its end. With -e a client handed on
in log-only mode takes the names of what would have refused it to the real server in
KELVARNLISTED. Without the options every byte is what it always was: each case also runs
without them and must then write exactly the lines without the added ones.
The binary comes from $KELVARN.
"""
import os
import select
import subprocess

import pytest

from conftest import ACK, BYE, GREETING, built, refusal
from mapfixture import write_map

KELVARN = built("KELVARN")
WAIT = 30

LISTED = "192.0.2.7"  # on listA and listB
CLEAN = "203.0.113.5"


@pytest.fixture
def maps(tmp_path):
    d = tmp_path / "maps"
    d.mkdir()
    write_map(d / "listA", ["192.0.2.0/24", "2001:db8::/32"])
    write_map(d / "listB", [LISTED + "/32"])
    (d / "cfg").write_bytes(b"listA\nlistB\n")
    (d / "empty").write_bytes(b"")
    (d / "sub").mkdir()
    os.symlink("loop", d / "loop")
    os.mkfifo(d / "fifo")
    return d


def run(maps, options=(), remote=LISTED, stdin=b"", extra_env=None, child=("/bin/true",),
        config="cfg"):
    env = {"PATH": "/usr/bin:/bin"}
    if remote is not None:
        env["TCPREMOTEIP"] = remote
    env.update(extra_env or {})
    proc = subprocess.run([KELVARN, "-d", str(maps), "-f", config, *options, "--", *child],
                          input=stdin, env=env, capture_output=True, timeout=WAIT)
    return proc


def messages(err):
    """The messages of the gate's log lines, in order, with the prefix checked."""
    lines = err.decode("latin-1").splitlines()
    out = []
    for line in lines:
        assert line.startswith("kelvarn["), line
        out.append(line.split("]: ", 1)[1])
    return out


ADDED = ("verdict ", "map-error ", "smtp ", "smtp-limit", "smtp-end ")


def without_added(lines):
    return [l for l in lines if not l.startswith(ADDED)]


def check_both(maps, options, expected, **kw):
    """Runs the gate with -L and without it: with it the lines are expected, without it
    the same lines less the added ones, and standard output and the status alike."""
    with_l = run(maps, ["-L", *options], **kw)
    plain = run(maps, list(options), **kw)
    assert messages(with_l.stderr) == expected
    assert messages(plain.stderr) == without_added(expected)
    assert (with_l.returncode, with_l.stdout) == (plain.returncode, plain.stdout)
    return with_l


# options, TCPREMOTEIP (None: unset), extra environment, the -L lines
VERDICTS = {
    "clean": ((), CLEAN, {}, [CLEAN, f"verdict pass reason=clean ip={CLEAN}"]),
    "listed, enforcing": ((), LISTED, {}, [
        LISTED, "found on list listA", "found on list listB",
        f"verdict refuse reason=list ip={LISTED} lists=listA,listB",
        "smtp-end end=eof mail=0 rcpt=0 commands=0"]),
    "listed, log-only": (("-l",), LISTED, {}, [
        LISTED, "found on list listA", "found on list listB",
        f"verdict would-refuse reason=list ip={LISTED} lists=listA,listB"]),
    "rule passes a listed client": ((), LISTED, {"RZIDERUZ": ""}, [
        LISTED, f"verdict pass reason=rule ip={LISTED}"]),
    "rule refuses a clean client": ((), CLEAN, {"RZIDERUZ": "local rule"}, [
        CLEAN, f"verdict refuse reason=rule ip={CLEAN}", "smtp-end end=eof mail=0 rcpt=0 commands=0"]),
    "rule, log-only": (("-l",), CLEAN, {"RZIDERUZ": "local rule"}, [
        CLEAN, f"verdict would-refuse reason=rule ip={CLEAN}"]),
    "no address": ((), None, {}, ["TCPREMOTEIP not set", "verdict pass reason=no-address ip=-"]),
    "empty address": ((), "", {}, ["invalid IP address", "verdict pass reason=no-address ip="]),
    "not an address, escaped": ((), "a b\\\x01\xff", {}, [
        "invalid IP address", "verdict pass reason=no-address ip=a\\x20b\\x5c\\x01\\xc3\\xbf"]),
    "IPv6 without -6": ((), "2001:db8::1", {}, [
        "invalid IP address", "verdict pass reason=not-looked-up ip=2001:db8::1"]),
    "IPv6 with -6, listed": (("-6",), "2001:db8::1", {}, [
        "2001:db8::1", "found on list listA",
        "verdict refuse reason=list ip=2001:db8::1 lists=listA",
        "smtp-end end=eof mail=0 rcpt=0 commands=0"]),
    "search failed": (("-d", "/nonexistent"), LISTED, {}, [
        LISTED, "invalid directory", f"verdict pass reason=search-failed ip={LISTED}"]),
    "-t 0 refusal": (("-t", "0"), LISTED, {}, [
        LISTED, "found on list listA", "found on list listB",
        f"verdict refuse reason=list ip={LISTED} lists=listA,listB",
        "smtp-end end=single mail=0 rcpt=0 commands=0"]),
}


@pytest.mark.parametrize("case", VERDICTS.keys())
def test_verdict_line(maps, case):
    options, remote, env, expected = VERDICTS[case]
    check_both(maps, options, expected, remote=remote, extra_env=env)


def test_log_only_and_enforcing_differ_only_with_the_option(maps):
    def lines(*options):
        return messages(run(maps, options).stderr)

    assert lines("-l") == without_added(lines())
    assert lines("-L", "-l") != lines("-L")
    assert [l for l in lines("-L", "-l") if l.startswith("verdict")] == [
        f"verdict would-refuse reason=list ip={LISTED} lists=listA,listB"]


# configuration lines, then the map-error lines -L adds for them
MAP_ERRORS = {
    "missing": (b"nope\n", ["map-error map=nope error=ENOENT"]),
    "below a file": (b"listB/x\n", ["map-error map=listB/x error=ENOTDIR"]),
    "symlink loop": (b"loop\n", ["map-error map=loop error=ELOOP"]),
    "name too long": (b"n" * 300 + b"\n", ["map-error map=" + "n" * 197 + "... error=ENAMETOOLONG"]),
    "a directory": (b"sub\n", ["map-error map=sub error=unreadable"]),
    "an empty file": (b"empty\n", ["map-error map=empty error=unreadable"]),
    "a FIFO": (b"fifo\n", ["map-error map=fifo error=unreadable"]),
    "a blank line and a name with a space": (b"\nno such\n", [
        "map-error map= error=ENOENT", "map-error map=no\\x20such error=ENOENT"]),
}


@pytest.mark.parametrize("case", MAP_ERRORS.keys())
def test_map_that_cannot_be_asked(maps, case):
    config, errors = MAP_ERRORS[case]
    # Between two good maps: the broken one is named, the others still count.
    (maps / "broken").write_bytes(b"listA\n" + config + b"listB\n")
    with_l = run(maps, ["-L", "-l"], config="broken")
    lines = messages(with_l.stderr.replace(b"mmap(): No such device\n", b""))
    assert lines == [LISTED, "found on list listA", *errors, "found on list listB",
                     f"verdict would-refuse reason=list ip={LISTED} lists=listA,listB"]
    plain = run(maps, ["-l"], config="broken")
    assert messages(plain.stderr.replace(b"mmap(): No such device\n", b"")) == without_added(lines)


R = refusal(LISTED)

# client input, the replies it gets, the smtp lines and the end line
ENVELOPES = {
    "sender and recipients": (
        b"EHLO x\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\n"
        b"RCPT TO:<c@example.net>\r\nDATA\r\nQUIT\r\n",
        GREETING + ACK + ACK + R + R + R + BYE,
        ["smtp cmd=MAIL arg=FROM:<a@example.org>", "smtp cmd=RCPT arg=TO:<b@example.net>",
         "smtp cmd=RCPT arg=TO:<c@example.net>", "smtp-end end=quit mail=1 rcpt=2 commands=6"]),
    "leading spaces, bare line feeds, no argument, a longer command word": (
        b"MAIL   FROM:<>\nRCPT\r\nMAILFROM:<x>\r\n",
        GREETING + ACK + R + ACK,
        ["smtp cmd=MAIL arg=FROM:<>", "smtp cmd=RCPT arg=", "smtp cmd=MAIL arg=FROM:<x>",
         "smtp-end end=eof mail=2 rcpt=1 commands=3"]),
    "control bytes, backslash, inner space and high bytes escaped": (
        b"MAIL FROM:<a\tb\\c d\x7f\xe9\x1b[0m>\r\nRCPT TO:<x>\r\r\n",
        GREETING + ACK + R,
        ["smtp cmd=MAIL arg=FROM:<a\\x09b\\x5cc\\x20d\\x7f\\xe9\\x1b[0m>",
         "smtp cmd=RCPT arg=TO:<x>\\x0d", "smtp-end end=eof mail=1 rcpt=1 commands=2"]),
    "lower case and other commands are counted, not logged": (
        b"mail from:<a>\r\nrcpt to:<b>\r\nNOOP\r\n",
        GREETING + R + R + ACK,
        ["smtp-end end=eof mail=0 rcpt=0 commands=3"]),
    "a last line without its line end is not answered": (
        b"MAIL FROM:<a>\r\nRCPT TO:<b>",
        GREETING + ACK,
        ["smtp cmd=MAIL arg=FROM:<a>", "smtp-end end=eof mail=1 rcpt=0 commands=1"]),
    "a long argument is cut at a whole escape": (
        b"MAIL FROM:<" + b"a" * 190 + b"\x01\x01\x01>\r\n",
        GREETING + ACK,
        ["smtp cmd=MAIL arg=FROM:<" + "a" * 190 + "...", "smtp-end end=eof mail=1 rcpt=0 commands=1"]),
    "an argument of exactly 200 bytes is whole": (
        b"RCPT TO:<" + b"b" * 195 + b">\r\n",
        GREETING + R,
        ["smtp cmd=RCPT arg=TO:<" + "b" * 195 + ">", "smtp-end end=eof mail=0 rcpt=1 commands=1"]),
    "twenty lines, then one smtp-limit, counts go on": (
        b"MAIL FROM:<m>\r\n" * 12 + b"RCPT TO:<r>\r\n" * 12 + b"QUIT\r\n",
        GREETING + ACK * 12 + R * 12 + BYE,
        ["smtp cmd=MAIL arg=FROM:<m>"] * 12 + ["smtp cmd=RCPT arg=TO:<r>"] * 8
        + ["smtp-limit", "smtp-end end=quit mail=12 rcpt=12 commands=25"]),
    "a line over 64 KiB ends the dialogue like end of input": (
        b"MAIL FROM:<a>\r\nRCPT " + b"x" * 70000 + b"\r\n",
        GREETING + ACK,
        ["smtp cmd=MAIL arg=FROM:<a>", "line too long", "smtp-end end=eof mail=1 rcpt=0 commands=1"]),
}


@pytest.mark.parametrize("case", ENVELOPES.keys())
def test_envelope_of_a_refused_dialogue(maps, case):
    stdin, replies, lines = ENVELOPES[case]
    r = check_both(maps, (), [LISTED, "found on list listA", "found on list listB",
                              f"verdict refuse reason=list ip={LISTED} lists=listA,listB", *lines],
                   stdin=stdin)
    assert r.stdout == replies


def test_time_limit_end_line_with_the_counts_so_far(maps):
    """The alarm's handler writes the end line: what was answered before the limit."""
    proc = subprocess.Popen([KELVARN, "-L", "-t", "2", "-d", str(maps), "-f", "cfg", "--", "/bin/true"],
                            env={"PATH": "/usr/bin:/bin", "TCPREMOTEIP": LISTED},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdin.write(b"EHLO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\n")
        proc.stdin.flush()
        got = b""
        want = GREETING + ACK + ACK + R
        while len(got) < len(want) and select.select([proc.stdout], [], [], WAIT)[0]:
            piece = os.read(proc.stdout.fileno(), 4096)
            if not piece:
                break
            got += piece
        assert got == want
        # The client stays connected and silent: only the alarm ends the gate.
        proc.wait(timeout=WAIT)
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
    assert (proc.returncode, out) == (0, b"")
    assert messages(err) == [LISTED, "found on list listA", "found on list listB",
                             f"verdict refuse reason=list ip={LISTED} lists=listA,listB",
                             "smtp cmd=MAIL arg=FROM:<a>", "smtp cmd=RCPT arg=TO:<b>",
                             "smtp-end end=timeout mail=1 rcpt=1 commands=3"]


PRINTENV = ("/usr/bin/env",)


def child_env(proc):
    """The environment the child printed, as a dict; None when no child ran."""
    if not proc.stdout.strip():
        return None
    return dict(line.split("=", 1) for line in proc.stdout.decode("latin-1").splitlines())


# options, remote, extra environment, configuration, KELVARNLISTED the child sees (None:
# not set; False: no child, the client was refused)
LISTED_ENV = {
    "log-only, two lists": (("-l", "-e"), LISTED, {}, "cfg", "listA,listB"),
    "log-only, one list": (("-l", "-e"), "192.0.2.8", {}, "cfg", "listA"),
    "log-only, rule": (("-l", "-e"), CLEAN, {"RZIDERUZ": "x"}, "cfg", "rule"),
    "log-only, clean: an inherited value is taken away": (
        ("-l", "-e"), CLEAN, {"KELVARNLISTED": "forged"}, "cfg", None),
    "rule passes: an inherited value is taken away": (
        ("-e",), LISTED, {"RZIDERUZ": "", "KELVARNLISTED": "forged"}, "cfg", None),
    "no address: an inherited value is taken away": (
        ("-e",), None, {"KELVARNLISTED": "forged"}, "cfg", None),
    "without -e the environment passes unchanged": (
        ("-l",), LISTED, {"KELVARNLISTED": "forged"}, "cfg", "forged"),
    "without -e nothing is added": (("-l",), LISTED, {}, "cfg", None),
    "enforcing: refused, no child": (("-e", "-t", "0"), LISTED, {}, "cfg", False),
    "names escaped, commas too": (("-l", "-e"), LISTED, {}, "odd", "a\\x2cb,x\\x20y"),
}


@pytest.mark.parametrize("case", LISTED_ENV.keys())
def test_kelvarnlisted(maps, case):
    options, remote, env, config, expected = LISTED_ENV[case]
    write_map(maps / "a,b", ["192.0.2.0/24"])
    write_map(maps / "x y", [LISTED + "/32"])
    (maps / "odd").write_bytes(b"a,b\nx y\n")
    proc = run(maps, options, remote=remote, extra_env=env, child=PRINTENV, config=config)
    assert proc.returncode == 0, proc.stderr
    if expected is False:
        assert proc.stdout == refusal(LISTED)
        return
    seen = child_env(proc)
    assert seen is not None
    assert seen.get("KELVARNLISTED") == expected
    # Nothing else of the environment changes.
    others = {k: v for k, v in seen.items() if k != "KELVARNLISTED"}
    sent = {"PATH": "/usr/bin:/bin", **({"TCPREMOTEIP": remote} if remote is not None else {}),
            **{k: v for k, v in env.items() if k != "KELVARNLISTED"}}
    assert others == sent


def test_kelvarnlisted_is_cut_like_the_log_value(maps):
    names = ["list%03d" % i for i in range(40)]
    for n in names:
        write_map(maps / n, [LISTED + "/32"])
    (maps / "many").write_text("".join(n + "\n" for n in names))
    proc = run(maps, ["-l", "-e", "-L"], child=PRINTENV, config="many")
    value = child_env(proc)["KELVARNLISTED"]
    # 24 names and a comma are 192 bytes: five more fit before "...".
    assert value == ",".join(names[:24]) + ",list0..."
    assert len(value) <= 200
    assert f"lists={value}" in messages(proc.stderr)[-1]
