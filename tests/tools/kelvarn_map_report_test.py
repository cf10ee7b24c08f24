"""kelvarn-map report driven as a process: the summary of a log, byte for byte, from
files and standard input; the textfile format and its atomic -o; bad inputs; the bounds
on what it keeps. $KELVARN_MAP names the built tool.
"""
import os
import re
import stat
import subprocess

import pytest

from conftest import built

TOOL = built("KELVARN_MAP")
STAMP = "@400000006553f10001438522 "


def run(args, stdin=b"", cwd=None):
    return subprocess.run([TOOL, "report"] + args, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=120)


def report(text, *args):
    r = run(list(args), stdin=text.encode())
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    return r.stdout.decode()


# A busy log of three connections with the gate's -L, lines interleaved, in the forms
# that multilog, the journal and a bare pipe write, between other programs' lines.
MIXED = "\n".join([
    STAMP + "tcpserver: pid 101 from 192.0.2.7",
    STAMP + "kelvarn[101]: 192.0.2.7",
    "Dec 13 11:23:23 mx sh[102]: kelvarn[102]: 198.51.100.1",
    STAMP + "kelvarn[101]: map-error map=gone error=ENOENT",
    STAMP + "kelvarn[101]: found on list drop",
    "kelvarn[103]: 203.0.113.5",
    "Dec 13 11:23:23 mx sh[102]: kelvarn[102]: verdict pass reason=clean ip=198.51.100.1",
    STAMP + "kelvarn[101]: verdict refuse reason=list ip=192.0.2.7 lists=drop",
    "kelvarn[103]: found on list local",
    "kelvarn[103]: verdict would-refuse reason=list ip=203.0.113.5 lists=local",
    STAMP + "kelvarn[101]: smtp cmd=MAIL arg=FROM:<bulk@mailer.example>\\x20SIZE=900",
    STAMP + "kelvarn[101]: smtp cmd=RCPT arg=TO:<user@example.org>",
    STAMP + "kelvarn[101]: smtp-end end=quit mail=1 rcpt=1 commands=4",
    STAMP + "tcpserver: end 101 status 0",
]) + "\n"

MIXED_SUMMARY = """\
lines: 14 (12 of the gate)
connections: 3
passed: 1
refused: 1
would-have-refused: 1
listed, no verdict line: 0
not listed, no verdict line: 0
listed connections: 2
rule overrides: pass 0, refuse 0, would-refuse 0
refusal dialogues: 1 (quit 1, eof 0, timeout 0, single 0, other 0), 1 MAIL, 1 RCPT, 4 commands, 0 cut short
verdicts by reason:
  1 pass clean
  1 refuse list
  1 would-refuse list
hits per list:
  1 drop
  1 local
maps that could not be read:
  1 gone ENOENT
most refused addresses:
  1 192.0.2.7
  1 203.0.113.5
senders:
  1 bulk@mailer.example
recipients:
  1 user@example.org
"""


def test_summary_of_a_mixed_log_byte_for_byte():
    assert report(MIXED) == MIXED_SUMMARY


def test_files_and_standard_input_add_up(tmp_path):
    first, second = MIXED.splitlines(keepends=True)[:7], MIXED.splitlines(keepends=True)[7:]
    (tmp_path / "a").write_text("".join(first))
    (tmp_path / "b").write_text("".join(second))
    assert report("", str(tmp_path / "a"), str(tmp_path / "b")) == MIXED_SUMMARY
    r = run([str(tmp_path / "a"), "-"], stdin="".join(second).encode())
    assert (r.returncode, r.stdout.decode()) == (0, MIXED_SUMMARY)


def test_a_log_without_verdict_lines_says_what_it_cannot_tell():
    text = "".join(STAMP + line + "\n" for line in [
        "kelvarn[1]: 192.0.2.1", "kelvarn[2]: 192.0.2.2", "kelvarn[2]: found on list drop",
        "kelvarn[2]: found on list local", "kelvarn[3]: TCPREMOTEIP not set",
        "kelvarn[4]: 192.0.2.4", "kelvarn[4]: unable to open config file",
    ])
    out = report(text)
    assert out.startswith("lines: 7 (7 of the gate)\nconnections: 4\npassed: 2\nrefused: 0\n"
                          "would-have-refused: 0\nlisted, no verdict line: 1\n"
                          "not listed, no verdict line: 1\nlisted connections: 1\n")
    assert "hits per list:\n  1 drop\n  1 local\n" in out
    assert "most refused addresses:\n  1 192.0.2.2\nsenders:\n" in out
    assert out.endswith("note: no verdict lines (the gate's -L): a listed client refused cannot "
                        "be told from one let through (-l), nor a rule's decision from the "
                        "lists'\n")


def test_top_limits_addresses_senders_and_recipients():
    lines = []
    for n in range(5):
        for _ in range(n + 1):
            pid = len(lines) + 1
            lines += [f"kelvarn[{pid}]: 10.0.0.{n}",
                      f"kelvarn[{pid}]: verdict refuse reason=list ip=10.0.0.{n} lists=x",
                      f"kelvarn[{pid}]: smtp cmd=RCPT arg=TO:<u{n}@example.org>"]
    out = report("\n".join(lines) + "\n", "-n", "2")
    assert "most refused addresses:\n  5 10.0.0.4\n  4 10.0.0.3\nsenders:\n" in out
    assert out.endswith("recipients:\n  5 u4@example.org\n  4 u3@example.org\n")
    assert "most refused addresses:\nsenders:\nrecipients:\n" in report("\n".join(lines), "-n", "0")


def test_a_last_line_without_line_end_counts():
    assert "hits per list:\n  1 drop\n" in report("kelvarn[1]: 10.0.0.1\nkelvarn[1]: found on list drop")


def test_a_line_longer_than_the_buffer_is_passed_over():
    huge = "kelvarn[9]: found on list " + "x" * (300 * 1024)
    out = report(f"kelvarn[1]: 10.0.0.1\n{huge}\nkelvarn[1]: found on list drop\n")
    assert out.startswith("lines: 3 (2 of the gate)\n")
    assert "hits per list:\n  1 drop\nmaps" in out


def test_connections_sharing_a_slot_are_settled_early():
    # 1 and 16385 fall in the same of the 16384 slots: the first is settled when the
    # second starts, and the second when the late list line of the first opens a
    # connection of its own.
    out = report("kelvarn[1]: 10.0.0.1\nkelvarn[16385]: 10.0.0.2\nkelvarn[1]: found on list drop\n")
    assert "connections: 3\n" in out
    assert "settled early (another connection in the slot): 2\n" in out
    assert "most refused addresses:\n  1 -\n" in out


def test_a_table_of_more_names_than_kept_says_so():
    # 60000 refused addresses seen once each, and one seen three times.
    lines = [f"kelvarn[{n % 30000 + 1}]: verdict refuse reason=list ip=10.{n >> 16}.{n >> 8 & 255}.{n & 255}"
             for n in range(60000)]
    lines += ["kelvarn[5]: verdict refuse reason=list ip=192.0.2.99"] * 3
    out = report("\n".join(lines) + "\n", "-n", "1")
    assert "refused: 60003\n" in out
    assert ("most refused addresses:\n  3 192.0.2.99\n"
            "  (more names than kept: a count may be short by up to 1)\nsenders:\n") in out


PROM_LINE = re.compile(r'[a-z_]+(\{[a-z]+="(?:[^"\\\n]|\\["\\n])*"(,[a-z]+="(?:[^"\\\n]|\\["\\n])*")*\})? \d+')


def test_prometheus_format():
    out = report(MIXED, "--prometheus")
    lines = out.splitlines()
    metrics = []
    for line in lines:
        if line.startswith("# HELP "):
            metrics.append(line.split()[2])
            continue
        if line.startswith("# TYPE "):
            assert line == f"# TYPE {metrics[-1]} counter"
            continue
        assert PROM_LINE.fullmatch(line), line
        assert line.split("{")[0].split(" ")[0] == metrics[-1]
    assert len(metrics) == len(set(metrics))
    for wanted in ['kelvarn_connections_total{verdict="pass"} 1',
                   'kelvarn_connections_total{verdict="refuse"} 1',
                   'kelvarn_connections_total{verdict="would-refuse"} 1',
                   'kelvarn_connections_total{verdict="unknown"} 0',
                   'kelvarn_listed_connections_total 2',
                   'kelvarn_verdicts_total{verdict="refuse",reason="list"} 1',
                   'kelvarn_list_hits_total{list="drop"} 1',
                   'kelvarn_list_hits_total{list="local"} 1',
                   'kelvarn_map_errors_total{map="gone",error="ENOENT"} 1',
                   'kelvarn_dialogues_total{end="quit"} 1',
                   'kelvarn_dialogue_commands_total{command="RCPT"} 1',
                   'kelvarn_log_lines_total{source="gate"} 12',
                   'kelvarn_log_lines_total{source="other"} 2']:
        assert wanted in lines


def test_prometheus_labels_escaped():
    out = report('kelvarn[1]: 10.0.0.1\nkelvarn[1]: found on list "quoted"\\list\n', "--prometheus")
    assert 'kelvarn_list_hits_total{list="\\"quoted\\"\\\\x5clist"} 1\n' in out


def test_output_file_replaced_whole(tmp_path):
    target = tmp_path / "kelvarn.prom"
    target.write_text("old\n")
    r = run(["--prometheus", "-o", str(target)], stdin=MIXED.encode())
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert target.read_text() == report(MIXED, "--prometheus")
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert os.listdir(tmp_path) == ["kelvarn.prom"]
    r = run(["-o", str(target)], stdin=MIXED.encode())
    assert target.read_text() == MIXED_SUMMARY


def test_output_into_a_missing_directory_fails_and_leaves_nothing(tmp_path):
    r = run(["-o", str(tmp_path / "no" / "kelvarn.prom")], stdin=MIXED.encode())
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == (f"kelvarn-map: {tmp_path}/no/kelvarn.prom: cannot create a file "
                                 "beside it: No such file or directory\n")
    assert os.listdir(tmp_path) == []


def test_an_unreadable_log_writes_nothing(tmp_path):
    target = tmp_path / "kelvarn.prom"
    target.write_text("old\n")
    (tmp_path / "log").write_text(MIXED)
    for bad, error in ((tmp_path / "missing", "No such file or directory"),
                       (tmp_path, "Is a directory")):
        r = run(["-o", str(target), str(tmp_path / "log"), str(bad)])
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr.decode() == f"kelvarn-map: {bad}: {error}\n"
        assert target.read_text() == "old\n"
        assert sorted(os.listdir(tmp_path)) == ["kelvarn.prom", "log"]


@pytest.mark.parametrize("args,line", [
    (["-x"], "kelvarn-map: report: invalid option -- 'x'"),
    (["-o"], "kelvarn-map: report: option requires an argument -- 'o'"),
    (["-n"], "kelvarn-map: report: option requires an argument -- 'n'"),
    (["--prometheu", "--json"], "kelvarn-map: report: unrecognized option '--json'"),
    (["-n", "ten"], "kelvarn-map: -n takes a number from 0 to 1000000: ten"),
    (["-n", "-1"], "kelvarn-map: -n takes a number from 0 to 1000000: -1"),
    (["-n", "1000001"], "kelvarn-map: -n takes a number from 0 to 1000000: 1000001"),
])
def test_wrong_calls(args, line):
    r = run(args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode().startswith(line + "\nusage: kelvarn-map build ")
    assert "       kelvarn-map report [-n TOP] [--prometheus] [-o FILE] [FILE...]\n" in r.stderr.decode()


def test_a_large_file_reads_as_its_bytes_through_a_pipe(tmp_path):
    # Over 4 MiB, so that a file is read in more than one piece: lines of every length
    # fall across the ends of the pieces, one of them longer than any gate line.
    lines = []
    size = 0
    n = 0
    while size < 9 * 1024 * 1024:
        pid = n % 5000 + 1
        pad = "x" * (n % 97)
        for line in (f"{STAMP}tcpserver: pid {pid} from 10.0.{n >> 8 & 255}.{n & 255} {pad}",
                     f"{STAMP}kelvarn[{pid}]: 10.0.{n >> 8 & 255}.{n & 255}",
                     f"{STAMP}kelvarn[{pid}]: found on list list{n % 7}",
                     f"{STAMP}kelvarn[{pid}]: verdict refuse reason=list ip=10.0.{n >> 8 & 255}.{n & 255}"):
            lines.append(line)
            size += len(line) + 1
        if n == 3000:
            lines.append("kelvarn[1]: found on list " + "y" * (300 * 1024))
            size += 300 * 1024
        n += 1
    text = "\n".join(lines) + "\n"
    log = tmp_path / "current"
    log.write_text(text)
    from_file = run([str(log)])
    with open(log, "rb") as f:
        piped = subprocess.run(f"cat | {TOOL} report", shell=True, stdin=f, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=120)
    assert (from_file.returncode, from_file.stderr) == (0, b"")
    assert (piped.returncode, piped.stderr) == (0, b"")
    assert from_file.stdout == piped.stdout
    out = from_file.stdout.decode()
    # The long line counts among the lines read, not as the gate's.
    assert out.startswith(f"lines: {len(lines)} ({3 * n} of the gate)\nconnections: {n}\n")
    assert f"\nrefused: {n}\n" in out
    counts = [len(range(k, n, 7)) for k in range(7)]
    hits = sorted(((c, f"list{k}") for k, c in enumerate(counts)), key=lambda e: (-e[0], e[1]))
    assert "hits per list:\n" + "".join(f"  {c} {name}\n" for c, name in hits) + "maps" in out


# Interposed on mmap: empties the file named by $SHRINK just before the report maps the
# second piece of it, as a log truncated in place while it is read.
SHRINK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
static void *shrinking(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    static void *(*real)(void *, size_t, int, int, int, off_t);
    if (real == NULL)
        real = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    if (fd >= 0 && off > 0 && getenv("SHRINK") != NULL)
        truncate(getenv("SHRINK"), 0);
    return real(addr, len, prot, flags, fd, off);
}
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    return shrinking(addr, len, prot, flags, fd, off);
}
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    return shrinking(addr, len, prot, flags, fd, off);
}
"""


def test_a_file_truncated_while_read_ends_the_report(tmp_path):
    shim = tmp_path / "shrink.so"
    (tmp_path / "shrink.c").write_text(SHRINK_SHIM)
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "shrink.c"), "-ldl"],
                   check=True, timeout=120)
    log = tmp_path / "current"
    log.write_text("kelvarn[1]: 10.0.0.1\nkelvarn[1]: found on list drop\n" * 200000)
    target = tmp_path / "kelvarn.prom"
    target.write_text("old\n")
    env = dict(os.environ, LD_PRELOAD=str(shim), SHRINK=str(log),
               ASAN_OPTIONS="verify_asan_link_order=0")
    r = subprocess.run([TOOL, "report", "--prometheus", "-o", str(target), str(log)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"kelvarn-map: {log}: cut short while being read\n"
    assert target.read_text() == "old\n"
    assert sorted(os.listdir(tmp_path)) == ["current", "kelvarn.prom", "shrink.c", "shrink.so"]
