#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""qazu-cleanup --if-low on a small file system of the test's own.

The whole test process enters a private mount namespace: each case mounts
an 8 MiB tmpfs as the user's home and fills it to make space low or not,
and a tmpfs on /run holds a datagram socket at the journal's path, from
which the run's entries are read (journald's native protocol). The command
runs as the user nobody, whose state record is loaded from its
preferences. Mounting needs root: as a normal user every case is skipped
with a message.
"""
import ctypes
import json
import os
import plistlib
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from user_side import IS_ROOT, NOBODY, become_nobody, chown_tree, user_environment

CLEANUP = os.environ["VF_QAZU_CLEANUP"]
STAGED_ROOT = os.environ["VF_STAGED_ROOT"]
FAKE_NOTIFICATIONS = os.environ.get("VF_FAKE_NOTIFICATIONS")
BUNDLE = "System/Library/Halvek/AmbrelPlugins/Qazu.zinnet"
DOMAIN = "com.ostrel.Ambrel"
MANAGED = "com.ostrel.Ambrel.managed"
MESSAGE_ID = "4f0d7c2a9e6b4b1c8a53d1e27f9c6a10"
MEMO = "com.ostrel.zinnet.Qazu.lowdisk"
MiB = 1024 * 1024
JOURNAL_SOCKET = "/run/systemd/journal/socket"


def parse_native(data):
    """One entry of journald's native protocol: FIELD=value lines, or FIELD,
    a newline, a 64-bit little-endian length and that many bytes."""
    fields, at = {}, 0
    while at < len(data):
        end = data.index(b"\n", at)
        line = data[at:end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            at = end + 1
        else:
            name = line
            size = struct.unpack_from("<Q", data, end + 1)[0]
            value = data[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        fields[name.decode()] = value.decode(errors="replace")
    return fields


class Journal:
    """A receiver at the journal's socket, drained all the time (a sender
    blocks on a full socket)."""

    def __init__(self):
        os.makedirs(os.path.dirname(JOURNAL_SOCKET), mode=0o755, exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(JOURNAL_SOCKET)
        os.chmod(JOURNAL_SOCKET, 0o666)
        self.entries, self.lock = [], threading.Lock()
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        while True:
            data = self.sock.recv(1 << 20)
            with self.lock:
                self.entries.append(parse_native(data))

    def take(self):
        time.sleep(0.1)  # the last datagrams of a process that has ended
        with self.lock:
            taken, self.entries = self.entries, []
        return taken


def setUpModule():
    global JOURNAL
    if not IS_ROOT:
        raise unittest.SkipTest("needs root: a private mount namespace with file systems of its own")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise unittest.SkipTest("no private mount namespace: errno %d" % ctypes.get_errno())
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    JOURNAL = Journal()


def available(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


class LowDisk(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vf-lowdisk-")
        os.chmod(self.base, 0o755)
        self.home = os.path.join(self.base, "home")
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.home)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755,uid=%d" % NOBODY, "tmpfs",
                        self.home], check=True)
        shutil.copytree(os.path.join(STAGED_ROOT, BUNDLE), os.path.join(self.root, BUNDLE), symlinks=True)
        os.makedirs(os.path.join(self.root, "etc"))
        with open(os.path.join(self.root, "etc/os-release"), "w") as f:
            f.write('NAME=Test\nVERSION_ID="12.4"\n')
        os.makedirs(os.path.join(self.root, "var/tmp"))
        os.chmod(os.path.join(self.root, "var/tmp"), 0o1777)
        with open(os.path.join(self.root, BUNDLE, "Resources/userCacheLocations.txt"), "w") as f:
            f.write("%C/thumbnails/*\n")
        self.preferences = os.path.join(self.home, ".config/ambrel/preferences")
        self.total = os.statvfs(self.home).f_blocks * os.statvfs(self.home).f_frsize
        self.fillers = 0
        JOURNAL.take()

    def tearDown(self):
        subprocess.run(["umount", self.home], check=False)
        shutil.rmtree(self.base, ignore_errors=True)

    # ---- the fixture -----------------------------------------------------------
    def cache_items(self, *names, size=MiB):
        folder = os.path.join(self.home, ".cache/thumbnails")
        os.makedirs(folder, exist_ok=True)
        # Three hours old, past the low-disk run's default keep age.
        old = time.time() - 3 * 3600
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"\xa5" * size)
            os.utime(path, (old, old))
        self.chown()

    def cached(self):
        folder = os.path.join(self.home, ".cache/thumbnails")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def fill_to(self, left):
        """Adds a file outside the list until about `left` bytes are available."""
        self.fillers += 1
        size = max(0, available(self.home) - left) // 4096 * 4096
        with open(os.path.join(self.home, "filler%d" % self.fillers), "wb") as f:
            f.write(b"\0" * size)

    def chown(self):
        chown_tree(self.home)

    def settings(self, user=None, managed=None):
        os.makedirs(self.preferences, exist_ok=True)
        with open(os.path.join(self.preferences, DOMAIN + ".plist"), "wb") as f:
            plistlib.dump(dict(user or {}, LastCacheCleanupProductVersion="1.0"), f)
        self.chown()
        folder = os.path.join(self.root, "etc/ambrel/managed")
        shutil.rmtree(folder, ignore_errors=True)
        if managed is not None:
            os.makedirs(folder)
            for f in (os.path.dirname(folder), folder):
                os.chmod(f, 0o755)
            with open(os.path.join(folder, MANAGED + ".plist"), "wb") as f:
                plistlib.dump(managed, f)

    def stored(self):
        with open(os.path.join(self.preferences, DOMAIN + ".plist"), "rb") as f:
            return plistlib.load(f)

    def memo_path(self):
        return os.path.join(self.preferences, MEMO)

    # ---- the command -----------------------------------------------------------
    def run_cleanup(self, *args):
        return self.run_cleanup_with([CLEANUP, "--root", self.root] + list(args))

    def run_cleanup_with(self, command):
        return subprocess.run(command, capture_output=True, env=user_environment(self.home), timeout=120,
                              preexec_fn=become_nobody)

    def run_on_a_desktop(self, *args):
        """Runs the command on a session bus of its own where a stand-in of the
        notification service answers; (the command's result, the Notify
        calls the stand-in saw)."""
        log = os.path.join(self.base, "notify.log")
        open(log, "w").close()
        os.chown(log, NOBODY, NOBODY)
        script = ('"$1" answer >"$2" & fake=$!; shift 2\n'
                  'for i in $(seq 100); do grep -q ready "$log" 2>/dev/null && break; sleep 0.05; done\n'
                  '"$@"; status=$?; kill $fake; wait $fake; exit $status\n').replace("$log", '"%s"' % log)
        result = self.run_cleanup_with(["dbus-run-session", "--", "sh", "-c", script, "sh", FAKE_NOTIFICATIONS,
                                        log, CLEANUP, "--root", self.root] + list(args))
        with open(log) as f:
            return result, [line for line in f.read().splitlines() if line.startswith("Notify ")]

    def run_json(self, *args, status=0):
        result = self.run_cleanup("--json", *args)
        self.assertEqual(result.returncode, status, result.stderr)
        return json.loads(result.stdout)

    def outcome_entries(self):
        return [e for e in JOURNAL.take() if e.get("MESSAGE_ID") == MESSAGE_ID]

    # ---- the cases -------------------------------------------------------------
    def test_space_not_low_does_nothing_and_says_so(self):
        self.settings()
        self.cache_items("a")
        for args in ([], ["--dry-run"]):
            with self.subTest(args):
                doc = self.run_json("--if-low", *args)
                self.assertTrue(doc["skipped"])
                self.assertEqual(doc["trigger"], "low-disk")
                self.assertTrue(doc["skipReason"].startswith("not low on space: "), doc["skipReason"])
                self.assertEqual(doc["exitStatus"], 0)
                self.assertEqual(doc.get("dryRun", False), bool(args))
                self.assertEqual(doc["freeBefore"], available(self.home))
        text = self.run_cleanup("--if-low")
        self.assertEqual(text.returncode, 0)
        self.assertRegex(text.stdout.decode(), r"^skipped: not low on space: .* available; low is under 5 % ")
        self.assertEqual(self.cached(), ["a"])
        self.assertFalse(os.path.exists(self.memo_path()))
        self.assertEqual(self.outcome_entries(), [])  # nothing ran: no run's entry

    def test_low_space_runs_the_list_without_the_version_gate_and_tells(self):
        self.settings()
        self.cache_items("a", "b")
        self.fill_to(200 * 1024)
        preview = self.run_json("--if-low", "--dry-run")
        self.assertEqual((preview["dryRun"], preview["trigger"], preview["items"]), (True, "low-disk", 2))
        self.assertEqual(self.cached(), ["a", "b"])

        before = available(self.home)
        doc = self.run_json("--if-low")
        self.assertEqual((doc["skipped"], doc["trigger"], doc["itemsRemoved"]), (False, "low-disk", 2))
        self.assertEqual(self.cached(), [])
        self.assertEqual(doc["freeBefore"], before)
        # After the run, but for the pages of the memory file written since.
        self.assertAlmostEqual(doc["freeAfter"], available(self.home), delta=16 * 1024)
        self.assertGreaterEqual(doc["freeAfter"] - doc["freeBefore"], 2 * MiB)
        # The version gate was not asked: the recorded version stays.
        self.assertEqual(self.stored()["LastCacheCleanupProductVersion"], "1.0")
        self.assertFalse(self.stored()["LastCacheCleanupStillRunning"])
        with open(self.memo_path()) as f:
            self.assertRegex(f.read(), r"^endedAt \d+\navailableAfter %d\n$" % doc["freeAfter"])
        [entry] = self.outcome_entries()
        self.assertEqual(entry["QAZU_TRIGGER"], "low-disk")
        self.assertEqual(entry["QAZU_FREE_BEFORE"], str(doc["freeBefore"]))
        self.assertEqual(entry["QAZU_FREE_AFTER"], str(doc["freeAfter"]))
        self.assertEqual(entry["QAZU_ITEMS_REMOVED"], "2")

        # A run by hand names its own trigger and measures nothing.
        doc = self.run_json()
        self.assertEqual((doc["trigger"], "freeBefore" in doc), ("on-demand", False))
        [entry] = self.outcome_entries()
        self.assertEqual(entry["QAZU_TRIGGER"], "on-demand")
        self.assertNotIn("QAZU_FREE_BEFORE", entry)

    def test_at_most_once_an_hour_unless_space_halved(self):
        # Half the file system is the threshold, so that space stays low
        # after each run.
        self.settings({"LowDiskFreePercent": 50})
        self.cache_items("a")
        self.fill_to(MiB)
        self.assertEqual(self.run_json("--if-low")["itemsRemoved"], 1)
        with open(self.memo_path()) as f:
            left = int(f.read().split("\n")[1].split(" ")[1])

        self.cache_items("b", size=64 * 1024)
        doc = self.run_json("--if-low")
        self.assertTrue(doc["skipped"])
        self.assertRegex(doc["skipReason"], r"^a low-disk cleanup ran 0 minutes ago, and available space")
        self.assertEqual(self.cached(), ["b"])
        [entry] = self.outcome_entries()[-1:]
        self.assertEqual((entry["QAZU_SKIPPED"], entry["QAZU_TRIGGER"]), ("1", "low-disk"))

        # Positive control: with less than half of what the last run left,
        # the next one goes at once.
        self.fill_to(left // 2 - 64 * 1024)
        doc = self.run_json("--if-low")
        self.assertEqual((doc["skipped"], doc["itemsRemoved"]), (False, 1))

        # An hour on, or a memory that cannot be read, is no reason to wait.
        for name, memo in (("an hour ago", "endedAt %d\navailableAfter %d\n" % (time.time() - 3600, 1)),
                           ("malformed", "endedAt soon\navailableAfter 1\n"),
                           ("in the future", "endedAt %d\navailableAfter 1\n" % (time.time() + 86400))):
            with self.subTest(name):
                with open(self.memo_path(), "w") as f:
                    f.write(memo)
                self.cache_items("c", size=4096)
                self.assertEqual(self.run_json("--if-low")["itemsRemoved"], 1)

    @unittest.skipUnless(FAKE_NOTIFICATIONS, "no stand-in of the notification service in this build")
    def test_a_low_disk_run_that_freed_something_tells_the_desktop_once(self):
        self.settings()
        self.cache_items("a")
        self.fill_to(200 * 1024)
        result, calls = self.run_on_a_desktop("--if-low", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        freed = json.loads(result.stdout)["bytesFreed"]
        self.assertGreater(freed, 0)
        self.assertEqual(len(calls), 1, calls)
        self.assertRegex(calls[0], r" summary=Freed [0-9.]+ (KiB|MiB) of caches ")
        # Not low now: no run, no notification; a run by hand never tells.
        self.cache_items("b", size=4096)
        for args in (["--if-low"], []):
            with self.subTest(args):
                result, calls = self.run_on_a_desktop(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(calls, [])
        self.assertEqual(self.cached(), [])

    def test_a_low_disk_run_keeps_what_is_young_or_held_and_a_bad_keep_age_keeps_the_default(self):
        # An old file, a young one (touched 5 minutes ago) and a folder entry
        # whose file a process of the user holds open.
        def fixture():
            os.makedirs(os.path.join(self.home, ".cache/thumbnails/held"), exist_ok=True)
            self.cache_items("old", "held/file", size=64 * 1024)
            subprocess.run(["touch", "-d", "5 minutes ago", os.path.join(self.home, ".cache/thumbnails/young")],
                           check=True)
            self.chown()

        fixture()
        holder = subprocess.Popen(
            ["python3", "-c", "import sys, time\nf = open(sys.argv[1])\nprint('ready', flush=True)\ntime.sleep(300)\n",
             os.path.join(self.home, ".cache/thumbnails/held/file")],
            stdout=subprocess.PIPE, preexec_fn=become_nobody)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"ready\n")

        # user's settings, what stays, a line said about a refused value
        cases = [
            ("default keep age", {}, ["held", "young"], None),
            ("negative keep age", {"LowDiskKeepMinutes": -5}, ["held", "young"],
             "Cache cleanup: LowDiskKeepMinutes -5 is refused (0 or more minutes); using 60"),
            ("keep age of the wrong type", {"LowDiskKeepMinutes": "0"}, ["held", "young"],
             "LowDiskKeepMinutes in com.ostrel.Ambrel is not an integer; it is not used"),
            # Positive control: the young file can go; what is held still stays.
            ("keep age zero", {"LowDiskKeepMinutes": 0}, ["held"], None),
        ]
        for name, user, stays, line in cases:
            with self.subTest(name):
                fixture()
                self.settings(user)
                for filler in range(1, self.fillers + 1):
                    os.unlink(os.path.join(self.home, "filler%d" % filler))
                self.fillers = 0
                self.fill_to(200 * 1024)
                if os.path.exists(self.memo_path()):
                    os.unlink(self.memo_path())
                result = self.run_cleanup("--if-low", "--json", "--verbose")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertFalse(json.loads(result.stdout)["skipped"])
                self.assertEqual(self.cached(), stays)
                said = result.stderr.decode().splitlines() + [e.get("MESSAGE", "") for e in JOURNAL.take()]
                if line:
                    self.assertEqual(said.count(line), 1, said)
                self.assertIn("Cache cleanup: keeping %s/.cache/thumbnails/held: a process of the user holds it "
                              "open" % self.home, said)

        # Without the low-disk run's rules the same fixture goes whole, the
        # holder running: the rules kept it, not the fixture.
        fixture()
        self.settings()
        self.assertEqual(self.run_json()["itemsRemoved"], 4)
        self.assertEqual(self.cached(), [])

    def test_thresholds_and_bad_input(self):
        # user's settings, managed settings, bytes available as a share of
        # the file system, low?, a line said about a refused value.
        cases = [
            ("defaults, low", {}, None, 0.03, True, None),
            ("defaults, not low", {}, None, 0.10, False, None),
            ("percent", {"LowDiskFreePercent": 50}, None, 0.30, True, None),
            ("percent zero is never low", {"LowDiskFreePercent": 0}, None, 0.01, False, None),
            ("bytes", {"LowDiskFreeBytes": 4 * MiB}, None, 0.30, True, None),
            ("managed wins", {"LowDiskFreePercent": 50}, {"LowDiskFreePercent": 1}, 0.30, False, None),
            ("over 100", {"LowDiskFreePercent": 120}, None, 0.10, False,
             "Cache cleanup: LowDiskFreePercent 120 is refused (0 to 100); using 5"),
            ("negative percent", {"LowDiskFreePercent": -1}, None, 0.03, True,
             "Cache cleanup: LowDiskFreePercent -1 is refused (0 to 100); using 5"),
            ("negative bytes", {"LowDiskFreeBytes": -1}, None, 0.10, False,
             "Cache cleanup: LowDiskFreeBytes -1 is refused (negative); not used"),
            ("negative minutes", {"LowDiskKeepMinutes": -5}, None, 0.03, True,
             "Cache cleanup: LowDiskKeepMinutes -5 is refused (0 or more minutes); using 60"),
            ("wrong type", {"LowDiskFreePercent": "50"}, None, 0.30, False,
             "LowDiskFreePercent in com.ostrel.Ambrel is not an integer; it is not used"),
        ]
        for name, user, managed, share, low, line in cases:
            with self.subTest(name):
                for filler in range(1, self.fillers + 1):
                    os.unlink(os.path.join(self.home, "filler%d" % filler))
                self.fillers = 0
                self.settings(user, managed)
                self.fill_to(int(self.total * share))
                result = self.run_cleanup("--if-low", "--dry-run", "--json", "--verbose")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout).get("skipped", False), not low)
                said = result.stderr.decode().splitlines() + [e.get("MESSAGE", "") for e in JOURNAL.take()]
                if line:
                    self.assertEqual(said.count(line), 1, said)
                else:
                    self.assertEqual([s for s in said if "refused" in s or "not an integer" in s], [])


if __name__ == "__main__":
    unittest.main()
