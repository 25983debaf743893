#!/usr/bin/python3
"""A WebSocket client driven through pipes, for black-box tests that talk with the running
service step by step: connects with the panel's cookie and origin, sends each line of
standard input as one text frame, and prints every frame it gets as one line of standard
output, as it arrives. Ends when standard input ends or the service closes the socket.

usage: ws_pipe.py PORT COOKIE
"""
import asyncio
import sys

import websockets


async def main():
    port, cookie = sys.argv[1], sys.argv[2]
    headers = {"Cookie": "yw_session=" + cookie} if cookie else {}
    async with websockets.connect(f"ws://localhost:{port}/ws", extra_headers=headers,
                                  origin=f"http://localhost:{port}", ping_interval=None,
                                  max_size=None) as ws:
        # Read on the event loop, not in a thread: a thread blocked on standard input would
        # keep the program alive after the service closed the socket.
        lines = asyncio.StreamReader(limit=1 << 30)
        await asyncio.get_running_loop().connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(lines), sys.stdin)

        async def forward():
            while line := await lines.readline():
                await ws.send(line.decode().rstrip("\n"))

        async def show():
            try:
                async for frame in ws:
                    sys.stdout.write(frame + "\n")
                    sys.stdout.flush()
            except websockets.exceptions.ConnectionClosed:
                pass

        sending = asyncio.ensure_future(forward())
        showing = asyncio.ensure_future(show())
        await asyncio.wait([sending, showing], return_when=asyncio.FIRST_COMPLETED)
        sending.cancel()
        showing.cancel()


asyncio.run(main())
