"""End-to-end tests: the gate in its real setting.

tcpserver accepts connections on a free port of 127.0.0.1 and starts the built
gate for each, in front of examples/smtp-sink, a real SMTP server that stores
mail in a Maildir. Real clients talk to it: swaks, Python's smtplib and a raw
socket. The block list "demo" (made with kelvarn-map) holds 127.0.0.2,
192.0.2.0/24 and 2001:db8::/32, so 127.0.0.1 is a clean client and 127.0.0.2 a
listed one. IPv6 clients come from ::1, the one IPv6 loopback address, to a
tcpserver on ::1 or on every address of both families, and the gate runs with -6:
::1 is clean with the configuration "block_lists" (the map demo) and listed with
"block_lists6" (demo and local6, which lists ::1).
The binaries come from $KELVARN and $KELVARN_MAP.
"""
import contextlib
import json
import os
import pathlib
import pwd
import re
import shutil
import smtplib
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import ACK, GREETING, TOP, built, refusal_text
from mapfixture import write_map
from tcpserve import start_tcpserver, stop_group

SINK = os.path.join(TOP, "examples", "smtp-sink")
SERVICE = os.path.join(TOP, "examples", "service", "kelvarn")
KELVARN = built("KELVARN")
KELVARN_MAP = built("KELVARN_MAP")
NOBODY = pwd.getpwnam("nobody")

WAIT = 30  # upper bound, in seconds, of any single wait
CLEAN = "127.0.0.1"
LISTED = "127.0.0.2"
OTHER = "127.0.0.3"  # on no list either
IPV6 = "::1"  # clean with block_lists, listed with block_lists6
SENDER = "sender@example.org"
RCPT = "postmaster@example.net"


@pytest.fixture
def setting(tmp_path):
    """A map directory with the map "demo" and its configuration, and a Maildir path."""
    maps = tmp_path / "maps"
    maps.mkdir()
    lists = {"demo": f"{LISTED}\n192.0.2.0/24\n2001:db8::/32\n", "local6": f"{IPV6}\n"}
    for name, text in lists.items():
        listing = tmp_path / f"{name}.list"
        listing.write_text(text)
        subprocess.run([KELVARN_MAP, "build", "-o", str(maps / name), str(listing)], check=True, timeout=WAIT)
    (maps / "block_lists").write_text("demo\n")
    (maps / "block_lists6").write_text("demo\nlocal6\n")
    return {"tmp": tmp_path, "maps": maps, "maildir": tmp_path / "Maildir"}


def gate_command(setting, *options, child=None, config="block_lists"):
    """kelvarn with the demo maps, in front of smtp-sink unless another child is given."""
    if child is None:
        child = ["/usr/bin/python3", SINK, str(setting["maildir"])]
    return [KELVARN, "-d", str(setting["maps"]), "-f", config, *options, "--", *child]


def compile_rules(tmp, text):
    """Per-client rules for tcpserver -x, compiled by tcprules as a site would."""
    source = tmp / "rules"
    source.write_text(text)
    cdb = tmp / "rules.cdb"
    with open(source, "rb") as f:
        subprocess.run(["tcprules", str(cdb), str(tmp / "rules.tmp")], stdin=f, check=True, timeout=WAIT)
    return cdb


def poll(what, check, limit=WAIT):
    """Calls check until it answers something true, for at most limit seconds."""
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.05)


class Server:
    def __init__(self, host, port, log_path):
        self.host = host
        self.port = port
        self.log_path = log_path

    def address(self, source):
        """The address a client from source connects to: the listener's own, or on a
        listener for every address, the loopback address of the client's family."""
        if self.host != "0":
            return self.host
        return "::1" if ":" in source else "127.0.0.1"

    def log(self):
        return self.log_path.read_text(errors="replace")

    def pids(self, remote):
        """Process ids that tcpserver started for connections from remote, in order."""
        return [int(p) for p in re.findall(rf"^tcpserver: pid (\d+) from {re.escape(remote)}$", self.log(), re.M)]

    def only_pid(self, remote):
        pids = poll(f"a connection from {remote}", lambda: self.pids(remote))
        assert len(pids) == 1, self.log()
        return pids[0]

    def end_status(self, pid):
        """Waits until the connection's process has ended; its exit status."""
        pattern = re.compile(rf"^tcpserver: end {pid} status (\d+)$", re.M)
        found = poll(f"the end of process {pid}", lambda: pattern.search(self.log()))
        return int(found.group(1))

    def gate_lines(self, pid):
        """The messages of the gate's log lines for process pid, in order."""
        return re.findall(rf"^kelvarn\[{pid}\]: (.*)$", self.log(), re.M)


# Rules that admit loopback clients only, for a tcpserver that listens on every address.
LOOPBACK_ONLY = "127.:allow\n::1:allow\n:deny\n"


@contextlib.contextmanager
def tcpserver(tmp, command, rules=None, env=None, cwd=None, host="127.0.0.1", options=()):
    """Runs tcpserver on a free port of host with options and command for each connection.
    Host 0 is every address of both families: the rules must then keep other clients out."""
    assert host != "0" or rules is not None
    options = [*options] + ([] if rules is None else ["-x", str(compile_rules(tmp, rules))])
    log_path = tmp / "tcpserver.log"
    try:
        proc, port = start_tcpserver(command, log_path, options, WAIT, env=env, cwd=cwd, host=host)
    except RuntimeError as e:
        pytest.fail(f"{e}\n(IPv6 needs the tcpserver of ucspi-tcp-ipv6, which scripts/install-deps"
                    f" test installs)")
    try:
        yield Server(host, port, log_path)
    finally:
        stopped = stop_group(proc, WAIT)
    assert stopped, "tcpserver did not stop on SIGTERM"


def swaks(server, source, subject):
    """Sends one message with swaks from source; its exit status and transcript."""
    family = "-6" if ":" in source else "-4"
    result = subprocess.run(
        ["swaks", family, "--server", server.address(source), "--port", str(server.port),
         "--local-interface", source,
         "--helo", "client.example", "--from", SENDER, "--to", RCPT,
         "--header", f"Subject: {subject}", "--body", f"from {source}", "--timeout", str(WAIT)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=2 * WAIT,
    )
    return result.returncode, result.stdout.decode(errors="replace")


def stored(maildir):
    """The messages delivered into the Maildir, as bytes; none may be left half-written."""
    if not maildir.exists():
        return []
    assert list((maildir / "tmp").iterdir()) == []
    return [p.read_bytes() for p in sorted((maildir / "new").iterdir())]


SWAKS_RCPT_REFUSED = 24  # swaks's status for a refused recipient

# How a client reaches the gate: (its family, tcpserver's host and options, the gate's
# options). Host 0 is one socket for both families. tcpserver names an IPv4 client by
# its dotted address, under its own -6 by the IPv4-mapped form (::ffff:127.0.0.2),
# which the gate looks up as IPv4 with its -6, as it looks IPv6 addresses up.
ROUTES = {
    "IPv4 listener": ("ipv4", "127.0.0.1", (), ()),
    "IPv6 listener": ("ipv6", "::1", (), ("-6",)),
    "both families, IPv4 client": ("ipv4", "0", (), ("-6",)),
    "both families, IPv6 client": ("ipv6", "0", (), ("-6",)),
    "IPv4-mapped names": ("ipv4", "127.0.0.1", ("-6",), ("-6",)),
}


class Route:
    """A client on a route, clean or listed: its address, its name in TCPREMOTEIP,
    the configuration that lists it or not, and the map it is found on."""

    def __init__(self, name, listed):
        family, self.host, self.server_options, self.gate_options = ROUTES[name]
        if family == "ipv6":
            self.source, self.config, self.map = IPV6, "block_lists6" if listed else "block_lists", "local6"
        else:
            self.source, self.config, self.map = LISTED if listed else CLEAN, "block_lists", "demo"
        self.remote = f"::ffff:{self.source}" if "-6" in self.server_options else self.source

    def serve(self, setting, *options, rules=None, child=None):
        """tcpserver for this route, the gate with options after the route's own."""
        if self.host == "0" and rules is None:
            rules = LOOPBACK_ONLY
        command = gate_command(setting, *self.gate_options, *options, child=child, config=self.config)
        return tcpserver(setting["tmp"], command, rules=rules, host=self.host, options=self.server_options)


@pytest.mark.parametrize("route, maildir_exists",
                         [("IPv4 listener", True)] + [(name, False) for name in ROUTES])
def test_clean_client_delivers_through_the_real_server(setting, route, maildir_exists):
    if maildir_exists:
        # An empty directory made ahead, as an administrator would: the sink adds
        # the Maildir's subdirectories itself.
        setting["maildir"].mkdir()
    client = Route(route, listed=False)
    source = client.source
    with client.serve(setting) as server:
        status, transcript = swaks(server, source, "clean e2e")
        pid = server.only_pid(client.remote)
        assert server.end_status(pid) == 0
        log = server.log()
    assert status == 0, transcript
    assert re.search(r"^<-  220 \S+ smtp-sink", transcript, re.M), transcript
    assert "<-  250 stored" in transcript
    messages = stored(setting["maildir"])
    assert len(messages) == 1
    assert b"\nSubject: clean e2e\n" in messages[0]
    # The sink asked the inherited socket for its peer: the client's address (an
    # IPv4 client of a listener for both families in dotted form too).
    assert f"Received: from client.example ([{source}])".encode() in messages[0]
    # One gate line for the connection, with the pid that tcpserver reported;
    # the sink, which the gate became, logs under the same pid.
    assert server.gate_lines(pid) == [client.remote]
    assert re.search(rf"^smtp-sink\[{pid}\]: stored \S+ from {re.escape(source)} for {RCPT}$", log, re.M), log


@pytest.mark.parametrize("route", ROUTES.keys())
@pytest.mark.parametrize("options, code", [((), 553), (("-r",), 451)])
def test_listed_client_is_refused(setting, route, options, code):
    client = Route(route, listed=True)
    with client.serve(setting, *options) as server:
        status, transcript = swaks(server, client.source, "listed e2e")
        pid = server.only_pid(client.remote)
        assert server.end_status(pid) == 0
    assert status == SWAKS_RCPT_REFUSED, transcript
    assert "<-  220 kelvarn" in transcript
    # The refusal names the client as the gate received it.
    assert f"<** {refusal_text(client.remote, code)}" in transcript
    assert "<-  221 kelvarn" in transcript
    assert stored(setting["maildir"]) == []
    assert server.gate_lines(pid) == [client.remote, f"found on list {client.map}"]


def test_ipv6_and_mapped_names_pass_unlooked_without_the_gates_6(setting):
    """Without -6 the gate hands every IPv6 or IPv4-mapped name off, listed or not."""
    for route in ("IPv6 listener", "IPv4-mapped names"):
        client = Route(route, listed=True)
        command = gate_command(setting, config=client.config)
        with tcpserver(setting["tmp"], command, host=client.host, options=client.server_options) as server:
            status, transcript = swaks(server, client.source, route)
            pid = server.only_pid(client.remote)
            assert server.end_status(pid) == 0
        assert status == 0, transcript
        assert server.gate_lines(pid) == ["invalid IP address"]
    assert len(stored(setting["maildir"])) == 2


class UpperCaseSMTP(smtplib.SMTP):
    """smtplib sending its command words in upper case, as many mail servers do."""

    def putcmd(self, cmd, args=""):
        super().putcmd(cmd.upper(), args)


SMTPLIB_MESSAGE = f"From: {SENDER}\r\nTo: {RCPT}\r\nSubject: smtplib e2e\r\n\r\nhello\r\n"


@pytest.mark.parametrize("options, code", [((), 553), (("-r",), 451)])
def test_smtplib_sees_the_refusal_as_an_smtp_error(setting, options, code):
    text = refusal_text(LISTED, code)[4:].encode()
    with tcpserver(setting["tmp"], gate_command(setting, *options)) as server:
        # Stock smtplib writes its commands in lower case ("ehlo", "mail"), and
        # the gate acknowledges only upper-case command words: the refusal
        # comes at the first command, and smtplib reports it as a failed greeting.
        with smtplib.SMTP("127.0.0.1", server.port, source_address=(LISTED, 0), timeout=WAIT) as client:
            with pytest.raises(smtplib.SMTPHeloError) as refused:
                client.sendmail(SENDER, [RCPT], SMTPLIB_MESSAGE)
        assert (refused.value.smtp_code, refused.value.smtp_error) == (code, text)
        # In upper case the client gets through MAIL and is refused at RCPT.
        with UpperCaseSMTP("127.0.0.1", server.port, source_address=(LISTED, 0), timeout=WAIT) as client:
            with pytest.raises(smtplib.SMTPRecipientsRefused) as refused:
                client.sendmail(SENDER, [RCPT], SMTPLIB_MESSAGE)
            assert client.quit() == (221, b"kelvarn")
        assert refused.value.recipients == {RCPT: (code, text)}
        pids = poll("two connections", lambda: server.pids(LISTED) if len(server.pids(LISTED)) == 2 else None)
        for pid in pids:
            assert server.end_status(pid) == 0
            assert server.gate_lines(pid) == [LISTED, "found on list demo"]
    assert stored(setting["maildir"]) == []


def test_smtplib_delivers_from_a_clean_client(setting):
    with tcpserver(setting["tmp"], gate_command(setting)) as server:
        with smtplib.SMTP("127.0.0.1", server.port, source_address=(CLEAN, 0), timeout=WAIT) as client:
            assert client.sendmail(SENDER, [RCPT], SMTPLIB_MESSAGE) == {}
            assert client.quit()[0] == 221
        assert server.end_status(server.only_pid(CLEAN)) == 0
    messages = stored(setting["maildir"])
    assert len(messages) == 1 and b"\nSubject: smtplib e2e\n" in messages[0]


# tcpserver on ::1 names its client ::1 in TCPREMOTEIP. The map, written by the tests'
# own writer, lists ::1 in its IPv6 part: with -6 the client is refused by address, as
# received; without it the address is invalid to the gate and the client passes.
@pytest.mark.parametrize("options, refused, lines", [
    (("-6",), True, ["::1", "found on list demo6"]),
    ((), False, ["invalid IP address"]),
])
def test_ipv6_client_of_tcpserver(setting, options, refused, lines):
    write_map(setting["maps"] / "demo6", ["::1/128", LISTED + "/32"])
    (setting["maps"] / "block_lists").write_text("demo6\n")
    with tcpserver(setting["tmp"], gate_command(setting, *options), host="::1") as server:
        with UpperCaseSMTP("::1", server.port, timeout=WAIT) as client:
            if refused:
                with pytest.raises(smtplib.SMTPRecipientsRefused) as refusal:
                    client.sendmail(SENDER, [RCPT], SMTPLIB_MESSAGE)
                assert refusal.value.recipients == {RCPT: (553, refusal_text("::1")[4:].encode())}
            else:
                assert client.sendmail(SENDER, [RCPT], SMTPLIB_MESSAGE) == {}
            assert client.quit()[0] == 221
        pid = server.only_pid("::1")
        assert server.end_status(pid) == 0
        assert server.gate_lines(pid) == lines
    assert len(stored(setting["maildir"])) == (0 if refused else 1)


# RZIDERUZ set per client by tcpserver's own rules: (rules, client, gate options,
# delivered?, the gate's log lines). A rule's RZIDERUZ decides without the maps.
RULE_CASES = {
    "empty value lets a listed client through": (
        f'{LISTED}:allow,RZIDERUZ=""\n:allow\n', LISTED, (), True, [LISTED]),
    "non-empty value refuses a clean client": (
        f'{CLEAN}:allow,RZIDERUZ="local rule"\n:allow\n', CLEAN, (), False, [CLEAN]),
    "log-only lets the rule's refusal through": (
        f'{CLEAN}:allow,RZIDERUZ="local rule"\n:allow\n', CLEAN, ("-l",), True, [CLEAN]),
    "a rule for another client leaves the lists in charge": (
        f'{OTHER}:allow,RZIDERUZ=""\n:allow\n', LISTED, (), False, [LISTED, "found on list demo"]),
    "a prefix rule covers the client": (
        '127.0.0.:allow,RZIDERUZ=""\n:allow\n', LISTED, (), True, [LISTED]),
}


@pytest.mark.parametrize("case", RULE_CASES.keys())
def test_rziderz_from_tcprules(setting, case):
    rules, source, options, delivered, lines = RULE_CASES[case]
    with tcpserver(setting["tmp"], gate_command(setting, *options), rules=rules) as server:
        status, transcript = swaks(server, source, case)
        pid = server.only_pid(source)
        assert server.end_status(pid) == 0
    assert server.gate_lines(pid) == lines
    if delivered:
        assert status == 0, transcript
        assert len(stored(setting["maildir"])) == 1
    else:
        assert status == SWAKS_RCPT_REFUSED, transcript
        assert f"<** {refusal_text(source)}" in transcript
        assert stored(setting["maildir"]) == []


# The same for clients on the other routes: (rules, route, listed?, gate options,
# delivered?, the gate's log lines after the client's name). tcpserver matches a rule
# against its own text of the client's address (lower case, the longest run of zero
# groups as ::, even a single one): the whole address, or a prefix of it that ends with
# a colon or a dot. tcprules takes no ranges or prefix lengths for IPv6. Under
# tcpserver's -6 an IPv4 client is matched in the mapped form (::ffff:127.0.0.2) and
# dotted rules miss it.
RULE_CASES_6 = {
    "IPv6: empty value lets a listed client through": (
        f'{IPV6}:allow,RZIDERUZ=""\n:allow\n', "IPv6 listener", True, (), True, []),
    "IPv6: non-empty value refuses a clean client": (
        f'{IPV6}:allow,RZIDERUZ="local rule"\n:allow\n', "IPv6 listener", False, (), False, []),
    "IPv6: log-only lets the rule's refusal through": (
        f'{IPV6}:allow,RZIDERUZ="local rule"\n:allow\n', "IPv6 listener", False, ("-l",), True, []),
    "IPv6: a prefix ending with a colon covers the client": (
        ':::allow,RZIDERUZ=""\n:allow\n', "IPv6 listener", True, (), True, []),
    "both families: an IPv6 rule leaves IPv4 clients to the lists": (
        f'{IPV6}:allow,RZIDERUZ=""\n' + LOOPBACK_ONLY, "both families, IPv4 client", True, (), False,
        ["found on list demo"]),
    "both families: a dotted prefix rule leaves IPv6 clients to the lists": (
        '127.:allow,RZIDERUZ=""\n' + LOOPBACK_ONLY, "both families, IPv6 client", True, (), False,
        ["found on list local6"]),
    "IPv4-mapped: a rule in the mapped form covers the client": (
        f'::ffff:{LISTED}:allow,RZIDERUZ=""\n:allow\n', "IPv4-mapped names", True, (), True, []),
    "IPv4-mapped: a mapped prefix ending with a dot covers the client": (
        '::ffff:127.0.0.:allow,RZIDERUZ=""\n:allow\n', "IPv4-mapped names", True, (), True, []),
    "IPv4-mapped: a dotted rule misses the client": (
        f'{LISTED}:allow,RZIDERUZ=""\n:allow\n', "IPv4-mapped names", True, (), False, ["found on list demo"]),
}


@pytest.mark.parametrize("case", RULE_CASES_6.keys())
def test_rziderz_from_tcprules_on_the_other_routes(setting, case):
    rules, route, listed, options, delivered, lines = RULE_CASES_6[case]
    client = Route(route, listed)
    with client.serve(setting, *options, rules=rules) as server:
        status, transcript = swaks(server, client.source, case)
        pid = server.only_pid(client.remote)
        assert server.end_status(pid) == 0
    assert server.gate_lines(pid) == [client.remote, *lines]
    if delivered:
        assert status == 0, transcript
        assert len(stored(setting["maildir"])) == 1
    else:
        assert status == SWAKS_RCPT_REFUSED, transcript
        assert f"<** {refusal_text(client.remote)}" in transcript
        assert stored(setting["maildir"]) == []


# Records what a process was given, as JSON in the file argv[1], then becomes argv[2:].
PROBE = r"""
import json, os, socket, stat, sys
with open("/proc/self/environ", "rb") as f:
    env = [e.decode("latin-1") for e in f.read().split(b"\0") if e]
record = {"pid": os.getpid(), "cwd": os.getcwd(), "env": env}
s0, s1 = os.fstat(0), os.fstat(1)
record["fd0_is_socket"] = stat.S_ISSOCK(s0.st_mode)
record["fd1_same_as_fd0"] = (s0.st_dev, s0.st_ino) == (s1.st_dev, s1.st_ino)
sock = socket.socket(fileno=os.dup(0))
record["peer"] = list(sock.getpeername())
record["local"] = list(sock.getsockname())
sock.close()
with open(sys.argv[1], "w") as f:
    json.dump(record, f)
os.execv(sys.argv[2], sys.argv[2:])
"""


@pytest.mark.parametrize("route", ["IPv4 listener", "IPv6 listener"])
def test_child_gets_the_accepted_socket_and_the_environment(setting, route):
    tmp = setting["tmp"]
    route = Route(route, listed=False)
    source = route.source
    probe = tmp / "probe.py"
    probe.write_text(PROBE)
    work = tmp / "work"
    work.mkdir()
    before, after = tmp / "before.json", tmp / "after.json"
    child = ["/usr/bin/python3", str(probe), str(after), "/usr/bin/python3", SINK, str(setting["maildir"])]
    gate = gate_command(setting, *route.gate_options, child=child)
    command = ["/usr/bin/python3", str(probe), str(before), *gate]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "E2E_MARK": "kept = as it is"}
    with tcpserver(tmp, command, env=env, cwd=work, host=route.host) as server:
        with socket.create_connection((route.host, server.port), timeout=WAIT, source_address=(source, 0)) as sock:
            # Sent before the greeting: the gate must leave it for the real server.
            sock.sendall(b"EHLO early.example\r\n")
            replies = sock.makefile("rb")
            greeting = replies.readline()
            ehlo = [replies.readline()]
            while ehlo[-1][3:4] == b"-":
                ehlo.append(replies.readline())
            sock.sendall(b"QUIT\r\n")
            bye = replies.readline()
            client = list(sock.getsockname())
            listener = list(sock.getpeername())
        pid = server.only_pid(source)
        assert server.end_status(pid) == 0
    assert b"smtp-sink" in greeting and greeting.startswith(b"220 ")
    assert all(line.startswith(b"250") for line in ehlo), ehlo
    assert bye.startswith(b"221 ")
    seen_before = json.loads(before.read_text())
    seen_after = json.loads(after.read_text())
    # The gate became the child in place: same process, same environment, same
    # working directory, and the accepted socket itself on descriptors 0 and 1.
    assert seen_before["pid"] == seen_after["pid"] == pid
    assert seen_after["env"] == seen_before["env"]
    assert seen_after["cwd"] == seen_before["cwd"] == str(work)
    assert "E2E_MARK=kept = as it is" in seen_after["env"]
    assert f"TCPREMOTEIP={source}" in seen_after["env"]
    assert f"TCPREMOTEPORT={client[1]}" in seen_after["env"]
    assert not any(e.startswith("RZIDERUZ=") for e in seen_after["env"])
    assert seen_after["fd0_is_socket"] and seen_after["fd1_same_as_fd0"]
    assert seen_after["peer"] == client
    assert seen_after["local"] == listener and listener[:2] == [route.host, server.port]
    assert server.gate_lines(pid) == [source]


# A listed client that stops talking: (what it sends after the greeting, the
# replies it gets before the gate cuts it off at the time limit).
SILENT_CASES = {
    "says nothing": (b"", b""),
    "falls silent after a command": (b"NOOP\r\n", ACK),
    "stops inside a line": (b"HELO client.example", b""),
}


@pytest.mark.parametrize("case", SILENT_CASES.keys())
def test_silent_client_is_cut_off_at_the_time_limit(setting, case):
    sent, replies = SILENT_CASES[case]
    with tcpserver(setting["tmp"], gate_command(setting, "-t", "2")) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT, source_address=(LISTED, 0)) as sock:
            received = b""
            while not received.endswith(b"\r\n"):
                chunk = sock.recv(100)
                assert chunk, f"closed before the greeting: {received!r}"
                received += chunk
            assert received == GREETING
            sock.sendall(sent)
            # The client keeps its side open; only the gate can end the connection.
            received = b""
            while True:
                chunk = sock.recv(100)  # bounded by the socket's timeout
                if not chunk:
                    break
                received += chunk
        pid = server.only_pid(LISTED)
        assert server.end_status(pid) == 0
    assert received == replies
    assert server.gate_lines(pid) == [LISTED, "found on list demo"]


def free_port():
    """A port free for both families, as a socket for both sees it."""
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def test_supervised_service_directory(setting, request):
    """examples/service/kelvarn under svscan: run serves on every address of both
    families with the gate's -6, log/run keeps the log."""
    tmp = setting["tmp"]
    service = tmp / "service" / "kelvarn"
    shutil.copytree(SERVICE, service)
    port = free_port()
    maps, maildir, user = setting["maps"], setting["maildir"], ""
    if os.geteuid() == 0:
        # As the example runs them: the gate and the server under an account of their
        # own, which reads the maps and writes the Maildir where that account can.
        shared = tempfile.mkdtemp(prefix="kelvarn-service.")
        request.addfinalizer(lambda: shutil.rmtree(shared))
        os.chmod(shared, 0o755)
        maps = shutil.copytree(setting["maps"], os.path.join(shared, "maps"))
        maildir = pathlib.Path(shared, "Maildir")
        maildir.mkdir()
        os.chown(maildir, NOBODY.pw_uid, NOBODY.pw_gid)
        user = "nobody"
    (service / "conf").write_text(
        f"port={port}\nuser={user}\nkelvarn={KELVARN}\nkelvarn_map={KELVARN_MAP}\nmaps={maps}\n"
        f"config=block_lists6\nsmtpd='/usr/bin/python3 {SINK} {maildir}'\n"
    )
    # Per-client rules where the run script looks for them; loopback clients only.
    (service / "tcp").write_text(f'{OTHER}:allow,RZIDERUZ="local rule"\n' + LOOPBACK_ONLY)
    with open(service / "tcp", "rb") as f:
        subprocess.run(["tcprules", "tcp.cdb", "tcp.tmp"], stdin=f, cwd=service, check=True, timeout=WAIT)
    current = service / "log" / "main" / "current"
    svscan = subprocess.Popen(
        ["svscan", str(tmp / "service")], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )
    try:
        def accepting():
            # From an address of its own, so as not to count among the clients below.
            with contextlib.suppress(OSError), socket.create_connection(
                ("127.0.0.1", port), timeout=1, source_address=("127.0.0.9", 0)
            ) as s:
                s.recv(100)
                return True
            return False

        poll("the service to accept connections", accepting)
        server = Server("0", port, None)
        results = {source: swaks(server, source, f"service {source}") for source in (CLEAN, LISTED, OTHER, IPV6)}

        def logged():
            text = current.read_text(errors="replace") if current.exists() else ""
            wanted = [rf" kelvarn\[\d+\]: {re.escape(s)}$" for s in results]
            wanted += [r" found on list demo$", r" found on list local6$"]
            return text if all(re.search(w, text, re.M) for w in wanted) else ""

        log = poll("the gate's lines in the service log", logged)
    finally:
        subprocess.run(["svc", "-dx", str(service), str(service / "log")], timeout=WAIT)
        stopped = stop_group(svscan, WAIT)
    assert stopped, "svscan did not stop on SIGTERM"
    assert results[CLEAN][0] == 0, results[CLEAN][1]
    for source in (LISTED, OTHER, IPV6):
        status, transcript = results[source]
        assert status == SWAKS_RCPT_REFUSED and f"<** {refusal_text(source)}" in transcript, transcript
    assert len(stored(maildir)) == 1
    if user:
        assert os.stat(next((maildir / "new").iterdir())).st_uid == NOBODY.pw_uid
    # multilog stamps every line; the gate's lines carry the pid that tcpserver names.
    # Before them, the check of the configuration as the service's account.
    lines = log.splitlines()
    check = [f"map directory: {maps}", f"configuration: {maps}/block_lists6",
             *([f"as user: {user}"] if user else []),
             f"{maps}/block_lists6:1: demo: ok", f"{maps}/block_lists6:2: local6: ok",
             f"run: configuration check as {user or pwd.getpwuid(os.geteuid()).pw_name}: ok"]
    assert [line.split(" ", 1)[1] for line in lines[:len(check)]] == check, log
    assert all(re.match(r"@[0-9a-f]{24} ", line) for line in lines), lines
    for source in results:
        pids = re.findall(rf"tcpserver: pid (\d+) from {re.escape(source)}$", log, re.M)
        assert len(pids) == 1, log
        assert re.search(rf" kelvarn\[{pids[0]}\]: {re.escape(source)}$", log, re.M), log
    for source, name in ((LISTED, "demo"), (IPV6, "local6")):
        listed_pid = re.findall(rf"tcpserver: pid (\d+) from {re.escape(source)}$", log, re.M)[0]
        assert re.search(rf" kelvarn\[{listed_pid}\]: found on list {name}$", log, re.M), log
    # kelvarn-map report over the log as multilog keeps it: the gate's lines among
    # tcpserver's, each stamped. Without -L it tells the listed connections and their
    # lists, not whether the rule refused OTHER.
    probes = len(re.findall(r" kelvarn\[\d+\]: 127\.0\.0\.9$", log, re.M))
    summary = subprocess.run([KELVARN_MAP, "report", str(current)], capture_output=True, text=True,
                             timeout=WAIT)
    assert (summary.returncode, summary.stderr) == (0, ""), summary.stderr
    out = summary.stdout
    assert f"\nconnections: {4 + probes}\n" in out, out
    assert f"\nlisted, no verdict line: 2\nnot listed, no verdict line: {2 + probes}\n" in out, out
    assert "\nlisted connections: 2\n" in out, out
    assert "\nhits per list:\n  1 demo\n  1 local6\nmaps" in out, out
    assert f"\nmost refused addresses:\n  1 {LISTED}\n  1 {IPV6}\nsenders:\n" in out, out
    assert "\nnote: no verdict lines" in out, out
