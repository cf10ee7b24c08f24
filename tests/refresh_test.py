"""examples/refresh: the refresh script against an HTTP server on 127.0.0.1 that
serves a good list, an error, an empty body, a list cut short and an error page
sent as a page; and its systemd units under systemd-analyze verify.

The map in place must be replaced by a good list only, and kept byte for byte (same
file) on every failure, with nothing left behind in the map directory.
$KELVARN_MAP names the built map tool.
"""
import http.server
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import tempfile
import threading

import pytest

from conftest import BYE, GREETING, TOP, built, refusal

REFRESH = os.path.join(TOP, "examples", "refresh")
SCRIPT = os.path.join(REFRESH, "kelvarn-refresh")
KELVARN_MAP = built("KELVARN_MAP", "the built kelvarn-map")
KELVARN = built("KELVARN", "the built gate")
WAIT = 60

OLD = b"192.0.2.0/24\n198.51.100.0/24\n203.0.113.0/24\n"  # 768 addresses
GOOD = b"; a DROP-style list\n192.0.2.0/24 ; SBL1\n198.51.100.0/24 ; SBL2\n203.0.113.0/25\n"
HTML = b"<html>\n<head><title>Maintenance</title></head>\n<body>Back soon</body>\n</html>\n"


class Lists(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/503":
            self.send_error(503)
            return
        body = {"/good": GOOD, "/truncated": GOOD, "/empty": b"", "/html": HTML,
                "/half": b"192.0.2.0/24\n198.51.100.0/25\n"}.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.path == "/truncated":
            # The connection ends after half the promised bytes.
            self.wfile.write(body[:len(body) // 2])
            self.close_connection = True
            return
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Lists)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1})
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % httpd.server_address[1]
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join(WAIT)


def build(text, path):
    subprocess.run([KELVARN_MAP, "build", "-o", str(path)], input=text, check=True, timeout=WAIT)


def dump(path):
    return subprocess.run([KELVARN_MAP, "dump", str(path)], capture_output=True, check=True,
                          timeout=WAIT).stdout.decode().split()


def refresh(*args, umask=None):
    env = {"PATH": "/usr/bin:/bin", "KELVARN_MAP": KELVARN_MAP}
    return subprocess.run([SCRIPT, *args], env=env, capture_output=True, text=True, timeout=WAIT,
                          preexec_fn=None if umask is None else (lambda: os.umask(umask)))


@pytest.fixture
def in_place(tmp_path):
    maps = tmp_path / "maps"
    maps.mkdir()
    path = maps / "drop"
    build(OLD, path)
    st = path.stat()
    return path, path.read_bytes(), (st.st_ino, st.st_mtime_ns)


@pytest.mark.parametrize("route,args,why", [
    ("/503", [], "download of {url} failed"),
    ("/empty", [], "build refused the new map"),
    ("/truncated", [], "download of {url} failed"),
    ("/html", [], "build refused the new map"),
    ("/half", [], "build refused the new map"),   # 384 of 768 addresses: 50 % fewer
    ("/missing", [], "download of {url} failed"),
    ("/good", ["-s", "10"], "build refused the new map"),  # 640 of 768: 16.7 % fewer
])
def test_failed_refresh_keeps_the_map(server, in_place, route, args, why):
    path, data, ident = in_place
    url = server + route
    result = refresh(*args, url, str(path))
    assert result.returncode == 1
    last = result.stderr.splitlines()[-1]
    assert last == "kelvarn-refresh: %s: %s; the map in place is kept" % (path, why.format(url=url))
    st = path.stat()
    assert (path.read_bytes(), (st.st_ino, st.st_mtime_ns)) == (data, ident)
    assert os.listdir(path.parent) == ["drop"]


def test_good_list_replaces_the_map(server, in_place, tmp_path):
    path = in_place[0]
    exceptions = tmp_path / "local-exceptions"
    exceptions.write_text("!192.0.2.25\n")
    result = refresh(server + "/good", str(path), str(exceptions))
    assert result.returncode == 0, result.stderr
    assert dump(path) == ["192.0.2.0/28", "192.0.2.16/29", "192.0.2.24/32", "192.0.2.26/31",
                          "192.0.2.28/30", "192.0.2.32/27", "192.0.2.64/26", "192.0.2.128/25",
                          "198.51.100.0/24", "203.0.113.0/25"]
    # build's one-line summary says what came in, the last line what was done.
    lines = result.stderr.splitlines()
    assert lines[-2].endswith(": 5 lines read, 3 entries, 1 exclusions, 0 skipped, 639 listed addresses, "
                              "28672 bytes")
    assert lines[-1] == "kelvarn-refresh: %s: replaced from %s/good" % (path, server)
    assert sorted(os.listdir(path.parent)) == ["drop", "drop.prev"]
    assert path.stat().st_mode & 0o777 == 0o644


def test_replaced_map_stays_as_prev(server, in_place):
    """The map replaced is kept beside the new one, the very file the gate read; a
    second refresh keeps the map that the first one put in place."""
    path, data, ident = in_place
    prev = path.parent / "drop.prev"
    assert refresh(server + "/good", str(path)).returncode == 0
    st = prev.stat()
    assert (prev.read_bytes(), (st.st_ino, st.st_mtime_ns)) == (data, ident)
    first = path.read_bytes()
    assert first != data
    assert refresh("-s", "100", server + "/half", str(path)).returncode == 0
    assert prev.read_bytes() == first
    assert dump(path) == ["192.0.2.0/24", "198.51.100.0/25"]
    # A failed refresh touches neither.
    assert refresh(server + "/503", str(path)).returncode == 1
    assert prev.read_bytes() == first
    assert sorted(os.listdir(path.parent)) == ["drop", "drop.prev"]
    # The README's one command puts the previous map back.
    with open(os.path.join(TOP, "README.md")) as f:
        (command,) = re.findall(r"^    (mv -fT /var/cache/skerrow/drop\.prev /var/cache/skerrow/drop)$",
                                f.read(), re.M)
    subprocess.run(command.replace("/var/cache/skerrow", str(path.parent)), shell=True, check=True,
                   timeout=WAIT)
    assert path.read_bytes() == first


def test_first_refresh_makes_the_map(server, tmp_path):
    path = tmp_path / "drop"
    result = refresh(server + "/good", str(path))
    assert result.returncode == 0, result.stderr
    assert dump(path) == ["192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/25"]
    assert os.listdir(tmp_path) == ["drop"]
    assert path.stat().st_mode & 0o777 == 0o644


NOBODY = pwd.getpwnam("nobody")
AS_NOBODY = {"user": NOBODY.pw_uid, "group": NOBODY.pw_gid, "extra_groups": []}


@pytest.fixture
def gate_dir():
    """A map directory that the gate's account may read, holding the map drop (built
    as root, 0644) and the configuration that names it; a gate run as nobody with
    nobody's group alone, as tcpserver -u/-g runs it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the gate as another account")
    top = tempfile.mkdtemp(prefix="kelvarn-refresh.")
    os.chmod(top, 0o755)
    maps = pathlib.Path(top)
    build(OLD, maps / "drop")
    (maps / "block_lists").write_text("drop\n")
    child = maps / "smtpd"
    child.write_text("#!/bin/sh\necho delivered\n")
    child.chmod(0o755)

    def gate(remote):
        run = subprocess.run([KELVARN, "-d", top, "-f", str(maps / "block_lists"), "--", str(child)],
                             input=b"RCPT TO:<postmaster@example.net>\r\nQUIT\r\n",
                             env={"TCPREMOTEIP": remote, "PATH": "/usr/bin:/bin"},
                             capture_output=True, timeout=WAIT, **AS_NOBODY)
        return run.stdout

    gate.path = maps / "drop"
    try:
        yield gate
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o077])
def test_refresh_under_a_strict_umask_keeps_the_gate_refusing(server, gate_dir, mask):
    """Root's cron job with umask 027 or 077 refreshes the map: the gate, running
    as its own account, still opens the new map and refuses a client that it lists."""
    listed, dropped = "192.0.2.7", "203.0.113.200"  # the new list lacks 203.0.113.128/25
    for remote in (listed, dropped):
        assert gate_dir(remote) == GREETING + refusal(remote) + BYE
    result = refresh(server + "/good", str(gate_dir.path), umask=mask)
    assert result.returncode == 0, result.stderr
    assert gate_dir(listed) == GREETING + refusal(listed) + BYE
    assert gate_dir(dropped) == b"delivered\n"


# The map in place (owner, group, mode), the account given with -u, and the reason
# the refresh fails, or None when it replaces the map.
@pytest.mark.parametrize("owner,group,mode,user,why", [
    (0, 0, 0o644, "nobody", None),
    (0, NOBODY.pw_gid, 0o640, "nobody", None),
    (0, 0, 0o640, "nobody", "nobody could not read the new map"),
    (0, 0, 0o600, "nobody", "nobody could not read the new map"),
    (0, 0, 0o600, "root", None),
    (0, 0, 0o644, "no-such-account", "no such user: no-such-account"),
])
def test_refresh_fails_when_the_gates_account_could_not_read_the_map(server, gate_dir, owner, group,
                                                                    mode, user, why):
    path = gate_dir.path
    os.chown(path, owner, group)
    os.chmod(path, mode)
    data, st = path.read_bytes(), path.stat()
    result = refresh("-u", user, server + "/good", str(path))
    after = path.stat()
    if why is None:
        assert result.returncode == 0, result.stderr
        assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (owner, group, mode)
        assert dump(path) == ["192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/25"]
        return
    assert (result.returncode, result.stderr.splitlines()[-1]) == (
        1, "kelvarn-refresh: %s: %s; the map in place is kept" % (path, why))
    assert (path.read_bytes(), after.st_ino, after.st_mtime_ns) == (data, st.st_ino, st.st_mtime_ns)
    assert sorted(os.listdir(path.parent)) == ["block_lists", "drop", "smtpd"]


def test_not_a_regular_file_is_kept(server, tmp_path):
    path = tmp_path / "drop"
    path.mkdir()
    result = refresh(server + "/good", str(path))
    assert result.returncode == 1
    assert result.stderr == "kelvarn-refresh: %s: not a regular file; the map in place is kept\n" % path
    assert os.listdir(path) == [] and os.listdir(tmp_path) == ["drop"]


SYSTEMD = os.path.join(TOP, "examples", "systemd")
UNITS = ["kelvarn-refresh@.service", "kelvarn-refresh@.timer"]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_template_units_verify(tmp_path):
    for unit in UNITS:
        with open(os.path.join(SYSTEMD, unit)) as f:
            text = f.read()
        # The script where the service expects it, as installed.
        (tmp_path / unit).write_text(text.replace("/usr/local/sbin/kelvarn-refresh", SCRIPT))
    instances = [unit.replace("@", "@" + name) for name in ("drop", "block") for unit in UNITS]
    result = subprocess.run(["systemd-analyze", "verify", *instances], cwd=tmp_path, capture_output=True,
                            text=True, timeout=WAIT)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def environment_file(path):
    """The assignments of a file that EnvironmentFile= names (no quotes used)."""
    pairs = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")):
                key, _, value = line.partition("=")
                pairs[key] = value
    return pairs


def exec_start(instance, env, paths):
    """The template's command for an instance as systemd runs it: %i is the instance,
    ${NAME} one word, $NAME split at blanks into none or more."""
    with open(os.path.join(SYSTEMD, "kelvarn-refresh@.service")) as f:
        unit = f.read()
    (command,) = re.findall(r"^ExecStart=(.*)$", unit, re.M)
    assert "EnvironmentFile=/etc/kelvarn/refresh/%i.conf\n" in unit
    words = []
    for word in command.replace("%i", instance).split():
        braced = re.fullmatch(r"\$\{(\w+)\}", word)
        bare = re.fullmatch(r"\$(\w+)", word)
        if braced:
            words.append(env.get(braced.group(1), ""))
        elif bare:
            words.extend(env.get(bare.group(1), "").split())
        else:
            for old, new in paths.items():
                word = word.replace(old, new)
            words.append(word)
    return words


def test_each_list_refreshes_in_its_own_instance(server, tmp_path):
    """Two lists, each an instance with its own file: the one whose host fails keeps
    its map and fails alone; the other is refreshed with its options and files."""
    maps = tmp_path / "maps"
    maps.mkdir()
    for name in ("drop", "block"):
        build(OLD, maps / name)
    exceptions = tmp_path / "local-exceptions"
    exceptions.write_text("!192.0.2.25\n")
    paths = {"/usr/local/sbin/kelvarn-refresh": SCRIPT, "/var/cache/skerrow": str(maps)}
    # The example file, pointed at the test server; the other list's host is down.
    drop = environment_file(os.path.join(SYSTEMD, "refresh", "drop.conf"))
    drop.update(URL=server + "/good", FILES=str(exceptions))
    assert drop["OPTIONS"].split()[:2] == ["-u", "smtpd"]
    drop["OPTIONS"] = drop["OPTIONS"].replace("smtpd", "root")
    block = {"URL": server + "/503"}
    old = (maps / "block").read_bytes()
    env = {"PATH": "/usr/bin:/bin", "KELVARN_MAP": KELVARN_MAP}
    results = {}
    for name, conf in (("block", block), ("drop", drop)):
        results[name] = subprocess.run(exec_start(name, conf, paths), env=env, capture_output=True,
                                       text=True, timeout=WAIT)
    assert results["block"].returncode == 1
    assert results["block"].stderr.endswith("block: download of %s/503 failed; the map in place is kept\n"
                                             % server)
    assert (maps / "block").read_bytes() == old
    assert results["drop"].returncode == 0, results["drop"].stderr
    assert dump(maps / "drop")[:3] == ["192.0.2.0/28", "192.0.2.16/29", "192.0.2.24/32"]
    assert sorted(os.listdir(maps)) == ["block", "drop", "drop.prev"]


def manual_page():
    """kelvarn-refresh(8) rendered as plain text by section, checked for warnings."""
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "MANWIDTH": "200"}
    result = subprocess.run(["man", "--warnings", "-l", os.path.join(TOP, "man", "kelvarn-refresh.8")],
                            env=env, capture_output=True, text=True, timeout=WAIT)
    assert (result.returncode, result.stderr) == (0, "")
    parts = re.split(r"^([A-Z][A-Z ]+)$", re.sub(r".\x08", "", result.stdout), flags=re.M)
    return {parts[i]: " ".join(parts[i + 1].split()) for i in range(1, len(parts) - 1, 2)}


def test_manual_page_has_the_usage_and_every_reason():
    page = manual_page()
    usage = refresh()
    assert usage.returncode == 2
    assert "usage: " + page["SYNOPSIS"] + "\n" == usage.stderr
    with open(SCRIPT) as f:
        reasons = re.findall(r'fail "([^"]+)"', f.read())
    assert len(reasons) > 5
    words = {"$user": "USER", "$url": "URL", "$map.prev": "MAP.prev"}
    for reason in reasons:
        reason = re.sub(r"\$\w+(\.prev)?", lambda m: words[m.group(0)], reason)
        assert reason in page["DIAGNOSTICS"], reason

