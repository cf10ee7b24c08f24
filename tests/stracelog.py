"""Reads an strace log of one gate process and tells what it did with each map.

The log is what `strace -f -o LOG kelvarn ...` writes. Between the open of a map and
its close, every system call on the map's descriptor, and every release of a window
mapped from it, belongs to that map's lookup.
"""
import re

LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\w+)")
OPENED = re.compile(r'^(?:AT_FDCWD, )?"((?:[^"\\]|\\.)*)"')
STAT_CALLS = {"fstat", "newfstatat", "statx", "fstat64"}


UNFINISHED = re.compile(r"^(\d+)\s+(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$")


def events(path):
    """The completed system calls of the log, as (name, argument text, result text),
    in the order they ended. A call that strace split in two, because another thread
    made a call meanwhile, is joined again."""
    out = []
    pending = {}
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            line = line.strip()
            m = UNFINISHED.match(line)
            if m:
                pending[m.group(1)] = m.group(2)
                continue
            m = RESUMED.match(line)
            if m and m.group(1) in pending:
                line = m.group(1) + " " + pending.pop(m.group(1)) + m.group(2)
            m = LINE.match(line)
            if m:
                out.append((m.group(1), m.group(2), m.group(3)))
    return out


def _fd_of(name, args):
    """The descriptor that a call works on, or None."""
    parts = [p.strip() for p in args.split(",")]
    if name == "mmap" and len(parts) >= 6:
        return parts[4]
    if name in ("newfstatat", "statx") and parts[1:2] in (['""'], ["NULL"]):
        return parts[0]
    return parts[0] if parts else None


def map_lookups(path, names):
    """For each map opened under one of names, in order: a dict with the counts of
    'fstat', 'mmap' (and their 'lengths' and 'offsets'), 'munmap', the windows left
    'unreleased' at close, and 'other', the other calls made on the map's descriptor."""
    wanted = set(names)
    lookups = []
    current = None
    for name, args, result in events(path):
        if name in ("open", "openat"):
            m = OPENED.match(args)
            if m and m.group(1) in wanted and not result.startswith("-"):
                current = {"name": m.group(1), "fd": result, "fstat": 0, "mmap": 0, "lengths": [],
                           "offsets": [], "munmap": 0, "windows": set(), "other": []}
            continue
        if current is None:
            continue
        parts = [p.strip() for p in args.split(",")]
        fd = _fd_of(name, args)
        if name == "close" and fd == current["fd"]:
            current["unreleased"] = len(current.pop("windows"))
            lookups.append(current)
            current = None
        elif name in STAT_CALLS and fd == current["fd"]:
            current["fstat"] += 1
        elif name == "mmap" and fd == current["fd"]:
            current["mmap"] += 1
            current["lengths"].append(int(parts[1], 0))
            current["offsets"].append(int(parts[5], 0))
            current["windows"].add(result)
        elif name == "munmap" and parts[0] in current["windows"]:
            current["munmap"] += 1
            current["windows"].discard(parts[0])
        elif fd == current["fd"]:
            current["other"].append(name)
    return lookups


def calls_before_handoff(path):
    """The number of system calls the gate made between its own start and the start of
    the child (all of them when it never started one)."""
    calls = events(path)
    execs = [i for i, (name, _, result) in enumerate(calls) if name == "execve" and result == "0"]
    if len(execs) >= 2:
        return execs[1] - execs[0] - 1
    return len(calls) - (execs[0] + 1 if execs else 0)


def gate_calls(path):
    """The system calls of the gate's own code: from the getpid that comes just before
    its first log line up to the start of the child. What the loader and a sanitizer's
    runtime do before that varies from run to run (the runtime reads /proc/self/maps in
    as many pieces as its text needs), so counts that are compared between runs are
    taken from here."""
    calls = events(path)
    logs = [i for i, (name, args, _) in enumerate(calls)
            if name == "write" and args.startswith('2, "kelvarn[')]
    assert logs, "the gate wrote no log line"
    starts = [i for i in range(logs[0]) if calls[i][0] == "getpid"]
    assert starts, "no getpid before the gate's first log line"
    start = starts[-1]
    end = next((i for i in range(start, len(calls))
                if calls[i][0] == "execve" and calls[i][2] == "0"), len(calls))
    return calls[start:end]
