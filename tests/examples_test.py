"""Checks of the deployment examples that cannot run as services here.

The systemd units are verified by systemd-analyze where it is installed. The
bridges that copy the client's address into TCPREMOTEIP (the systemd unit's
ExecStart and the xinetd entry with its wrapper) are run as they are written,
with the installed paths replaced by the built gate and a test map directory.
The shell scripts must parse. The demo runs, and the README shows the summary it
ends with. ($KELVARN and $KELVARN_MAP name the binaries, $KELVARN_BUILD the build
directory that holds both.)
"""
import os
import pwd
import re
import shlex
import shutil
import socket
import subprocess
import tempfile

import pytest

from conftest import ACK, BYE, GREETING, TOP, built, refusal
from sockio import receive_until_closed

EXAMPLES = os.path.join(TOP, "examples")
KELVARN = built("KELVARN")
KELVARN_MAP = built("KELVARN_MAP")
KELVARN_BUILD = os.environ.get("KELVARN_BUILD", "")

WAIT = 30
LISTED = "192.0.2.7"
CLEAN = "198.51.100.1"

SHELL_SCRIPTS = [
    "demo",
    "service/kelvarn/run",
    "service/kelvarn/log/run",
    "xinetd/kelvarn-xinetd",
    "refresh/kelvarn-refresh",
]


@pytest.mark.parametrize("script", SHELL_SCRIPTS)
def test_shell_script_parses(script):
    path = os.path.join(EXAMPLES, script)
    assert os.access(path, os.X_OK), f"{script} is not executable"
    result = subprocess.run(["sh", "-n", path], capture_output=True, timeout=WAIT)
    assert (result.returncode, result.stderr) == (0, b"")


def test_demo_runs_and_the_readme_shows_its_summary():
    """examples/demo from the build directory: every outcome right, and the README's
    copy of the summary it prints at the end is current."""
    assert os.path.isdir(KELVARN_BUILD), "KELVARN_BUILD must name the build directory"
    run = subprocess.run([os.path.join(EXAMPLES, "demo"), KELVARN_BUILD], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=10 * WAIT)
    assert (run.returncode, run.stderr) == (0, ""), run.stdout
    summary = run.stdout[run.stdout.rindex("\ndemo: OK\n") + 1:]
    # The transcripts came before it: a delivery over IPv6 and the refusal after the rebuild.
    assert "=== Connected to ::1." in run.stdout
    assert "<** 553 your IP (::1) is on our block list" in run.stdout
    with open(os.path.join(TOP, "README.md")) as f:
        readme = f.read()
    assert "".join(f"    {line}\n" for line in summary.splitlines()) in readme


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_units_verify(tmp_path):
    units = ["kelvarn.socket", "kelvarn@.service"]
    for unit in units:
        shutil.copy(os.path.join(EXAMPLES, "systemd", unit), tmp_path / unit)
    result = subprocess.run(
        ["systemd-analyze", "verify", *units], cwd=tmp_path, capture_output=True, text=True, timeout=WAIT
    )
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_systemd_socket_accepts_per_connection_on_both_families():
    with open(os.path.join(EXAMPLES, "systemd", "kelvarn.socket")) as f:
        socket_unit = f.read()
    assert re.search(r"^Accept=yes$", socket_unit, re.M)
    # A bare port: one socket for IPv6 clients and IPv4 ones, which it names by
    # IPv4-mapped addresses; the bridges below hand both to the gate's -6.
    assert re.search(r"^ListenStream=25$", socket_unit, re.M)


@pytest.fixture
def installed(tmp_path):
    """Replacements for the paths the examples name: the built gate, a map
    directory listing 192.0.2.0/24 and 2001:db8::/32, and a child that reports TCPREMOTEIP."""
    maps = tmp_path / "maps"
    maps.mkdir()
    (tmp_path / "list").write_text("192.0.2.0/24\n2001:db8::/32\n")
    subprocess.run([KELVARN_MAP, "build", "-o", str(maps / "local"), str(tmp_path / "list")], check=True,
                   timeout=WAIT)
    (maps / "block_lists").write_text("local\n")
    child = tmp_path / "smtpd"
    child.write_text('#!/bin/sh\necho "child: TCPREMOTEIP=$TCPREMOTEIP"\n')
    child.chmod(0o755)
    wrapper = tmp_path / "kelvarn-xinetd"
    paths = {
        "/usr/local/sbin/kelvarn-xinetd": str(wrapper),
        "/usr/local/sbin/kelvarn": KELVARN,
        "/var/cache/skerrow": str(maps),
        "/etc/corvane/control/block_lists": str(maps / "block_lists"),
        "/usr/local/sbin/smtpd": str(child),
    }

    def localise(text):
        for old in sorted(paths, key=len, reverse=True):
            text = text.replace(old, paths[old])
        return text

    with open(os.path.join(EXAMPLES, "xinetd", "kelvarn-xinetd")) as f:
        wrapper.write_text(localise(f.read()))
    wrapper.chmod(0o755)
    # A logger first on PATH that keeps what it is given, with its arguments.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "logger").write_text(f'#!/bin/sh\necho "logger $*" >> {tmp_path}/syslog\ncat >> {tmp_path}/syslog\n')
    (bin_dir / "logger").chmod(0o755)
    localise.path = f"{bin_dir}:/usr/bin:/bin"
    localise.syslog = tmp_path / "syslog"
    return localise


def systemd_command(localise):
    """The service's ExecStart as systemd passes it: "$$" stands for "$"."""
    with open(os.path.join(EXAMPLES, "systemd", "kelvarn@.service")) as f:
        line = re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1)
    return shlex.split(localise(line).replace("$$", "$"))


def xinetd_command(localise):
    """server and server_args of the entry; xinetd splits the arguments at blanks."""
    with open(os.path.join(EXAMPLES, "xinetd", "kelvarn-smtp")) as f:
        entry = f.read()
    server = re.search(r"^\s*server\s*=\s*(\S+)\s*$", entry, re.M).group(1)
    args = re.search(r"^\s*server_args\s*=\s*(.*?)\s*$", entry, re.M).group(1)
    return [localise(server), *localise(args).split()]


def syslog_lines(localise):
    """What the wrapper gave logger so far (called once, with its tag and priority),
    and empties it."""
    data = localise.syslog.read_bytes()
    localise.syslog.unlink()
    call, _, lines = data.partition(b"\n")
    assert call == b"logger -t kelvarn -p mail.info"
    return lines


def gate_pid(log):
    """The process id in the first of the gate's log lines."""
    found = re.match(rb"kelvarn\[(\d+)\]: ", log)
    assert found, log
    return found.group(1)


# Per bridge: the command, the variable naming the client, and where the gate's log
# lines end up (given the run and the replacements).
BRIDGES = {
    "systemd": (systemd_command, "REMOTE_ADDR", lambda run, localise: run.stderr),
    "xinetd": (xinetd_command, "REMOTE_HOST", lambda run, localise: syslog_lines(localise)),
}


# How a launcher's socket for both families names a client: (listed, clean). An
# IPv4 client comes as its IPv4-mapped address, which the gate looks up as IPv4.
FAMILIES = {
    "IPv4": (LISTED, CLEAN),
    "IPv4-mapped": (f"::ffff:{LISTED}", f"::ffff:{CLEAN}"),
    "IPv6": ("2001:db8::7", "3fff::1"),
}


@pytest.mark.parametrize("family", FAMILIES.keys())
@pytest.mark.parametrize("bridge", BRIDGES.keys())
def test_bridge_hands_the_launchers_address_to_the_gate(installed, bridge, family):
    command_of, variable, log_of = BRIDGES[bridge]
    command = command_of(installed)
    dialogue = b"EHLO client.example\r\nRCPT TO:<postmaster@example.net>\r\nQUIT\r\n"
    outcomes = {}
    listed_remote, clean_remote = FAMILIES[family]
    for remote in FAMILIES[family]:
        env = {"PATH": installed.path, variable: remote}
        run = subprocess.run(command, input=dialogue, env=env, capture_output=True, timeout=WAIT)
        outcomes[remote] = (run, log_of(run, installed))
    (listed, listed_log), (clean, clean_log) = outcomes[listed_remote], outcomes[clean_remote]
    assert listed.returncode == 0
    assert listed.stdout == GREETING + ACK + refusal(listed_remote) + BYE
    assert listed_log == b"kelvarn[%s]: %s\nkelvarn[%s]: found on list local\n" % (
        gate_pid(listed_log), listed_remote.encode(), gate_pid(listed_log))
    assert (clean.returncode, clean.stdout) == (0, f"child: TCPREMOTEIP={clean_remote}\n".encode())
    assert clean_log == b"kelvarn[%s]: %s\n" % (gate_pid(clean_log), clean_remote.encode())


def test_xinetd_client_sees_only_smtp(installed):
    """xinetd gives the server the socket on descriptors 0, 1 and 2: the client must
    read the dialogue alone, and the gate's lines must reach the log."""
    command = xinetd_command(installed)
    env = {"PATH": installed.path, "REMOTE_HOST": LISTED}
    client, server = socket.socketpair()
    with client, server:
        proc = subprocess.Popen(command, stdin=server, stdout=server, stderr=server, env=env)
        server.close()
        client.sendall(b"EHLO client.example\r\nRCPT TO:<postmaster@example.net>\r\nQUIT\r\n")
        received = receive_until_closed(client, WAIT)
        assert proc.wait(timeout=WAIT) == 0
    assert received == GREETING + ACK + refusal(LISTED) + BYE
    assert re.fullmatch(rb"kelvarn\[\d+\]: 192\.0\.2\.7\nkelvarn\[\d+\]: found on list local\n",
                        syslog_lines(installed))


def service_dir(tmp_path, conf, ids=None):
    """The service's directory with ./conf, a tcpserver first on PATH that writes its
    arguments to ./args, and, given ids {account: (uid, gid)}, an id that knows those
    accounts alone. Returns the run of ./run and the arguments tcpserver got (None
    when it was not started)."""
    service = tmp_path / "kelvarn"
    shutil.copytree(os.path.join(EXAMPLES, "service", "kelvarn"), service)
    (service / "conf").write_text(conf)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tcpserver").write_text('#!/bin/sh\nprintf "%s\\n" "$@" > args\n')
    (bin_dir / "tcpserver").chmod(0o755)
    if ids is not None:
        cases = "".join(f'    "-u {name}") echo {uid} ;;\n    "-g {name}") echo {gid} ;;\n'
                        for name, (uid, gid) in ids.items())
        (bin_dir / "id").write_text(
            '#!/bin/sh\n[ "$2" = -- ] && set -- "$1" "$3"\ncase "$*" in\n' + cases +
            '    -un) echo root ;;\n    *) echo "id: $2: no such user" >&2; exit 1 ;;\nesac\n')
        (bin_dir / "id").chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin"}
    run = subprocess.run(["./run"], cwd=service, env=env, capture_output=True, text=True, timeout=WAIT)
    args = service / "args"
    return run, args.read_text().splitlines() if args.exists() else None


@pytest.mark.parametrize("options,gate_options", [
    ("", []),
    ("-l", ["-l"]),
    ("'-l -r -t 5'", ["-l", "-r", "-t", "5"]),
])
def test_service_takes_the_gates_options_from_a_setting(tmp_path, options, gate_options):
    """The service's run script, with a tcpserver that records its arguments: the
    options setting reaches the gate's command line before the --."""
    run, args = service_dir(tmp_path, f"user=\nkelvarn=/opt/kelvarn\nkelvarn_map={KELVARN_MAP}\nmaps=/maps\n"
                                      f"config=lists\noptions={options}\nsmtpd='/opt/smtpd -v'\n")
    assert (run.returncode, run.stderr) == (0, "")
    at = args.index("/opt/kelvarn")
    gate = args[at:]
    assert gate == ["/opt/kelvarn", "-6", "-d", "/maps", "-f", "lists", *gate_options, "--", "/opt/smtpd", "-v"]
    assert args[:3] == ["-v", "-R", "-H"]
    # Every address of both families, and the gate looks both up.
    assert args[at - 2:at] == ["0", "25"]


def test_service_runs_as_an_account_of_its_own_by_default(tmp_path):
    """Without user= in ./conf, tcpserver gives the gate and the server the ids of the
    account smtpd; where there is no such account, the service does not start as root
    but says what to create."""
    conf = f"kelvarn_map={KELVARN_MAP}\nmaps=/maps\nconfig=lists\n"
    run, args = service_dir(tmp_path / "with", conf, ids={"smtpd": (1234, 1235)})
    assert run.returncode == 0, run.stdout
    assert args[args.index("-u"):args.index("-u") + 4] == ["-u", "1234", "-g", "1235"]
    run, args = service_dir(tmp_path / "without", conf, ids={})
    assert (run.returncode, run.stdout, args) == (
        1, "run: no account smtpd: create it or name another as user= in ./conf\n", None)


@pytest.fixture
def readable_maps():
    """A map directory that every account may pass through, with the map drop and
    a configuration naming it; skipped unless root, which can act as nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to check as another account")
    top = tempfile.mkdtemp(prefix="kelvarn-service.")
    os.chmod(top, 0o755)
    subprocess.run([KELVARN_MAP, "build", "-q", "-o", os.path.join(top, "drop")], input=b"192.0.2.0/24\n",
                   check=True, timeout=WAIT)
    with open(os.path.join(top, "block_lists"), "w") as f:
        f.write("drop\n")
    try:
        yield top
    finally:
        shutil.rmtree(top)


# The map's mode, and the log lines of the check at start that follow the map
# directory, configuration and account lines.
@pytest.mark.parametrize("mode,verdict", [
    (0o644, ["{maps}/block_lists:1: drop: ok", "run: configuration check as nobody: ok"]),
    (0o600, ["{maps}/block_lists:1: drop: not readable by nobody",
             "run: warning: configuration check as nobody failed (status 1); "
             "the gate passes over what it cannot read"]),
])
def test_service_checks_the_configuration_as_its_account_at_start(tmp_path, readable_maps, mode, verdict):
    """Every start logs what the gate's account will find; a map it cannot read is a
    warning in the log, and the service serves all the same, as that account."""
    os.chmod(os.path.join(readable_maps, "drop"), mode)
    run, args = service_dir(tmp_path, f"user=nobody\nkelvarn_map={KELVARN_MAP}\nmaps={readable_maps}\n"
                                      "config=block_lists\n")
    assert (run.returncode, run.stderr) == (0, "")
    nobody = pwd.getpwnam("nobody")
    assert run.stdout.splitlines() == [f"map directory: {readable_maps}",
                                       f"configuration: {readable_maps}/block_lists", "as user: nobody",
                                       *(line.format(maps=readable_maps) for line in verdict)]
    at = args.index("-u")
    assert args[at:at + 4] == ["-u", str(nobody.pw_uid), "-g", str(nobody.pw_gid)]
