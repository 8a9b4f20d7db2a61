#!/usr/bin/env python3
"""The filtering service, tarnwickd, in a network namespace of the test's own
with a program folder of its own: it blocks and prints its rows with no window
anywhere, a client of its socket changes a list that decides the next request,
a second service refuses to start, a damaged database is reported to the
clients, and traffic passes once it has ended (fail-open).

    service_e2e.py --service TARNWICKD --provider ESPI11.dll --db-tool TARNWICK-DB --probe SERVICE_PROBE

Its socket and lock are the machine's (/run/tarnwick): run it under the
shared end-to-end lock. Exits 77 (skipped) without root or namespaces.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import (SOCKET, Namespace, Service, ProgramFolderTest, make_program_folder,  # noqa: E402
                         running_programs, stop_process, wait_for)

ARGS = None


def probe(*arguments, user=None):
    """The probe's lines: a window's side of the socket (as root, or as
    another user through setpriv)."""
    command = [ARGS.probe, SOCKET, *arguments]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=120).stdout.splitlines()


class ServiceEndToEnd(ProgramFolderTest):
    def test_blocks_and_prints_its_rows_without_a_window(self):
        self.assertRequests([
            ("black.test", "/", "http", "127.0.0.1", True, ("black.test自定义黑名单", "已经屏蔽")),
            ("white.test", "/ads/x.gif", "http", "::1", False, ("white.test自定义白名单", "已经放行")),
            ("img.wild.test", "/", "https", "127.0.0.1", True, ("*.wild.test", "已经屏蔽")),
            ("plain.test", "/ads/banner.gif", "http", "127.0.0.1", True, ("/ads/banner.gif 广告文件", "已经屏蔽")),
            ("plain.test", "/index.html", "http", "127.0.0.1", False, None),
        ])

    def test_a_list_changed_through_the_socket_decides_the_next_request(self):
        self.assertServed(self.curl("added.test", "/"))
        self.assertEqual(probe("add", "added.test"), ["accepted", "answer 7 0", "black black.test,added.test"])
        self.assertReset(self.curl("added.test", "/"))
        self.assertRows([("added.test自定义黑名单", "已经屏蔽")])
        dumped = subprocess.run([ARGS.db_tool, "dump", os.path.join(self.program_dir, "black.db")],
                                capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(dumped, ["black.test", "added.test"])

    def test_a_user_outside_its_group_is_turned_away(self):
        self.assertEqual(probe(user=65534), ["connect not-permitted"])
        self.assertEqual(probe(), ["accepted"])  # root's window

    def test_a_second_service_refuses_and_leaves_the_first_in_charge(self):
        second = self.namespace.run(os.path.join(self.program_dir, Service.FILE_NAME), timeout=120)
        self.assertEqual(second.returncode, 1)
        self.assertIn("软件已经运行，不要重复运行本软件！", second.stderr)
        self.assertEqual(second.stdout, "")
        self.assertReset(self.curl("black.test", "/"))
        self.assertRows([("black.test自定义黑名单", "已经屏蔽")])
        self.assertEqual(probe(), ["accepted"])

    def test_rows_go_to_the_journal_only_when_asked(self):
        """Its standard output made to look like the journal's stream (as
        systemd names it in JOURNAL_STREAM): no row is printed, unless
        --print-rows asks for them."""
        self.driver.stop(kill=True)
        try:
            for arguments, printed in (((), False), (("--print-rows",), True)):
                with self.subTest(arguments=arguments):
                    read_end, write_end = os.pipe()
                    stream = os.fstat(write_end)
                    env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (stream.st_dev, stream.st_ino))
                    process = self.namespace.popen(os.path.join(self.program_dir, Service.FILE_NAME), *arguments,
                                                   cwd=self.program_dir, env=env, stdin=subprocess.DEVNULL,
                                                   stdout=write_end, stderr=subprocess.DEVNULL)
                    os.close(write_end)
                    try:
                        self.assertTrue(wait_for(lambda: self.curl("black.test", "/")[0] in (35, 56)),
                                        "the service did not start blocking")
                        process.terminate()
                        self.assertEqual(process.wait(120), 0)
                    finally:
                        stop_process(process, kill=True)
                    with os.fdopen(read_end, encoding="utf-8") as out:
                        lines = out.read().splitlines()
                    if printed:
                        self.assertTrue(lines)
                        self.assertTrue(all(line.split("\t")[2:] == ["black.test自定义黑名单", "已经屏蔽"]
                                            for line in lines), lines)
                    else:
                        self.assertEqual(lines, [])
        finally:
            self.start_program()

    def test_traffic_passes_once_it_has_ended(self):
        for kill in (False, True):
            with self.subTest(kill=kill):
                process = self.driver.process
                if not kill:
                    # Asked to end, it ends on its own, and takes its socket.
                    process.terminate()
                    self.assertEqual(process.wait(120), 0)
                    self.assertFalse(os.path.exists(SOCKET))
                self.driver.stop(kill=True)
                try:
                    self.assertServed(self.curl("black.test", "/"))
                    self.assertServed(self.curl("img.wild.test", "/", scheme="https"))
                finally:
                    self.start_program()


class DamagedDatabase(unittest.TestCase):
    """A database that fails its checks: the service stays, filters nothing,
    and every client is told the fault with the program's own message."""

    def setUp(self):
        if running_programs("tarnwick"):
            self.skipTest("another Tarnwick runs on this machine")
        self.directory = tempfile.mkdtemp(prefix="tarnwick-service-e2e-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.namespace = Namespace(Namespace().name + "-db")
        if not self.namespace.create():
            self.skipTest("cannot create a network namespace")
        self.addCleanup(self.namespace.remove)

    def test_the_fault_goes_to_every_client_and_changes_are_refused(self):
        folder = os.path.join(self.directory, "program")
        make_program_folder(folder, ARGS.service, Service.FILE_NAME)
        with open(os.path.join(folder, "quenmira.db"), "w") as f:
            f.write("damaged")  # one section, not three: fault 2
        service = Service(self.namespace, folder)
        service.start()
        self.addCleanup(service.stop)
        self.assertTrue(wait_for(lambda: os.path.exists(SOCKET) or service.process.poll() is not None))
        self.assertIsNone(service.process.poll())
        fault = "startup-fault 数据库被破坏，请重新下载本软件2！"
        self.assertTrue(wait_for(lambda: fault in probe()), probe())
        self.assertEqual(probe("add", "added.test"), ["accepted", fault, "answer 7 6", "black "])
        with open(os.path.join(folder, "black.db")) as f:
            self.assertNotIn("added", subprocess.run([ARGS.db_tool, "dump", f.name], capture_output=True,
                                                     text=True).stdout)
        service.process.terminate()
        self.assertEqual(service.process.wait(120), 0)
        self.assertIn("tarnwickd: 数据库被破坏，请重新下载本软件2！\n", service.process.stderr.read())


def main():
    global ARGS
    ARGS, rest = e2e_harness.parse_arguments(required=["service", "provider", "db-tool", "probe"])
    return e2e_harness.run_tests_in_namespaces("tarnwick-service-probe-%d" % os.getpid(), rest)


if __name__ == "__main__":
    sys.exit(main())
