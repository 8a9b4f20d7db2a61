#!/usr/bin/env python3
"""The Debian package under a real systemd: a minimal Debian 12 system,
made with debootstrap, boots in systemd-nspawn with a network of its own
(loopback only) and nobody logged in. The package is installed there with
dpkg, so its maintainer scripts enable and start the service through
systemd itself; after a reboot the service filters with exactly the unit's
capabilities; an upgrade keeps the lists; removing the package takes the
rules away so traffic passes, and installing it again filters with the
lists as they were.

    package_boot_e2e.py --cpack CPACK --build-dir DIR --probe SERVICE_PROBE --sites LIST --cache DIR

The Debian tree is made once into the cache folder (debootstrap and the
package's dependencies, fetched from Debian's archive) and reused by later
runs; each run boots it through an overlay that is thrown away afterwards.
Run it under the shared end-to-end lock: the booted service is a Tarnwick
in the machine's process list. Exits 77 (skipped) without root, nspawn or
debootstrap.
"""
import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
ARGS = None
UNIT = "tarnwick.service"
SOCKET = "/run/tarnwick/tarnwick.sock"
PACKAGE_IN_TREE = "/root/tarnwick.deb"
PROBE_IN_TREE = "/root/service_probe"
MACHINE = "tarnwick-boot-test"
# What the tree needs besides the package's own dependencies: systemd as
# its init, the bus systemctl talks through, the client the requests come
# from.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "curl", "iproute2", "iptables"]
UNLISTED_HOST = "unlisted.test"
KEPT_HOST = "kept.test"

# Linux's capability numbers, for the names the unit gives.
CAPABILITY_BITS = {
    "CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_FOWNER": 3, "CAP_KILL": 5,
    "CAP_SETGID": 6, "CAP_SETUID": 7, "CAP_NET_BIND_SERVICE": 10, "CAP_NET_ADMIN": 12, "CAP_NET_RAW": 13,
    "CAP_SYS_PTRACE": 19, "CAP_SYS_ADMIN": 21, "CAP_PERFMON": 38, "CAP_BPF": 39,
}


def run(*command, timeout=600, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                          **kwargs)


def debian_mirror():
    """The Debian archive this machine's apt uses."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = line.split()
            candidates = words[1:] if words[:1] == ["URIs:"] else words[1:2] if words[:1] == ["deb"] else []
            for uri in candidates:
                if uri.rstrip("/").endswith("/debian") and uri.startswith("http"):
                    return uri
    return "http://deb.debian.org/debian"


def package_dependencies(package):
    """The package names of the .deb's Depends (first of each choice)."""
    depends = run("dpkg-deb", "-f", package, "Depends", check=True).stdout
    return sorted({d.split("|")[0].strip().split(" ")[0] for d in depends.split(",") if d.strip()})


def prepare_tree(cache, packages):
    """The cached Debian 12 tree with these packages in it; made by
    debootstrap on the first run, completed with apt when the list grows."""
    tree = os.path.join(cache, "tree")
    stamp = os.path.join(cache, "tree.packages")
    if not os.path.isfile(stamp):
        partial = tree + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(cache, exist_ok=True)
        made = run("debootstrap", "--variant=minbase", "--include=" + ",".join(BASE_PACKAGES), "bookworm", partial,
                   debian_mirror(), timeout=3600)
        if made.returncode != 0:
            raise AssertionError("debootstrap failed:\n" + made.stdout[-3000:] + made.stderr[-3000:])
        os.rename(partial, tree)
        with open(stamp, "w") as f:
            f.write("\n".join(BASE_PACKAGES) + "\n")
    with open(stamp) as f:
        present = set(f.read().split())
    missing = sorted(set(packages) - present)
    if missing:
        # Not booted: the host's network, for the archive.
        inside = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "-D", tree,
                  "--setenv=DEBIAN_FRONTEND=noninteractive"]
        for command in (["apt-get", "update", "-q"],
                        ["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing],
                        ["apt-get", "clean"]):
            done = run(*inside, *command, timeout=3600)
            if done.returncode != 0:
                raise AssertionError(" ".join(command) + " failed in the tree:\n" + done.stdout[-3000:] +
                                     done.stderr[-3000:])
        with open(stamp, "w") as f:
            f.write("\n".join(sorted(present | set(missing))) + "\n")
    return tree


def children(pid):
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(stat.split("/")[2]))
    return found


def is_namespace_init(pid):
    """Whether the process is PID 1 of a PID namespace of its own (nspawn's
    short-lived helper child is not)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    ids = line.split()[1:]
                    return len(ids) > 1 and ids[-1] == "1"
    except OSError:
        pass
    return False


def capability_mask(names):
    return sum(1 << CAPABILITY_BITS[name] for name in names)


class Container:
    """The tree booted by systemd-nspawn on an overlay of its own."""

    def __init__(self, tree, directory):
        self.tree = tree
        self.directory = directory
        self.root = os.path.join(directory, "merged")
        for name in ("upper", "work", "merged"):
            os.makedirs(os.path.join(directory, name), exist_ok=True)
        mounted = run("mount", "-t", "overlay", "overlay", "-o",
                      "lowerdir=%s,upperdir=%s,workdir=%s" % (tree, os.path.join(directory, "upper"),
                                                              os.path.join(directory, "work")), self.root)
        if mounted.returncode != 0:
            raise AssertionError("the overlay cannot be mounted: " + mounted.stderr)
        self.process = None
        self.leader = None
        self.boots = 0

    def boot(self):
        self.boots += 1
        self.log = open(os.path.join(self.directory, "boot-%d.log" % self.boots), "w")
        # Its own network namespace (loopback alone); not registered with a
        # host systemd, which need not be there. nspawn's own capability set
        # and system call filter leave out what the caller record's BPF
        # program needs, which a real machine has: only the unit's own
        # settings limit the service.
        self.process = subprocess.Popen(
            ["systemd-nspawn", "--boot", "--private-network", "--register=no", "--keep-unit",
             "--machine=" + MACHINE, "--capability=CAP_BPF,CAP_PERFMON", "--system-call-filter=bpf",
             "-D", self.root],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        # Generous: a loaded machine boots slowly.
        started = time.monotonic()
        deadline = started + 300
        while self.leader is None and time.monotonic() < deadline and self.process.poll() is None:
            found = [pid for pid in children(self.process.pid) if is_namespace_init(pid)]
            if found:
                self.leader = found[0]
            else:
                time.sleep(0.1)
        if self.leader is None:
            raise AssertionError("the container did not start:\n" + self.boot_log())
        # Until its systemd answers ("offline" before), then until every
        # unit of the boot has started, or failed.
        state = "offline"
        while state == "offline" and time.monotonic() < deadline and self.process.poll() is None:
            state = self.run("systemctl", "is-system-running", timeout=60).stdout.strip() or "offline"
            if state == "offline":
                time.sleep(0.2)
        if state != "offline":
            state = self.run("systemctl", "is-system-running", "--wait", timeout=600).stdout.strip()
        if state not in ("running", "degraded"):
            raise AssertionError("the boot ended as %r after %.0f s:\n%s" % (state, time.monotonic() - started,
                                                                          self.boot_log()))
        return state

    def boot_log(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()[-4000:]

    def run(self, *command, timeout=300):
        """A command inside the booted system, in all its namespaces."""
        return run("nsenter", "-t", str(self.leader), "-a", *command, timeout=timeout)

    def shut_down(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.run("systemctl", "poweroff", "--no-block", timeout=60)
            try:
                self.process.wait(timeout=180)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        self.process = None
        self.leader = None

    def remove(self):
        self.shut_down()
        run("umount", self.root)
        shutil.rmtree(self.directory, ignore_errors=True)


class HttpServer:
    """A server on 127.0.0.1:80 in the container's network namespace, answering
    200 to every request: the unlisted sites' server."""

    def __init__(self, container):
        self.directory = tempfile.mkdtemp(prefix="tarnwick-boot-www-")
        self.process = subprocess.Popen(
            ["nsenter", "-t", str(container.leader), "-n", sys.executable, "-m", "http.server", "--bind",
             "127.0.0.1", "80"], cwd=self.directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)

    def wait(self, container):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if container.run("curl", "-s", "-o", "/dev/null", "--max-time", "5",
                             "http://127.0.0.1/").returncode == 0:
                return
            time.sleep(0.2)
        raise AssertionError("the test's server did not answer: " + "".join(self.lines))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join()
        self.process.stderr.close()
        shutil.rmtree(self.directory, ignore_errors=True)


class PackageUnderSystemd(unittest.TestCase):
    """Each test goes on from the state the one before left (their names
    give the order)."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-boot-", dir=ARGS.cache)
        try:
            cls.prepare()
        except BaseException:
            # unittest does not tear down a class whose set-up failed: the
            # overlay would stay mounted.
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        built = run(ARGS.cpack, "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B",
                    os.path.join(cls.directory, "package"), timeout=900)
        if built.returncode != 0:
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        (cls.package,) = glob.glob(os.path.join(cls.directory, "package", "tarnwick_*.deb"))
        cls.tree = prepare_tree(ARGS.cache, BASE_PACKAGES + package_dependencies(cls.package))
        cls.container = Container(cls.tree, os.path.join(cls.directory, "container"))
        shutil.copy(cls.package, cls.container.root + PACKAGE_IN_TREE)
        shutil.copy(ARGS.probe, cls.container.root + PROBE_IN_TREE)
        cls.listed_host = listed_site()
        cls.server = None

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.stop()
        if getattr(cls, "container", None):
            cls.container.remove()
        shutil.rmtree(cls.directory, ignore_errors=True)

    @classmethod
    def boot(cls):
        if cls.server:
            cls.server.stop()
            cls.server = None
        cls.container.shut_down()
        cls.container.boot()
        cls.server = HttpServer(cls.container)
        cls.server.wait(cls.container)

    def inside(self, *command, timeout=300):
        return self.container.run(*command, timeout=timeout)

    def unit_state(self):
        shown = self.inside("systemctl", "show", "-p", "ActiveState,SubState,MainPID,NRestarts,Result",
                            UNIT).stdout
        return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)

    def journal(self):
        return self.inside("journalctl", "-b", "--no-pager", "-u", UNIT).stdout[-4000:]

    def assertRunning(self):
        state = self.unit_state()
        self.assertEqual((state.get("ActiveState"), state.get("SubState"), state.get("NRestarts")),
                         ("active", "running", "0"), "%r\n%s" % (state, self.journal()))
        return int(state["MainPID"])

    def fetch(self, host):
        """curl's exit code and status from inside the system, the host
        pinned to loopback."""
        result = self.inside("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                             "--resolve", "%s:80:127.0.0.1" % host, "http://%s/" % host, timeout=60)
        return result.returncode, result.stdout

    def assertBlocked(self, host):
        # A reset ends the transfer with a receive failure; a dropped
        # packet would leave curl waiting until its --max-time (28).
        self.assertEqual(self.fetch(host), (56, "000"), host + " should be reset\n" + self.journal())

    def assertPasses(self, host):
        self.assertEqual(self.fetch(host), (0, "200"), host + " should be served")

    def unit_capabilities(self):
        unit = self.inside("cat", "/lib/systemd/system/" + UNIT).stdout
        (line,) = [l for l in unit.splitlines() if l.startswith("CapabilityBoundingSet=")]
        return line.split("=", 1)[1].split()

    def rules(self):
        return self.inside("iptables-save").stdout + self.inside("ip6tables-save").stdout

    def test_1_installing_enables_and_starts_the_service(self):
        type(self).boot()
        installed = self.inside("dpkg", "-i", PACKAGE_IN_TREE)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(self.inside("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")
        self.assertRunning()
        self.assertBlocked(self.listed_host)
        self.assertPasses(UNLISTED_HOST)

    def test_2_after_a_reboot_it_filters_with_nobody_logged_in(self):
        type(self).boot()
        self.assertEqual(self.inside("loginctl", "list-sessions", "--no-legend").stdout.strip(), "")
        pid = self.assertRunning()
        # Type=notify: active only once the rules and the socket are in
        # place, so the first request after the boot is already decided.
        self.assertBlocked(self.listed_host)
        self.assertPasses(UNLISTED_HOST)
        journal = self.journal()
        # Rows are not kept in the journal.
        self.assertNotIn(self.listed_host, journal)
        # The caller record's BPF program loads and attaches within the
        # unit's system call filter and capabilities.
        self.assertIn("callers are named by the kernel's record of who made each socket", journal)
        stat = self.inside("stat", "-c", "%U:%G %a %F", SOCKET).stdout.strip()
        self.assertEqual(stat, "root:tarnwick 660 socket")
        status = dict(line.split(":", 1) for line in
                      self.inside("cat", "/proc/%d/status" % pid).stdout.splitlines() if ":" in line)
        wanted = capability_mask(self.unit_capabilities())
        for field in ("CapEff", "CapPrm", "CapBnd"):
            self.assertEqual(int(status[field], 16), wanted, "%s %s" % (field, status[field].strip()))
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Uid"].split()[:2], ["0", "0"])

    def test_3_a_list_changed_through_the_socket_survives_an_upgrade(self):
        added = self.inside(PROBE_IN_TREE, SOCKET, "add", KEPT_HOST).stdout.splitlines()
        self.assertIn("answer 7 0", added, added)
        self.assertBlocked(KEPT_HOST)
        before = self.assertRunning()
        upgraded = self.inside("dpkg", "-i", PACKAGE_IN_TREE)
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        after = self.assertRunning()
        self.assertNotEqual(after, before, "the upgrade restarts the service")
        self.assertBlocked(KEPT_HOST)
        self.assertBlocked(self.listed_host)
        self.assertPasses(UNLISTED_HOST)

    def test_4_removing_the_package_takes_the_rules_away(self):
        self.assertIn("TARNWICK", self.rules())
        removed = self.inside("apt-get", "remove", "-y", "-q", "tarnwick")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(self.inside("systemctl", "is-active", UNIT).stdout.strip(), "inactive")
        self.assertNotIn("TARNWICK", self.rules())
        self.assertPasses(self.listed_host)
        self.assertPasses(KEPT_HOST)
        # The lists stay for a later installation.
        self.assertEqual(self.inside("test", "-s", "/opt/tarnwick/black.db").returncode, 0)

    def test_5_installing_again_filters_with_the_lists_kept(self):
        installed = self.inside("dpkg", "-i", PACKAGE_IN_TREE)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertRunning()
        self.assertBlocked(KEPT_HOST)
        self.assertBlocked(self.listed_host)
        self.assertPasses(UNLISTED_HOST)
        # And at the next boot as well.
        type(self).boot()
        self.assertRunning()
        self.assertBlocked(KEPT_HOST)

    def test_6_purging_deletes_the_lists_and_the_units_state(self):
        purged = self.inside("apt-get", "purge", "-y", "-q", "tarnwick")
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertNotIn("TARNWICK", self.rules())
        self.assertPasses(KEPT_HOST)
        self.assertEqual(self.inside("test", "-e", "/opt/tarnwick").returncode, 1)
        self.assertEqual(self.inside("sh", "-c", "ls /etc/systemd/system/*/tarnwick.service").returncode, 2)
        # The group stays: files elsewhere may still belong to it.
        self.assertEqual(self.inside("getent", "group", "tarnwick").returncode, 0)


def listed_site():
    """A site of the shipped database's ad list."""
    with open(ARGS.sites) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "*" not in line:
                return line
    raise AssertionError("no site in " + ARGS.sites)


def why_it_cannot_run():
    if os.geteuid() != 0:
        return "needs root to boot a container"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter", "dpkg-deb"):
        if not shutil.which(tool):
            return tool + " is not installed"
    return None


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--sites", required=True)
    parser.add_argument("--cache", required=True)
    ARGS, rest = parser.parse_known_args()
    reason = why_it_cannot_run()
    if reason:
        print("skipped: " + reason)
        return SKIP
    os.makedirs(ARGS.cache, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
