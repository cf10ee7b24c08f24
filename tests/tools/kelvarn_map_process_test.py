"""kelvarn-map driven as a process: arguments, exit status, the exact bytes on each
stream, the files it leaves behind, and the maps it writes, read back here by a plain
reader of the format that shares no code with the tool.
"""
import hashlib
import ipaddress
import os
import pty
import pwd
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import BUILD_SUMMARY, built
from mapfixture import dotted, ipv4_part, listed, listed6, ranges6, trailer6

TOOL = built("KELVARN_MAP")

USAGE = (b"usage: kelvarn-map build [-a] [-k] [-q] [-s PERCENT] [-g PERCENT] [-o MAP] [FILE...]\n"
         b"       kelvarn-map check [-m AGE] MAP...\n"
         b"       kelvarn-map dump MAP\n"
         b"       kelvarn-map stats MAP\n"
         b"       kelvarn-map query [-d DIR] [-v] LIST IP...\n"
         b"       kelvarn-map query -c [-d DIR] [-f FILE] [-v] IP...\n"
         b"       kelvarn-map config [-d DIR] [-f FILE] [-u USER [-G]] [-m AGE]\n"
         b"       kelvarn-map report [-n TOP] [--prometheus] [-o FILE] [FILE...]\n"
         b"       kelvarn-map --help\n"
         b"       kelvarn-map --version\n")


def run(args, stdin=b"", cwd=None, umask=None, stdout=subprocess.PIPE):
    def child_setup():
        if umask is not None:
            os.umask(umask)
    return subprocess.run([TOOL] + args, input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          cwd=cwd, preexec_fn=child_setup, timeout=120)


def assert_built(r):
    """A successful build: status 0 and its one summary line, no other message."""
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(BUILD_SUMMARY, r.stderr), r.stderr


def build(text, *args):
    """Builds from text on standard input; returns the map bytes."""
    r = run(["build"] + list(args), stdin=text.encode() if isinstance(text, str) else text)
    assert_built(r)
    return r.stdout


def dump_lines(path):
    r = run(["dump", str(path)])
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().splitlines()


def put_entry(m, pos, value):
    struct.pack_into("<i", m, pos, value)


# ---------------------------------------------------------------------------------
# Calls and usage

@pytest.mark.parametrize("args", [
    [], ["frob"], ["-o", "x"], ["build", "-x"], ["build", "-o"], ["check"], ["dump"],
    ["dump", "a", "b"], ["stats"], ["stats", "a", "b"], ["query"], ["query", "list"],
    ["query", "-d"], ["query", "-q", "list", "1.2.3.4"],
])
def test_wrong_call_prints_usage_and_exits_2(args):
    r = run(args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.endswith(USAGE)
    # getopt names the bad option in one line of its own before the usage
    assert r.stderr.count(b"\n") <= USAGE.count(b"\n") + 1


@pytest.mark.parametrize("args,line", [
    (["build", "-x"], "kelvarn-map: build: invalid option -- 'x'"),
    (["build", "-o"], "kelvarn-map: build: option requires an argument -- 'o'"),
    (["build", "-s"], "kelvarn-map: build: option requires an argument -- 's'"),
    (["query", "-q", "list", "1.2.3.4"], "kelvarn-map: query: invalid option -- 'q'"),
    (["query", "-d"], "kelvarn-map: query: option requires an argument -- 'd'"),
    (["build", "-s", "101", "-o", "m"], "kelvarn-map: -s takes a percentage from 0 to 100: 101"),
    (["build", "-s", "5%", "-o", "m"], "kelvarn-map: -s takes a percentage from 0 to 100: 5%"),
    (["build", "-s", "", "-o", "m"], "kelvarn-map: -s takes a percentage from 0 to 100: "),
    (["build", "-s", "10"], "kelvarn-map: -s needs -o MAP, the map to compare with"),
    (["build", "-g"], "kelvarn-map: build: option requires an argument -- 'g'"),
    (["build", "-g", "100001", "-o", "m"],
     "kelvarn-map: -g takes a percentage from 0 to 100000: 100001"),
    (["build", "-g", "-1", "-o", "m"], "kelvarn-map: -g takes a percentage from 0 to 100000: -1"),
    (["build", "-g", "10"], "kelvarn-map: -g needs -o MAP, the map to compare with"),
])
def test_option_errors_speak_as_the_tool(tmp_path, args, line):
    r = run(args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == line + "\n" + USAGE.decode()
    assert os.listdir(tmp_path) == []


def test_version_on_standard_output():
    r = run(["--version"])
    assert (r.returncode, r.stderr) == (0, b"")
    assert re.fullmatch(rb"kelvarn-map \d+(\.\d+)+\n", r.stdout)


def test_help_on_standard_output():
    r = run(["--help"])
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout.startswith(USAGE)
    for word in (b"build", b"check", b"dump", b"stats", b"query", b"-k", b"Exit status"):
        assert word in r.stdout


def test_usage_matches_the_manual_synopsis():
    page = os.path.join(os.path.dirname(__file__), "..", "..", "man", "kelvarn-map.8")
    shown = subprocess.run(["man", "-l", page], stdout=subprocess.PIPE, check=True,
                           env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")).stdout
    synopsis = shown.decode().split("SYNOPSIS\n", 1)[1].split("\n\n", 1)[0]
    usage = USAGE.decode().replace("usage:", "").splitlines()
    assert [line.split() for line in synopsis.splitlines()] == [line.split() for line in usage]


# ---------------------------------------------------------------------------------
# Input forms

@pytest.mark.parametrize("text,blocks", [
    ("192.0.2.7\n", ["192.0.2.7/32"]),
    ("192.0.2.77/24\n", ["192.0.2.0/24"]),
    ("192.0.2.10-192.0.2.20\n", ["192.0.2.10/31", "192.0.2.12/30", "192.0.2.16/30",
                                 "192.0.2.20/32"]),
    ("192.0.2.10 - 192.0.2.13\n", ["192.0.2.10/31", "192.0.2.12/31"]),
    ("192.0.2.0-63\n", ["192.0.2.0/26"]),
    ("127.16-31\n", ["127.16.0.0/12"]),
    ("192.0.2.0,192.0.2.127,AU\n198.51.100.0,198.51.100.255\n",
     ["192.0.2.0/25", "198.51.100.0/24"]),
    ("192.0.2\n", ["192.0.2.0/24"]),
    ("10\n", ["10.0.0.0/8"]),
    ("192.0.2.7 :127.0.0.2:Listed\n192.0.2.9:127.0.0.3\n", ["192.0.2.7/32", "192.0.2.9/32"]),
    ("$SOA 3600 ns.example. hostmaster.example. 0 600 300 86400 300\n:127.0.0.2:text\n"
     "192.0.2.1\n", ["192.0.2.1/32"]),
    ("# plain list\n192.0.2.1 # inline\n\n   \n; DROP header\n192.0.2.2 ; SBL123\n",
     ["192.0.2.1/32", "192.0.2.2/32"]),
    ("192.0.2.0/24\r\n!192.0.2.128/25\r\n", ["192.0.2.0/25"]),
    ("!192.0.2.5\n192.0.2.4-192.0.2.7\n", ["192.0.2.4/32", "192.0.2.6/31"]),
    ("10/8\n!10.0.0.0/9\n!10.128.0.0/9\n", []),
    ("192.0.2.1", ["192.0.2.1/32"]),  # no line feed at the end
    ("", []),
    ("0.0.0.0/0\n", ["0.0.0.0/0"]),
    ("0.0.0.0/0\n!0.0.0.0\n!255.255.255.255\n", None),
    # the IPv6 lines of a bogon list: IPv6 blocks, never IPv4 /8s
    ("100::/64\n64:ff9b::/96\n10::1\n", ["10::1/128", "64:ff9b::/96", "100::/64"]),
    # both families in one list: IPv4 blocks first
    ("2001:db8::1\n192.0.2.1\n::ffff:192.0.2.1\n",
     ["192.0.2.1/32", "::ffff:192.0.2.1/128", "2001:db8::1/128"]),
    ("2001:db8::1-2001:db8::6\n", ["2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/127",
                                   "2001:db8::6/128"]),
    ("2001:db8::/32\n!2001:db8::/33\n!2001:db8:c000::/34\n", ["2001:db8:8000::/34"]),
    ("!2001:db8::8\n2001:db8::,2001:db8::f,ZZ\n", ["2001:db8::/125", "2001:db8::9/128",
                                                   "2001:db8::a/127", "2001:db8::c/126"]),
    ("2001:db8::/48 ; SBL1\n2001:db8:1::/48 :127.0.0.2:text\n", ["2001:db8::/47"]),
    ('{"cidr":"2001:db8::/32","sblid":"SBL0","rir":"ripencc"}\n'
     '{"cidr":"198.51.100.0/24","sblid":"SBL1","rir":"arin"}\n'
     '{"type":"metadata","timestamp":1700000000,"size":2,"records":2,"terms":"a;b#c"}\n',
     ["198.51.100.0/24", "2001:db8::/32"]),
    ("::/0\n!::/1\n", ["8000::/1"]),
    ("::/0\n", ["::/0"]),
    ("::/0\n!::/0\n2001:db8::/32\n", []),
    # blanks before the comma of a CSV line: the whole range, not its first address
    ("1.2.3.4 ,1.2.3.9,XX\n", ["1.2.3.4/30", "1.2.3.8/31"]),
    # an integer range export with its comment header, as Tor's geoip file
    ("# Last updated based on ...\n16777216,16777471,AU\n16777472,16778239,CN\n"
     "\"3221225984\",\"3221226239\",\"ZZ\"\n",
     ["1.0.0.0/22", "192.0.2.0/24"]),
])
def test_each_input_form(tmp_path, text, blocks):
    m = tmp_path / "map"
    m.write_bytes(build(text))
    lines = dump_lines(m)
    if blocks is None:  # the whole space less its two ends: 62 blocks
        assert lines[0] == "0.0.0.1/32" and lines[-1] == "255.255.255.254/32"
        assert len(lines) == 62
    else:
        assert lines == blocks


def test_whole_ipv6_space_less_its_ends(tmp_path):
    (tmp_path / "m").write_bytes(build("::/0\n!::\n!ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"))
    lines = dump_lines(tmp_path / "m")
    assert len(lines) == 2 * 127
    assert lines[:2] == ["::1/128", "::2/127"]
    assert lines[-2:] == ["ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/127",
                          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128"]


def test_files_in_order_with_standard_input(tmp_path):
    (tmp_path / "a").write_text("!198.51.100.7\n192.0.2.1\n")
    (tmp_path / "b").write_text("198.51.100.0/29\n")
    r = run(["build", str(tmp_path / "a"), "-", str(tmp_path / "b")], stdin=b"203.0.113.9\n")
    assert r.returncode == 0, r.stderr
    (tmp_path / "m").write_bytes(r.stdout)
    assert dump_lines(tmp_path / "m") == [
        "192.0.2.1/32", "198.51.100.0/30", "198.51.100.4/31", "198.51.100.6/32",
        "203.0.113.9/32"]


# ---------------------------------------------------------------------------------
# Errors in lists

@pytest.fixture
def old_map(tmp_path):
    """A map already in place, with its bytes and identity, to see that it survives."""
    path = tmp_path / "out" / "map"
    path.parent.mkdir()
    path.write_bytes(build("192.0.2.0/24\n"))
    st = path.stat()
    return path, path.read_bytes(), (st.st_ino, st.st_mtime_ns)


def assert_untouched(old):
    path, data, ident = old
    st = path.stat()
    assert path.read_bytes() == data
    assert (st.st_ino, st.st_mtime_ns) == ident
    assert sorted(os.listdir(path.parent)) == ["map"]


@pytest.mark.parametrize("lines,bad,reason", [
    (["192.0.2.1", "192.0.2.300"], 2, "octet above 255: 192.0.2.300"),
    (["example.org"], 1, "not an address: example.org"),
    (["# ok", "", "192.0.2.0/33 ; x"], 3, "prefix length above 32: 192.0.2.0/33 ; x"),
    (["192.0.2.9-192.0.2.1"], 1, "range end before start: 192.0.2.9-192.0.2.1"),
    (["192.0.2.1", "1.2.3.4.5\r"], 2, "more than four octets: 1.2.3.4.5"),
    (["192.0.2.0,192.0.2.9 AU"], 1, "unexpected text after the range: 192.0.2.0,192.0.2.9 AU"),
    (["start,end,country", "192.0.2.0,192.0.2.9,AU"], 1, "not an address: start,end,country"),
    # lines that would otherwise shrink to their first address, or guess at an octet
    (["192.0.2.0/24", "10.0.0.0 /8"], 2, "blank before the prefix length: 10.0.0.0 /8"),
    (["0001.2.3.4"], 1, "octet of more than three digits: 0001.2.3.4"),
    # the first line of an IPv6 integer export: too large for an IPv4 address
    (["16777216,16777471,AU", "42540528726795050063891204319802818560,"
      "42540528806023212578155541913346768895,JP,2500"], 2,
     "integer above 4294967295: 42540528726795050063891204319802818560,"
     "42540528806023212578155541913346768895,JP..."),
    # invalid IPv6 lines, among valid ones of both families
    (["192.0.2.0/24", "2001:db8::/32", "100::/129"], 3, "prefix length above 128: 100::/129"),
    (["64:ff9b::1::2"], 1, "more than one :: in an IPv6 address: 64:ff9b::1::2"),
    (["fe80::1%eth0"], 1, "zone index on an IPv6 address: fe80::1%eth0"),
    (["::1 - 10.0.0.1"], 1, "range mixes IPv4 and IPv6: ::1 - 10.0.0.1"),
    (["2001:db8::,2001:db8:1,XX"], 1, "fewer than eight groups and no :: in an IPv6 address: "
                                       "2001:db8::,2001:db8:1,XX"),
    # JSON lines: a malformed object, and a line that is no object
    (['{"cidr":"2001:db8::/32","sblid":"SBL1"}', '{"cidr":"2001:db8:1::/48"'], 2,
     'malformed JSON: expected a comma or a closing bracket: {"cidr":"2001:db8:1::/48"'),
    (['{"cidr":"192.0.2.0/24"}', "[]"], 2, "not an address: []"),
])
def test_invalid_line_stops_the_build(tmp_path, old_map, lines, bad, reason):
    good = tmp_path / "good.txt"
    good.write_text("198.51.100.0/24\n")
    lst = tmp_path / "list.txt"
    lst.write_bytes(("\n".join(lines) + "\n").encode())
    r = run(["build", "-o", str(old_map[0]), str(good), str(lst)])
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == "kelvarn-map: %s:%d: %s\n" % (lst, bad, reason)
    assert_untouched(old_map)


def test_invalid_line_on_standard_input_is_named_dash():
    r = run(["build"], stdin=b"192.0.2.1\n\nbad line\n")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"kelvarn-map: -:3: not an address: bad line\n"


@pytest.mark.parametrize("line,shown", [
    (b"\x1b[31m" + b"x" * 200, b"\\x1b[31m" + b"x" * 72 + b"..."),
    # a backslash is shown as an escape too, so that no text can pass for one
    (b"bad\\x41", b"bad\\x5cx41"),
    (b"bad\r", b"bad"),
])
def test_message_shows_the_line_safely(line, shown):
    r = run(["build"], stdin=line + b"\n")
    assert r.returncode == 1
    assert r.stderr == b"kelvarn-map: -:1: not an address: " + shown + b"\n"


def test_skip_invalid_lines_with_k(tmp_path, old_map):
    lst = tmp_path / "list.txt"
    lst.write_text("192.0.2.1\nbad\n198.51.100.0/24\n10.0.0.0/40\n")
    r = run(["build", "-k", "-o", str(old_map[0]), str(lst)])
    assert r.returncode == 0
    assert r.stderr.decode() == (
        "kelvarn-map: %s:2: not an address: bad\n"
        "kelvarn-map: %s:4: prefix length above 32: 10.0.0.0/40\n"
        "kelvarn-map: skipped 2 invalid lines\n"
        "kelvarn-map: %s: 4 lines read, 2 entries, 0 exclusions, 2 skipped, 257 listed "
        "addresses, %d bytes\n" % (lst, lst, old_map[0], old_map[0].stat().st_size))
    assert dump_lines(old_map[0]) == ["192.0.2.1/32", "198.51.100.0/24"]


def build_streaming(args, head, filler, count, tail):
    """Runs build with head, count times filler and tail on standard input, written as
    the tool reads; returns the exit status, standard error and the child's peak
    resident memory in KiB."""
    p = subprocess.Popen([TOOL, "build"] + args, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = []
    reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
    reader.start()
    try:
        p.stdin.write(head)
        for _ in range(count):
            p.stdin.write(filler)
        p.stdin.write(tail)
        p.stdin.close()
    except BrokenPipeError:
        pass  # the tool stopped reading: the line was refused
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    return p.returncode, err[0], usage.ru_maxrss


def test_a_line_that_never_ends_is_refused_early(tmp_path):
    code, err, _ = build_streaming([], b"192.0.2.1\n", b"x" * (1 << 20), 300, b"")
    assert code == 1
    assert err == b"kelvarn-map: -:2: line longer than 65536 bytes: " + b"x" * 80 + b"...\n"


@pytest.mark.parametrize("length,ok", [(65536, True), (65537, False)])
def test_line_cap_is_exact(length, ok):
    line = b"192.0.2.7" + b" " * (length - len(b"192.0.2.7"))
    r = run(["build"], stdin=line + b"\n198.51.100.1\n")
    assert r.returncode == (0 if ok else 1), r.stderr
    if not ok:
        assert r.stderr.startswith(b"kelvarn-map: -:1: line longer than 65536 bytes: 192.0.2.7")


def test_skipping_a_line_that_never_ends_keeps_memory_bounded(tmp_path):
    # 200 MiB in one line with -k: the tool reads it all and keeps none of it.
    code, err, peak_kib = build_streaming(["-k", "-o", str(tmp_path / "map")], b"# head\n",
                                          b"y" * (1 << 20), 200, b"\n192.0.2.1\n")
    assert code == 0, err
    assert err.startswith(b"kelvarn-map: -:2: line longer than 65536 bytes: " + b"y" * 80 +
                          b"...\nkelvarn-map: skipped 1 invalid line\n")
    assert re.fullmatch(BUILD_SUMMARY, err.split(b"invalid line\n", 1)[1]), err[-200:]
    assert peak_kib < 100 * 1024
    assert dump_lines(tmp_path / "map") == ["192.0.2.1/32"]


# What a failed download looks like, and what build -o makes of it.
HTML_503 = b"<html>\n<head><title>503 Service Unavailable</title></head>\n<body>503</body>\n</html>\n"


@pytest.mark.parametrize("args,text,message", [
    ([], b"", "{m}: refusing a map that lists nothing (-a writes it)"),
    ([], b"# no entries today\n\n", "{m}: refusing a map that lists nothing (-a writes it)"),
    ([], b"!192.0.2.0/24\n", "{m}: refusing a map that lists nothing (-a writes it)"),
    ([], b"10.0.0.0/8\n!10.0.0.0/8\n", "{m}: refusing a map that lists nothing (-a writes it)"),
    ([], b"2001:db8::/32\n!2001:db8::/32\n",
     "{m}: refusing a map that lists nothing (-a writes it)"),
    ([], b'{"type":"metadata","timestamp":1700000000,"size":0,"records":0}\n',
     "{m}: refusing a map that lists nothing (-a writes it)"),
    (["-k"], HTML_503, "-:1: not an address: <html>\n"
                       "kelvarn-map: -:2: not an address: <head><title>503 Service Unavailable</title></head>\n"
                       "kelvarn-map: -:3: not an address: <body>503</body>\n"
                       "kelvarn-map: -:4: not an address: </html>\n"
                       "kelvarn-map: skipped 4 invalid lines\n"
                       "kelvarn-map: {m}: refusing a map that lists nothing (-a writes it)"),
    (["-k"], b"192.0.2.1\nx\n!192.0.2.9\ny\nz\n",
     "-:2: not an address: x\n"
     "kelvarn-map: -:4: not an address: y\n"
     "kelvarn-map: -:5: not an address: z\n"
     "kelvarn-map: skipped 3 invalid lines\n"
     "kelvarn-map: {m}: refusing the map: 3 invalid lines skipped, more than the 2 kept "
     "(-a writes it)"),
])
def test_build_refuses_a_result_that_would_empty_the_map(old_map, args, text, message):
    target = str(old_map[0])
    r = run(["build"] + args + ["-o", target], stdin=text)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == "kelvarn-map: " + message.format(m=target) + "\n"
    assert_untouched(old_map)
    # Said explicitly, the same result is written.
    r = run(["build", "-a"] + args + ["-o", target], stdin=text)
    assert r.returncode == 0, r.stderr
    assert dump_lines(target) == (["192.0.2.1/32"] if b"192.0.2.1\n" in text else [])


@pytest.mark.parametrize("text,blocks", [
    ("2001:db8::/32\n", ["2001:db8::/32"]),
    ('{"cidr":"2001:db8::/32","sblid":"SBL1"}\n', ["2001:db8::/32"]),
    ("::/0\n!::/1\n", ["8000::/1"]),
])
def test_build_writes_a_map_of_ipv6_addresses_alone(old_map, text, blocks):
    """A list of IPv6 addresses only (drop_v6.json, say) lists something."""
    r = run(["build", "-o", str(old_map[0])], stdin=text.encode())
    assert_built(r)
    assert dump_lines(old_map[0]) == blocks


def test_build_to_standard_output_writes_an_empty_map():
    # Only -o replaces a map in place; an empty map on standard output is no loss.
    assert build("") == bytes(1024)


def test_as_many_skipped_as_kept_is_written(old_map):
    r = run(["build", "-k", "-o", str(old_map[0])], stdin=b"192.0.2.1\nx\n")
    assert r.returncode == 0, r.stderr
    assert dump_lines(old_map[0]) == ["192.0.2.1/32"]


@pytest.mark.parametrize("percent,text,kept", [
    # The map in place lists 192.0.2.0/24: 256 addresses.
    ("40", "192.0.2.0/25\n", True),     # 128: 50 % fewer
    ("50", "192.0.2.0/25\n", False),
    ("49", "192.0.2.0/25\n", True),
    ("0", "192.0.2.0/24\n!192.0.2.255\n", True),
    ("0", "192.0.2.0/24\n", False),
    ("0", "10.0.0.0/8\n", False),       # more addresses, elsewhere
    ("100", "192.0.2.1\n", False),
    ("99", "192.0.2.1\n", True),
])
def test_shrink_guard(tmp_path, old_map, percent, text, kept):
    target = str(old_map[0])
    r = run(["build", "-s", percent, "-o", target], stdin=text.encode())
    if kept:
        assert (r.returncode, r.stdout) == (1, b"")
        assert re.fullmatch(r"kelvarn-map: %s: refusing the map: it lists \d+ addresses, \d+ "
                            r"\(\d+\.\d %%\) fewer than the 256 of the map in place \(-s %s\)\n"
                            % (re.escape(target), percent), r.stderr.decode())
        assert_untouched(old_map)
    else:
        assert_built(r)
        (tmp_path / "expected").write_bytes(build(text))
        assert dump_lines(target) == dump_lines(tmp_path / "expected")


@pytest.mark.parametrize("percent,old,text,refused", [
    # 2001:db8::/32 in place: 2^96 addresses; each family is compared on its own.
    ("40", "2001:db8::/32\n", "2001:db8::/33\n", "it lists 39614081257132168796771975168 IPv6 "
     "addresses, 50.0 % fewer than the 79228162514264337593543950336 of the map in place"),
    ("50", "2001:db8::/32\n", "2001:db8::/33\n", None),
    ("10", "2001:db8::/32\n192.0.2.0/24\n", "192.0.2.0/24\n", "it lists 0 IPv6 addresses, "
     "100.0 % fewer than the 79228162514264337593543950336 of the map in place"),
    ("10", "192.0.2.0/24\n", "2001:db8::/32\n192.0.2.0/24\n", None),
    ("10", "::/0\n", "::/0\n!::1\n", None),
    ("0", "::/0\n", "::/0\n!::1\n", "it lists 340282366920938463463374607431768211455 IPv6 "
     "addresses, 0.0 % fewer than the 340282366920938463463374607431768211456 of the map "
     "in place"),
])
def test_shrink_guard_with_ipv6(tmp_path, percent, old, text, refused):
    target = tmp_path / "map"
    target.write_bytes(build(old))
    r = run(["build", "-s", percent, "-o", str(target)], stdin=text.encode())
    if refused:
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr.decode() == "kelvarn-map: %s: refusing the map: %s (-s %s)\n" % (
            target, refused, percent)
        assert target.read_bytes() == build(old)
    else:
        assert_built(r)
        assert target.read_bytes() == build(text)


def spaced_blocks(first, count, prefix, step):
    """count CIDR blocks of length prefix from the address first, step addresses apart."""
    start = int(ipaddress.ip_address(first))
    return "".join("%s/%d\n" % (ipaddress.ip_address(start + i * step), prefix)
                   for i in range(count))


# A list that lost most of its entries while its large blocks stayed: the 1,029
# largest of 5,147 ranges (1,029 /20s, 4,118 single addresses) keep 99.9 % of the
# addresses.
LARGEST_KEPT = spaced_blocks("10.0.0.0", 1029, 20, 2 << 12)
LARGEST_AND_SMALL = LARGEST_KEPT + spaced_blocks("172.16.0.0", 4118, 32, 2)
# Growth masking loss: ten /24s replaced by one of them and a /2.
TEN_24S = spaced_blocks("198.18.0.0", 10, 24, 512)
ONE_24_AND_A_2 = "198.18.0.0/24\n64.0.0.0/2\n"
TEN_48S = spaced_blocks("2001:db8::", 10, 48, 2 << 80)


def short_id(value):
    """A test id for a long list text: its start."""
    if isinstance(value, str) and len(value) > 40:
        return value[:37] + "..."
    return None


# Each guard compares addresses and the fewest CIDR blocks, each family on its own; the
# first limit passed is named, and the map in place stays.
@pytest.mark.parametrize("args,old,text,refused", [
    (["-s", "20"], LARGEST_AND_SMALL, LARGEST_KEPT,
     "it lists 1029 CIDR blocks, 4118 (80.0 %) fewer than the 5147 of the map in place (-s 20)"),
    (["-s", "20"], TEN_24S, ONE_24_AND_A_2,
     "it lists 2 CIDR blocks, 8 (80.0 %) fewer than the 10 of the map in place (-s 20)"),
    (["-g", "50"], TEN_24S, ONE_24_AND_A_2,
     "it lists 1073742080 addresses, 1073739520 (41942950.0 %) more than the 2560 of the map "
     "in place (-g 50)"),
    (["-s", "20"], TEN_48S, "2001:db8::/48\n2001:db8:8000::/33\n",
     "it lists 2 IPv6 CIDR blocks, 8 (80.0 %) fewer than the 10 of the map in place (-s 20)"),
    # at a limit is not over it: 8 of the ten /24s are 20 % fewer of both
    (["-s", "20"], TEN_24S, spaced_blocks("198.18.0.0", 8, 24, 512), None),
    (["-s", "19"], TEN_24S, spaced_blocks("198.18.0.0", 8, 24, 512),
     "it lists 2048 addresses, 512 (20.0 %) fewer than the 2560 of the map in place (-s 19)"),
    # 192.0.2.0/24 and half a /24 more: 50 % more addresses, 100 % more blocks
    (["-g", "100"], "192.0.2.0/24\n", "192.0.2.0/24\n198.51.100.0/25\n", None),
    (["-g", "99"], "192.0.2.0/24\n", "192.0.2.0/24\n198.51.100.0/25\n",
     "it lists 2 CIDR blocks, 1 (100.0 %) more than the 1 of the map in place (-g 99)"),
    (["-g", "49"], "192.0.2.0/24\n", "192.0.2.0/24\n198.51.100.0/25\n",
     "it lists 384 addresses, 128 (50.0 %) more than the 256 of the map in place (-g 49)"),
    (["-g", "0", "-s", "0"], TEN_24S, TEN_24S, None),
    (["-g", "0"], TEN_24S, TEN_24S + "192.0.2.7\n",
     "it lists 2561 addresses, 1 (0.0 %) more than the 2560 of the map in place (-g 0)"),
    # shrinking passes -g, growing passes -s
    (["-g", "0"], TEN_24S, "198.18.0.0/24\n", None),
    (["-s", "0"], "198.18.0.0/24\n", TEN_24S, None),
    (["-g", "99"], "2001:db8::/33\n", "2001:db8::/32\n",
     "it lists 79228162514264337593543950336 IPv6 addresses, 100.0 % more than the "
     "39614081257132168796771975168 of the map in place (-g 99)"),
    (["-g", "100"], "2001:db8::/33\n", "2001:db8::/32\n", None),
    (["-g", "100"], "2001:db8::/48\n", "2001:db8::/48\n2001:db8:1:1::/64\n2001:db8:1:3::/64\n",
     "it lists 3 IPv6 CIDR blocks, 2 (200.0 %) more than the 1 of the map in place (-g 100)"),
    # a family the map in place lists nothing of: any entry is growth
    (["-g", "100000"], "192.0.2.0/24\n", "192.0.2.0/24\n2001:db8::/32\n",
     "it lists 79228162514264337593543950336 IPv6 addresses where the map in place lists "
     "none (-g 100000)"),
    (["-g", "100000"], "2001:db8::/32\n", "2001:db8::/32\n192.0.2.7\n",
     "it lists 1 addresses where the map in place lists none (-g 100000)"),
    (["-s", "100"], "2001:db8::/32\n", "2001:db8::/32\n192.0.2.7\n", None),
], ids=short_id)
def test_guards_in_addresses_and_blocks(tmp_path, args, old, text, refused):
    target = tmp_path / "map"
    target.write_bytes(build(old))
    r = run(["build"] + args + ["-o", str(target)], stdin=text.encode())
    if refused:
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr.decode() == "kelvarn-map: %s: refusing the map: %s\n" % (target, refused)
        assert target.read_bytes() == build(old)
    else:
        assert_built(r)
        assert target.read_bytes() == build(text)


@pytest.mark.parametrize("args", [["-s", "10"], ["-g", "10"]])
@pytest.mark.parametrize("old", [None, b"", bytes(100)])
def test_shrink_guard_without_a_sound_map_in_place(tmp_path, old, args):
    """Nothing to compare with: a missing, empty or broken map is replaced."""
    target = tmp_path / "map"
    if old is not None:
        target.write_bytes(old)
    r = run(["build"] + args + ["-o", str(target)], stdin=b"192.0.2.1\n")
    assert_built(r)
    assert dump_lines(target) == ["192.0.2.1/32"]


@pytest.mark.parametrize("args,text,counts", [
    # lines read, entries, exclusions, skipped, listed addresses
    ([], b"# list\n192.0.2.0/24\n\n!192.0.2.128/25\n198.51.100.7\n", (5, 2, 1, 0, 129)),
    (["-k"], b"10.0.0.0/8\nbad\n", (2, 1, 0, 1, 2 ** 24)),
    (["-a"], b"", (0, 0, 0, 0, 0)),
])
def test_summary_line(tmp_path, args, text, counts):
    target = tmp_path / "map"
    r = run(["build"] + args + ["-o", str(target)], stdin=text)
    assert r.returncode == 0, r.stderr
    summary = r.stderr.decode().splitlines()[-1]
    assert summary == ("kelvarn-map: %s: %d lines read, %d entries, %d exclusions, %d skipped, "
                       "%d listed addresses, %d bytes" % ((target,) + counts + (target.stat().st_size,)))
    # The same line for standard output, naming it.
    r = run(["build"] + args, stdin=text)
    assert r.returncode == 0
    assert r.stderr.decode().splitlines()[-1] == summary.replace(str(target), "standard output")
    assert target.read_bytes() == r.stdout
    # -q leaves the line out and nothing else: the messages before it stay.
    before = r.stderr.decode().splitlines()[:-1]
    quiet = run(["build", "-q"] + args, stdin=text)
    assert quiet.returncode == 0
    assert quiet.stderr.decode().splitlines() == before
    assert quiet.stdout == r.stdout


@pytest.mark.parametrize("text,counts,listed6", [
    # lines read, entries, exclusions, skipped, listed addresses; listed IPv6 addresses
    (b"192.0.2.1\n2001:db8::/64\n!2001:db8::/65\n", (3, 2, 1, 0, 1), "9223372036854775808"),
    (b"::/0\n", (1, 1, 0, 0, 0), "340282366920938463463374607431768211456"),
])
def test_summary_line_with_ipv6(tmp_path, text, counts, listed6):
    target = tmp_path / "map"
    r = run(["build", "-o", str(target)], stdin=text)
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode() == (
        "kelvarn-map: %s: %d lines read, %d entries, %d exclusions, %d skipped, %d listed "
        "addresses, %s listed IPv6 addresses, %d bytes\n"
        % ((target,) + counts + (listed6, target.stat().st_size)))


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_unreadable_input(tmp_path, old_map, kind):
    good = tmp_path / "good.txt"
    good.write_text("198.51.100.0/24\n")
    bad = tmp_path / "input"
    if kind == "directory":
        bad.mkdir()
        why = "cannot read: Is a directory"
    else:
        why = "cannot open: No such file or directory"
    r = run(["build", "-o", str(old_map[0]), str(good), str(bad)])
    assert r.returncode == 1
    assert r.stderr.decode() == "kelvarn-map: %s: %s\n" % (bad, why)
    assert_untouched(old_map)


# ---------------------------------------------------------------------------------
# Writing

def test_unwritable_output(tmp_path):
    target = tmp_path / "no" / "map"
    r = run(["build", "-o", str(target)], stdin=b"192.0.2.1\n")
    assert r.returncode == 1
    assert r.stderr.decode() == ("kelvarn-map: %s: cannot create a temporary file beside the "
                                 "map: No such file or directory\n" % target)
    (tmp_path / "dir").mkdir()
    r = run(["build", "-o", str(tmp_path / "dir")], stdin=b"192.0.2.1\n")
    assert r.returncode == 1
    assert r.stderr == (b"kelvarn-map: %s: not a regular file; refusing to replace it\n"
                        % str(tmp_path / "dir").encode())
    assert sorted(os.listdir(tmp_path)) == ["dir"]


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


@pytest.mark.parametrize("make", [make_fifo, make_socket, os.mkdir])
def test_refuses_to_replace_what_is_not_a_regular_file(tmp_path, make):
    target = tmp_path / "target"
    make(target)
    kind = os.lstat(target).st_mode
    r = run(["build", "-o", str(target)], stdin=b"192.0.2.1\n", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == "kelvarn-map: %s: not a regular file; refusing to replace it\n" % target
    assert os.lstat(target).st_mode == kind
    assert os.listdir(tmp_path) == ["target"]


def test_symbolic_link_is_replaced_and_its_target_kept(tmp_path):
    """-o renames the new map over the link itself; the file it named stays as it was."""
    (tmp_path / "real").write_bytes(build("198.51.100.0/24\n"))
    before = (tmp_path / "real").read_bytes()
    (tmp_path / "map").symlink_to("real")
    r = run(["build", "-o", "map"], stdin=b"192.0.2.1\n", cwd=tmp_path)
    assert_built(r)
    assert not (tmp_path / "map").is_symlink()
    assert dump_lines(tmp_path / "map") == ["192.0.2.1/32"]
    assert (tmp_path / "real").read_bytes() == before


def test_refuses_to_write_a_map_to_a_terminal():
    master, slave = pty.openpty()
    try:
        r = run(["build"], stdin=b"192.0.2.1\n", stdout=slave)
        assert r.returncode == 2
        assert r.stderr == (b"kelvarn-map: refusing to write a map to a terminal; use -o MAP "
                            b"or redirect standard output\n")
        ready, _, _ = select.select([master], [], [], 0)
        assert ready == []
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o077, 0o000])
def test_new_map_is_0644_whatever_the_umask(tmp_path, mask):
    r = run(["build", "-o", str(tmp_path / "map")], stdin=b"192.0.2.1\n", umask=mask)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "map").stat().st_mode & 0o7777 == 0o644


@pytest.fixture
def shared_dir():
    """A directory that every account may write in, for builds run as nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the tool as another account")
    path = tempfile.mkdtemp(prefix="kelvarn-map-owner.")
    os.chmod(path, 0o777)
    try:
        yield path
    finally:
        shutil.rmtree(path)


NOBODY = pwd.getpwnam("nobody")


# The map in place (owner, group, mode), the account that rebuilds it and its umask,
# and the owner, group and mode of the new map; None: the build fails and keeps it.
@pytest.mark.parametrize("owner,group,mode,runner,mask,after", [
    # root rebuilds the gate account's map under a strict umask: all is kept.
    (NOBODY.pw_uid, NOBODY.pw_gid, 0o640, "root", 0o077, (NOBODY.pw_uid, NOBODY.pw_gid, 0o640)),
    (0, NOBODY.pw_gid, 0o640, "root", 0o027, (0, NOBODY.pw_gid, 0o640)),
    (0, 0, 0o600, "root", 0o022, (0, 0, 0o600)),
    # Another account cannot keep root as the owner: readable by all, that does not
    # matter; readable through the owner or group only, the map in place stays.
    (0, 0, 0o644, "nobody", 0o077, (NOBODY.pw_uid, NOBODY.pw_gid, 0o644)),
    (0, 0, 0o640, "nobody", 0o022, None),
    (0, 0, 0o600, "nobody", 0o022, None),
])
def test_replaced_maps_owner_group_and_mode_are_kept(shared_dir, owner, group, mode, runner, mask,
                                                     after):
    target = os.path.join(shared_dir, "map")
    with open(target, "wb") as f:
        f.write(build("198.51.100.0/24\n"))
    os.chown(target, owner, group)
    os.chmod(target, mode)
    before = open(target, "rb").read()
    user = {} if runner == "root" else {"user": NOBODY.pw_uid, "group": NOBODY.pw_gid,
                                           "extra_groups": []}
    r = subprocess.run([TOOL, "build", "-o", target], input=b"192.0.2.1\n", capture_output=True,
                       preexec_fn=lambda: os.umask(mask), timeout=120, **user)
    st = os.stat(target)
    if after is None:
        assert (r.returncode, r.stderr.decode()) == (1, (
            "kelvarn-map: %s: cannot give the new map the owner and group of the map it replaces: "
            "Operation not permitted\n" % target))
        assert (open(target, "rb").read(), st.st_uid, st.st_gid, st.st_mode & 0o7777) == (
            before, owner, group, mode)
    else:
        assert_built(r)
        assert dump_lines(target) == ["192.0.2.1/32"]
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == after
    assert os.listdir(shared_dir) == ["map"]


def test_file_and_standard_output_agree(tmp_path):
    text = "192.0.2.0/25\n10.0.0.0/8\n!10.9.9.9\n"
    r = run(["build", "-o", "map"], stdin=text.encode(), cwd=tmp_path)
    assert r.stdout == b""
    assert_built(r)
    assert (tmp_path / "map").read_bytes() == build(text)
    assert sorted(os.listdir(tmp_path)) == ["map"]


def test_replacement_is_atomic_for_readers(tmp_path):
    """A reader opening the map while it is rebuilt again and again sees one of the two
    maps whole, never a mix or a short file."""
    lists = []
    for seed in (1, 2):
        rng = random.Random(seed)
        lines = ["%d.%d.%d.%d" % (seed, b, rng.randrange(256), rng.randrange(256))
                 for b in range(256) for _ in range(3)]
        lists.append("\n".join(lines) + "\n")
    versions = [build(t) for t in lists]
    assert versions[0] != versions[1] and len(versions[0]) > 2000000
    path = tmp_path / "map"
    path.write_bytes(versions[0])
    done = threading.Event()
    seen = []

    def reader():
        for _ in range(100000):
            with open(path, "rb") as f:
                seen.append(f.read())
            if done.is_set():
                return

    t = threading.Thread(target=reader)
    t.start()
    try:
        for i in range(12):
            r = run(["build", "-o", str(path)], stdin=lists[(i + 1) % 2].encode())
            assert r.returncode == 0, r.stderr
    finally:
        done.set()
        t.join()
    assert seen
    bad = [len(s) for s in seen if s not in versions]
    assert bad == []
    assert sorted(os.listdir(tmp_path)) == ["map"]


# ---------------------------------------------------------------------------------
# Seeded random sets, end to end

def random_list(rng):
    """List lines in mixed forms and the plain changes they stand for."""
    changes, lines = [], []
    eights = [rng.randrange(256) for _ in range(3)]
    for _ in range(rng.randrange(20, 150)):
        a = eights[rng.randrange(3)] << 24 | rng.randrange(4) << 16 | rng.randrange(65536)
        exclude = rng.randrange(5) == 0
        bang = "!" if exclude else ""
        kind = rng.randrange(4)
        if kind == 0:
            prefix = rng.choice([8, 16, 20, 24, 28, 30, 31, 32])
            first = a & ~((1 << (32 - prefix)) - 1) & 0xFFFFFFFF
            last = first | ((1 << (32 - prefix)) - 1)
            lines.append("%s%s/%d" % (bang, dotted(a), prefix))
        elif kind == 1:
            first, last = a, min(0xFFFFFFFF, a + rng.randrange(200000))
            lines.append("%s%s - %s" % (bang, dotted(first), dotted(last)))
        elif kind == 2:
            first, last = a, min(0xFFFFFFFF, a + rng.randrange(3000))
            lines.append("%s%s,%s,XX" % (bang, dotted(first), dotted(last)))
        else:
            first = last = a
            lines.append("%s%s ; single" % (bang, dotted(a)))
        changes.append((first, last, exclude))
    return changes, lines


def reference(changes, a):
    inside = [c for c in changes if c[0] <= a <= c[1]]
    return bool(inside) and not any(c[2] for c in inside)


@pytest.mark.parametrize("seed", range(1, 7))
def test_random_sets_round_trip(tmp_path, seed):
    rng = random.Random(seed)
    changes, lines = random_list(rng)
    m = build("\n".join(lines) + "\n")
    (tmp_path / "map").write_bytes(m)
    r = run(["check", str(tmp_path / "map")])
    assert (r.returncode, r.stderr) == (0, b"")

    probes = [rng.randrange(1 << 32) for _ in range(100)]
    for first, last, _ in changes:
        probes += [first, last, (first - 1) & 0xFFFFFFFF, (last + 1) & 0xFFFFFFFF,
                   rng.randint(first, last)]
    for p in probes:
        assert listed(m, p) == reference(changes, p), dotted(p)

    shuffled = lines[:]
    rng.shuffle(shuffled)
    assert build("\r\n".join(shuffled)) == m

    dumped = run(["dump", str(tmp_path / "map")]).stdout
    assert build(dumped) == m


def text6(n):
    return str(ipaddress.IPv6Address(n))


def random_list6(rng, count):
    """IPv6 list lines in every form, clustered so that they overlap and touch, with
    some IPv4 lines among them, and the plain IPv6 changes they stand for."""
    changes, lines = [], []
    bases = [rng.getrandbits(32) << 96 for _ in range(6)] + [0, (1 << 128) - (1 << 80)]
    top = (1 << 128) - 1
    for i in range(count):
        a = rng.choice(bases) + rng.getrandbits(rng.choice([8, 20, 40, 80]))
        exclude = rng.randrange(6) == 0
        bang = "!" if exclude else ""
        kind = rng.randrange(6)
        if kind == 0:
            prefix = rng.choice([100, 120, 127, 128] * 5 + [16, 32, 64] * (i % 50 == 0))
            size = 1 << (128 - prefix)
            first, last = a & ~(size - 1), (a & ~(size - 1)) + size - 1
            lines.append("%s%s/%d" % (bang, text6(a), prefix))
        elif kind == 1:
            first, last = a, min(top, a + rng.getrandbits(rng.choice([4, 16, 30])))
            lines.append("%s%s - %s" % (bang, text6(first), text6(last)))
        elif kind == 2:
            first, last = a, min(top, a + rng.getrandbits(12))
            lines.append('%s"%s","%s","ZZ"' % (bang, text6(first), text6(last)))
        elif kind == 3 and not exclude:
            prefix = rng.choice([96, 112, 128])
            size = 1 << (128 - prefix)
            first, last = a & ~(size - 1), (a & ~(size - 1)) + size - 1
            lines.append('{"cidr":"%s/%d","sblid":"SBL%d"}' % (text6(first), prefix, len(lines)))
        elif kind == 4:
            lines.append("%s192.0.2.%d" % (bang, rng.randrange(256)))
            continue
        else:
            first = last = a
            lines.append("%s%s ; single" % (bang, text6(a)))
        changes.append((first, last, exclude))
    return changes, lines


@pytest.mark.parametrize("seed,count", [(1, 30), (2, 200), (3, 600), (4, 1500)])
def test_random_ipv6_sets_round_trip(tmp_path, seed, count):
    rng = random.Random(seed)
    changes, lines = random_list6(rng, count)
    m = build("\n".join(lines) + "\n")
    (tmp_path / "map").write_bytes(m)
    r = run(["check", str(tmp_path / "map")])
    assert (r.returncode, r.stderr) == (0, b"")
    assert trailer6(m) is not None

    # the part holds the canonical form: sorted, disjoint, not even touching
    found = ranges6(m)
    assert all(a[1] + 1 < b[0] for a, b in zip(found, found[1:]))

    top = (1 << 128) - 1
    probes = [0, top] + [rng.getrandbits(128) for _ in range(50)]
    for first, last, _ in changes:
        probes += [first, last, max(first - 1, 0), min(last + 1, top), rng.randint(first, last)]
    for p in probes:
        assert listed6(m, p) == reference(changes, p), text6(p)

    shuffled = lines[:]
    rng.shuffle(shuffled)
    assert build("\r\n".join(shuffled)) == m

    dumped = run(["dump", str(tmp_path / "map")]).stdout
    assert build(dumped) == m


def test_ipv6_lines_leave_the_ipv4_structure_as_it_was():
    v4 = lcg_list(3, 2000)
    alone = build(v4)
    both = build(v4 + "2001:db8::/32\n::1\n" + v4.replace("\n", "\n", 5))
    assert trailer6(alone) is None
    assert trailer6(both) is not None
    assert ipv4_part(both) == alone


# ---------------------------------------------------------------------------------
# IPv4 maps stay byte for byte what earlier builds wrote

def lcg_list(seed, count):
    """A list of count lines in every IPv4 form, drawn from a fixed linear congruential
    generator so that the text never depends on the Python version."""
    state = seed
    lines = []

    def draw(n):
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (state >> 33) % n

    for _ in range(count):
        a = (10, 172, 192, 198)[draw(4)] << 24 | draw(32) << 16 | draw(65536)
        kind = draw(12)
        if kind == 0:
            lines.append("!%s/%d" % (dotted(a), (24, 28, 32)[draw(3)]))
        elif kind == 1:
            lines.append("!%s,%s" % (dotted(a), dotted(a + draw(100))))
        elif kind < 4:
            lines.append("%s/%d" % (dotted(a), (12, 16, 20, 24, 27, 30, 32)[draw(7)]))
        elif kind < 6:
            lines.append("%s - %s" % (dotted(a), dotted(min(a + draw(300000), 0xFFFFFFFF))))
        elif kind < 8:
            lines.append("%s,%s,XX" % (dotted(a), dotted(a + draw(2000))))
        elif kind < 11:
            lines.append("%s ; single" % dotted(a))
        else:
            lines.append("%d.%d" % (a >> 24, (a >> 16) & 255))
    return "\n".join(lines) + "\n"


def repeated_patterns():
    """The same /24 pattern in many /16s and the same /16 pattern in several /8s, so that
    bitmaps and second-level tables are shared."""
    lines = []
    for a in (20, 21, 22):
        for b in range(0, 256, 3):
            lines += ["%d.%d.1.0/25" % (a, b), "%d.%d.7.7" % (a, b), "%d.%d.200.0/22" % (a, b)]
        lines.append("%d.255.0.0/16" % a)
    return "\n".join(lines) + "\n"


# sha256 of the maps that the tool wrote for these lists before maps could hold IPv6
# addresses: an IPv4-only list must keep giving exactly these bytes.
@pytest.mark.parametrize("make,digest", [
    (lambda: "", "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef"),
    (lambda: "10/8\n172.16/12\n192.168/16\n0.0.0.0/32\n255.255.255.255\n",
     "dcd70e3829aee96e5bd9aa40f9802daafdd99a526e7e7faa6370e580065183fc"),
    (lambda: "0.0.0.0/0\n", "5f4ecdb7b71c3e403983fe405cddcdc2f2576b655fdb3e80d94a6f7c32e58bc2"),
    (repeated_patterns, "ebe3b09620e8375c7d4d0a8957b4d00c518adc505a37b1ec242b602cea33fcc5"),
    (lambda: lcg_list(1, 3000), "184ff5570dbde95158ddc650cd6ce26c25dc28da34d4bb16757538f72180d3ff"),
    (lambda: lcg_list(2, 20000),
     "360f7d8232540dc4ed71b71496122d33213462028d978aaf6f9d8b8b7a056395"),
], ids=["empty", "whole blocks", "everything", "repeated patterns", "mixed 1", "mixed 2"])
def test_ipv4_maps_are_byte_identical_to_earlier_builds(make, digest):
    assert hashlib.sha256(build(make())).hexdigest() == digest


# ---------------------------------------------------------------------------------
# check, dump, stats

def broken_maps():
    short = bytearray(1024)
    put_entry(short, 4 * 10, 1024)

    past = bytearray(8192)
    put_entry(past, 4 * 10, 1024)
    put_entry(past, 1024 + 4 * 1, 9000)

    below = bytearray(1024)
    put_entry(below, 4 * 3, -2)

    return [
        ("empty", b"", "the file is 0 bytes, too short for the first-level table (1024 bytes)"),
        ("truncated", bytes(1000), "the file is 1000 bytes, too short for the first-level "
                                   "table (1024 bytes)"),
        ("short", bytes(short), "first-level entry 10 points to 1024, past the end of the file "
                                "(1024 bytes)"),
        ("past", bytes(past), "second-level entry 10.1 points to 9000, past the end of the "
                              "file (8192 bytes)"),
        ("below", bytes(below), "first-level entry 3 is -2, below -1"),
        ("text", b"192.0.2.0/24\n" * 100, "first-level entry 0 points to 775043377, past the "
                                           "end of the file (1300 bytes)"),
    ]


def broken_maps6():
    """Maps with an IPv6 part, each with one fault. The sound one: an IPv4 structure of
    10,240 bytes (P), three IPv6 ranges (N) in one block, a part of 112 bytes (L) and
    the trailer: 10,392 bytes."""
    good = build("10.0.0.0/24\n2001:db8::1\n2001:db8::5-2001:db8::7\n2001:db8::10/124\n")
    b = trailer6(good)[1]
    assert b >= 3 and trailer6(good)[2:] == (10240, 112, 3) and len(good) == 10392

    def changed(at, fmt, *values):
        m = bytearray(good)
        struct.pack_into(fmt, m, at, *values)
        return bytes(m)

    t = len(good) - 40
    part = 10240
    return [
        ("version", changed(t + 8, "<I", 2), "the IPv6 trailer's version is 2, not 1"),
        ("no block size", changed(t + 12, "<I", 0), "the IPv6 trailer gives 3 ranges in "
                                                     "blocks of 0"),
        ("no ranges", changed(t + 32, "<Q", 0), "the IPv6 trailer gives 0 ranges in blocks of %d"
                                                 % b),
        ("part in the table", changed(t + 16, "<QQ", 512, 10392 - 40 - 512),
         "the IPv6 part's offset 512 lies in the first-level table"),
        ("part short of the trailer", changed(t + 24, "<Q", 111),
         "the IPv6 part (offset 10240, 111 bytes) does not end where the trailer begins "
         "(offset 10352)"),
        ("part past the end", changed(t + 16, "<QQ", 2 ** 64 - 8, 48),
         "the IPv6 part (offset 18446744073709551608, 48 bytes) does not end where the trailer "
         "begins (offset 10352)"),
        ("length of other ranges", changed(t + 32, "<Q", 2),
         "the IPv6 part's 112 bytes are not 2 ranges and their fences in blocks of %d" % b),
        ("count overflowing", changed(t + 32, "<Q", 2 ** 63),
         "the IPv6 part's 112 bytes are not 9223372036854775808 ranges and their fences in "
         "blocks of %d" % b),
        ("range reversed", changed(part + 32 + 16, ">QQ", 0x20010db800000000, 4),
         "IPv6 range 1 ends before it starts"),
        ("ranges touching", changed(part + 32, ">QQ", 0x20010db800000000, 2),
         "IPv6 ranges 0 and 1 are out of order, overlap or touch"),
        ("ranges out of order", changed(part + 64, ">QQ", 0x20010db800000000, 0),
         "IPv6 ranges 1 and 2 are out of order, overlap or touch"),
        ("fence", changed(part + 96, ">QQ", 0x20010db800000000, 0),
         "IPv6 fence 0 is not the first address of its block"),
        ("table in the part", changed(4 * 10, "<i", part),
         "first-level entry 10 points to 10240, past the start of the IPv6 part (offset 10240)"),
        ("bitmap into the part", changed(1024 + 4 * 0, "<i", part - 8000),
         "second-level entry 10.0 points to 2240, where its 8192-byte bitmap runs into the IPv6 "
         "part (offset 10240)"),
    ] + [
        # cut short at several points of the part (truncate -s -N): without its trailer
        # the map would read as a sound one without IPv6 ranges
        ("cut by %d" % cut, good[:-cut], "%d bytes after the IPv4 structure (which ends at "
         "offset 10240) that no IPv6 trailer describes: a map cut short" % (152 - cut))
        for cut in (1, 39, 40, 41, 40 + 16, 40 + 16 + 32 + 5, 151)
    ]


@pytest.mark.parametrize("name,data,problem", broken_maps() + broken_maps6())
def test_check_dump_stats_name_the_fault(tmp_path, name, data, problem):
    path = tmp_path / name
    path.write_bytes(data)
    for command in (["check"], ["dump"], ["stats"]):
        r = run(command + [str(path)])
        assert r.returncode == 1, command
        assert r.stdout == b""
        assert r.stderr.decode() == "kelvarn-map: %s: %s\n" % (path, problem)


@pytest.mark.parametrize("command", [["check"], ["dump"], ["stats"], ["query", "-d", "{d}", "fifo", "192.0.2.1"]])
def test_a_fifo_is_turned_away_without_waiting(tmp_path, command):
    """Opened without O_NONBLOCK, a FIFO with no writer would hold the tool forever."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    args = [a.format(d=tmp_path) for a in command]
    if len(args) == 1:
        args.append(str(fifo))
    r = subprocess.run([TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == (2 if command[0] == "query" else 1)
    assert r.stdout == b""
    assert r.stderr.decode() == "kelvarn-map: %s: not a regular file\n" % fifo


@pytest.mark.parametrize("command,status", [
    (["check", "{m}"], 1), (["dump", "{m}"], 1), (["stats", "{m}"], 1),
    (["query", "-d", "{d}", "map", "192.0.2.1"], 2),
])
def test_output_that_cannot_be_written_is_a_failure(tmp_path, command, status):
    (tmp_path / "map").write_bytes(build("192.0.2.0/24\n"))
    args = [a.format(m=tmp_path / "map", d=tmp_path) for a in command]
    with open("/dev/full", "wb") as full:
        r = run(args, stdout=full)
    assert r.returncode == status
    assert r.stderr == b"kelvarn-map: cannot write to standard output: No space left on device\n"


def test_check_goes_through_every_map(tmp_path):
    good = tmp_path / "good"
    good.write_bytes(build("192.0.2.0/24\n"))
    bad = tmp_path / "bad"
    bad.write_bytes(bytes(10))
    r = run(["check", str(good), str(bad), str(tmp_path / "missing"), str(tmp_path), str(good)])
    assert r.returncode == 1
    assert r.stdout.decode() == "%s: ok\n%s: ok\n" % (good, good)
    assert r.stderr.decode() == (
        "kelvarn-map: %s: the file is 10 bytes, too short for the first-level table "
        "(1024 bytes)\n"
        "kelvarn-map: %s: cannot open: No such file or directory\n"
        "kelvarn-map: %s: not a regular file\n" % (bad, tmp_path / "missing", tmp_path))
    r = run(["check", str(good)])
    assert (r.returncode, r.stdout, r.stderr) == (0, ("%s: ok\n" % good).encode(), b"")


def test_stats_counts_what_the_map_holds(tmp_path):
    path = tmp_path / "map"
    path.write_bytes(build("10.0.0.0/8\n11.0.0.0/8\n172.16.0.0/12\n!172.16.0.0/24\n"
                           "192.0.2.1\n198.51.100.1\n198.51.99.1\n"))
    modified = int(time.time()) - (3 * 86400 + 2 * 3600 + 5 * 60)
    os.utime(path, (modified, modified))
    before = int(time.time())
    r = run(["stats", str(path)])
    after = int(time.time())
    assert r.returncode == 0
    # 172.16/16 loses its first /24 and takes a bitmap, 172.17-31 are whole; 192.0/16
    # and 198.51/16 take one bitmap each (their addresses lie at different spots).
    out = r.stdout.decode()
    assert out.startswith(
        "listed addresses: %d\n"
        "fully listed /8s: 2\n"
        "fully listed /16s: 15\n"
        "partly listed /16s: 3\n"
        "second-level tables: 3\n"
        "bitmaps: 3\n"
        "file size: %d bytes\n" % (2 * 2 ** 24 + 2 ** 20 - 256 + 3, 1024 + 3 * 1024 + 3 * 8192))
    # the last line: the modification time in UTC and the age at the moment of the run
    when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(modified))
    last = re.fullmatch(r"modified: %s, (\d+)d (\d+)h (\d+)m (\d+)s ago\n" % re.escape(when),
                        out.split("\n", 7)[7])
    assert last, out
    d, h, m, sec = map(int, last.groups())
    assert h < 24 and m < 60 and sec < 60
    assert before - modified <= ((d * 24 + h) * 60 + m) * 60 + sec <= after - modified
    assert path.stat().st_size == 1024 + 3 * 1024 + 3 * 8192


@pytest.mark.parametrize("text,lines", [
    # 2001:db8::/32 and 2001:db9::/48 touch: one range, two CIDR blocks
    ("192.0.2.1\n2001:db8::/32\n2001:db9::/48\n::1\n",
     ["IPv6 ranges: 2", "IPv6 CIDR blocks: 3",
      "listed IPv6 space: 4295032832 /64s + 1 address (about 2^96.00 addresses)"]),
    ("::/0\n", ["IPv6 ranges: 1", "IPv6 CIDR blocks: 1",
                "listed IPv6 space: 18446744073709551616 /64s (2^128 addresses)"]),
    ("2001:db8::/64\n", ["IPv6 ranges: 1", "IPv6 CIDR blocks: 1",
                         "listed IPv6 space: 1 /64s (2^64 addresses)"]),
    ("2001:db8::/120\n2001:db8::1:0-2001:db8::1:2\n",
     ["IPv6 ranges: 2", "IPv6 CIDR blocks: 3",
      "listed IPv6 space: 0 /64s + 259 addresses (about 2^8.02 addresses)"]),
    # ranges enough for several index blocks
    ("".join("2001:db8::%x:0/112\n" % i for i in range(0, 520, 2)),
     ["IPv6 ranges: 260", "IPv6 CIDR blocks: 260",
      "listed IPv6 space: 0 /64s + 17039360 addresses (about 2^24.02 addresses)"]),
])
def test_stats_counts_ipv6(tmp_path, text, lines):
    path = tmp_path / "map"
    path.write_bytes(build(text))
    # the index blocks follow from the ranges and the writer's ranges per block
    b = trailer6(path.read_bytes())[1]
    n = int(lines[0].split(": ")[1])
    lines = lines[:1] + ["IPv6 index blocks: %d of up to %d ranges" % (-(-n // b), b)] + lines[1:]
    r = run(["stats", str(path)])
    assert (r.returncode, r.stderr) == (0, b"")
    out = r.stdout.decode().splitlines()
    # the IPv4 lines come first, unchanged, and the file size last
    assert out[0].startswith("listed addresses: ") and out[5].startswith("bitmaps: ")
    assert out[6:-2] == lines
    assert out[-2] == "file size: %d bytes" % path.stat().st_size
    assert out[-1].startswith("modified: ")


def age_in_seconds(text):
    """The seconds of an age as the tool writes it: "3d 2h 5m 12s", "5m 0s", "12s"."""
    sizes = {"d": 86400, "h": 3600, "m": 60, "s": 1}
    return sum(int(part[:-1]) * sizes[part[-1]] for part in text.split())


# A map's age, the limit given to check -m, and whether the map is stale.
STALE_CASES = [
    (3 * 86400, "2d", True),
    (3 * 86400, "4d", False),
    (90 * 60, "1h", True),
    (30 * 60, "1h", False),
    (30 * 60, "1200", True),
    (30 * 60, "1200s", True),
    (30 * 60, "45m", False),
    (-7200, "1h", False),  # modified in the future, further ahead than the limit
    (None, None, False),  # no -m: any age is fine
]


@pytest.mark.parametrize("age,limit,stale", STALE_CASES)
def test_check_fails_for_a_stale_map(tmp_path, age, limit, stale):
    fresh, old = tmp_path / "fresh", tmp_path / "old"
    for path in (fresh, old):
        path.write_bytes(build("192.0.2.0/24\n"))
    modified = int(time.time()) - (age or 10 * 86400)
    os.utime(old, (modified, modified))
    before = int(time.time())
    r = run(["check"] + (["-m", limit] if limit else []) + [str(old), str(fresh)])
    after = int(time.time())
    if not stale:
        assert (r.returncode, r.stdout.decode(), r.stderr) == (0, "%s: ok\n%s: ok\n" % (old, fresh), b"")
        return
    assert (r.returncode, r.stdout.decode()) == (1, "%s: ok\n" % fresh)
    said = re.fullmatch(r"kelvarn-map: %s: older than %s: modified ([\dmsdh ]+) ago\n" % (
        re.escape(str(old)), re.escape(limit)), r.stderr.decode())
    assert said, r.stderr
    assert before - modified <= age_in_seconds(said.group(1)) <= after - modified


@pytest.mark.parametrize("args", [["config", "-m"], ["check", "-m"], ["check", "-m", "2d"]])
def test_max_age_wrong_calls(args):
    r = run(args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.endswith(USAGE)


@pytest.mark.parametrize("command", ["check", "config"])
@pytest.mark.parametrize("age", ["", "2w", "1.5h", "-1", "d", "36601d"])
def test_max_age_that_is_no_age(tmp_path, command, age):
    (tmp_path / "map").write_bytes(build("192.0.2.0/24\n"))
    r = run([command, "-m", age] + ([str(tmp_path / "map")] if command == "check" else []))
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == (
        "kelvarn-map: -m takes an age such as 90m, 12h or 2d (at most 100 years): %s\n" % age)


# ---------------------------------------------------------------------------------
# query

@pytest.fixture
def maps(tmp_path):
    d = tmp_path / "maps"
    d.mkdir()
    (d / "drop").write_bytes(build("192.0.2.0/24\n2001:db8::/32\n!2001:db8:ff::/48\n"))
    (d / "local").write_bytes(build("198.51.100.7\n192.0.2.1\n2001:db8:ff::7\n::1\n"))
    (d / "v4only").write_bytes(build("192.0.2.0/24\n"))
    (d / "broken").write_bytes(bytes(100))
    return d


# Both families take the same road: the answer lines, -v's line per map, the status.
@pytest.mark.parametrize("args,out,status", [
    (["drop", "192.0.2.1"], "192.0.2.1 listed\n", 0),
    (["drop,local", "192.0.2.9", "198.51.100.7"], "192.0.2.9 listed\n198.51.100.7 listed\n", 0),
    (["drop", "192.0.2.9", "203.0.113.1"], "192.0.2.9 listed\n203.0.113.1 not listed\n", 1),
    (["local", "203.0.113.1"], "203.0.113.1 not listed\n", 1),
    (["drop", "2001:db8::1"], "2001:db8::1 listed\n", 0),
    (["drop", "2001:db9::1", "::"], "2001:db9::1 not listed\n:: not listed\n", 1),
    # an exclusion of one map, listed by the other
    (["drop", "2001:db8:ff::7"], "2001:db8:ff::7 not listed\n", 1),
    (["drop,local", "2001:db8:ff::7", "::1"], "2001:db8:ff::7 listed\n::1 listed\n", 0),
    # text that is not the canonical form: what was looked up is shown
    (["drop", "2001:DB8:0:0::00ff"], "2001:DB8:0:0::00ff (2001:db8::ff) listed\n", 0),
    (["local", "0:0:0:0:0:0:0:1"], "0:0:0:0:0:0:0:1 (::1) listed\n", 0),
    # IPv4-mapped addresses are looked up as IPv4, as the gate does
    (["drop", "::ffff:192.0.2.7"], "::ffff:192.0.2.7 (192.0.2.7) listed\n", 0),
    (["drop", "::ffff:c000:207"], "::ffff:c000:207 (192.0.2.7) listed\n", 0),
    (["local", "::ffff:192.0.2.7"], "::ffff:192.0.2.7 (192.0.2.7) not listed\n", 1),
    # a map without an IPv6 part lists no IPv6 address
    (["v4only", "2001:db8::1", "192.0.2.1"], "2001:db8::1 not listed\n192.0.2.1 listed\n", 1),
    (["-v", "drop,local", "192.0.2.9"],
     "192.0.2.9 listed in drop (192.0.2.0/24)\n"
     "192.0.2.9 not listed in local\n"
     "192.0.2.9 listed\n", 0),
    (["-v", "drop,local,v4only", "::1"],
     "::1 not listed in drop\n"
     "::1 listed in local (::1/128)\n"
     "::1 not listed in v4only\n"
     "::1 listed\n", 0),
    (["-v", "local,v4only", "::ffff:192.0.2.1", "10"],
     "::ffff:192.0.2.1 (192.0.2.1) listed in local (192.0.2.1/32)\n"
     "::ffff:192.0.2.1 (192.0.2.1) listed in v4only (192.0.2.0/24)\n"
     "::ffff:192.0.2.1 (192.0.2.1) listed\n"
     "10 (0.0.0.10) not listed in local\n"
     "10 (0.0.0.10) not listed in v4only\n"
     "10 (0.0.0.10) not listed\n", 1),
])
def test_query_answers_and_status(maps, args, out, status):
    r = run(["query", "-d", str(maps)] + args)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (status, out, b"")
    # the map directory defaults to the current one
    r = run(["query"] + args, cwd=maps)
    assert (r.returncode, r.stdout.decode()) == (status, out)


# query reads an address as the gate reads TCPREMOTEIP (every form inet_aton takes),
# and shows what it understood when the text is not that dotted quad itself.
@pytest.mark.parametrize("ip,out,status", [
    ("192.0.2.1", "192.0.2.1 listed\n", 0),
    ("1.2.3", "1.2.3 (1.2.0.3) not listed\n", 1),
    ("10", "10 (0.0.0.10) not listed\n", 1),
    ("010.0.0.1", "010.0.0.1 (8.0.0.1) not listed\n", 1),
    ("0300.0.2.1", "0300.0.2.1 (192.0.2.1) listed\n", 0),
    ("0xc0.0.2.1", "0xc0.0.2.1 (192.0.2.1) listed\n", 0),
    ("192.0.513", "192.0.513 (192.0.2.1) listed\n", 0),
    ("3221225985", "3221225985 (192.0.2.1) listed\n", 0),
    ("192.0.2.1 and more", "192.0.2.1 and more (192.0.2.1) listed\n", 0),
])
def test_query_shows_the_address_as_understood(maps, ip, out, status):
    r = run(["query", "-d", str(maps), "drop", ip])
    assert (r.returncode, r.stdout.decode(), r.stderr) == (status, out, b"")


def test_query_with_an_absolute_map_name(maps, tmp_path):
    r = run(["query", "-d", str(tmp_path), str(maps / "local"), "198.51.100.7"])
    assert (r.returncode, r.stdout) == (0, b"198.51.100.7 listed\n")


@pytest.mark.parametrize("args,message", [
    (["drop,missing", "192.0.2.1"], "kelvarn-map: {d}/missing: cannot open: No such file or "
                                    "directory\n"),
    (["drop,broken", "192.0.2.1"], "kelvarn-map: {d}/broken: the file is 100 bytes, too short "
                                   "for the first-level table (1024 bytes)\n"),
    (["drop,", "192.0.2.1"], "kelvarn-map: empty map name in the list \"drop,\"\n"),
])
def test_query_fails_on_maps_it_cannot_use(maps, args, message):
    r = run(["query", "-d", str(maps)] + args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == message.format(d=maps)


@pytest.mark.parametrize("bad", ["192.0.2.256", "2001:db8::g", "fe80::1%lo", "example.org", ""])
def test_query_bad_address_fails_but_others_answer(maps, bad):
    r = run(["query", "-d", str(maps), "drop", "192.0.2.1", bad, "203.0.113.1"])
    assert r.returncode == 2
    assert r.stdout == b"192.0.2.1 listed\n203.0.113.1 not listed\n"
    assert r.stderr.decode() == "kelvarn-map: %s: not an IPv4 or IPv6 address\n" % bad


def test_query_ipv6_refuses_a_broken_part(maps):
    m = bytearray(build("2001:db8::/32\n"))
    m[-40 + 8] = 2  # the trailer's version
    (maps / "broken").write_bytes(bytes(m))
    r = run(["query", "-d", str(maps), "drop,broken", "2001:db8::1"])
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == ("kelvarn-map: %s/broken: the IPv6 trailer's version is 2, "
                                 "not 1\n" % maps)


@pytest.mark.parametrize("cut", [1, 40, 100])
def test_a_map_cut_short_is_broken_for_query_config_and_the_shrink_guard(maps, cut):
    """What truncate -s -N leaves of a dual-stack map: every command that reads maps
    takes it as broken, and the shrink guard has nothing to compare with."""
    cut_map = maps / "drop"
    whole = cut_map.read_bytes()
    os.truncate(cut_map, len(whole) - cut)
    problem = "%d bytes after the IPv4 structure (which ends at offset %d) that no IPv6 trailer " \
              "describes: a map cut short" % (len(whole) - cut - 10240, 10240)
    r = run(["query", "-d", str(maps), "drop", "2001:db8::1"])
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == "kelvarn-map: %s/drop: %s\n" % (maps, problem)
    (maps / "block_lists").write_text("local\ndrop\n")
    r = run(["config", "-d", str(maps), "-f", "block_lists"])
    assert r.returncode == 1
    assert r.stdout.decode().splitlines()[2:] == [
        "%s/block_lists:1: local: ok" % maps, "%s/block_lists:2: drop: fails check: %s" % (maps, problem)]
    # a sound map in place would refuse a result that drops its IPv6 ranges
    r = run(["build", "-s", "10", "-o", str(cut_map)], stdin=b"192.0.2.0/24\n")
    assert_built(r)
    assert dump_lines(cut_map) == ["192.0.2.0/24"]


def test_query_missing_directory(tmp_path):
    r = run(["query", "-d", str(tmp_path / "nodir"), "drop", "192.0.2.1"])
    assert r.returncode == 2
    assert r.stderr.decode() == ("kelvarn-map: %s/drop: cannot open: No such file or "
                                 "directory\n" % (tmp_path / "nodir"))


# ---------------------------------------------------------------------------------
# The manual's examples

def manual_example(after):
    page = os.path.join(os.path.dirname(__file__), "..", "..", "man", "kelvarn-map.5")
    with open(page) as f:
        text = f.read()
    block = text.split(after, 1)[1].split(".EX\n", 1)[1].split(".EE", 1)[0]
    return block.replace("\\-", "-")


def test_manual_list_of_every_form(tmp_path):
    path = tmp_path / "map"
    path.write_bytes(build(manual_example("A list with one line of every accepted form:")))
    assert dump_lines(path) == [
        "1.0.0.0/24", "10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12",
        "10.32.0.0/11", "10.64.0.0/10", "10.128.0.0/9", "100.64.0.0/24", "127.16.0.0/12",
        "172.16.1.0/24", "172.16.2.0/23", "172.16.4.0/22", "172.16.8.0/21", "172.16.16.0/20",
        "172.16.32.0/19", "172.16.64.0/18", "172.16.128.0/17", "172.17.0.0/16",
        "172.18.0.0/15", "172.20.0.0/14", "172.24.0.0/13", "192.0.2.7/32", "192.0.2.10/31",
        "192.0.2.12/31", "192.0.2.14/32", "192.0.2.16/30", "192.0.2.20/32", "192.0.2.30/31",
        "192.0.2.32/29", "192.0.2.40/32", "192.0.2.64/27", "192.0.2.99/32", "192.0.2.100/32",
        "198.18.0.0/15", "198.51.100.0/23", "198.51.102.0/24", "203.0.113.0/24",
        "64:ff9b::c000:201/128", "2001:db8::7/128", "2001:db8::10/124", "2001:db8::20/124",
        "2001:db8:101::/48", "2001:db8:102::/47", "2001:db8:104::/46", "2001:db8:108::/45",
        "2001:db8:110::/44", "2001:db8:120::/43", "2001:db8:140::/42", "2001:db8:180::/41",
        "2001:db8:200::/40", "2001:db8:300::/120", "2001:db8:400::/48", "2001:db8:500::/48"]


def test_manual_worked_map():
    m = build(manual_example("A worked map: the list"))
    expected = bytearray(10240)
    put_entry(expected, 40, -1)
    put_entry(expected, 768, 1024)
    put_entry(expected, 1024, 2048)
    expected[2112] = 0x01
    assert m == bytes(expected)


def test_manual_worked_map_with_ipv6():
    m = build(manual_example("A worked map with IPv6 addresses: the list"))
    expected = bytearray(build(manual_example("A worked map: the list")))
    expected += bytes(15) + b"\x01" + bytes(15) + b"\x01"
    expected += b"\x20\x01\x0d\xb8" + bytes(12) + b"\x20\x01\x0d\xb8" + b"\xff" * 12
    expected += bytes(15) + b"\x01"
    expected += bytes.fromhex("4b 45 4c 56 41 52 4e 36 01 00 00 00 80 00 00 00"
                              "00 28 00 00 00 00 00 00 50 00 00 00 00 00 00 00"
                              "02 00 00 00 00 00 00 00")
    assert len(expected) == 10360
    assert m == bytes(expected)
    assert listed6(m, int(ipaddress.IPv6Address("2001:db8:1::1")))
    assert not listed6(m, 0)


@pytest.mark.parametrize("page", ["kelvarn-map.8", "kelvarn-map.5"])
def test_manual_pages_format_without_warnings(page):
    path = os.path.join(os.path.dirname(__file__), "..", "..", "man", page)
    r = subprocess.run(["man", "--warnings", "-l", path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=dict(os.environ, MANWIDTH="80"))
    assert r.returncode == 0
    assert r.stderr == b""
    assert b"kelvarn-map" in r.stdout
