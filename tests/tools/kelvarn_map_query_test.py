"""kelvarn-map query -c: the maps the gate's configuration names, read as the gate reads
it, each that lists an address named with the block of it that holds the address; and,
for every case, the gate's own reading of the same directory and configuration, which
must find the client on exactly the maps the query names.
$KELVARN_MAP and $KELVARN name the built tool and gate.
"""
import os
import re
import subprocess

import pytest

from conftest import built

TOOL = built("KELVARN_MAP")
GATE = built("KELVARN")
WAIT = 60


def run(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, cwd=cwd, timeout=WAIT)


@pytest.fixture
def maps(tmp_path):
    d = tmp_path / "maps"
    d.mkdir()
    lists = {
        "drop": "192.0.2.0/24\n2001:db8::/32\n!2001:db8:ff::/48\n",
        "local": "198.51.100.7\n192.0.2.1\n2001:db8:ff::7\n::1\n",
        # 10.0.0.0 to 10.0.2.255: 10.0.2.9 lies in 10.0.2.0/24, not in a /22
        "ranges": "10.0.0.0-10.0.2.255\n",
    }
    for name, text in lists.items():
        subprocess.run([TOOL, "build", "-q", "-o", str(d / name)], input=text.encode(), check=True,
                       timeout=WAIT)
    (d / "broken").write_bytes(bytes(100))
    subprocess.run([TOOL, "build", "-q", "-o", str(tmp_path / "outside")], input=b"203.0.113.0/25\n",
                   check=True, timeout=WAIT)
    return d


def gate_finds(directory, config, ip):
    """The maps the gate, in log-only mode and with IPv6 lookups on, logs ip as found on."""
    env = {"PATH": "/usr/bin:/bin", "TCPREMOTEIP": ip}
    r = subprocess.run([GATE, "-l", "-6", "-d", str(directory), "-f", config, "--", "/bin/true"],
                       env=env, capture_output=True, timeout=WAIT)
    assert r.returncode == 0
    return re.findall(rb"found on list (.*)\n", r.stderr)


# The configuration ({t} is the test's directory), the addresses and -v, the output,
# the messages ({d} is the map directory) and the status.
CASES = [
    (b"drop\nlocal\n", ["192.0.2.1"],
     "192.0.2.1 listed in drop (192.0.2.0/24)\n"
     "192.0.2.1 listed in local (192.0.2.1/32)\n"
     "192.0.2.1 listed\n", "", 0),
    (b"drop\nlocal\n", ["203.0.113.9"], "203.0.113.9 not listed\n", "", 1),
    (b"drop\nlocal\n", ["-v", "198.51.100.7", "203.0.113.9"],
     "198.51.100.7 not listed in drop\n"
     "198.51.100.7 listed in local (198.51.100.7/32)\n"
     "198.51.100.7 listed\n"
     "203.0.113.9 not listed in drop\n"
     "203.0.113.9 not listed in local\n"
     "203.0.113.9 not listed\n", "", 1),
    # the block is the largest that holds the address and lies inside what the map lists
    (b"ranges\n", ["10.0.2.9", "10.0.1.200"],
     "10.0.2.9 listed in ranges (10.0.2.0/24)\n10.0.2.9 listed\n"
     "10.0.1.200 listed in ranges (10.0.0.0/23)\n10.0.1.200 listed\n", "", 0),
    # an exclusion cuts the block short; another map lists the excluded address
    (b"drop\nlocal\n", ["2001:db8:1::1", "2001:db8:ff::7"],
     "2001:db8:1::1 listed in drop (2001:db8::/41)\n2001:db8:1::1 listed\n"
     "2001:db8:ff::7 listed in local (2001:db8:ff::7/128)\n2001:db8:ff::7 listed\n", "", 0),
    (b"drop\n", ["::ffff:192.0.2.9", "0300.0.2.1"],
     "::ffff:192.0.2.9 (192.0.2.9) listed in drop (192.0.2.0/24)\n"
     "::ffff:192.0.2.9 (192.0.2.9) listed\n"
     "0300.0.2.1 (192.0.2.1) listed in drop (192.0.2.0/24)\n"
     "0300.0.2.1 (192.0.2.1) listed\n", "", 0),
    # an absolute name; the last line without a line feed
    (b"{t}/outside\ndrop", ["203.0.113.5"],
     "203.0.113.5 listed in {t}/outside (203.0.113.0/25)\n203.0.113.5 listed\n", "", 0),
    # names taken as the gate takes them: no trimming, an empty line passed over, the
    # name ending at a NUL byte
    (b"drop\r\n\nlocal \nlocal\x00junk\n", ["192.0.2.1"],
     "192.0.2.1 listed in local (192.0.2.1/32)\n192.0.2.1 listed\n",
     "kelvarn-map: {d}/drop\\x0d: cannot open: No such file or directory\n"
     "kelvarn-map: {d}/local : cannot open: No such file or directory\n", 2),
    # a line longer than the gate's buffer is more than one name
    (b"x" * 1023 + b"drop\n", ["192.0.2.1"],
     "192.0.2.1 listed in drop (192.0.2.0/24)\n192.0.2.1 listed\n",
     "kelvarn-map: {d}/" + "x" * 1023 + ": cannot open: File name too long\n", 2),
    # maps that cannot be used are named and left out; the others still answer
    (b"missing\nbroken\nlocal\n", ["192.0.2.1", "192.0.2.2"],
     "192.0.2.1 listed in local (192.0.2.1/32)\n192.0.2.1 listed\n192.0.2.2 not listed\n",
     "kelvarn-map: {d}/missing: cannot open: No such file or directory\n"
     "kelvarn-map: {d}/broken: the file is 100 bytes, too short for the first-level table "
     "(1024 bytes)\n", 2),
    (b"", ["192.0.2.1"], "192.0.2.1 not listed\n", "", 1),
]


def short_id(value):
    """A test id for a long configuration or output: its start."""
    if isinstance(value, (bytes, str)) and len(value) > 40:
        return repr(value[:37]) + "..."
    return None


@pytest.mark.parametrize("config,args,out,err,status", CASES, ids=short_id)
def test_query_the_gates_maps(maps, config, args, out, err, status):
    t = str(maps.parent)
    (maps / "block_lists").write_bytes(config.replace(b"{t}", t.encode()))
    r = run("query", "-d", str(maps), "-f", "block_lists", *args)
    assert r.stdout.decode() == out.format(t=t)
    assert r.stderr.decode() == err.format(d=maps)
    assert r.returncode == status
    # the gate finds each address on exactly the maps the query names
    for ip in (a for a in args if a != "-v"):
        named = re.findall(r"^%s(?: \(.*\))? listed in (.*) \(.*\)$" % re.escape(ip),
                           r.stdout.decode(), re.M)
        assert gate_finds(maps, "block_lists", ip) == [n.encode() for n in named]


@pytest.mark.parametrize("args", [
    ["-c", "-d", "{d}"], ["-d", "{d}", "-f", "block_lists"], ["-d", "{d}", "-f", "{d}/block_lists"],
    ["-c", "-d", "{d}", "-f", "block_lists"],
])
def test_configuration_found_as_the_gate_finds_it(maps, tmp_path, args):
    """-f implies -c; a relative configuration is taken in the map directory."""
    (maps / "block_lists").write_bytes(b"drop\n")
    if "-f" not in args:
        args = args + ["-f", "block_lists"]
    r = run("query", *[a.format(d=maps) for a in args], "192.0.2.1", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, b"192.0.2.1 listed in drop (192.0.2.0/24)\n192.0.2.1 listed\n", b"")


@pytest.mark.parametrize("args,message", [
    (["-d", "{t}/nodir"], "kelvarn-map: {t}/nodir: cannot change into the map directory: No such "
                          "file or directory\n"),
    (["-d", ""], "kelvarn-map: : cannot change into the map directory: No such file or directory\n"),
    (["-d", "{d}", "-f", "nofile"], "kelvarn-map: {d}/nofile: cannot open the configuration: No "
                                    "such file or directory\n"),
    (["-d", "{d}", "-f", "sub"], "kelvarn-map: {d}/sub: cannot read the configuration: Is a "
                                 "directory\n"),
])
def test_what_stops_the_query_before_any_map(maps, args, message):
    (maps / "sub").mkdir()
    args = [a.format(d=maps, t=maps.parent) for a in args]
    r = run("query", "-c", *args, "192.0.2.1")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == message.format(d=maps, t=maps.parent)


@pytest.mark.skipif(os.path.exists("/etc/corvane/control/block_lists"),
                    reason="a gate is configured on this machine")
def test_the_gates_defaults(tmp_path):
    """Without -d and -f, the gate's own map directory and configuration."""
    r = run("query", "-c", "192.0.2.1", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() in (
        "kelvarn-map: /var/cache/skerrow: cannot change into the map directory: No such file "
        "or directory\n",
        "kelvarn-map: /etc/corvane/control/block_lists: cannot open the configuration: No such "
        "file or directory\n")


@pytest.mark.parametrize("args", [["-c"], ["-c", "-v"], ["-f"], ["-c", "-x", "192.0.2.1"]])
def test_wrong_calls(args):
    r = run("query", *args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert b"usage: kelvarn-map" in r.stderr
