#!/usr/bin/python3
"""Load and fault test of the gate in its real setting (make load).

tcpserver (-c 100) on 127.0.0.1 starts the gate in front of examples/smtp-sink for
every connection, with per-client rules compiled by tcprules. Clients connect from
many loopback sources (127.0.0.2 to 127.0.0.254), a fixed number at a time, and each
connection is checked to the byte:

  delivered  the real server greeted, took the message and said goodbye; the message
             is then found in the Maildir exactly once
  refused    exactly the gate's refusal dialogue, ending in its goodbye

Sources fall into classes: listed in map load-a or load-b, clean, let through by a
rule (RZIDERUZ=""), refused by a rule (RZIDERUZ="local rule"). Each phase says what
every class may see. Phases after the plain one break things while the load runs:
the map replaced atomically with kelvarn-map build -o, a map truncated in place and
rewritten, a map removed and put back, the configuration removed or unreadable, the
map directory missing. Under every fault the gate may let a listed client through,
but must never refuse a clean one and never die.

The ipv6 phase runs the gate with -6 behind three more tcpservers: one on 127.0.0.1
with tcpserver's -6, which names every client by its IPv4-mapped address
(::ffff:127.0.0.x, looked up as 127.0.0.x; its rules are written in that form, and
the clients connect in that form too), and two on ::1, whose configurations leave
::1 clean and list it. The same classes and the same checks hold, the refusal naming
the client as the gate received it.

The pregreet phase runs the gate with -g 1 (the pregreet test) behind one more
tcpserver on 127.0.0.1: three in five connections are conforming clients of every
class, which wait for the whole greeting (the gate's 220- line, then the real server's
or the dialogue's 220) and must end as in the plain phase; the others come from clean
sources and talk at once, talk right after the 220- line (both must be refused in the
dialogue that completes the greeting), or hang up after it (the connection must end
with nothing more).

Everything talks to 127.0.0.0/8 and ::1 only; every phase is bounded in connections
and each connection in time; every tcpserver is stopped at the end whatever happens.
Prints the figures of every phase and exits 1 when any connection went wrong or any
message was lost.
"""
import argparse
import os
import pwd
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from conftest import ACK, BYE, GREETING, TOP, refusal
from tcpserve import start_tcpserver, stop_group

SINK = os.path.join(TOP, "examples", "smtp-sink")
WAIT = 60  # upper bound, in seconds, of any single wait on a connection

SOURCES = list(range(2, 255))  # last octets of the client addresses
LIST_A = range(2, 128)  # 127.0.0.2 - 127.0.0.127, in map load-a
LIST_B = range(200, 220)  # in map load-b
PASS_RULE = range(70, 80)  # listed, but RZIDERUZ="" lets them through
REFUSE_RULE = range(150, 160)  # clean, but RZIDERUZ="local rule" refuses them
FLIP = range(230, 240)  # listed in load-a only in its second version


def addr(x):
    return f"127.0.0.{x}"


def mapped(x):
    return f"::ffff:127.0.0.{x}"


def expected(x, phase):
    """The outcomes allowed for a connection from 127.0.0.x in phase."""
    if x in PASS_RULE:
        return {"delivered"}
    if x in REFUSE_RULE:
        return {"refused"}
    if phase in ("config-removed", "config-unreadable", "directory-missing"):
        return {"delivered"}
    listed = x in LIST_A or x in LIST_B
    if phase == "replace" and x in FLIP:
        return {"delivered", "refused"}
    if phase in ("truncate", "remove") and x in LIST_B:
        return {"delivered", "refused"}
    return {"refused"} if listed else {"delivered"}


# ---------------------------------------------------------------------------
# One client connection


def read_reply(sock, buf):
    """Reads one SMTP reply (all its lines); returns (reply, rest of buffer)."""
    deadline = time.monotonic() + WAIT
    while True:
        lines = buf.split(b"\r\n")
        for i, line in enumerate(lines[:-1]):
            if len(line) < 4 or line[3:4] != b"-":
                end = sum(len(l) + 2 for l in lines[: i + 1])
                return buf[:end], buf[end:]
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no complete reply: {buf[:200]!r}")
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(f"connection closed, got {buf[:200]!r}")
        buf += chunk


def rest_until_closed(sock):
    deadline = time.monotonic() + WAIT
    got = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
        if not ready:
            continue
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return got
        if not chunk:
            return got
        got += chunk
    raise TimeoutError("the connection was never closed")


WAITMSG = b"220-kelvarn\r\n"  # the gate's first greeting line in the pregreet test


def first_line(sock):
    """Reads exactly one line, up to its line feed, from sock."""
    got = b""
    deadline = time.monotonic() + WAIT
    while not got.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise TimeoutError(f"no line: {got!r}")
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError(f"connection closed, got {got!r}")
        got += chunk
    return got


def early_talk(sock, source, how):
    """A client of the pregreet test that does not wait: it talks at once or right
    after the 220- line, or hangs up after that line. Answers ("refused", "") when the
    gate refused it in the dialogue that completes the greeting, ("hung-up", "") when
    the connection then ended with nothing more."""
    if how == "early":
        sock.sendall(b"EHLO early.example\r\n")
    line = first_line(sock)
    if line != WAITMSG:
        return "broken", f"pregreet: first line {line!r}"
    if how == "hangup":
        sock.shutdown(socket.SHUT_WR)
        rest = rest_until_closed(sock)
        return ("hung-up", "") if rest == b"" else ("broken", f"after a hang-up: {rest[:100]!r}")
    if how == "after":
        sock.sendall(b"EHLO early.example\r\n")
    greeting, buf = read_reply(sock, b"")
    if greeting != GREETING:
        return "broken", f"pregreet: greeting {greeting!r}"
    got, buf = read_reply(sock, buf)
    if got != ACK:
        return "broken", f"pregreet: early EHLO got {got!r}"
    return refused_dialogue(sock, buf, source, skip_ehlo=True)


def talk(listener, source, tag, how="conform"):
    """One connection from source to the listener: returns
    ("delivered"|"refused"|"hung-up"|"broken", detail). An address with a colon is an
    IPv6 socket's, the IPv4-mapped form included. how: a conforming client, or for the
    pregreet test one that talks early, talks after the 220- line or hangs up."""
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((source, 0))
        sock.settimeout(WAIT)
        sock.connect((listener.dest(source), listener.port))
        if how != "conform":
            return early_talk(sock, source, how)
        greeting, buf = read_reply(sock, b"")
        if greeting == GREETING:
            return refused_dialogue(sock, buf, source)
        # Behind the pregreet test the real server's 220 completes the gate's 220- line.
        if listener.pregreet and greeting.startswith(WAITMSG):
            greeting = greeting[len(WAITMSG):]
        return delivery(sock, buf, greeting, tag)
    except (OSError, EOFError, TimeoutError, ValueError) as e:
        return "broken", f"{type(e).__name__}: {e}"
    finally:
        sock.close()


def refused_dialogue(sock, buf, source, skip_ehlo=False):
    steps = [(b"EHLO load.example\r\n", ACK), (b"MAIL FROM:<load@example.org>\r\n", ACK),
             (b"RCPT TO:<postmaster@example.net>\r\n", refusal(source)),
             (b"DATA\r\n", refusal(source)), (b"QUIT\r\n", BYE)][1 if skip_ehlo else 0:]
    for command, want in steps:
        sock.sendall(command)
        got, buf = read_reply(sock, buf)
        if got != want:
            return "broken", f"refusal dialogue: sent {command!r}, got {got!r}"
    rest = buf + rest_until_closed(sock)
    if rest:
        return "broken", f"refusal dialogue: more after the goodbye: {rest[:100]!r}"
    return "refused", ""


def delivery(sock, buf, greeting, tag):
    if not greeting.startswith(b"220 ") or b"kelvarn" in greeting:
        return "broken", f"greeting {greeting!r}"
    message = (f"From: load@example.org\r\nTo: postmaster@example.net\r\n"
               f"Subject: {tag}\r\nX-Load-Tag: {tag}\r\n\r\nload test {tag}\r\n.\r\n")
    steps = [(b"EHLO load.example\r\n", b"250"), (b"MAIL FROM:<load@example.org>\r\n", b"250"),
             (b"RCPT TO:<postmaster@example.net>\r\n", b"250"), (b"DATA\r\n", b"354"),
             (message.encode(), b"250"), (b"QUIT\r\n", b"221")]
    for command, code in steps:
        sock.sendall(command)
        got, buf = read_reply(sock, buf)
        if not got.startswith(code):
            return "broken", f"delivery: sent {command[:30]!r}, got {got!r}"
    return "delivered", ""


# ---------------------------------------------------------------------------
# The setting


class Setting:
    """A work directory with lists, maps, configurations, rules and a Maildir, and the
    tcpservers that run the gate in front of smtp-sink on free loopback ports."""

    def __init__(self, build, concurrency):
        self.kelvarn = os.path.join(build, "src", "kelvarn")
        self.kelvarn_map = os.path.join(build, "tools", "kelvarn-map")
        for program in (self.kelvarn, self.kelvarn_map):
            if not os.access(program, os.X_OK):
                sys.exit(f"load: {program} is not built")
        self.work = tempfile.mkdtemp(prefix="kelvarn-load-")
        os.chmod(self.work, 0o755)
        self.maps = os.path.join(self.work, "maps")
        self.config = os.path.join(self.maps, "block_lists")
        self.maildir = os.path.join(self.work, "Maildir")
        os.mkdir(self.maps, 0o755)
        self.write_lists()
        self.build("a.list", "load-a")
        self.build("b.list", "load-b")
        self.build("6.list", "load-6")
        with open(self.config, "w") as f:
            f.write("load-a\nload-b\n")
        # The same maps and one more, which lists ::1.
        with open(os.path.join(self.maps, "block_lists6"), "w") as f:
            f.write("load-a\nload-b\nload-6\n")
        self.concurrency = concurrency
        # As root, the connections run as nobody, so that a file made unreadable is.
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            for d in ("", "tmp", "new", "cur"):
                os.mkdir(os.path.join(self.maildir, d), 0o700)
                os.chown(os.path.join(self.maildir, d), self.user.pw_uid, self.user.pw_gid)
        self.listeners = {}

    def write_lists(self):
        def text(xs):
            return "".join(addr(x) + "\n" for x in xs)
        write(os.path.join(self.work, "a.list"), "127.0.0.2-127.0.0.127\n")
        # The second version of load-a, written another way, lists FLIP as well.
        write(os.path.join(self.work, "a2.list"),
              "# load-a, second version\n127.0.0.0/25\n!127.0.0.0\n!127.0.0.1\n" + text(FLIP))
        write(os.path.join(self.work, "b.list"), text(LIST_B))
        write(os.path.join(self.work, "6.list"), "::1\n2001:db8::/32\n")
        # The rules name a client as tcpserver does: dotted, or under its -6 in the
        # IPv4-mapped form, which dotted rules do not match.
        for name, form in (("rules", addr), ("rules-mapped", mapped)):
            rules = "".join(f'{form(x)}:allow,RZIDERUZ=""\n' for x in PASS_RULE)
            rules += "".join(f'{form(x)}:allow,RZIDERUZ="local rule"\n' for x in REFUSE_RULE)
            rules += ":allow\n"
            write(os.path.join(self.work, name), rules)

    def build(self, listing, name):
        subprocess.run([self.kelvarn_map, "build", "-o", os.path.join(self.maps, name),
                        os.path.join(self.work, listing)], check=True, timeout=WAIT)
        os.chmod(os.path.join(self.maps, name), 0o644)

    def map_bytes(self, name):
        with open(os.path.join(self.maps, name), "rb") as f:
            return f.read()

    def start(self, name, host, rules, config, tcpserver_options=(), gate_options=()):
        listener = Listener(self, name, host)
        self.listeners[name] = listener
        listener.start(rules, config, tcpserver_options, gate_options)
        return listener

    def stop(self):
        for listener in self.listeners.values():
            listener.stop()

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


class Listener:
    """One tcpserver (-c 100) on a free port of host, starting the gate in front of
    smtp-sink for every connection, with its own rules and log."""

    def __init__(self, setting, name, host):
        self.setting, self.name, self.host = setting, name, host
        self.proc = None
        self.port = None
        self.pregreet = False
        self.log_path = os.path.join(setting.work, f"tcpserver-{name}.log")

    def dest(self, source):
        """The address a client from source connects to: the listener's own, in the
        IPv4-mapped form for an IPv6 socket on an IPv4 listener."""
        if ":" in source and ":" not in self.host:
            return "::ffff:" + self.host
        return self.host

    def start(self, rules, config, tcpserver_options, gate_options):
        s = self.setting
        cdb = os.path.join(s.work, rules + ".cdb")
        with open(os.path.join(s.work, rules), "rb") as f:
            subprocess.run(["tcprules", cdb, cdb + ".tmp"], stdin=f, check=True, timeout=WAIT)
        options = ["-c", "100", "-b", "100", "-x", cdb, *tcpserver_options]
        if s.user is not None:
            options += ["-u", str(s.user.pw_uid), "-g", str(s.user.pw_gid)]
        self.pregreet = "-g" in gate_options
        command = [s.kelvarn, *gate_options, "-d", s.maps, "-f", config, "--",
                   "/usr/bin/python3", SINK, s.maildir]
        try:
            self.proc, self.port = start_tcpserver(command, self.log_path, options, WAIT,
                                                   env={"PATH": "/usr/bin:/bin"}, cwd=s.work,
                                                   host=self.host)
        except RuntimeError as e:
            s.stop()
            sys.exit(f"load: on {self.host} (the ipv6 phase needs the tcpserver of"
                     f" ucspi-tcp-ipv6): {e}")

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is None:
            return
        stop_group(self.proc, WAIT)
        self.proc = None


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def stored_tags(maildir):
    """X-Load-Tag of every message in the Maildir, with repeats."""
    tags = []
    new = os.path.join(maildir, "new")
    if not os.path.isdir(new):
        return tags
    for name in os.listdir(new):
        with open(os.path.join(new, name), "rb") as f:
            m = re.search(rb"^X-Load-Tag: (\S+)$", f.read(), re.M)
        tags.append(m.group(1).decode() if m else None)
    return tags


# ---------------------------------------------------------------------------
# Faults, each a thread that works while the phase runs


class Fault(threading.Thread):
    def __init__(self, setting, progress, total):
        super().__init__(daemon=True)
        self.setting, self.progress, self.total = setting, progress, total
        self.stopping = threading.Event()
        self.done = 0
        self.error = None

    def run(self):
        try:
            self.work()
        except Exception as e:  # reported with the phase's figures
            self.error = f"{type(e).__name__}: {e}"

    def finish(self):
        self.stopping.set()
        self.join(WAIT)
        self.restore()

    def restore(self):
        pass


class Replace(Fault):
    """Replaces load-a 100 times with kelvarn-map build -o, alternating its two
    versions, spread evenly over the phase."""

    def work(self):
        for i in range(100):
            while self.progress() < (i + 1) * self.total // 101 and not self.stopping.is_set():
                time.sleep(0.005)
            self.setting.build("a2.list" if i % 2 == 0 else "a.list", "load-a")
            self.done += 1

    def restore(self):
        self.setting.build("a.list", "load-a")


class Truncate(Fault):
    """Rewrites load-b in place, over and over: truncated to nothing, then written
    back piece by piece, as a careless producer would."""

    def work(self):
        data = self.setting.map_bytes("load-b")
        path = os.path.join(self.setting.maps, "load-b")
        while not self.stopping.is_set() and self.done < 1000000:
            with open(path, "r+b") as f:
                f.truncate(0)
                for at in range(0, len(data), 4096):
                    f.write(data[at: at + 4096])
                    f.flush()
            self.done += 1

    def restore(self):
        self.setting.build("b.list", "load-b")


class Remove(Fault):
    """Removes load-b and puts it back, over and over."""

    def work(self):
        path = os.path.join(self.setting.maps, "load-b")
        while not self.stopping.is_set() and self.done < 100000:
            os.unlink(path)
            time.sleep(0.002)
            self.setting.build("b.list", "load-b")
            time.sleep(0.002)
            self.done += 1

    def restore(self):
        self.setting.build("b.list", "load-b")


class Static(Fault):
    """Breaks the setting once for the whole phase and mends it afterwards."""

    def __init__(self, setting, progress, total, kind):
        super().__init__(setting, progress, total)
        self.kind = kind
        s = setting
        if kind == "config-removed":
            os.rename(s.config, s.config + ".away")
        elif kind == "config-unreadable":
            os.chmod(s.config, 0)
        elif kind == "directory-missing":
            os.rename(s.maps, s.maps + ".away")
        self.done = 1

    def work(self):
        pass

    def restore(self):
        s = self.setting
        if self.kind == "config-removed":
            os.rename(s.config + ".away", s.config)
        elif self.kind == "config-unreadable":
            os.chmod(s.config, 0o644)
        elif self.kind == "directory-missing":
            os.rename(s.maps + ".away", s.maps)


# ---------------------------------------------------------------------------
# Phases


PHASES = ["plain", "replace", "truncate", "remove", "config-removed", "config-unreadable",
          "directory-missing", "ipv6", "pregreet"]

# Sources that no list and no rule names, in any version of the maps.
CLEAN_SOURCES = [x for x in SOURCES if x not in LIST_A and x not in LIST_B and x not in FLIP
                 and x not in PASS_RULE and x not in REFUSE_RULE]


def start_listeners(setting, phases):
    """The IPv4 tcpserver, and for the ipv6 phase the three more it talks to."""
    setting.start("ipv4", "127.0.0.1", "rules", "block_lists")
    if "pregreet" in phases:
        setting.start("pregreet", "127.0.0.1", "rules", "block_lists", (), ("-g", "1"))
    if "ipv6" not in phases:
        return
    setting.start("mapped", "127.0.0.1", "rules-mapped", "block_lists", ("-6",), ("-6",))
    setting.start("ipv6-clean", "::1", "rules", "block_lists", (), ("-6",))
    setting.start("ipv6-listed", "::1", "rules", "block_lists6", (), ("-6",))


# Connections of the pregreet phase by i % 5: what the client does.
PREGREET_KINDS = ["early", "after", "hangup", "conform", "conform"]


def target(setting, phase, i):
    """Connection i of phase: its listener, the client's address, the outcomes allowed
    and how the client behaves."""
    # A stride prime to the number of sources mixes the classes in every stretch.
    x = SOURCES[i * 97 % len(SOURCES)]
    if phase == "pregreet":
        how = PREGREET_KINDS[i % 5]
        if how == "conform":
            return setting.listeners["pregreet"], addr(x), expected(x, "plain"), how
        clean = CLEAN_SOURCES[i * 7 % len(CLEAN_SOURCES)]
        allowed = {"hung-up"} if how == "hangup" else {"refused"}
        return setting.listeners["pregreet"], addr(clean), allowed, how
    if phase != "ipv6":
        return setting.listeners["ipv4"], addr(x), expected(x, phase), "conform"
    if i % 4 == 0:
        return setting.listeners["ipv6-clean"], "::1", {"delivered"}, "conform"
    if i % 4 == 1:
        return setting.listeners["ipv6-listed"], "::1", {"refused"}, "conform"
    return setting.listeners["mapped"], mapped(x), expected(x, "plain"), "conform"


def run_phase(setting, phase, connections, concurrency):
    counter = iter(range(connections))
    lock = threading.Lock()
    results = []
    completed = [0]

    def progress():
        return completed[0]

    fault = None
    if phase == "replace":
        fault = Replace(setting, progress, connections)
    elif phase == "truncate":
        fault = Truncate(setting, progress, connections)
    elif phase == "remove":
        fault = Remove(setting, progress, connections)
    elif phase in ("config-removed", "config-unreadable", "directory-missing"):
        fault = Static(setting, progress, connections, phase)

    def worker():
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            listener, source, allowed, how = target(setting, phase, i)
            tag = f"{phase}-{i}"
            outcome, detail = talk(listener, source, tag, how)
            with lock:
                results.append((source, tag, outcome, detail, allowed))
                completed[0] += 1

    if fault:
        fault.start()
    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    if fault:
        fault.finish()
    return results, elapsed, fault


def end_statuses(log):
    """Exit statuses that tcpserver reported, by process id."""
    return {int(p): int(s) for p, s in re.findall(r"^tcpserver: end (\d+) status (\d+)$", log, re.M)}


def report_phase(setting, phase, results, elapsed, fault):
    counts = {}
    wrong = []
    for source, tag, outcome, detail, allowed in results:
        counts[outcome] = counts.get(outcome, 0) + 1
        if outcome not in allowed:
            wrong.append((source, tag, outcome, detail))
    tags = stored_tags(setting.maildir)
    phase_tags = [t for t in tags if t and t.startswith(phase + "-")]
    want = sorted(tag for _, tag, outcome, _, _ in results if outcome == "delivered")
    lost = sorted(set(want) - set(phase_tags))
    doubled = len(phase_tags) - len(set(phase_tags))
    print(f"{phase}: {len(results)} connections in {elapsed:.1f} s, "
          f"{len(results) / elapsed:.0f} per second; "
          + ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
          + f"; messages stored {len(phase_tags)}, lost {len(lost)}, stored twice {doubled}"
          + (f"; fault actions {fault.done}" if fault else ""))
    if fault and fault.error:
        print(f"  the fault itself failed: {fault.error}")
    for w in wrong[:10]:
        print(f"  WRONG: {w}")
    if len(wrong) > 10:
        print(f"  ... {len(wrong) - 10} more wrong")
    return len(wrong) + len(lost) + doubled + (1 if fault and fault.error else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build directory")
    parser.add_argument("--connections", type=int, default=10000,
                        help="connections of the plain phase")
    parser.add_argument("--fault-connections", type=int, default=1000,
                        help="connections of each fault phase")
    parser.add_argument("--pregreet-connections", type=int, default=2000,
                        help="connections of the pregreet phase (the gate with -g 1)")
    parser.add_argument("--concurrency", type=int, default=50, help="connections at a time")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help="comma-separated phases to run, of: " + ", ".join(PHASES))
    args = parser.parse_args()
    chosen = args.phases.split(",")
    unknown = [p for p in chosen if p not in PHASES]
    if unknown:
        parser.error("unknown phase " + ", ".join(unknown))

    setting = Setting(os.path.abspath(args.build), args.concurrency)
    counts = {"plain": args.connections, "pregreet": args.pregreet_connections}
    phases = [(p, counts.get(p, args.fault_connections)) for p in PHASES if p in chosen]
    failures = 0
    try:
        start_listeners(setting, chosen)
        for phase, n in phases:
            results, elapsed, fault = run_phase(setting, phase, n, args.concurrency)
            failures += report_phase(setting, phase, results, elapsed, fault)
        # Let the last processes end, so that every tcpserver has logged every end.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            log = "".join(listener.log() for listener in setting.listeners.values())
            if len(re.findall(r"^tcpserver: pid ", log, re.M)) == len(end_statuses(log)):
                break
            time.sleep(0.1)
    finally:
        setting.stop()
    # Processes that did not end with status 0: a gate killed by a signal shows here.
    bad = {pid: st for pid, st in end_statuses(log).items() if st != 0}
    signals = {}
    for st in bad.values():
        signals[st] = signals.get(st, 0) + 1
    started = len(re.findall(r"^tcpserver: pid ", log, re.M))
    print(f"processes started by tcpserver: {started}, ended {len(end_statuses(log))}, "
          f"ended other than with status 0: {len(bad)}"
          + (" (" + ", ".join(f"status {k}: {v}" for k, v in sorted(signals.items())) + ")"
             if bad else ""))
    failures += len(bad) + started - len(end_statuses(log))
    if failures:
        print(f"load: FAILED ({failures} problems); setting kept in {setting.work}")
        return 1
    setting.remove()
    print("load: every connection as expected, nothing lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
