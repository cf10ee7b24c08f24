"""N connections (default 2,000) of conforming clients (smtplib, curl, swaks and exim as
the sending MTA, 60 at a time) through the gate's pregreet test (-g 1) to exim4 -bs under
tcpserver (the harness of realmta.py): how many were accepted and stored, how many
refused. A measurement, not a CTest case: as root, after make build-tests,

    cd tests && KELVARN=../build/src/kelvarn KELVARN_MAP=../build/tools/kelvarn-map \
        /usr/bin/python3 pregreet_realload.py 2000
"""
import collections
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realmta

N = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
MIX = ["smtplib", "curl", "smtplib", "curl", "swaks", "smtplib", "curl", "smtplib", "curl", "exim"]
t0 = time.monotonic()
with realmta.real_mta() as setting:
    with realmta.gate_server(setting, "127.0.0.1", ("-g", "1"), tcp_options=("-c", "200")) as server:
        def one(i):
            return MIX[i % len(MIX)], realmta.send(MIX[i % len(MIX)], setting, server, "127.0.0.1")
        with ThreadPoolExecutor(60) as pool:
            results = list(pool.map(one, range(N)))
        counts = collections.Counter()
        for client, r in results:
            counts[(client, "accepted" if r["accepted"] else "refused: %s" % r.get("reply"))] += 1
        missing = 0
        time.sleep(2)
        for client, r in results:
            if r["accepted"] and not realmta.stored_with(setting, r["token"]):
                missing += 1
        log = realmta.text_of(server["log"])
print("connections", N, "seconds %.1f" % (time.monotonic() - t0))
for k, v in sorted(counts.items()):
    print(k, v)
print("accepted but not in the Maildir:", missing)
print("gate lines 'talked before the greeting':", log.count("talked before the greeting"))
