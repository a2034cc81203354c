#!/usr/bin/env python3
"""The built binary as an operator runs it, against a fake upstream and a fake local model:

- /metrics (server.metrics: true) after a known mix of requests, parsed with the Prometheus
  client library's own parser, every count checked; off by default (404).
- The graceful stop (server.shutdown-grace-secs): a stream in flight finishes after SIGTERM,
  idle connections are closed at once (HTTP/1.1; h2c after a GOAWAY notice, a PING and the
  final GOAWAY), nothing new is accepted, the exit status is 0; a stream an h2c client opens
  right after the notice is served; a stream that outlives the grace is cut and counted in the
  last line, and so is one still running at a second signal; without a grace the signal ends
  the process at once.
- The threads: server.worker-threads serving threads beside the one start-up thread, bound to
  CPUs with server.cpu-affinity.

    operations_test.py --binary build/test/tollwick
"""

import argparse
import http.client
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from prometheus_client.parser import text_string_to_metric_families

BINARY: Path
VERSION: str

# Markers in the last user message that make the fakes misbehave.
UPSTREAM_401 = "upstream-401"
UPSTREAM_500 = "upstream-500"
MODEL_DROP = "model-drop"  # the model closes the connection without an answer
MODEL_500 = "model-500"
MODEL_GARBAGE = "model-garbage"  # a 200 answer that is no chat completion
SLOW = re.compile(r"slow-(\d+)x(\d+)ms")  # a stream of N events, one every M milliseconds

EVENT = b'data: {"choices":[{"delta":{"content":"x"},"index":0}]}\n\n'
DONE = b"data: [DONE]\n\n"
COMPLETION = json.dumps(
    {
        "id": "up-1",
        "object": "chat.completion",
        "created": 1,
        "model": "gpt-test",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    },
    separators=(",", ":"),
).encode()
ERROR_BODY = b'{"error":{"message":"no"}}'


def model_reply(content):
    return json.dumps(
        {
            "id": "m-1",
            "object": "chat.completion",
            "created": 1,
            "model": "tiny",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }
    ).encode()


class Fakes:
    """One threaded HTTP/1.1 server: the upstream at /v1/chat/completions, the local model at
    /model. The model names SHELL for "list the", EXPLORATION for anything else."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, content_type, body):
                self.send_response(status)
                self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", "0")))
                request = json.loads(body)
                text = request["messages"][-1]["content"]
                if self.path == "/model":
                    self.model(text)
                else:
                    self.upstream(request, text)

            def model(self, text):
                if MODEL_DROP in text:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                elif MODEL_500 in text:
                    self.answer(500, "text/plain", b"down")
                elif MODEL_GARBAGE in text:
                    self.answer(200, "application/json", b"not json")
                else:
                    intent = "SHELL" if "list the" in text else "EXPLORATION"
                    reply = json.dumps({"intent": intent, "confidence": 0.95, "reasoning": "test"})
                    self.answer(200, "application/json", model_reply(reply))

            def upstream(self, request, text):
                if UPSTREAM_401 in text:
                    return self.answer(401, "application/json", ERROR_BODY)
                if UPSTREAM_500 in text:
                    return self.answer(500, "application/json", ERROR_BODY)
                if not request.get("stream"):
                    return self.answer(200, "application/json", COMPLETION)
                slow = SLOW.search(text)
                events, interval = (int(slow.group(1)), int(slow.group(2)) / 1000) if slow else (2, 0)
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("transfer-encoding", "chunked")
                self.end_headers()
                try:
                    for i in range(events):
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(EVENT), EVENT))
                        self.wfile.flush()
                        if i + 1 < events:
                            time.sleep(interval)
                    self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(DONE), DONE))
                except OSError:
                    pass  # the proxy cut the stream

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tollwick:
    """The binary with a configuration of its own, its output in a file."""

    def __init__(self, test, fakes, server_keys):
        self.port = free_port()
        self.dir = Path(tempfile.mkdtemp(prefix="tollwick-ops-"))
        server = {"bind": f"127.0.0.1:{self.port}", "upstream-url": fakes.base, **server_keys}
        lines = ["server:"] + [f"  {k}: {json.dumps(v)}" for k, v in server.items()]
        lines += ["llm:", f'  endpoint: "{fakes.base}/model"', "  timeout-secs: 5"]
        (self.dir / "config.yaml").write_text("\n".join(lines) + "\n")
        self.output = open(self.dir / "output", "w+")
        test.addCleanup(self.output.close)
        self.process = subprocess.Popen(
            [BINARY, "-c", self.dir / "config.yaml"],
            cwd=self.dir,
            env=dict(os.environ, NO_COLOR="1"),
            stdin=subprocess.DEVNULL,
            stdout=self.output,
            stderr=subprocess.STDOUT,
        )
        test.addCleanup(self.kill)
        # Listening, without a request that the counts would show: a bare connection.
        deadline = time.monotonic() + 60
        while True:
            test.assertIsNone(self.process.poll(), self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                test.assertLess(time.monotonic(), deadline, "never listened")
                time.sleep(0.05)

    def log(self):
        return (self.dir / "output").read_text()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def request(self, method, path, body=None, content_type="application/json"):
        """One request on a connection of its own, closed after the answer: (status, body)."""
        conn = self.connection()
        try:
            headers = {"connection": "close"}
            if body is not None:
                headers["content-type"] = content_type
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def chat(self, text, stream=False):
        body = json.dumps({"model": "gpt-test", "stream": stream, "messages": [{"role": "user", "content": text}]})
        return self.request("POST", "/v1/chat/completions", body)

    def start_stream(self, text):
        """Sends a streaming chat request and reads its head and first event; returns the
        response, whose body is still arriving."""
        conn = self.connection()
        body = json.dumps({"model": "gpt-test", "stream": True, "messages": [{"role": "user", "content": text}]})
        conn.request("POST", "/v1/chat/completions", body=body, headers={"content-type": "application/json"})
        response = conn.getresponse()
        assert response.status == 200, response.status
        first = response.read1(len(EVENT))
        assert first == EVENT[: len(first)] and first, first
        return conn, response, first


def families(text):
    """The parsed exposition as {family name: Metric}; every family typed."""
    result = {}
    for family in text_string_to_metric_families(text):
        assert family.type != "untyped", f"{family.name} has no TYPE line of its own"
        assert family.name not in result, f"{family.name} twice"
        result[family.name] = family
    return result


def value(fams, family, sample_name=None, **labels):
    """The value of the one sample of `family` with exactly `labels`."""
    sample_name = sample_name or family
    found = [s.value for s in fams[family].samples if s.name == sample_name and s.labels == labels]
    assert len(found) == 1, (family, sample_name, labels, fams[family].samples)
    return found[0]


class Metrics(unittest.TestCase):
    def setUp(self):
        self.fakes = Fakes()
        self.addCleanup(self.fakes.close)

    def test_counts_a_known_mix_of_requests(self):
        tw = Tollwick(self, self.fakes, {"metrics": True})
        relayed = {False: 0, True: 0}
        answers = {"2xx": 0, "4xx": 0, "5xx": 0}

        def expect(result, status, relay=None, stream=False):
            got_status, body = result
            self.assertEqual(got_status, status, body)
            answers[f"{status // 100}xx"] += 1
            if relay is not None:
                self.assertEqual(body, relay)
                relayed[stream] += len(relay)

        expect(tw.chat("explain the architecture"), 200, COMPLETION)  # remote_only
        expect(tw.chat("list the files here"), 200)  # local_only, the fixed reply
        expect(tw.chat(f"{UPSTREAM_401} explain"), 401, ERROR_BODY)  # remote_only
        expect(tw.chat(f"{UPSTREAM_500} explain"), 500, ERROR_BODY)  # remote_only
        # The model fails; the keyword classifier reads "grep " as SHELL: local_only.
        expect(tw.chat(f"{MODEL_DROP} grep the logs"), 200)
        expect(tw.chat(f"{MODEL_500} grep the logs"), 200)
        expect(tw.chat(f"{MODEL_GARBAGE} grep the logs"), 200)
        expect(tw.chat("stream it", stream=True), 200, EVENT * 2 + DONE, stream=True)
        expect(tw.chat(f"{UPSTREAM_401} stream", stream=True), 401, ERROR_BODY, stream=True)
        expect(tw.request("GET", "/nowhere"), 404)
        expect(tw.request("POST", "/v1/chat/completions", b"{not json"), 400)  # not counted as chat

        def scrape_until(open_http1):
            """Scrapes over HTTP/1.1 until the server has seen the connections closed that
            the client closed (each scrape is an answer too)."""
            deadline = time.monotonic() + 10
            while True:
                status, text = tw.request("GET", "/metrics")
                self.assertEqual(status, 200)
                answers["2xx"] += 1
                fams = families(text.decode())
                if value(fams, "tollwick_open_connections", protocol="http1") == open_http1:
                    return fams
                self.assertLess(time.monotonic(), deadline, text.decode())
                time.sleep(0.05)

        # A scrape while a stream is relayed: one stream in flight, on one of two open
        # HTTP/1.1 connections (the scrape's own is the other).
        conn, response, first = tw.start_stream("slow-3x300ms")
        during = scrape_until(2)
        self.assertEqual(value(during, "tollwick_streams_in_flight"), 1)
        rest = response.read()
        conn.close()
        self.assertEqual(first + rest, EVENT * 3 + DONE)
        relayed[True] += len(EVENT * 3 + DONE)
        answers["2xx"] += 1
        # Only the scrape's own connection left.
        scrape_until(1)

        # The last scrape over h2c, with the media type of the text format.
        result = subprocess.run(
            ["curl", "-sS", "--http2-prior-knowledge", "-D", "-", f"http://127.0.0.1:{tw.port}/metrics"],
            capture_output=True, check=True, timeout=30,
        )
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/2 200"), head)
        self.assertIn(b"\r\ncontent-type: text/plain; version=0.0.4\r\n", head + b"\r\n")
        text = body.decode()
        fams = families(text)

        requests = "tollwick_chat_requests"
        self.assertEqual(value(fams, requests, requests + "_total", stream="false"), 7)
        self.assertEqual(value(fams, requests, requests + "_total", stream="true"), 3)
        routes = "tollwick_chat_routes"
        for route, count in (("local_only", 4), ("local_then_remote", 0), ("remote_only", 3), ("cached", 0)):
            self.assertEqual(value(fams, routes, routes + "_total", route=route), count, route)
        calls = "tollwick_local_model_calls"
        self.assertEqual(value(fams, calls, calls + "_total", outcome="ok"), 4)
        for cause, count in (("unreachable", 1), ("timeout", 0), ("status", 1), ("invalid_reply", 1), ("cancelled", 0)):
            self.assertEqual(value(fams, calls, calls + "_total", outcome="fallback", cause=cause), count, cause)
        upstream = "tollwick_upstream_calls"
        for outcome, count in (("ok", 3), ("error_status", 3), ("failed", 0), ("timeout", 0), ("cancelled", 0)):
            self.assertEqual(value(fams, upstream, upstream + "_total", outcome=outcome), count, outcome)
        head_seconds = "tollwick_upstream_head_seconds"
        self.assertEqual(fams[head_seconds].type, "histogram")
        self.assertEqual(value(fams, head_seconds, head_seconds + "_count"), 6)
        self.assertEqual(value(fams, head_seconds, head_seconds + "_bucket", le="+Inf"), 6)
        self.assertGreater(value(fams, head_seconds, head_seconds + "_sum"), 0)
        buckets = [s.value for s in fams[head_seconds].samples if s.name.endswith("_bucket")]
        self.assertEqual(buckets, sorted(buckets))  # cumulative
        answered = "tollwick_http_responses"
        for code, count in (("1xx", 0), ("2xx", answers["2xx"]), ("3xx", 0), ("4xx", answers["4xx"]), ("5xx", answers["5xx"])):
            self.assertEqual(value(fams, answered, answered + "_total", code=code), count, code)
        self.assertEqual(value(fams, "tollwick_open_connections", protocol="http1"), 0)
        self.assertEqual(value(fams, "tollwick_open_connections", protocol="h2c"), 1)
        self.assertEqual(value(fams, "tollwick_streams_in_flight"), 0)
        bytes_ = "tollwick_relayed_bytes"
        self.assertEqual(value(fams, bytes_, bytes_ + "_total", stream="false"), relayed[False])
        self.assertEqual(value(fams, bytes_, bytes_ + "_total", stream="true"), relayed[True])
        self.assertEqual(value(fams, "tollwick_build_info", version=VERSION), 1)
        for family in fams.values():
            self.assertTrue(family.name.startswith("tollwick_"), family.name)
            self.assertTrue(family.documentation, family.name)

    def test_off_by_default_metrics_is_an_unknown_path(self):
        tw = Tollwick(self, self.fakes, {})
        self.assertEqual(tw.request("GET", "/metrics"), (404, b""))


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


H2_GOAWAY, H2_PING, H2_HEADERS, H2_DATA = 7, 6, 1, 0
H2_END_STREAM, H2_ACK = 0x1, 0x1
LAST_STREAM_ANY = 0x7FFFFFFF  # a GOAWAY notice names no last stream


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_literal(name, value):
    """A header field without indexing or Huffman coding."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class H2Peer:
    """An h2c client by hand, frame by frame: it sees every frame the server sends, in order."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(H2_PREFACE + H2_EMPTY_SETTINGS)
        self.data = b""
        self.closed = False

    def close(self):
        self.sock.close()

    def next_frame(self, timeout):
        """(type, flags, stream, payload), or None when the server closed or `timeout` passed."""
        self.sock.settimeout(timeout)
        while len(self.data) < 9 or len(self.data) < 9 + int.from_bytes(self.data[:3], "big"):
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                self.closed = True
                return None
            self.data += chunk
        length = int.from_bytes(self.data[:3], "big")
        frame = (self.data[3], self.data[4], int.from_bytes(self.data[5:9], "big") & 0x7FFFFFFF, self.data[9 : 9 + length])
        self.data = self.data[9 + length :]
        return frame

    def frames_until(self, done, timeout):
        """Frames until done(the frames so far) holds, the server closes, or `timeout`."""
        frames = []
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            frame = self.next_frame(left)
            if frame is None:
                break
            frames.append(frame)
            if done(frames):
                break
        return frames


def notice_and_ping(peer, timeout):
    """Frames until both the GOAWAY notice and the PING of a graceful stop arrived (in either
    order: nghttp2 sends PINGs first); and the PING's payload."""

    def both(frames):
        kinds = {k for k, flags, _, _ in frames if not (k == H2_PING and flags & H2_ACK)}
        return H2_GOAWAY in kinds and H2_PING in kinds

    frames = peer.frames_until(both, timeout)
    pings = [p for k, flags, _, p in frames if k == H2_PING and not flags & H2_ACK]
    return frames, pings[0] if pings else b""


def goaways(frames):
    """(last stream id, error code) of each GOAWAY among `frames`."""
    return [(int.from_bytes(p[:4], "big") & 0x7FFFFFFF, int.from_bytes(p[4:8], "big")) for k, _, _, p in frames if k == H2_GOAWAY]


class GracefulStop(unittest.TestCase):
    def setUp(self):
        self.fakes = Fakes()
        self.addCleanup(self.fakes.close)

    def test_a_stream_in_flight_finishes_and_idle_connections_close_at_once(self):
        tw = Tollwick(self, self.fakes, {"shutdown-grace-secs": 20})
        # An idle HTTP/1.1 connection kept alive after one answer.
        idle = tw.connection()
        self.addCleanup(idle.close)
        idle.request("GET", "/health")
        self.assertEqual(idle.getresponse().read()[:1], b"{")
        # An idle h2c connection, its settings exchanged.
        h2 = H2Peer(tw.port)
        self.addCleanup(h2.close)
        settings = h2.frames_until(lambda fs: fs[-1][0] == 4, 2)
        self.assertEqual(settings[-1][0], 4, settings)  # the server's SETTINGS

        conn, response, first = tw.start_stream("slow-15x200ms")
        signalled = time.monotonic()
        tw.process.send_signal(signal.SIGTERM)

        # The idle ones are closed well before the stream ends. h2c: a GOAWAY notice (type 7, no
        # error) naming no last stream, with a PING; once the PING is answered, the final GOAWAY
        # naming no stream, and the end of the connection.
        frames, ping = notice_and_ping(h2, 2)
        self.assertEqual(goaways(frames), [(LAST_STREAM_ANY, 0)], frames)
        h2.sock.sendall(h2_frame(H2_PING, H2_ACK, 0, ping))
        frames = h2.frames_until(lambda fs: False, 2)
        self.assertEqual(goaways(frames), [(0, 0)], frames)
        self.assertTrue(h2.closed, frames)
        idle.sock.settimeout(2)
        self.assertEqual(idle.sock.recv(1), b"")
        self.assertLess(time.monotonic() - signalled, 2)
        # Nothing new is accepted (every serving thread closes its listening socket).
        deadline = time.monotonic() + 2
        while True:
            try:
                socket.create_connection(("127.0.0.1", tw.port), timeout=2).close()
            except ConnectionRefusedError:
                break
            self.assertLess(time.monotonic(), deadline, "still accepting")
            time.sleep(0.05)

        rest = response.read()  # raises if the chunked body ends without its end
        conn.close()
        self.assertEqual(first + rest, EVENT * 15 + DONE)
        self.assertEqual(tw.process.wait(30), 0, tw.log())
        lines = tw.log().splitlines()
        self.assertTrue(
            lines[-1].endswith("tollwick::server: Shutdown complete: 0 requests cut after the grace period"),
            lines[-3:],
        )
        self.assertTrue(any(l.endswith("SIGTERM received: no new connections; requests in flight have 20s to finish") for l in lines), lines)

    def test_an_h2c_stream_opened_right_after_the_notice_is_served(self):
        tw = Tollwick(self, self.fakes, {"shutdown-grace-secs": 20})
        h2 = H2Peer(tw.port)
        self.addCleanup(h2.close)
        h2.frames_until(lambda fs: fs[-1][0] == 4 and not fs[-1][1] & H2_ACK, 2)
        h2.sock.sendall(h2_frame(4, H2_ACK, 0))
        tw.process.send_signal(signal.SIGTERM)
        frames, ping = notice_and_ping(h2, 5)
        self.assertEqual(goaways(frames), [(LAST_STREAM_ANY, 0)], frames)
        # A request sent before the PING is answered, as one already on its way would be.
        body = json.dumps({"model": "gpt-test", "stream": True, "messages": [{"role": "user", "content": "slow-3x100ms"}]}).encode()
        block = b"".join(
            hpack_literal(n, v)
            for n, v in ((":method", "POST"), (":scheme", "http"), (":path", "/v1/chat/completions"),
                         (":authority", "t"), ("content-type", "application/json"), ("content-length", str(len(body))))
        )
        h2.sock.sendall(
            h2_frame(H2_HEADERS, 0x4, 1, block) + h2_frame(H2_DATA, H2_END_STREAM, 1, body) + h2_frame(H2_PING, H2_ACK, 0, ping)
        )
        frames = h2.frames_until(lambda fs: False, 10)
        self.assertTrue(h2.closed, frames)
        # The final GOAWAY names that stream, which is answered whole.
        self.assertEqual(goaways(frames), [(1, 0)], frames)
        stream = [f for f in frames if f[2] == 1]
        self.assertEqual(stream[0][0], H2_HEADERS, stream)
        self.assertEqual(stream[0][3][:1], b"\x88", stream)  # :status 200, from the static table
        self.assertEqual(b"".join(p for k, _, _, p in stream if k == H2_DATA), EVENT * 3 + DONE)
        self.assertTrue(stream[-1][1] & H2_END_STREAM, stream)
        self.assertEqual(tw.process.wait(30), 0, tw.log())
        lines = tw.log().splitlines()
        self.assertTrue(
            lines[-1].endswith("tollwick::server: Shutdown complete: 0 requests cut after the grace period"),
            lines[-3:],
        )

    def test_a_second_signal_cuts_what_is_left_at_once(self):
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT)):
            with self.subTest(first=first.name, second=second.name):
                tw = Tollwick(self, self.fakes, {"shutdown-grace-secs": 3600})
                conn, response, _ = tw.start_stream("slow-100x100ms")
                tw.process.send_signal(first)
                deadline = time.monotonic() + 10
                while f"{first.name} received:" not in tw.log():
                    self.assertLess(time.monotonic(), deadline, tw.log())
                    time.sleep(0.02)
                signalled = time.monotonic()
                tw.process.send_signal(second)
                # The body breaks off without its terminating chunk, long before its ten seconds.
                with self.assertRaises(http.client.IncompleteRead):
                    response.read()
                conn.close()
                self.assertEqual(tw.process.wait(30), 0, tw.log())
                self.assertLess(time.monotonic() - signalled, 5)
                lines = tw.log().splitlines()
                self.assertTrue(
                    lines[-1].endswith("tollwick::server: Shutdown complete: 1 requests cut after the grace period"),
                    lines[-3:],
                )
                self.assertTrue(any(l.endswith(f"{second.name} received again: what is left is cut now") for l in lines), lines)

    def test_when_the_grace_runs_out_the_stream_is_cut_and_counted(self):
        tw = Tollwick(self, self.fakes, {"shutdown-grace-secs": 1})
        conn, response, first = tw.start_stream("slow-100x100ms")
        signalled = time.monotonic()
        tw.process.send_signal(signal.SIGINT)
        # The body breaks off without its terminating chunk.
        with self.assertRaises(http.client.IncompleteRead):
            response.read()
        conn.close()
        self.assertEqual(tw.process.wait(30), 0, tw.log())
        self.assertLess(time.monotonic() - signalled, 8)
        lines = tw.log().splitlines()
        self.assertTrue(
            lines[-1].endswith("tollwick::server: Shutdown complete: 1 requests cut after the grace period"),
            lines[-3:],
        )
        self.assertTrue(any(" INFO " in l and "SIGINT received" in l for l in lines), lines)

    def test_without_a_grace_the_signal_ends_the_process_at_once(self):
        tw = Tollwick(self, self.fakes, {})
        conn, response, first = tw.start_stream("slow-100x100ms")
        tw.process.send_signal(signal.SIGTERM)
        self.assertEqual(tw.process.wait(30), -signal.SIGTERM)
        conn.close()
        self.assertNotIn("Shutdown complete", tw.log())
        # The lines of the moment before it are written all the same, though log lines wait
        # up to 50 ms to be written together: the request's own line was logged just now.
        self.assertIn("Chat completion request: model=", tw.log())

    def test_without_a_grace_lines_logged_just_before_the_signal_are_written(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            tw = Tollwick(self, self.fakes, {})
            self.assertEqual(tw.chat("hello")[0], 200)
            tw.process.send_signal(number)
            self.assertEqual(tw.process.wait(30), -number)
            self.assertIn("Chat completion request: model=", tw.log())


class ServingThreads(unittest.TestCase):
    def setUp(self):
        self.fakes = Fakes()
        self.addCleanup(self.fakes.close)

    # Threads that serve no connection: the log lines' writer, and the allocator's own (in
    # builds with jemalloc).
    HELPERS = ("tollwick-lines", "jemalloc_bg_thd")

    def threads(self, server_keys):
        """How many threads the process runs once it listens, and that it answers, besides
        the helpers; the log lines' writer must be among those."""
        tw = Tollwick(self, self.fakes, server_keys)
        self.assertEqual(tw.request("GET", "/health")[0], 200)
        names = [(task / "comm").read_text().strip()
                 for task in Path(f"/proc/{tw.process.pid}/task").iterdir()]
        tw.kill()
        self.assertIn("tollwick-lines", names)
        return sum(1 for name in names if name not in self.HELPERS)

    def test_worker_threads_sets_the_serving_threads_and_zero_means_one_per_cpu(self):
        one = self.threads({"worker-threads": 1})
        # The start-up thread, which runs the start-up runtime alone, and the serving thread
        # (no other thread is started before the first pooled connection).
        self.assertEqual(one, 2)
        self.assertEqual(self.threads({"worker-threads": 3}) - one, 2)
        cpus = len(os.sched_getaffinity(0))
        self.assertEqual(self.threads({}) - one, cpus - 1)
        self.assertEqual(self.threads({"worker-threads": 0}) - one, cpus - 1)

    def bound_threads(self, server_keys):
        """The CPU of each thread of the process that may run on one CPU only."""
        tw = Tollwick(self, self.fakes, server_keys)
        self.assertEqual(tw.request("GET", "/health")[0], 200)
        bound = []
        for task in Path(f"/proc/{tw.process.pid}/task").iterdir():
            status = (task / "status").read_text()
            allowed = next(l for l in status.splitlines() if l.startswith("Cpus_allowed_list:"))
            cpus = allowed.split(":", 1)[1].strip()
            if cpus.isdigit():
                bound.append(int(cpus))
        tw.kill()
        return sorted(bound)

    def test_cpu_affinity_binds_one_serving_thread_to_each_cpu(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two CPUs")
        self.assertEqual(self.bound_threads({"cpu-affinity": True}), cpus)
        self.assertEqual(self.bound_threads({}), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, type=Path)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary.resolve()
    VERSION = args.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
