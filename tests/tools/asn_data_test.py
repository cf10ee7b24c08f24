"""kelvarn-map over real data: the ASN-to-country ranges of @ip-location-db/asn-country
(fetched by scripts/fetch-asn-data), IPv4 and IPv6. The map built from a whole CSV must
answer, for a few thousand addresses drawn from its ranges and from the gaps between
them, what the CSV says: through the tool's query (the lookup module) and through a
plain reader.
"""
import bisect
import ipaddress
import os
import random
import re
import subprocess

import pytest

from conftest import BUILD_SUMMARY, TOP, built
from mapfixture import addr, dotted, ipv4_part, listed, listed6, ranges6, trailer6

TOOL = built("KELVARN_MAP")


def merged(rows):
    out = []
    for first, last in sorted(rows):
        if out and first <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], last)
        else:
            out.append([first, last])
    return out


def covered(intervals, a):
    i = bisect.bisect_right(intervals, [a, 1 << 129]) - 1
    return i >= 0 and intervals[i][0] <= a <= intervals[i][1]


@pytest.fixture(scope="module")
def csv_rows():
    path = subprocess.run([os.path.join(TOP, "scripts", "fetch-asn-data")], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()
    rows = []
    with open(path) as f:
        for line in f:
            start, end, country = line.rstrip("\n").split(",")[:3]
            rows.append((addr(start), addr(end), country))
    assert len(rows) > 100000
    return path, rows


@pytest.fixture(scope="module")
def csv6_rows(csv_rows):
    path = os.path.join(os.path.dirname(csv_rows[0]), "asn-country-ipv6.csv")
    rows = []
    with open(path) as f:
        for line in f:
            start, end, country = line.rstrip("\n").split(",")[:3]
            rows.append((int(ipaddress.IPv6Address(start)), int(ipaddress.IPv6Address(end)),
                         country))
    assert len(rows) > 50000
    return path, rows


def probes_for(intervals, rng, count, top=0xFFFFFFFF):
    """Addresses inside the ranges (ends and middles) and in the gaps around them."""
    out = [0, top]
    for first, last in rng.sample(intervals, min(count, len(intervals))):
        out += [first, last, rng.randint(first, last)]
    gaps = [(a[1] + 1, b[0] - 1) for a, b in zip(intervals, intervals[1:])]
    gaps += [(0, intervals[0][0] - 1)] if intervals[0][0] > 0 else []
    gaps += [(intervals[-1][1] + 1, top)] if intervals[-1][1] < top else []
    for first, last in rng.sample(gaps, min(count, len(gaps))):
        out += [first, last, rng.randint(first, last)]
    return out


def test_whole_csv_answers_as_the_csv_says(tmp_path, csv_rows):
    path, rows = csv_rows
    intervals = merged([(r[0], r[1]) for r in rows])
    r = subprocess.run([TOOL, "build", "-o", str(tmp_path / "asn"), path],
                       stderr=subprocess.PIPE)
    assert r.returncode == 0 and re.fullmatch(BUILD_SUMMARY, r.stderr), r.stderr
    m = (tmp_path / "asn").read_bytes()

    stats = subprocess.run([TOOL, "stats", str(tmp_path / "asn")], stdout=subprocess.PIPE,
                           check=True).stdout.decode()
    total = sum(last - first + 1 for first, last in intervals)
    assert stats.startswith("listed addresses: %d\n" % total)

    rng = random.Random(4)
    probes = probes_for(intervals, rng, 600)
    expected = [covered(intervals, p) for p in probes]
    assert any(expected) and not all(expected)
    for p, want in zip(probes, expected):
        assert listed(m, p) == want, dotted(p)

    q = subprocess.run([TOOL, "query", "-d", str(tmp_path), "asn"] + [dotted(p) for p in probes],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (q.returncode, q.stderr) == (1, b"")
    want = "".join("%s %s\n" % (dotted(p), "listed" if e else "not listed")
                   for p, e in zip(probes, expected))
    assert q.stdout.decode() == want


def test_one_country_from_standard_input(csv_rows):
    _, rows = csv_rows
    lines = ["%s,%s,NZ" % (dotted(r[0]), dotted(r[1])) for r in rows if r[2] == "NZ"]
    assert len(lines) > 100
    r = subprocess.run([TOOL, "build"], input=("\n".join(lines) + "\n").encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    assert r.returncode == 0 and re.fullmatch(BUILD_SUMMARY, r.stderr), r.stderr
    m = r.stdout
    intervals = merged([(r[0], r[1]) for r in rows if r[2] == "NZ"])
    rng = random.Random(5)
    for p in probes_for(intervals, rng, 500):
        assert listed(m, p) == covered(intervals, p), dotted(p)


def test_whole_ipv6_csv_answers_as_the_csv_says(tmp_path, csv6_rows):
    path, rows = csv6_rows
    intervals = merged([(r[0], r[1]) for r in rows])
    r = subprocess.run([TOOL, "build", "-o", str(tmp_path / "asn6"), path],
                       stderr=subprocess.PIPE)
    assert r.returncode == 0 and re.fullmatch(BUILD_SUMMARY, r.stderr), r.stderr
    m = (tmp_path / "asn6").read_bytes()
    # no IPv4 address: an empty first-level table, then the part of all the ranges
    assert ipv4_part(m) == bytes(1024)
    assert trailer6(m)[4] == len(intervals)
    assert ranges6(m) == [tuple(i) for i in intervals]

    stats = subprocess.run([TOOL, "stats", str(tmp_path / "asn6")], stdout=subprocess.PIPE,
                           check=True).stdout.decode()
    assert "\nIPv6 ranges: %d\n" % len(intervals) in stats

    rng = random.Random(6)
    probes = probes_for(intervals, rng, 600, (1 << 128) - 1)
    expected = [covered(intervals, p) for p in probes]
    assert any(expected) and not all(expected)
    for p, want in zip(probes, expected):
        assert listed6(m, p) == want, str(ipaddress.IPv6Address(p))

    q = subprocess.run([TOOL, "query", "-d", str(tmp_path), "asn6"] +
                       [str(ipaddress.IPv6Address(p)) for p in probes],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (q.returncode, q.stderr) == (1, b"")
    want = "".join("%s %s\n" % (ipaddress.IPv6Address(p), "listed" if e else "not listed")
                   for p, e in zip(probes, expected))
    assert q.stdout.decode() == want

    dumped = subprocess.run([TOOL, "dump", str(tmp_path / "asn6")], stdout=subprocess.PIPE,
                            check=True).stdout
    again = subprocess.run([TOOL, "build"], input=dumped, stdout=subprocess.PIPE, check=True)
    assert again.stdout == m


def test_both_families_in_one_map(tmp_path, csv_rows, csv6_rows):
    """The two files in one build: the IPv4 structure of the IPv4 file alone, then the
    IPv6 ranges of the IPv6 file alone."""
    both = tmp_path / "both"
    for args in ([csv_rows[0], csv6_rows[0]], [csv6_rows[0], csv_rows[0]]):
        r = subprocess.run([TOOL, "build", "-o", str(both)] + args, stderr=subprocess.PIPE)
        assert r.returncode == 0 and re.fullmatch(BUILD_SUMMARY, r.stderr), r.stderr
        m = both.read_bytes()
        v4 = subprocess.run([TOOL, "build", csv_rows[0]], stdout=subprocess.PIPE,
                            check=True).stdout
        assert ipv4_part(m) == v4
        intervals = merged([(r[0], r[1]) for r in csv6_rows[1]])
        assert ranges6(m) == [tuple(i) for i in intervals]
    r = subprocess.run([TOOL, "check", str(both)], stdout=subprocess.PIPE)
    assert r.returncode == 0


def blocks_of(map_path):
    """The map's blocks as (first, last) integer pairs, each family on its own."""
    out = subprocess.run([TOOL, "dump", str(map_path)], stdout=subprocess.PIPE,
                         check=True).stdout.decode().split()
    nets = [ipaddress.ip_network(b) for b in out]
    return ([(int(n[0]), int(n[-1])) for n in nets if n.version == 4],
            [(int(n[0]), int(n[-1])) for n in nets if n.version == 6])


def inside(blocks, intervals):
    """Each block lies within one of the merged intervals."""
    for first, last in blocks:
        i = bisect.bisect_right(intervals, [first, 1 << 129]) - 1
        if i < 0 or last > intervals[i][1]:
            return False
    return True


# Where a download of the file can end when it is cut in transit, in the line two
# thirds into the file: the offset from the line's start, the line without its line
# feed given.
CUTS = [
    ("inside the first address", lambda line: 2),
    ("inside the second address", lambda line: line.index(",") + 4),
    ("inside the second address's last part", lambda line: line.rindex(",") - 1),
    ("after the second address", lambda line: line.rindex(",")),
    ("after the second comma", lambda line: line.rindex(",") + 1),
    ("inside the country code", lambda line: len(line) - 1),
    ("before the line feed", lambda line: len(line)),
    ("after the line feed", lambda line: len(line) + 1),
]


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("where,at", CUTS, ids=[c[0] for c in CUTS])
def test_a_cut_file_never_lists_more(tmp_path, csv_rows, csv6_rows, family, where, at):
    """The file cut at any point of a line is refused; with -k the line cut short is
    skipped, and the map lists no address that the whole file does not."""
    path, rows = csv_rows if family == 4 else csv6_rows
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    n = len(lines) * 2 // 3
    start = sum(len(line) + 1 for line in lines[:n])
    cut = tmp_path / "cut.csv"
    cut.write_bytes(data[:start + at(lines[n].decode())])
    whole = merged([(r[0], r[1]) for r in rows])

    r = subprocess.run([TOOL, "build", "-o", str(tmp_path / "strict"), str(cut)],
                       stderr=subprocess.PIPE)
    if where == "after the line feed":
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1
        assert r.stderr.decode().startswith("kelvarn-map: %s:%d: " % (cut, n + 1))
        assert not (tmp_path / "strict").exists()

    r = subprocess.run([TOOL, "build", "-k", "-o", str(tmp_path / "map"), str(cut)],
                       stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr
    v4, v6 = blocks_of(tmp_path / "map")
    assert inside(v4 if family == 4 else v6, whole)
    assert (v6 if family == 4 else v4) == []
