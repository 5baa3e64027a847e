#!/usr/bin/env python3
"""Holds many idle keep-alive connections to one HTTP/1.1 server, for bench/run.sh.

Usage: idle_conns.py HOST PORT COUNT

Each connection is opened and made to carry one GET /api/health, so that the server holds it as
an idle keep-alive connection (past its first request) rather than as one still waiting for a
request. Then prints "ready OPENED ANSWERED" and waits for a line on standard input; on that
line it counts the connections the server has not closed, prints "open N" and exits (closing
them all).
"""
import errno
import socket
import sys

REQUEST = b"GET /api/health HTTP/1.1\r\nHost: bench\r\n\r\n"
# Opened and asked in batches: all at once would overflow the server's accept queue and time
# connections out in SYN retries, which would measure the kernel rather than the server.
BATCH = 256


def read_answer(sock):
    """Reads one answer with a Content-Length body; True when it is a 200."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def still_open(sock):
    # A socket with a timeout waits for readability before any recv, flags or not.
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    socks, answered = [], 0
    for start in range(0, count, BATCH):
        batch = []
        for _ in range(min(BATCH, count - start)):
            try:
                s = socket.create_connection((host, port), timeout=10)
                s.sendall(REQUEST)
                batch.append(s)
            except OSError as e:
                print(f"connect: {errno.errorcode.get(e.errno, e)}", file=sys.stderr)
        for s in batch:
            try:
                answered += read_answer(s)
            except OSError:
                pass
        socks += batch
    print(f"ready {len(socks)} {answered}", flush=True)
    sys.stdin.readline()
    print(f"open {sum(still_open(s) for s in socks)}", flush=True)


if __name__ == "__main__":
    main()
