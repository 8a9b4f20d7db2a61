#!/usr/bin/env python3
"""End to end over HTTP/3: a real QUIC client and server (Debian's
ngtcp2-client and ngtcp2-server, built on GnuTLS) with the interception
component in between, and Initial packets from the fixtures sent by hand,
the two-packet ClientHello among them. Everything runs inside a network
namespace made for the run and removed after it.

Exits 77 (skipped) when not root, without network namespaces, or without
the QUIC programs.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_harness as e2e

QUIC_PORT = 443
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "packet", "fixtures")
CLIENT = shutil.which("gtlsclient") or "/usr/bin/gtlsclient"
SERVER = shutil.which("gtlsserver") or "/usr/sbin/gtlsserver"
# QUIC servers on both loopback families, and a plain UDP echo on a third
# address, all on port 443.
SERVER_ADDRESSES = ("127.0.0.1", "::1")
ECHO_ADDRESS = "127.0.0.2"
# The client sends a server name only for a name it resolved, so the
# namespace gets a hosts file of its own (ip netns exec puts
# /etc/netns/NAME/hosts in place of /etc/hosts). One family per name.
HOSTS = {
    "127.0.0.1": ["plain.test", "black.test", "white.test", "img.wild.test"],
    "::1": ["plain6.test", "black6.test", "white6.test"],
}

ARGS = None


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


ECHO_SCRIPT = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('%s', %d))
print('echoing', flush=True)
while True:
    data, peer = s.recvfrom(4096)
    s.sendto(data, peer)
""" % (ECHO_ADDRESS, QUIC_PORT)

# Sends the datagrams (hex, comma-separated in argv[1]) from one socket to
# argv[2]:argv[3] and prints what came back first: "answer", "refused" or
# "silence" (nothing within the wait; the rules never leave a client there).
SEND_SCRIPT = """
import socket, sys
address, port = sys.argv[2], int(sys.argv[3])
family = socket.AF_INET6 if ':' in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect((address, port))
try:
    for datagram in sys.argv[1].split(','):
        s.send(bytes.fromhex(datagram))
    s.recv(4096)
    print('answer')
except ConnectionRefusedError:
    print('refused')
except socket.timeout:
    print('silence')
"""


class QuicEndToEnd(unittest.TestCase):
    RULES = ["black black.test", "black black6.test", "white white.test", "white white6.test", "site site.test",
             "site *.wild.test", "ad /ads/"]

    @classmethod
    def setUpClass(cls):
        cls.processes = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-quic-e2e-")
        key, cert = os.path.join(cls.directory, "key.pem"), os.path.join(cls.directory, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=tarnwick-test", "-keyout", key, "-out", cert], check=True, capture_output=True)
        cls.htdocs = os.path.join(cls.directory, "htdocs")
        os.mkdir(cls.htdocs)
        with open(os.path.join(cls.htdocs, "page.html"), "w") as f:
            f.write("served over http/3\n")
        cls.namespace = e2e.Namespace("tarnwick-quic-e2e-%d" % os.getpid())
        cls.hosts_directory = os.path.join("/etc/netns", cls.namespace.name)
        os.makedirs(cls.hosts_directory)
        with open(os.path.join(cls.hosts_directory, "hosts"), "w") as f:
            for address, names in HOSTS.items():
                f.write("%s %s\n" % (address, " ".join(names)))
        if not cls.namespace.create():
            raise unittest.SkipTest("cannot create a network namespace")
        for address in SERVER_ADDRESSES:
            cls.processes.append(cls.namespace.popen(SERVER, "-q", "-d", cls.htdocs, address, str(QUIC_PORT), key, cert,
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        echo = cls.namespace.popen(sys.executable, "-c", ECHO_SCRIPT, stdout=subprocess.PIPE, text=True)
        cls.processes.append(echo)
        assert echo.stdout.readline().strip() == "echoing"
        # The servers answer a client's Initial once they are up.
        example = fixture("quic_example_initial.bin")
        for address in SERVER_ADDRESSES:
            for _ in range(50):
                if cls.send_as(cls.namespace, [example], address) == "answer":
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError("the QUIC server on %s does not answer" % address)
        cls.driver = e2e.Driver(cls.namespace, cls.RULES)
        cls.driver.start()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.stop()
        for process in getattr(cls, "processes", []):
            e2e.stop_process(process, kill=True)
            if process.stdout:
                process.stdout.close()
        e2e.take_down(getattr(cls, "namespace", None),
                      [getattr(cls, "hosts_directory", None), getattr(cls, "directory", None)])

    def tearDown(self):
        # A row that comes after a test has read its rows is that test's
        # fault, not the next one's.
        self.assertEqual(self.driver.rows(), [], "rows came after the test had read its own")

    def fetch(self, name):
        """Fetches /page.html over HTTP/3 from `name`, which is also the
        server name: the client's exit code and the page, or None."""
        download = tempfile.mkdtemp(dir=self.directory)
        result = self.namespace.run(CLIENT, "-q", "--exit-on-all-streams-close", "--handshake-timeout=5s",
                                    "--timeout=5s", "--download=" + download, name, str(QUIC_PORT),
                                    "https://%s/page.html" % name, timeout=30)
        page = os.path.join(download, "page.html")
        if not os.path.exists(page):
            return result.returncode, None
        with open(page) as f:
            return result.returncode, f.read()

    @staticmethod
    def send_as(namespace, datagrams, address):
        return namespace.run(sys.executable, "-c", SEND_SCRIPT, ",".join(d.hex() for d in datagrams),
                             address, str(QUIC_PORT), timeout=30).stdout.strip()

    def send(self, datagrams, address="127.0.0.1"):
        """Sends the datagrams from one socket; what came back first."""
        return self.send_as(self.namespace, datagrams, address)

    def rows(self, caller=r"^python3[\d.]* \(\d+\)$"):
        """The rows since the last look, each one's caller checked."""
        rows = self.driver.rows()
        for r in rows:
            self.assertRegex(r[1], caller)
        return [(r[2], r[3]) for r in rows]

    def test_names_over_http3(self):
        cases = [
            ("plain.test", None),
            ("plain6.test", None),
            ("white.test", ("white.test自定义白名单", "已经放行")),
            ("white6.test", ("white6.test自定义白名单", "已经放行")),
            ("black.test", ("black.test自定义黑名单", "已经屏蔽")),
            ("black6.test", ("black6.test自定义黑名单", "已经屏蔽")),
            ("img.wild.test", ("*.wild.test", "已经屏蔽")),
        ]
        for name, row in cases:
            with self.subTest(name=name):
                code, body = self.fetch(name)
                if row and row[1] == "已经屏蔽":
                    # This client takes no notice of the refusal and gives up
                    # at its idle timeout; a raw socket sees the refusal
                    # (test_hello_over_two_initial_packets).
                    self.assertIsNone(body)
                else:
                    self.assertEqual((code, body), (0, "served over http/3\n"))
                # The caller is the program that owns the UDP socket.
                self.assertEqual(self.rows(caller=r"^gtlsclient \(\d+\)$"), [row] if row else [])

    def test_hello_over_two_initial_packets(self):
        two = [fixture("quic_two_packets_1.bin"), fixture("quic_two_packets_2.bin")]
        # Unlisted: both packets reach the server, which answers.
        self.assertEqual(self.send(two), "answer")
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.driver.change("site ads.example.com"), "ok")
        self.assertEqual(self.send(two), "refused")
        self.assertEqual(self.send(two, "::1"), "refused")
        self.assertEqual(self.rows(), [("ads.example.com", "已经屏蔽")] * 2)
        # The first packet alone is held, then refused when the rest never comes.
        self.assertEqual(self.send(two[:1]), "refused")
        self.assertEqual(self.rows(), [])

    def test_unreadable_initial_is_refused_and_other_datagrams_pass(self):
        damaged = bytearray(fixture("quic_example_initial.bin"))
        damaged[300] ^= 1

        def long_header(first, version, size=1200):
            # 8-byte destination id, no source id, the rest as one packet.
            head = bytes([first]) + version.to_bytes(4, "big") + b"\x08" + bytes(range(8)) + b"\x00"
            if first & 0x30 == 0 and version == 1:
                head += b"\x00"  # an Initial's token length
            rest = size - len(head) - 2
            return head + (0x4000 | rest).to_bytes(2, "big") + bytes(rest)

        cases = [
            ("damaged Initial", bytes(damaged), "refused"),
            # Another version's first packet (QUIC version 2 gives its
            # Initial the type bits of a version 1 0-RTT packet): unreadable.
            ("version 2 Initial", long_header(0xd0, 0x6b3343cf), "refused"),
            ("unknown version", long_header(0xc0, 0x1a2a3a4a), "refused"),
            ("readable Initial", fixture("quic_example_initial.bin"), "answer"),
            # A version 1 0-RTT packet is no part of the hello: it goes on.
            ("version 1 0-RTT", long_header(0xd0, 1), "answer"),
            ("long header under 1200 bytes", long_header(0xd0, 0x6b3343cf, 1100), "answer"),
            ("short header", b"\x40" + bytes(1199), "answer"),
            ("four bytes", b"quic", "answer"),
        ]
        for label, datagram, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.send([datagram], ECHO_ADDRESS), expected)
        self.assertEqual(self.rows(), [])

    def test_quic_flows_while_the_component_is_killed(self):
        self.driver.stop(kill=True)
        try:
            self.assertEqual(self.fetch("black.test"), (0, "served over http/3\n"))
        finally:
            self.driver = type(self).driver = e2e.Driver(self.namespace, self.RULES)
            self.driver.start()
        self.assertIsNone(self.fetch("black.test")[1])
        self.assertEqual(self.rows(caller=r"^gtlsclient \(\d+\)$"), [("black.test自定义黑名单", "已经屏蔽")])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver")
    parser.add_argument("--provider")
    ARGS, rest = parser.parse_known_args()
    e2e.ARGS = ARGS
    if not (os.access(CLIENT, os.X_OK) and os.access(SERVER, os.X_OK)):
        print("skipped: the QUIC client and server (ngtcp2-client, ngtcp2-server) are not installed")
        return e2e.SKIP
    return e2e.run_tests_in_namespaces("tarnwick-quic-e2e-%d-probe" % os.getpid(), rest)


if __name__ == "__main__":
    sys.exit(main())
