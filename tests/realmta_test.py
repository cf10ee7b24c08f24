"""The gate in front of a real mail server, with real clients.

Debian's exim4 runs as `exim4 -bs` behind the gate under tcpserver, as its own account
(see realmta.py for the setting). Each client (swaks, Python's smtplib, curl, and exim
as the sending MTA) sends one message over IPv4 and over IPv6 (::1): from a clean
address it reaches exim's Maildir, and exim sees the client's own address on the
socket the gate handed on; from a listed address it gets the gate's refusal and exim
never runs, unless the gate only logs (-l). The map demo lists 127.0.0.2 (a client
binds its source to it); ::1 is clean with the configuration block_lists and listed
with block_lists6.
"""
import re

import pytest

from conftest import refusal_text
from realmta import (CLIENTS, SENDER, delivered, exim_log, gate_lines, gate_server, mta,  # noqa: F401
                     send, server_log, stored_with)

# How a client reaches the gate: its source address, tcpserver's address and the gate's
# options, for a listed client (the configuration that lists it, and its map).
ROUTES = {
    "IPv4": {"host": "127.0.0.1", "options": (), "listed": ("127.0.0.2", "block_lists", "demo")},
    "IPv6": {"host": "::1", "options": ("-6",), "listed": ("::1", "block_lists6", "local6")},
}

# Clients that the gate hands on to exim: (route, source, configuration, the gate's
# options after the route's own, its log lines). In log-only mode (-l) a listed client
# goes through too, and the gate logs the list.
PASSING = {
    "IPv4 clean": ("IPv4", "127.0.0.1", "block_lists", (), ["127.0.0.1"]),
    "IPv6 clean": ("IPv6", "::1", "block_lists", (), ["::1"]),
    "IPv4 listed, log only": ("IPv4", "127.0.0.2", "block_lists", ("-l",),
                              ["127.0.0.2", "found on list demo"]),
    "IPv6 listed, log only": ("IPv6", "::1", "block_lists6", ("-l",),
                              ["::1", "found on list local6"]),
}


@pytest.mark.parametrize("case", PASSING)
@pytest.mark.parametrize("client", CLIENTS)
def test_client_delivers_through_exim(mta, client, case):
    route, source, config, options, lines = PASSING[case]
    how = ROUTES[route]
    with gate_server(mta, how["host"], (*how["options"], *options), config) as server:
        result = send(client, mta, server, source)
        messages = delivered(mta, result)
        log = server_log(server)
    assert result["accepted"] and result["reply"] is None, result["transcript"]
    assert len(messages) == 1, result["transcript"]
    # exim took the client's address from the socket the gate handed on, and put it in
    # its Received line.
    received = re.search(rb"^Received: from \[([0-9a-f.:]+)\] [^\n]*\n\s+by mx\.kelvarn\.test ",
                         messages[0], re.M)
    assert received and received.group(1) == source.encode(), messages[0]
    assert re.search(rf"<= {re.escape(SENDER)} H=.*\[{re.escape(source)}\]", exim_log(mta)), exim_log(mta)
    assert gate_lines(server) == lines, log


@pytest.mark.parametrize("gate_options, code", [((), 553), (("-r",), 451)])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("client", CLIENTS)
def test_listed_client_gets_the_refusal(mta, client, route, gate_options, code):
    how = ROUTES[route]
    source, config, listing = how["listed"]
    with gate_server(mta, how["host"], (*how["options"], *gate_options), config) as server:
        result = send(client, mta, server, source)
        log = server_log(server)
    assert not result["accepted"], result["transcript"]
    # The reply at the first command the gate refuses: RCPT, or for smtplib, which
    # writes its commands in lower case, its ehlo.
    assert result["reply"] == refusal_text(source, code), result["transcript"]
    if client == "exim":
        # The sending MTA gives up on the permanent refusal and retries the temporary one.
        assert result["verdict"] == ("bounced" if code == 553 else "deferred"), result["transcript"]
    assert stored_with(mta, result["token"]) == []
    assert exim_log(mta) == "", "exim ran for a refused client"
    assert gate_lines(server) == [source, f"found on list {listing}"], log

