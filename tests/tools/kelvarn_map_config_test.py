"""kelvarn-map config: every kind of configuration line, the verdict the tool gives
it, and the gate's own reading of the same directory and configuration (FIFOs
included, as a map and as the configuration), which must agree: the names the check
calls sound are exactly the maps the gate finds the client on, an IPv4 client and an
IPv6 one alike.
$KELVARN_MAP and $KELVARN name the built tool and gate.
"""
import grp
import os
import pwd
import re
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import built, refusal
from sockio import receive_until_closed
from tcpserve import start_tcpserver, stop_group

TOOL = built("KELVARN_MAP")
GATE = built("KELVARN")
WAIT = 60
CLIENT = "192.0.2.1"
CLIENT6 = "2001:db8::1"
IS_ROOT = os.geteuid() == 0


def run(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd, timeout=WAIT)


@pytest.fixture
def maps(tmp_path):
    """A map directory: sound maps listing the client, a broken one, a FIFO, a
    directory, and a sound map outside it."""
    d = tmp_path / "maps"
    d.mkdir()
    for name in ("drop", "local"):
        subprocess.run([TOOL, "build", "-q", "-o", str(d / name)], input=f"{CLIENT}\n{CLIENT6}\n".encode(),
                       check=True, timeout=WAIT)
    (d / "broken").write_bytes(bytes(100))
    (d / "empty").write_bytes(b"")
    os.mkfifo(d / "fifo")
    (d / "subdir").mkdir()
    subprocess.run([TOOL, "build", "-q", "-o", str(tmp_path / "outside")],
                   input=f"{CLIENT}\n{CLIENT6}\n".encode(), check=True, timeout=WAIT)
    return d


# Each configuration line and the verdict on it ({t} is the test's directory).
LINES = [
    (b"drop", "ok"),
    (b"{t}/outside", "ok"),
    (b"missing", "missing"),
    (b"broken", "fails check: the file is 100 bytes, too short for the first-level table (1024 bytes)"),
    (b"empty", "fails check: the file is 0 bytes, too short for the first-level table (1024 bytes)"),
    (b"subdir", "a directory, not a map"),
    (b"/dev/null", "not a regular file"),
    (b"fifo", "a FIFO, not a map: the gate passes over it at once"),
    (b"drop\r", "ends in a carriage return, which the gate takes as part of the name"),
    (b"drop ", "ends in a blank, which the gate takes as part of the name"),
    (b"", 'an empty line: the gate tries to open "" and passes over it'),
    (b"drop\x00junk", "ok"),  # the name ends at the NUL, as in the gate
]


def shown(name):
    return re.sub(rb"[^\x20-\x7e]|\\", lambda m: b"\\x%02x" % m.group(0)[0], name.split(b"\0")[0]).decode()


@pytest.mark.parametrize("line,verdict", LINES)
def test_each_kind_of_line(maps, line, verdict):
    t = str(maps.parent).encode()
    line = line.replace(b"{t}", t)
    (maps / "block_lists").write_bytes(b"local\n" + line + b"\n")
    r = run("config", "-d", str(maps), "-f", "block_lists")
    config = f"{maps}/block_lists"
    assert r.stdout.splitlines() == [
        f"map directory: {maps}", f"configuration: {config}", f"{config}:1: local: ok",
        f"{config}:2: {shown(line)}: {verdict}"]
    assert (r.returncode, r.stderr) == (0 if verdict == "ok" else 1, "")
    for client in (CLIENT, CLIENT6):
        assert gate_finds(maps, "block_lists", client) == [b"local"] + (
            [line.split(b"\0")[0]] if verdict == "ok" else [])


def gate_finds(directory, config, client=CLIENT):
    """The maps the gate logs the client as found on; the gate must hand off."""
    env = {"PATH": "/usr/bin:/bin", "TCPREMOTEIP": client}
    r = subprocess.run([GATE, "-l", "-6", "-d", str(directory), "-f", config, "--", "/bin/true"], env=env,
                       capture_output=True, timeout=WAIT)
    assert r.returncode == 0
    assert b"unable to open config file" not in r.stderr
    return re.findall(rb"found on list (.*)\n", r.stderr)


def test_a_line_longer_than_the_gates_buffer(maps):
    long_name = b"x" * 1500
    (maps / "block_lists").write_bytes(b"drop\n" + long_name + b"\nlocal")
    r = run("config", "-d", str(maps), "-f", "block_lists")
    config = f"{maps}/block_lists"
    why = "longer than 1023 bytes: the gate reads the line as more than one name"
    assert r.stdout.splitlines()[2:] == [
        f"{config}:1: drop: ok", f"{config}:2: {'x' * 1023}: {why}", f"{config}:2: {'x' * 477}: {why}",
        f"{config}:3: local: ok"]  # the last line has no line feed and still counts
    assert r.returncode == 1
    assert gate_finds(maps, "block_lists") == [b"drop", b"local"]


@pytest.mark.parametrize("config,where", [("block_lists", "{d}/block_lists"), ("{d}/block_lists", "{d}/block_lists")])
def test_relative_configuration_is_found_in_the_map_directory(maps, tmp_path, config, where):
    (maps / "block_lists").write_bytes(b"drop\nlocal\n")
    r = run("config", "-d", str(maps), "-f", config.format(d=maps), cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[1] == "configuration: " + where.format(d=maps)
    assert len(r.stdout.splitlines()) == 4


@pytest.mark.parametrize("args,message", [
    (["-d", "{t}/nodir"], "kelvarn-map: {t}/nodir: cannot change into the map directory: No such file or directory"),
    (["-d", ""], "kelvarn-map: : cannot change into the map directory: No such file or directory"),
    (["-d", "{d}", "-f", "nofile"], "kelvarn-map: {d}/nofile: cannot open the configuration: No such file or directory"),
    (["-d", "{d}", "-f", "subdir"], "kelvarn-map: {d}/subdir: cannot read the configuration: Is a directory"),
])
def test_what_stops_the_gate_before_any_map(maps, args, message):
    args = [a.format(d=maps, t=maps.parent) for a in args]
    r = run("config", *args)
    assert r.returncode == 1
    assert r.stderr == message.format(d=maps, t=maps.parent) + "\n"


@pytest.mark.parametrize("make", [lambda p: p.write_bytes(b""), os.mkfifo], ids=["empty", "fifo"])
def test_a_configuration_that_names_no_map(maps, make):
    """An empty file, or a FIFO without a writer, which the gate reads as empty at once."""
    make(maps / "block_lists")
    r = run("config", "-d", str(maps), "-f", "block_lists")
    assert r.returncode == 1
    assert r.stdout.splitlines()[2:] == [f"{maps}/block_lists: names no map: the gate consults none"]
    for client in (CLIENT, CLIENT6):
        assert gate_finds(maps, "block_lists", client) == []


def test_the_gates_defaults():
    r = run("config")
    assert r.stdout.splitlines()[:2] == ["map directory: /var/cache/skerrow",
                                         "configuration: /etc/corvane/control/block_lists"]


@pytest.mark.parametrize("args", [["-x"], ["-d"], ["extra"], ["-u"]])
def test_wrong_calls(args):
    r = run("config", *args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.splitlines()[0].startswith(("kelvarn-map: config: ", "usage: kelvarn-map"))


@pytest.fixture
def shared():
    """A map directory under /tmp that every user may enter, removed afterwards."""
    top = tempfile.mkdtemp(prefix="kelvarn-config-")
    os.chmod(top, 0o755)
    try:
        yield top
    finally:
        subprocess.run(["rm", "-rf", top], check=True)


@pytest.mark.skipif(not IS_ROOT, reason="switching users needs root")
def test_as_the_user_the_gate_runs_as(shared):
    for name in ("open", "private"):
        subprocess.run([TOOL, "build", "-o", os.path.join(shared, name)], input=b"192.0.2.1\n", check=True,
                       timeout=WAIT)
    os.chmod(os.path.join(shared, "private"), 0o600)
    with open(os.path.join(shared, "block_lists"), "w") as f:
        f.write("open\nprivate\n")
    config = os.path.join(shared, "block_lists")
    r = run("config", "-d", shared, "-f", "block_lists", "-u", "nobody")
    assert r.stdout.splitlines() == [
        f"map directory: {shared}", f"configuration: {config}", "as user: nobody", f"{config}:1: open: ok",
        f"{config}:2: private: not readable by nobody"]
    assert r.returncode == 1
    # root reads both
    assert run("config", "-d", shared, "-f", "block_lists").returncode == 0
    # the configuration itself unreadable by the user
    os.chmod(config, 0o600)
    r = run("config", "-d", shared, "-f", "block_lists", "-u", "nobody")
    assert r.returncode == 1
    assert r.stderr == f"kelvarn-map: {config}: cannot open the configuration: Permission denied\n"


def test_unknown_user():
    r = run("config", "-u", "no-such-user-kelvarn")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "kelvarn-map: no-such-user-kelvarn: no such user\n"


@pytest.fixture
def account():
    """A user whose primary group is one new group and who is a member of another: its
    name, uid, primary and supplementary group ids. Removed afterwards."""
    tag = "kv%d" % os.getpid()
    user, primary, supplementary = tag + "u", tag + "p", tag + "s"
    made = []
    try:
        for group in (primary, supplementary):
            subprocess.run(["groupadd", group], check=True, timeout=WAIT)
            made.append(["groupdel", group])
        subprocess.run(["useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin",
                        "-g", primary, "-G", supplementary, user], check=True, timeout=WAIT)
        made.append(["userdel", user])
        yield user, pwd.getpwnam(user).pw_uid, grp.getgrnam(primary).gr_gid, grp.getgrnam(supplementary).gr_gid
    finally:
        for command in reversed(made):
            subprocess.run(command, timeout=WAIT)


def gate_under_tcpserver(tmp_path, directory, config, uid, gid):
    """What a client of 127.0.0.1 receives from the gate started by the real tcpserver
    -u UID -g GID (with -t 0: one refusal line when a map lists it), and the gate's log."""
    command = [GATE, "-t", "0", "-d", directory, "-f", config, "--", "/bin/echo", "passed"]
    env = {"PATH": "/usr/bin:/bin"}
    log = tmp_path / "tcpserver.log"
    proc, port = start_tcpserver(command, log, ["-u", str(uid), "-g", str(gid)], WAIT, env=env)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
            received = receive_until_closed(sock, WAIT)
    finally:
        stop_group(proc, WAIT)
    return received, log.read_text(errors="replace")


@pytest.mark.skipif(not IS_ROOT, reason="creating a user and switching to it needs root")
def test_the_users_groups_as_the_super_server_gives_them(shared, account, tmp_path):
    """A map readable only through a supplementary group is not readable for the gate
    under tcpserver -u/-g, and config -u says so; config -u -G is for a super-server
    that keeps supplementary groups. For every map, config -u calls it ok exactly when
    the gate under the real tcpserver -u UID -g GID refuses the listed client."""
    user, uid, primary, supplementary = account
    for name, gid in (("bysupplementary", supplementary), ("byprimary", primary)):
        path = os.path.join(shared, name)
        subprocess.run([TOOL, "build", "-q", "-o", path], input=b"127.0.0.1\n", check=True, timeout=WAIT)
        os.chown(path, 0, gid)
        os.chmod(path, 0o640)
        with open(os.path.join(shared, "config-" + name), "w") as f:
            f.write(name + "\n")
        os.chmod(os.path.join(shared, "config-" + name), 0o644)
    cases = [
        # map, config options, the verdict, whether the gate refuses the client
        ("bysupplementary", [], f"not readable by {user}", False),
        ("bysupplementary", ["-G"], "ok", None),
        ("byprimary", [], "ok", True),
        ("byprimary", ["-G"], "ok", None),
    ]
    for name, options, verdict, refused in cases:
        config = os.path.join(shared, "config-" + name)
        r = run("config", "-d", shared, "-f", config, "-u", user, *options)
        as_user = f"as user: {user}" + (", with its supplementary groups" if options else "")
        assert r.stdout.splitlines() == [f"map directory: {shared}", f"configuration: {config}",
                                         as_user, f"{config}:1: {name}: {verdict}"], (name, options)
        assert r.returncode == (0 if verdict == "ok" else 1)
        if refused is None:
            continue  # tcpserver gives no supplementary groups: nothing of the gate to compare
        received, log = gate_under_tcpserver(tmp_path, shared, config, uid, primary)
        if refused:
            assert received == refusal("127.0.0.1"), log
            assert f"found on list {name}" in log
        else:
            assert received == b"passed\n", log
            assert "found on list" not in log


@pytest.mark.parametrize("limit,stale", [("1d", True), ("3d", False), (None, False)])
def test_stale_maps(maps, limit, stale):
    """config -m: a sound map last modified longer ago than the limit is reported; the
    gate still uses it, as it uses any sound map."""
    modified = int(time.time()) - 2 * 86400
    os.utime(maps / "drop", (modified, modified))
    (maps / "block_lists").write_bytes(b"local\ndrop\n")
    before = int(time.time())
    r = run("config", "-d", str(maps), "-f", "block_lists", *(["-m", limit] if limit else []))
    after = int(time.time())
    config = f"{maps}/block_lists"
    lines = r.stdout.splitlines()
    assert lines[:2] == [f"map directory: {maps}", f"configuration: {config}"]
    assert lines[2:-1] == ([f"stale after: {limit}"] if limit else []) + [f"{config}:1: local: ok"]
    if not stale:
        assert (lines[-1], r.returncode) == (f"{config}:2: drop: ok", 0)
    else:
        said = re.fullmatch(rf"{re.escape(config)}:2: drop: older than {limit}: modified (\d+)d (\d+)h (\d+)m (\d+)s ago",
                            lines[-1])
        assert said, lines[-1]
        d, h, m, sec = map(int, said.groups())
        assert before - modified <= ((d * 24 + h) * 60 + m) * 60 + sec <= after - modified
        assert r.returncode == 1
    assert gate_finds(maps, "block_lists") == [b"local", b"drop"]
