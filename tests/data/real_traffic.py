# SPDX-License-Identifier: BSD-3-Clause
"""The two ends of the traffic that make_real_captures.sh captures, each run in its own network
namespace by real kernel stacks. Standard library only; every step is bounded in time.

  real_traffic.py serve DIR ADDR...  the server end: HTTP from DIR on the first address; a
                                     TCP echo, a DNS-like responder and a UDP sink on each;
                                     prints "ready", then runs until ended
  real_traffic.py client ADDR...     the client end: every kind of traffic to the first
                                     address, a smaller round to each of the others
"""
import http.server
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.request

HTTP_PORT, ECHO_PORT, DNS_PORT, SINK_PORT, SILENT_PORT = 8080, 2222, 53, 5002, 5003
SO_NO_CHECK = 11  # Linux: send UDP over IPv4 with checksum 0
TIMEOUT = 5


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(TIMEOUT)
        while True:
            data = self.request.recv(4096)
            if not data:
                return
            self.request.sendall(data)


class Threaded(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


def dns_answer(query, address):
    """A DNS response to `query` with one A record for `address`, or None if no query."""
    if len(query) < 12:
        return None
    ident, _, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0)
    answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + socket.inet_aton(address)
    return header + question + answer


def dns_query(ident, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(
        "!HH", 1, 1)


def serve_udp(addr, port, reply):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    while True:
        data, peer = s.recvfrom(65535)
        answer = reply(data)
        if answer is not None:
            s.sendto(answer, peer)


def serve(directory, addrs):
    handler = lambda *a, **kw: QuietHandler(*a, directory=directory, **kw)  # noqa: E731
    servers = [Threaded((addrs[0], HTTP_PORT), handler)]
    servers += [Threaded((a, ECHO_PORT), Echo) for a in addrs]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    for a in addrs:
        threading.Thread(target=serve_udp, args=(a, DNS_PORT, lambda q: dns_answer(q, "192.0.2.53")),
                         daemon=True).start()
        threading.Thread(target=serve_udp, args=(a, SINK_PORT, lambda q: None), daemon=True).start()
    print("ready", flush=True)
    while True:
        time.sleep(1)


def interactive(addr):
    """Keystrokes and their echoes, as a terminal session sends them."""
    with socket.create_connection((addr, ECHO_PORT), timeout=TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for ch in b"ls -l /var/log\n":
            s.sendall(bytes([ch]))
            s.recv(16)
            time.sleep(0.01)
        s.sendall(b"x" * 2000)  # a paste, larger than one segment
        got = 0
        while got < 2000:
            got += len(s.recv(4096))


def dns(addr, names):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        for i, name in enumerate(names):
            s.sendto(dns_query(0x4000 + i, name), (addr, DNS_PORT))
            s.recvfrom(512)


def udp(addr, sizes):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(30):  # a sensor gateway flushing its queue
            s.sendto(b"reading %03d: temperature 21.%d C\n" % (i, i % 10), (addr, SINK_PORT))
        for size in sizes:  # larger than the MTU: the stack sends IP fragments
            s.sendto(bytes(range(256)) * (size // 256) + b"!" * (size % 256), (addr, SINK_PORT))
        s.sendto(b"nobody listens here", (addr, SILENT_PORT))  # ICMP port unreachable back
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, SO_NO_CHECK, 1)
        for i in range(3):
            s.sendto(b"no checksum %d" % i, (addr, SINK_PORT))
    time.sleep(0.1)


def client(addrs):
    body = urllib.request.urlopen("http://%s:%d/bulk.txt" % (addrs[0], HTTP_PORT),
                                  timeout=TIMEOUT).read()
    assert len(body) > 5000, len(body)
    for i, addr in enumerate(addrs):
        interactive(addr)
        dns(addr, ["www.example.com", "mail.example.org", "ntp.example.net"][i:])
        udp(addr, (3000, 5000) if i == 0 else (2000,))
    try:  # a port with no listener: SYN, then RST
        socket.create_connection((addrs[0], 9), timeout=TIMEOUT).close()
    except ConnectionRefusedError:
        pass


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3:])
    else:
        client(sys.argv[2:])
