#!/usr/bin/env python3
"""End to end: real clients (curl, raw sockets) against local HTTP and TLS
servers, with the interception component running the real classifier in
between. Everything runs inside a network namespace made for the run and
removed after it; the machine's own network is never touched.

Exits 77 (skipped) only when not root or network namespaces are missing.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import (HTTP_PORT, PYTHON_CALLER, QUIC_PORT, Driver, NamespaceTest, Program,  # noqa: E402
                         ProgramFolderTest, XServer, stop_process)

OWN_TRAFFIC_MARK = 0x7477

ARGS = None


class InterceptionEndToEnd(NamespaceTest):
    """The component under the test driver: every behaviour, rule changes
    included (the driver takes them on standard input)."""

    RULES = ["black black.test", "white white.test", "site site.test", "site *.wild.test", "ad /ads/"]

    @classmethod
    def start_namespace(cls):
        super().start_namespace()
        cls.driver = Driver(cls.namespace, cls.RULES)
        cls.driver.start()

    def test_listed_hosts_over_http(self):
        self.assertRequests([
            ("black.test", "/", "http", "127.0.0.1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("black.test", "/", "http", "::1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("white.test", "/ads/x.gif", "http", "127.0.0.1", False, ("white.test自定义白名单", "已经放行")),
            ("site.test", "/", "http", "::1", True, ("site.test", "已经屏蔽")),
            ("img.wild.test", "/", "http", "127.0.0.1", True, ("*.wild.test", "已经屏蔽")),
            ("plain.test", "/ads/banner.gif", "http", "127.0.0.1", True, ("/ads/banner.gif 广告文件", "已经屏蔽")),
            ("plain.test", "/index.html", "http", "::1", False, None),
        ])

    def test_second_request_on_a_kept_alive_connection_is_blocked(self):
        # A client of its own: curl would retry the reset request on a new
        # connection.
        script = ("import http.client\n"
                  "c = http.client.HTTPConnection('::1', %d, timeout=5)\n"
                  "for path in ('/first.html', '/ads/second.gif'):\n"
                  "    try:\n"
                  "        c.request('GET', path, headers={'Host': 'plain.test'})\n"
                  "        print(c.sock.getsockname()[1])\n"
                  "        r = c.getresponse()\n"
                  "        r.read()\n"
                  "        print(r.status)\n"
                  "    except ConnectionResetError:\n"
                  "        print('reset')\n" % HTTP_PORT)
        out = self.namespace.run(sys.executable, "-c", script).stdout.split()
        self.assertEqual(len(out), 4, out)
        self.assertEqual(out[1::2], ["200", "reset"])
        self.assertEqual(out[0], out[2], "both requests on one connection")
        self.assertRows([("/ads/second.gif 广告文件", "已经屏蔽")], caller=PYTHON_CALLER)

    def test_listed_names_over_https(self):
        for host, address, row in [("black.test", "127.0.0.1", ("black.test自定义黑名单", "已经屏蔽")),
                                   ("img.wild.test", "::1", ("*.wild.test", "已经屏蔽")),
                                   ("plain.test", "127.0.0.1", None), ("plain.test", "::1", None)]:
            with self.subTest(host=host, address=address):
                outcome = self.curl(host, "/ads/x.gif", scheme="https", address=address)
                if row:
                    self.assertReset(outcome)
                    self.assertRows([row])
                else:
                    self.assertServed(outcome)  # no path is seen inside TLS
                    self.assertRows([])

    def test_rule_change_applies_to_the_next_request(self):
        self.assertServed(self.curl("later.test", "/"))
        self.assertRows([])
        self.assertEqual(self.driver.change("black later.test"), "ok")
        self.assertReset(self.curl("later.test", "/"))
        self.assertRows([("later.test自定义黑名单", "已经屏蔽")])

    def test_udp_443_is_refused_only_where_quic_cannot_be_read(self):
        # A datagram that can begin no QUIC connection passes (the server
        # echoes it); one shaped like a client's Initial packet that cannot be
        # read is refused, so the client turns to TCP. (HTTP/3 itself:
        # quic_e2e.py.)
        script = ("import socket, sys\n"
                  "for data in (b'quic', bytes([0xc0, 0, 0, 0, 1, 8]) + bytes(1194)):\n"
                  "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "    s.settimeout(5)\n"
                  "    s.connect(('127.0.0.1', %d))\n"
                  "    try:\n"
                  "        s.send(data)\n"
                  "        print(len(s.recv(2048)))\n"
                  "    except (ConnectionRefusedError, PermissionError):\n"
                  "        print('refused')\n" % QUIC_PORT)
        self.assertEqual(self.namespace.run(sys.executable, "-c", script).stdout.split(), ["4", "refused"])
        self.assertRows([])

    def test_own_marked_traffic_is_not_queued(self):
        script = ("import socket\n"
                  "s = socket.create_connection(('127.0.0.1', %d))\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, %d)\n"
                  "s.sendall(b'GET / HTTP/1.1\\r\\nHost: black.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
                  "print(s.recv(100).split(b'\\r\\n')[0].decode())\n" % (HTTP_PORT, OWN_TRAFFIC_MARK))
        self.assertEqual(self.namespace.run(sys.executable, "-c", script).stdout.strip(), "HTTP/1.1 200 OK")
        self.assertRows([])

    def test_second_instance_cannot_start(self):
        second = self.namespace.run(ARGS.driver, "--provider", ARGS.provider, stdin=subprocess.DEVNULL, timeout=10)
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertReset(self.curl("black.test", "/"))  # the first one still works
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")])

    def test_requests_pass_while_the_component_is_killed(self):
        self.driver.stop(kill=True)
        try:
            self.assertServed(self.curl("black.test", "/", "/ads/x.gif"), count=2)
            self.assertServed(self.curl("black.test", "/", scheme="https"))
        finally:
            self.driver = type(self).driver = Driver(self.namespace, self.RULES)
            self.driver.start()
        self.assertReset(self.curl("black.test", "/"))
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")])


# --- pieces of requests on a loopback cut to Ethernet's size -----------------

def queued_packets(namespace):
    """The packets the rules have sent to the queue so far, both families."""
    total = 0
    for tool in ("iptables", "ip6tables"):
        out = namespace.run(tool, "-w", "-L", "TARNWICK", "-v", "-x", "-n").stdout
        total += sum(int(line.split()[0]) for line in out.splitlines() if "NFQUEUE" in line)
    return total


# A TLS client whose ClientHello is about 2.5 KB (a long ALPN list), as large
# as a browser's with post-quantum key shares: it comes in two pieces.
BIG_HELLO_CLIENT = """
import socket, ssl, sys
host, address = sys.argv[1], sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["p%02d" % i + "x" * 240 for i in range(8)] + ["http/1.1"])
try:
    s = ctx.wrap_socket(socket.create_connection((address, 443), timeout=5), server_hostname=host)
    s.sendall(b"GET / HTTP/1.1\\r\\nHost: " + host.encode() + b"\\r\\nConnection: close\\r\\n\\r\\n")
    print(s.recv(100).split(b"\\r\\n")[0].decode())
except ConnectionResetError:
    print("reset")
except OSError as e:
    print("error", e)
"""


def raw_client_hello(name, size=1900):
    """A ClientHello record of about `size` bytes naming `name`, padded with
    a filler extension as a browser's key shares would."""
    def u16(v):
        return struct.pack("!H", v)
    entry = b"\0" + u16(len(name)) + name
    sni = u16(0) + u16(len(entry) + 2) + u16(len(entry)) + entry
    base = 2 + 32 + 1 + 4 + 2 + 2 + len(sni)
    pad = max(0, size - 9 - base - 4)
    extensions = sni + u16(0x0015) + u16(pad) + bytes(pad)
    body = b"\3\3" + bytes(32) + b"\0" + u16(2) + b"\x13\x01" + b"\1\0" + u16(len(extensions)) + extensions
    message = b"\1" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\3\1" + u16(len(message)) + message


# Connections that each send half a ClientHello and stop, `rate` a second,
# to a listener of the script's own; meanwhile, every `every` seconds, a
# listed host's hello sent in two halves a second apart. Prints, as JSON,
# how many connections the flood made and what each probe saw.
HALF_HELLO_FLOOD = """
import json, resource, socket, sys, threading, time
count, rate, probes, every = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
flood_hello, probe_hello = bytes.fromhex(sys.argv[5]), bytes.fromhex(sys.argv[6])
resource.setrlimit(resource.RLIMIT_NOFILE, (3 * count + 100, 3 * count + 100))
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
port = listener.getsockname()[1]
accepted = []
threading.Thread(target=lambda: [accepted.append(listener.accept()[0]) for _ in iter(int, 1)], daemon=True).start()
flooded = []

def flood():
    start = time.monotonic()
    for i in range(count):
        time.sleep(max(0, start + i / rate - time.monotonic()))
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(flood_hello[:len(flood_hello) // 2])
        flooded.append(c)

thread = threading.Thread(target=flood)
thread.start()
seen = []
for _ in range(probes):
    time.sleep(every)
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.settimeout(3)
    try:
        c.sendall(probe_hello[:len(probe_hello) // 2])
        time.sleep(1)
        c.sendall(probe_hello[len(probe_hello) // 2:])
        c.recv(10)
        seen.append("timeout")
    except ConnectionResetError:
        seen.append("reset")
    except socket.timeout:
        seen.append("passed")
    c.close()
thread.join()
print(json.dumps({"flooded": len(flooded), "probes": seen}))
"""


class SplitPiecesNamespace(NamespaceTest):
    """A loopback with an MTU of 1500 that sends each piece on its own (no
    segmentation offload), so large heads and hellos arrive in pieces, as on
    an interface without offload. (That no piece waits for a later one is
    shown by the namespace tests, which send the pieces one by one.) The
    marker requests of the row look-ups are queued too: the counts of
    queued packets are read before them."""

    RULES = ["black black.test", "ad /adframe.gif?"]

    @classmethod
    def start_namespace(cls):
        super().start_namespace()
        cls.namespace.run("ip", "link", "set", "lo", "mtu", "1500", "gso_max_segs", "1", check=True)
        cls.driver = Driver(cls.namespace, cls.RULES)
        cls.driver.start()



class SplitPiecesEndToEnd(SplitPiecesNamespace):
    def test_request_line_and_host_in_different_pieces(self):
        query = "q" * 3000
        cases = [
            # A row holds at most 1,024 bytes: the path is cut, and the cut
            # mark stands before the label.
            ("/adframe.gif?q=" + query, True, [(("/adframe.gif?q=" + query)[:1008] + "… 广告文件", "已经屏蔽")]),
            ("/page.html?q=" + query, False, []),
        ]
        for path, blocked, rows in cases:
            with self.subTest(path=path[:20]):
                queued = queued_packets(self.namespace)
                outcome = self.curl("plain.test", path)
                self.assertEqual(queued_packets(self.namespace) - queued, 3, "the head's three pieces, nothing else")
                if blocked:
                    self.assertReset(outcome)
                else:
                    self.assertServed(outcome)
                self.assertRows(rows)

    def test_split_hello_goes_on_at_once_and_its_end_is_judged(self):
        for host, expected, rows in [("plain.test", "HTTP/1.1 200 OK", []),
                                     ("black.test", "reset", [("black.test自定义黑名单", "已经屏蔽")])]:
            with self.subTest(host=host):
                queued = queued_packets(self.namespace)
                out = self.namespace.run(sys.executable, "-c", BIG_HELLO_CLIENT, host, "127.0.0.1").stdout.strip()
                self.assertEqual(queued_packets(self.namespace) - queued, 2, "the hello's two pieces, nothing else")
                self.assertEqual(out, expected)
                self.assertRows(rows, caller=PYTHON_CALLER)


class HalfHelloFloodEndToEnd(SplitPiecesNamespace):
    """The flood leaves thousands of sockets behind it for the caller look-up
    to catch up on: a reader and a namespace of its own keep that from the
    other tests' rows."""

    def test_flood_of_half_hellos_does_not_let_a_listed_host_through(self):
        count = int(os.environ.get("TARNWICK_HALF_HELLO_FLOOD", "6000"))
        out = self.namespace.run(sys.executable, "-c", HALF_HELLO_FLOOD, str(count), "300", "5", "2",
                                 raw_client_hello(b"flood.test").hex(), raw_client_hello(b"black.test").hex(),
                                 timeout=count / 300 + 60)
        self.assertEqual(out.returncode, 0, out.stderr)
        result = json.loads(out.stdout)
        self.assertEqual(result["flooded"], count)
        self.assertEqual(result["probes"], ["reset"] * 5)
        # The flooding process holds thousands of sockets; its probes are
        # named all the same.
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")] * 5, caller=PYTHON_CALLER)


class ProgramEndToEnd(ProgramFolderTest):
    """The real program with a database and custom lists made by the
    database tool. Rule changes through the rules window are left to the
    driver tests above."""

    PRINTER = Program
    SOURCE = "program"

    @classmethod
    def setUpClass(cls):
        if not (ARGS.program and os.path.exists(ARGS.program) and ARGS.db_tool):
            raise unittest.SkipTest("the desktop program is not part of this build")
        super().setUpClass()

    def test_rows_and_resets(self):
        self.assertRequests([
            ("black.test", "/", "http", "127.0.0.1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("white.test", "/ads/x.gif", "http", "::1", False, ("white.test自定义白名单", "已经放行")),
            ("site.test", "/", "http", "::1", True, ("site.test", "已经屏蔽")),
            ("img.wild.test", "/", "https", "127.0.0.1", True, ("*.wild.test", "已经屏蔽")),
            ("plain.test", "/ads/banner.gif", "http", "127.0.0.1", True, ("/ads/banner.gif 广告文件", "已经屏蔽")),
            ("plain.test", "/index.html", "http", "127.0.0.1", False, None),
            ("plain.test", "/", "https", "::1", False, None),
        ])

    def test_second_instance_leaves_the_first_in_charge(self):
        if not (shutil.which("Xvfb") and shutil.which("xwininfo")):
            self.skipTest("needs Xvfb and xwininfo to see the second instance's message")
        x = XServer()
        second = Program(self.namespace, self.program_dir)
        try:
            # On a display of its own, where its refusal can be seen: it
            # refuses, then waits for its message box to be answered.
            second.start(display=x.display)
            self.assertTrue(x.wait_for_window("Orvandel", second.process),
                            "the second instance showed no refusal (exit %s)" % second.process.poll())
            self.assertReset(self.curl("black.test", "/"))
            self.assertRows([("black.test自定义黑名单", "已经屏蔽")])
        finally:
            second.stop(kill=True)
            x.stop()
        self.assertIsNone(second.next_line(0), "the second instance wrote rows")

    def test_processes_named_like_it_do_not_keep_it_from_starting(self):
        """Started while processes that run other files under names like its
        own run: the database tool named after it (waiting for its input), a
        program copied to a name that holds its name, and one copied to the
        very name. None of them is an instance: it starts and blocks."""
        name = Program.FILE_NAME
        folder = os.path.join(self.directory, "look-alikes")
        os.makedirs(os.path.join(folder, "home"))
        tool = os.path.join(folder, name + "-db")
        shutil.copy(ARGS.db_tool, tool)
        look_alikes = [os.path.join(folder, "x" + name + "-helper"), os.path.join(folder, "home", name)]
        for path in look_alikes:
            shutil.copy("/bin/sleep", path)
        self.driver.stop()
        helpers = []
        started = False
        try:
            helpers.append(subprocess.Popen([tool, "encode"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL))
            helpers += [subprocess.Popen([path, "60"]) for path in look_alikes]
            for helper, path in zip(helpers, [tool] + look_alikes):
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and self.executable(helper.pid) != path:
                    time.sleep(0.05)
                self.assertEqual(self.executable(helper.pid), path)
            self.start_program()
            started = True
            self.assertReset(self.curl("black.test", "/"))
        finally:
            for helper in helpers:
                stop_process(helper, kill=True)
                if helper.stdin:
                    helper.stdin.close()
            if not started:
                self.driver.stop(kill=True)
                self.start_program()
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")])

    @staticmethod
    def executable(pid):
        try:
            return os.readlink("/proc/%d/exe" % pid)
        except OSError:
            return None

    def test_requests_pass_while_the_program_is_killed(self):
        self.driver.stop(kill=True)
        try:
            self.assertServed(self.curl("black.test", "/"))
            self.assertServed(self.curl("img.wild.test", "/", scheme="https"))
        finally:
            self.start_program()


def main():
    global ARGS
    ARGS, rest = e2e_harness.parse_arguments(optional=["driver", "provider", "program", "db-tool"])
    return e2e_harness.run_tests_in_namespaces(e2e_harness.Namespace().name + "-probe", rest)


if __name__ == "__main__":
    sys.exit(main())
