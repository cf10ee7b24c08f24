"""Starting and stopping tcpserver for the tests and the load script: on a free port
of a local address, in a session of its own, so that stopping it also stops every
connection's process it started."""
import contextlib
import os
import select
import shutil
import signal
import subprocess


def start_tcpserver(command, log_path, options=(), wait=30, env=None, cwd=None,
                    host="127.0.0.1"):
    """Starts tcpserver -1 -v -R -H -l localhost with options on host and a free port,
    running command for each connection; its log goes to log_path. Returns the process
    and the port; raises RuntimeError, after stopping it, when it reports no port
    within wait seconds."""
    # tcpserver from the caller's PATH, also when env gives the connections another.
    tcpserver = shutil.which("tcpserver") or "tcpserver"
    args = [tcpserver, "-1", "-v", "-R", "-H", "-l", "localhost", *options,
            host, "0", *command]
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=log, env=env, cwd=cwd, start_new_session=True)
    ready, _, _ = select.select([proc.stdout], [], [], wait)
    line = proc.stdout.readline() if ready else b""
    if not line.strip().isdigit():
        stop_group(proc, wait)
        with open(log_path, errors="replace") as f:
            raise RuntimeError("tcpserver did not report its port:\n" + f.read())
    return proc, int(line)


def stop_group(proc, wait=30):
    """Stops a process started in a session of its own (tcpserver, svscan) and
    everything it started: a SIGTERM, at most wait seconds for the process to end,
    then a SIGKILL for whatever of the group is left. Answers whether the process
    ended on the SIGTERM."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    ended = True
    try:
        proc.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        ended = False
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=wait)
        if proc.stdout is not None:
            proc.stdout.close()
    return ended
