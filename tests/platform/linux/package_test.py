#!/usr/bin/env python3
"""The Debian package.

    package_test.py contents --cpack CPACK --build-dir DIR
        builds the package with cpack into a temporary folder and checks its
        file list, control files, the service's unit, menu entry, icons and
        copyright, and that lintian finds no error but the program folder
        under /opt.
    package_test.py removal --postinst FILE --prerm FILE --postrm FILE --provider FILE
        runs the maintainer scripts inside a network namespace made for the
        test (and a mount namespace of its own, with /opt, the autostart
        folder and /run replaced by temporary ones, and stand-ins for the
        tools that make the group and drive systemd): installing makes the
        group and enables and starts the service, removing the package stops
        it and removes the interception rules there, an upgrade keeps them
        and restarts it. Root only.

Exits 77 (skipped) when what a part needs is missing.
"""
import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SKIP = 77
ARGS = None
PROGRAM = "/opt/tarnwick/tarnwick"
SERVICE = "/opt/tarnwick/tarnwickd"
UNIT = "tarnwick.service"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from e2e_harness import Namespace, why_namespaces_cannot_run  # noqa: E402


def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


# Every path of the package with its mode; the lists and settings the
# program writes (Config.ini, white.db, black.db) are not among them, so an
# upgrade leaves them alone.
EXPECTED_FILES = {
    "./opt/tarnwick/": "drwxr-xr-x",
    "./opt/tarnwick/ESPI11.dll": "-rw-r--r--",
    "./opt/tarnwick/quenmira.db": "-rw-r--r--",
    "./opt/tarnwick/tarnwick": "-rwxr-xr-x",
    "./opt/tarnwick/tarnwickd": "-rwxr-xr-x",
    "./lib/systemd/system/tarnwick.service": "-rw-r--r--",
    "./usr/bin/tarnwick-db": "-rwxr-xr-x",
    "./usr/share/applications/tarnwick.desktop": "-rw-r--r--",
    "./usr/share/doc/tarnwick/changelog.gz": "-rw-r--r--",
    "./usr/share/doc/tarnwick/copyright": "-rw-r--r--",
    "./usr/share/icons/hicolor/16x16/apps/tarnwick.png": "-rw-r--r--",
    "./usr/share/icons/hicolor/32x32/apps/tarnwick.png": "-rw-r--r--",
    "./usr/share/icons/hicolor/48x48/apps/tarnwick.png": "-rw-r--r--",
}


class PackageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="tarnwick-package-")
        built = run(ARGS.cpack, "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B", cls.directory)
        if built.returncode != 0:
            shutil.rmtree(cls.directory, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        cls.package = os.path.join(cls.directory, "tarnwick_1.2.0_amd64.deb")
        cls.tree = os.path.join(cls.directory, "tree")
        cls.control = os.path.join(cls.directory, "control")
        run("dpkg-deb", "-x", cls.package, cls.tree, check=True)
        run("dpkg-deb", "-e", cls.package, cls.control, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def read(self, path):
        with open(os.path.join(self.tree, path.lstrip("/")), encoding="utf-8") as f:
            return f.read()

    def test_file_list_and_modes(self):
        listed = {}
        for line in run("dpkg-deb", "-c", self.package, check=True).stdout.splitlines():
            fields = line.split()
            mode, owner, path = fields[0], fields[1], fields[-1]
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d") or path == "./opt/tarnwick/":
                listed[path] = mode
        self.assertEqual(listed, EXPECTED_FILES)

    def test_control_fields_and_maintainer_scripts(self):
        fields = {}
        for line in run("dpkg-deb", "-f", self.package, check=True).stdout.splitlines():
            if not line.startswith(" ") and ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), ("tarnwick", "1.2.0", "amd64"))
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for needed in ("iptables", "xdg-utils", "libc6", "libqt6widgets6", "libnetfilter-queue1", "adduser"):
            self.assertIn(needed, depends)
        self.assertNotIn("pkexec", depends)  # the window runs as its user
        self.assertEqual(sorted(os.listdir(self.control)), ["control", "md5sums", "postinst", "postrm", "prerm"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            self.assertEqual(run("sh", "-n", path).returncode, 0, script)
            with open(path) as packed, open(os.path.join(ARGS.build_dir, "packaging", script)) as built:
                self.assertEqual(packed.read(), built.read(), script)

    def test_menu_entry_starts_the_window_as_the_desktop_user(self):
        entry = self.read("/usr/share/applications/tarnwick.desktop").splitlines()
        self.assertEqual(entry[0], "[Desktop Entry]")
        self.assertIn("Exec=" + PROGRAM, entry)
        self.assertIn("Icon=tarnwick", entry)
        self.assertIn("Type=Application", entry)
        self.assertIn("Terminal=false", entry)

    def unit(self):
        """The unit's settings: (section, key) to the list of its values."""
        settings = {}
        section = None
        for line in self.read("/lib/systemd/system/" + UNIT).splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, value = line.split("=", 1)
            settings.setdefault((section, key), []).append(value)
        return settings

    def test_unit_starts_the_service_at_boot_with_only_what_it_needs(self):
        unit = self.unit()
        service = lambda key: unit.get(("Service", key))
        self.assertEqual(service("ExecStart"), [SERVICE])
        self.assertEqual(service("Type"), ["notify"])
        self.assertEqual(unit[("Install", "WantedBy")], ["multi-user.target"])
        self.assertEqual(service("RuntimeDirectory"), ["tarnwick"])
        self.assertEqual(service("RuntimeDirectoryMode"), ["0755"])
        self.assertEqual(set(service("CapabilityBoundingSet")[0].split()),
                         {"CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_BPF", "CAP_PERFMON", "CAP_SYS_PTRACE",
                          "CAP_DAC_READ_SEARCH", "CAP_CHOWN"})
        for key, value in (("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"), ("ProtectSystem", "strict"),
                           ("ProtectHome", "yes")):
            self.assertEqual(service(key), [value], key)
        # Writable: the program folder (lists, settings, the database's
        # lock), the autostart entry's folder and the iptables lock; the
        # programs themselves stay read-only.
        self.assertEqual(service("ReadWritePaths")[0].split(),
                         ["/opt/tarnwick", "-/etc/xdg/autostart", "-/run/xtables.lock"])
        self.assertEqual(service("ReadOnlyPaths")[0].split(),
                         ["-" + SERVICE, "-" + PROGRAM, "-/opt/tarnwick/ESPI11.dll"])
        self.assertEqual(set(service("RestrictAddressFamilies")[0].split()),
                         {"AF_UNIX", "AF_NETLINK", "AF_INET", "AF_INET6"})

    def test_unit_scores_in_systemds_ok_band(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        path = os.path.join(self.tree, "lib/systemd/system", UNIT)
        # "OK" ends at an exposure of 4.9 (of 10).
        result = run("systemd-analyze", "security", "--offline=true", "--threshold=49", path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        overall = [line for line in result.stdout.splitlines() if "Overall exposure level" in line]
        self.assertEqual(len(overall), 1, result.stdout)
        print("\n" + overall[0].strip(), file=sys.stderr)

    def test_icons_are_pngs_of_their_folders_size(self):
        for size in (16, 32, 48):
            with open(os.path.join(self.tree, "usr/share/icons/hicolor/%dx%d/apps/tarnwick.png" % (size, size)),
                      "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", head[16:24]), (size, size))

    def test_copyright_names_the_licences_of_the_program_and_of_each_list(self):
        text = self.read("/usr/share/doc/tarnwick/copyright")
        self.assertTrue(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        licences = [line.split(":", 1)[1].strip() for line in text.splitlines() if line.startswith("License:")]
        self.assertEqual(licences, ["Expat", "Unlicense and (GPL-3+ or CC-BY-SA-3.0+)", "Expat", "Unlicense",
                                    "GPL-3+", "CC-BY-SA-3.0+"])
        # Each list the shipped database is built from.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "data",
                               "database.cmake")) as f:
            database = f.read()
        for name in ("phishing", "ads", "scam", "ransomware"):
            self.assertIn("sites/%s-nl.txt" % name, database)
            self.assertIn(name, text)
        self.assertIn("patterns/ad-paths.txt", database)
        self.assertIn("easylist_general_block.txt", text)
        with gzip.open(os.path.join(self.tree, "usr/share/doc/tarnwick/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("tarnwick (1.2.0) "))

    def test_lintian_finds_no_error_but_the_program_folder_under_opt(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        result = run("lintian", "--fail-on", "error", "--suppress-tags", "dir-or-file-in-opt", self.package)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class PackageRemoval(unittest.TestCase):
    """The maintainer scripts in a network namespace with the rules loaded,
    and a mount namespace in which /opt, the autostart folder and /run are
    temporary and the tools that make the group and drive systemd are
    stand-ins that only write down how they were called: nothing of the
    machine's own is touched."""

    ENTRY_OF_OURS = "[Desktop Entry]\nType=Application\nName=Tarnwick\nExec=\"%s\" /c\n" % PROGRAM
    ENTRY_OF_OLD = ENTRY_OF_OURS.replace("Exec=", "Exec=pkexec ")  # an older version's
    ENTRY_ELSEWHERE = ENTRY_OF_OURS.replace(PROGRAM, "/opt/tarnwick-local/tarnwick")
    TOOLS = ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "addgroup", "getent")
    STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "$TARNWICK_STUB_LOG"
case "$(basename "$0")" in
  getent) [ -n "$TARNWICK_STUB_GROUP" ] || exit 2 ;;
  deb-systemd-helper) if [ "$1" = --quiet ] && [ "$2" = was-enabled ]; then exit "$TARNWICK_STUB_WAS_ENABLED"; fi ;;
esac
exit 0
"""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tarnwick-removal-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.autostart = os.path.join(self.directory, "autostart")
        self.opt = os.path.join(self.directory, "opt")
        self.stubs = os.path.join(self.directory, "stubs")
        self.log = os.path.join(self.directory, "calls.log")
        os.makedirs(self.autostart)
        os.makedirs(os.path.join(self.opt, "tarnwick"))
        os.makedirs(self.stubs)
        for tool in self.TOOLS:
            path = os.path.join(self.stubs, tool)
            self.write(path, self.STUB)
            os.chmod(path, 0o755)
        self.namespace = Namespace()
        self.namespace.name = "tarnwick-removal-%d" % os.getpid()
        if not self.namespace.create():
            self.skipTest("cannot create a network namespace")
        self.addCleanup(self.namespace.remove)
        self.load_rules()

    def load_rules(self):
        """The interception rules as the program installs them: the lines
        after "#@ipv4" and after "#@ipv6" of the provider file."""
        sections = {}
        current = None
        with open(ARGS.provider) as f:
            for line in f:
                if line.strip() in ("#@ipv4", "#@ipv6"):
                    current = sections.setdefault(line.strip(), [])
                elif current is not None:
                    current.append(line)
        for tool, family in (("iptables-restore", "#@ipv4"), ("ip6tables-restore", "#@ipv6")):
            rules = "".join(sections[family])
            loaded = self.namespace.run(tool, "-w", "--noflush", input=rules)
            self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.assertEqual(self.rules(), self.ALL_RULES)

    # What rules() gives when everything is in place.
    ALL_RULES = {"ipv4 chain": True, "ipv4 hook": True, "ipv6 chain": True, "ipv6 hook": True}
    NO_RULES = {"ipv4 chain": False, "ipv4 hook": False, "ipv6 chain": False, "ipv6 hook": False}

    def rules(self):
        """Per family, whether the TARNWICK chain is there, and whether
        OUTPUT jumps to it: each on its own, so that a removal that unhooks
        the chain but leaves it (or the other way round) shows."""
        found = {}
        for family, tool in (("ipv4", "iptables"), ("ipv6", "ip6tables")):
            found[family + " chain"] = self.namespace.run(tool, "-w", "-S", "TARNWICK").returncode == 0
            output = self.namespace.run(tool, "-w", "-S", "OUTPUT").stdout.splitlines()
            found[family + " hook"] = any(line.endswith(" -j TARNWICK") for line in output)
        return found

    WRAPPER = """set -e
opt=$1 autostart=$2 stubs=$3 systemd=$4 script=$5
shift 5
mount --make-rprivate /
mount --bind "$opt" /opt
mount --bind "$autostart" /etc/xdg/autostart
mount -t tmpfs tmpfs /run
if [ "$systemd" = yes ]; then mkdir -p /run/systemd/system; fi
for tool in deb-systemd-helper deb-systemd-invoke systemctl addgroup getent; do
  for folder in /usr/bin /usr/sbin; do
    if [ -e "$folder/$tool" ]; then mount --bind "$stubs/$tool" "$folder/$tool"; fi
  done
done
PATH="$stubs:$PATH" exec /bin/sh "$script" "$@"
"""

    def run_script(self, script, *arguments, systemd=False, group=True, was_enabled=True):
        """The maintainer script as dpkg runs it, in its mount namespace
        (on a machine that runs systemd or not, with the group there or
        not, the unit enabled before or not); the calls of the stand-ins."""
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, TARNWICK_STUB_LOG=self.log, TARNWICK_STUB_GROUP="yes" if group else "",
                   TARNWICK_STUB_WAS_ENABLED="0" if was_enabled else "1")
        result = self.namespace.run("unshare", "--mount", "sh", "-c", self.WRAPPER, "-", self.opt, self.autostart,
                                    self.stubs, "yes" if systemd else "no", script, *arguments, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def test_postinst_makes_the_group_and_enables_and_starts_the_service(self):
        unmask = "deb-systemd-helper unmask " + UNIT
        asked = "deb-systemd-helper --quiet was-enabled " + UNIT
        reload = "systemctl --system daemon-reload"
        cases = [
            # arguments, systemd runs, the group is there, enabled before, the calls
            (("configure", ""), True, False, True,
             ["getent group tarnwick", "addgroup --system --quiet tarnwick", unmask, asked,
              "deb-systemd-helper enable " + UNIT, reload, "deb-systemd-invoke start " + UNIT]),
            # An upgrade restarts it; an administrator's "disable" stays.
            (("configure", "1.2.0"), True, True, False,
             ["getent group tarnwick", unmask, asked, "deb-systemd-helper update-state " + UNIT, reload,
              "deb-systemd-invoke restart " + UNIT]),
            # Without systemd (a container) it is enabled for later, not started.
            (("configure", ""), False, True, True,
             ["getent group tarnwick", unmask, asked, "deb-systemd-helper enable " + UNIT]),
            (("abort-upgrade", "1.2.0"), True, True, True,
             [unmask, asked, "deb-systemd-helper enable " + UNIT, reload, "deb-systemd-invoke restart " + UNIT]),
        ]
        for arguments, systemd, group, enabled, calls in cases:
            with self.subTest(arguments=arguments, systemd=systemd, group=group, enabled=enabled):
                self.assertEqual(self.run_script(ARGS.postinst, *arguments, systemd=systemd, group=group,
                                                 was_enabled=enabled), calls)
        self.assertEqual(self.rules(), self.ALL_RULES)  # the service installs them, not the package

    def test_prerm(self):
        entry = os.path.join(self.autostart, "tarnwick.desktop")
        stop = ["deb-systemd-invoke stop " + UNIT]
        cases = [
            # argument, systemd runs, the entry before, the calls, the rules left, the entry left
            ("remove", True, self.ENTRY_OF_OURS, stop, self.NO_RULES, False),
            ("remove", False, self.ENTRY_OF_OLD, [], self.NO_RULES, False),
            ("remove", True, self.ENTRY_ELSEWHERE, stop, self.NO_RULES, True),
            # An upgrade restarts the service after it (postinst).
            ("upgrade", True, self.ENTRY_OF_OURS, [], self.ALL_RULES, True),
            ("failed-upgrade", True, self.ENTRY_OF_OURS, [], self.ALL_RULES, True),
        ]
        for argument, systemd, before, calls, rules_left, entry_left in cases:
            with self.subTest(argument=argument, systemd=systemd, entry=before):
                if self.rules() != self.ALL_RULES:
                    self.load_rules()
                self.write(entry, before)
                self.assertEqual(self.run_script(ARGS.prerm, argument, systemd=systemd), calls)
                self.assertEqual(self.rules(), rules_left)
                self.assertEqual(os.path.exists(entry), entry_left)
        # Nothing left to remove: still fine.
        self.run_script(ARGS.prerm, "remove")

    def test_removal_keeps_the_lists_and_settings_and_purge_deletes_them(self):
        folder = os.path.join(self.opt, "tarnwick")
        data = ["Config.ini", "white.db", "black.db", "lists.undo", "white.db.tmp-99999999-0-1"]
        for name in data + ["notes.txt"]:
            self.write(os.path.join(folder, name), "x")
        for argument, calls in (("remove", ["systemctl --system daemon-reload", "deb-systemd-helper mask " + UNIT]),
                                ("upgrade", [])):
            self.assertEqual(self.run_script(ARGS.postrm, argument, systemd=True), calls)
            self.assertEqual(sorted(os.listdir(folder)), sorted(data + ["notes.txt"]))
        self.assertEqual(self.run_script(ARGS.postrm, "purge", systemd=True),
                         ["deb-systemd-helper purge " + UNIT, "deb-systemd-helper unmask " + UNIT])
        self.assertEqual(os.listdir(folder), ["notes.txt"])  # not the program's: left


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("part", choices=["contents", "removal"])
    parser.add_argument("--cpack")
    parser.add_argument("--build-dir")
    parser.add_argument("--postinst")
    parser.add_argument("--prerm")
    parser.add_argument("--postrm")
    parser.add_argument("--provider")
    ARGS, rest = parser.parse_known_args()
    if ARGS.part == "contents":
        if not shutil.which("dpkg-deb"):
            print("skipped: dpkg-deb is missing")
            return SKIP
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(PackageContents)
    else:
        reason = why_namespaces_cannot_run("tarnwick-removal-probe-%d" % os.getpid())
        if reason:
            print("skipped: " + reason)
            return SKIP
        if not os.path.isdir("/etc/xdg/autostart"):
            print("skipped: no /etc/xdg/autostart to stand in for")
            return SKIP
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(PackageRemoval)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
