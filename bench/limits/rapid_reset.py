#!/usr/bin/env python3
"""Rapid reset over h2c against a running tollwick: open STREAMS chat requests, reset them all
RESET_MS later, repeat ROUNDS times; a fake local model (answering after MODEL_MS, as a real one
takes its time) and a fake upstream count the requests and the connections tollwick makes to
them. Speaks HTTP/2 by hand (prior knowledge, HPACK literals without Huffman), so it needs
nothing beyond Python.

    rapid_reset.py TOLLWICK_PORT MODEL_PORT UPSTREAM_PORT [ROUNDS STREAMS RESET_MS MODEL_MS]

With STREAM=1 in the environment the requests are streaming ones ("stream": true), which
tollwick forwards without asking the model; the fake upstream then answers each with an event
stream of STREAM_EVENTS events STREAM_INTERVAL_MS apart (20 x 50 ms), as a real one takes its
time (its head after STREAM_FIRST_MS, 200 ms, as a real one thinks first), and reports the
most requests it worked on at once; the client samples the sockets tollwick holds toward the
upstream (every 10 ms, from /proc/net/tcp) and reports the most it saw.

When tollwick ends the connection (a GOAWAY, or the end of the stream), the client opens a new
one and goes on with the next round, as an attacker would; it reports how many connections that
took and the error codes of the GOAWAY frames received. Only streams reset on a connection that
had not said GOAWAY yet are counted as reset.

Start tollwick with llm.endpoint http://127.0.0.1:MODEL_PORT/v1/chat/completions and
server.upstream-url http://127.0.0.1:UPSTREAM_PORT first (run_rapid_reset.sh does all of it).
"""
import json
import os
import socket
import struct
import sys
import threading
import time

GOAWAY_CODES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 11: "ENHANCE_YOUR_CALM"}


class Counting:
    """An HTTP/1.1 server that answers each POST after `delay` seconds with `answer`, or, for a
    request whose body asks for a stream, with `events` events `interval` seconds apart."""

    def __init__(self, port, delay, answer, events=0, interval=0.0, first=0.0):
        self.requests = 0
        self.connections = 0
        self.in_flight = 0
        self.max_in_flight = 0
        self.lock = threading.Lock()
        self.delay = delay
        self.answer = answer
        self.events = events
        self.interval = interval
        self.first = first
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4096)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def reply(self, conn, body):
        if b'"stream":true' not in body.replace(b" ", b""):
            time.sleep(self.delay)
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"content-length: %d\r\n\r\n" % len(self.answer) + self.answer)
            return
        time.sleep(self.first)
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     b"transfer-encoding: chunked\r\n\r\n")
        event = b'data: {"choices":[{"delta":{"content":"x"},"index":0}]}\n\n'
        for _ in range(self.events):
            conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
            time.sleep(self.interval)
        done = b"data: [DONE]\n\n"
        conn.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(done), done))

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
                body, data = data[:length], data[length:]
                with self.lock:
                    self.requests += 1
                    self.in_flight += 1
                    self.max_in_flight = max(self.max_in_flight, self.in_flight)
                try:
                    self.reply(conn, body)
                finally:
                    with self.lock:
                        self.in_flight -= 1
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


def sockets_toward(port):
    """Sockets of any process (only tollwick connects there) open toward 127.0.0.1:`port`: an
    inode means a descriptor still holds the socket."""
    held = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port and fields[9] != "0":
                held += 1
    return held


class Sampler:
    """The most sockets toward `port` seen at once, sampled every 10 ms until stopped."""

    def __init__(self, port):
        self.most = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(port,), daemon=True)
        self.thread.start()

    def run(self, port):
        while not self.stopped.wait(0.01):
            self.most = max(self.most, sockets_toward(port))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.most


class Connection:
    """One h2c connection; a thread reads what the server sends and notes its end."""

    def __init__(self, port, goaways):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ended = threading.Event()
        self.goaways = goaways
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b""))
        threading.Thread(target=self.read, daemon=True).start()
        self.next_stream = 1

    def read(self):
        data = b""
        try:
            while True:
                more = self.sock.recv(1 << 16)
                if not more:
                    break
                data += more
                while len(data) >= 9:
                    length = int.from_bytes(data[:3], "big")
                    if len(data) < 9 + length:
                        break
                    kind, payload = data[3], data[9:9 + length]
                    data = data[9 + length:]
                    if kind == 7:  # GOAWAY: the last stream id, then the error code
                        code = int.from_bytes(payload[4:8], "big")
                        self.goaways[code] = self.goaways.get(code, 0) + 1
                        self.ended.set()
        except OSError:
            pass
        self.ended.set()

    def send(self, data):
        try:
            self.sock.sendall(data)
            return not self.ended.is_set()
        except OSError:
            self.ended.set()
            return False

    def close(self):
        self.sock.close()


def main():
    tw_port, model_port, up_port = (int(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    streams = int(sys.argv[5]) if len(sys.argv) > 5 else 50
    reset_ms = float(sys.argv[6]) if len(sys.argv) > 6 else 2.0
    model_ms = float(sys.argv[7]) if len(sys.argv) > 7 else 200.0
    stream_mode = os.environ.get("STREAM", "0") == "1"
    events = int(os.environ.get("STREAM_EVENTS", "20"))
    interval_ms = float(os.environ.get("STREAM_INTERVAL_MS", "50"))
    first_ms = float(os.environ.get("STREAM_FIRST_MS", "200"))
    content = json.dumps({"intent": "EXPLORATION", "confidence": 0.95, "reasoning": "x"})
    reply = json.dumps({"id": "m", "object": "chat.completion", "created": 1, "model": "m",
                        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                     "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})
    model = Counting(model_port, model_ms / 1000.0, reply.encode())
    upstream = Counting(up_port, 0.0, b'{"id":"up"}', events, interval_ms / 1000.0, first_ms / 1000.0)
    sampler = Sampler(up_port)

    request = {"model": "m", "messages": [{"role": "user", "content": "where is main?"}]}
    if stream_mode:
        request["stream"] = True
    body = json.dumps(request).encode()
    block = (literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/v1/chat/completions")
             + literal(":authority", "bench") + literal("content-type", "application/json")
             + literal("content-length", str(len(body))))
    goaways = {}
    conn = Connection(tw_port, goaways)
    connections = 1
    reset = 0
    started = time.time()
    for _ in range(rounds):
        if conn.ended.is_set() or conn.next_stream + 2 * streams > (1 << 31):
            conn.close()
            conn = Connection(tw_port, goaways)
            connections += 1
        ids = []
        out = b""
        for _ in range(streams):
            out += frame(1, 0x4, conn.next_stream, block) + frame(0, 0x1, conn.next_stream, body)
            ids.append(conn.next_stream)
            conn.next_stream += 2
        if not conn.send(out):
            continue
        time.sleep(reset_ms / 1000.0)
        if conn.send(b"".join(frame(3, 0, i, struct.pack(">I", 8)) for i in ids)):
            reset += len(ids)
    elapsed = time.time() - started
    # Let what was sent arrive, and the streams already forwarded run out.
    time.sleep(max(1.0, 3 * model_ms / 1000.0,
                   (first_ms + events * interval_ms) / 1000.0 + 0.5 if stream_mode else 0))
    held = sampler.stop()
    per = max(reset, 1)
    print(f"{rounds * streams} streams sent in {rounds} rounds of {streams} ({elapsed:.2f} s), "
          f"{reset} reset {reset_ms:g} ms after opening, {'streaming' if stream_mode else 'non-streaming'}"
          + ("" if stream_mode else f", model answering after {model_ms:g} ms"))
    print(f"client:      {connections} connections; GOAWAY received: "
          + (", ".join(f"{GOAWAY_CODES.get(c, c)} x{n}" for c, n in sorted(goaways.items())) or "none"))
    print(f"local model: {model.requests} requests ({model.requests / per:.3f} per reset stream), "
          f"{model.connections} connections ({model.connections / per:.3f} per reset stream)")
    print(f"upstream:    {upstream.requests} requests ({upstream.requests / per:.3f} per reset stream), "
          f"{upstream.connections} connections ({upstream.connections / per:.3f} per reset stream), "
          f"at most {upstream.max_in_flight} requests in flight at once")
    print(f"tollwick:    at most {held} sockets held toward the upstream at once")
    conn.close()


if __name__ == "__main__":
    main()
