#!/usr/bin/env python3
"""A home router's port-mapping services for the tests: PCP and NAT-PMP on UDP 5351 and a
minimal UPnP IGD (search answer, description, GetExternalIPAddress, AddPortMapping,
DeletePortMapping). Every request is written to the record file as one JSON line.

It can lie: before each true answer it sends a false one (wrong PCP nonce, wrong internal port,
an epoch that fell behind), or lets a second address of its network answer the UPnP search,
or points its description's control URL at that second address. False answers always carry
198.51.100.66:6666. Prints "ready" once listening; ends when its standard input closes.
"""

import argparse
import http.server
import json
import re
import socket
import struct
import sys
import threading
import time

EXTERNAL = "203.0.113.7"
FALSE = "198.51.100.66"
FALSE_PORT = 6666
GROUP = "239.255.255.250"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"

args = None
started = time.monotonic()
record_lock = threading.Lock()


def record(entry):
    with record_lock, open(args.record, "a") as f:
        f.write(json.dumps(entry) + "\n")


def epoch():
    return int(time.monotonic() - started) + 1000


def mapped4(ip):
    return b"\0" * 10 + b"\xff\xff" + socket.inet_aton(ip)


def pcp_reply(req, result, lifetime, ext_ip, ext_port, nonce=None, internal=None):
    nonce = req[24:36] if nonce is None else nonce
    internal = struct.unpack("!H", req[40:42])[0] if internal is None else internal
    head = struct.pack("!BBBBII", 2, 0x81, 0, result, lifetime, epoch()) + b"\0" * 12
    body = nonce + struct.pack("!B3xHH", 17, internal, ext_port) + mapped4(ext_ip)
    return head + body


def natpmp_map_reply(internal, ext_port, lifetime, at_epoch=None):
    return struct.pack("!BBHIHHI", 0, 129, 0, epoch() if at_epoch is None else at_epoch, internal, ext_port, lifetime)


def serve_udp(sock):
    while True:
        data, peer = sock.recvfrom(2048)
        if not data:
            continue
        if data[0] == 2 and len(data) >= 60 and data[1] == 1:
            handle_pcp(sock, data, peer)
        elif data[0] == 0 and len(data) >= 2:
            handle_natpmp(sock, data, peer)


def handle_pcp(sock, data, peer):
    lifetime = struct.unpack("!I", data[4:8])[0]
    internal = struct.unpack("!H", data[40:42])[0]
    record({"proto": "pcp", "lifetime": lifetime, "internal_port": internal, "nonce": data[24:36].hex(),
            "suggested_port": struct.unpack("!H", data[42:44])[0]})
    if not args.pcp:
        if args.natpmp:  # what a NAT-PMP-only router says to a newer version
            sock.sendto(struct.pack("!BBHI", 0, 0x81, 1, epoch()), peer)
        return
    for _ in range(args.flood):
        if args.lie == "nonce":
            wrong = bytes(b ^ 0x5A for b in data[24:36])
            sock.sendto(pcp_reply(data, 0, 7200, FALSE, FALSE_PORT, nonce=wrong), peer)
        elif args.lie == "port":
            sock.sendto(pcp_reply(data, 0, 7200, FALSE, FALSE_PORT, internal=(internal + 1) % 65536), peer)
    granted = min(lifetime, args.lifetime)
    sock.sendto(pcp_reply(data, 0, granted, EXTERNAL if lifetime else "0.0.0.0", (internal + 1) % 65536 if lifetime else 0),
                peer)


def handle_natpmp(sock, data, peer):
    if not args.natpmp:
        return
    op = data[1]
    if op == 0:
        record({"proto": "natpmp", "op": "address"})
        sock.sendto(struct.pack("!BBHI", 0, 128, 0, epoch()) + socket.inet_aton(EXTERNAL), peer)
        return
    if op != 1 or len(data) < 12:
        return
    internal, suggested, lifetime = struct.unpack("!HHI", data[4:12])
    record({"proto": "natpmp", "op": "map", "internal_port": internal, "suggested_port": suggested, "lifetime": lifetime})
    for _ in range(args.flood):
        if args.lie == "epoch":
            sock.sendto(natpmp_map_reply(internal, FALSE_PORT, 7200, at_epoch=0), peer)
        elif args.lie == "port":
            sock.sendto(natpmp_map_reply((internal + 1) % 65536, FALSE_PORT, 7200), peer)
    if lifetime == 0:
        sock.sendto(natpmp_map_reply(internal, 0, 0), peer)
    else:
        sock.sendto(natpmp_map_reply(internal, (internal + 1) % 65536, min(lifetime, args.lifetime)), peer)


def description(control_url):
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>{WANIP}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>{control_url}</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def make_handler(host, external, control_url):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def send_body(self, code, body, kind="text/xml"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            record({"proto": "upnp", "host": host, "get": self.path})
            if self.path == "/rootDesc.xml":
                self.send_body(200, description(control_url))
            else:
                self.send_body(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode(errors="replace")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            values = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
            record({"proto": "upnp", "host": host, "action": action, "args": values})
            inner = ""
            if action == "GetExternalIPAddress":
                inner = f"<NewExternalIPAddress>{external}</NewExternalIPAddress>"
            elif action not in ("AddPortMapping", "DeletePortMapping"):
                self.send_body(500, "")
                return
            self.send_body(200, '<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                           's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                           f'<u:{action}Response xmlns:u="{WANIP}">{inner}</u:{action}Response></s:Body></s:Envelope>')

    return Handler


def http_server(host, external, control_url_for):
    server = http.server.ThreadingHTTPServer((host, 0), None)
    server.RequestHandlerClass = make_handler(host, external, control_url_for(server.server_address[1]))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def answer(location):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            f"USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: fake UPnP/1.1\r\n"
            f"LOCATION: {location}\r\n\r\n").encode()


def serve_ssdp(sock, location, other_sock, other_location):
    while True:
        data, peer = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        record({"proto": "ssdp", "from": peer[0]})
        if other_sock is not None:  # the other host is quicker
            other_sock.sendto(answer(other_location), peer)
        sock.sendto(answer(location), peer)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--address", default="10.99.0.1")
    p.add_argument("--other", default="10.99.0.5", help="a second address of the gateway's network")
    p.add_argument("--pcp", action="store_true")
    p.add_argument("--natpmp", action="store_true")
    p.add_argument("--upnp", action="store_true")
    p.add_argument("--lifetime", type=int, default=7200, help="the most granted, in seconds")
    p.add_argument("--lie", choices=["none", "nonce", "port", "epoch", "search", "control"], default="none")
    p.add_argument("--flood", type=int, default=1, help="false answers before each true one")
    args = p.parse_args()
    if args.lie == "none":
        args.flood = 0

    if args.pcp or args.natpmp:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((args.address, 5351))
        threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    if args.upnp:
        other_port = http_server(args.other, FALSE, lambda port: "/ctl/IPConn")
        if args.lie == "control":
            control = lambda port: f"http://{args.other}:{other_port}/ctl/IPConn"
        else:
            control = lambda port: "/ctl/IPConn"
        port = http_server(args.address, EXTERNAL, control)
        ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ssdp.bind(("", 1900))
        ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(GROUP) + socket.inet_aton(args.address))
        other = None
        if args.lie == "search":
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind((args.other, 0))
        threading.Thread(target=serve_ssdp, daemon=True,
                         args=(ssdp, f"http://{args.address}:{port}/rootDesc.xml", other,
                               f"http://{args.other}:{other_port}/rootDesc.xml")).start()
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
