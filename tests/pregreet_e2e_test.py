"""The pregreet test (-g) in front of real servers, with real clients.

Debian's exim4 runs as `exim4 -bs` behind the gate under tcpserver, as Debian-exim (see
realmta.py), and examples/smtp-sink, the demonstration server, behind another. Every
conforming client (swaks, Python's smtplib, curl, exim as the sending MTA) waits for
the whole greeting and delivers through -g over IPv4 and ::1; a raw client that talks
before the greeting ends (at once, or after the 220- line) gets the block-list reply
and is logged; one that hangs up in the wait leaves no process and no error behind.
"""
import os
import re
import select
import socket
import time

import pytest

from conftest import ACK, BYE, GREETING, refusal
from e2e_test import gate_command, setting, stored, swaks, tcpserver
from realmta import CLIENTS, delivered, exim_log, gate_lines, gate_server, mta, send, server_log

assert setting and mta  # fixtures, used by name below

WAIT = 30
WAITMSG = b"220-kelvarn\r\n"
# tcpserver's address, the gate's options for it, a clean client's source address
ROUTES = {"IPv4": ("127.0.0.1", (), "127.0.0.1"), "IPv6": ("::1", ("-6",), "::1")}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("client", CLIENTS)
def test_conforming_client_delivers_through_the_test(mta, client, route):
    host, options, source = ROUTES[route]
    with gate_server(mta, host, (*options, "-L", "-g", "1")) as server:
        result = send(client, mta, server, source)
        messages = delivered(mta, result)
        lines = gate_lines(server)
    assert result["accepted"] and result["reply"] is None, result["transcript"]
    assert len(messages) == 1, result["transcript"]
    assert lines == [source, f"verdict pass reason=clean ip={source}"]


def test_conforming_client_delivers_to_the_demonstration_server(setting):
    with tcpserver(setting["tmp"], gate_command(setting, "-L", "-g", "1")) as server:
        status, transcript = swaks(server, "127.0.0.1", "through -g")
        pid = server.only_pid("127.0.0.1")
        assert server.end_status(pid) == 0
    assert status == 0, transcript
    # The gate's line, then the real server's own greeting, completing one reply.
    assert re.search(r"^<-  220-kelvarn\n<-  220 \S+ smtp-sink", transcript, re.M), transcript
    assert len(stored(setting["maildir"])) == 1
    assert server.gate_lines(pid) == ["127.0.0.1", "verdict pass reason=clean ip=127.0.0.1"]


def receive(sock, want):
    """Reads from sock as many bytes as want holds; they must be want."""
    got = b""
    while len(got) < len(want):
        ready, _, _ = select.select([sock], [], [], WAIT)
        assert ready, f"nothing more after {got!r}"
        piece = sock.recv(len(want) - len(got))
        assert piece, f"closed after {got!r}"
        got += piece
    assert got == want
    return got


def connection_pids(server, remote):
    return [int(p) for p in re.findall(rf"^tcpserver: pid (\d+) from {re.escape(remote)}$",
                                       server_log(server), re.M)]


def ended(server, pid):
    """The exit status tcpserver logged for the connection's process pid, waiting for it."""
    pattern = re.compile(rf"^tcpserver: end {pid} status (\d+)$", re.M)
    deadline = time.monotonic() + WAIT
    while True:
        found = pattern.search(server_log(server))
        if found:
            return int(found.group(1))
        assert time.monotonic() < deadline, server_log(server)
        time.sleep(0.05)


@pytest.mark.parametrize("at_once", [True, False], ids=["at once", "after the 220- line"])
@pytest.mark.parametrize("route", ROUTES)
def test_pregreeter_gets_the_block_list_reply(mta, route, at_once):
    host, options, source = ROUTES[route]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with gate_server(mta, host, (*options, "-L", "-g", "30")) as server:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT)
            sock.connect((host, server["port"]))
            if at_once:
                sock.sendall(b"EHLO early.example\r\n")
            receive(sock, WAITMSG)
            if not at_once:
                sock.sendall(b"EHLO early.example\r\n")
            receive(sock, GREETING + ACK)
            sock.sendall(b"MAIL FROM:<a@example.org>\r\nRCPT TO:<postmaster@example.net>\r\n")
            receive(sock, ACK + refusal(source))
            sock.sendall(b"QUIT\r\n")
            receive(sock, BYE)
        (pid,) = connection_pids(server, source)
        assert ended(server, pid) == 0
        lines = gate_lines(server)
    assert lines == [source, "talked before the greeting", f"verdict refuse reason=pregreet ip={source}",
                     "smtp cmd=MAIL arg=FROM:<a@example.org>",
                     "smtp cmd=RCPT arg=TO:<postmaster@example.net>",
                     "smtp-end end=quit mail=1 rcpt=1 commands=4"]
    assert exim_log(mta) == "", "exim ran for a pregreeter"


@pytest.mark.parametrize("route", ROUTES)
def test_hang_up_in_the_wait_leaves_nothing_behind(mta, route):
    host, options, source = ROUTES[route]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with gate_server(mta, host, (*options, "-g", "30")) as server:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT)
            sock.connect((host, server["port"]))
            receive(sock, WAITMSG)
        (pid,) = connection_pids(server, source)
        # The gate ends at once, with status 0 and no line beyond the address.
        assert ended(server, pid) == 0
        assert not os.path.exists(f"/proc/{pid}")
        lines = gate_lines(server)
    assert lines == [source]
    assert exim_log(mta) == ""
