"""Loopback ports for tests, benchmarks and the demo to hand to the servers they start."""

import random
import socket


def free_port():
    """A loopback port that nothing listens on now (the kernel picks it; another process may still take it)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_entry(count=1):
    """A gateway entry port E, below the kernel's source-port range, such that E .. E+count-1 are all free now
    (the entry and the first count-1 page ports the gateway hands out above it)."""
    for _ in range(200):
        e = random.randint(12000, 32000)
        socks = []
        try:
            for p in range(e, e + count):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return e
        except OSError:
            pass
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free entry port")
