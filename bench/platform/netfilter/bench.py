#!/usr/bin/env python3
"""Interception benchmark. Everything runs inside network namespaces made for
the run and removed after it (loopback addresses only); the program runs
there under a copy with a name of its own. Each figure is printed beside its
baseline, measured in the same run, in rounds that alternate with and
without interception, so that the load others put on the machine falls on
both sides alike. "The program" is the filtering service (tarnwickd), or with
--reader program the one-process desktop program that the service replaces,
for its figures beside the service's:

 1. bulk TCP upload (iperf3, one stream): no rules; rules with the program
    running; rules left behind with the program gone;
 2. keep-alive HTTP requests (wrk -t1 -c8 against nginx), with the
    program's CPU time (user + system) per request and the packets queued
    per request;
 3. a new HTTP connection per request;
 4. a new HTTPS connection per request (wrk, and openssl s_time -new), with
    the program's CPU time and the packets queued per TLS connection;
 5. the program's resident memory, and its peak (during the database's load);
 6. the 60 s flood of logged requests (blocked and passed, as the flood test
    sends them), in requests per second;
 7. page loads in headless Chromium on a loopback with an MTU of 1500 that
    sends each piece on its own (gso_max_segs 1), where a browser's
    ClientHello comes in two pieces: load time and tail-loss probes;
 8. 6,000 connections that each send half a ClientHello and stop (300/s)
    while a listed host's hello comes in two halves a second apart: how many
    of the listed host's hellos are stopped, and the program's memory;
 9. loads 2 and 4b with the bare reader (the same interception code under a
    poll loop, without the window toolkit): the floor of the reading itself;
10. DNS questions over UDP, one after another, to a small DNS server of the
    tests' own (tests/e2e/dns_e2e.py): the time from question to answer,
    median and 99th percentile, for an unlisted name (the server answers)
    and a black-listed one (the program answers itself).
With --profile, perf (software clock) shows where the program's time goes.

Needs root, nginx, wrk, iperf3, openssl, and chromium for load 7
(bench/platform/netfilter/run.sh installs what is missing).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "hardening"))
from interception_e2e import HALF_HELLO_FLOOD, raw_client_hello  # noqa: E402
from flood_e2e import PASS_ONLY_SCRIPT, WRK_SCRIPT, parse_wrk  # noqa: E402

DNS_SERVER = "127.0.0.2"  # where dns_e2e.py --serve-dns answers
# Asks argv[1] for the A record of argv[2], argv[3] times one after another
# from one socket, and prints each question's time to its answer in
# microseconds (JSON).
DNS_CLIENT = r'''
import json, socket, struct, sys, time
server, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect((server, 53))
times = []
for i in range(count):
    ident = i & 0xffff
    started = time.perf_counter()
    s.send(struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question)
    while struct.unpack("!H", s.recv(4096)[:2])[0] != ident:
        pass
    times.append((time.perf_counter() - started) * 1e6)
print(json.dumps(times))
'''

# A name of its own: the program refuses to start while a process whose name
# holds its own runs, and others run "tarnwick" on this machine.
PROGRAM_NAME = "twbench"
# The service's copy: its lock is /run/tarnwick/twbenchd.lock. Its socket is
# the machine's (/run/tarnwick/tarnwick.sock): a service running there keeps
# it from starting.
SERVICE_NAME = "twbenchd"
PAGE_HOSTS = 10  # hosts the test page loads an image from, one TLS connection each at least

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
        server_name black.test blocked.bench.test;
        location / {{ return 418 "leaked\\n"; }}
    }}
    server {{
        listen 127.0.0.1:443 ssl default_server;
        ssl_certificate {dir}/cert.pem;
        ssl_certificate_key {dir}/key.pem;
        ssl_session_cache off;
        ssl_session_tickets off;
        root {dir}/www;
        location = /ok {{ return 200 "ok\\n"; }}
    }}
}}
"""


def sh(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def log(text):
    print(text, file=sys.stderr, flush=True)


class Namespace:
    def __init__(self, suffix=""):
        self.name = "tarnwick-bench-%d%s" % (os.getpid(), suffix)

    def __enter__(self):
        sh("ip", "netns", "add", self.name)
        sh("ip", "-n", self.name, "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        for pid in subprocess.run(["ip", "netns", "pids", self.name], capture_output=True,
                                  text=True).stdout.split():
            subprocess.run(["kill", "-9", pid])
        subprocess.run(["ip", "netns", "del", self.name])

    def cmd(self, *command):
        return ["ip", "netns", "exec", self.name, *command]

    def run(self, *command, **kwargs):
        return subprocess.run(self.cmd(*command), capture_output=True, text=True, **kwargs)

    def popen(self, *command, **kwargs):
        return subprocess.Popen(self.cmd(*command), **kwargs)


def queued_packets(ns):
    total = 0
    for tool in ("iptables", "ip6tables"):
        out = ns.run(tool, "-w", "-L", "TARNWICK", "-v", "-x", "-n").stdout
        total += sum(int(line.split()[0]) for line in out.splitlines() if "NFQUEUE" in line)
    return total


def tcp_counter(ns, name):
    lines = ns.run("cat", "/proc/net/netstat").stdout.splitlines()
    for header, values in zip(lines[::2], lines[1::2]):
        if header.startswith("TcpExt:"):
            return int(dict(zip(header.split()[1:], values.split()[1:]))[name])
    return 0


def cpu_split(pid):
    """User and system CPU seconds of the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / os.sysconf("SC_CLK_TCK"), int(fields[12]) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU seconds of the process."""
    return sum(cpu_split(pid))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def median(values):
    return statistics.median(values) if values else float("nan")


class Program:
    """The desktop program, hidden, with the shipped database and a black
    list holding the blocked hosts, from a program directory of its own."""

    def __init__(self, ns, args, work):
        self.ns, self.args = ns, args
        self.dir = os.path.join(work, "program")
        os.makedirs(self.dir, exist_ok=True)
        shutil.copy(args.program, os.path.join(self.dir, PROGRAM_NAME))
        shutil.copy(args.provider, os.path.join(self.dir, "ESPI11.dll"))
        shutil.copy(args.database, os.path.join(self.dir, "quenmira.db"))
        sh(args.db_tool, "write-list", os.path.join(self.dir, "black.db"),
           input="blocked.bench.test\nblack.test\n")
        sh(args.db_tool, "write-list", os.path.join(self.dir, "white.db"), input="white.test\n")
        self.process = None

    def describe(self):
        return "the program (%s, with the database %s)" % (PROGRAM_NAME, self.args.database)

    def start(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.process = self.ns.popen(os.path.join(self.dir, PROGRAM_NAME), "/c", cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self.wait_until_intercepting()

    def wait_until_intercepting(self):
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            r = self.ns.run("curl", "-s", "-o", "/dev/null", "--max-time", "2", "--resolve",
                            "blocked.bench.test:80:127.0.0.1", "http://blocked.bench.test/")
            if r.returncode == 56:
                return self.process.pid  # `ip netns exec` execs it: same pid
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        self.stop()
        sys.exit("the program did not start intercepting")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def remove_rules(self):
        sh(*self.ns.cmd(os.path.join(ROOT, "scripts", "tarnwick-uninstall-rules.sh")))


class Service(Program):
    """The filtering service in the same program directory, without a
    window anywhere; its rows go nowhere."""

    def __init__(self, ns, args, work):
        super().__init__(ns, args, work)
        shutil.copy(args.service, os.path.join(self.dir, SERVICE_NAME))

    def describe(self):
        return "the service (%s, with the database %s)" % (SERVICE_NAME, self.args.database)

    def start(self):
        self.process = self.ns.popen(os.path.join(self.dir, SERVICE_NAME), cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.wait_until_intercepting()


class BareReader(Program):
    """The same interception code under a bare poll loop (the test driver),
    without the window toolkit and with a few rules: what reading the queue
    costs by itself."""

    def __init__(self, ns, args, work):
        self.ns, self.args = ns, args
        self.process = None

    def describe(self):
        return "the bare reader"

    def start(self):
        self.process = self.ns.popen(self.args.driver, "--provider", self.args.provider,
                                     "--rule", "black blocked.bench.test", "--rule", "ad /ads/",
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        if self.process.stdout.readline().strip() != "ready":
            sys.exit("the test driver did not start")
        return self.process.pid


class Bench:
    def __init__(self, args, ns, work):
        self.args, self.ns, self.work = args, ns, work
        self.program = (Service if args.reader == "service" else Program)(ns, args, work)
        self.results = []  # printed lines

    def say(self, line):
        self.results.append(line)
        print(line, flush=True)

    # -- the two sides -------------------------------------------------------

    def rounds(self, measure, sides=("without", "with")):
        """Runs `measure(side, pid)` in alternating rounds; the figures of
        each side in a list. "with": the program runs; "left": the rules stay,
        the program is gone; "without": no rules."""
        out = {side: [] for side in sides}
        for _ in range(self.args.rounds):
            for side in sides:
                pid = None
                if side == "with":
                    pid = self.program.start()
                    time.sleep(0.5)
                elif side == "left":
                    self.program.start()
                    self.program.stop()
                try:
                    out[side].append(measure(side, pid))
                finally:
                    self.program.stop()
                    if side != "without":
                        self.program.remove_rules()
        return out

    # -- 1. bulk upload --------------------------------------------------------

    def bulk(self):
        server = self.ns.popen("iperf3", "-s", "-p", "5201", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        try:
            def measure(side, pid):
                cpu = cpu_seconds(pid) if pid else 0
                queued = queued_packets(self.ns) if side != "without" else 0
                r = self.ns.run("iperf3", "-c", "127.0.0.1", "-p", "5201", "-t", str(self.args.seconds), "-J")
                rate = json.loads(r.stdout)["end"]["sum_sent"]["bytes"] / self.args.seconds / 1e6
                queued = queued_packets(self.ns) - queued if side != "without" else 0
                return rate, (cpu_seconds(pid) - cpu) if pid else 0, queued
            runs = self.rounds(measure, ("without", "with", "left"))
        finally:
            server.terminate()
            server.wait()
        base = median([r[0] for r in runs["without"]])
        with_, left = median([r[0] for r in runs["with"]]), median([r[0] for r in runs["left"]])
        self.say("1. bulk TCP upload (iperf3, one stream, %d s): without rules %.0f MB/s; with the program "
                 "running %.0f MB/s, ratio %.2f (program CPU %.2f s, %d packets queued); rules left, program "
                 "gone %.0f MB/s, ratio %.2f (goal >= 0.95); per round without/with/left: %s"
                 % (self.args.seconds, base, with_, with_ / base, median([r[1] for r in runs["with"]]),
                    median([r[2] for r in runs["with"]]), left, left / base,
                    ", ".join("%.0f/%.0f/%.0f" % (a[0], b[0], c[0])
                              for a, b, c in zip(runs["without"], runs["with"], runs["left"]))))

    # -- 2-4. requests -------------------------------------------------------

    def wrk(self, url, connections, *extra):
        out = self.ns.run("wrk", "-t1", "-c%d" % connections, "-d%ds" % self.args.seconds, *extra, url).stdout
        m = re.search(r"(\d+) requests in", out)
        requests = int(m.group(1)) if m else 0
        errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        return requests, errors + (int(non2xx.group(1)) if non2xx else 0)

    def request_load(self, label, run_load, unit="request", goal_rate="", goal_cpu="", packets_goal=""):
        """Runs a load without rules, with the rules alone (no reader: the
        kernel's share, connection tracking included) and with the reader:
        rate, the reader's CPU per unit (user, system), packets queued per
        unit."""
        def measure(side, pid):
            cpu, queued = (cpu_split(pid), queued_packets(self.ns)) if pid else ((0, 0), 0)
            count, errors = run_load()
            rate = count / self.args.seconds
            if not pid:
                return rate, None, None, errors
            after = cpu_split(pid)
            per_cpu = [(after[i] - cpu[i]) / max(count, 1) * 1e6 for i in (0, 1)]
            per_packet = (queued_packets(self.ns) - queued) / max(count, 1)
            return rate, per_cpu, per_packet, errors
        runs = self.rounds(measure, ("without", "left", "with"))
        base = median([r[0] for r in runs["without"]])
        rules_only = median([r[0] for r in runs["left"]])
        rate = median([r[0] for r in runs["with"]])
        ratios = " ".join("%.2f" % (w[0] / b[0]) for b, w in zip(runs["without"], runs["with"]) if b[0])
        user = median([r[1][0] for r in runs["with"]])
        system = median([r[1][1] for r in runs["with"]])
        self.say("%s: without %.0f/s; rules alone %.0f/s (%.2f); with %.0f/s, ratio %.2f (per round %s)%s; "
                 "%s CPU per %s %.1f us (user %.1f, system %.1f)%s; packets queued per %s %.2f%s; errors "
                 "without/with %d/%d"
                 % (label, base, rules_only, rules_only / base, rate, rate / base, ratios, goal_rate,
                    self.program.describe().split(" (")[0], unit, user + system, user, system, goal_cpu, unit,
                    median([r[2] for r in runs["with"]]), packets_goal, sum(r[3] for r in runs["without"]),
                    sum(r[3] for r in runs["with"])))

    def requests(self):
        host = ["-H", "Host: www.unlisted-site.test"]
        self.request_load("2. keep-alive HTTP requests (wrk -t1 -c8)",
                          lambda: self.wrk("http://127.0.0.1/articles/today.html", 8, *host),
                          goal_rate=" (goal >= 0.8)", goal_cpu=" (goal <= 5 us)", packets_goal=" (one: the head)")
        self.request_load("3. new HTTP connection per request (wrk -t1 -c8, Connection: close)",
                          lambda: self.wrk("http://127.0.0.1/articles/today.html", 8, *host,
                                           "-H", "Connection: close"),
                          goal_rate=" (goal >= 0.9)")
        self.request_load("4a. new HTTPS connection per request (wrk -t1 -c8, Connection: close)",
                          lambda: self.wrk("https://127.0.0.1/ok", 8, "-H", "Connection: close"),
                          unit="TLS connection", goal_rate=" (goal >= 0.95)", goal_cpu=" (goal <= 20 us)",
                          packets_goal=" (only the ClientHello's pieces: 1 here)")
        self.request_load("4b. openssl s_time -new",
                          self.s_time, unit="TLS connection", goal_rate=" (goal >= 0.95)",
                          goal_cpu=" (goal <= 20 us)", packets_goal=" (only the ClientHello's pieces: 1 here)")

    def s_time(self):
        out = self.ns.run("openssl", "s_time", "-connect", "127.0.0.1:443", "-new",
                          "-time", str(self.args.seconds)).stdout
        m = re.search(r"(\d+) connections in ([\d.]+)s", out)
        return (int(m.group(1)), 0) if m else (0, 1)

    def bare_reader(self):
        """Loads 2 and 4b with the bare reader in place of the program."""
        program, self.program = self.program, BareReader(self.ns, self.args, self.work)
        try:
            host = ["-H", "Host: www.unlisted-site.test"]
            self.request_load("9a. keep-alive HTTP requests, bare reader",
                              lambda: self.wrk("http://127.0.0.1/articles/today.html", 8, *host))
            self.request_load("9b. openssl s_time -new, bare reader", self.s_time, unit="TLS connection")
        finally:
            self.program = program

    # -- 5. memory -------------------------------------------------------------

    def memory(self):
        pid = self.program.start()
        try:
            time.sleep(2)
            idle = rss_mib(pid)
            peak = peak_rss_mib(pid)
            self.wrk("http://127.0.0.1/a.html", 8, "-H", "Host: www.unlisted-site.test")
            self.say("5. %s resident memory, shipped database: %.1f MiB idle after start (peak %.1f MiB while "
                     "the database loaded), %.1f MiB after %d s of keep-alive requests (goal <= %s)"
                     % (self.program.describe().split(" (")[0], idle, peak, rss_mib(pid), self.args.seconds,
                        "15 MB" if self.args.reader == "service" else "40 MB"))
        finally:
            self.program.stop()
            self.program.remove_rules()

    # -- 6. flood of logged requests --------------------------------------------

    def flood(self):
        for name, script in (("mixed.lua", WRK_SCRIPT), ("pass.lua", PASS_ONLY_SCRIPT)):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(script)

        def wrk(script, connections):
            return self.ns.popen("wrk", "-t1", "-c%d" % connections, "-d%ds" % self.args.flood_seconds,
                                 "--timeout", "5s", "-s", os.path.join(self.work, script), "http://127.0.0.1/",
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def measure(side, pid):
            passed, mixed = wrk("pass.lua", 16), wrk("mixed.lua", 48)
            p, m = parse_wrk(passed.communicate()[0]), parse_wrk(mixed.communicate()[0])
            total = p["requests"] + m["requests"] + m["read_errors"]
            return total / self.args.flood_seconds, m["read_errors"], m["non2xx"] + p["non2xx"]

        saved, self.args.rounds = self.args.rounds, 1
        try:
            runs = self.rounds(measure)
        finally:
            self.args.rounds = saved
        w, b = runs["with"][0], runs["without"][0]
        self.say("6. flood of logged requests, %d s (a quarter blocked): without %.0f requests/s; with %.0f "
                 "requests/s, ratio %.2f (goal 10,000/s), %d reset, %d blocked ones served"
                 % (self.args.flood_seconds, b[0], w[0], w[0] / b[0], w[1], w[2]))

    # -- 7. page loads in a browser ---------------------------------------------

    def page_loads(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.say("7. page loads: chromium is missing (bench/platform/netfilter/run.sh installs it)")
            return
        self.ns.run("ip", "link", "set", "lo", "mtu", "1500", "gso_max_segs", "1", check=True)
        try:
            def measure(side, pid):
                times, probes = [], 0
                for i in range(self.args.page_loads):
                    before = tcp_counter(self.ns, "TCPLossProbes")
                    times.append(self.load_page(chromium, i))
                    probes += tcp_counter(self.ns, "TCPLossProbes") - before
                return median(times), probes / self.args.page_loads
            runs = self.rounds(measure)
        finally:
            self.ns.run("ip", "link", "set", "lo", "mtu", "65536", "gso_max_segs", "65535")
        base, with_ = median([r[0] for r in runs["without"]]), median([r[0] for r in runs["with"]])
        self.say("7. page load in headless Chromium (%d TLS hosts; MTU 1500, gso_max_segs 1): without %.0f ms "
                 "(%.1f tail-loss probes per load), with %.0f ms (%.1f probes per load), ratio %.2f"
                 % (PAGE_HOSTS, base, median([r[1] for r in runs["without"]]), with_,
                    median([r[1] for r in runs["with"]]), with_ / base if base else float("nan")))

    def load_page(self, chromium, index):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        try:
            r = self.ns.run(chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--user-data-dir=" + profile, "--ignore-certificate-errors",
                            "--host-resolver-rules=MAP * 127.0.0.1", "--dump-dom",
                            "https://www.page.test/index.html?%d" % index, timeout=120)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        m = re.search(r'data-load-ms="([\d.]+)"', r.stdout)
        if not m:
            log("page load gave no time: %s %s" % (r.stdout[-300:], r.stderr[-300:]))
            return float("nan")
        return float(m.group(1))

    # -- 10. DNS questions ------------------------------------------------------

    def dns_questions(self):
        server = self.ns.popen(sys.executable, os.path.join(ROOT, "tests", "e2e", "dns_e2e.py"), "--serve-dns",
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        count = 2000
        try:
            if server.stdout.readline().strip() != "serving":
                sys.exit("the DNS server did not start")
            # The server prints a line for every question it hears: read them
            # all, or a full pipe stops it in the middle of a round.
            drain = threading.Thread(target=server.stdout.read, daemon=True)
            drain.start()

            def ask(name):
                out = self.ns.run(sys.executable, "-c", DNS_CLIENT, DNS_SERVER, name, str(count), timeout=300)
                if out.returncode != 0:
                    sys.exit("the DNS client failed: " + out.stderr)
                return json.loads(out.stdout)

            def measure(side, pid):
                return ask("www.unlisted-site.test"), ask("black.test") if side == "with" else []
            runs = self.rounds(measure)
        finally:
            server.kill()
            server.wait()
            server.stdout.close()

        def figures(times):
            ordered = sorted(times)
            return statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
        base = figures([t for r in runs["without"] for t in r[0]])
        with_ = figures([t for r in runs["with"] for t in r[0]])
        blocked = figures([t for r in runs["with"] for t in r[1]])
        self.say("10. DNS questions over UDP, %d a round one after another: an unlisted name without the "
                 "program median %.0f us, 99th percentile %.0f us; with the program %.0f us, %.0f us "
                 "(added: median %+.0f us, 99th percentile %+.0f us); a black-listed name answered by the "
                 "program %.0f us, %.0f us"
                 % (count, base[0], base[1], with_[0], with_[1], with_[0] - base[0], with_[1] - base[1],
                    blocked[0], blocked[1]))

    # -- 8. half-hello flood ---------------------------------------------------

    def half_hello_flood(self):
        pid = self.program.start()
        try:
            rss = rss_mib(pid)
            out = self.ns.run(sys.executable, "-c", HALF_HELLO_FLOOD, "6000", "300", "5", "3",
                              raw_client_hello(b"flood.test").hex(), raw_client_hello(b"black.test").hex(),
                              timeout=120)
            result = json.loads(out.stdout) if out.returncode == 0 else {"flooded": 0, "probes": [out.stderr]}
            self.say("8. 6,000 connections sending half a ClientHello (300/s): the listed host's split hello "
                     "stopped %d of %d times (%s); program resident memory %.1f -> %.1f MiB"
                     % (result["probes"].count("reset"), len(result["probes"]), " ".join(result["probes"]),
                        rss, rss_mib(pid)))
        finally:
            self.program.stop()
            self.program.remove_rules()

    # -- profile ---------------------------------------------------------------

    def profile(self):
        """perf (software clock) of the program under keep-alive requests and
        under new TLS connections: where its time goes, kernel included."""
        keep_alive = lambda: self.wrk("http://127.0.0.1/x.html", 8, "-H", "Host: www.unlisted-site.test")  # noqa: E731
        bare = BareReader(self.ns, self.args, self.work)
        for label, reader, load in (("keep-alive requests", self.program, keep_alive),
                                    ("new TLS connections", self.program, self.s_time),
                                    ("new TLS connections", bare, self.s_time)):
            pid = reader.start()
            data = os.path.join(self.work, "perf.data")
            try:
                perf = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-g", "-p", str(pid), "-o", data],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                count, _ = load()
                perf.send_signal(signal.SIGINT)
                perf.wait()
            finally:
                reader.stop()
                reader.remove_rules()
            print("\nprofile of %s under %s (%d in %d s; cpu-clock samples):"
                  % (reader.describe().split(" (")[0], label, count, self.args.seconds))
            for sort, options in (("dso", ["--no-children", "--percent-limit", "0.5"]),
                                  ("symbol", ["--children", "--percent-limit", "4"])):
                report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", sort, "-g", "none",
                                         *options], capture_output=True, text=True).stdout
                print("\n".join(line.rstrip()[:100] for line in report.splitlines()
                                if line.strip() and not line.startswith("#")))


def write_site(work):
    os.makedirs(os.path.join(work, "www"))
    images = "".join('<img src="https://img%d.page.test/dot.gif">' % i for i in range(PAGE_HOSTS))
    with open(os.path.join(work, "www", "index.html"), "w") as f:
        f.write("<!doctype html><html><body>%s<script>addEventListener('load', () => setTimeout(() => "
                "document.body.setAttribute('data-load-ms', performance.getEntriesByType('navigation')[0]"
                ".loadEventStart.toFixed(1))));</script></body></html>" % images)
    with open(os.path.join(work, "www", "dot.gif"), "wb") as f:
        f.write(bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c0000000001000100"
                              "0002024401003b"))
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=page.test",
       "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reader", choices=["service", "program"], default="service",
                        help="what intercepts: the service (tarnwickd) or the one-process program")
    parser.add_argument("--service", default=os.path.join(ROOT, "build", "tarnwickd"))
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tarnwick-standalone"))
    parser.add_argument("--provider", default=os.path.join(ROOT, "src", "platform", "linux", "netfilter", "ESPI11.dll"))
    parser.add_argument("--database", default=os.path.join(ROOT, "build", "quenmira.db"))
    parser.add_argument("--db-tool", default=os.path.join(ROOT, "build", "tools", "db", "tarnwick-db"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--flood-seconds", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--page-loads", type=int, default=3, help="page loads per round")
    parser.add_argument("--driver", default=os.path.join(ROOT, "build", "tests", "e2e", "tarnwick-interception-driver"))
    parser.add_argument("--only", default="1,2,5,6,7,8,9,10", help="loads to run, e.g. 1,2 (2 covers 2-4)")
    parser.add_argument("--profile", action="store_true", help="also profile the program with perf")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    for tool in ("nginx", "wrk", "iperf3", "openssl", "curl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing: run bench/platform/netfilter/run.sh" % tool)
    for path in (args.service if args.reader == "service" else args.program, args.database, args.db_tool):
        if not os.path.exists(path):
            sys.exit("%s is missing: build first (bench/platform/netfilter/run.sh does)" % path)
    loads = set(args.only.split(","))

    work = tempfile.mkdtemp(prefix="tarnwick-bench-")
    try:
        write_site(work)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=work))
        with Namespace() as ns:
            nginx = ns.popen(shutil.which("nginx") or "/usr/sbin/nginx", "-c", os.path.join(work, "nginx.conf"))
            time.sleep(0.5)
            bench = Bench(args, ns, work)
            print("interception benchmark: %s; %d rounds alternating with and without; measured on a machine "
                  "shared with other work, so the figures are noisy" % (bench.program.describe(), args.rounds),
                  flush=True)
            try:
                for load, run in (("1", bench.bulk), ("2", bench.requests), ("5", bench.memory),
                                  ("6", bench.flood), ("7", bench.page_loads), ("8", bench.half_hello_flood),
                                  ("9", bench.bare_reader), ("10", bench.dns_questions)):
                    if load in loads:
                        log("-- load %s" % load)
                        run()
                if args.profile:
                    bench.profile()
            finally:
                bench.program.stop()
                nginx.terminate()
                nginx.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
