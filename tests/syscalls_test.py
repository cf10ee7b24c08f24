"""System calls of the gate's lookups, watched with strace.

A lookup must cost the same few calls whatever the map: at most one fstat, one
read-only window per level of the map it walks (so at most three mmap), every window
released before the map is closed, no read or seek on the map, and windows of a few
pages placed at the piece they read, never the whole file. The cost per configured map
must not grow with the number of maps.
"""
import os
import shutil
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mapfixture  # noqa: E402
import stracelog  # noqa: E402

KELVARN = os.environ.get("KELVARN", os.path.join(os.path.dirname(__file__), "..", "build", "src",
                                                 "kelvarn"))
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


@pytest.fixture(scope="module")
def strace():
    path = shutil.which("strace")
    if path is None:
        pytest.skip("strace is not installed (scripts/install-deps test)")
    if subprocess.run([path, "-o", os.devnull, "/bin/true"]).returncode != 0:
        pytest.skip("strace cannot trace processes here")
    return path


@pytest.fixture(scope="module")
def mapdir(tmp_path_factory):
    d = tmp_path_factory.mktemp("maps")
    for name, data, _, _ in CASES:
        (d / name).write_bytes(data)
    return d


def trace_gate(strace, mapdir, names, log):
    """Runs the gate in log-only mode over the maps names, under strace; returns its
    standard error and the path of the log."""
    (mapdir / "config").write_text("".join(n + "\n" for n in names))
    env = {"PATH": "/usr/bin:/bin", "TCPREMOTEIP": PROBE}
    cmd = [strace, "-f", "-s", "256", "-o", str(log), KELVARN, "-l", "-d", str(mapdir), "-f",
           "config", "--",
           "/bin/true"]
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
        counts[n] = stracelog.calls_before_handoff(log)
        gate_calls = stracelog.events(log)[:counts[n] + 1]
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
