#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT, RAMP per second, each asking for /health once
and reading the answer; holds them all, then closes them all at once. Prints how many were
answered.

    connections.py PORT COUNT [RAMP]
"""
import asyncio
import sys

REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


async def one(port, held):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(REQUEST)
        await writer.drain()
        data = b""
        while b"\r\n\r\n" not in data or not data.endswith(b"}"):
            chunk = await asyncio.wait_for(reader.read(4096), 30)
            if not chunk:
                break
            data += chunk
        held.append(writer)
        return data.startswith(b"HTTP/1.1 200")
    except (OSError, asyncio.TimeoutError):
        return False


async def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    ramp = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    held = []
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(one(port, held)))
        if i % 100 == 99:
            await asyncio.sleep(100 / ramp)
    answered = sum(await asyncio.gather(*tasks))
    for w in held:
        w.close()
    print(f"connections: {count} opened, {answered} answered", flush=True)


asyncio.run(main())
