"""kelvarn-map build of an IPv6 list beside an IPv4 one, per range.

Builds the IPv4 and the IPv6 ranges of @ip-location-db/asn-country (scripts/fetch-asn-data)
with the same tool, alternating, and reports for each the CPU time (median of the runs),
the peak resident memory (the largest of the runs, as /usr/bin/time measures it, so that
nothing of this script counts) and, with --callgrind, the instructions; each per range
of its file, and the IPv6 figures as a multiple of the IPv4 ones. The goal for the IPv6
build is at most twice the IPv4 build's time and memory per range.

Usage: bench/build_families.py [--build DIR] [--runs N] [--callgrind]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def measure(tool, csv, out):
    """CPU seconds and peak resident KiB of one build of csv into out. The CPU time is
    the build's own, to the microsecond (/usr/bin/time rounds to 10 ms, as long as a
    whole build takes); the peak is /usr/bin/time's, which does not count the memory of
    this script that a child has until it starts the tool."""
    p = subprocess.Popen([tool, "build", "-o", out, csv])
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("build of %s failed" % csv)
    r = subprocess.run(["/usr/bin/time", "-f", "%M", tool, "build", "-o", out, csv],
                       stderr=subprocess.PIPE, check=True)
    return usage.ru_utime + usage.ru_stime, int(r.stderr.decode().split()[-1])


def instructions(tool, csv, out, work):
    prof = os.path.join(work, "callgrind.out")
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + prof,
                        tool, "build", "-o", out, csv], stderr=subprocess.PIPE, check=True)
    return int(re.search(rb"Collected : (\d+)", r.stderr).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--callgrind", action="store_true")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "kelvarn-map")
    csv4 = subprocess.run([os.path.join(TOP, "scripts", "fetch-asn-data")], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()
    csv6 = os.path.join(os.path.dirname(csv4), "asn-country-ipv6.csv")
    files = {"IPv4": csv4, "IPv6": csv6}
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "map")
        samples = {name: [] for name in files}
        for _ in range(args.runs):
            for name, csv in files.items():
                samples[name].append(measure(tool, csv, out))
        per_range = {}
        for name, csv in files.items():
            with open(csv) as f:
                lines = sum(1 for _ in f)
            cpu = statistics.median(s[0] for s in samples[name])
            peak = max(s[1] for s in samples[name])
            row = {"ranges": lines, "cpu": cpu / lines * 1e6, "peak": peak * 1024 / lines}
            if args.callgrind:
                row["instr"] = instructions(tool, csv, out, work) / lines
            per_range[name] = row
    for name, row in per_range.items():
        text = "%s: %d ranges, CPU %.3f us, peak memory %.1f bytes" % (
            name, row["ranges"], row["cpu"], row["peak"])
        if "instr" in row:
            text += ", %.0f instructions" % row["instr"]
        print(text + " per range")
    ratio = {k: per_range["IPv6"][k] / per_range["IPv4"][k] for k in per_range["IPv4"]
             if k != "ranges"}
    print("IPv6 / IPv4 per range: " + ", ".join("%s %.2f" % kv for kv in sorted(ratio.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
