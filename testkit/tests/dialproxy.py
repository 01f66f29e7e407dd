#!/usr/bin/python3
"""Reaches a peer machine's SSH service through the local daemon's control socket: sends "dial NAME", expects
exactly "ok\\n", optionally sends the "VEL-APP <app>\\r\\n" preface, then relays raw bytes.

  dialproxy.py SOCK NAME [APP]            relays standard input and output (an ssh ProxyCommand)
  dialproxy.py --listen SOCK NAME [APP]   accepts on a loopback TCP port, printed as the first line of standard
                                          output, and relays every connection through a dial of its own

Exits 255 when the dial is refused (the daemon's "error ..." line goes to standard error).
"""
import os
import socket
import sys
import threading


def dial(sock_path, name, app):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.sendall(("dial %s\n" % name).encode())
    line = b""
    while not line.endswith(b"\n") and len(line) < 1024:
        b = s.recv(1)
        if not b:
            break
        line += b
    if line != b"ok\n":
        s.close()
        raise ConnectionError(line.decode("utf-8", "replace").strip() or "no answer")
    if app:
        s.sendall(("VEL-APP %s\r\n" % app).encode())
    return s


def pump(read, write, done):
    try:
        while True:
            b = read(65536)
            if not b:
                break
            write(b)
    except OSError:
        pass
    done()


def relay_stdio(s):
    def stdin_done():
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def write_out(b):
        while b:
            n = os.write(1, b)
            b = b[n:]

    threading.Thread(target=pump, args=(lambda n: os.read(0, n), s.sendall, stdin_done), daemon=True).start()
    pump(s.recv, write_out, lambda: None)


def relay_sockets(a, b):
    def half_close(x):
        def done():
            try:
                x.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        return done

    t = threading.Thread(target=pump, args=(a.recv, b.sendall, half_close(b)), daemon=True)
    t.start()
    pump(b.recv, a.sendall, half_close(a))
    t.join()
    a.close()
    b.close()


def main(argv):
    listen = argv[:1] == ["--listen"]
    if listen:
        argv = argv[1:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    sock_path, name, app = argv[0], argv[1], argv[2] if len(argv) > 2 else ""
    if not listen:
        try:
            s = dial(sock_path, name, app)
        except (OSError, ConnectionError) as e:
            print("dialproxy: %s" % e, file=sys.stderr)
            return 255
        relay_stdio(s)
        return 0
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(128)
    print(ls.getsockname()[1], flush=True)

    def serve(c):
        try:
            s = dial(sock_path, name, app)
        except (OSError, ConnectionError) as e:
            print("dialproxy: %s" % e, file=sys.stderr, flush=True)
            c.close()
            return
        relay_sockets(c, s)

    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
