"""The gate's -L lines and -e variable in the real setting: tcpserver with per-client
rules compiled by tcprules, swaks as the client, and examples/smtp-sink as the real
server behind a probe that records the environment it is given; then Debian's exim4
behind the gate (realmta.py), adding a header from KELVARNLISTED.
The binaries come from $KELVARN and $KELVARN_MAP.
"""
import json
import os
import re

import pytest

from e2e_test import (CLEAN, LISTED, OTHER, PROBE, RCPT, SENDER, SINK, SWAKS_RCPT_REFUSED,
                      gate_command, setting, stored, swaks, tcpserver)
from conftest import refusal_text
from realmta import (build_map, compile_rules, delivered, gate_lines, gate_server, real_mta, send,
                     write_config)

assert setting  # the fixture, used by name below

ENVELOPE = [f"smtp cmd=MAIL arg=FROM:<{SENDER}>", f"smtp cmd=RCPT arg=TO:<{RCPT}>",
            "smtp-end end=quit mail=1 rcpt=1 commands=4"]

# rules, client, gate options, delivered?, the gate's log lines after the client's
# address, KELVARNLISTED as the real server saw it (None: not set)
CASES = {
    "a rule lets a listed client through": (
        f'{LISTED}:allow,RZIDERUZ=""\n:allow\n', LISTED, ("-e",), True,
        [f"verdict pass reason=rule ip={LISTED}"], None),
    "a rule refuses a clean client": (
        f'{CLEAN}:allow,RZIDERUZ="local rule"\n:allow\n', CLEAN, ("-e",), False,
        [f"verdict refuse reason=rule ip={CLEAN}", *ENVELOPE], None),
    "log-only: the rule's refusal is handed on and named": (
        f'{CLEAN}:allow,RZIDERUZ="local rule"\n:allow\n', CLEAN, ("-l", "-e"), True,
        [f"verdict would-refuse reason=rule ip={CLEAN}"], "rule"),
    "log-only: a listed client is handed on with its list": (
        f'{OTHER}:allow,RZIDERUZ=""\n:allow\n', LISTED, ("-l", "-e"), True,
        ["found on list demo", f"verdict would-refuse reason=list ip={LISTED} lists=demo"], "demo"),
    "enforcing: a listed client is refused with its envelope logged": (
        ":allow\n", LISTED, ("-e",), False,
        ["found on list demo", f"verdict refuse reason=list ip={LISTED} lists=demo", *ENVELOPE], None),
    "a clean client passes; a value set by the rules is not passed on": (
        f'{CLEAN}:allow,KELVARNLISTED="forged"\n:allow\n', CLEAN, ("-l", "-e"), True,
        [f"verdict pass reason=clean ip={CLEAN}"], None),
}


@pytest.mark.parametrize("case", CASES.keys())
def test_verdict_under_tcpserver_and_tcprules(setting, case):
    rules, source, options, delivered, lines, listed = CASES[case]
    tmp = setting["tmp"]
    probe, record, maildir = tmp / "probe.py", tmp / "record.json", setting["maildir"]
    probe.write_text(PROBE)
    child = ["/usr/bin/python3", str(probe), str(record), "/usr/bin/python3", SINK, str(maildir)]
    with tcpserver(tmp, gate_command(setting, "-L", *options, child=child), rules=rules) as server:
        status, transcript = swaks(server, source, case)
        pid = server.only_pid(source)
        assert server.end_status(pid) == 0
    assert server.gate_lines(pid) == [source, *lines]
    if delivered:
        assert status == 0, transcript
        assert len(stored(maildir)) == 1
        env = json.loads(record.read_text())["env"]
        seen = [e.split("=", 1)[1] for e in env if e.startswith("KELVARNLISTED=")]
        assert seen == ([] if listed is None else [listed])
    else:
        assert status == SWAKS_RCPT_REFUSED, transcript
        assert f"<** {refusal_text(source)}" in transcript
        assert not record.exists() and stored(maildir) == []


# exim behind the gate marks the mail that would have been refused, as the manual shows:
# it keeps KELVARNLISTED from its environment and its DATA ACL adds a header from it.
EXIM_ACL = """\
  warn
    condition  = ${env{KELVARNLISTED}{true}{false}}
    add_header = X-Kelvarn-Listed: ${env{KELVARNLISTED}{$value}{}}
"""

# tcpserver's address, the client's, the configuration, the gate's options after -L,
# the header exim added (None: none), the verdict line, and optionally tcprules lines
# and a KELVARNLISTED in tcpserver's environment (as a site's rules could set)
EXIM_CASES = {
    "IPv4 listed, log-only": ("127.0.0.1", "127.0.0.2", "block_lists", ("-l", "-e"), "demo",
                              "verdict would-refuse reason=list ip=127.0.0.2 lists=demo"),
    "IPv6 listed, log-only": ("::1", "::1", "block_lists6", ("-6", "-l", "-e"), "local6",
                              "verdict would-refuse reason=list ip=::1 lists=local6"),
    "clean": ("127.0.0.1", "127.0.0.1", "block_lists", ("-l", "-e"), None,
              "verdict pass reason=clean ip=127.0.0.1"),
    "listed, log-only without -e": ("127.0.0.1", "127.0.0.2", "block_lists", ("-l",), None,
                                    "verdict would-refuse reason=list ip=127.0.0.2 lists=demo"),
    "two maps list it: both, in the configuration's order": (
        "127.0.0.1", "127.0.0.2", "two", ("-l", "-e"), "local4,demo",
        "verdict would-refuse reason=list ip=127.0.0.2 lists=local4,demo"),
    "a map name's comma and space written as \\xNN": (
        "127.0.0.1", "127.0.0.2", "odd", ("-l", "-e"), r"a\x2cb\x20c",
        r"verdict would-refuse reason=list ip=127.0.0.2 lists=a\x2cb\x20c"),
    "log-only: a rule's refusal": (
        "127.0.0.1", "127.0.0.1", "block_lists", ("-l", "-e"), "rule",
        "verdict would-refuse reason=rule ip=127.0.0.1", '127.0.0.1:allow,RZIDERUZ="local rule"\n'),
    "a rule's pass: the super-server's value taken out": (
        "127.0.0.1", "127.0.0.2", "block_lists", ("-l", "-e"), None,
        "verdict pass reason=rule ip=127.0.0.2", '127.0.0.2:allow,RZIDERUZ=""\n', "forged"),
    "clean, enforcing: the super-server's value taken out": (
        "::1", "::1", "block_lists", ("-6", "-e"), None, "verdict pass reason=clean ip=::1",
        None, "forged"),
    "listed, log-only without -e: the super-server's value handed on": (
        "127.0.0.1", "127.0.0.2", "block_lists", ("-l",), "forged",
        "verdict would-refuse reason=list ip=127.0.0.2 lists=demo", None, "forged"),
}


@pytest.mark.parametrize("case", EXIM_CASES.keys())
def test_exim_adds_a_header_from_kelvarnlisted(case):
    host, source, config, options, header, verdict, *more = EXIM_CASES[case]
    rules, upstream = (*more, None, None)[:2]
    env = None if upstream is None else {**os.environ, "KELVARNLISTED": upstream}
    with real_mta(data_acl=EXIM_ACL, keep_environment="KELVARNLISTED") as mta:
        build_map(mta["maps"], "local4", "127.0.0.2\n")
        build_map(mta["maps"], "a,b c", "127.0.0.2\n")
        write_config(mta["maps"], "two", "local4\ndemo\n")
        write_config(mta["maps"], "odd", "a,b c\n")
        tcp_options = () if rules is None else compile_rules(mta, rules + ":allow\n")
        with gate_server(mta, host, ("-L", *options), config, tcp_options, env=env) as server:
            result = send("swaks", mta, server, source)
            messages = delivered(mta, result)
            lines = gate_lines(server)
    assert result["accepted"], result["transcript"]
    assert len(messages) == 1, result["transcript"]
    added = re.findall(rb"^X-Kelvarn-Listed: (.*)$", messages[0], re.M)
    assert added == ([] if header is None else [header.encode()]), messages[0]
    assert lines[-1] == verdict
