#!/usr/bin/env python3
"""What the end-to-end scripts share: network namespaces made and removed,
the servers run in them, programs started and ended, rows read up to a
marker request's, the program folder made with the database tool, the
filtering service started in it, and the test's users and group.

The scripts import it and set `ARGS` to the paths they were given
(`parse_arguments`). Nothing here runs a test of its own.

The same file serves as the servers' program inside a namespace:
    e2e_harness.py --serve DIR   (HTTP on 80, HTTPS on 443, UDP echo on 443)
"""
import argparse
import grp
import http.server
import os
import pwd
import queue
import re
import shutil
import socket
import socketserver
import ssl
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

# The paths the running script was given: the interception driver, the
# provider file, the programs and the tools.
ARGS = argparse.Namespace(driver=None, provider=None, program=None, db_tool=None, service=None, probe=None)


def parse_arguments(required=(), optional=()):
    """Reads the options (each a name such as "db-tool") into ARGS; the
    arguments left over, for unittest."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in required:
        parser.add_argument("--" + name, required=True)
    for name in optional:
        parser.add_argument("--" + name)
    parsed, rest = parser.parse_known_args()
    ARGS = argparse.Namespace(**{**vars(ARGS), **vars(parsed)})
    return ARGS, rest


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


# --- namespaces and processes -------------------------------------------------

def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


class Namespace:
    def __init__(self, name=None):
        self.name = name or "tarnwick-e2e-%d" % os.getpid()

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


def take_down(namespace, folders=()):
    """After a test class, also after a failed set-up: whatever still runs in
    the namespace is ended (and reported: a test's leftover), the namespace
    and the folders removed."""
    left = []
    if namespace:
        left = end_namespace_processes(namespace)
        namespace.remove()
    for folder in folders:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    if left:
        raise AssertionError("processes were left behind: " + " ".join(left))


def why_namespaces_cannot_run(probe_name):
    """None when this process can make network namespaces and change their
    rules; otherwise the reason to skip."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and iptables"
    probe = Namespace(probe_name)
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
    result = unittest.main(module="__main__", argv=[sys.argv[0], *unittest_args], exit=False,
                           verbosity=2).result
    return 0 if result.wasSuccessful() else 1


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


def skip_while_another_tarnwick_runs():
    """Builds that count every process whose name holds theirs would refuse
    to run beside this one, or keep it from running; the service's socket
    and lock are the machine's."""
    others = running_programs("tarnwick")
    if others:
        raise unittest.SkipTest("another Tarnwick runs on this machine: " + " ".join(others))


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


# --- rows -------------------------------------------------------------------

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


class RowPrinter:
    """A program in a namespace that prints a row a line; its lines in
    `lines`, read by a thread of their own."""

    def __init__(self, namespace):
        self.namespace = namespace
        self.process = None
        self.lines = queue.Queue()
        self.marker_lost = None
        self.reader = None

    def read_lines(self, stream):
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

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


class Driver(RowPrinter):
    """The interception component under the test driver, printing rows."""

    def __init__(self, namespace, rules):
        super().__init__(namespace)
        self.rules = rules

    def start(self):
        arguments = [ARGS.driver, "--provider", ARGS.provider, "--rule", "white " + MARKER_HOST]
        for rule in self.rules:
            arguments += ["--rule", rule]
        self.process = self.namespace.popen(*arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.read_lines(self.process.stdout)
        line = self.next_line(10)
        if line != "ready":
            raise RuntimeError("driver did not start: %r %s" % (line, self.process.stderr.read()))

    def change(self, rule):
        self.process.stdin.write(rule + "\n")
        self.process.stdin.flush()
        return self.next_line()

    def stop(self, kill=False):
        stop_process(self.process, kill)
        for stream in (self.process.stdin, self.process.stderr):
            stream.close()


class Program(RowPrinter):
    """The desktop program started hidden ("/c") on the offscreen platform
    from a program directory of its own, printing its rows."""

    FILE_NAME = "tarnwick"

    def __init__(self, namespace, directory):
        super().__init__(namespace)
        self.directory = directory

    def start(self, display=None):
        """On the offscreen platform, or on the X display given."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        if display:
            env.pop("QT_QPA_PLATFORM")
            env["DISPLAY"] = display
        self.process = self.namespace.popen(os.path.join(self.directory, self.FILE_NAME), "/c", cwd=self.directory,
                                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        self.read_lines(self.process.stdout)

    def stop(self, kill=False):
        """Ends it; what it printed is all in `lines` afterwards."""
        stop_process(self.process, kill)
        if self.reader:
            self.reader.join(30)


def make_program_folder(folder, program, file_name):
    """A program folder with the program (as `file_name`), the provider
    file, a database of the test's sites and ad paths made by the database
    tool, and both custom lists (the marker host white-listed). The lists'
    sources go in the folder above it."""
    os.makedirs(folder)
    shutil.copy(program, os.path.join(folder, file_name))
    shutil.copy(ARGS.provider, os.path.join(folder, "ESPI11.dll"))
    sources = os.path.dirname(folder)
    with open(os.path.join(sources, "sites.txt"), "w") as f:
        f.write("site.test\n*.wild.test\ntracker.example.com\n")  # the tool wants a ".com" entry
    with open(os.path.join(sources, "patterns.txt"), "w") as f:
        f.write("/ads/\n")
    subprocess.run([ARGS.db_tool, "build", "--date", "2024-01-01", "--sites", os.path.join(sources, "sites.txt"),
                    "--patterns", os.path.join(sources, "patterns.txt"), "-o", os.path.join(folder, "quenmira.db")],
                   check=True, capture_output=True)
    for name, entries in (("black.db", "black.test\n"), ("white.db", "white.test\n%s\n" % MARKER_HOST)):
        subprocess.run([ARGS.db_tool, "write-list", os.path.join(folder, name)], input=entries, text=True,
                       check=True, capture_output=True)


def wait_until_blocking(namespace, printer):
    """Until the program resets a listed host's request; the rows of the
    tries are read and left out."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if namespace.run("curl", "-s", "-o", "/dev/null", "--max-time", "2", "--resolve",
                         "black.test:80:127.0.0.1", "http://black.test/").returncode == 56:
            rows = printer.rows()
            if not rows or any((r[2], r[3]) != ("black.test自定义黑名单", "已经屏蔽") for r in rows):
                raise RuntimeError("the rows of the start are not the tries': %r" % rows)
            return
        time.sleep(0.2)
    raise RuntimeError("the program did not start intercepting")


# --- the tests' base ------------------------------------------------------------

class NamespaceTest(unittest.TestCase):
    """A namespace of the class's own with the servers running in it; the
    class's row printer is `driver`."""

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
        if getattr(cls, "driver", None):
            cls.driver.stop()
        if getattr(cls, "servers", None):
            cls.servers.kill()
            cls.servers.wait()
            cls.servers.stdout.close()
        take_down(getattr(cls, "namespace", None), [getattr(cls, "directory", None)])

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

    def assertRequests(self, cases):
        """Each case (host, path, scheme, address, blocked, row): curl's
        request reset or served, and the row it gave (None: no row)."""
        for host, path, scheme, address, blocked, row in cases:
            with self.subTest(host=host, path=path, scheme=scheme, address=address):
                outcome = self.curl(host, path, scheme=scheme, address=address)
                if blocked:
                    self.assertReset(outcome)
                else:
                    self.assertServed(outcome)
                self.assertRows([row] if row else [])


# --- the filtering service --------------------------------------------------------

SOCKET = "/run/tarnwick/tarnwick.sock"


class Service(Program):
    """tarnwickd started from its program folder, printing its rows."""

    FILE_NAME = "tarnwickd"

    def start(self, display=None):
        self.process = self.namespace.popen(os.path.join(self.directory, self.FILE_NAME), cwd=self.directory,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            encoding="utf-8")
        self.read_lines(self.process.stdout)

    def stop(self, kill=False):
        super().stop(kill)
        self.process.stdout.close()
        self.process.stderr.close()


class ProgramFolderTest(NamespaceTest):
    """A program that filters (`driver`, a `PRINTER`, from the file the
    option `SOURCE` names) running from a program folder of its own in the
    class's namespace, blocking before the first test."""

    PRINTER = Service
    SOURCE = "service"

    @classmethod
    def setUpClass(cls):
        skip_while_another_tarnwick_runs()
        super().setUpClass()

    @classmethod
    def start_namespace(cls):
        super().start_namespace()
        cls.program_dir = os.path.join(cls.directory, "program")
        make_program_folder(cls.program_dir, getattr(ARGS, cls.SOURCE), cls.PRINTER.FILE_NAME)
        cls.start_program()

    @classmethod
    def start_program(cls):
        """Started (again) from its folder, until it blocks."""
        cls.driver = cls.PRINTER(cls.namespace, cls.program_dir)
        cls.driver.start()
        wait_until_blocking(cls.namespace, cls.driver)


# --- the test's users ---------------------------------------------------------------

class Accounts:
    """A group (unless the machine has it) and users, made for the test and
    removed after it."""

    def __init__(self, group, users):
        self.group = group
        self.users = users  # name: whether a member of the group
        self.made_group = False
        self.made_users = []

    def make(self):
        try:
            grp.getgrnam(self.group)
        except KeyError:
            subprocess.run(["groupadd", "--system", self.group], check=True, capture_output=True)
            self.made_group = True
        for name, member in self.users.items():
            subprocess.run(["userdel", name], capture_output=True)  # a leftover of a run that died
            command = ["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                       "--shell", "/usr/sbin/nologin", "--user-group"]
            if member:
                command += ["--groups", self.group]
            subprocess.run(command + [name], check=True, capture_output=True)
            self.made_users.append(name)

    def remove(self):
        for name in self.made_users:
            subprocess.run(["userdel", name], capture_output=True)
        if self.made_group:
            subprocess.run(["groupdel", self.group], capture_output=True)


def as_user(name, command):
    """The command as the user, with the user's groups and nothing of root's."""
    entry = pwd.getpwnam(name)
    groups = [g.gr_gid for g in grp.getgrall() if name in g.gr_mem]
    return ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
            "--groups=%s" % ",".join(str(g) for g in groups) if groups else "--clear-groups",
            "--inh-caps=-all", *command]


# --- displays -----------------------------------------------------------------------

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


if __name__ == "__main__":
    serving = argparse.ArgumentParser()
    serving.add_argument("--serve", required=True)
    serve(serving.parse_args().serve)
