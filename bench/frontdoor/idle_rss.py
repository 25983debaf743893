#!/usr/bin/env python3
"""Resident memory of an idle service over time, with no relay reachable (the built-in relay
names never resolve) or with the loopback test relay.

  idle_rss.py SERVICE [--relay TEST_RELAY] [--minutes 60] [--every 10] [--out FILE]

Prints one line per sample (minute, RSS in MB) and, at the end, the figure at 5 minutes, the
last one and their difference. The service runs with its own home folder, on a free loopback
port, with port mapping, updates and push pointed away from the network."""
import argparse, os, signal, socket, subprocess, sys, tempfile, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    """Resident and anonymous resident MB. The anonymous part is what the heap holds: with no
    swap it cannot be reclaimed, while a loaded machine may drop the program's file pages."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon"):
                fields[name] = int(value.split()[0]) / 1024
    return fields.get("VmRSS", 0.0), fields.get("RssAnon", 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("service")
    ap.add_argument("--relay", help="the test relay program; without it no relay is reachable")
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--every", type=float, default=10, help="seconds between samples")
    ap.add_argument("--out")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the service")
    ap.add_argument("--wrap", default="", help="a command put before the service's (a profiler)")
    a = ap.parse_args()
    out = open(a.out, "w") if a.out else sys.stdout

    home = tempfile.mkdtemp(prefix="yw-idle-")
    port = free_port()
    with open(os.path.join(home, "config.toml"), "w") as f:
        f.write(f'listen = "127.0.0.1:{port}"\nauto_update = false\n'
                'update_url = "http://127.0.0.1:9/"\npush_gateway_url = "http://127.0.0.1:9/"\n')
    env = {"PATH": "/usr/bin:/bin", "YARRO_WELLS_HOME": home, "HOME": os.path.join(home, "home"),
           "YW_PORT_MAPPING": "off"}
    relay = None
    if a.relay:
        relay = subprocess.Popen([a.relay, "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        relay_port = int(relay.stdout.readline().split()[1])
        env["YW_RELAY_URL"] = f"http://127.0.0.1:{relay_port}/"
    for entry in a.env:
        name, _, value = entry.partition("=")
        env[name] = value
    service = subprocess.Popen(a.wrap.split() + [a.service, "serve"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    samples = []
    try:
        while (elapsed := time.monotonic() - start) < a.minutes * 60 + 1:
            if service.poll() is not None:
                print(f"service ended with {service.returncode}", file=out, flush=True)
                break
            mb, anon = rss_mb(service.pid)
            samples.append((elapsed / 60, mb, anon))
            print(f"{elapsed / 60:7.2f} min {mb:7.1f} MB anon {anon:7.1f} MB", file=out, flush=True)
            time.sleep(max(0.0, a.every - (time.monotonic() - start - elapsed)))
    finally:
        service.send_signal(signal.SIGINT)
        try:
            service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        if relay:
            relay.stdin.close()
            relay.terminate()
            relay.wait()
    at5 = min(samples, key=lambda s: abs(s[0] - 5))
    last = samples[-1]
    for i, name in ((1, "resident"), (2, "anonymous")):
        print(f"{name}: start {samples[1][i]:.1f} MB; {at5[0]:.1f} min {at5[i]:.1f} MB; {last[0]:.1f} min "
              f"{last[i]:.1f} MB; growth {last[i] - at5[i]:+.1f} MB", file=out, flush=True)


if __name__ == "__main__":
    main()
