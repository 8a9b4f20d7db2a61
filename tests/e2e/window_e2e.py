#!/usr/bin/env python3
"""The service's window end to end: the filtering service, tarnwickd, in a
network namespace of the test's own, and its windows run as desktop users
the test makes: a member of the group `tarnwick` (made by the test when the
machine has none) and a user outside it, both removed afterwards.

The windows are the window program itself (`tarnwick`, on Qt's offscreen
platform, its rows on standard output; and on a display: Xvfb, and weston's
headless Wayland desktop, where it is an X window through XWayland) and the
window driver (the window's
own code over the in-memory toolkit, driven from standard input), which
adds entries, allows and blocks from a row's menu and reports its message
boxes.

    window_e2e.py --service TARNWICKD --window TARNWICK --window-driver DRIVER
                  --provider ESPI11.dll --db-tool TARNWICK-DB --probe SERVICE_PROBE

The service's socket and lock are the machine's (/run/tarnwick): run it under
the shared end-to-end lock. Exits 77 (skipped) without root or namespaces.
"""
import os
import pwd
import re
import queue
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import (MARKER_HOST, PYTHON_CALLER, SOCKET, Accounts, ProgramFolderTest, XServer,  # noqa: E402
                         as_user, skip_while_another_tarnwick_runs, stop_process, wait_for)

ARGS = None
GROUP = "tarnwick"
MEMBER = "tarnwick-e2e-member"
OUTSIDER = "tarnwick-e2e-outsider"

NOT_PERMITTED = "你没有使用本软件的权限，请让管理员把你加入用户组tarnwick，然后重新登录！"
SERVICE_STOPPED = "广告屏蔽服务已经停止，窗口将关闭。"
MARKER_ROW = (MARKER_HOST + "自定义白名单", "已经放行")


def user_environment(home):
    return {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "QT_QPA_PLATFORM": "offscreen",
            "XDG_RUNTIME_DIR": home}


class WindowProcess:
    """A window run as a user in the namespace; its lines in `lines`."""

    def __init__(self, namespace, command, user, home, extra_environment=None, offscreen=True, enter=()):
        self.namespace = namespace
        self.lines = queue.Queue()
        os.makedirs(home, exist_ok=True)
        entry = pwd.getpwnam(user)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        os.chmod(home, 0o700)
        environment = user_environment(home)
        if not offscreen:
            environment.pop("QT_QPA_PLATFORM")
        environment.update(extra_environment or {})
        self.process = subprocess.Popen([*enter, *namespace.command(*as_user(user, command))], cwd=home, env=environment,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, encoding="utf-8")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)  # the end

    def next_line(self, timeout=60):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return "(nothing in %d s)" % timeout

    def wait_for_line(self, wanted, timeout=60):
        """The lines before the wanted one; fails when the window ends first."""
        before = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line == wanted:
                return before
            if line is None or time.monotonic() > deadline:
                raise AssertionError("no %r; the window showed %r (stderr: %s)" % (wanted, before, self.stderr()))
            before.append(line)

    def rows_to_marker(self, timeout=60):
        """The rows the window showed up to the next marker request's row
        (the service sends it to every window as it prints it)."""
        rows = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line is None or line.startswith("(nothing"):
                raise AssertionError("no marker row; the window showed %r" % rows)
            cells = line.split("\t")
            if cells[0] == "row":
                cells = cells[1:]
            if len(cells) != 4:
                rows.append(tuple(cells))
                continue
            if (cells[2], cells[3]) == MARKER_ROW:
                assert re.match(PYTHON_CALLER, cells[1]), cells
                return rows
            rows.append((cells[2], cells[3]))

    def say(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def stderr(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read()

    def stop(self):
        stop_process(self.process, kill=True)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


MAIN_WINDOW_TITLE = "Tarnwick - Orvandel出品 "


class Weston:
    """A Wayland desktop of the user's own: weston on its headless backend
    with XWayland, run as that user, as a desktop session runs it.

    It runs in a mount namespace whose /tmp/.X11-unix is a folder of its
    own: an X socket another server left there, root's, cannot be replaced
    by the user, and weston 10 then does not start at all (it takes the
    first display number whose lock and abstract socket are free).
    Programs of the session run in that mount namespace (`enter`) and reach
    XWayland there through its socket (a network namespace has none of the
    machine's abstract sockets). XWayland lets in only its own user's
    programs: the test looks at its windows as that user (`look`)."""

    SETUP = 'mount -t tmpfs -o mode=1777 tarnwick-x11 /tmp/.X11-unix && exec "$@"'

    def __init__(self, user):
        entry = pwd.getpwnam(user)
        self.runtime = tempfile.mkdtemp(prefix="tarnwick-weston-")
        os.chown(self.runtime, entry.pw_uid, entry.pw_gid)
        log = os.path.join(self.runtime, "weston.log")
        self.errors = open(os.path.join(self.runtime, "stderr.txt"), "w+")
        weston = ["weston", "--backend=headless-backend.so", "--xwayland", "--no-config", "--idle-time=0",
                  "--socket=wayland-0", "--log=" + log]
        self.process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SETUP,
                                         "sh", *as_user(user, weston)],
                                        env={"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": self.runtime},
                                        cwd=self.runtime, stdout=subprocess.DEVNULL, stderr=self.errors,
                                        start_new_session=True)
        self.enter = ["nsenter", "--mount=/proc/%d/ns/mnt" % self.process.pid]
        self.look = self.enter + as_user(user, [])
        self.display = None

        def listening():
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    found = re.search(r"xserver listening on display (:\d+)", f.read())
            except OSError:
                return False
            if found:
                self.display = found.group(1)
            return bool(found) or self.process.poll() is not None

        wait_for(listening)
        if not self.display:
            self.errors.seek(0)
            said = self.errors.read()
            self.stop()
            raise RuntimeError("weston did not start its X server: %s" % said)

    def session_environment(self):
        """What a desktop session on it gives its programs."""
        return {"DISPLAY": self.display, "WAYLAND_DISPLAY": "wayland-0", "XDG_RUNTIME_DIR": self.runtime,
                "XDG_SESSION_TYPE": "wayland"}

    def stop(self):
        """weston with XWayland and its own clients: the session's group."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        stop_process(self.process, kill=True)
        self.errors.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class XvfbDesktop:
    """An X server of root's (Xvfb), as a display manager runs one, for a
    desktop session of the user's: its socket is open to every user."""

    def __init__(self, user):
        self.server = XServer()
        self.display = self.server.display
        self.enter = []
        self.look = []

    def session_environment(self):
        return {"DISPLAY": self.display, "XDG_SESSION_TYPE": "x11"}

    def stop(self):
        self.server.stop()


def shown_windows(desktop):
    """The titles of the windows mapped and viewable on the desktop's
    display. Read in a UTF-8 locale: elsewhere xwininfo prints a title that
    is not ASCII as a conversion failure."""
    environment = {"DISPLAY": desktop.display, "PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
    tree = subprocess.run([*desktop.look, "xwininfo", "-root", "-tree"], env=environment, capture_output=True,
                          text=True).stdout
    titles = []
    for found in re.finditer(r'^\s*(0x[0-9a-f]+) "(.*)": \(', tree, re.M):
        state = subprocess.run([*desktop.look, "xwininfo", "-id", found.group(1)], env=environment,
                               capture_output=True, text=True).stdout
        if "Map State: IsViewable" in state:
            titles.append(found.group(2))
    return titles


def hello():
    return struct.pack(">IBBB", 3, 1, 1, 1)


def frame(kind, fields):
    return struct.pack(">IBB", len(fields) + 2, 1, kind) + fields


def delete_entry(request, text):
    """An operation naming an entry that is not there: answered, nothing changes."""
    body = text.encode()
    return frame(8, struct.pack(">IBI", request, 2, 999999) + struct.pack(">I", len(body)) + body)


class WindowEndToEnd(ProgramFolderTest):
    @classmethod
    def setUpClass(cls):
        skip_while_another_tarnwick_runs()
        cls.accounts = Accounts(GROUP, {MEMBER: True, OUTSIDER: False})
        try:
            cls.accounts.make()
        except subprocess.CalledProcessError as e:
            cls.accounts.remove()
            raise unittest.SkipTest("cannot make the test's users: %s" % e.stderr)
        super().setUpClass()

    @classmethod
    def start_namespace(cls):
        super().start_namespace()
        # The windows' programs where the test's users reach them (the
        # build may lie in a folder of root's alone).
        os.chmod(cls.directory, 0o755)
        cls.bin_dir = os.path.join(cls.directory, "bin")
        os.mkdir(cls.bin_dir)
        for program in (ARGS.window, ARGS.window_driver):
            shutil.copy(program, cls.bin_dir)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.accounts.remove()

    def rows(self, window, timeout=60):
        """The service's rows and the window's since the last look, each up
        to the same marker request's row."""
        service = [(r[2], r[3]) for r in self.driver.rows(wait=timeout)]
        return service, window.rows_to_marker(timeout)

    def window(self, user=MEMBER, program=None, extra_environment=None, offscreen=True, enter=()):
        """A window of the user: the driver unless a program is named;
        `enter` the command that puts it in a desktop's mount namespace."""
        home = os.path.join(self.directory, "home-%s-%d" % (user, time.monotonic_ns()))
        reachable = os.path.join(self.bin_dir, os.path.basename(program or ARGS.window_driver))
        command = [reachable] if program else [reachable, SOCKET]
        window = WindowProcess(self.namespace, command, user, home, extra_environment, offscreen, enter)
        self.addCleanup(window.stop)
        return window

    def test_a_blocked_request_shows_its_row_in_the_window_program(self):
        window = self.window(program=ARGS.window)
        self.assertBlockedRowReaches(window)

    def test_the_window_shows_on_a_display_and_its_rows_reach_it(self):
        """The window program as a member of the group on an X server
        (Xvfb), and on a Wayland desktop (weston's headless backend), where
        it is an X window through XWayland: its main window is shown there,
        and a blocked request's row reaches it."""
        desktops = [("Xvfb", XvfbDesktop, ["Xvfb", "xwininfo"]),
                    ("weston", Weston, ["weston", "Xwayland", "xwininfo"])]
        for name, desktop_type, programs in desktops:
            with self.subTest(desktop=name):
                missing = [p for p in programs if not shutil.which(p)]
                if missing:
                    self.skipTest("needs " + ", ".join(missing))
                desktop = desktop_type(MEMBER)
                self.addCleanup(desktop.stop)
                window = self.window(program=ARGS.window, offscreen=False, enter=desktop.enter,
                                     extra_environment=desktop.session_environment())
                shown = []
                self.assertTrue(wait_for(lambda: shown.extend(shown_windows(desktop)) or
                                         any(t.startswith(MAIN_WINDOW_TITLE) for t in shown) or
                                         window.process.poll() is not None),
                                "no main window on %s: %r (stderr: %s)" % (desktop.display, shown, window.stderr()))
                self.assertIsNone(window.process.poll(), window.stderr())
                self.assertBlockedRowReaches(window)
                window.stop()
                desktop.stop()

    def assertBlockedRowReaches(self, window):
        """Rows decided before the window connected never show in it: the
        requests go on until one's row shows."""
        shown = None
        deadline = time.monotonic() + 60
        while shown is None and time.monotonic() < deadline:
            self.assertReset(self.curl("black.test", "/"))
            line = window.next_line(1)
            if line and not line.startswith("(nothing"):
                shown = line
        self.assertIsNotNone(shown, "no row in the window; stderr: %s" % window.stderr())
        self.assertEqual(shown.split("\t")[2:], ["black.test自定义黑名单", "已经屏蔽"])
        self.assertIsNone(window.process.poll())
        self.driver.rows()  # the service's own lines of the tries

    def test_rows_from_the_connect_on_and_a_rule_added_applies_to_the_next_request(self):
        self.assertReset(self.curl("black.test", "/"))  # before any window
        window = self.window()
        window.wait_for_line("ready")
        self.assertServed(self.curl("added.test", "/"))
        # The row decided before the window connected is the service's only.
        self.assertEqual(self.rows(window), ([("black.test自定义黑名单", "已经屏蔽")], []))
        window.say("add black added.test")
        window.say("lists")
        lists = [window.next_line(), window.next_line()]
        self.assertEqual(lists, ["list\twhite\twhite.test\t" + MARKER_HOST, "list\tblack\tblack.test\tadded.test"])
        self.assertReset(self.curl("added.test", "/"))
        blocked = [("added.test自定义黑名单", "已经屏蔽")]
        self.assertEqual(self.rows(window), (blocked, blocked))

        # Allowed from its row's menu: on the white list, off the black one.
        window.say("allow 1")  # row 0 is the first marker's
        window.say("lists")
        self.assertEqual([window.next_line(), window.next_line()],
                         ["list\twhite\twhite.test\t%s\tadded.test" % MARKER_HOST, "list\tblack\tblack.test"])
        self.assertServed(self.curl("added.test", "/"))
        allowed = [("added.test自定义白名单", "已经放行")]
        self.assertEqual(self.rows(window), (allowed, allowed))

    def test_filtering_goes_on_with_the_window_closed(self):
        window = self.window()
        window.wait_for_line("ready")
        window.say("quit")
        self.assertEqual(window.process.wait(60), 0)
        self.assertReset(self.curl("black.test", "/"))
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")])

    def test_a_user_outside_the_group_is_refused(self):
        window = self.window(user=OUTSIDER)
        self.assertEqual(window.wait_for_line("closed"), ["box\tOrvandel\t" + NOT_PERMITTED])
        self.assertEqual(window.process.wait(60), 0)

    def test_a_client_that_floods_or_stops_reading_harms_neither_filtering_nor_other_windows(self):
        window = self.window()
        window.wait_for_line("ready")
        # Two clients as root (who may connect as the member may): one says
        # hello and then never reads; one floods the service with operations
        # and never reads their answers.
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stalled.connect(SOCKET)
        stalled.sendall(hello())
        flooder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        flooder.connect(SOCKET)
        flooder.setblocking(False)
        burst = hello() + b"".join(delete_entry(n, "x" * 4000) for n in range(1, 2000))
        sent = 0
        deadline = time.monotonic() + 60
        while sent < len(burst) and time.monotonic() < deadline:
            try:
                sent += flooder.send(burst[sent:])
            except BlockingIOError:
                # Until the service reads again (or the deadline).
                select.select([], [flooder], [], max(0, deadline - time.monotonic()))
            except OSError:
                break  # the service dropped it
        # Long rows, many of them: more than the stalled client may be behind.
        count = 1500
        out = self.namespace.run(sys.executable, "-c", LONG_ROWS, str(count), timeout=600)
        self.assertEqual(out.returncode, 0, out.stderr)
        service, shown = self.rows(window, timeout=300)
        self.assertEqual(len(service), count)
        self.assertEqual(shown, service)
        self.assertReset(self.curl("black.test", "/"))
        blocked = [("black.test自定义黑名单", "已经屏蔽")]
        self.assertEqual(self.rows(window), (blocked, blocked))
        # The stalled client was let go: what it was sent ends.
        stalled.settimeout(60)
        got = 0
        while True:
            chunk = stalled.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        self.assertLess(got, count * 1100)
        for s in (stalled, flooder):
            s.close()

    def test_the_service_killed_traffic_passes_and_the_window_says_so(self):
        window = self.window()
        window.wait_for_line("ready")
        self.driver.stop(kill=True)
        try:
            self.assertEqual(window.wait_for_line("closed"), ["box\tOrvandel\t" + SERVICE_STOPPED])
            self.assertServed(self.curl("black.test", "/"))
        finally:
            self.start_program()


# Blocked requests whose rows are long: an ad file's path of about 1,000
# bytes on its own connection each, all in a row.
LONG_ROWS = """
import socket, sys
for n in range(int(sys.argv[1])):
    s = socket.create_connection(("127.0.0.1", 80), timeout=30)
    s.sendall(("GET /ads/%s%d HTTP/1.1\\r\\nHost: plain.test\\r\\n\\r\\n" % ("a" * 1000, n)).encode())
    try:
        s.recv(100)
    except OSError:
        pass
    s.close()
"""


def main():
    global ARGS
    ARGS, rest = e2e_harness.parse_arguments(
        required=["service", "window", "window-driver", "provider", "db-tool", "probe"])
    return e2e_harness.run_tests_in_namespaces("tarnwick-window-probe-%d" % os.getpid(), rest)


if __name__ == "__main__":
    sys.exit(main())
