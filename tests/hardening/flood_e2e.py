#!/usr/bin/env python3
"""Floods and faults against the running program, all inside a network
namespace made for the run and removed after it (loopback only; the
machine's own network is never touched):

- a flood of blocked and passed requests (wrk against a local nginx) through
  the program started hidden ("/c"): it stays up, no blocked request is
  served, passed requests keep being answered, and its memory grows only by
  the rows of its log;
- the program killed with SIGKILL in the middle of a flood: connections in
  flight and new ones pass, and a restart takes over again without a second
  install of the rules;
- the caller column under attack: 300 idle processes holding 1,000 files
  each, and loops that start a fresh process for every request to a listed
  host: every such request is a row whose caller has to be looked up, and
  ordinary requests keep being answered meanwhile (prints rows per second
  and the ordinary requests' median and longest wait).

The flood lasts TARNWICK_FLOOD_SECONDS (default 15; 60 for the full run).
Exits 77 (skipped) when not root, without network namespaces, nginx or wrk.
"""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
ARGS = None
FLOOD_SECONDS = int(os.environ.get("TARNWICK_FLOOD_SECONDS", "15"))
TARGET_RATE = 10000  # requests per second asked of the flood
PROGRAM_NAME = "tarnwick-flood"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_harness import (MARKER_HOST, PYTHON_CALLER, Namespace,  # noqa: E402  (the e2e tests' helpers)
                         end_namespace_processes, run_tests_in_namespaces)

# Blocked requests that get through are answered 418, so wrk counts them.
NGINX_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path {dir};
    proxy_temp_path {dir};
    fastcgi_temp_path {dir};
    uwsgi_temp_path {dir};
    scgi_temp_path {dir};
    server {{
        listen 127.0.0.1:80 default_server;
        listen [::1]:80 default_server;
        location / {{ return 200 "ok\\n"; }}
        location /ads/ {{ return 418 "leaked\\n"; }}
    }}
    server {{
        listen 127.0.0.1:80;
        listen [::1]:80;
        server_name black.test site.test;
        location / {{ return 418 "leaked\\n"; }}
    }}
}}
"""

# One request in four of each kind: passed silently, blocked by the black
# list, passed by the white list (with a row), blocked as an ad path.
WRK_SCRIPT = """
local n = 0
local kinds = {
  wrk.format("GET", "/index.html", {["Host"] = "plain.test"}),
  wrk.format("GET", "/", {["Host"] = "black.test"}),
  wrk.format("GET", "/page.html", {["Host"] = "white.test"}),
  wrk.format("GET", "/ads/banner.gif", {["Host"] = "plain.test"}),
}
request = function()
  n = n + 1
  return kinds[n % 4 + 1]
end
"""

PASS_ONLY_SCRIPT = """
request = function()
  return wrk.format("GET", "/index.html", {["Host"] = "plain.test"})
end
"""


def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def parse_wrk(out):
    def number(pattern, default=0):
        m = re.search(pattern, out)
        return int(m.group(1)) if m else default
    return {
        "requests": number(r"(\d+) requests in"),
        "non2xx": number(r"Non-2xx or 3xx responses: (\d+)"),
        "read_errors": number(r"Socket errors:.*read (\d+)"),
        "connect_errors": number(r"Socket errors: connect (\d+)"),
        "timeouts": number(r"Socket errors:.*timeout (\d+)"),
        "rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)) if "Requests/sec" in out else 0.0,
    }


class Program:
    """The desktop program started hidden with "/c" on the offscreen
    platform from its own program directory; counts the rows it prints."""

    def __init__(self, namespace, directory):
        self.namespace = namespace
        self.directory = directory
        self.process = None
        self.rows = 0
        self.callers = []
        self.bad_rows = []
        self.lock = threading.Lock()
        self.markers_seen = threading.Condition(self.lock)
        self.markers = 0
        self.markers_sent = 0

    def start(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.process = self.namespace.popen(os.path.join(self.directory, PROGRAM_NAME), "/c", cwd=self.directory,
                                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=open(self.stderr_path(), "ab"))
        threading.Thread(target=self._read, args=(self.process.stdout,), daemon=True).start()

    def stderr_path(self):
        return os.path.join(self.directory, "stderr.txt")

    def stderr_tail(self):
        try:
            with open(self.stderr_path(), errors="replace") as f:
                return f.read()[-6000:]
        except OSError:
            return ""

    def _read(self, stream):
        for raw in stream:
            cells = raw.decode("utf-8", "replace").rstrip("\n").split("\t")
            with self.lock:
                if len(cells) == 4 and cells[2] == MARKER_HOST + "自定义白名单":
                    self.markers += 1
                    self.markers_seen.notify_all()
                    continue
                self.rows += 1
                self.callers.append(cells[1] if len(cells) > 1 else "")
                if len(cells) != 4 or cells[3] not in ("已经屏蔽", "已经放行"):
                    self.bad_rows.append(cells)

    def row_count(self):
        with self.lock:
            return self.rows

    def wait_for_rows(self, seconds=60):
        """Until every row of the requests made so far has come: a marker
        request (a white-listed host of its own) goes through the queue after
        them, and its row comes last."""
        self.markers_sent += 1
        answer = self.namespace.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                    "--resolve", "%s:80:127.0.0.1" % MARKER_HOST, "http://%s/" % MARKER_HOST)
        if answer.stdout != "200":
            raise AssertionError("the marker request was not served: %s %r" % (answer.returncode, answer.stdout))
        with self.lock:
            if not self.markers_seen.wait_for(lambda: self.markers >= self.markers_sent, seconds):
                raise AssertionError("no row for the marker")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, kill=False):
        if self.alive():
            self.process.kill() if kill else self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        if self.process and self.process.stdout:
            self.process.stdout.close()


class FloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()  # unittest skips it when setUpClass fails
            raise

    @classmethod
    def set_up(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-flood-")
        cls.namespace = Namespace()
        cls.namespace.name = "tarnwick-flood-%d" % os.getpid()
        if not cls.namespace.create():
            raise unittest.SkipTest("cannot create a network namespace")
        with open(os.path.join(cls.directory, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=cls.directory))
        cls.nginx = cls.namespace.popen(shutil.which("nginx") or "/usr/sbin/nginx", "-c",
                                        os.path.join(cls.directory, "nginx.conf"), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for name, script in (("mixed.lua", WRK_SCRIPT), ("pass.lua", PASS_ONLY_SCRIPT)):
            with open(os.path.join(cls.directory, name), "w") as f:
                f.write(script)

        cls.program_dir = os.path.join(cls.directory, "program")
        os.mkdir(cls.program_dir)
        # A name of its own: the program refuses to run while a process whose
        # name contains its own runs, and other tests run "tarnwick".
        shutil.copy(ARGS.program, os.path.join(cls.program_dir, PROGRAM_NAME))
        shutil.copy(ARGS.provider, os.path.join(cls.program_dir, "ESPI11.dll"))
        with open(os.path.join(cls.directory, "sites.txt"), "w") as f:
            f.write("site.test\nevil.com\n")
        with open(os.path.join(cls.directory, "patterns.txt"), "w") as f:
            f.write("/ads/\n")
        run(ARGS.db_tool, "build", "--date", "2024-01-01", "--sites", os.path.join(cls.directory, "sites.txt"),
            "--patterns", os.path.join(cls.directory, "patterns.txt"), "-o",
            os.path.join(cls.program_dir, "quenmira.db"), check=True)
        for name, entries in (("black.db", "black.test\n"), ("white.db", "white.test\n%s\n" % MARKER_HOST)):
            subprocess.run([ARGS.db_tool, "write-list", os.path.join(cls.program_dir, name)], input=entries,
                           text=True, check=True, capture_output=True)
        cls.program = Program(cls.namespace, cls.program_dir)
        cls.program.start()
        cls.wait_until_blocking()

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "program"):
            cls.program.stop()
        if hasattr(cls, "nginx"):
            # Asked to end, nginx ends its worker and then itself; killed,
            # its worker would go on without it.
            cls.nginx.terminate()
            try:
                cls.nginx.wait(30)
            except subprocess.TimeoutExpired:
                cls.nginx.kill()
                cls.nginx.wait()
        left = []
        if hasattr(cls, "namespace"):
            left = end_namespace_processes(cls.namespace)
            cls.namespace.remove()
        shutil.rmtree(cls.directory, ignore_errors=True)
        if left:
            raise AssertionError("processes were left behind: " + " ".join(left))

    @classmethod
    def curl(cls, host, path="/", timeout=5):
        """curl's exit code and the status it printed."""
        r = cls.namespace.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                              "--resolve", "%s:80:127.0.0.1" % host, "http://%s%s" % (host, path))
        return r.returncode, r.stdout.strip()

    @classmethod
    def wait_until_blocking(cls, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if cls.curl("black.test", timeout=2)[0] == 56:
                return
            if not cls.program.alive():
                raise RuntimeError("the program ended at its start")
            time.sleep(0.2)
        raise RuntimeError("the program did not start intercepting")

    def wrk(self, script, seconds, connections=32):
        return self.namespace.popen("wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s",
                                    "-s", os.path.join(self.directory, script), "http://127.0.0.1/",
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def rules_text(self):
        """The namespace's rules without counters, IPv4 and IPv6."""
        text = ""
        for tool in ("iptables-save", "ip6tables-save"):
            out = self.namespace.run(tool).stdout
            text += "".join(line + "\n" for line in out.splitlines()
                            if line.startswith("-A") or line.startswith(":TARNWICK"))
        return text

    def probe_while(self, flood):
        """Passed and blocked requests of our own, twice a second, while the
        flood runs: (passed served, passed total, blocked reset, blocked total)."""
        counts = [0, 0, 0, 0]
        while flood.poll() is None:
            code, status = self.curl("plain.test", "/probe.html", timeout=5)
            counts[1] += 1
            counts[0] += code == 0 and status == "200"
            code, _ = self.curl("black.test", "/probe", timeout=5)
            counts[3] += 1
            counts[2] += code == 56
            time.sleep(0.5)
        return counts

    def test_1_flood_of_blocked_and_passed_requests(self):
        pid = self.program.process.pid
        # Settle: the first rows allocate what every later row reuses.
        warm = self.wrk("mixed.lua", 2)
        warm.communicate()
        rows_before = self.program.row_count()
        rss_before = rss_kib(pid)

        # Two floods at once: passed requests on kept-alive connections as fast
        # as they go, and the mix of blocked and passed requests (each blocked
        # one costs its connection) as fast as the program lets them.
        passed_flood = self.wrk("pass.lua", FLOOD_SECONDS, connections=16)
        flood = self.wrk("mixed.lua", FLOOD_SECONDS, connections=48)
        served, passed_total, reset, blocked_total = self.probe_while(flood)
        passed = parse_wrk(passed_flood.communicate()[0])
        out, _ = flood.communicate()
        self.program.wait_for_rows()
        result = parse_wrk(out)
        rows = self.program.row_count() - rows_before
        rss_after = rss_kib(pid)
        growth = (rss_after - rss_before) * 1024
        total = passed["requests"] + result["requests"] + result["read_errors"]

        print("\nflood of %d s: %d requests, %.0f per second (asked: %d): %d passed on kept-alive connections; "
              "of the mix %d answered and %d reset; %d served though blocked, %d timeouts; %d log rows "
              "(%.0f per second); program RSS %d -> %d KiB, %.0f bytes per row; probes: %d/%d passed served, "
              "%d/%d blocked reset"
              % (FLOOD_SECONDS, total, total / FLOOD_SECONDS, TARGET_RATE, passed["requests"], result["requests"],
                 result["read_errors"], result["non2xx"] + passed["non2xx"], result["timeouts"] + passed["timeouts"],
                 rows, rows / FLOOD_SECONDS, rss_before, rss_after, growth / rows if rows else 0, served,
                 passed_total, reset, blocked_total), flush=True)

        self.assertTrue(self.program.alive(), "the program died in the flood:\n" + self.program.stderr_tail())
        self.assertEqual(self.program.bad_rows[:5], [])
        self.assertEqual(result["non2xx"] + passed["non2xx"], 0, "blocked requests were served")
        self.assertEqual(passed["read_errors"] + passed["connect_errors"], 0, "passed requests were cut")
        self.assertGreater(result["requests"], 0)
        self.assertGreater(result["read_errors"], 0)
        self.assertGreater(rows, 0)
        self.assertEqual(served, passed_total, "passed requests went unanswered during the flood")
        self.assertEqual(reset, blocked_total, "blocked probes were not reset")
        # Memory grows by the rows, not by the packets: a generous bound per
        # row and some slack for the allocator.
        self.assertLess(growth, rows * 4096 + 64 * 1024 * 1024)
        # Still answering after the flood.
        self.assertEqual(self.curl("plain.test"), (0, "200"))
        self.assertEqual(self.curl("black.test")[0], 56)

    def test_2_killed_mid_flood_then_restarted(self):
        rules_before = self.rules_text()
        self.assertIn("TARNWICK", rules_before)
        rows_before = self.program.row_count()
        flood = self.wrk("mixed.lua", 8, connections=16)
        # Killed once the flood is under way: its first rows have come.
        deadline = time.monotonic() + 30
        while self.program.row_count() < rows_before + 100 and time.monotonic() < deadline:
            time.sleep(0.05)
        # A connection in flight: opened and used while the program runs.
        held = self.namespace.popen(sys.executable, "-c", HELD_CONNECTION_CLIENT, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        self.assertEqual(held.stdout.readline().strip(), "200")
        self.program.stop(kill=True)
        # The same connection now sends what would be blocked: it passes.
        held.stdin.write("go\n")
        held.stdin.flush()
        in_flight = held.stdout.readline().strip()
        held.wait(10)
        new = [self.curl("black.test"), self.curl("plain.test", "/ads/x.gif"), self.curl("plain.test")]
        flood.communicate()
        after_kill = parse_wrk(self.wrk("pass.lua", 2, connections=8).communicate()[0])
        print("\nafter the kill: held connection got %s; new connections got %s; %d passed requests in 2 s, "
              "%d errors" % (in_flight, new, after_kill["requests"], after_kill["read_errors"]), flush=True)

        self.assertEqual(in_flight, "418", "a connection in flight was not let through after the kill")
        self.assertEqual(new, [(0, "418"), (0, "418"), (0, "200")])
        self.assertGreater(after_kill["requests"], 0)
        self.assertEqual(after_kill["read_errors"] + after_kill["connect_errors"], 0)

        # The restart finds the rules in place and takes over again.
        type(self).program = Program(self.namespace, self.program_dir)
        self.program.start()
        self.wait_until_blocking()
        self.assertEqual(self.rules_text(), rules_before, "the restart installed the rules again")
        self.assertEqual(self.curl("plain.test"), (0, "200"))
        self.assertEqual(self.curl("black.test")[0], 56)

    def test_3_caller_lookup_with_many_idle_processes(self):
        idle = IdleProcesses(300, 1000)
        try:
            # The loops and the probes through the program, and the rows it
            # prints meanwhile.
            rows_before = self.program.row_count()
            loops = [self.namespace.popen(sys.executable, "-c", FRESH_SENDER_LOOP, str(FLOOD_SECONDS),
                                          stdout=subprocess.PIPE, text=True) for _ in range(4)]
            started = time.monotonic()
            waits, failed = [], []
            while any(loop.poll() is None for loop in loops):
                r = self.namespace.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                                       "--max-time", "5", "--resolve", "plain.test:80:127.0.0.1",
                                       "http://plain.test/ordinary.html")
                status, _, took = r.stdout.strip().partition(" ")
                if r.returncode == 0 and status == "200":
                    waits.append(float(took) * 1000)
                else:
                    failed.append((r.returncode, status))
                time.sleep(0.1)
            elapsed = time.monotonic() - started
            sent = sum(int(loop.communicate()[0].strip() or 0) for loop in loops)
            self.program.wait_for_rows()
            with self.program.lock:
                rows = self.program.rows - rows_before
                callers = list(self.program.callers[rows_before:])
        finally:
            idle.stop()
        unknown = sum(1 for caller in callers if caller == "未知")
        waits.sort()
        median = waits[len(waits) // 2] if waits else float("nan")
        print("\ncaller look-ups with 300 idle processes of 1,000 files: %d requests from fresh processes in %.1f s, "
              "%d rows (%.0f per second), %d of them \"未知\"; ordinary requests: %d answered, median %.1f ms, "
              "longest %.1f ms, %d failed"
              % (sent, elapsed, rows, rows / elapsed, unknown, len(waits), median, waits[-1] if waits else 0,
                 len(failed)), flush=True)

        self.assertTrue(self.program.alive(), "the program died:\n" + self.program.stderr_tail())
        self.assertEqual(self.program.bad_rows[:5], [])
        self.assertGreater(rows, 0)
        self.assertEqual(failed, [], "ordinary requests went unanswered while callers were looked up")
        # Every row's caller is named: the fresh processes that sent them.
        self.assertEqual([c for c in callers if not re.match(PYTHON_CALLER, c)][:5], [])
        self.assertEqual(unknown, 0)
        self.assertEqual(self.curl("black.test")[0], 56)


# Sends one request to a listed host from a fresh process each time, for
# argv[1] seconds: the child connects, sends, waits for the answer (the
# program's reset) and ends; the loop starts the next at once. Prints the
# number of requests sent.
FRESH_SENDER_LOOP = """
import os, socket, sys, time
end = time.monotonic() + float(sys.argv[1])
sent = 0
while time.monotonic() < end:
    pid = os.fork()
    if pid == 0:
        try:
            s = socket.create_connection(("127.0.0.1", 80), timeout=2)
            s.sendall(b"GET / HTTP/1.1\\r\\nHost: black.test\\r\\n\\r\\n")
            s.recv(100)
        except OSError:
            pass
        os._exit(0)
    os.waitpid(pid, 0)
    sent += 1
print(sent, flush=True)
"""


class IdleProcesses:
    """Processes that hold many open files and do nothing."""

    def __init__(self, count, files):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = files + 256
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
        held = []
        self.processes = []
        try:
            null = os.open(os.devnull, os.O_RDONLY)
            held.append(null)
            for _ in range(files - 1):
                held.append(os.dup(null))
            for _ in range(count):
                self.processes.append(subprocess.Popen(["sleep", "3600"], pass_fds=held, stdin=subprocess.DEVNULL,
                                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        finally:
            for fd in held:
                os.close(fd)

    def stop(self):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()


# Opens a keep-alive connection, asks for a passed page, waits for "go" on
# standard input, then asks for a black-listed host's page on the same
# connection and prints both statuses (or "reset").
HELD_CONNECTION_CLIENT = """
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", 80, timeout=5)
c.request("GET", "/first.html", headers={"Host": "plain.test"})
r = c.getresponse(); r.read()
print(r.status, flush=True)
sys.stdin.readline()
try:
    c.request("GET", "/", headers={"Host": "black.test"})
    r = c.getresponse(); r.read()
    print(r.status, flush=True)
except (ConnectionResetError, http.client.HTTPException, OSError):
    print("reset", flush=True)
"""


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--db-tool", required=True)
    parser.add_argument("--provider", required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ("wrk", "curl"):
        if not shutil.which(tool):
            print("skipped: %s is missing" % tool)
            return SKIP
    if not (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")):
        print("skipped: nginx is missing")
        return SKIP
    return run_tests_in_namespaces("tarnwick-flood-probe-%d" % os.getpid(), rest)


if __name__ == "__main__":
    sys.exit(main())
