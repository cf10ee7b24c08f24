"""A real mail server behind the gate, and real clients in front of it.

Debian's exim4 answers SMTP on standard input and output as `exim4 -bs`, the way inetd
runs it, so it stands behind the gate like any such server:

    tcpserver -u EXIM -g EXIM HOST PORT  kelvarn [options] -- exim4 -C CONF -odi -bs

tcpserver (the real one, from ucspi-tcp-ipv6) listens on a free port of 127.0.0.1 or
::1 and runs the gate and exim as Debian-exim: exim refuses -bs on an unprivileged port
from any other unprivileged account. CONF is a configuration written here (exim's -C;
with it exim gives up root, which its own account does not need), so the system's
/etc/exim4 is neither read nor changed: exim accepts mail for DOMAIN from anyone and
delivers it (-odi: within the session) into a Maildir of the test's own directory, with
its spool and logs beside it. The test's directory is one under /tmp readable by
Debian-exim (pytest's own are closed to other accounts) and removed at the end.

The clients, each a function that sends one message carrying a token and says what
happened (see outcome()): swaks, Python's smtplib, curl with an smtp:// URL, and exim
itself as the sending MTA, with a manual route to the test port (a configuration and
spool of its own for each message, also run as Debian-exim). A client connects from a
given source address (127.0.0.1, 127.0.0.2 or ::1) to the listener of that family.

Use: the fixture `mta` (the directory, the maps of LISTS and CONFIGS, the receiving
exim's configuration), or `with real_mta(rcpt_acl, keep_environment)` for an exim with
ACL lines of the test's own; `with gate_server(mta, host, gate_options, config)`, which
runs tcpserver and stops it; then `send(client, mta, server, source)`, which answers
an outcome(), and `delivered(mta, outcome)`, the messages that reached exim's Maildir.
Everything skips with a reason when not run as root or without exim4
(scripts/install-deps test installs it). The gate and its tool come from $KELVARN and
$KELVARN_MAP.
"""
import contextlib
import glob
import os
import pwd
import re
import shutil
import signal
import smtplib
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import built
from tcpserve import start_tcpserver, stop_group

EXIM = "/usr/sbin/exim4"
EXIM_USER = "Debian-exim"
WAIT = 30  # upper bound, in seconds, of any single wait
DOMAIN = "example.net"  # the domain the receiving exim accepts
RCPT = f"postmaster@{DOMAIN}"
SENDER_DOMAIN = "example.org"  # the sending exim's own: its bounces stay with it
SENDER = f"sender@{SENDER_DOMAIN}"

# The maps of every setting: demo lists 127.0.0.2 and documentation networks, local6
# lists ::1. The configuration block_lists names demo alone (::1 is clean),
# block_lists6 both (::1 is listed).
LISTS = {"demo": "127.0.0.2\n192.0.2.0/24\n2001:db8::/32\n", "local6": "::1\n"}
CONFIGS = {"block_lists": "demo\n", "block_lists6": "demo\nlocal6\n"}

# An exim of the tests: its spool, logs and Maildir under DIR; mail for its own domain
# goes into the Maildir; TLS is not offered; a temporary error leaves a message on the
# queue (the retry rule), a permanent one bounces it. MAIN, ACL, ROUTERS and TRANSPORTS
# are the parts that make it a receiver or a sender.
EXIM_CONF = """\
primary_hostname = {hostname}
domainlist local_domains = {domain}
spool_directory = {dir}/spool
log_file_path = {dir}/log/%slog
tls_advertise_hosts =
keep_environment = {keep}
{main}
begin acl
{acl}
begin routers
own:
  driver = accept
  domains = +local_domains
  transport = maildir
{routers}
begin transports
maildir:
  driver = appendfile
  directory = {dir}/Maildir
  maildir_format
  create_directory
  envelope_to_add
  return_path_add
{transports}
begin retry
* * F,1h,10m
"""

# The receiving exim: mail for DOMAIN from any client; everything else is refused.
# RCPT_ACL and DATA_ACL go ahead of the accepts, for a test that adds its own lines.
RECEIVER_ACL = """\
check_rcpt:
{rcpt_acl}
  accept domains = +local_domains
  deny message = relaying denied

check_data:
{data_acl}
  accept
"""

# The sending exim: everything but its own domain goes to HOST, port PORT, from
# INTERFACE; its bounces stay with it. self = send lets it deliver to the local host,
# which it would otherwise take for a routing loop.
SENDER_ROUTERS = """\
gate:
  driver = manualroute
  route_list = * {host}
  self = send
  transport = to_gate
  no_more
"""
SENDER_TRANSPORTS = """\
to_gate:
  driver = smtp
  port = {port}
  interface = {interface}
  allow_localhost
  hosts_try_fastopen =
"""


def exim_conf(hostname, domain, base, keep="", main="", acl="", routers="", transports=""):
    """An exim configuration from EXIM_CONF and its parts."""
    return EXIM_CONF.format(hostname=hostname, domain=domain, dir=base, keep=keep, main=main,
                            acl=acl, routers=routers, transports=transports)


def exim_account():
    """Debian-exim's user and group ids; skips when there is no such account."""
    try:
        entry = pwd.getpwnam(EXIM_USER)
    except KeyError:
        pytest.skip(f"no {EXIM_USER} account: exim4 is not installed (scripts/install-deps test)")
    return entry.pw_uid, entry.pw_gid


def require_real_mta():
    """Skips unless this test can run exim as its own account under tcpserver."""
    if os.geteuid() != 0:
        pytest.skip("running exim4 -bs as Debian-exim under tcpserver -u/-g needs root")
    if not os.access(EXIM, os.X_OK):
        pytest.skip("exim4 is not installed (scripts/install-deps test installs it where no other"
                    " mail server is)")
    if shutil.which("tcpserver") is None:
        pytest.skip("tcpserver is not installed (scripts/install-deps test)")
    return exim_account()


def exim_dirs(base, uid, gid):
    """Makes the directory base, open to exim, and its spool, log and Maildir
    directories, owned by exim."""
    os.mkdir(base)
    os.chmod(base, 0o755)
    for name in ("spool", "log", "Maildir"):
        path = os.path.join(base, name)
        os.mkdir(path)
        os.chown(path, uid, gid)


def write_private(path, text):
    """Writes a file exim takes as a configuration: root's, writable by no one else."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


def build_map(maps, name, text):
    """Makes the map name in the directory maps from the list text, with kelvarn-map."""
    listing = os.path.join(os.path.dirname(maps), f"{name}.list")
    with open(listing, "w") as f:
        f.write(text)
    subprocess.run([built("KELVARN_MAP", "the built kelvarn-map"), "build", "-q", "-o",
                    os.path.join(maps, name), listing],
                   check=True, timeout=WAIT, stdin=subprocess.DEVNULL)


def write_config(maps, name, text):
    """Writes the gate's configuration name (the names of its maps, one a line)."""
    with open(os.path.join(maps, name), "w") as f:
        f.write(text)


def build_maps(base):
    """The maps of LISTS and the configurations of CONFIGS, in base/maps."""
    maps = os.path.join(base, "maps")
    os.mkdir(maps)
    for name, text in LISTS.items():
        build_map(maps, name, text)
    for name, text in CONFIGS.items():
        write_config(maps, name, text)
    return maps


def compile_rules(setting, text):
    """Per-client rules for tcpserver -x, compiled by tcprules as a site would; answers
    tcpserver's options that use them."""
    source = os.path.join(setting["dir"], f"rules-{uuid.uuid4().hex[:8]}")
    with open(source, "w") as f:
        f.write(text)
    with open(source, "rb") as f:
        subprocess.run(["tcprules", source + ".cdb", source + ".tmp"], stdin=f, check=True,
                       timeout=WAIT)
    return ("-x", source + ".cdb")


def make_mta(base, rcpt_acl="", keep_environment="", data_acl=""):
    """Prepares a receiving exim and the maps in the directory base (made here):
    answers the setting, a dict that the other functions take. rcpt_acl and data_acl:
    lines of exim's RCPT and DATA ACLs ahead of their accept (indented); keep_environment:
    the variables exim keeps from its environment (it drops all others)."""
    uid, gid = require_real_mta()
    exim_dirs(base, uid, gid)
    conf = os.path.join(base, "exim.conf")
    write_private(conf, exim_conf("mx.kelvarn.test", DOMAIN, base, keep=keep_environment,
                                  main="acl_smtp_rcpt = check_rcpt\nacl_smtp_data = check_data\n",
                                  acl=RECEIVER_ACL.format(rcpt_acl=rcpt_acl, data_acl=data_acl)))
    return {"dir": base, "uid": uid, "gid": gid, "conf": conf,
            "maps": build_maps(base),
            "maildir": os.path.join(base, "Maildir")}


def leftover_pids(base):
    """Processes whose command line names the directory base: exim processes of a
    setting that outlived their connection."""
    found = []
    for entry in glob.glob("/proc/[0-9]*/cmdline"):
        with contextlib.suppress(OSError):
            with open(entry, "rb") as f:
                if base.encode() in f.read():
                    found.append(int(entry.split("/")[2]))
    return found


def end_leftovers(base):
    """Waits (bounded) for the setting's processes to end, then kills those left, by
    id. Answers the ids that had to be killed."""
    deadline = time.monotonic() + WAIT
    while leftover_pids(base) and time.monotonic() < deadline:
        time.sleep(0.05)
    killed = leftover_pids(base)
    for pid in killed:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return killed


@contextlib.contextmanager
def real_mta(rcpt_acl="", keep_environment="", data_acl=""):
    """A receiving exim (make_mta's options) and the maps, in a directory of their own
    under /tmp; no process of it is left and the directory is removed afterwards."""
    require_real_mta()
    base = tempfile.mkdtemp(prefix="kelvarn-realmta-")
    try:
        os.chmod(base, 0o755)
        setting = make_mta(os.path.join(base, "mta"), rcpt_acl, keep_environment, data_acl)
        yield setting
    finally:
        killed = end_leftovers(base)
        shutil.rmtree(base, ignore_errors=True)
    assert killed == [], "exim processes outlived the test"


@pytest.fixture
def mta():
    """The setting of real_mta() with exim's defaults."""
    with real_mta() as setting:
        yield setting


def exim_receiver(setting):
    """The SMTP server command: exim on standard input and output, delivering in the
    session, with the setting's configuration."""
    return [EXIM, "-C", setting["conf"], "-odi", "-bs"]


@contextlib.contextmanager
def gate_server(setting, host="127.0.0.1", gate_options=(), config="block_lists",
                tcp_options=(), child=None, env=None):
    """Runs tcpserver on a free port of host, as Debian-exim, starting the gate with
    gate_options and config in front of child (the receiving exim unless given) for
    each connection; env, when given, is tcpserver's environment and so the gate's.
    Yields the server: a dict with host, port and log (its path); stops tcpserver and
    everything it started afterwards."""
    if child is None:
        child = exim_receiver(setting)
    kelvarn = built("KELVARN")
    command = [kelvarn, "-d", setting["maps"], "-f", config, *gate_options, "--", *child]
    log = os.path.join(setting["dir"], f"tcpserver-{uuid.uuid4().hex[:8]}.log")
    options = ["-u", str(setting["uid"]), "-g", str(setting["gid"]), *tcp_options]
    proc, port = start_tcpserver(command, log, options, WAIT, env=env, cwd=setting["dir"],
                                 host=host)
    try:
        yield {"host": host, "port": port, "log": log}
    finally:
        stopped = stop_group(proc, WAIT)
    assert stopped, "tcpserver did not stop on SIGTERM"


def text_of(path):
    """The text of the file at path; empty when there is no such file."""
    with contextlib.suppress(FileNotFoundError):
        with open(path, errors="replace") as f:
            return f.read()
    return ""


def server_log(server):
    return text_of(server["log"])


def gate_lines(server):
    """The gate's log lines (without the kelvarn[pid]: prefix) that tcpserver's log
    holds, in order."""
    return re.findall(r"^kelvarn\[\d+\]: (.*)$", server_log(server), re.M)


def exim_log(setting):
    """The receiving exim's main log, empty before its first line."""
    return text_of(os.path.join(setting["dir"], "log", "mainlog"))


def message(token, source):
    """A message that carries token in a header of its own and in its subject."""
    return (f"From: {SENDER}\r\nTo: {RCPT}\r\nSubject: through the gate {token}\r\n"
            f"X-Kelvarn-Test: {token}\r\n\r\nsent from {source}\r\n")


def outcome(accepted, reply, transcript, **more):
    """What a client saw: accepted (the server took the message), reply (the first
    error reply, its code and text as one line, or None) and the client's transcript."""
    return {"accepted": accepted, "reply": reply, "transcript": transcript, **more}


def first_error(lines):
    """The first reply line of lines with a 4xx or 5xx code, or None."""
    for line in lines:
        if re.match(r"[45]\d\d[ -]", line):
            return line.rstrip("\r\n")
    return None


def family_flag(source):
    return "-6" if ":" in source else "-4"


def url_host(host):
    return f"[{host}]" if ":" in host else host


def send_swaks(server, source, token):
    """swaks from source; its error replies are the lines it marks <**."""
    result = subprocess.run(
        ["swaks", family_flag(source), "--server", server["host"], "--port", str(server["port"]),
         "--local-interface", source, "--helo", "client.example", "--from", SENDER,
         "--to", RCPT, "--header", f"Subject: through the gate {token}",
         "--header", f"X-Kelvarn-Test: {token}", "--body", f"sent from {source}",
         "--timeout", str(WAIT)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=2 * WAIT)
    transcript = result.stdout.decode(errors="replace")
    errors = [line[4:] for line in transcript.splitlines() if line.startswith("<** ")]
    return outcome(result.returncode == 0, first_error(errors), transcript)


def send_smtplib(server, source, token):
    """Python's smtplib from source; an error reply is the exception it raises."""
    try:
        with smtplib.SMTP(server["host"], server["port"], source_address=(source, 0),
                          local_hostname="client.example", timeout=WAIT) as client:
            refused = client.sendmail(SENDER, [RCPT], message(token, source))
    except smtplib.SMTPRecipientsRefused as e:
        code, text = e.recipients[RCPT]
        return outcome(False, f"{code} {text.decode(errors='replace')}", repr(e))
    except smtplib.SMTPResponseException as e:
        text = e.smtp_error.decode(errors="replace") if isinstance(e.smtp_error, bytes) else e.smtp_error
        return outcome(False, f"{e.smtp_code} {text}", repr(e))
    return outcome(refused == {}, None, repr(refused))


def send_curl(server, source, token, workdir):
    """curl with an smtp:// URL from source; its -v trace shows the replies as "< "."""
    body = os.path.join(workdir, f"curl-{token}.eml")
    with open(body, "w") as f:
        f.write(message(token, source))
    result = subprocess.run(
        ["curl", "-sS", "-v", "--max-time", str(WAIT), "--interface", source,
         f"smtp://{url_host(server['host'])}:{server['port']}/client.example",
         "--mail-from", SENDER, "--mail-rcpt", RCPT, "--upload-file", body],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=2 * WAIT)
    transcript = result.stderr.decode(errors="replace")
    replies = [line[2:] for line in transcript.splitlines() if line.startswith("< ")]
    return outcome(result.returncode == 0, first_error(replies), transcript)


# The sending exim's log: what became of the message, and the remote reply it reports.
EXIM_VERDICTS = {"=>": "delivered", "**": "bounced", "==": "deferred"}
EXIM_REMOTE_REPLY = re.compile(r"SMTP error from remote mail server after .*?: ([45][0-9][0-9][ -].*)$")


def exim_sender_verdict(log):
    """The sending exim's verdict on its one message and the reply line it logged."""
    verdict, reply = None, None
    for line in log.splitlines():
        fields = line.split()
        if len(fields) > 3 and fields[3] in EXIM_VERDICTS and verdict is None:
            verdict = EXIM_VERDICTS[fields[3]]
            found = EXIM_REMOTE_REPLY.search(line)
            reply = found.group(1) if found else None
    return verdict, reply


def send_exim(server, source, token, workdir, uid, gid):
    """exim as the sending MTA from source: a configuration and spool of its own that
    route everything to the server's address and port; -odi makes it deliver before it
    exits. The verdict (delivered, bounced, deferred) comes from its log."""
    base = os.path.join(workdir, f"sender-{token}")
    exim_dirs(base, uid, gid)
    conf = os.path.join(base, "exim.conf")
    # Colons separate exim's host lists; an IPv6 address has its own colons doubled.
    write_private(conf, exim_conf(
        "sender.kelvarn.test", SENDER_DOMAIN, base,
        routers=SENDER_ROUTERS.format(host=server["host"].replace(":", "::")),
        transports=SENDER_TRANSPORTS.format(port=server["port"],
                                            interface=source.replace(":", "::"))))
    result = subprocess.run(
        [EXIM, "-C", conf, "-odi", "-oi", "-f", SENDER, RCPT],
        input=message(token, source).replace("\r\n", "\n").encode(), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, timeout=2 * WAIT, user=uid, group=gid, extra_groups=[],
        cwd=base)
    log = text_of(os.path.join(base, "log", "mainlog"))
    verdict, reply = exim_sender_verdict(log)
    transcript = result.stdout.decode(errors="replace") + log
    return outcome(verdict == "delivered", reply, transcript, verdict=verdict)


CLIENTS = ("swaks", "smtplib", "curl", "exim")


def send(client, setting, server, source, token=None):
    """Sends one message with the named client from source to the server; answers its
    outcome() with the token it carried."""
    token = token or uuid.uuid4().hex
    if client == "swaks":
        result = send_swaks(server, source, token)
    elif client == "smtplib":
        result = send_smtplib(server, source, token)
    elif client == "curl":
        result = send_curl(server, source, token, setting["dir"])
    elif client == "exim":
        result = send_exim(server, source, token, setting["dir"], setting["uid"], setting["gid"])
    else:
        raise ValueError(f"unknown client {client}")
    result["token"] = token
    return result


def stored_with(setting, token):
    """The messages in the receiving Maildir that carry token."""
    found = []
    for path in sorted(glob.glob(os.path.join(setting["maildir"], "new", "*"))):
        with open(path, "rb") as f:
            data = f.read()
        if f"X-Kelvarn-Test: {token}".encode() in data:
            found.append(data)
    return found


def delivered(setting, result, wait=WAIT):
    """The messages in the Maildir that carry the token of a client's outcome(); when
    the client saw its message accepted, waits at most wait seconds for the first one."""
    deadline = time.monotonic() + (wait if result["accepted"] else 0)
    while True:
        found = stored_with(setting, result["token"])
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)
