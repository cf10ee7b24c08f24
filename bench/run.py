#!/usr/bin/python3
"""The per-connection benchmark of the gate, and the map tool beside iprange.

Measures, in one run, whole processes started with a fixed small environment: the two
floors (a static no-op, a static program that only execs /bin/true), the gate for a
clean client with 1, 10 and 100 maps, for a listed client (one refusal line, and a QUIT
dialogue), with RZIDERUZ set, and the gate linked in each other way; with -6, the same
for an IPv6 client (maps of IPv6 ranges) and an IPv4-mapped one. Rows are interleaved
by spawnbench. Each row also gets its instruction count from callgrind and
its system calls from strace. Then `kelvarn-map build` is timed beside `iprange` on the
same ranges, and on ten million random addresses.

Writes bench/results/per-connection.md and bench/results/cost.png (the committed
results), the rows of the gate's options -L and -g again in bench/results/options.md,
and keeps raw data in BUILD/bench-work.

Last, `kelvarn-map report` is timed beside the awk one-liner an administrator would run
for hits per list, over the same logs of a million lines (bench/makelog.py), with its
peak memory on one and four million lines.

Usage: bench/run.py [--build DIR] [--rounds N] [--quick]
                    [--builds-only | --log-report-only | --connections-only]
"""
import argparse
import collections
import ipaddress
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import mapfixture  # noqa: E402
import stracelog  # noqa: E402

PATH_ENV = "PATH=/usr/bin:/bin"
DEFAULT_PACKAGE = "asn-country"
CHILD = "/bin/true"
HELD = []  # descriptors held open while the rows run


def package_suffix(args):
    """What tells the files of another package than the default apart: "-NAME"."""
    return "" if args.package == DEFAULT_PACKAGE else "-" + args.package


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ---------------------------------------------------------------- data and maps

def ip_int(text):
    return int(ipaddress.IPv4Address(text))


def ip_text(n):
    return str(ipaddress.IPv4Address(n))


def read_ranges(csv_path, address=ip_int):
    """The ranges of a start,end,extra file, as (start, end, extra) with the ends read
    by address (IPv4 by default); lines that are no range are passed over."""
    out = []
    with open(csv_path, encoding="utf-8") as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) < 2:
                continue
            try:
                out.append((address(parts[0]), address(parts[1]), parts[2] if len(parts) > 2 else ""))
            except ValueError:
                continue
    return out


def merge(ranges):
    out = []
    for start, end in sorted(ranges):
        if out and start <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return out


def covered(merged, lo, hi):
    """How many addresses of lo..hi the merged ranges hold (none, some or all)."""
    total = 0
    for start, end in merged:
        if end < lo or start > hi:
            continue
        total += min(end, hi) - max(start, lo) + 1
    return total


def depth(merged, addr):
    """How many levels of a smallest map of merged a lookup of addr walks."""
    lo8 = addr & 0xFF000000
    n8 = covered(merged, lo8, lo8 + 0xFFFFFF)
    if n8 in (0, 1 << 24):
        return 1
    lo16 = addr & 0xFFFF0000
    n16 = covered(merged, lo16, lo16 + 0xFFFF)
    return 2 if n16 in (0, 1 << 16) else 3


def pick_addresses(merged):
    """A clean and a listed address in one partly listed /16 near the middle of the
    ranges, so that both lookups walk all three levels."""
    for i in range(len(merged) // 2, len(merged) - 1):
        end = merged[i][1]
        if (end >> 16) == ((end + 1) >> 16) and merged[i + 1][0] > end + 1:
            return ip_text(end + 1), ip_text(end)
    raise SystemExit("bench: no partly listed /16 in the data")


def synthetic_ranges(seed=7):
    """Stand-in data while the real ranges cannot be had: 100 groups of small ranges."""
    rng = random.Random(seed)
    out = []
    for g in range(100):
        for _ in range(20):
            start = rng.randrange(1 << 24, 223 << 24)
            out.append((start, start + rng.randrange(1, 512), "G%02d" % g))
    return out


def read_ranges6(csv_path):
    """The IPv6 ranges of a start,end,extra file, as (start, end, extra) with integers."""
    return read_ranges(csv_path, lambda text: int(ipaddress.IPv6Address(text)))


def synthetic_ranges6(seed=7):
    """Stand-in IPv6 data while the real ranges cannot be had: 100 groups of /48s."""
    rng = random.Random(seed)
    out = []
    for g in range(100):
        for _ in range(20):
            start = (0x2001 << 112) | rng.getrandbits(32) << 80
            out.append((start, start + (1 << 80) - 1, "G%02d" % g))
    return out


def pick_addresses6(merged):
    """A clean and a listed IPv6 address: the first address after a merged range near
    the middle, and that range's last. Any address costs an IPv6 lookup the same two
    binary searches over all the ranges, so no other choice is needed."""
    for i in range(len(merged) // 2, len(merged) - 1):
        end = merged[i][1]
        if merged[i + 1][0] > end + 1:
            return str(ipaddress.IPv6Address(end + 1)), str(ipaddress.IPv6Address(end))
    raise SystemExit("bench: no gap between IPv6 ranges in the data")


def write_csv6(path, ranges):
    with open(path, "w") as f:
        for start, end, g in ranges:
            f.write("%s,%s,%s\n" % (ipaddress.IPv6Address(start), ipaddress.IPv6Address(end), g))


def prepare_maps6(work, tool, csv6_path, maps):
    """Builds, beside the IPv4 maps, one map of all the IPv6 ranges and one per country
    (the 100 with the most IPv6 ranges), and their configurations config6-1, -10, -100."""
    if csv6_path:
        ranges = read_ranges6(csv6_path)
        source = "%d lines of %s" % (len(ranges), os.path.basename(csv6_path))
    else:
        ranges = synthetic_ranges6()
        csv6_path = os.path.join(work, "synthetic6.csv")
        write_csv6(csv6_path, ranges)
        source = "synthetic IPv6 ranges (%d), real data not available" % len(ranges)
    groups = collections.defaultdict(list)
    for r in ranges:
        groups[r[2]].append(r)
    order = sorted(groups, key=lambda g: (-len(groups[g]), g))[:100]
    run([tool, "build", "-o", os.path.join(maps, "all6"), csv6_path])
    for g in order:
        part = os.path.join(work, "group6-%s.csv" % g)
        write_csv6(part, groups[g])
        run([tool, "build", "-o", os.path.join(maps, "cc6-" + g), part])
    for n in (1, 10, 100):
        names = ["all6"] if n == 1 else ["cc6-" + g for g in order[:n]]
        with open(os.path.join(maps, "config6-%d" % n), "w") as f:
            f.write("".join(name + "\n" for name in names))
    merged = merge((s, e) for s, e, _ in ranges)
    clean, listed = pick_addresses6(merged)
    return {"source": source, "clean": clean, "listed": listed, "count": len(order),
            "ranges": len(merged)}


def write_ranges(path, ranges, sep=","):
    with open(path, "w") as f:
        for start, end, *_ in ranges:
            f.write("%s%s%s\n" % (ip_text(start), sep, ip_text(end)))


def build_map(tool, out, inputs):
    if tool:
        run([tool, "build", "-o", out] + inputs)
        return
    nets = []
    for path in inputs:
        for start, end, _ in read_ranges(path):
            nets += ipaddress.summarize_address_range(ipaddress.IPv4Address(start),
                                                      ipaddress.IPv4Address(end))
    mapfixture.write_map(out, nets)


def prepare_maps(work, tool, csv_path):
    """Builds the whole map and one map per group (country); returns a description."""
    if csv_path:
        ranges = read_ranges(csv_path)
        source = "real ranges (%d lines of %s)" % (len(ranges), os.path.basename(csv_path))
    else:
        ranges = synthetic_ranges()
        csv_path = os.path.join(work, "synthetic.csv")
        with open(csv_path, "w") as f:
            for start, end, g in ranges:
                f.write("%s,%s,%s\n" % (ip_text(start), ip_text(end), g))
        source = "synthetic ranges (%d), real data not available" % len(ranges)
    maps = os.path.join(work, "maps")
    os.makedirs(maps, exist_ok=True)
    groups = collections.defaultdict(list)
    for r in ranges:
        groups[r[2]].append(r)
    order = sorted(groups, key=lambda g: (-len(groups[g]), g))[:100]
    build_map(tool, os.path.join(maps, "all"), [csv_path])
    for g in order:
        part = os.path.join(work, "group-%s.csv" % g)
        with open(part, "w") as f:
            for start, end, _ in groups[g]:
                f.write("%s,%s,%s\n" % (ip_text(start), ip_text(end), g))
        build_map(tool, os.path.join(maps, "cc-" + g), [part])
    merged = merge((s, e) for s, e, _ in ranges)
    clean, listed = pick_addresses(merged)
    for n, names in ((1, ["all"]), (10, ["cc-" + g for g in order[:10]]),
                     (100, ["cc-" + g for g in order[:100]])):
        with open(os.path.join(maps, "config%d" % n), "w") as f:
            f.write("".join(name + "\n" for name in names))
    depths = collections.Counter(depth(merge((s, e) for s, e, _ in groups[g]), ip_int(clean))
                                 for g in order)
    return {"source": source, "csv": csv_path, "ranges": ranges, "groups": groups,
            "order": order, "maps": maps, "clean": clean, "listed": listed,
            "depths": depths, "whole_depth": depth(merged, ip_int(clean))}


# ---------------------------------------------------------------- rows

def make_rows(build, data, work):
    kelvarn = os.path.join(build, "src", "kelvarn")
    b = os.path.join(build, "bench")
    quit_file = os.path.join(work, "quit.txt")
    with open(quit_file, "w") as f:
        f.write("QUIT\r\n")

    def gate(binary, ip, config, opts=(), extra_env=()):
        return {"env": [PATH_ENV, "TCPREMOTEIP=" + ip] + list(extra_env),
                "args": [binary, "-d", data["maps"], "-f", config] + list(opts) + ["--", CHILD]}

    clean, listed = data["clean"], data["listed"]
    rows = collections.OrderedDict()
    rows["no-op floor"] = {"env": [PATH_ENV, "TCPREMOTEIP=" + clean],
                           "args": [os.path.join(b, "bench-noop")]}
    rows["exec-chain floor"] = {"env": [PATH_ENV, "TCPREMOTEIP=" + clean],
                                "args": [os.path.join(b, "bench-execchain"), CHILD]}
    for n in (1, 10, 100):
        rows["clean, %d map%s" % (n, "s" if n > 1 else "")] = gate(kelvarn, clean, "config%d" % n)
    rows["listed, -t 0"] = gate(kelvarn, listed, "config1", ["-t", "0"])
    rows["listed, QUIT dialogue"] = dict(gate(kelvarn, listed, "config1"), stdin=quit_file)
    rows["RZIDERUZ empty (pass)"] = gate(kelvarn, listed, "config1", extra_env=["RZIDERUZ="])
    rows["RZIDERUZ set, -t 0"] = gate(kelvarn, clean, "config1", ["-t", "0"], ["RZIDERUZ=x"])
    # -L: the verdict line, one write more for a clean client.
    rows["clean, 1 map, -L"] = gate(kelvarn, clean, "config1", ["-L"])
    # -g 0: the pregreet test with a wait of no time, for a client that has sent nothing.
    # Its connection is a FIFO that this script holds open for writing all along, so
    # that opening it for reading never blocks and the gate's poll finds nothing.
    quiet = os.path.join(work, "quiet.fifo")
    if not os.path.exists(quiet):
        os.mkfifo(quiet)
    HELD.append(os.open(quiet, os.O_RDWR))
    rows["clean, 1 map, -g 0"] = dict(gate(kelvarn, clean, "config1", ["-g", "0"]), stdin=quiet)
    for mode in ("static-libstdcxx", "dynamic", "dynamic-libstdcxx"):
        rows["clean, 1 map, link " + mode] = gate(os.path.join(b, "kelvarn-" + mode), clean,
                                                  "config1")
    # IPv6 clients are looked up only with -6; IPv4-mapped ones as the IPv4 address.
    v6 = data["v6"]
    for n in (1, 10, 100):
        rows["IPv6 clean, %d map%s" % (n, "s" if n > 1 else "")] = gate(
            kelvarn, v6["clean"], "config6-%d" % n, ["-6"])
    rows["IPv6 listed, -t 0"] = gate(kelvarn, v6["listed"], "config6-1", ["-6", "-t", "0"])
    rows["IPv4-mapped clean, 1 map"] = gate(kelvarn, "::ffff:" + clean, "config1", ["-6"])
    rows["IPv4-mapped listed, -t 0"] = gate(kelvarn, "::ffff:" + listed, "config1",
                                            ["-6", "-t", "0"])
    return rows


def check_rows(rows):
    """Runs each row once and makes sure it does what its name says."""
    for name, row in rows.items():
        with open(row.get("stdin", os.devnull), "rb") as stdin:
            p = subprocess.run(["env", "-i"] + row["env"] + row["args"], stdin=stdin,
                               capture_output=True, timeout=30)
        err, out = p.stderr.decode(), p.stdout.decode()
        ok = p.returncode == 0
        if "clean" in name:
            first = "220-kelvarn\r\n" if "-g" in row["args"] else ""
            ok = ok and "found on list" not in err and out == first
        if name in ("listed, -t 0", "IPv4-mapped listed, -t 0"):
            ok = ok and "found on list all\n" in err and " is on our block list" in out
        if name == "IPv6 listed, -t 0":
            ok = ok and "found on list all6" in err and " is on our block list" in out
        if name == "listed, QUIT dialogue":
            ok = ok and "found on list all\n" in err and out.endswith("221 kelvarn\r\n")
        if name == "RZIDERUZ set, -t 0":
            ok = ok and " is on our block list" in out
        if name == "clean, 1 map, -L":
            ok = ok and "verdict pass reason=clean ip=%s\n" % row["env"][1].split("=", 1)[1] in err
        if name == "RZIDERUZ empty (pass)":
            ok = ok and out == "" and "found on list" not in err
        if not ok:
            raise SystemExit("bench: row %r misbehaves: status %d, out %r, err %r"
                             % (name, p.returncode, out, err))


def write_rowfile(path, rows):
    with open(path, "w") as f:
        for name, row in rows.items():
            f.write("row %s\n" % name)
            if "stdin" in row:
                f.write("stdin %s\n" % row["stdin"])
            for e in row["env"]:
                f.write("env %s\n" % e)
            for a in row["args"]:
                f.write("arg %s\n" % a)


def spawn_times(spawnbench, rowfile, rounds, warmup=5):
    """Per row: the list of (nanoseconds, peak RSS KiB as wait4 tells it) of its runs. That
    peak also holds the memory of spawnbench itself: image_peaks gives the rows' own."""
    out = run([spawnbench, "-r", str(rounds), "-w", str(warmup), rowfile],
              capture_output=True, text=True).stdout
    runs = collections.defaultdict(list)
    for line in out.splitlines()[1:]:
        name, _, ns, rss, status = line.rsplit(",", 4)
        if status != "0":
            raise SystemExit("bench: row %r exited %s" % (name, status))
        runs[name].append((int(ns), int(rss)))
    return runs


def image_peaks(spawnbench, rowfile):
    """Per row: the peak RSS in KiB of each program image it ran, in order."""
    out = run([spawnbench, "-m", rowfile], capture_output=True, text=True).stdout
    peaks = collections.defaultdict(list)
    for line in out.splitlines()[1:]:
        name, _, kib = line.rsplit(",", 2)
        peaks[name].append(int(kib))
    return peaks


def summarize(samples):
    times = sorted(ns / 1000.0 for ns, _ in samples)
    q = statistics.quantiles(times, n=4)
    return {"median": statistics.median(times), "p25": q[0], "p75": q[2], "n": len(times)}


def hyperfine_check(rows, names, work, runs):
    """Medians in microseconds from hyperfine run over the rows one after another (not
    interleaved), as a check on spawnbench. The rows must share one environment."""
    out = os.path.join(work, "hyperfine.json")
    cmd = ["env", "-i"] + rows[names[0]]["env"] + [
        "hyperfine", "-N", "--style", "none", "--warmup", "20", "--runs", str(runs),
        "--export-json", out] + [" ".join(rows[n]["args"]) for n in names]
    run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        results = json.load(f)["results"]
    return {n: r["median"] * 1e6 for n, r in zip(names, results)}


def callgrind(row, work, tag, extra=()):
    """Instructions of the row's own image and of the child it execs, if any."""
    out_dir = os.path.join(work, "callgrind", tag)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    cmd = ["env", "-i"] + row["env"] + [
        "valgrind", "--tool=callgrind", "--trace-children=yes", "--dump-before=execve",
        "--callgrind-out-file=" + os.path.join(out_dir, "cg.%p")] + list(extra) + row["args"]
    with open(row.get("stdin", os.devnull), "rb") as stdin:
        run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    own = child = 0
    for fn in os.listdir(out_dir):
        total = 0
        with open(os.path.join(out_dir, fn)) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        # the part written before execve is the row's own image; the rest is the child
        if fn.endswith(".1") or len(os.listdir(out_dir)) == 1:
            own = total
        else:
            child = total
    return own, child


def strace_row(row, work, tag, map_names):
    path = os.path.join(work, "strace-%s.log" % tag)
    cmd = ["env", "-i"] + row["env"] + ["strace", "-f", "-o", path] + row["args"]
    with open(row.get("stdin", os.devnull), "rb") as stdin:
        run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return stracelog.calls_before_handoff(path), stracelog.map_lookups(path, map_names)


# ---------------------------------------------------------------- map tool vs iprange

def build_rows(tool, data, work, quick, baseline=None):
    """Rows for spawnbench: kelvarn-map build and iprange on the same ranges; with a
    baseline (another kelvarn-map), its build -o rows beside this one's."""
    whole_ranges = os.path.join(work, "all-ranges.txt")
    write_ranges(whole_ranges, data["ranges"], sep="-")
    top = data["order"][0]
    one_ranges = os.path.join(work, "one-ranges.txt")
    write_ranges(one_ranges, data["groups"][top], sep="-")
    rows = collections.OrderedDict()
    env = [PATH_ENV]
    rows["kelvarn-map build, whole CSV"] = {"env": env, "args": [tool, "build", data["csv"]]}
    rows["kelvarn-map build, whole as ranges"] = {"env": env, "args": [tool, "build", whole_ranges]}
    rows["iprange, whole as ranges"] = {"env": env,
                                        "args": [shutil.which("iprange"), whole_ranges]}
    rows["kelvarn-map build, %s as ranges" % top] = {"env": env,
                                                     "args": [tool, "build", one_ranges]}
    rows["iprange, %s as ranges" % top] = {"env": env,
                                          "args": [shutil.which("iprange"), one_ranges]}
    # Into files: kelvarn-map's map and iprange's list redirected to a file, the same
    # shell starting both; and kelvarn-map build -o as a refresh runs it (the map
    # written beside the old one, flushed to disk and renamed into place), which
    # iprange has no counterpart for. On the whole file, then on the per-country file
    # set, one process per file.
    outputs = os.path.join(work, "outputs")
    os.makedirs(outputs, exist_ok=True)
    countries = os.path.join(work, "countries")
    os.makedirs(countries, exist_ok=True)
    for g, ranges in data["groups"].items():
        write_ranges(os.path.join(countries, "%s.txt" % g), ranges, sep="-")
    sets = len(data["groups"])
    to_map = 'exec "$0" build -o "$1" "$2"'
    to_file = 'exec "$0" "$2" > "$1"'
    map_to_file = 'exec "$0" build "$2" > "$1"'
    each_map = 'for f in "$2"/*; do "$0" build -o "$1/${f##*/}" "$f" || exit 1; done'
    each_file = 'for f in "$2"/*; do "$0" "$f" > "$1/${f##*/}" || exit 1; done'
    each_map_file = 'for f in "$2"/*; do "$0" build "$f" > "$1/${f##*/}" || exit 1; done'
    iprange = shutil.which("iprange")
    for out in ("maps", "maps-o", "maps-b", "cidrs"):
        os.makedirs(os.path.join(outputs, out), exist_ok=True)
    extra = ()
    if baseline:
        extra = (("baseline build -o, whole", to_map, baseline, "whole-b.map", whole_ranges),
                 ("baseline build -o, %d country files" % sets, each_map, baseline, "maps-b",
                  countries))
    for name, script, program, out, source in extra + (
            ("kelvarn-map build > file, whole", map_to_file, tool, "whole.map", whole_ranges),
            ("iprange > file, whole", to_file, iprange, "whole.cidr", whole_ranges),
            ("kelvarn-map build -o, whole", to_map, tool, "whole-o.map", whole_ranges),
            ("kelvarn-map build > file, %d country files" % sets, each_map_file, tool, "maps",
             countries),
            ("iprange > file, %d country files" % sets, each_file, iprange, "cidrs", countries),
            ("kelvarn-map build -o, %d country files" % sets, each_map, tool, "maps-o",
             countries)):
        rows[name] = {"env": env, "args": ["/bin/sh", "-c", script, program,
                                           os.path.join(outputs, out), source]}
    files = {"whole": whole_ranges, "one": one_ranges, "top": top, "sets": sets}
    if not quick:
        random_file = os.path.join(work, "random-10M.txt")
        if not os.path.exists(random_file):
            log("writing 10 million random addresses")
            rng = random.Random(10)
            with open(random_file + ".tmp", "w") as f:
                for _ in range(100):
                    f.write("".join("%d.%d.%d.%d\n" % tuple(rng.getrandbits(32).to_bytes(4, "big"))
                                    for _ in range(100000)))
            os.rename(random_file + ".tmp", random_file)
        rows["kelvarn-map build, 10M random"] = {"env": env, "args": [tool, "build", random_file]}
        rows["iprange, 10M random"] = {"env": env, "args": [shutil.which("iprange"), random_file]}
        files["random"] = random_file
    return rows, files


def time_builds(tool, data, work, spawnbench, args):
    log("timing kelvarn-map build beside iprange")
    brows, files = build_rows(tool, data, work, args.quick, args.baseline)
    files["load"] = os.getloadavg()[0]
    browfile = os.path.join(work, "build-rows.txt")
    write_rowfile(browfile, brows)
    bruns = spawn_times(spawnbench, browfile, args.build_rounds, warmup=1)
    files["load after"] = os.getloadavg()[0]
    bstats = {name: summarize(bruns[name]) for name in brows}
    for name, kib in image_peaks(spawnbench, browfile).items():
        bstats[name]["rss"] = max(kib)
    return bstats, output_sizes(tool, files, work), files


def output_sizes(tool, files, work):
    sizes = {}
    for key in ("whole", "one", "random"):
        if key not in files:
            continue
        out = os.path.join(work, "built-%s.map" % key)
        run([tool, "build", "-o", out, files[key]])
        cidrs = run([shutil.which("iprange"), files[key]], capture_output=True).stdout.count(b"\n")
        sizes[key] = (os.path.getsize(out), cidrs)
    return sizes


# ---------------------------------------------------------------- log report vs awk

# What an administrator would otherwise run over the log: hits per list.
AWK_HITS = "/found on list/ {n[$NF]++} END {for (l in n) print l, n[l]}"


def make_log(work, lines, verdicts):
    """A log of tcpserver and the gate as multilog keeps it (bench/makelog.py), made once."""
    path = os.path.join(work, "log-%dM%s" % (lines // 1000000, "-L" if verdicts else ""))
    if not os.path.exists(path):
        log("writing a log of %d lines%s" % (lines, " with the gate's -L lines" if verdicts else ""))
        cmd = [sys.executable, os.path.join(ROOT, "bench", "makelog.py"), "--lines", str(lines),
               path + ".tmp"]
        run(cmd + (["--verdicts"] if verdicts else []))
        os.rename(path + ".tmp", path)
    return path


def max_rss_kib(cmd):
    """Maximum resident set size of cmd in KiB, as /usr/bin/time -v reports it."""
    got = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    for line in got.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise SystemExit("bench: no maximum RSS from /usr/bin/time for %s" % cmd)


def instructions(cmd, work, tag):
    """Instructions of cmd under callgrind."""
    out = os.path.join(work, "callgrind-%s.out" % tag)
    run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("bench: callgrind counted nothing for %s" % cmd)


def time_log_report(tool, work, spawnbench, args):
    """kelvarn-map report beside awk over the same logs of a million lines, rows
    interleaved; the peak memory of report on 1M and 4M lines; instructions."""
    awk = shutil.which("awk")
    logs = {"1M lines, -L": make_log(work, 1000000, True),
            "1M lines, no -L": make_log(work, 1000000, False)}
    rows = collections.OrderedDict()
    for what, path in logs.items():
        rows["kelvarn-map report, " + what] = {"env": [PATH_ENV], "args": [tool, "report", path]}
        rows["awk hits per list, " + what] = {"env": [PATH_ENV], "args": [awk, AWK_HITS, path]}
    rowfile = os.path.join(work, "log-rows.txt")
    write_rowfile(rowfile, rows)
    load = os.getloadavg()[0]
    log("timing kelvarn-map report beside awk, %d rounds" % args.log_rounds)
    runs = spawn_times(spawnbench, rowfile, args.log_rounds, warmup=2)
    stats = {name: summarize(runs[name]) for name in rows}
    big = make_log(work, 4000000, True)
    rss = {"1M lines, -L": max_rss_kib([tool, "report", logs["1M lines, -L"]]),
           "4M lines, -L": max_rss_kib([tool, "report", big]),
           "awk, 1M lines, -L": max_rss_kib([awk, AWK_HITS, logs["1M lines, -L"]]),
           "awk, 4M lines, -L": max_rss_kib([awk, AWK_HITS, big])}
    log("counting instructions")
    instr = {}
    for what, path in logs.items():
        instr["kelvarn-map report, " + what] = instructions([tool, "report", path], work, "report")
        instr["awk hits per list, " + what] = instructions([awk, AWK_HITS, path], work, "awk")
    return {"stats": stats, "rss": rss, "instr": instr, "load": load,
            "awk": os.path.realpath(awk), "logs": logs}


def report_log(out, result, args):
    """Writes log-report.md: kelvarn-map report beside awk."""
    stats, rss, instr = result["stats"], result["rss"], result["instr"]
    how = ("`bench/run.py --log-report-only`" if args.log_report_only
           else "`make bench` (bench/run.py)")
    L = ["Measured by %s on %s, load average %.1f when the timing began. Logs written by "
         "`bench/makelog.py` (multilog's stamps, tcpserver's lines and the gate's, 8 "
         "connections at a time, 30 %% of the clients listed); awk is `%s`, running `awk '%s'`."
         % (how, time.strftime("%Y-%m-%d"), result["load"], result["awk"], AWK_HITS), ""]
    L.append("| over the same log (%d rounds, interleaved) | median ms | p25 | p75 | instructions |"
             % args.log_rounds)
    L.append("|---|---:|---:|---:|---:|")
    for name, st in stats.items():
        L.append("| %s | %.1f | %.1f | %.1f | %s |" % (
            name, st["median"] / 1000.0, st["p25"] / 1000.0, st["p75"] / 1000.0,
            fmt_int(instr[name])))
    L.append("")
    for what in result["logs"]:
        mine, theirs = "kelvarn-map report, " + what, "awk hits per list, " + what
        L.append("%s: report / awk median time %.2f (goal <= 0.5), instructions %.2f." % (
            what, stats[mine]["median"] / stats[theirs]["median"], instr[mine] / instr[theirs]))
    L.append("")
    L.append("Maximum resident set size (`/usr/bin/time -v`), KiB: " + "; ".join(
        "%s %s" % (k, fmt_int(v)) for k, v in rss.items()) + ".")
    text = "\n".join(L) + "\n"
    with open(os.path.join(out, "log-report.md"), "w") as f:
        f.write(text)
    print(text)


# ---------------------------------------------------------------- output

def fmt_int(n):
    return "{:,}".format(int(n))


def write_plot(path, datfile, stats, instr):
    script = """
set terminal pngcairo size 960,420 font ",10"
set output '{out}'
set multiplot layout 1,2 title "kelvarn: cost of one connection (clean client) against the number of maps"
set xrange [0:105]
set xtics (1, 10, 25, 50, 75, 100)
set key top left
set grid
set xlabel "maps configured"
set ylabel "wall-clock median per connection (us)"
set yrange [0:*]
plot '{dat}' using 1:2 with linespoints lw 2 pt 7 title "kelvarn, clean IPv4 client", \\
     '{dat}' using 1:4 with linespoints lw 2 pt 5 title "kelvarn -6, clean IPv6 client", \\
     {noop} with lines dt 2 lw 2 title "no-op floor", \\
     {chain} with lines dt 3 lw 2 title "exec-chain floor"
set ylabel "instructions (callgrind, incl. /bin/true)"
plot '{dat}' using 1:3 with linespoints lw 2 pt 7 title "kelvarn, clean IPv4 client", \\
     '{dat}' using 1:5 with linespoints lw 2 pt 5 title "kelvarn -6, clean IPv6 client", \\
     {inoop} with lines dt 2 lw 2 title "no-op floor", \\
     {ichain} with lines dt 3 lw 2 title "exec-chain floor"
unset multiplot
""".format(out=path, dat=datfile, noop=stats["no-op floor"]["median"],
           chain=stats["exec-chain floor"]["median"], inoop=sum(instr["no-op floor"]),
           ichain=sum(instr["exec-chain floor"]))
    run(["gnuplot"], input=script.encode())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--build-rounds", type=int, default=None,
                    help="rounds of the map building rows (default 5, 2 with --quick)")
    ap.add_argument("--quick", action="store_true", help="fewer rounds, no 10M build")
    ap.add_argument("--baseline", help="another kelvarn-map (an earlier build) whose build -o "
                    "rows run interleaved with this one's, for a before and after")
    ap.add_argument("--package", default=DEFAULT_PACKAGE,
                    help="the @ip-location-db package whose IPv4 country file the map "
                    "building rows use (scripts/fetch-asn-data NAME); another than %s "
                    "writes map-building-NAME.md" % DEFAULT_PACKAGE)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--builds-only", action="store_true",
                    help="only kelvarn-map build beside iprange (map-building.md)")
    ap.add_argument("--log-rounds", type=int, default=21)
    ap.add_argument("--log-report-only", action="store_true",
                    help="only kelvarn-map report beside awk on a large log (log-report.md)")
    ap.add_argument("--connections-only", action="store_true",
                    help="only the per-connection rows (per-connection.md, cost.png, options.md)")
    args = ap.parse_args()
    if args.build_rounds is None:
        args.build_rounds = 2 if args.quick else 5
    if args.quick:
        args.rounds = min(args.rounds, 100)
    if args.package != DEFAULT_PACKAGE and not args.builds_only:
        raise SystemExit("bench: --package goes with --builds-only")
    build = os.path.abspath(args.build)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    work = os.path.join(build, "bench-work" + package_suffix(args))
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    tool = os.path.join(build, "tools", "kelvarn-map")
    tool = tool if os.access(tool, os.X_OK) else None
    spawnbench = os.path.join(build, "bench", "spawnbench")
    if args.log_report_only:
        if not tool:
            raise SystemExit("bench: --log-report-only needs the built kelvarn-map")
        report_log(args.out, time_log_report(tool, work, spawnbench, args), args)
        return
    fetch = os.path.join(ROOT, "scripts", "fetch-asn-data")
    csv_path = None
    if tool and os.access(fetch, os.X_OK):
        got = subprocess.run([fetch, args.package], capture_output=True, text=True)
        if got.returncode == 0 and got.stdout.strip():
            csv_path = got.stdout.strip().splitlines()[-1]
        else:
            log("no real ranges (%s); using synthetic ones" % got.stderr.strip())
    log("building maps")
    data = prepare_maps(work, tool, csv_path)
    if args.builds_only:
        if not tool:
            raise SystemExit("bench: --builds-only needs the built kelvarn-map")
        report_builds(args.out, time_builds(tool, data, work, spawnbench, args), data["source"],
                      args)
        return
    if not tool:
        raise SystemExit("bench: the IPv6 rows need the built kelvarn-map (make build-all)")
    csv6_path = os.path.join(os.path.dirname(csv_path), "asn-country-ipv6.csv") if csv_path else ""
    data["v6"] = prepare_maps6(work, tool, csv6_path if os.path.isfile(csv6_path) else None,
                               data["maps"])
    rows = make_rows(build, data, work)
    check_rows(rows)
    rowfile = os.path.join(work, "rows.txt")
    write_rowfile(rowfile, rows)
    log("timing %d rows x %d rounds, interleaved" % (len(rows), args.rounds))
    args.load = os.getloadavg()[0]
    t0 = time.time()
    runs = spawn_times(spawnbench, rowfile, args.rounds)
    stats = {name: summarize(runs[name]) for name in rows}
    peaks = image_peaks(spawnbench, rowfile)
    cross = None
    if shutil.which("hyperfine"):
        runs_h = max(50, args.rounds // 4)
        cross = hyperfine_check(rows, ["no-op floor", "exec-chain floor", "clean, 1 map"], work,
                                runs_h)
        # The IPv6 rows need their own environment, so they get a run of their own.
        floors6 = {}
        for floor in ("no-op floor", "exec-chain floor"):
            floors6[floor + " (IPv6)"] = dict(rows[floor], env=rows["IPv6 clean, 1 map"]["env"])
        floors6["IPv6 clean, 1 map"] = rows["IPv6 clean, 1 map"]
        cross.update(hyperfine_check(floors6, list(floors6), work, runs_h))
    log("timed in %.0f s; counting instructions" % (time.time() - t0))
    instr = {name: callgrind(row, work, "r%d" % i) for i, (name, row) in enumerate(rows.items())}
    # lookupMap and lookupMap6 hand over to the guarded walk as a tail call, so that
    # the walk, not the entry point, holds the instructions of a lookup.
    lookup_ir = {}
    for n in (1, 100):
        suffix = "%d map%s" % (n, "s" if n > 1 else "")
        for key, row, tag in ((n, "clean, " + suffix, "lookup%d" % n),
                              (("v6", n), "IPv6 clean, " + suffix, "lookup6-%d" % n)):
            lookup_ir[key] = callgrind(rows[row], work, tag, ["--toggle-collect=*guardedWalk*"])[0] / n
            if lookup_ir[key] == 0:
                raise SystemExit("bench: callgrind saw no lookup in row %r" % row)
    log("tracing system calls")
    sys_rows = {}
    names = [l.strip() for config in ("config100", "config6-100")
             for l in open(os.path.join(data["maps"], config))] + ["all", "all6"]
    for name in rows:
        sys_rows[name] = strace_row(rows[name], work, name.replace(" ", "_").replace(",", ""),
                                    names)
    builds = time_builds(tool, data, work, spawnbench, args) if tool and not args.connections_only else None
    report(args.out, work, data, rows, stats, instr, peaks, lookup_ir, sys_rows, builds, cross,
           args)
    if builds:
        report_builds(args.out, builds, data["source"], args)
    if not args.connections_only:
        report_log(args.out, time_log_report(tool, work, spawnbench, args), args)


def report_builds(out, builds, source, args):
    """Writes map-building.md (map-building-NAME.md for another package than the
    default): kelvarn-map build beside iprange."""
    bstats, sizes, files = builds
    how = "`bench/run.py --builds-only`" if args.builds_only else "`make bench` (bench/run.py)"
    L = ["Measured by %s on %s, load average %.1f when the timing began and %.1f when it "
         "ended. Ranges: %s." % (how, time.strftime("%Y-%m-%d"), files["load"],
                                 files["load after"], source), ""]
    L.append("| map building (%d rounds, interleaved) | median s | peak RSS MiB |" %
             args.build_rounds)
    L.append("|---|---:|---:|")
    for name, s in bstats.items():
        L.append("| %s | %.3f | %.1f |" % (name, s["median"] / 1e6, s["rss"] / 1024.0))
    L.append("")
    top = files["top"]
    ratio_w = (bstats["kelvarn-map build, whole as ranges"]["median"]
               / bstats["iprange, whole as ranges"]["median"])
    ratio_o = (bstats["kelvarn-map build, %s as ranges" % top]["median"]
               / bstats["iprange, %s as ranges" % top]["median"])
    L.append("kelvarn-map / iprange time: %.2f on the whole file, %.2f on %s alone." % (
        ratio_w, ratio_o, top))
    sets = files["sets"]

    def ratio(what, where, who="kelvarn-map build"):
        return (bstats["%s %s, %s" % (who, what, where)]["median"]
                / bstats["iprange > file, %s" % where]["median"])

    where = ("whole", "%d country files" % sets)
    L.append("Into files, kelvarn-map build > file / iprange > file: %.2f on the whole file, "
             "%.2f on the %d country files (goal <= 0.8). With build -o (flushed to disk and "
             "renamed into place): %.2f and %.2f (goal <= 1.0 on the whole file)." % (
                 ratio("> file", where[0]), ratio("> file", where[1]), sets,
                 ratio("-o", where[0]), ratio("-o", where[1])))
    if args.baseline:
        L.append("This build -o / the baseline's (%s): %.2f on the whole file, %.2f on the %d "
                 "country files; the baseline / iprange > file: %.2f and %.2f." % (
                     args.baseline,
                     bstats["kelvarn-map build -o, whole"]["median"]
                     / bstats["baseline build -o, whole"]["median"],
                     bstats["kelvarn-map build -o, %s" % where[1]]["median"]
                     / bstats["baseline build -o, %s" % where[1]]["median"], sets,
                     ratio("-o", where[0], "baseline build"), ratio("-o", where[1], "baseline build")))
    L.append("Outputs: " + "; ".join("%s: map %s bytes, iprange %s CIDRs" % (
        k, fmt_int(v[0]), fmt_int(v[1])) for k, v in sizes.items()) + ".")
    text = "\n".join(L) + "\n"
    with open(os.path.join(out, "map-building%s.md" % package_suffix(args)), "w") as f:
        f.write(text)
    print(text)


def write_options(out, rows, stats, instr, sys_rows, args):
    """Writes options.md: the rows of -L and -g 0 beside the exec-chain floor and the
    same gate without them, from the same interleaved run."""
    chain, plain = stats["exec-chain floor"]["median"], stats["clean, 1 map"]["median"]
    L = ["Measured by `make bench` (bench/run.py) on %s, %d rounds, rows interleaved with all "
         "the others of per-connection.md; load average %.1f when the timing began." % (
             time.strftime("%Y-%m-%d"), args.rounds, args.load), ""]
    L.append("| row | median us | IQR us | x exec-chain | x without the option | own instructions "
             "| syscalls before hand-off |")
    L.append("|---|---:|---:|---:|---:|---:|---:|")
    for name in ("exec-chain floor", "clean, 1 map", "clean, 1 map, -L", "clean, 1 map, -g 0"):
        s = stats[name]
        L.append("| %s | %.0f | %.0f-%.0f | %.3f | %.3f | %s | %d |" % (
            name, s["median"], s["p25"], s["p75"], s["median"] / chain, s["median"] / plain,
            fmt_int(instr[name][0]), sys_rows[name][0]))
    L.append("")
    L.append("Goal with -L: a clean client with one map at most 1.05 x the exec-chain floor's "
             "wall-clock: %.3f." % (stats["clean, 1 map, -L"]["median"] / chain))
    with open(os.path.join(out, "options.md"), "w") as f:
        f.write("\n".join(L) + "\n")


def report(out, work, data, rows, stats, instr, peaks, lookup_ir, sys_rows, builds, cross, args):
    noop, chain = stats["no-op floor"]["median"], stats["exec-chain floor"]["median"]
    inoop, ichain = sum(instr["no-op floor"]), sum(instr["exec-chain floor"])
    L = []
    L.append("Measured by `make bench` (bench/run.py) on %s, %d rounds, rows interleaved; "
             "environment `env -i %s TCPREMOTEIP=...`; child `%s`. Maps: %s. Clean client %s, "
             "listed client %s. IPv6 maps: %s; the 100 country maps are those of the %d countries "
             "with the most IPv6 ranges. IPv6 clean client %s, listed client %s." % (
                 time.strftime("%Y-%m-%d"), args.rounds, PATH_ENV, CHILD, data["source"],
                 data["clean"], data["listed"], data["v6"]["source"], data["v6"]["count"],
                 data["v6"]["clean"], data["v6"]["listed"]))
    L.append("")
    L.append("| row | median us | IQR us | x no-op | x exec-chain | instructions (own + child) "
             "| x exec-chain instr. | peak RSS KiB (own / child) | syscalls before hand-off |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in rows:
        s = stats[name]
        own, child = instr[name]
        total = own + child
        calls = sys_rows.get(name, (None,))[0]
        L.append("| %s | %.0f | %.0f-%.0f | %.2f | %.2f | %s + %s | %.2f | %s | %s |" % (
            name, s["median"], s["p25"], s["p75"], s["median"] / noop, s["median"] / chain,
            fmt_int(own), fmt_int(child), total / ichain, " / ".join(map(str, peaks[name])),
            "" if calls is None else calls))
    L.append("")
    m1, m10, m100 = (stats[k]["median"] for k in ("clean, 1 map", "clean, 10 maps",
                                                     "clean, 100 maps"))
    i1, i10, i100 = (sum(instr[k]) for k in ("clean, 1 map", "clean, 10 maps", "clean, 100 maps"))
    L.append("Cost per added map: %.2f us and %s instructions from 1 to 10 maps, %.2f us and %s "
             "instructions from 10 to 100 maps. One `lookupMap` walking three levels: %s "
             "instructions; averaged over the 100 country maps: %s (levels walked for the clean "
             "client: %s)." % (
                 (m10 - m1) / 9, fmt_int((i10 - i1) / 9), (m100 - m10) / 90,
                 fmt_int((i100 - i10) / 90), fmt_int(lookup_ir[1]), fmt_int(lookup_ir[100]),
                 ", ".join("%d maps %d" % (c, d) for d, c in sorted(data["depths"].items()))))
    keys6 = ("IPv6 clean, 1 map", "IPv6 clean, 10 maps", "IPv6 clean, 100 maps")
    n1, n10, n100 = (stats[k]["median"] for k in keys6)
    j1, j10, j100 = (sum(instr[k]) for k in keys6)
    L.append("IPv6 cost per added map: %.2f us and %s instructions from 1 to 10 maps, %.2f us and "
             "%s instructions from 10 to 100 maps. One `lookupMap6` over all %s IPv6 ranges: %s "
             "instructions; averaged over the 100 country maps: %s." % (
                 (n10 - n1) / 9, fmt_int((j10 - j1) / 9), (n100 - n10) / 90,
                 fmt_int((j100 - j10) / 90), fmt_int(data["v6"]["ranges"]),
                 fmt_int(lookup_ir["v6", 1]), fmt_int(lookup_ir["v6", 100])))
    for family, row in (("", "clean, 100 maps"), ("IPv6 ", "IPv6 clean, 100 maps")):
        lk = sys_rows[row][1]
        L.append("System calls of one %slookup (100 maps, strace): fstat at most %d, mmap at most "
                 "%d, munmap at most %d, other calls on the map %d." % (
                     family, max(x["fstat"] for x in lk), max(x["mmap"] for x in lk),
                     max(x["munmap"] for x in lk), sum(len(x["other"]) for x in lk)))
    L.append("")
    L.append("Goals: clean client, 1 map: %.3f x exec-chain wall-clock (goal <= 1.05), %.3f x its "
             "instructions (goal <= 1.2); listed -t 0: %.3f x no-op wall-clock (goal <= 1.1)." % (
                 m1 / chain, i1 / ichain, stats["listed, -t 0"]["median"] / noop))
    quiet = "clean, 1 map, -g 0"
    L.append("The pregreet test with a wait of no time (-g 0), clean client that has sent "
             "nothing: %.3f x the same gate without it in wall-clock, %s instructions of the "
             "gate's own more, and %d system calls before the hand-off against %d (the write "
             "of the 220- line and one poll)." % (
                 stats[quiet]["median"] / m1, fmt_int(instr[quiet][0] - instr["clean, 1 map"][0]),
                 sys_rows[quiet][0], sys_rows["clean, 1 map"][0]))
    verdict = "clean, 1 map, -L"
    L.append("With -L (the verdict line): clean client, 1 map: %.3f x exec-chain wall-clock (goal "
             "<= 1.05), %.3f x the same gate without -L; %s instructions of the gate's own more "
             "than without it, and %d system calls before the hand-off against %d." % (
                 stats[verdict]["median"] / chain, stats[verdict]["median"] / m1,
                 fmt_int(instr[verdict][0] - instr["clean, 1 map"][0]), sys_rows[verdict][0],
                 sys_rows["clean, 1 map"][0]))
    # Per added map over the whole span, 1 to 100 maps: the least noisy slope.
    L.append("IPv6 goals: clean client, 1 map: %.3f x exec-chain wall-clock (goal <= 1.05), "
             "%.3f x its instructions (goal <= 1.2); per added map (1 to 100 maps): %.2f x the "
             "IPv4 cost in us, %.2f x in instructions (goal <= 1.5 each); listed -t 0: %.3f x "
             "no-op wall-clock (goal <= 1.1). IPv4-mapped clean client, 1 map: %.3f x the IPv4 "
             "client's wall-clock, %.3f x its instructions." % (
                 n1 / chain, j1 / ichain, (n100 - n1) / (m100 - m1), (j100 - j1) / (i100 - i1),
                 stats["IPv6 listed, -t 0"]["median"] / noop,
                 stats["IPv4-mapped clean, 1 map"]["median"] / m1,
                 sum(instr["IPv4-mapped clean, 1 map"]) / i1))
    if cross:
        L.append("Cross-check with hyperfine -N, rows one after another (not interleaved, so a busy "
                 "moment of the machine falls on one row alone): no-op %.0f us, "
                 "exec-chain %.0f us, clean 1 map %.0f us (%.3f x exec-chain)." % (
                     cross["no-op floor"], cross["exec-chain floor"], cross["clean, 1 map"],
                     cross["clean, 1 map"] / cross["exec-chain floor"]))
        L.append("The same for the IPv6 client, in a run of its own: no-op %.0f us, exec-chain "
                 "%.0f us, IPv6 clean 1 map %.0f us (%.3f x exec-chain)." % (
                     cross["no-op floor (IPv6)"], cross["exec-chain floor (IPv6)"],
                     cross["IPv6 clean, 1 map"],
                     cross["IPv6 clean, 1 map"] / cross["exec-chain floor (IPv6)"]))
    text = "\n".join(L) + "\n"
    with open(os.path.join(out, "per-connection.md"), "w") as f:
        f.write(text)
    write_options(out, rows, stats, instr, sys_rows, args)
    dat = os.path.join(work, "cost.dat")
    with open(dat, "w") as f:
        for n, k in ((1, "clean, 1 map"), (10, "clean, 10 maps"), (100, "clean, 100 maps")):
            k6 = "IPv6 " + k
            f.write("%d %.2f %d %.2f %d\n" % (n, stats[k]["median"], sum(instr[k]),
                                              stats[k6]["median"], sum(instr[k6])))
    write_plot(os.path.join(out, "cost.png"), dat, stats, instr)
    print(text)


if __name__ == "__main__":
    main()
