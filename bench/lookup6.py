#!/usr/bin/python3
"""The cost of one IPv6 lookup beside one IPv4 lookup that walks three levels, and the
IPv6 part's block size B chosen by it.

Instructions come from callgrind (--toggle-collect on the entry point) over bench-lookup,
which looks every probe address up once in one map; the count per lookup is the total
over the number of probes. Pages touched are counted by following the lookup's two
binary searches over the map's bytes: the distinct 4 KiB pages of the file that hold a
byte the lookup reads (trailer, the fences it compares, the ranges it compares), and the
pages its three windows map; averaged over the four places in a page where the part can
begin (it follows the IPv4 structure, whose pieces are multiples of 1024 bytes).

Data: the IPv6 ranges of asn-country-ipv6.csv (npm package @ip-location-db/asn-country)
when given or found in .cache/asn-country/, merged into one set; else 68,000 synthetic
ranges. The IPv4 map is built by kelvarn-map from asn-country-ipv4.csv the same way.

Writes bench/results/lookup6.md.

Usage: bench/lookup6.py [--build DIR] [--probes N] [--ipv6-csv FILE] [--ipv4-csv FILE]
"""
import argparse
import bisect
import ipaddress
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import mapfixture  # noqa: E402
import run as gatebench  # noqa: E402

PAGE = 4096
BLOCK_SIZES = (16, 32, 64, 128, 256)


def log(msg):
    print("lookup6: " + msg, file=sys.stderr, flush=True)


def synthetic_ranges6(count=68000, seed=11):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        first = rng.getrandbits(48) << 80
        out.append((first, first + (1 << rng.choice((80, 76, 72, 64))) - 1))
    return out


def callgrind_per_lookup(tool, map_path, probes_path, count, entry, work, tag):
    """Instructions of the entry point per lookup."""
    out = os.path.join(work, "cg-%s.out" % tag)
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
           "--toggle-collect=%s(*" % entry, tool, map_path, probes_path]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("lookup6: %s failed: %s" % (" ".join(cmd), proc.stderr[-2000:]))
    total = 0
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    return total / count, proc.stdout.strip()


def pages_of(offset, length):
    return set(range(offset // PAGE, (offset + length - 1) // PAGE + 1))


def search_count(count, leading, a):
    """The binary search of the lookup, step by step: the number of entries whose
    leading address is at most a, and the indices it compared on the way."""
    lo, seen = 0, []
    while count > 1:
        half = count // 2
        seen.append(lo + half)
        if leading(lo + half) <= a:
            lo += half
        count -= half
    seen.append(lo)
    return lo + (leading(lo) <= a), seen


def pages_touched(merged, part, per, size, a):
    """Pages read and pages mapped by one lookup of a in the part at offset part."""
    n = len(merged)
    fences = -(-n // per)
    read = pages_of(size - 40, 40)
    mapped = len(read)
    fence_at = part + 32 * n
    mapped += len(pages_of(fence_at, 16 * fences))
    found, seen = search_count(fences, lambda j: merged[j * per][0], a)
    for j in seen:
        read |= pages_of(fence_at + 16 * j, 16)
    if found == 0:
        return len(read), mapped
    j = found - 1
    first = j * per
    count = min(per, n - first)
    block_at = part + 32 * first
    mapped += len(pages_of(block_at, 32 * count))
    read |= pages_of(block_at, 16)
    found, seen = search_count(count, lambda r: merged[first + r][0], a)
    for r in seen:
        read |= pages_of(block_at + 32 * r, 16)
    read |= pages_of(block_at + 32 * (found - 1) + 16, 16)
    return len(read), mapped


def probes6(merged, count, rng):
    """Half the probes inside random ranges, half just past a range's end."""
    out = []
    for i in range(count):
        first, last = merged[rng.randrange(len(merged))]
        if i % 2 == 0:
            out.append(rng.randint(first, last))
        else:
            out.append(min(last + 1 + rng.randrange(1 << 20), mapfixture.TOP6))
    return out


def probes4(merged4, count, rng):
    """Addresses whose lookup walks all three levels, half listed, half not."""
    out = []
    while len(out) < count:
        start, end = merged4[rng.randrange(len(merged4))]
        a = end if len(out) % 2 == 0 else end + 1
        if a < (1 << 32) and gatebench.depth(merged4, a) == 3:
            out.append(a)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--probes", type=int, default=1000)
    ap.add_argument("--ipv6-csv", default=os.path.join(ROOT, ".cache", "asn-country",
                                                       "asn-country-ipv6.csv"))
    ap.add_argument("--ipv4-csv", default=os.path.join(ROOT, ".cache", "asn-country",
                                                       "asn-country-ipv4.csv"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "lookup6.md"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "bench", "bench-lookup")
    mapper = os.path.join(build, "tools", "kelvarn-map")
    work = os.path.join(build, "bench-work", "lookup6")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(5)

    if os.path.isfile(args.ipv6_csv):
        raw = [(first, last) for first, last, _ in gatebench.read_ranges6(args.ipv6_csv)]
        source6 = "%d lines of %s" % (len(raw), os.path.basename(args.ipv6_csv))
    else:
        raw = synthetic_ranges6()
        source6 = "%d synthetic ranges (real data not available)" % len(raw)
    merged = mapfixture.merge6(raw)
    probes = probes6(merged, args.probes, rng)
    probes_path = os.path.join(work, "probes6.txt")
    with open(probes_path, "w") as f:
        f.write("".join(str(ipaddress.IPv6Address(a)) + "\n" for a in probes))

    rows = []
    for per in BLOCK_SIZES:
        data = bytes(1024) + mapfixture.part6_bytes(merged, 1024, per)
        path = os.path.join(work, "map6-B%d" % per)
        with open(path, "wb") as f:
            f.write(data)
        expected = sum(1 for a in probes if mapfixture.listed6(data, a))
        instr, said = callgrind_per_lookup(tool, path, probes_path, len(probes), "lookupMap6",
                                           work, "B%d" % per)
        if said != "%d listed, 0 failed" % expected:
            raise SystemExit("lookup6: B=%d: bench-lookup says %r, the reader %d listed"
                             % (per, said, expected))
        # The part begins where the IPv4 structure ends, at a multiple of 1024 bytes:
        # the pages are counted for each of the four places that gives in a page.
        touched = [pages_touched(merged, part, per, part + len(data) - 1024, a)
                   for part in (1024, 2048, 3072, 4096) for a in probes]
        rows.append((per, instr, sum(t[0] for t in touched) / len(touched),
                     max(t[0] for t in touched), sum(t[1] for t in touched) / len(touched),
                     len(data)))
        log("B=%d: %.1f instructions per lookup" % (per, instr))

    ranges4 = gatebench.read_ranges(args.ipv4_csv)
    merged4 = gatebench.merge((s, e) for s, e, _ in ranges4)
    map4 = os.path.join(work, "map4")
    subprocess.run([mapper, "build", "-o", map4, args.ipv4_csv], check=True)
    p4 = probes4(merged4, args.probes, rng)
    p4_path = os.path.join(work, "probes4.txt")
    with open(p4_path, "w") as f:
        f.write("".join(gatebench.ip_text(a) + "\n" for a in p4))
    instr4, said4 = callgrind_per_lookup(tool, map4, p4_path, len(p4), "lookupMap", work, "v4")
    if said4 != "%d listed, 0 failed" % (len(p4) // 2):
        raise SystemExit("lookup6: IPv4: bench-lookup says %r" % said4)

    L = ["Measured by `bench/lookup6.py` (callgrind over `bench-lookup`, %d probes per map)."
         % len(probes), "",
         "IPv6 data: %s, merged to %d ranges. IPv4: %d lines of %s, built by kelvarn-map; "
         "the IPv4 probes all walk three levels, half listed." % (
             source6, len(merged), len(ranges4), os.path.basename(args.ipv4_csv)), "",
         "| lookup | B | instructions per lookup | x IPv4 | pages read (mean / max) "
         "| pages mapped (mean) | map bytes |",
         "|---|---:|---:|---:|---:|---:|---:|",
         "| IPv4, three levels | | %.1f | 1.00 | | | |" % instr4]
    for per, instr, mean_read, max_read, mean_mapped, size in rows:
        L.append("| IPv6 | %d | %.1f | %.2f | %.2f / %d | %.2f | %s |" % (
            per, instr, instr / instr4, mean_read, max_read, mean_mapped, format(size, ",")))
    text = "\n".join(L) + "\n"
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
