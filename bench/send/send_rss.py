#!/usr/bin/python3
"""Peak memory of the service while large agents.send requests are served, against the built
service.

  send_rss.py SERVICE FAKE_AGENT [--sends 1,4,8] [--mb 30]

For each count N: a fresh service (FAKE_AGENT, tests/fakes/fake_agent.py, as Claude Code, reading
whatever it is sent), N agents made on the owner's connection, then N more connections that each
send one message of the given size to an agent of its own, all at once. Prints the service's
resident memory before, its peak (VmHWM) while they are served, how each send was answered, the
most agent records of 1 MB or more that one connection was sent, and whether the owner's
connection, which reads every event meanwhile, is still open after them."""
import argparse, asyncio, json, os, sys, time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontdoor"))
from flood import Service, login  # noqa: E402

AGENT = """expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect-eof
"""


class Client:
    """A panel connection that reads every frame as it comes and matches answers by id."""

    def __init__(self, ws):
        self.ws, self.waiting, self.next_id, self.closed = ws, {}, 0, None
        self.large_records = 0
        self.reading = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for text in self.ws:
                frame = json.loads(text)
                if len(text) >= 1_000_000 and frame.get("event", {}).get("type") == "agent_upsert":
                    self.large_records += 1
                waiter = self.waiting.pop(frame.get("id"), None) if frame.get("kind") != "event" else None
                if waiter and not waiter.done():
                    waiter.set_result(frame)
        except websockets.exceptions.ConnectionClosed as e:
            self.closed = e.code
        finally:
            if self.closed is None:
                self.closed = self.ws.close_code
            for waiter in self.waiting.values():
                if not waiter.done():
                    waiter.set_result({"closed": self.closed})

    async def call(self, method, params, limit=120.0):
        self.next_id += 1
        waiter = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = waiter
        text = json.dumps({"id": self.next_id, "method": method, "params": params})
        # In frames of 1 MB, under the service's frame limit, as one message.
        fragments = [text[i:i + 1_000_000] for i in range(0, len(text), 1_000_000)]
        try:
            await self.ws.send(fragments if len(fragments) > 1 else text)
        except websockets.exceptions.ConnectionClosed as e:
            return {"closed": e.code}
        try:
            return await asyncio.wait_for(waiter, limit)
        except asyncio.TimeoutError:
            return {"timeout": limit}


async def connect(service, token):
    # No pings of the client's own, as a browser sends none: a message that waits, unread, for
    # the large messages' budget leaves its connection's pings unanswered, and the library's
    # 20 s ping time-out closed it (1006) on a loaded machine where the service had not.
    ws = await websockets.connect(f"ws://localhost:{service.port}/ws", origin=f"http://localhost:{service.port}",
                                  extra_headers={"Cookie": "yw_session=" + token}, max_size=None,
                                  ping_interval=None, open_timeout=30, close_timeout=5)
    return Client(ws)


def outcome(reply):
    if "result" in reply:
        return "answered"
    if "error" in reply:
        return "refused: " + reply["error"].get("message", "")
    if "closed" in reply:
        return f"closed {reply['closed']}"
    return f"no answer in {reply.get('timeout')} s"


async def run(program, fake_agent, count, size):
    service = Service(program, fake_agent)
    with open(os.path.join(service.home, "claude.script"), "w") as f:
        f.write(AGENT)
    try:
        status, token, _ = await login(service.port)
        assert status == 204, status
        owner = await connect(service, token)
        agents = []
        for i in range(count):
            made = await owner.call("agents.create", {"spec": {"provider": "claude", "cwd": service.project,
                                                               "mode": "ask"},
                                                      "prompt": None, "client_request_id": f"send-{i}"})
            agents.append(made["result"]["id"])
        senders = [await connect(service, token) for _ in range(count)]
        text = "x" * (size * 1_000_000)
        before = service.rss()
        start = time.monotonic()
        replies = await asyncio.gather(*(s.call("agents.send", {"agent_id": a, "text": text,
                                                                  "client_message_id": f"m-{i}"})
                                         for i, (s, a) in enumerate(zip(senders, agents))))
        took = time.monotonic() - start
        await asyncio.sleep(2)  # the events of the last sends reach the owner
        info = await owner.call("server.info", {}, limit=30)
        owner_state = "open" if "result" in info else outcome(info)
        print(f"{count} x {size} MB agents.send at once: {before:.1f} MB before, peak {service.peak():.1f} MB, "
              f"{service.rss():.1f} MB after; {took:.1f} s; sends: {', '.join(outcome(r) for r in replies)}; "
              f"large records a connection: {max(c.large_records for c in senders + [owner])}; "
              f"owner's connection {owner_state}", flush=True)
        for client in senders + [owner]:
            await client.ws.close()
    finally:
        service.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("service")
    ap.add_argument("fake_agent")
    ap.add_argument("--sends", default="1,4,8")
    ap.add_argument("--mb", type=int, default=30)
    a = ap.parse_args()
    for count in (int(n) for n in a.sends.split(",")):
        asyncio.run(run(a.service, a.fake_agent, count, a.mb))


if __name__ == "__main__":
    main()
