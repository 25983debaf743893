#!/usr/bin/env python3
"""A CONNECT-only HTTP proxy on 127.0.0.1 for the peer tests.

Usage: connect_proxy.py LOG
Each tunnel request is appended to LOG as "CONNECT <authority>" (and "AUTH <value>" for a
Proxy-Authorization header); only 127.0.0.1 targets are
opened. The port is printed on the first line; the proxy ends when its standard input closes.
"""
import os
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, log_path):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = client.recv(4096)
        if not chunk:
            return
        head += chunk
    line = head.split(b"\r\n", 1)[0].decode()
    with open(log_path, "a") as log:
        log.write(line.rsplit(" ", 1)[0] + "\n")
        for header in head.split(b"\r\n")[1:]:
            if header.lower().startswith(b"proxy-authorization:"):
                log.write("AUTH " + header.split(b":", 1)[1].strip().decode() + "\n")
    method, authority, _ = line.split(" ")
    host, port = authority.rsplit(":", 1)
    if method != "CONNECT" or host != "127.0.0.1" and host != "records.test":
        client.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
        return
    upstream = socket.create_connection(("127.0.0.1", int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    pump(client, upstream)


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, sys.argv[1]), daemon=True).start()


if __name__ == "__main__":
    main()
