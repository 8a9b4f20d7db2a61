#!/usr/bin/env python3
"""Any argument keeps the main window from showing as a normal window, the
options Qt would take for itself (-style, -reverse, -platform) included.

The real program runs on an X server of the test's own (Xvfb, with no
notification area and no window manager), under a copy with a name of its
own, in a network namespace made for each case and removed after it
(loopback only). Where no notification area is available, a start with an
argument shows the window minimised instead of hiding it, so the window's
initial state (WM_HINTS) tells the two starts apart: "Iconic" with an
argument, "Normal" without.

Started as root for another user (PKEXEC_UID, as pkexec starts it), the
window goes only to a local display with that user's own authority file;
otherwise the program runs without a window, says why on standard error,
and never connects to the display it was given.

Exits 77 (skipped) when not root, without network namespaces or Xvfb.
"""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_harness import Namespace, XServer, stop_process, why_namespaces_cannot_run  # noqa: E402

SKIP = 77
ARGS = None
PROGRAM_NAME = "tarnwick-argcheck"
WAIT_SECONDS = 30
NOBODY = 65534
NO_WINDOW = "Tarnwick starts without a window: started for user %d" % NOBODY
# A display number no X server of this machine has; in the namespace a
# listener takes its TCP port.
FAKE_DISPLAY = 97


def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


class WindowArguments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-arguments-")
        cls.xvfb = None
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up(cls):
        sites = os.path.join(cls.directory, "sites.txt")
        patterns = os.path.join(cls.directory, "patterns.txt")
        with open(sites, "w") as f:
            f.write("site.test\ntracker.example.com\n")
        with open(patterns, "w") as f:
            f.write("/ads/\n")
        cls.folder = os.path.join(cls.directory, "program")
        os.mkdir(cls.folder)
        run(ARGS.db_tool, "build", "--date", "2024-01-01", "--sites", sites, "--patterns", patterns,
            "-o", os.path.join(cls.folder, "quenmira.db"), check=True)
        cls.program = os.path.join(cls.folder, PROGRAM_NAME)
        shutil.copy(ARGS.program, cls.program)
        shutil.copy(ARGS.provider, os.path.join(cls.folder, "ESPI11.dll"))

        cls.xvfb = XServer()
        cls.display = cls.xvfb.display

    @classmethod
    def tearDownClass(cls):
        if cls.xvfb:
            cls.xvfb.stop()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def x(self, *command):
        return run(*command, env={"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")})

    def main_window_state(self, process):
        """The main window's initial state ("Normal" or "Iconic"), once it is
        made; None if the program ended or no window came."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and process.poll() is None:
            tree = self.x("xwininfo", "-root", "-tree").stdout
            for line in tree.splitlines():
                # The program's windows carry its class; the main window is
                # the only one it makes at the start (beside 1-pixel helpers
                # without a class).
                found = re.match(r'\s*(0x[0-9a-f]+) .*\("%s" "%s"\)' % (PROGRAM_NAME, PROGRAM_NAME), line)
                if not found:
                    continue
                hints = self.x("xprop", "-id", found.group(1), "WM_HINTS").stdout
                state = re.search(r"Initial state is (\w+)", hints)
                if state:
                    return state.group(1)
                # A window shown normally need not name its initial state:
                # mapped without it, it is a normal one.
                if "Map State: IsViewable" in self.x("xwininfo", "-id", found.group(1)).stdout:
                    return "Normal"
            time.sleep(0.2)
        return None

    def namespace(self):
        namespace = Namespace()
        namespace.name = "tarnwick-arguments-%d" % os.getpid()
        self.assertTrue(namespace.create(), "cannot create a network namespace")
        return namespace

    def end(self, namespace, *processes):
        for process in processes:
            stop_process(process)
            for pipe in (process.stdout, process.stderr) if process else ():
                if pipe:
                    pipe.close()
        for pid in run("ip", "netns", "pids", namespace.name).stdout.split():
            run("kill", "-9", pid)
        namespace.remove()

    @staticmethod
    def first_error_line(process):
        """The first line on the program's standard error; None if it ended
        or none came in time."""
        deadline = time.monotonic() + WAIT_SECONDS
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([process.stderr], [], [], 0.2)
            if ready:
                byte = os.read(process.stderr.fileno(), 1)
                if not byte:
                    return None
                line += byte
        return line.decode(errors="replace").rstrip("\n") if line.endswith(b"\n") else None

    @staticmethod
    def uses_offscreen_platform(process):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open("/proc/%d/maps" % process.pid) as f:
                    if "libqoffscreen" in f.read():
                        return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def authority_file(self, name, owner):
        path = os.path.join(self.directory, name)
        with open(path, "w") as f:
            f.write("cookie")
        os.chmod(path, 0o600)
        os.chown(path, owner, owner)
        return path

    def test_started_for_a_user_the_window_needs_a_local_display_and_that_users_own_file(self):
        users = self.authority_file("users-authority", NOBODY)
        roots = self.authority_file("roots-authority", 0)
        fake = "localhost:%d" % FAKE_DISPLAY
        cases = [
            ("a local display and the user's own file", self.display, users, None),
            ("another user's file", self.display, roots,
             NO_WINDOW + ", and the authority file %s belongs to user 0." % roots),
            ("a display on a host", fake, users,
             NO_WINDOW + ", and the display \"%s\" is not one of this machine's (only :N is)." % fake),
        ]
        for name, display, authority, refusal in cases:
            with self.subTest(name):
                namespace = self.namespace()
                process = listener = None
                try:
                    # Whoever answers at the fake display's port: it tells of
                    # every connection.
                    listener = namespace.popen(
                        sys.executable, "-c",
                        "import socket,sys\n"
                        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                        "s.bind(('127.0.0.1', %d)); s.listen(); print('listening', flush=True)\n"
                        "c, _ = s.accept(); print('connected', flush=True); c.recv(4096)\n" % (6000 + FAKE_DISPLAY),
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    self.assertEqual(listener.stdout.readline().strip(), "listening")
                    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY": display, "XAUTHORITY": authority,
                           "PKEXEC_UID": str(NOBODY), "HOME": self.directory, "ASAN_OPTIONS": "detect_leaks=0"}
                    process = namespace.popen(self.program, env=env, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    if refusal is None:
                        self.assertEqual(self.main_window_state(process), "Normal")
                    else:
                        self.assertEqual(self.first_error_line(process), refusal)
                        self.assertTrue(self.uses_offscreen_platform(process), "the program did not go on")
                        self.assertIsNone(process.poll())
                        self.assertNotIn(PROGRAM_NAME, self.x("xwininfo", "-root", "-tree").stdout)
                    self.assertIsNone(listener.poll(), "something connected to the fake display")
                finally:
                    self.end(namespace, process, listener)

    def test_any_argument_shows_the_window_minimised_and_none_shows_it_normally(self):
        cases = [
            ("no argument", [], "Normal"),
            ("autostart's /c", ["/c"], "Iconic"),
            ("a style option Qt would take", ["-style", "fusion"], "Iconic"),
            ("a layout option Qt would take", ["-reverse"], "Iconic"),
            ("a platform option Qt would take", ["-platform", "xcb"], "Iconic"),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                namespace = Namespace()
                namespace.name = "tarnwick-arguments-%d" % os.getpid()
                self.assertTrue(namespace.create(), "cannot create a network namespace")
                process = None
                try:
                    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY": self.display,
                           "HOME": self.directory, "ASAN_OPTIONS": "detect_leaks=0"}
                    process = namespace.popen(self.program, *arguments, env=env, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    state = self.main_window_state(process)
                    self.assertEqual(state, expected,
                                     "exit %s: %s" % (process.poll(), process.stderr.read() if process.poll() is not None
                                                      else "still running"))
                finally:
                    stop_process(process)
                    for pid in run("ip", "netns", "pids", namespace.name).stdout.split():
                        run("kill", "-9", pid)
                    namespace.remove()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--db-tool", required=True)
    parser.add_argument("--provider", required=True)
    ARGS, rest = parser.parse_known_args()
    why = why_namespaces_cannot_run("tarnwick-arguments-probe-%d" % os.getpid())
    if why is None and shutil.which("Xvfb") is None:
        why = "needs Xvfb"
    if why is None and (shutil.which("xwininfo") is None or shutil.which("xprop") is None):
        why = "needs xwininfo and xprop (x11-utils)"
    if why:
        print("skipped: " + why)
        return SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
