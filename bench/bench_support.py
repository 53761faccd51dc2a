"""Helpers the benchmarks share: a free loopback port and the wait for a
listener to accept."""

import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, timeout=10.0, interval=0.02):
    """True once a connection to `port` succeeds within `timeout` seconds;
    tries again every `interval` seconds (0: at once, for timing a start)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(interval)
    return False


def content_length(head):
    """The Content-Length of an HTTP message's head, 0 when it has none."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0
