#!/usr/bin/env python3
"""Interception benchmark, all inside a network namespace made for the run:

1. keep-alive HTTP requests per second and median latency (wrk against a
   local nginx) without interception, then with the interception component
   running the full built-in lists;
2. the time from sending a blocked request to the client's reset;
3. CPU time of the component per queued packet.

Prints the figures and the ratio of the two request rates. Needs root,
nginx and wrk (scripts/install-deps.sh).
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path {dir};
    proxy_temp_path {dir};
    fastcgi_temp_path {dir};
    uwsgi_temp_path {dir};
    scgi_temp_path {dir};
    server {{
        listen 127.0.0.1:80;
        listen [::1]:80;
        location / {{ return 200 "ok\\n"; }}
    }}
}}
"""


def sh(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


class Namespace:
    def __init__(self):
        self.name = "tarnwick-bench-%d" % os.getpid()

    def __enter__(self):
        sh("ip", "netns", "add", self.name)
        sh("ip", "-n", self.name, "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name])

    def cmd(self, *command):
        return ["ip", "netns", "exec", self.name, *command]


def site_list_text(out_path):
    """The site list text ("entry|" after each entry) from data/sites."""
    names = set()
    sites = os.path.join(ROOT, "data", "sites")
    for file in sorted(os.listdir(sites)):
        if not file.endswith(".txt"):
            continue
        with open(os.path.join(sites, file), encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    names.add(line.lower())
    with open(out_path, "w") as f:
        f.write("".join(name + "|" for name in sorted(names)))
    return len(names)


def ad_patterns(out_path):
    count = 0
    with open(os.path.join(ROOT, "data", "patterns", "ad-paths.txt"), encoding="utf-8") as src, \
            open(out_path, "w") as out:
        for line in src:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                out.write(line + "\n")
                count += 1
    return count


def wrk(ns, seconds, connections):
    out = sh(*ns.cmd("wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--latency",
                     "-H", "Host: www.unlisted-site.test", "http://127.0.0.1/articles/today.html")).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"50%\s+([\d.]+)(us|ms|s)\b", out)
    median_us = float(m.group(1)) * {"us": 1, "ms": 1000, "s": 1000000}[m.group(2)]
    return rate, median_us


def queued_packets(ns):
    out = sh(*ns.cmd("iptables", "-L", "TARNWICK", "-v", "-x", "-n")).stdout
    return sum(int(line.split()[0]) for line in out.splitlines() if "NFQUEUE" in line)


def cpu_seconds(pid):
    """User and system CPU seconds of the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks


def reset_times(ns, count):
    script = """
import socket, time, statistics, json
times = []
for i in range(%d):
    s = socket.create_connection(("127.0.0.1", 80))
    started = time.perf_counter()
    s.sendall(b"GET / HTTP/1.1\\r\\nHost: blocked.bench.test\\r\\n\\r\\n")
    try:
        s.recv(100)
        times.append(None)
    except ConnectionResetError:
        times.append(time.perf_counter() - started)
    s.close()
print(json.dumps(times))
""" % count
    import json
    return json.loads(sh(*ns.cmd(sys.executable, "-c", script)).stdout)


class DriverUnderTest:
    """The interception component under the test driver, with the lists of
    data/ given as rules."""

    def __init__(self, ns, args, work):
        self.ns, self.args, self.work = ns, args, work
        self.sites = site_list_text(os.path.join(work, "sites.txt"))
        self.patterns = ad_patterns(os.path.join(work, "patterns.txt"))
        self.process = None

    def describe(self):
        return "test driver, %d site list entries, %d ad path patterns" % (self.sites, self.patterns)

    def start(self):
        self.process = subprocess.Popen(self.ns.cmd(self.args.driver, "--provider", self.args.provider,
                                                    "--rule", "site-file " + os.path.join(self.work, "sites.txt"),
                                                    "--rule", "ad-file " + os.path.join(self.work, "patterns.txt"),
                                                    "--rule", "black blocked.bench.test"),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            sys.exit("the driver did not start")
        return self.process.pid  # `ip netns exec` execs it: same pid

    def stop(self):
        self.process.terminate()
        self.process.wait()


class ProgramUnderTest:
    """The desktop program, hidden, with the shipped database and a black
    list holding the blocked host, in a program directory of its own."""

    def __init__(self, ns, args, work):
        self.ns, self.args = ns, args
        self.dir = os.path.join(work, "program")
        os.mkdir(self.dir)
        shutil.copy(args.program, os.path.join(self.dir, "tarnwick"))
        shutil.copy(args.provider, os.path.join(self.dir, "ESPI11.dll"))
        shutil.copy(args.database, os.path.join(self.dir, "quenmira.db"))
        sh(args.db_tool, "write-list", os.path.join(self.dir, "black.db"), input="blocked.bench.test\n")
        self.process = None

    def describe(self):
        return "desktop program, database " + self.args.database

    def start(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.process = subprocess.Popen(self.ns.cmd(os.path.join(self.dir, "tarnwick"), "/c"), cwd=self.dir, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if reset_times(self.ns, 1)[0] is not None:
                return self.process.pid
            time.sleep(0.2)
        self.stop()
        sys.exit("the program did not start intercepting (another instance running on this machine?)")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", default=os.path.join(ROOT, "build", "tests", "e2e", "tarnwick-interception-driver"))
    parser.add_argument("--provider", default=os.path.join(ROOT, "src", "platform", "linux", "netfilter", "ESPI11.dll"))
    parser.add_argument("--program", help="run the desktop program instead of the test driver")
    parser.add_argument("--database", default=os.path.join(ROOT, "build", "quenmira.db"))
    parser.add_argument("--db-tool", default=os.path.join(ROOT, "build", "tools", "db", "tarnwick-db"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing: run scripts/install-deps.sh" % tool)

    work = tempfile.mkdtemp(prefix="tarnwick-bench-")
    without, with_, cpu_per_packet, resets = [], [], [], []
    try:
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=work))
        with Namespace() as ns:
            interceptor = (ProgramUnderTest if args.program else DriverUnderTest)(ns, args, work)
            nginx = subprocess.Popen(ns.cmd("nginx", "-c", os.path.join(work, "nginx.conf")))
            time.sleep(0.5)
            try:
                wrk(ns, 1, args.connections)  # warm-up
                # Rounds alternate, so that the load others put on the
                # machine falls on both sides alike.
                for _ in range(args.rounds):
                    without.append(wrk(ns, args.seconds, args.connections))
                    pid = interceptor.start()
                    wrk(ns, 1, args.connections)  # warm-up
                    packets_before, cpu_before = queued_packets(ns), cpu_seconds(pid)
                    with_.append(wrk(ns, args.seconds, args.connections))
                    cpu_after = cpu_seconds(pid)
                    packets = max(queued_packets(ns) - packets_before, 1)
                    cpu_per_packet.append(((cpu_after[0] - cpu_before[0]) / packets * 1e6,
                                           (cpu_after[1] - cpu_before[1]) / packets * 1e6))
                    resets += reset_times(ns, 100)
                    interceptor.stop()
                    # Without a reader the queue is bypassed; take the rules
                    # away too, so that "without" means without.
                    sh(*ns.cmd(os.path.join(ROOT, "scripts", "tarnwick-uninstall-rules.sh")))
            finally:
                nginx.terminate()
                nginx.wait()
            description = interceptor.describe()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def best(runs):
        return max(runs, key=lambda r: r[0])

    base_rate, base_median = best(without)
    rate, median = best(with_)
    ratios = [w[0] / b[0] for b, w in zip(without, with_)]
    user = statistics.median(c[0] for c in cpu_per_packet)
    system = statistics.median(c[1] for c in cpu_per_packet)
    measured = [t for t in resets if t is not None]
    print("interception: " + description)
    print("keep-alive requests/s without interception: %.0f (median latency %.0f us), best of %d"
          % (base_rate, base_median, len(without)))
    print("keep-alive requests/s with interception:    %.0f (median latency %.0f us), best of %d"
          % (rate, median, len(with_)))
    print("rate ratio with/without: best %.2f, per round %s (goal >= 0.70)"
          % (rate / base_rate, " ".join("%.2f" % r for r in ratios)))
    print("component CPU per queued packet: %.1f us (user %.1f, system %.1f; system time includes the"
          " kernel's onward delivery of accepted packets)" % (user + system, user, system))
    if measured:
        print("blocked request to reset (a log row with its caller look-up included): median %.2f ms, "
              "max %.2f ms, %d of %d reset (goal < 5 ms)"
              % (statistics.median(measured) * 1e3, max(measured) * 1e3, len(measured), len(resets)))
    else:
        print("blocked request to reset: no request was reset")


if __name__ == "__main__":
    main()
