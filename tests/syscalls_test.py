"""System calls of the gate's lookups, watched with strace.

A lookup must cost the same few calls whatever the map: at most one fstat, one
read-only window per level of the map it walks (so at most three mmap), every window
released before the map is closed, no read or seek on the map, and windows of a few
pages placed at the piece they read, never the whole file. The cost per configured map
must not grow with the number of maps.

An IPv6 lookup (-6) has the same bounds: one fstat, then the trailer, the fences and
one block, each window released before the next; and an IPv4 client costs the same
calls with -6 as without it.
"""
import os
import ipaddress
import struct
import subprocess

import pytest

import mapfixture
import stracelog
from conftest import built

KELVARN = built("KELVARN")
PROBE = "10.1.2.3"
PAGE = os.sysconf("SC_PAGE_SIZE")


def far_map():
    """A map listing only PROBE whose second-level table and bitmap lie megabytes into
    the file, off page boundaries, the bitmap straddling one."""
    table_at = 5 * 1024 * 1024 + 1000
    bitmap_at = 9 * 1024 * 1024 + PAGE - 100
    out = bytearray(bitmap_at + 8192 + 4096)
    out[4 * 10:4 * 10 + 4] = struct.pack("<i", table_at)
    out[table_at + 4:table_at + 8] = struct.pack("<i", bitmap_at)
    n = 2 * 256 + 3
    out[bitmap_at + n // 8] = 0x80 >> (n % 8)
    return bytes(out)


def short_map():
    """A first-level table alone whose entry for 10 points past the end of the file."""
    out = bytearray(1024)
    out[4 * 10:4 * 10 + 4] = struct.pack("<i", 1024)
    return bytes(out)


# name, bytes of the map, levels the lookup of PROBE walks, whether PROBE is listed
CASES = [
    ("full8", mapfixture.map_bytes(["10.0.0.0/8"]), 1, True),
    ("empty8", mapfixture.map_bytes(["11.0.0.0/8"]), 1, False),
    ("full16", mapfixture.map_bytes(["10.1.0.0/16"]), 2, True),
    ("empty16", mapfixture.map_bytes(["10.2.0.0/16"]), 2, False),
    ("bitset", mapfixture.map_bytes(["10.1.2.3/32", "10.9.0.0/16"]), 3, True),
    ("bitclear", mapfixture.map_bytes(["10.1.2.4/32"]), 3, False),
    ("far", far_map(), 3, True),
    ("short", short_map(), 1, False),
]


PROBE6 = "2001:db8::7"
SIX = ipaddress.IPv6Network
FAR6 = 5 * 1024 * 1024 + 3072  # where far6's IPv6 part begins


def part6_map(nets, block_ranges=2, part_at=None):
    """A map whose IPv4 structure is the first-level table alone, padded up to part_at,
    followed by an IPv6 part of the networks nets."""
    ranges = [(int(SIX(n).network_address), int(SIX(n).broadcast_address)) for n in nets]
    head = bytes(part_at or 1024)
    return head + mapfixture.part6_bytes(ranges, len(head), block_ranges)


def many6(count):
    """count /64s from 2001:db8:0:100::/64 on, every second one, so that none meets the
    next and each stays a range of its own; none holds PROBE6."""
    return ["2001:db8:0:%x::/64" % (0x100 + 2 * i) for i in range(count)]


def bad_trailer():
    data = bytearray(part6_map(many6(5)))
    data[-8:] = struct.pack("<Q", 6)
    return bytes(data)


# name, bytes of the map, windows the lookup of PROBE6 maps, whether PROBE6 is listed
CASES6 = [
    ("six_listed", part6_map(["2001:db7::/32", "2001:db8::/64"] + many6(6)), 3, True),
    ("six_gap", part6_map(["2001:db7::/32", "2001:db8::8/125"] + many6(6)), 3, False),
    ("six_below_all", part6_map(many6(6)), 2, False),
    ("six_ipv4_only", mapfixture.map_bytes(["10.1.2.3/32"]), 1, False),
    ("six_too_short", bytes(1024), 0, False),
    ("six_bad_trailer", bad_trailer(), 1, False),
    ("six_far", part6_map(many6(300) + ["2001:db8::/120"], 64, FAR6), 3, True),
]


@pytest.fixture(scope="module")
def mapdir(tmp_path_factory):
    d = tmp_path_factory.mktemp("maps")
    for name, data, _, _ in CASES + CASES6:
        (d / name).write_bytes(data)
    return d


def trace_gate(strace, mapdir, names, log, remote=PROBE, opts=()):
    """Runs the gate in log-only mode over the maps names, under strace; returns its
    standard error and the path of the log."""
    (mapdir / "config").write_text("".join(n + "\n" for n in names))
    env = {"PATH": "/usr/bin:/bin", "TCPREMOTEIP": remote}
    cmd = [strace, "-f", "-s", "256", "-o", str(log), KELVARN, "-l"] + list(opts) + [
           "-d", str(mapdir), "-f", "config", "--", "/bin/true"]
    proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stderr.decode()


@pytest.fixture(scope="module")
def trace_log(strace, mapdir, tmp_path_factory):
    log = tmp_path_factory.mktemp("trace") / "all.log"
    stderr = trace_gate(strace, mapdir, [c[0] for c in CASES], log)
    return stderr, log


@pytest.fixture(scope="module")
def traced(trace_log):
    stderr, log = trace_log
    return stderr, {l["name"]: l for l in stracelog.map_lookups(log, [c[0] for c in CASES])}


def test_a_hit_is_logged_before_its_map_is_closed(trace_log):
    _, log = trace_log
    open_maps, order = {}, []
    for name, args, result in stracelog.events(log):
        m = stracelog.OPENED.match(args)
        if name in ("open", "openat") and m and not result.startswith("-"):
            open_maps[result] = m.group(1)
        elif name == "close" and args in open_maps:
            order.append(("close", open_maps.pop(args)))
        elif name == "write" and "found on list " in args:
            order.append(("hit", args.split("found on list ")[1].split("\\n")[0]))
    listed = [c[0] for c in CASES if c[3]]
    hits = [n for what, n in order if what == "hit"]
    assert hits == listed
    for n in listed:
        assert order.index(("hit", n)) + 1 == order.index(("close", n)), order


@pytest.mark.parametrize("name,levels,listed", [(c[0], c[2], c[3]) for c in CASES])
def test_lookup_calls(traced, name, levels, listed):
    stderr, lookups = traced
    assert name in lookups, "map %s was never opened and closed" % name
    calls = lookups[name]
    assert calls["fstat"] <= 1
    assert calls["mmap"] == levels
    assert calls["munmap"] == calls["mmap"]
    assert calls["unreleased"] == 0
    assert calls["other"] == [], "calls on the map besides fstat and mmap"
    assert ("found on list %s\n" % name in stderr) == listed


@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_windows_are_small_and_page_aligned(traced, name):
    calls = traced[1][name]
    for length, offset in zip(calls["lengths"], calls["offsets"]):
        assert offset % PAGE == 0
        # a bitmap of 8192 bytes starting anywhere inside a page spans at most this
        assert length <= 8192 + PAGE


def test_far_pieces_are_mapped_where_they_lie(traced):
    calls = traced[1]["far"]
    table_at = 5 * 1024 * 1024 + 1000
    bitmap_at = 9 * 1024 * 1024 + PAGE - 100
    assert calls["offsets"] == [0, table_at - table_at % PAGE, bitmap_at - bitmap_at % PAGE]
    # the bitmap begins 100 bytes before a page boundary, so it needs three pages
    assert calls["lengths"][2] == 3 * PAGE


def test_cost_per_map_does_not_grow_with_maps(strace, mapdir, tmp_path):
    counts, guard = {}, {}
    for n in (1, 10, 100):
        log = tmp_path / ("n%d.log" % n)
        stderr = trace_gate(strace, mapdir, ["bitset"] * n, log)
        assert stderr.count("found on list bitset\n") == n
        lookups = stracelog.map_lookups(log, ["bitset"])
        assert len(lookups) == n
        assert all(l["mmap"] == 3 and l["munmap"] == 3 and l["fstat"] <= 1 for l in lookups)
        gate_calls = stracelog.gate_calls(log)
        counts[n] = len(gate_calls)
        guard[n] = (sum(1 for c in gate_calls if c[0] == "rt_sigaction" and c[1].startswith("SIGBUS")),
                    sum(1 for c in gate_calls if c[0] == "rt_sigprocmask"))
    per_map = (counts[10] - counts[1]) / 9
    assert (counts[100] - counts[10]) / 90 == per_map
    # The guard of each walk: SIGBUS's disposition set and put back, and SIGBUS
    # unblocked once; the mask is put back only when it had held SIGBUS.
    assert (guard[10][0] - guard[1][0], guard[10][1] - guard[1][1]) == (2 * 9, 9)
    # open, fstat, three windows mapped and released, close, the log line, and the
    # SIGBUS guard set and put back, with SIGBUS unblocked, around the walk
    assert per_map <= 13


@pytest.fixture(scope="module")
def traced6(strace, mapdir, tmp_path_factory):
    log = tmp_path_factory.mktemp("trace6") / "six.log"
    names = [c[0] for c in CASES6]
    stderr = trace_gate(strace, mapdir, names, log, remote=PROBE6, opts=["-6"])
    return stderr, {l["name"]: l for l in stracelog.map_lookups(log, names)}


@pytest.mark.parametrize("name,windows,listed", [(c[0], c[2], c[3]) for c in CASES6])
def test_ipv6_lookup_calls(traced6, name, windows, listed):
    stderr, lookups = traced6
    assert name in lookups, "map %s was never opened and closed" % name
    calls = lookups[name]
    assert calls["fstat"] == 1
    assert calls["mmap"] == windows
    assert calls["munmap"] == calls["mmap"]
    assert calls["unreleased"] == 0
    assert calls["other"] == [], "calls on the map besides fstat and mmap"
    assert ("found on list %s\n" % name in stderr) == listed
    for offset in calls["offsets"]:
        assert offset % PAGE == 0


def test_ipv6_windows_are_placed_at_their_pieces(traced6):
    calls = traced6[1]["six_far"]
    size = len(dict((c[0], c[1]) for c in CASES6)["six_far"])
    fences_at = FAR6 + 32 * 301
    # the trailer's page, the fences', then the first block's: 2001:db8::/120, which
    # holds PROBE6, sorts before every /64 of many6
    assert calls["offsets"] == [(size - 40) // PAGE * PAGE, fences_at // PAGE * PAGE,
                                FAR6 // PAGE * PAGE]
    # a block of 64 ranges is 2 KiB, here 3072 bytes into a page: two pages
    assert calls["lengths"][2] == 2 * PAGE


def test_ipv4_mapped_client_costs_what_an_ipv4_client_does(strace, mapdir, tmp_path):
    names = [c[0] for c in CASES]
    trace_gate(strace, mapdir, names, tmp_path / "plain.log")
    trace_gate(strace, mapdir, names, tmp_path / "mapped.log", remote="::ffff:" + PROBE,
               opts=["-6"])

    def calls(log):
        return [(l["name"], l["fstat"], l["mmap"], l["munmap"], l["offsets"])
                for l in stracelog.map_lookups(log, names)]

    plain = calls(tmp_path / "plain.log")
    assert len(plain) == len(CASES)
    assert calls(tmp_path / "mapped.log") == plain


def test_ipv4_client_costs_the_same_calls_with_and_without_ipv6(strace, mapdir, tmp_path):
    names = ["bitset"] * 10 + ["six_listed"] * 10
    counts = []
    for opts in ([], ["-6"]):
        log = tmp_path / ("ipv4%s.log" % "".join(opts))
        trace_gate(strace, mapdir, names, log, opts=opts)
        counts.append(len(stracelog.gate_calls(log)))
    assert counts[0] == counts[1]


def test_ipv6_cost_per_map_does_not_grow_with_maps(strace, mapdir, tmp_path):
    counts = {}
    for n in (1, 10, 50):
        log = tmp_path / ("six%d.log" % n)
        stderr = trace_gate(strace, mapdir, ["six_listed"] * n, log, remote=PROBE6, opts=["-6"])
        assert stderr.count("found on list six_listed\n") == n
        lookups = stracelog.map_lookups(log, ["six_listed"])
        assert len(lookups) == n
        assert all(l["mmap"] == 3 and l["munmap"] == 3 and l["fstat"] == 1 for l in lookups)
        counts[n] = len(stracelog.gate_calls(log))
    per_map = (counts[10] - counts[1]) / 9
    assert (counts[50] - counts[10]) / 40 == per_map
    # open, fstat, three windows mapped and released, close, the log line, and the
    # SIGBUS guard set and put back, with SIGBUS unblocked, around the walk
    assert per_map <= 13


def test_verdict_options_cost_a_clean_client_one_write_at_most(strace, mapdir, tmp_path):
    """-e costs a clean connection no system call; -L exactly one: the write of its
    verdict line."""
    names = ["bitclear", "empty8", "empty16"]
    runs = {}
    for opts in ((), ("-e",), ("-L",), ("-L", "-e")):
        log = tmp_path / ("clean%s.log" % "".join(opts))
        trace_gate(strace, mapdir, names, log, opts=opts)
        runs[opts] = stracelog.gate_calls(log)
    plain = [c[0] for c in runs[()]]
    assert [c[0] for c in runs["-e",]] == plain
    for opts in (("-L",), ("-L", "-e")):
        verdict = [i for i, c in enumerate(runs[opts])
                   if c[0] == "write" and c[1].startswith('2, "kelvarn[') and "verdict pass reason=clean" in c[1]]
        assert len(verdict) == 1
        assert [c[0] for i, c in enumerate(runs[opts]) if i != verdict[0]] == plain


def test_pregreet_test_costs_a_quiet_client_one_write_and_one_poll(strace, mapdir, tmp_path):
    """-g 0 (a wait of no time) adds to a clean client that sends nothing the write of
    the 220- line and one poll of standard input, nothing else, and reads nothing."""
    (mapdir / "config").write_text("bitclear\nempty8\n")
    calls = {}
    for opts in ((), ("-g", "0")):
        log = tmp_path / ("quiet%s.log" % "".join(opts))
        # A connection with nothing to read, still open: a pipe whose write end is held.
        proc = subprocess.Popen([strace, "-f", "-s", "64", "-o", str(log), KELVARN, *opts,
                                 "-d", str(mapdir), "-f", "config", "--", "/bin/true"],
                                env={"PATH": "/usr/bin:/bin", "TCPREMOTEIP": PROBE},
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert proc.wait(timeout=60) == 0, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
            for f in (proc.stdin, proc.stdout, proc.stderr):
                f.close()
        calls[opts] = stracelog.gate_calls(log)
    plain, tested = calls[()], calls["-g", "0"]
    # The write of the 220- line, and right after it the poll of standard input.
    at = [i for i, c in enumerate(tested) if c[0] == "write" and c[1].startswith('1, "220-kelvarn\\r\\n"')]
    assert len(at) == 1
    assert tested[at[0] + 1][0] == "poll" and tested[at[0] + 1][1].startswith("[{fd=0, events=POLLIN}]")
    assert [c[0] for i, c in enumerate(tested) if i not in (at[0], at[0] + 1)] == [c[0] for c in plain]
    assert "read" not in [c[0] for c in tested if c[1].startswith("0,")]
