#!/usr/bin/python3
"""The front door under local floods, against the built service.

  flood.py SERVICE FAKE_AGENT bodies   1,000 connections each sending a 2 MB login body and
                                       holding it: peak resident memory, and whether the
                                       owner's login and /api/health were answered throughout
  flood.py SERVICE FAKE_AGENT waves    open-files limit 1,024, 2,000 idle connections opened in
                                       waves for 90 s: /api/health within 1 s at every probe, a
                                       login, a WebSocket server.info and an agent start during
                                       the flood, resident memory 30 s after the last wave

The service runs with a home folder of its own on a free loopback port, with port mapping,
updates and push pointed away from the network; FAKE_AGENT (tests/fakes/fake_agent.py) stands
in for Claude Code."""
import asyncio, json, os, resource, shutil, socket, subprocess, sys, tempfile, time

import websockets

PASSWORD = "a long password"
OPENING = """expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
sleep 120
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_mb(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


class Service:
    def __init__(self, program, fake_agent, open_files=None):
        self.home = tempfile.mkdtemp(prefix="yw-flood-")
        self.data = os.path.join(self.home, "data")
        self.bin = os.path.join(self.home, "bin")
        self.project = os.path.join(self.home, "project")
        for d in (self.data, self.bin, self.project, os.path.join(self.data, "home")):
            os.makedirs(d, exist_ok=True)
        shutil.copy(fake_agent, os.path.join(self.bin, "claude"))
        os.chmod(os.path.join(self.bin, "claude"), 0o755)
        script = os.path.join(self.home, "claude.script")
        with open(script, "w") as f:
            f.write("")  # the start-up probes run the program too
        self.port = free_port()
        with open(os.path.join(self.data, "config.toml"), "w") as f:
            f.write(f'listen = "127.0.0.1:{self.port}"\nauto_update = false\nshort_names_model = false\n'
                    'update_url = "http://127.0.0.1:9/"\npush_gateway_url = "http://127.0.0.1:9/"\n'
                    f'[providers.claude.env]\nFAKE_AGENT_SCRIPT_FILE = "{script}"\n')
        self.env = {"PATH": f"{self.bin}:/usr/bin:/bin", "YARRO_WELLS_HOME": self.data,
                    "HOME": os.path.join(self.data, "home"), "YW_PORT_MAPPING": "off",
                    "YW_RELAY_URL": "http://127.0.0.1:9/"}
        subprocess.run([program, "set-password", "--stdin"], input=PASSWORD + "\n", text=True, env=self.env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        command = [program, "serve"]
        if open_files:
            command = ["prlimit", f"--nofile={open_files}:{open_files}", "--"] + command
        self.process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                time.sleep(0.1)
        time.sleep(3)  # the start-up's model probes
        with open(script, "w") as f:
            f.write(OPENING)

    def rss(self):
        return status_mb(self.process.pid, "VmRSS")

    def anonymous(self):
        return status_mb(self.process.pid, "RssAnon")

    def peak(self):
        return status_mb(self.process.pid, "VmHWM")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


async def exchange(port, text, limit):
    """One request on a fresh connection: (status, head, seconds), status 0 when none came."""
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), limit)
        writer.write(text.encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), limit - (time.monotonic() - start))
        writer.close()
        return int(head[9:12]), head.decode(errors="replace"), time.monotonic() - start
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
        return 0, "", time.monotonic() - start


def host(port):
    return f"Host: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n"


async def health(port, limit=1.0):
    return await exchange(port, f"GET /api/health HTTP/1.1\r\n{host(port)}Connection: close\r\n\r\n", limit)


async def login(port, limit=5.0):
    body = json.dumps({"password": PASSWORD})
    status, head, seconds = await exchange(
        port, f"POST /api/auth/login HTTP/1.1\r\n{host(port)}Content-Type: application/json\r\n"
              f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}", limit)
    token = ""
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie: yw_session="):
            token = line.split("=", 1)[1].split(";", 1)[0]
    return status, token, seconds


async def owner_works(service, limit=10.0):
    """A login, then server.info and an agent start over the panel's WebSocket."""
    status, token, _ = await login(service.port, limit)
    if status != 204:
        return f"login {status}"
    try:
        async with websockets.connect(f"ws://localhost:{service.port}/ws", origin=f"http://localhost:{service.port}",
                                      extra_headers={"Cookie": "yw_session=" + token}, ping_interval=None,
                                      open_timeout=limit, max_size=None) as ws:
            await asyncio.wait_for(ws.recv(), limit)
            async def call(number, method, params):
                await ws.send(json.dumps({"id": number, "method": method, "params": params}))
                while True:
                    frame = json.loads(await asyncio.wait_for(ws.recv(), limit))
                    if frame.get("id") == number:
                        return frame
            info = await call(1, "server.info", {})
            if "result" not in info:
                return f"server.info {info}"
            made = await call(2, "agents.create", {"spec": {"provider": "claude", "cwd": service.project, "mode": "ask"},
                                                   "prompt": None, "client_request_id": f"flood-{time.monotonic()}"})
            if "result" not in made:
                return f"agent start {made}"
            await call(3, "agents.stop", {"agent_id": made["result"]["id"]})
    except Exception as e:  # noqa: BLE001 - any failure is the finding
        return f"websocket {type(e).__name__}: {e}"
    return "ok"


class Probes:
    """/api/health every half second; the slowest answer and the probes that failed."""

    def __init__(self, port):
        self.port, self.count, self.failed, self.slowest = port, 0, 0, 0.0

    async def run(self, until):
        while time.monotonic() < until:
            status, _, seconds = await health(self.port)
            self.count += 1
            self.failed += status != 200
            self.slowest = max(self.slowest, seconds)
            await asyncio.sleep(0.5)

    def __str__(self):
        return f"{self.count} health probes, {self.failed} unanswered within 1 s, slowest {self.slowest:.3f} s"


async def held_body(port, length, opened):
    chunk = memoryview(b" " * 65536)
    try:
        # A small send buffer keeps what the kernel holds for 1,000 stalled senders small.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
        reader, writer = await asyncio.open_connection(sock=sock)
        opened.append(writer)
        writer.write((f"POST /api/auth/login HTTP/1.1\r\n{host(port)}Content-Type: application/json\r\n"
                      f"Content-Length: {length}\r\n\r\n").encode())
        sent = 0
        while sent < length - 1:  # the last byte is held back
            n = min(len(chunk), length - 1 - sent)
            writer.write(chunk[:n])
            await writer.drain()
            sent += n
        await asyncio.sleep(3600)
    except (OSError, asyncio.CancelledError):
        pass


async def bodies(program, fake_agent):
    service = Service(program, fake_agent)
    print(f"start: {service.rss():.1f} MB")
    probes = Probes(service.port)
    opened, tasks = [], []
    start = time.monotonic()
    until = start + 40
    probing = asyncio.ensure_future(probes.run(until))
    for _ in range(1000):
        tasks.append(asyncio.ensure_future(held_body(service.port, 2_000_000, opened)))
    logins, failed = 0, []
    while time.monotonic() < until:
        status, _, seconds = await login(service.port)
        logins += 1
        if status != 204:
            failed.append(f"{time.monotonic() - start:.1f} s: {status}")
        await asyncio.sleep(2)
    await probing
    print(f"1,000 connections holding 2 MB login bodies, 40 s: peak {service.peak():.1f} MB, now {service.rss():.1f} MB")
    print(f"  {probes}; {logins} owner logins, failed: {failed or 'none'}")
    for t in tasks:
        t.cancel()
    for w in opened:
        w.close()
    await asyncio.sleep(10)
    print(f"  10 s after they closed: {service.rss():.1f} MB")
    service.stop()


async def idle_wave(port, count, opened):
    async def one():
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            opened.append(writer)
        except (OSError, asyncio.TimeoutError):
            pass
    await asyncio.gather(*(one() for _ in range(count)))


async def waves(program, fake_agent):
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    service = Service(program, fake_agent, open_files=1024)
    print(f"start: {service.rss():.1f} MB, anonymous {service.anonymous():.1f} MB (open files 1,024)")
    probes = Probes(service.port)
    start = time.monotonic()
    probing = asyncio.ensure_future(probes.run(start + 90))
    opened, owner = [], []
    for wave in range(3):
        await idle_wave(service.port, 2000, opened)
        await asyncio.sleep(5)
        owner.append(await owner_works(service))
        await asyncio.sleep(max(0.0, start + 30 * (wave + 1) - time.monotonic()))
    await probing
    at_end = service.rss()
    for w in opened:
        w.close()
    await asyncio.sleep(30)
    print(f"3 waves of 2,000 idle connections over 90 s: {probes}")
    print(f"  owner during the waves (login, server.info, agent start): {owner}")
    print(f"  peak {service.peak():.1f} MB; at the last wave {at_end:.1f} MB; 30 s after it closed {service.rss():.1f} MB"
          f" (anonymous {service.anonymous():.1f} MB)")
    service.stop()


def main():
    program, fake_agent, which = sys.argv[1], sys.argv[2], sys.argv[3]
    asyncio.run(bodies(program, fake_agent) if which == "bodies" else waves(program, fake_agent))


if __name__ == "__main__":
    main()
