#!/usr/bin/python3
"""A WebSocket client for the black-box tests: connects to the running service with the
panel's cookie and origin, prints the frames it gets as JSON lines and exits.

usage: ws_client.py PORT COOKIE MODE [REQUESTS_JSON]
  requests  prints the first frame, then sends each request and prints the answers
            (matched by id), in the order of the requests
  refused   tries the handshake and prints the status the service refused it with
"""
import asyncio
import json
import sys

import websockets


async def main():
    port, cookie, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    headers = {"Cookie": "yw_session=" + cookie} if cookie else {}
    uri = f"ws://localhost:{port}/ws"
    origin = f"http://localhost:{port}"
    if mode == "refused":
        try:
            async with websockets.connect(uri, extra_headers=headers, origin=origin, ping_interval=None):
                print(json.dumps({"status": 101}))
        except websockets.exceptions.InvalidStatusCode as refused:
            print(json.dumps({"status": refused.status_code}))
        return
    async with websockets.connect(uri, extra_headers=headers, origin=origin, ping_interval=None,
                                  max_size=None) as ws:
        first = await asyncio.wait_for(ws.recv(), 10)
        print(first, flush=True)
        requests = json.loads(sys.argv[4]) if len(sys.argv) > 4 else []
        answers = {}
        for request in requests:
            await ws.send(request if isinstance(request, str) else json.dumps(request))
        while len(answers) < len(requests):
            frame = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if frame.get("kind") in ("response", "error"):
                answers.setdefault(frame["id"], []).append(frame)
                if sum(len(v) for v in answers.values()) >= len(requests):
                    break
        for request in requests:
            rid = request["id"] if isinstance(request, dict) else 0
            print(json.dumps(answers[rid].pop(0)), flush=True)


asyncio.run(main())
