#!/usr/bin/env python3
"""A fake upstream that answers every POST with one huge non-streaming body, as fast as the
reader takes it: chunked (no length told) or with a content-length. Prints, per request, how
many body bytes it managed to send before the reader closed.

    big_upstream.py PORT SIZE_BYTES chunked|declared
"""
import socket
import sys
import threading

PIECE = 1 << 20


def serve(conn, size, mode):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            more = conn.recv(65536)
            if not more:
                return
            rest += more
        if mode == "chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"transfer-encoding: chunked\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"content-length: %d\r\n\r\n" % size)
        piece = b"x" * PIECE
        framed = b"%x\r\n" % PIECE + piece + b"\r\n"
        sent = 0
        try:
            while sent < size:
                conn.sendall(framed if mode == "chunked" else piece)
                sent += PIECE
            if mode == "chunked":
                conn.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        print(f"upstream: {mode} body, {sent} of {size} bytes sent", flush=True)


def main():
    port, size, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(64)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, size, mode), daemon=True).start()


if __name__ == "__main__":
    main()
