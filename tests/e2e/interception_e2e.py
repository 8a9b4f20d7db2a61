#!/usr/bin/env python3
"""End to end: real clients (curl, raw sockets) against local HTTP and TLS
servers, with the interception component running the real classifier in
between. Everything runs inside a network namespace made for the run and
removed after it; the machine's own network is never touched.

Exits 77 (skipped) only when not root or network namespaces are missing.

The same file serves as the servers' program inside the namespace:
    interception_e2e.py --serve DIR   (HTTP on 80, HTTPS on 443, UDP echo on 443)
"""
import argparse
import http.server
import json
import os
import queue
import re
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
# The standard ports, so that the host headers carry no port.
HTTP_PORT = 80
HTTPS_PORT = 443
QUIC_PORT = 443
OWN_TRAFFIC_MARK = 0x7477

ARGS = None


# --- the servers, run inside the namespace -----------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive

    def do_GET(self):
        body = ("served " + self.path + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStackServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


    def handle_error(self, request, client_address):
        pass  # reset connections are what the tests make


class TlsServer(DualStackServer):
    context = None

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread: a client reset
        # before its hello arrived must not stall the other connections.
        request.settimeout(5)
        tls = self.context.wrap_socket(request, server_side=True)
        self.RequestHandlerClass(tls, client_address, self)


def serve(directory):
    plain = DualStackServer(("::", HTTP_PORT), Handler)
    secure = TlsServer(("::", HTTPS_PORT), Handler)
    secure.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    secure.context.load_cert_chain(os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
    udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    udp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    udp.bind(("::", QUIC_PORT))

    def echo():
        while True:
            data, peer = udp.recvfrom(2048)
            udp.sendto(data, peer)

    for target in (plain.serve_forever, secure.serve_forever, echo):
        threading.Thread(target=target, daemon=True).start()
    print("serving", flush=True)
    threading.Event().wait()


# --- the test harness ---------------------------------------------------------

def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


class Namespace:
    def __init__(self):
        self.name = "tarnwick-e2e-%d" % os.getpid()

    def create(self):
        if run("ip", "netns", "add", self.name).returncode != 0:
            return False
        run("ip", "-n", self.name, "link", "set", "lo", "up")
        return True

    def remove(self):
        run("ip", "netns", "del", self.name)

    def command(self, *command):
        return ["ip", "netns", "exec", self.name, *command]

    def run(self, *command, **kwargs):
        return run(*self.command(*command), **kwargs)

    def popen(self, *command, **kwargs):
        return subprocess.Popen(self.command(*command), **kwargs)


def stop_process(process, kill=False):
    """Ends a started process: asked to end first unless kill, then killed."""
    if process and process.poll() is None:
        if not kill:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                pass  # e.g. waiting for a message box to be answered
        process.kill()
        process.wait()


def end_namespace_processes(namespace, seconds=60):
    """Kills whatever still runs in the namespace and waits until nothing
    does; what it found there ("name(pid)"), which a test should have ended
    itself."""
    found = []
    deadline = time.monotonic() + seconds
    while True:
        pids = run("ip", "netns", "pids", namespace.name).stdout.split()
        if not pids:
            return found
        if time.monotonic() > deadline:
            raise RuntimeError("processes in %s do not end: %s" % (namespace.name, " ".join(pids)))
        for pid in pids:
            try:
                name = os.path.basename(os.readlink("/proc/%s/exe" % pid))
            except OSError:
                name = "?"
            if "%s(%s)" % (name, pid) not in found:
                found.append("%s(%s)" % (name, pid))
            run("kill", "-9", pid)
        time.sleep(0.1)


def why_namespaces_cannot_run(probe_name):
    """None when this process can make network namespaces and change their
    rules; otherwise the reason to skip."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and iptables"
    probe = Namespace()
    probe.name = probe_name
    if not probe.create():
        return "network namespaces are not available"
    probe.remove()
    return None


def run_tests_in_namespaces(probe_name, unittest_args):
    """Runs the calling script's tests where namespaces can be made, else
    skips; the exit status for ctest."""
    reason = why_namespaces_cannot_run(probe_name)
    if reason:
        print("skipped: " + reason)
        return SKIP
    result = unittest.main(argv=[sys.argv[0], *unittest_args], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


# A white-listed host: a request for it is a marker whose row shows that
# every row of the requests before it has come (one reader judges the
# packets in the order they come).
MARKER_HOST = "marker.test"

# Sends one request for the host argv[1] to a listener of its own on the
# namespace's loopback (no server needed) and waits until it has arrived,
# so its packet has been through the queue.
MARKER_CLIENT = """
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
client = socket.create_connection(listener.getsockname(), timeout=30)
server, _ = listener.accept()
server.settimeout(30)
request = ("GET / HTTP/1.1\\r\\nHost: %s\\r\\n\\r\\n" % sys.argv[1]).encode()
client.sendall(request)
received = b""
while len(received) < len(request):
    received += server.recv(4096)
"""

# The caller of a marker row.
PYTHON_CALLER = r"^python3[\d.]* \(\d+\)$"


class Driver:
    """The interception component under the test driver, printing rows."""

    def __init__(self, namespace, rules):
        self.namespace = namespace
        self.rules = rules
        self.process = None
        self.lines = queue.Queue()
        self.marker_lost = None

    def start(self):
        arguments = [ARGS.driver, "--provider", ARGS.provider, "--rule", "white " + MARKER_HOST]
        for rule in self.rules:
            arguments += ["--rule", rule]
        self.process = self.namespace.popen(*arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, encoding="utf-8")
        threading.Thread(target=self._read, args=(self.process.stdout,), daemon=True).start()
        line = self.next_line(10)
        if line != "ready":
            raise RuntimeError("driver did not start: %r %s" % (line, self.process.stderr.read()))

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, timeout=3.0):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def rows(self, wait=60):
        """Every row printed since the last call: a marker request goes
        through the queue after them, and the rows before its own are the
        answer."""
        if self.marker_lost:
            # Its row may still come, and would be taken for this one's.
            raise AssertionError("an earlier marker's row never came: " + self.marker_lost)
        sent = self.namespace.run(sys.executable, "-c", MARKER_CLIENT, MARKER_HOST, timeout=wait)
        if sent.returncode != 0:
            raise AssertionError("the marker request failed: " + sent.stderr)
        out = []
        deadline = time.monotonic() + wait
        while True:
            line = self.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                self.marker_lost = "rows before it: %r" % out
                raise AssertionError("no row for the marker; rows before it: %r" % out)
            cells = line.split("\t")
            if len(cells) == 4 and cells[2] == MARKER_HOST + "自定义白名单":
                if not re.match(PYTHON_CALLER, cells[1]) or cells[3] != "已经放行":
                    raise AssertionError("the marker's row is wrong: %r" % cells)
                return out
            out.append(cells)

    def change(self, rule):
        self.process.stdin.write(rule + "\n")
        self.process.stdin.flush()
        return self.next_line()

    def stop(self, kill=False):
        stop_process(self.process, kill)
        for stream in (self.process.stdin, self.process.stderr):
            stream.close()


class NamespaceTest(unittest.TestCase):
    """A namespace of the class's own with the servers running in it."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.start_namespace()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_namespace(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-e2e-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=tarnwick-test", "-keyout", os.path.join(cls.directory, "key.pem"),
                        "-out", os.path.join(cls.directory, "cert.pem")], check=True, capture_output=True)
        cls.namespace = Namespace()
        if not cls.namespace.create():
            raise unittest.SkipTest("cannot create a network namespace")
        cls.servers = cls.namespace.popen(sys.executable, os.path.abspath(__file__), "--serve", cls.directory,
                                          stdout=subprocess.PIPE, text=True)
        assert cls.servers.stdout.readline().strip() == "serving"

    @classmethod
    def tearDownClass(cls):
        # Also after a failed set-up: whatever was made is taken down. What
        # still runs in the namespace then is a test's leftover: ended, and
        # reported.
        if getattr(cls, "servers", None):
            cls.servers.kill()
            cls.servers.wait()
            cls.servers.stdout.close()
        left = []
        if getattr(cls, "namespace", None):
            left = end_namespace_processes(cls.namespace)
            cls.namespace.remove()
        if getattr(cls, "directory", None):
            shutil.rmtree(cls.directory, ignore_errors=True)
        if left:
            raise AssertionError("processes were left behind: " + " ".join(left))

    def tearDown(self):
        # A row that comes after a test has read its rows is that test's
        # fault, not the next one's.
        self.assertEqual(self.driver.rows(), [], "rows came after the test had read its own")

    def curl(self, host, *paths, scheme="http", address="127.0.0.1"):
        """Fetches the paths from the host over one connection; curl's exit
        code, the status codes it printed, and the seconds it took."""
        port = HTTP_PORT if scheme == "http" else HTTPS_PORT
        pinned = "[%s]" % address if ":" in address else address
        urls = ["%s://%s:%d%s" % (scheme, host, port, path) for path in paths]
        started = time.monotonic()
        outputs = ["-o", "/dev/null"] * len(urls)
        result = self.namespace.run("curl", "-s", "-k", *outputs, "-w", "%{http_code} ", "--max-time", "10",
                                    "--resolve", "%s:%d:%s" % (host, port, pinned), *urls)
        return result.returncode, result.stdout.split(), time.monotonic() - started

    def assertReset(self, outcome):
        code, statuses, _ = outcome
        # A reset ends the transfer with a receive or handshake failure; a
        # dropped packet without one would leave curl waiting until its
        # --max-time (exit 28).
        self.assertIn(code, (35, 56), "curl should see a reset, got exit %d %s" % (code, statuses))

    def assertServed(self, outcome, count=1):
        code, statuses, _ = outcome
        self.assertEqual(code, 0)
        self.assertEqual(statuses, ["200"] * count)

    def assertRows(self, expected, caller=r"^curl \(\d+\)$"):
        """The rows since the last look: their content and status, and
        each one's time and caller."""
        rows = self.driver.rows()
        self.assertEqual([(r[2], r[3]) for r in rows], expected)
        for row in rows:
            self.assertRegex(row[0], r"^\d+点\d+分\d+秒$")
            self.assertRegex(row[1], caller)


class InterceptionEndToEnd(NamespaceTest):
    """The component under the test driver: every behaviour, rule changes
    included (the driver takes them on standard input)."""

    RULES = ["black black.test", "white white.test", "site site.test", "site *.wild.test", "ad /ads/"]

    @classmethod
    def start_namespace(cls):
        super().start_namespace()
        cls.driver = Driver(cls.namespace, cls.RULES)
        cls.driver.start()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.stop()
        super().tearDownClass()

    def test_listed_hosts_over_http(self):
        cases = [
            ("black.test", "/", "127.0.0.1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("black.test", "/", "::1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("white.test", "/ads/x.gif", "127.0.0.1", False, ("white.test自定义白名单", "已经放行")),
            ("site.test", "/", "::1", True, ("site.test", "已经屏蔽")),
            ("img.wild.test", "/", "127.0.0.1", True, ("*.wild.test", "已经屏蔽")),
            ("plain.test", "/ads/banner.gif", "127.0.0.1", True, ("/ads/banner.gif 广告文件", "已经屏蔽")),
            ("plain.test", "/index.html", "::1", False, None),
        ]
        for host, path, address, blocked, row in cases:
            with self.subTest(host=host, path=path, address=address):
                outcome = self.curl(host, path, address=address)
                if blocked:
                    self.assertReset(outcome)
                else:
                    self.assertServed(outcome)
                self.assertRows([row] if row else [])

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

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.stop()
        super().tearDownClass()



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


def running_programs(fragment):
    """The executable names of running processes that contain `fragment`:
    other builds of the program, which may take this run's copy for an
    instance of their own."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            name = os.path.basename(os.readlink("/proc/%s/exe" % pid))
        except OSError:
            continue
        if fragment in name:
            found.append("%s(%s)" % (name, pid))
    return found


class Program:
    """The desktop program started hidden ("/c") on the offscreen platform
    from a program directory of its own, printing its rows."""

    FILE_NAME = "tarnwick"

    def __init__(self, namespace, directory):
        self.namespace = namespace
        self.directory = directory
        self.process = None
        self.lines = queue.Queue()
        self.marker_lost = None
        self.reader = None

    def start(self, display=None):
        """On the offscreen platform, or on the X display given."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        if display:
            env.pop("QT_QPA_PLATFORM")
            env["DISPLAY"] = display
        self.process = self.namespace.popen(os.path.join(self.directory, self.FILE_NAME), "/c", cwd=self.directory,
                                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        self.reader = threading.Thread(target=Driver._read, args=(self, self.process.stdout), daemon=True)
        self.reader.start()

    next_line = Driver.next_line
    rows = Driver.rows

    def stop(self, kill=False):
        """Ends it; what it printed is all in `lines` afterwards."""
        stop_process(self.process, kill)
        if self.reader:
            self.reader.join(30)


class XServer:
    """An X server of the test's own (Xvfb), for a window to be seen."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp"], pass_fds=(write_end,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def has_window(self, title):
        tree = run("xwininfo", "-root", "-tree", env={"DISPLAY": self.display, "PATH": os.environ["PATH"]}).stdout
        return any(('"%s": (' % title) in line for line in tree.splitlines())

    def wait_for_window(self, title, process, seconds=60):
        """Whether a window with this title came before the process ended."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and process.poll() is None:
            if self.has_window(title):
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        # Asked to end first: killed, it would leave its socket in
        # /tmp/.X11-unix behind, root's, in the way of a user's X server.
        stop_process(self.process)


class ProgramEndToEnd(NamespaceTest):
    """The real program with a database and custom lists made by the
    database tool. Rule changes through the rules window are left to the
    driver tests above."""

    @classmethod
    def setUpClass(cls):
        if not (ARGS.program and os.path.exists(ARGS.program) and ARGS.db_tool):
            raise unittest.SkipTest("the desktop program is not part of this build")
        others = running_programs("tarnwick")
        if others:
            # Builds that count every process whose name holds theirs would
            # refuse to run beside this one, or keep it from running.
            raise unittest.SkipTest("another Tarnwick runs on this machine: " + " ".join(others))
        super().setUpClass()

    @classmethod
    def start_namespace(cls):
        super().start_namespace()
        cls.program_dir = os.path.join(cls.directory, "program")
        os.mkdir(cls.program_dir)
        shutil.copy(ARGS.program, os.path.join(cls.program_dir, Program.FILE_NAME))
        shutil.copy(ARGS.provider, os.path.join(cls.program_dir, "ESPI11.dll"))
        with open(os.path.join(cls.directory, "sites.txt"), "w") as f:
            f.write("site.test\n*.wild.test\ntracker.example.com\n")  # the tool wants a ".com" entry
        with open(os.path.join(cls.directory, "patterns.txt"), "w") as f:
            f.write("/ads/\n")
        subprocess.run([ARGS.db_tool, "build", "--date", "2024-01-01", "--sites", os.path.join(cls.directory, "sites.txt"),
                        "--patterns", os.path.join(cls.directory, "patterns.txt"),
                        "-o", os.path.join(cls.program_dir, "quenmira.db")], check=True, capture_output=True)
        for name, entries in (("black.db", "black.test\n"), ("white.db", "white.test\n%s\n" % MARKER_HOST)):
            subprocess.run([ARGS.db_tool, "write-list", os.path.join(cls.program_dir, name)], input=entries,
                           text=True, check=True, capture_output=True)
        cls.driver = Program(cls.namespace, cls.program_dir)
        cls.driver.start()
        cls.wait_until_blocking()

    @classmethod
    def wait_until_blocking(cls):
        """Until the program resets a listed host's request; the rows of
        the tries are read and left out."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if cls.namespace.run("curl", "-s", "-o", "/dev/null", "--max-time", "2", "--resolve",
                                 "black.test:80:127.0.0.1", "http://black.test/").returncode == 56:
                rows = cls.driver.rows()
                if not rows or any((r[2], r[3]) != ("black.test自定义黑名单", "已经屏蔽") for r in rows):
                    raise RuntimeError("the rows of the start are not the tries': %r" % rows)
                return
            time.sleep(0.2)
        raise RuntimeError("the program did not start intercepting")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.stop()
        super().tearDownClass()

    def test_rows_and_resets(self):
        cases = [
            ("black.test", "/", "http", "127.0.0.1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("white.test", "/ads/x.gif", "http", "::1", False, ("white.test自定义白名单", "已经放行")),
            ("site.test", "/", "http", "::1", True, ("site.test", "已经屏蔽")),
            ("img.wild.test", "/", "https", "127.0.0.1", True, ("*.wild.test", "已经屏蔽")),
            ("plain.test", "/ads/banner.gif", "http", "127.0.0.1", True, ("/ads/banner.gif 广告文件", "已经屏蔽")),
            ("plain.test", "/index.html", "http", "127.0.0.1", False, None),
            ("plain.test", "/", "https", "::1", False, None),
        ]
        for host, path, scheme, address, blocked, row in cases:
            with self.subTest(host=host, path=path, scheme=scheme):
                outcome = self.curl(host, path, scheme=scheme, address=address)
                if blocked:
                    self.assertReset(outcome)
                else:
                    self.assertServed(outcome)
                self.assertRows([row] if row else [])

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
            type(self).driver = Program(self.namespace, self.program_dir)
            self.driver.start()
            self.wait_until_blocking()
            started = True
            self.assertReset(self.curl("black.test", "/"))
        finally:
            for helper in helpers:
                stop_process(helper, kill=True)
                if helper.stdin:
                    helper.stdin.close()
            if not started:
                self.driver.stop(kill=True)
                type(self).driver = Program(self.namespace, self.program_dir)
                type(self).driver.start()
                self.wait_until_blocking()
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
            type(self).driver = Program(self.namespace, self.program_dir)
            type(self).driver.start()
            self.wait_until_blocking()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve")
    parser.add_argument("--driver")
    parser.add_argument("--provider")
    parser.add_argument("--program")
    parser.add_argument("--db-tool")
    ARGS, rest = parser.parse_known_args()
    if ARGS.serve:
        serve(ARGS.serve)
        return 0
    return run_tests_in_namespaces(Namespace().name + "-probe", rest)


if __name__ == "__main__":
    sys.exit(main())
