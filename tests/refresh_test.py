"""examples/refresh: the refresh script against an HTTP server on 127.0.0.1 that
serves a good list, an error, an empty body, a list cut short (with and without a
length), an error page and a rate-limit notice sent as a page, and a list with a value
column; and its systemd units under systemd-analyze verify.

The map in place must be replaced by a good list only, and kept byte for byte (same
file) on every failure, with nothing left behind in the map directory.
$KELVARN_MAP names the built map tool.
"""
import http.server
import os
import shutil
import subprocess
import threading

import pytest

from conftest import TOP, built

REFRESH = os.path.join(TOP, "examples", "refresh")
SCRIPT = os.path.join(REFRESH, "kelvarn-refresh")
KELVARN_MAP = built("KELVARN_MAP", "the built kelvarn-map")
WAIT = 60

OLD = b"192.0.2.0/24\n198.51.100.0/24\n203.0.113.0/24\n"  # 768 addresses
GOOD = b"; a DROP-style list\n192.0.2.0/24 ; SBL1\n198.51.100.0/24 ; SBL2\n203.0.113.0/25\n"
HTML = b"<html>\n<head><title>Maintenance</title></head>\n<body>Back soon</body>\n</html>\n"
RATE_LIMIT = b"Too many requests\n1 request per minute allowed, retry in 60 seconds\n"
# the good list with its last line cut inside its length, served without one
CUT = b"192.0.2.0/24\n198.51.100.0/24\n203.0.113.0/24\n2001:db8::/3"
IPSUM = b"# ipsum\n192.0.2.25\t9\n198.51.100.7\t3\n203.0.113.0/24\t1\n"


class Lists(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/503":
            self.send_error(503)
            return
        body = {"/good": GOOD, "/truncated": GOOD, "/empty": b"", "/html": HTML,
                "/half": b"192.0.2.0/24\n198.51.100.0/25\n", "/ratelimit": RATE_LIMIT,
                "/cut": CUT, "/ipsum": IPSUM}.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if self.path == "/cut":
            # No length: the end of the connection ends the body, as curl -f accepts.
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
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


def refresh(*args):
    env = {"PATH": "/usr/bin:/bin", "KELVARN_MAP": KELVARN_MAP}
    return subprocess.run([SCRIPT, *args], env=env, capture_output=True, text=True, timeout=WAIT)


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
    ("/ratelimit", [], "build refused the new map"),  # was 1.0.0.0/8
    ("/cut", [], "the download of {url} ends inside a line"),  # was 2000::/3
    ("/ipsum", [], "build refused the new map"),  # values need -f
    ("/ipsum", ["-z"], "build refused the new map"),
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
    assert os.listdir(path.parent) == ["drop"]
    assert path.stat().st_mode & 0o777 == 0o644 & ~current_umask()


# The administrator's own lists are read strictly: a bad line in them fails the refresh
# (with -k it was skipped, and the host it was to exempt stayed blocked).
@pytest.mark.parametrize("local", ["!192.0.2.131 /32\n", "192.0.2.0/24\n!192.0.2.131",
                                   "!192.0.2.128/2\n"])
def test_bad_local_line_keeps_the_map(server, in_place, tmp_path, local):
    path, data, ident = in_place
    exceptions = tmp_path / "local-exceptions"
    exceptions.write_text(local)
    result = refresh(server + "/good", str(path), str(exceptions))
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0].startswith("kelvarn-map: %s:" % exceptions)
    assert lines[-1] == ("kelvarn-refresh: %s: a local list has an invalid line; the map in "
                         "place is kept" % path)
    st = path.stat()
    assert (path.read_bytes(), (st.st_ino, st.st_mtime_ns)) == (data, ident)
    assert os.listdir(path.parent) == ["drop"]


def test_value_column_with_f(server, in_place, tmp_path):
    path = in_place[0]
    exceptions = tmp_path / "local-exceptions"
    exceptions.write_text("!192.0.2.25\n")
    result = refresh("-f", "-s", "100", server + "/ipsum", str(path), str(exceptions))
    assert result.returncode == 0, result.stderr
    # -f reads the download alone: the exclusion still excludes
    assert dump(path) == ["198.51.100.7/32", "203.0.113.0/24"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_first_refresh_makes_the_map(server, tmp_path):
    path = tmp_path / "drop"
    result = refresh(server + "/good", str(path))
    assert result.returncode == 0, result.stderr
    assert dump(path) == ["192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/25"]
    assert os.listdir(tmp_path) == ["drop"]


def test_not_a_regular_file_is_kept(server, tmp_path):
    path = tmp_path / "drop"
    path.mkdir()
    result = refresh(server + "/good", str(path))
    assert result.returncode == 1
    assert result.stderr == "kelvarn-refresh: %s: not a regular file; the map in place is kept\n" % path
    assert os.listdir(path) == [] and os.listdir(tmp_path) == ["drop"]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_units_verify(tmp_path):
    units = ["kelvarn-refresh.service", "kelvarn-refresh.timer"]
    for unit in units:
        with open(os.path.join(REFRESH, unit)) as f:
            text = f.read()
        # The script where the service expects it, as installed.
        (tmp_path / unit).write_text(text.replace("/usr/local/sbin/kelvarn-refresh", SCRIPT))
    result = subprocess.run(["systemd-analyze", "verify", *units], cwd=tmp_path, capture_output=True,
                            text=True, timeout=WAIT)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")
