#!/usr/bin/python3
"""Writes a made-up log of tcpserver and the gate as multilog keeps it, for timing
`kelvarn-map report` on large logs.

Every line carries a TAI64N stamp. Connections overlap (up to --concurrency at once), so
the lines of different gate processes interleave as they do in a busy log. Each connection
has tcpserver's status, pid, ok and end lines around the gate's address line; a share of
the clients are on one or two lists (drawn from a fixed set of listed addresses, so that
the most refused ones recur); with --verdicts (the gate's -L) each connection also has its
verdict line, and a refused one its MAIL and RCPT lines and the end of its dialogue; now
and then a map cannot be opened. The same seed writes the same log.

Usage: bench/makelog.py [--lines N] [--verdicts] [--seed S] [--concurrency C] OUT
"""
import argparse
import random

LISTS = ["drop", "local", "spamhaus-edrop", "uce1"]
SENDERS = ["bulk%d@mailer%d.example" % (i, i % 37) for i in range(300)]
RECIPIENTS = ["user%d@example.org" % i for i in range(200)] + ["postmaster@example.org"]


def connection_lines(rng, pid, listed_pool, verdicts):
    """The lines of one connection, tcpserver's and the gate's, in their order."""
    if rng.random() < 0.3:
        ip = rng.choice(listed_pool)
        lists = rng.sample(LISTS, 1 if rng.random() < 0.8 else 2)
    else:
        ip = "%d.%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256), rng.randrange(256),
                               rng.randrange(1, 255))
        lists = []
    gate = "kelvarn[%d]: " % pid
    out = ["tcpserver: pid %d from %s" % (pid, ip),
           "tcpserver: ok %d mx.example.org:192.0.2.25:25 :%s::%d" % (pid, ip, rng.randrange(1024, 65536)),
           gate + ip]
    if verdicts and rng.random() < 0.01:
        out.append(gate + "map-error map=uce1 error=ENOENT")
    out += [gate + "found on list " + name for name in lists]
    if verdicts:
        if lists:
            verdict = "refuse" if rng.random() < 0.9 else "would-refuse"
            out.append(gate + "verdict %s reason=list ip=%s lists=%s" % (verdict, ip, ",".join(lists)))
            if verdict == "refuse":
                rcpts = rng.randrange(1, 4)
                out.append(gate + "smtp cmd=MAIL arg=FROM:<%s>" % rng.choice(SENDERS))
                for _ in range(rcpts):
                    out.append(gate + "smtp cmd=RCPT arg=TO:<%s>" % rng.choice(RECIPIENTS))
                out.append(gate + "smtp-end end=quit mail=1 rcpt=%d commands=%d" % (rcpts, rcpts + 4))
        else:
            out.append(gate + "verdict pass reason=clean ip=" + ip)
    out.append("tcpserver: end %d status 0" % pid)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--verdicts", action="store_true", help="the gate's -L lines too")
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("out")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    listed_pool = ["%d.%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256), rng.randrange(256),
                                    rng.randrange(1, 255)) for _ in range(5000)]
    seconds = 1700000000
    nanos = 0
    pid = 1000
    active = []
    written = 0
    with open(args.out, "w") as f:
        chunk = []
        while written < args.lines:
            while len(active) < args.concurrency:
                pid = pid + 1 if pid < 4000000 else 1001
                active.append([connection_lines(rng, pid, listed_pool, args.verdicts), 0])
            i = rng.randrange(len(active))
            lines, at = active[i]
            nanos += rng.randrange(1000, 3000000)
            if nanos >= 1000000000:
                seconds += nanos // 1000000000
                nanos %= 1000000000
            if at == 0:
                chunk.append("@4000000%09x%08x tcpserver: status: %d/40\n" % (seconds, nanos, len(active)))
            else:
                chunk.append("@4000000%09x%08x %s\n" % (seconds, nanos, lines[at - 1]))
            written += 1
            active[i][1] += 1
            if active[i][1] > len(lines):
                active.pop(i)
            if len(chunk) >= 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


if __name__ == "__main__":
    main()
