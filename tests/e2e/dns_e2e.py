#!/usr/bin/env python3
"""End to end over DNS: programs resolve names through glibc's resolver (as
Debian ships it, with resolv.conf) or ask by hand, a small DNS server of the
test's own answers on loopback addresses, and the interception component
runs the real classifier in between. Everything runs inside a network
namespace made for the run and removed after it; the namespace's
resolv.conf (/etc/netns/NAME/resolv.conf, which ip netns exec puts in place
of /etc/resolv.conf) is removed with it.

Exits 77 (skipped) only when not root or network namespaces are missing.

The same file serves as the DNS server's program inside the namespace:
    dns_e2e.py --serve-dns   (UDP and TCP on 127.0.0.2:53 and [::1]:53)
"""
import argparse
import json
import os
import queue
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import unittest

import e2e_harness as e2e

DNS_ADDRESSES = ("127.0.0.2", "::1")
# Every name has this address (A) and this one (AAAA): the test's HTTPS
# server listens there.
ANSWER_A = "127.0.0.1"
ANSWER_AAAA = "::1"
ANSWER_TTL = 300

ARGS = None


# --- the DNS server, run inside the namespace ----------------------------------

def read_name(message, at):
    labels = []
    while True:
        length = message[at]
        if length & 0xC0 == 0xC0:
            name, _ = read_name(message, struct.unpack("!H", message[at:at + 2])[0] & 0x3FFF)
            return (".".join(labels + [name]) if name else ".".join(labels)), at + 2
        at += 1
        if length == 0:
            return ".".join(labels), at
        labels.append(message[at:at + length].decode("ascii", "replace"))
        at += length


def answer(message):
    """The real answer to a question: an address for A and AAAA, no records
    for other types."""
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    name, end = read_name(message, 12)
    qtype, = struct.unpack("!H", message[end:end + 2])
    question = message[12:end + 4]
    records = b""
    if qtype in (1, 28):
        family = socket.AF_INET if qtype == 1 else socket.AF_INET6
        data = socket.inet_pton(family, ANSWER_A if qtype == 1 else ANSWER_AAAA)
        records = struct.pack("!HHHIH", 0xC00C, qtype, 1, ANSWER_TTL, len(data)) + data
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, 1 if records else 0, 0, 0)
    return name, qtype, header + question + records


def serve_dns():
    heard = threading.Lock()

    def note(transport, name, qtype):
        with heard:
            print("%s %s %d" % (transport, name.lower(), qtype), flush=True)

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            name, qtype, reply = answer(data)
            note("udp", name, qtype)
            sock.sendto(reply, self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            stream = self.request
            stream.settimeout(10)
            try:
                while True:
                    prefix = self.read(stream, 2)
                    if not prefix:
                        return
                    message = self.read(stream, struct.unpack("!H", prefix)[0])
                    name, qtype, reply = answer(message)
                    note("tcp", name, qtype)
                    stream.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                pass  # a reset connection is what a blocked question gives

        @staticmethod
        def read(stream, count):
            data = b""
            while len(data) < count:
                piece = stream.recv(count - len(data))
                if not piece:
                    return b""
                data += piece
            return data

    servers = []
    for address in DNS_ADDRESSES:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        for kind, handler in ((socketserver.ThreadingUDPServer, Udp), (socketserver.ThreadingTCPServer, Tcp)):
            server_class = type("Server", (kind,), {"address_family": family, "allow_reuse_address": True,
                                                     "daemon_threads": True})
            servers.append(server_class((address, 53), handler))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("serving", flush=True)
    threading.Event().wait()


# --- the clients -----------------------------------------------------------------

# Resolves argv[1] through glibc (IPv4 addresses only: one question, for A)
# and prints the addresses, or "no address". The names are given with their
# trailing dot, so that glibc asks for no other name after an empty answer
# (the machine's domain as a search domain).
RESOLVE = """
import socket, sys
try:
    print(" ".join(sorted({a[4][0] for a in socket.getaddrinfo(sys.argv[1], 443, socket.AF_INET)})))
except socket.gaierror:
    print("no address")
"""

# Asks argv[2]:53 over argv[1] (udp from a connected socket, sendto from an
# unconnected one, or tcp) for the A records of argv[3],
# as sent (letter case kept), with an OPT record offering DO, and prints the
# answer read back as JSON, or "reset".
ASK = r"""
import json, socket, struct, sys
transport, server, name = sys.argv[1:4]
ident = 0x5a17
question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0" + struct.pack("!HH", 1, 1)
opt = b"\0" + struct.pack("!HHBBHH", 41, 1232, 0, 0, 0x8000, 0)
query = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 1) + question + opt
family = socket.AF_INET6 if ":" in server else socket.AF_INET
try:
    if transport in ("udp", "sendto"):
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.settimeout(10)
        if transport == "udp":
            s.connect((server, 53))
        s.sendto(query, (server, 53))
        reply = s.recv(4096)
    else:
        s = socket.create_connection((server, 53), timeout=10)
        # The length prefix in a segment of its own, as some resolvers send it.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.send(struct.pack("!H", len(query)))
        s.send(query)
        prefix = s.recv(2)
        if len(prefix) < 2:
            raise ConnectionResetError
        reply = b""
        while len(reply) < struct.unpack("!H", prefix)[0]:
            reply += s.recv(4096)
except ConnectionResetError:
    print("reset")
    sys.exit(0)
rid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", reply[:12])
at = 12 + len(question)
out = {"id": rid == ident, "rcode": flags & 15, "qr": bool(flags & 0x8000), "tc": bool(flags & 0x200),
       "question": reply[12:at] == question, "answers": an, "authority": ns, "additional": ar}
if ns and not an:
    # The authority record: owner (a pointer), type, class, TTL; the SOA's
    # MINIMUM is its last four bytes.
    rtype, rclass, ttl, rdlength = struct.unpack("!HHIH", reply[at + 2:at + 12])
    rdata = reply[at + 12:at + 12 + rdlength]
    out.update(type=rtype, ttl=ttl, minimum=struct.unpack("!I", rdata[-4:])[0])
print(json.dumps(out, sort_keys=True))
"""

# Resolves argv[1] through glibc, then offers argv[2] as the server name (the
# outer name of an Encrypted ClientHello) to the address it found, as an ECH
# client does; prints "connected" or "no address".
ECH_CLIENT = """
import socket, ssl, sys
name, outer = sys.argv[1], sys.argv[2]
try:
    address = socket.getaddrinfo(name, 443, socket.AF_INET, socket.SOCK_STREAM)[0][4]
except socket.gaierror:
    print("no address")
    sys.exit(0)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
with ctx.wrap_socket(socket.create_connection(address, timeout=10), server_hostname=outer):
    print("connected")
"""

BLOCKED_ANSWER = {"id": True, "qr": True, "rcode": 0, "tc": False, "question": True, "answers": 0,
                  "authority": 1, "additional": 1, "type": 6, "ttl": 60, "minimum": 60}


class DnsEndToEnd(e2e.NamespaceTest):
    RULES = ["black black.test", "white white.wild.test", "site site.test", "site *.wild.test"]

    @classmethod
    def start_namespace(cls):
        super().start_namespace()  # the HTTP and HTTPS servers
        cls.netns_directory = os.path.join("/etc/netns", cls.namespace.name)
        os.makedirs(cls.netns_directory)
        with open(os.path.join(cls.netns_directory, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions attempts:1 timeout:5\n" % DNS_ADDRESSES[0])
        # No name of the tests is in the machine's hosts file; an empty one
        # of the namespace's own makes sure.
        open(os.path.join(cls.netns_directory, "hosts"), "w").close()
        cls.dns = cls.namespace.popen(sys.executable, os.path.abspath(__file__), "--serve-dns",
                                      stdout=subprocess.PIPE, text=True)
        assert cls.dns.stdout.readline().strip() == "serving"
        cls.heard = queue.Queue()
        threading.Thread(target=cls._listen, args=(cls.dns.stdout, cls.heard), daemon=True).start()
        cls.driver = e2e.Driver(cls.namespace, cls.RULES)
        cls.driver.start()

    @staticmethod
    def _listen(stream, heard):
        for line in stream:
            heard.put(line.strip())

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "dns", None):
            e2e.stop_process(cls.dns, kill=True)
            cls.dns.stdout.close()
        try:
            super().tearDownClass()
        finally:
            if getattr(cls, "netns_directory", None):
                shutil.rmtree(cls.netns_directory, ignore_errors=True)

    def resolve(self, name, tcp=False):
        env = dict(os.environ, RES_OPTIONS="use-vc") if tcp else None
        return self.namespace.run(sys.executable, "-c", RESOLVE, name + ".", env=env, timeout=60).stdout.strip()

    def ask(self, transport, server, name):
        out = self.namespace.run(sys.executable, "-c", ASK, transport, server, name, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        text = out.stdout.strip()
        return text if text == "reset" else json.loads(text)

    def server_heard(self):
        """What the DNS server was asked since the last look: a question of
        its own, asked last, marks the end."""
        self.assertEqual(self.ask("udp", DNS_ADDRESSES[0], "end.marker")["answers"], 1)
        out = []
        while True:
            line = self.heard.get(timeout=60)
            if line == "udp end.marker 1":
                return out
            out.append(line)

    def assertRows(self, expected):
        super().assertRows(expected, caller=e2e.PYTHON_CALLER)

    def test_listed_names_get_no_address_over_udp_and_tcp(self):
        cases = [("black.test", ("black.test自定义黑名单", "已经屏蔽")),
                 ("ads.wild.test", ("*.wild.test", "已经屏蔽")),
                 ("SITE.test", ("site.test", "已经屏蔽"))]
        for tcp in (False, True):
            for name, row in cases:
                with self.subTest(name=name, tcp=tcp):
                    self.assertEqual(self.resolve(name, tcp), "no address")
                    # glibc asks once more over a new connection after a
                    # reset: a question of its own, with its own row.
                    self.assertRows([row, row] if tcp else [row])
                    self.assertEqual(self.server_heard(), [], "the question reached the server")

    def test_unlisted_and_white_listed_names_get_the_real_answer(self):
        for tcp in (False, True):
            transport = "tcp" if tcp else "udp"
            with self.subTest(tcp=tcp):
                self.assertEqual(self.resolve("plain.test", tcp), ANSWER_A)
                self.assertRows([])
                self.assertEqual(self.resolve("white.wild.test", tcp), ANSWER_A)
                self.assertRows([("white.wild.test自定义白名单", "已经放行")])
                self.assertEqual(self.server_heard(), ["%s plain.test 1" % transport,
                                                       "%s white.wild.test 1" % transport])

    def test_blocked_answer_echoes_the_question_over_ipv4_and_ipv6(self):
        for server in DNS_ADDRESSES:
            with self.subTest(server=server):
                # The caller of a row is named whether the asking socket is
                # connected or not.
                for transport in ("udp", "sendto"):
                    self.assertEqual(self.ask(transport, server, "Ads.Wild.TEST"), BLOCKED_ANSWER)
                    self.assertRows([("*.wild.test", "已经屏蔽")])
                self.assertEqual(self.ask("tcp", server, "black.test"), "reset")
                self.assertRows([("black.test自定义黑名单", "已经屏蔽")])
                self.assertEqual(self.ask("udp", server, "plain.test")["answers"], 1)
                self.assertEqual(self.ask("tcp", server, "plain.test")["answers"], 1)
                self.assertRows([])
                self.assertEqual(self.server_heard(), ["udp plain.test 1", "tcp plain.test 1"])

    def test_client_offering_an_unlisted_outer_name_cannot_reach_a_listed_site(self):
        run = lambda name: self.namespace.run(sys.executable, "-c", ECH_CLIENT, name + ".", "public.test",
                                              timeout=60).stdout.strip()
        self.assertEqual(run("site.test"), "no address")
        self.assertRows([("site.test", "已经屏蔽")])
        self.assertEqual(run("plain.test"), "connected")
        self.assertRows([])
        self.assertEqual(self.server_heard(), ["udp plain.test 1"])

    def test_names_resolve_while_the_component_is_killed(self):
        self.driver.stop(kill=True)
        try:
            self.assertEqual(self.resolve("black.test"), ANSWER_A)
            self.assertEqual(self.resolve("black.test", tcp=True), ANSWER_A)
        finally:
            self.driver = type(self).driver = e2e.Driver(self.namespace, self.RULES)
            self.driver.start()
        self.assertEqual(self.server_heard(), ["udp black.test 1", "tcp black.test 1"])
        self.assertEqual(self.resolve("black.test"), "no address")
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve-dns", action="store_true")
    parser.add_argument("--driver")
    parser.add_argument("--provider")
    ARGS, rest = parser.parse_known_args()
    if ARGS.serve_dns:
        serve_dns()
        return 0
    e2e.ARGS = ARGS
    return e2e.run_tests_in_namespaces("tarnwick-dns-e2e-%d-probe" % os.getpid(), rest)


if __name__ == "__main__":
    sys.exit(main())
