"""What the Python tests share: the programs under test, which CTest names in the
environment, and the gate's fixed dialogue replies. Test files import these names
(from conftest import ...); this directory is on the module path of every test."""
import os
import shutil
import subprocess

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The one line that a successful kelvarn-map build writes on standard error.
BUILD_SUMMARY = (rb"kelvarn-map: [^\n]+: \d+ lines read, \d+ entries, \d+ exclusions, "
                 rb"\d+ skipped, \d+ listed addresses, (\d+ listed IPv6 addresses, )?"
                 rb"(\d+ IPv4-mapped entr(y that never matches|ies that never match), )?\d+ bytes\n")


def built(variable, what="the built binary"):
    """The program that the environment variable names; the run stops when it does not
    name a file."""
    path = os.environ.get(variable, "")
    if not os.path.isfile(path):
        pytest.exit(f"{variable} must name {what}", returncode=2)
    return os.path.abspath(path)


@pytest.fixture(scope="module")
def strace():
    """The path of strace; the test is skipped where it is missing or cannot trace."""
    path = shutil.which("strace")
    if path is None:
        pytest.skip("strace is not installed (scripts/install-deps test)")
    if subprocess.run([path, "-o", os.devnull, "/bin/true"]).returncode != 0:
        pytest.skip("strace cannot trace processes here")
    return path


# The replies of the refusal dialogue, as the client receives them.
GREETING = b"220 kelvarn\r\n"
ACK = b"250 kelvarn\r\n"
BYE = b"221 kelvarn\r\n"


def refusal_text(remote, code="553"):
    """The refusal line for the client at remote, without its line end."""
    return f"{code} your IP ({remote}) is on our block list"


def refusal(remote, code="553"):
    """The refusal line for the client at remote, as the client receives it."""
    return refusal_text(remote, code).encode() + b"\r\n"
