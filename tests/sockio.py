"""Reading a gate's replies from a socket in tests, with every wait bounded."""
import select
import time


def receive_at_least(sock, received, length, wait):
    """Reads from sock until received (the bytes already read) holds at least length
    bytes; returns the bytes. Fails when the peer closes or wait seconds pass first."""
    deadline = time.monotonic() + wait
    while len(received) < length:
        left = deadline - time.monotonic()
        assert left > 0, f"waited for {length} bytes, got {received!r}"
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            chunk = sock.recv(4096)
            assert chunk, f"connection closed, got {received!r}"
            received += chunk
    return received


def receive_until_closed(sock, wait):
    """Reads from sock until the peer closes it; returns the bytes. Fails when wait
    seconds pass first."""
    deadline = time.monotonic() + wait
    received = b""
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"the peer did not close within {wait} s, got {received!r}"
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        chunk = sock.recv(4096)
        if not chunk:
            return received
        received += chunk
