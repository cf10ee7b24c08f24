"""Checks of the deployment examples that cannot run as services here.

The systemd units are verified by systemd-analyze where it is installed. The
bridges that copy the client's address into TCPREMOTEIP (the systemd unit's
ExecStart and the xinetd entry with its wrapper) are run as they are written,
with the installed paths replaced by the built gate and a test map directory.
The shell scripts must parse. ($KELVARN and $KELVARN_MAP name the binaries.)
"""
import os
import re
import shlex
import shutil
import subprocess

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(TOP, "examples")
KELVARN = os.environ.get("KELVARN", "")
KELVARN_MAP = os.environ.get("KELVARN_MAP", "")
for path, name in ((KELVARN, "KELVARN"), (KELVARN_MAP, "KELVARN_MAP")):
    if not os.path.isfile(path):
        pytest.exit(f"{name} must name the built binary", returncode=2)

WAIT = 30
LISTED = "192.0.2.7"
CLEAN = "198.51.100.1"

SHELL_SCRIPTS = [
    "demo",
    "service/kelvarn/run",
    "service/kelvarn/log/run",
    "xinetd/kelvarn-xinetd",
]


@pytest.mark.parametrize("script", SHELL_SCRIPTS)
def test_shell_script_parses(script):
    path = os.path.join(EXAMPLES, script)
    assert os.access(path, os.X_OK), f"{script} is not executable"
    result = subprocess.run(["sh", "-n", path], capture_output=True, timeout=WAIT)
    assert (result.returncode, result.stderr) == (0, b"")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_units_verify(tmp_path):
    units = ["kelvarn.socket", "kelvarn@.service"]
    for unit in units:
        shutil.copy(os.path.join(EXAMPLES, "systemd", unit), tmp_path / unit)
    result = subprocess.run(
        ["systemd-analyze", "verify", *units], cwd=tmp_path, capture_output=True, text=True, timeout=WAIT
    )
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_systemd_socket_accepts_per_connection_on_ipv4():
    with open(os.path.join(EXAMPLES, "systemd", "kelvarn.socket")) as f:
        socket_unit = f.read()
    assert re.search(r"^Accept=yes$", socket_unit, re.M)
    # A dual-stack socket would name IPv4 clients by IPv4-mapped addresses,
    # which the gate cannot look up.
    assert re.search(r"^ListenStream=0\.0\.0\.0:25$", socket_unit, re.M)


@pytest.fixture
def installed(tmp_path):
    """Replacements for the paths the examples name: the built gate, a map
    directory listing 192.0.2.0/24, and a child that reports TCPREMOTEIP."""
    maps = tmp_path / "maps"
    maps.mkdir()
    (tmp_path / "list").write_text("192.0.2.0/24\n")
    subprocess.run([KELVARN_MAP, "build", "-o", str(maps / "local"), str(tmp_path / "list")], check=True,
                   timeout=WAIT)
    (maps / "block_lists").write_text("local\n")
    child = tmp_path / "smtpd"
    child.write_text('#!/bin/sh\necho "child: TCPREMOTEIP=$TCPREMOTEIP"\n')
    child.chmod(0o755)
    wrapper = tmp_path / "kelvarn-xinetd"
    paths = {
        "/usr/local/bin/kelvarn-xinetd": str(wrapper),
        "/usr/local/bin/kelvarn": KELVARN,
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


BRIDGES = {
    "systemd": (systemd_command, "REMOTE_ADDR"),
    "xinetd": (xinetd_command, "REMOTE_HOST"),
}


@pytest.mark.parametrize("bridge", BRIDGES.keys())
def test_bridge_hands_the_launchers_address_to_the_gate(installed, bridge):
    command_of, variable = BRIDGES[bridge]
    command = command_of(installed)
    dialogue = b"EHLO client.example\r\nRCPT TO:<postmaster@example.net>\r\nQUIT\r\n"
    outcomes = {}
    for remote in (LISTED, CLEAN):
        env = {"PATH": "/usr/bin:/bin", variable: remote}
        outcomes[remote] = subprocess.run(command, input=dialogue, env=env, capture_output=True, timeout=WAIT)
    listed, clean = outcomes[LISTED], outcomes[CLEAN]
    assert listed.returncode == 0
    assert listed.stdout == (
        b"220 kelvarn\r\n250 kelvarn\r\n553 your IP (192.0.2.7) is on our block list\r\n221 kelvarn\r\n"
    )
    assert re.fullmatch(rb"kelvarn\[\d+\]: 192\.0\.2\.7\nkelvarn\[\d+\]: found on list local\n", listed.stderr)
    assert (clean.returncode, clean.stdout) == (0, f"child: TCPREMOTEIP={CLEAN}\n".encode())
    assert re.fullmatch(rb"kelvarn\[\d+\]: 198\.51\.100\.1\n", clean.stderr)
