#!/usr/bin/env python3
"""Rapid reset over h2c against a running tollwick: open STREAMS non-streaming chat requests,
reset them all RESET_MS later, repeat ROUNDS times; a fake local model (answering after
MODEL_MS, as a real one takes its time) and a fake upstream count the requests and the
connections tollwick makes to them. Speaks HTTP/2 by hand (prior knowledge, HPACK literals
without Huffman), so it needs nothing beyond Python.

    rapid_reset.py TOLLWICK_PORT MODEL_PORT UPSTREAM_PORT [ROUNDS STREAMS RESET_MS MODEL_MS]

Start tollwick with llm.endpoint http://127.0.0.1:MODEL_PORT/v1/chat/completions and
server.upstream-url http://127.0.0.1:UPSTREAM_PORT first (run_rapid_reset.sh does all of it).
"""
import json
import socket
import struct
import sys
import threading
import time


class Counting:
    """An HTTP/1.1 server that answers each POST after `delay` seconds with `answer`."""

    def __init__(self, port, delay, answer):
        self.requests = 0
        self.connections = 0
        self.lock = threading.Lock()
        self.delay = delay
        self.answer = answer
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(1024)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, data = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                while len(data) < length:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                data = data[length:]
                with self.lock:
                    self.requests += 1
                time.sleep(self.delay)
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"content-length: %d\r\n\r\n" % len(self.answer) + self.answer)
        except OSError:
            pass
        finally:
            conn.close()


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def drain(sock):
    try:
        while sock.recv(1 << 16):
            pass
    except OSError:
        pass


def main():
    tw_port, model_port, up_port = (int(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    streams = int(sys.argv[5]) if len(sys.argv) > 5 else 50
    reset_ms = float(sys.argv[6]) if len(sys.argv) > 6 else 2.0
    model_ms = float(sys.argv[7]) if len(sys.argv) > 7 else 200.0
    content = json.dumps({"intent": "EXPLORATION", "confidence": 0.95, "reasoning": "x"})
    reply = json.dumps({"id": "m", "object": "chat.completion", "created": 1, "model": "m",
                        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                     "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})
    model = Counting(model_port, model_ms / 1000.0, reply.encode())
    upstream = Counting(up_port, 0.0, b'{"id":"up"}')

    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "where is main?"}]}).encode()
    sock = socket.create_connection(("127.0.0.1", tw_port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b""))
    threading.Thread(target=drain, args=(sock,), daemon=True).start()
    block = (literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/v1/chat/completions")
             + literal(":authority", "bench") + literal("content-type", "application/json")
             + literal("content-length", str(len(body))))
    stream = 1
    started = time.time()
    for _ in range(rounds):
        ids = []
        out = b""
        for _ in range(streams):
            out += frame(1, 0x4, stream, block) + frame(0, 0x1, stream, body)
            ids.append(stream)
            stream += 2
        sock.sendall(out)
        time.sleep(reset_ms / 1000.0)
        sock.sendall(b"".join(frame(3, 0, i, struct.pack(">I", 8)) for i in ids))
    elapsed = time.time() - started
    time.sleep(max(1.0, 3 * model_ms / 1000.0))  # let what was sent arrive
    total = rounds * streams
    print(f"{total} streams reset {reset_ms:g} ms after opening ({rounds} rounds of {streams}, "
          f"{elapsed:.2f} s), model answering after {model_ms:g} ms")
    print(f"local model: {model.requests} requests ({model.requests / total:.3f} per reset stream), "
          f"{model.connections} connections ({model.connections / total:.3f} per reset stream)")
    print(f"upstream:    {upstream.requests} requests ({upstream.requests / total:.3f} per reset stream), "
          f"{upstream.connections} connections ({upstream.connections / total:.3f} per reset stream)")
    sock.close()


if __name__ == "__main__":
    main()
