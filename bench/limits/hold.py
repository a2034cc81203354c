#!/usr/bin/env python3
"""One hostile client against tollwick's connection limits, and a probe beside it.

The holder opens IDLE keep-alive connections (each asks for /health once, reads the answer
and then says nothing) and SLOW connections that send a request head one byte every
DRIP seconds. With RECONNECT > 0 it reopens what the server closed that many seconds later,
so it holds as many as it can for the whole run; with 0 (the default) each is opened once. The probe, in its own process, asks for /health on a NEW connection every
PROBE_MS and records each latency and whether the server answered.

Prints one JSON document: the probe's latencies (p50/p99/max) and failures per phase, and
how many connections the holder held at the end of each phase.
"""
import asyncio
import json
import multiprocessing
import os
import socket
import sys
import time

HOST = "127.0.0.1"
REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def probe(port, period, duration, out):
    """Blocking probe: one new connection per request."""
    results = []
    end = time.monotonic() + duration
    while time.monotonic() < end:
        started = time.monotonic()
        ok = False
        try:
            with socket.create_connection((HOST, port), timeout=5) as s:
                s.sendall(REQUEST)
                data = b""
                while b"\r\n\r\n" not in data or not data.endswith(b"}"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                ok = data.startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
        results.append((started, time.monotonic() - started, ok))
        left = period - (time.monotonic() - started)
        if left > 0:
            time.sleep(left)
    out.put(results)


class Holder:
    def __init__(self, port, idle, slow, drip, reconnect):
        self.port, self.idle, self.slow, self.drip = port, idle, slow, drip
        self.reconnect = reconnect
        self.held = {"idle": 0, "slow": 0}
        self.closed_by_server = {"idle": 0, "slow": 0}
        self.stop = False

    async def one_idle(self):
        while not self.stop:
            try:
                reader, writer = await asyncio.open_connection(HOST, self.port)
            except OSError:
                if not self.reconnect:
                    return
                await asyncio.sleep(self.reconnect)
                continue
            try:
                writer.write(REQUEST)
                await reader.readuntil(b"}")
                self.held["idle"] += 1
                try:
                    await reader.read(1)  # waits until the server closes it
                finally:
                    self.held["idle"] -= 1
                self.closed_by_server["idle"] += 1
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                pass
            finally:
                writer.close()
            if not self.reconnect:
                return
            await asyncio.sleep(self.reconnect)

    async def one_slow(self):
        head = b"GET /health HTTP/1.1\r\nHost: bench\r\n" + b"X-Slow: " + b"a" * 4096
        while not self.stop:
            try:
                reader, writer = await asyncio.open_connection(HOST, self.port)
            except OSError:
                if not self.reconnect:
                    return
                await asyncio.sleep(self.reconnect)
                continue
            self.held["slow"] += 1
            try:
                for i in range(len(head)):
                    writer.write(head[i:i + 1])
                    await writer.drain()
                    try:
                        await asyncio.wait_for(reader.read(1), self.drip)
                        break  # the server answered (408) or closed
                    except asyncio.TimeoutError:
                        pass
                self.closed_by_server["slow"] += 1
            except OSError:
                pass
            finally:
                self.held["slow"] -= 1
                writer.close()
            if not self.reconnect:
                return
            await asyncio.sleep(self.reconnect)

    async def run(self, ramp_per_sec):
        tasks = []
        for kind, count in (("idle", self.idle), ("slow", self.slow)):
            for i in range(count):
                tasks.append(asyncio.create_task(self.one_idle() if kind == "idle" else self.one_slow()))
                if i % ramp_per_sec == ramp_per_sec - 1:
                    await asyncio.sleep(1)
        return tasks


def main():
    port = int(sys.argv[1])
    idle, slow = int(os.environ.get("IDLE", 20000)), int(os.environ.get("SLOW", 2000))
    drip = float(os.environ.get("DRIP", 5))
    ramp = int(os.environ.get("RAMP", 4000))  # connections opened per second
    settle = float(os.environ.get("SETTLE", 30))  # after the ramp: the timeouts run
    measure = float(os.environ.get("MEASURE", 30))  # then: the figures that count
    period = float(os.environ.get("PROBE_MS", 50)) / 1000
    reconnect = float(os.environ.get("RECONNECT", 0))  # before reopening a closed connection

    ramp_secs = (idle + slow) / ramp + 1
    duration = ramp_secs + settle + measure
    probing = os.environ.get("PROBE", "1") != "0"  # one of several holders probes
    out = multiprocessing.Queue()
    prober = multiprocessing.Process(target=probe, args=(port, period, duration, out))
    t0 = time.monotonic()
    if probing:
        prober.start()

    holder = Holder(port, idle, slow, drip, reconnect)
    snapshots = {}

    async def drive():
        tasks = await holder.run(ramp)
        await asyncio.sleep(max(0, t0 + ramp_secs - time.monotonic()))
        snapshots["after ramp"] = dict(holder.held)
        await asyncio.sleep(max(0, t0 + ramp_secs + settle - time.monotonic()))
        snapshots["after settle"] = dict(holder.held)
        await asyncio.sleep(max(0, t0 + duration - time.monotonic()))
        snapshots["end"] = dict(holder.held)
        holder.stop = True
        for t in tasks:
            t.cancel()

    asyncio.run(drive())
    results = []
    if probing:
        results = out.get()
        prober.join()

    def summary(rows):
        lat = sorted(r[1] * 1000 for r in rows if r[2])
        fails = sum(1 for r in rows if not r[2])
        pick = lambda q: round(lat[min(len(lat) - 1, int(q * len(lat)))], 2) if lat else None
        return {"probes": len(rows), "failed": fails, "p50_ms": pick(0.5), "p99_ms": pick(0.99),
                "max_ms": round(lat[-1], 2) if lat else None}

    phases = {
        "ramp": [r for r in results if r[0] - t0 < ramp_secs],
        "settle": [r for r in results if ramp_secs <= r[0] - t0 < ramp_secs + settle],
        "measure": [r for r in results if r[0] - t0 >= ramp_secs + settle],
    }
    print(json.dumps({
        "idle": idle, "slow": slow, "drip_secs": drip, "ramp_secs": round(ramp_secs, 1),
        "settle_secs": settle, "measure_secs": measure,
        "probe": {name: summary(rows) for name, rows in phases.items()},
        "held": snapshots, "closed_by_server": holder.closed_by_server,
    }, indent=1))


if __name__ == "__main__":
    main()
