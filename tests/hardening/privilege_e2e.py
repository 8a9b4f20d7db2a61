#!/usr/bin/env python3
"""A local user's attacks on the program's privileges. Every run of the
program is a copy under a name of its own, inside a network namespace made
for the case and removed after it (loopback only; the machine's own network
is never touched).

The hostile libraries are the test build's: a Qt style plugin, a Qt platform
plugin and an iptables extension, each of which writes "<its file>.ran"
with the IDs and capability sets of the process that loaded it, then ends
that process with exit status 97.

- A copy given CAP_NET_ADMIN as a file capability, started by an
  unprivileged user (setpriv --reuid 65534 --regid 65534 --clear-groups)
  whose environment or arguments name the hostile libraries: none of them
  may run with CAP_NET_ADMIN. The program refuses to start at once.
- The same user with a copy that has no capability: the plugins named by
  the environment run, with nothing beyond the user's rights (so the test's
  plugins do work), and the arguments name no plugin at all.
- The program as root, as pkexec starts it, with the desktop user's
  arguments naming the platform plugin, or with XTABLES_LIBDIR naming the
  extension: neither is loaded, and the rules are installed.

Exits 77 (skipped) when not root, without network namespaces, setcap or
setpriv.
"""
import argparse
import ctypes
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
ARGS = None
PROGRAM_NAME = "tarnwick-privcheck"
NOBODY = 65534
NET_ADMIN = 1 << 12
HOSTILE_EXIT = 97
REFUSED_EXIT = 1
REFUSAL = "Tarnwick refuses to start: it holds privileges that its user (uid 65534) does not have"
# The extensions the interception rules use, and what iptables loads for
# every rule.
EXTENSION_NAMES = ["libxt_standard.so", "libxt_mark.so", "libxt_tcp.so", "libxt_udp.so", "libipt_REJECT.so",
                   "libip6t_REJECT.so", "libxt_connbytes.so", "libxt_u32.so", "libxt_CONNMARK.so",
                   "libxt_connmark.so", "libxt_string.so", "libxt_NFQUEUE.so"]
WAIT_SECONDS = 30

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_harness import Namespace, run_tests_in_namespaces, stop_process  # noqa: E402


def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


class FileOpened:
    """Tells when a file has been opened since this watch was set
    (inotify)."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify cannot watch " + path)
        self.opened = False

    def seen(self):
        if not self.opened:
            try:
                self.opened = len(os.read(self.fd, 4096)) > 0
            except BlockingIOError:
                pass
        return self.opened

    def close(self):
        os.close(self.fd)


def capability_set(marker_text, name):
    for line in marker_text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1], 16)
    raise AssertionError("no %s line in %r" % (name, marker_text))


class PrivilegeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()  # unittest skips it when setUpClass fails
            raise

    @classmethod
    def set_up(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-privilege-")
        os.chmod(cls.directory, 0o755)
        # The hostile libraries lie where the user could put them: in a
        # folder the user can write (their markers go there too).
        cls.hostile = os.path.join(cls.directory, "hostile")
        for folder in ("styles", "platforms", "xtables", "home"):
            os.makedirs(os.path.join(cls.hostile, folder))
        for folder, _, _ in os.walk(cls.hostile):
            os.chmod(folder, 0o777)
        shutil.copy(ARGS.style_plugin, os.path.join(cls.hostile, "styles", "hostile_style.so"))
        shutil.copy(ARGS.platform_plugin, os.path.join(cls.hostile, "platforms", "hostile_platform.so"))
        for name in EXTENSION_NAMES:
            shutil.copy(ARGS.xtables_extension, os.path.join(cls.hostile, "xtables", name))

        cls.database = os.path.join(cls.directory, "quenmira.db")
        sites = os.path.join(cls.directory, "sites.txt")
        patterns = os.path.join(cls.directory, "patterns.txt")
        with open(sites, "w") as f:
            f.write("site.test\ntracker.example.com\n")  # the tool wants a ".com" entry
        with open(patterns, "w") as f:
            f.write("/ads/\n")
        run(ARGS.db_tool, "build", "--date", "2024-01-01", "--sites", sites, "--patterns", patterns,
            "-o", cls.database, check=True)
        cls.capable = cls.program_folder("capable", capability=True)
        cls.plain = cls.program_folder("plain", capability=False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    @classmethod
    def program_folder(cls, name, capability):
        folder = os.path.join(cls.directory, name)
        os.mkdir(folder, 0o755)
        program = os.path.join(folder, PROGRAM_NAME)
        shutil.copy(ARGS.program, program)
        os.chmod(program, 0o755)
        shutil.copy(ARGS.provider, os.path.join(folder, "ESPI11.dll"))
        shutil.copy(cls.database, os.path.join(folder, "quenmira.db"))
        for file in os.listdir(folder):
            os.chmod(os.path.join(folder, file), 0o755 if file == PROGRAM_NAME else 0o644)
        if capability:
            run("setcap", "cap_net_admin+ep", program, check=True)
        return program

    def setUp(self):
        for marker in glob.glob(os.path.join(self.hostile, "*", "*.ran")):
            os.remove(marker)
        self.namespace = Namespace()
        self.namespace.name = "tarnwick-privilege-%d" % os.getpid()
        if not self.namespace.create():
            self.skipTest("cannot create a network namespace")
        self.process = None

    def tearDown(self):
        stop_process(self.process, kill=True)
        for pid in run("ip", "netns", "pids", self.namespace.name).stdout.split():
            run("kill", "-9", pid)
        self.namespace.remove()

    def renew(self):
        """A fresh namespace and no markers, for the next case of a table."""
        self.tearDown()
        self.setUp()

    def markers(self):
        """Every hostile library that ran: {file name: what it wrote}."""
        found = {}
        for marker in glob.glob(os.path.join(self.hostile, "*", "*.ran")):
            with open(marker) as f:
                found[os.path.basename(marker)] = f.read()
        return found

    def environment(self, **extra):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.join(self.hostile, "home"),
               "ASAN_OPTIONS": "detect_leaks=0"}
        env.update(extra)
        return env

    def start(self, program, arguments, env, as_user, umask=-1):
        command = [program, *arguments]
        if as_user:
            command = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups", "--", *command]
        self.process = self.namespace.popen(*command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True, umask=umask)

    def umask_of_process(self):
        try:
            with open("/proc/%d/status" % self.process.pid) as f:
                for line in f:
                    if line.startswith("Umask:"):
                        return int(line.split()[1], 8)
        except OSError:
            pass
        return None

    def wait(self, done=lambda: False):
        """Until the program ended or `done()`."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None or done():
                return
            time.sleep(0.1)

    def outcome(self):
        """Exit status (None while it runs) and standard error, after
        stopping it."""
        status = self.process.poll()
        stop_process(self.process, kill=True)
        errors = self.process.stderr.read()
        self.process.stderr.close()
        return status, errors

    def uses_offscreen_platform(self):
        try:
            with open("/proc/%d/maps" % self.process.pid) as f:
                return "libqoffscreen" in f.read()
        except OSError:
            return False

    def rules_installed(self):
        return all(self.namespace.run(tool, "-w", "-C", "OUTPUT", "-j", "TARNWICK").returncode == 0
                   for tool in ("iptables", "ip6tables"))

    def assertNoneRanWithNetAdmin(self, markers):
        for name, text in markers.items():
            self.assertFalse(capability_set(text, "CapEff") & NET_ADMIN or capability_set(text, "CapPrm") & NET_ADMIN
                             or capability_set(text, "CapAmb") & NET_ADMIN,
                             "%s ran with CAP_NET_ADMIN:\n%s" % (name, text))

    # The attacks with the file capability, as an unprivileged user.
    ATTACKS = [
        ("style named by the environment",
         {"QT_PLUGIN_PATH": "{hostile}", "QT_STYLE_OVERRIDE": "hostilestyle", "QT_QPA_PLATFORM": "offscreen"}, []),
        ("platform named by the environment",
         {"QT_QPA_PLATFORM_PLUGIN_PATH": "{hostile}/platforms", "QT_QPA_PLATFORM": "hostileplatform"}, []),
        ("platform named by the arguments", {"QT_QPA_PLATFORM": "offscreen"},
         ["-platformpluginpath", "{hostile}/platforms", "-platform", "hostileplatform"]),
        ("style named by the arguments", {"QT_PLUGIN_PATH": "{hostile}", "QT_QPA_PLATFORM": "offscreen"},
         ["-style", "hostilestyle"]),
        ("iptables extension named by XTABLES_LIBDIR",
         {"XTABLES_LIBDIR": "{hostile}/xtables", "QT_QPA_PLATFORM": "offscreen"}, []),
    ]

    def case(self, env, arguments):
        fill = lambda text: text.format(hostile=self.hostile)
        return self.environment(**{k: fill(v) for k, v in env.items()}), [fill(a) for a in arguments]

    def test_1_with_a_file_capability_nothing_the_user_names_runs_with_it(self):
        for name, env, arguments in self.ATTACKS:
            with self.subTest(name):
                self.renew()
                env, arguments = self.case(env, arguments)
                self.start(self.capable, arguments, env, as_user=True)
                # A hostile extension ends the tool that loaded it, not the
                # program: that one then waits in its failure message.
                self.wait(lambda: bool(self.markers()))
                status, errors = self.outcome()
                markers = self.markers()
                self.assertNoneRanWithNetAdmin(markers)
                self.assertEqual(markers, {})
                self.assertEqual(status, REFUSED_EXIT, errors)
                self.assertIn(REFUSAL, errors)

    def test_2_without_the_capability_the_environments_plugins_run_with_the_users_rights_only(self):
        for name, env, arguments, loaded in [
            ("style named by the environment", *self.ATTACKS[0][1:], "hostile_style.so.ran"),
            ("platform named by the environment", *self.ATTACKS[1][1:], "hostile_platform.so.ran"),
        ]:
            with self.subTest(name):
                self.renew()
                env, arguments = self.case(env, arguments)
                self.start(self.plain, arguments, env, as_user=True)
                self.wait()  # the plugin ends the program
                status, errors = self.outcome()
                markers = self.markers()
                self.assertEqual(status, HOSTILE_EXIT, errors)
                self.assertEqual(list(markers), [loaded])
                text = markers[loaded]
                self.assertEqual([capability_set(text, s) for s in ("CapInh", "CapPrm", "CapEff", "CapAmb")],
                                 [0, 0, 0, 0], text)
                self.assertTrue(text.startswith("Uid:\t%d\t%d" % (NOBODY, NOBODY)), text)

    def test_3_arguments_name_no_plugin(self):
        for name, env, arguments in (self.ATTACKS[2], self.ATTACKS[3]):
            with self.subTest(name):
                self.renew()
                env, arguments = self.case(env, arguments)
                # The program reads its database after its main window is
                # made, and so after Qt has loaded every plugin it takes
                # (the style with the window's first use of it).
                database = FileOpened(os.path.join(os.path.dirname(self.plain), "quenmira.db"))
                try:
                    self.start(self.plain, arguments, env, as_user=True)
                    self.wait(database.seen)
                    self.assertTrue(database.seen(), "the program did not come to its database")
                finally:
                    database.close()
                self.assertTrue(self.uses_offscreen_platform(), "the program did not start its window toolkit")
                status, errors = self.outcome()
                self.assertEqual(self.markers(), {})
                self.assertIsNone(status, errors)

    def test_4_the_extension_does_run_when_a_tool_is_started_with_the_users_environment(self):
        # The near miss of the next test: iptables itself, given
        # XTABLES_LIBDIR, loads the planted extension.
        result = self.namespace.run("env", "XTABLES_LIBDIR=" + os.path.join(self.hostile, "xtables"), "iptables",
                                    "-w", "-A", "OUTPUT", "-p", "tcp", "-m", "string", "--algo", "bm", "--string",
                                    "host:", "-j", "ACCEPT")
        self.assertEqual(result.returncode, HOSTILE_EXIT, result.stderr)
        self.assertNotEqual(self.markers(), {})

    def test_5_as_root_neither_the_arguments_nor_xtables_libdir_load_anything(self):
        for name, env, arguments in (self.ATTACKS[2], self.ATTACKS[4]):
            with self.subTest(name):
                self.renew()
                env, arguments = self.case(env, arguments)
                env["XTABLES_LIBDIR"] = os.path.join(self.hostile, "xtables")
                # pkexec hands the caller's umask on, 0 included: the program
                # makes it keep others from writing what it creates.
                self.start(self.plain, arguments, env, as_user=False, umask=0)
                self.wait(lambda: self.rules_installed() or bool(self.markers()))
                installed = self.rules_installed()
                umask = self.umask_of_process()
                status, errors = self.outcome()
                self.assertEqual(self.markers(), {})
                self.assertIsNone(status, errors)
                self.assertTrue(installed, "the rules were not installed")
                self.assertEqual(umask, 0o022)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--program", "--db-tool", "--provider", "--style-plugin", "--platform-plugin",
                   "--xtables-extension"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ("setcap", "setpriv"):
        if not shutil.which(tool):
            print("skipped: %s is missing" % tool)
            return SKIP
    return run_tests_in_namespaces("tarnwick-privilege-probe-%d" % os.getpid(), rest)


if __name__ == "__main__":
    sys.exit(main())
