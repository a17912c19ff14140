#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ambrel-defaults driven as users and administrators drive it.

Python's plistlib reads what the command writes and writes what it reads;
the README's two administrator recipes run here as they are written (with
--root for the test's system root). Run as root, the per-user cases run as
the user nobody (root's state record is never loaded from its preferences),
and the administrator's cases as root; as a normal user the root-only cases
are skipped with a message.
"""

import datetime
import fcntl
import json
import math
import os
import plistlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from user_side import IS_ROOT, NOBODY, SANITIZER_OPTIONS, become_nobody, chown_tree, user_environment

TOOL = os.environ["VF_AMBREL_DEFAULTS"]
CLEANUP = os.environ["VF_QAZU_CLEANUP"]
FIRSTLOGIN = os.environ["VF_FIRSTLOGIN"]
PROBE = os.environ["VF_PREFS_PROBE"]
STAGED_ROOT = os.environ["VF_STAGED_ROOT"]
BUNDLE = "System/Library/Halvek/AmbrelPlugins/Qazu.zinnet"
DOMAIN = "com.ostrel.Ambrel"
MANAGED = "com.ostrel.Ambrel.managed"
LOCK_WAIT = 5  # seconds: the store's bound on waiting for a domain's lock


class Base(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vf-defaults-")
        os.chmod(self.base, 0o755)
        self.home = os.path.join(self.base, "home")
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.home)
        os.makedirs(self.root)
        chown_tree(self.home)
        self.folder = os.path.join(self.home, ".config/ambrel/preferences")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def environment(self):
        return user_environment(self.home, SANITIZER_OPTIONS + ("DBUS_SESSION_BUS_ADDRESS",))

    def run_as_user(self, args, stdin=None, program=TOOL):
        """Runs a program as the per-user side: nobody when the test is root."""
        return subprocess.run([program] + args, input=stdin, capture_output=True,
                              env=self.environment(), timeout=120,
                              preexec_fn=become_nobody if IS_ROOT else None)

    def run_as_self(self, args, stdin=None):
        return subprocess.run([TOOL] + args, input=stdin, capture_output=True,
                              env=self.environment(), timeout=120)

    def defaults(self, *args, stdin=None):
        return self.run_as_user(list(args), stdin=stdin)

    def domain_file(self, domain=DOMAIN):
        return os.path.join(self.folder, domain + ".plist")

    def stored(self, domain=DOMAIN):
        with open(self.domain_file(domain), "rb") as f:
            return plistlib.load(f)

    def assertExit(self, result, status):
        self.assertEqual(result.returncode, status,
                         "stdout: %r\nstderr: %r" % (result.stdout, result.stderr))


# Each type: the option, the text on the command line, what plistlib reads,
# and what --json prints for it.
TYPED = [
    ("String", [], "Grüße <&> \"x\" ]]>\ttab", "Grüße <&> \"x\" ]]>\ttab", "Grüße <&> \"x\" ]]>\ttab"),
    ("ExplicitString", ["--string"], "12.4", "12.4", "12.4"),
    ("EmptyString", ["--string"], "", "", ""),
    ("BoolYes", ["--bool"], "YES", True, True),
    ("BoolZero", ["--bool"], "0", False, False),
    ("IntNegative", ["--int"], "-42", -42, -42),
    ("IntMax", ["--int"], "9223372036854775807", 9223372036854775807, 9223372036854775807),
    ("IntMin", ["--int"], "-9223372036854775808", -2**63, -2**63),
    ("IntPastSigned", ["--int"], "+9223372036854775808", 2**63, 2**63),
    ("IntUnsignedMax", ["--int"], "18446744073709551615", 2**64 - 1, 2**64 - 1),
    ("Real", ["--real"], "0.1", 0.1, 0.1),
    ("RealExponent", ["--real"], "-2.5e-300", -2.5e-300, -2.5e-300),
    ("DateUtc", ["--date"], "2026-12-24T18:00:00Z", datetime.datetime(2026, 12, 24, 18, 0, 0),
     "2026-12-24T18:00:00Z"),
    ("DateOffset", ["--date"], "2026-12-24T19:30:00+01:30", datetime.datetime(2026, 12, 24, 18, 0, 0),
     "2026-12-24T18:00:00Z"),
    ("DateOnly", ["--date"], "1999-02-28", datetime.datetime(1999, 2, 28), "1999-02-28T00:00:00Z"),
    ("Data", ["--data"], "AAEC/w==", b"\x00\x01\x02\xff", "AAEC/w=="),
    ("EmptyData", ["--data"], "", b"", ""),
    ("PlistArray", ["--plist"],
     plistlib.dumps([1, "two", {"three": [True, 3.5]}]).decode(),
     [1, "two", {"three": [True, 3.5]}], [1, "two", {"three": [True, 3.5]}]),
    ("PlistDictionary", ["--plist"],
     plistlib.dumps({"a": datetime.datetime(2020, 1, 1), "b": b"\x01"}).decode(),
     {"a": datetime.datetime(2020, 1, 1), "b": b"\x01"}, {"a": "2020-01-01T00:00:00Z", "b": "AQ=="}),
]


class RoundTrip(Base):
    def test_every_type_written_reads_back_in_plistlib_and_json(self):
        for name, option, text, value, as_json in TYPED:
            with self.subTest(name):
                self.assertExit(self.defaults("write", DOMAIN, name, *option, "--", text), 0)
                self.assertEqual(self.stored()[name], value)
                printed = self.defaults("read", DOMAIN, name)
                self.assertExit(printed, 0)
                self.assertEqual(plistlib.loads(printed.stdout), value)
                printed = self.defaults("--json", "read", DOMAIN, name)
                self.assertExit(printed, 0)
                self.assertEqual(json.loads(printed.stdout), as_json)
        whole = self.defaults("read", DOMAIN)
        self.assertExit(whole, 0)
        self.assertEqual(plistlib.loads(whole.stdout), self.stored())
        self.assertEqual(set(self.stored()), {row[0] for row in TYPED})
        self.assertEqual(stat.S_IMODE(os.stat(self.domain_file()).st_mode), 0o600)

    def test_import_merges_a_plistlib_file_and_export_gives_it_back(self):
        self.assertExit(self.defaults("write", DOMAIN, "Kept", "--int", "1"), 0)
        incoming = {"String": "s", "Int": -1, "Real": 1.5, "Bool": False,
                    "Date": datetime.datetime(2001, 9, 9, 1, 46, 40), "Data": b"\xff" * 100,
                    "Array": [[], {}], "Dict": {"nested": {"deeper": "yes"}}}
        source = os.path.join(self.base, "in.plist")
        with open(source, "wb") as f:
            plistlib.dump(incoming, f)
        os.chmod(source, 0o644)
        self.assertExit(self.defaults("import", DOMAIN, source), 0)
        self.assertEqual(self.stored(), dict(incoming, Kept=1))

        piped = self.defaults("import", "com.example.piped", "-", stdin=plistlib.dumps({"P": 1}))
        self.assertExit(piped, 0)
        self.assertEqual(self.stored("com.example.piped"), {"P": 1})

        exported = self.defaults("export", DOMAIN, "-")
        self.assertExit(exported, 0)
        self.assertEqual(plistlib.loads(exported.stdout), dict(incoming, Kept=1))
        target = os.path.join(self.home, "out.plist")
        self.assertExit(self.defaults("export", DOMAIN, target), 0)
        with open(target, "rb") as f:
            self.assertEqual(plistlib.load(f), dict(incoming, Kept=1))

        listed = self.defaults("list")
        self.assertExit(listed, 0)
        self.assertEqual(listed.stdout.decode().split(), ["com.example.piped", DOMAIN])

    def test_json_escapes_what_another_writer_left_in_a_text(self):
        # XML carries DEL and tab as they are; the JSON escapes DEL too, so
        # that no raw control character reaches a terminal or a reader.
        os.makedirs(self.folder, exist_ok=True)
        with open(self.domain_file(), "wb") as f:
            f.write(b"<plist><dict><key>K\x7f</key><string>a\x7fb\tc</string></dict></plist>")
        chown_tree(self.home)
        printed = self.defaults("--json", "read", DOMAIN)
        self.assertExit(printed, 0)
        self.assertNotIn(b"\x7f", printed.stdout)
        self.assertEqual(json.loads(printed.stdout.decode("utf-8")), {"K\x7f": "a\x7fb\tc"})

    def test_delete_a_key_then_the_domain(self):
        self.assertExit(self.defaults("write", DOMAIN, "A", "1"), 0)
        self.assertExit(self.defaults("write", DOMAIN, "B", "2"), 0)
        self.assertExit(self.defaults("delete", DOMAIN, "A"), 0)
        self.assertEqual(self.stored(), {"B": "2"})
        self.assertExit(self.defaults("delete", DOMAIN, "NeverThere"), 0)
        self.assertExit(self.defaults("delete", DOMAIN), 0)
        self.assertFalse(os.path.exists(self.domain_file()))
        self.assertExit(self.defaults("read", DOMAIN), 1)


# How a real is spelled, and whether it is one: the same answer from the
# reader of a stored file, from "write --real" and from plistlib.
REAL_SPELLINGS = [
    ("nan", True), ("NaN", True), ("NAN", True), ("-nan", True), ("+nan", True),
    ("inf", True), ("-Infinity", True), ("INF", True),
    ("nan(1)", False), ("nan(123)", False), ("NAN(abc_1)", False), ("nan()", False),
    ("nanx", False), ("infinit", False),
]


class Edges(Base):
    def test_dates_of_any_four_digit_year_in_json_and_xml(self):
        years = {"Y1": datetime.datetime(1, 1, 1), "Y999": datetime.datetime(999, 12, 31, 23, 59, 59),
                 "Y1000": datetime.datetime(1000, 1, 1), "Y9999": datetime.datetime(9999, 12, 31, 23, 59, 59)}
        source = os.path.join(self.base, "years.plist")
        with open(source, "wb") as f:
            plistlib.dump(years, f)
        os.chmod(source, 0o644)
        self.assertExit(self.defaults("import", DOMAIN, source), 0)
        printed = self.defaults("--json", "read", DOMAIN)
        self.assertExit(printed, 0)
        as_json = json.loads(printed.stdout)
        self.assertEqual(as_json["Y999"], "0999-12-31T23:59:59Z")
        for key, when in years.items():
            with self.subTest(key):
                self.assertEqual(datetime.datetime.fromisoformat(as_json[key].replace("Z", "+00:00")),
                                 when.replace(tzinfo=datetime.timezone.utc))
        printed = self.defaults("read", DOMAIN)
        self.assertExit(printed, 0)
        self.assertEqual(plistlib.loads(printed.stdout), years)

    def test_one_rule_for_nan_and_infinity_in_files_and_on_the_command_line(self):
        for text, accepted in REAL_SPELLINGS:
            with self.subTest(text):
                if os.path.exists(self.domain_file()):
                    os.unlink(self.domain_file())
                document = ("<plist><dict><key>K</key><real>%s</real></dict></plist>" % text).encode()
                try:
                    plistlib.loads(document)
                    python_accepts = True
                except ValueError:
                    python_accepts = False
                self.assertEqual(python_accepts, accepted)

                written = self.defaults("write", DOMAIN, "K", "--real", "--", text)
                self.assertExit(written, 0 if accepted else 2)
                if accepted:
                    stored = self.stored()["K"]
                    self.assertTrue(math.isnan(stored) or math.isinf(stored), stored)
                    os.unlink(self.domain_file())
                else:
                    self.assertFalse(os.path.exists(self.domain_file()))

                os.makedirs(self.folder, exist_ok=True)
                with open(self.domain_file(), "wb") as f:
                    f.write(document)
                chown_tree(self.home)
                read = self.defaults("read", DOMAIN, "K")
                self.assertExit(read, 0 if accepted else 3)
                if accepted:
                    self.assertEqual(repr(plistlib.loads(read.stdout)), repr(plistlib.loads(document)["K"]))

    def test_integers_past_int64_max_in_a_plistlib_file_are_read_and_kept(self):
        values = {"Past": 2**63 + 44, "Top": 2**64 - 1, "Min": -2**63,
                  "Nested": {"list": [2**63, -1]}, "Text": "kept"}
        os.makedirs(self.folder, exist_ok=True)
        with open(self.domain_file(), "wb") as f:
            plistlib.dump(values, f)
        chown_tree(self.home)
        read = self.defaults("read", DOMAIN)
        self.assertExit(read, 0)
        self.assertEqual(plistlib.loads(read.stdout), values)
        printed = self.defaults("--json", "read", DOMAIN)
        self.assertExit(printed, 0)
        self.assertIn(b"18446744073709551615", printed.stdout)
        self.assertEqual(json.loads(printed.stdout), values)
        self.assertExit(self.defaults("write", DOMAIN, "New", "--int", "1"), 0)
        self.assertEqual(self.stored(), dict(values, New=1))
        self.assertFalse(os.path.exists(self.domain_file() + ".bad"))

    def test_import_keeps_the_last_value_of_a_repeated_key_as_the_store_does(self):
        self.assertExit(self.defaults("write", DOMAIN, "Kept", "--int", "1"), 0)
        document = (b"<plist><dict><key>A</key><integer>1</integer>"
                    b"<key>B</key><dict><key>x</key><string>old</string><key>x</key><string>new</string></dict>"
                    b"<key>A</key><integer>2</integer></dict></plist>")
        self.assertEqual(plistlib.loads(document), {"A": 2, "B": {"x": "new"}})
        source = os.path.join(self.base, "repeated.plist")
        with open(source, "wb") as f:
            f.write(document)
        os.chmod(source, 0o644)
        self.assertExit(self.defaults("import", DOMAIN, source), 0)
        self.assertEqual(self.stored(), {"Kept": 1, "A": 2, "B": {"x": "new"}})
        piped = self.defaults("import", "com.example.piped", "-", stdin=document)
        self.assertExit(piped, 0)
        self.assertEqual(self.stored("com.example.piped"), {"A": 2, "B": {"x": "new"}})
        # The file the store would read the same way, as the domain itself.
        os.makedirs(self.folder, exist_ok=True)
        with open(self.domain_file("com.example.direct"), "wb") as f:
            f.write(document)
        chown_tree(self.home)
        read = self.defaults("read", "com.example.direct")
        self.assertExit(read, 0)
        self.assertEqual(plistlib.loads(read.stdout), self.stored("com.example.piped"))


class BadInput(Base):
    def test_values_that_do_not_parse_exit_2_and_write_nothing(self):
        cases = [["--int", "1.5"], ["--int", "18446744073709551616"],
                 ["--int", "-9223372036854775809"], ["--int", "0x10"], ["--int", " 1"], ["--int", ""],
                 ["--bool", "maybe"], ["--real", "1e999"], ["--real", "0x1p3"],
                 ["--date", "2026-02-30"], ["--date", "2026-12-24 18:00"],
                 ["--date", "2026-12-24T18:00:00+25:00"], ["--data", "A"], ["--data", "*"],
                 ["--plist", "<plist><integer>x</integer></plist>"], ["--string", "bell\x07"],
                 ["--int", "--bool", "1"]]
        for case in cases:
            with self.subTest(case):
                result = self.defaults("write", DOMAIN, "Key", *case[:-1], "--", case[-1])
                self.assertExit(result, 2)
                self.assertTrue(result.stderr.startswith(b"ambrel-defaults: "), result.stderr)
                self.assertFalse(os.path.exists(self.domain_file()))

    def test_usage_and_domain_names(self):
        for args in (["write", "../../etc/x", "K", "v"], ["read", "com"], ["read", ".com.x"],
                     ["read", "com..x"], ["read", "com.x/y"], ["read", "com.x."], ["frobnicate"],
                     [], ["read"], ["write", DOMAIN, "K"], ["--bogus", "list"], ["--root"],
                     ["--root", "relative", "list"], ["list", "extra"], ["read", DOMAIN, "--int"]):
            with self.subTest(args):
                result = self.defaults(*args)
                self.assertExit(result, 2)
                self.assertTrue(result.stderr.startswith(b"ambrel-defaults: "), result.stderr)
        self.assertFalse(os.path.exists(self.folder))

    def test_a_root_that_is_no_folder_is_refused_before_anything_is_read(self):
        plain = os.path.join(self.base, "plain")
        open(plain, "w").close()
        for args, says in ((["--root"], b"option '--root' needs a value"),
                           (["--root=", "list"], b"--root: an empty path is no folder"),
                           (["--root", os.path.join(self.base, "none"), "list"],
                            b"No such file or directory"),
                           (["--root=" + plain, "write", DOMAIN, "K", "v"], b"not a folder")):
            with self.subTest(args):
                result = self.defaults(*args)
                self.assertExit(result, 2)
                self.assertTrue(result.stderr.startswith(b"ambrel-defaults: "), result.stderr)
                self.assertIn(says, result.stderr)
        self.assertFalse(os.path.exists(self.folder))

    def test_missing_domain_or_key_on_read_exits_1(self):
        self.assertExit(self.defaults("read", DOMAIN), 1)
        self.assertExit(self.defaults("export", DOMAIN, "-"), 1)
        self.assertExit(self.defaults("write", DOMAIN, "A", "1"), 0)
        result = self.defaults("read", DOMAIN, "B")
        self.assertExit(result, 1)
        self.assertIn(b"B", result.stderr)

    def test_a_corrupt_file_fails_read_and_is_kept_aside_by_write(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.domain_file(), "wb") as f:
            f.write(b"<plist><dict><key>torn")
        chown_tree(self.home)
        result = self.defaults("read", DOMAIN)
        self.assertExit(result, 3)
        self.assertIn(b"not a property-list dictionary", result.stderr)
        self.assertExit(self.defaults("write", DOMAIN, "New", "1"), 0)
        with open(self.domain_file() + ".bad", "rb") as f:
            self.assertEqual(f.read(), b"<plist><dict><key>torn")
        self.assertEqual(self.stored(), {"New": "1"})

    def test_a_store_that_fails_exits_3(self):
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config/ambrel"), "w") as f:
            f.write("a file where the folder should be")
        chown_tree(self.home)
        self.assertExit(self.defaults("write", DOMAIN, "K", "v"), 3)

    def test_help_and_version(self):
        result = self.defaults("--help")
        self.assertExit(result, 0)
        for word in (b"read", b"write", b"delete", b"list", b"export", b"import", b"describe",
                     b"--managed",
                     b"--json", b"--date", b"Exit status"):
            self.assertIn(word, result.stdout)
        result = self.defaults("--version")
        self.assertExit(result, 0)
        self.assertRegex(result.stdout.decode(), r"^ambrel-defaults \d+\.\d+\.\d+\n$")


# An untyped or --plist write of a key of the record's domains takes the
# key's type; a key the record does not read there stays free-form.
TYPED_KEYS = [
    (DOMAIN, "DidSeeCloudSetup", ["yes"], True),
    (DOMAIN, "DidSeeCloudSetup", ["0"], False),
    (DOMAIN, "DidSeeCloudSetup", ["--plist", plistlib.dumps(True).decode()], True),
    (DOMAIN, "PreviousSystemVersion", ["1"], "1"),
    (DOMAIN, "FDEENCVUUIDs", [plistlib.dumps(["A-1"]).decode()], ["A-1"]),
    (DOMAIN, "FDEENCVUUIDs", ["--plist", plistlib.dumps([]).decode()], []),
    (DOMAIN, "SkipSkyvelSetup", ["true"], "true"),  # read from the managed domain only
    (DOMAIN, "Unknown", ["true"], "true"),
    (MANAGED, "SkipMurmoSetup", ["no"], False),  # the user's file, which the lookup reads second
    (DOMAIN, "LowDiskFreePercent", ["7"], 7),  # the low-disk settings are typed in both domains
    (MANAGED, "LowDiskKeepMinutes", ["-5"], -5),  # a range is the trigger's to refuse
]

# A value of another type: refused with the key's type named.
MISTYPED = [
    (DOMAIN, "DidSeeCloudSetup", ["--int", "1"], "DidSeeCloudSetup is a boolean"),
    (DOMAIN, "DidSeeCloudSetup", ["--string", "true"], "DidSeeCloudSetup is a boolean"),
    (DOMAIN, "LastCacheCleanupStillRunning", ["--plist", plistlib.dumps(1).decode()],
     "LastCacheCleanupStillRunning is a boolean"),
    (DOMAIN, "PreviousSystemVersion", ["--bool", "true"], "PreviousSystemVersion is a string"),
    (DOMAIN, "PreviousSystemVersion", ["--plist", plistlib.dumps(["1"]).decode()],
     "PreviousSystemVersion is a string"),
    (DOMAIN, "FDEENCVUUIDs", ["--string", "A-1"], "FDEENCVUUIDs is an array"),
    (DOMAIN, "FDEENCVUUIDs", ["A-1"], "FDEENCVUUIDs is an array: give it as an XML property list"),
    (DOMAIN, "FDEENCVUUIDs", ["--plist", plistlib.dumps({}).decode()], "FDEENCVUUIDs is an array"),
    (MANAGED, "SkipSkyvelSetup", ["--int", "1"], "SkipSkyvelSetup is a boolean"),
    (DOMAIN, "LowDiskFreePercent", ["--bool", "true"], "LowDiskFreePercent is an integer"),
    (MANAGED, "LowDiskFreeBytes", ["--string", "5"], "LowDiskFreeBytes is an integer"),
    (DOMAIN, "LowDiskKeepMinutes", ["--plist", plistlib.dumps(2 ** 64 - 1).decode()],
     "LowDiskKeepMinutes is an integer"),
]


class TypedKeys(Base):
    def test_an_untyped_write_takes_the_keys_type(self):
        for domain, key, args, value in TYPED_KEYS:
            with self.subTest(domain=domain, key=key, args=args):
                self.assertExit(self.defaults("write", domain, key, *args[:-1], "--", args[-1]), 0)
                self.assertEqual(self.stored(domain)[key], value)
        # The record reads what was written.
        self.assertExit(self.defaults("write", DOMAIN, "DidSeeCloudSetup", "true"), 0)
        seen = self.run_as_user([self.root], program=PROBE)
        self.assertExit(seen, 0)
        self.assertIn(b"didSeeCloudSetup=1", seen.stdout)

    def test_a_value_of_another_type_is_refused_and_nothing_is_written(self):
        for domain, key, args, message in MISTYPED:
            with self.subTest(key=key, args=args):
                result = self.defaults("write", domain, key, *args[:-1], "--", args[-1])
                self.assertExit(result, 2)
                self.assertEqual(result.stderr.decode().splitlines()[0], "ambrel-defaults: " + message)
                self.assertFalse(os.path.exists(self.folder))

    def test_import_refuses_a_dictionary_with_a_mistyped_key_whole(self):
        self.assertExit(self.defaults("write", DOMAIN, "Kept", "--int", "1"), 0)
        with open(self.domain_file(), "rb") as f:
            before = f.read()
        for domain, incoming, message in (
                (DOMAIN, {"A": 1, "DidSeeCloudSetup": "yes", "Z": 2}, "DidSeeCloudSetup is a boolean"),
                (DOMAIN, {"FDEENCVUUIDs": "A-1"}, "FDEENCVUUIDs is an array"),
                (DOMAIN, {"LastSeenSyncProductVersion": 12}, "LastSeenSyncProductVersion is a string"),
                (MANAGED, {"SkipMurmoSetup": 1}, "SkipMurmoSetup is a boolean")):
            with self.subTest(incoming):
                result = self.defaults("import", domain, "-", stdin=plistlib.dumps(incoming))
                self.assertExit(result, 2)
                self.assertEqual(result.stderr.decode(), "ambrel-defaults: %s\n" % message)
        with open(self.domain_file(), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(self.domain_file(MANAGED)))
        fitting = {"DidSeeCloudSetup": True, "FDEENCVUUIDs": ["A-1"], "PreviousSystemVersion": "12.4",
                   "SkipSkyvelSetup": 1, "Free": [1]}
        self.assertExit(self.defaults("import", DOMAIN, "-", stdin=plistlib.dumps(fitting)), 0)
        self.assertEqual(self.stored(), dict(fitting, Kept=1))


class Describe(Base):
    def files(self, domain, user=None, managed=None):
        """Writes the user's and the managed file of DOMAIN (None: no file)."""
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(os.path.join(self.root, "etc"), ignore_errors=True)
        if user is not None:
            os.makedirs(self.folder)
            with open(self.domain_file(domain), "wb") as f:
                plistlib.dump(user, f)
            chown_tree(self.home)
        if managed is not None:
            folder = os.path.join(self.root, "etc/ambrel/managed")
            os.makedirs(folder)
            for f in (os.path.join(self.root, "etc"), os.path.dirname(folder), folder):
                os.chmod(f, 0o755)
            path = os.path.join(folder, domain + ".plist")
            with open(path, "wb") as f:
                plistlib.dump(managed, f)
            os.chmod(path, 0o644)

    def describe(self, domain, key, *options):
        return self.defaults("--root", self.root, *options, "describe", domain, key)

    def test_the_value_in_effect_is_the_one_the_record_reads(self):
        # domain, key, user's file, managed file, then what describe says:
        # type, default, effective, changedBy. The probe's field where the
        # record has one.
        cases = [
            (DOMAIN, "DidSeeCloudSetup", {"DidSeeCloudSetup": True}, {"DidSeeCloudSetup": False},
             "boolean", False, True, "user", b"didSeeCloudSetup=1"),
            (DOMAIN, "DidSeeCloudSetup", {"DidSeeCloudSetup": "yes"}, None,
             "boolean", False, False, "user", b"didSeeCloudSetup=0"),
            (DOMAIN, "PreviousSystemVersion", None, None, "string", None, None, "user", None),
            (DOMAIN, "FDEENCVUUIDs", {"FDEENCVUUIDs": ["A-1"]}, None,
             "array", None, ["A-1"], "user", None),
            (MANAGED, "SkipSkyvelSetup", {"SkipSkyvelSetup": True}, None,
             "boolean", False, True, "both", b"skipSkyvelSetup=1"),
            (MANAGED, "SkipSkyvelSetup", {"SkipSkyvelSetup": True}, {"SkipSkyvelSetup": False},
             "boolean", False, False, "administrator", b"skipSkyvelSetup=0"),
            (MANAGED, "SkipSkyvelSetup", None, {"SkipSkyvelSetup": "true"},
             "boolean", False, False, "administrator", b"skipSkyvelSetup=0"),
            (MANAGED, "SkipMurmoSetup", {"SkipMurmoSetup": 2}, {"Other": True},
             "boolean", False, True, "both", b"skipMurmoSetup=1"),
            (DOMAIN, "SkipSkyvelSetup", None, {"SkipSkyvelSetup": True},
             "free-form", None, True, "administrator", None),
            # A low-disk setting: the managed domain's managed file over the
            # setup domain's file, whichever domain is asked about.
            (DOMAIN, "LowDiskFreePercent", {"LowDiskFreePercent": 7}, None,
             "integer", 5, 7, "both", None),
            (DOMAIN, "LowDiskFreeBytes", {"LowDiskFreeBytes": "1G"}, None,
             "integer", None, None, "both", None),
            (MANAGED, "LowDiskKeepMinutes", None, {"LowDiskKeepMinutes": 30},
             "integer", 60, 30, "administrator", None),
            (MANAGED, "LowDiskKeepMinutes", None, {"LowDiskKeepMinutes": True},
             "integer", 60, 60, "both", None),
            ("com.example.free", "K", {"K": "mine"}, None, "free-form", None, "mine", "both", None),
            ("com.example.free", "K", {"K": "mine"}, {"K": [1]}, "free-form", None, [1],
             "administrator", None),
            ("com.example.free", "K", None, None, "free-form", None, None, "both", None),
        ]
        for domain, key, user, managed, kind, default, effective, changed_by, probe in cases:
            with self.subTest(domain=domain, key=key, user=user, managed=managed):
                self.files(domain, user, managed)
                result = self.describe(domain, key, "--json")
                self.assertExit(result, 0)
                self.assertEqual(json.loads(result.stdout), {
                    "domain": domain, "key": key, "type": kind, "default": default,
                    "user": (user or {}).get(key), "managed": (managed or {}).get(key),
                    "effective": effective, "changedBy": changed_by})
                if probe:
                    seen = self.run_as_user([self.root], program=PROBE)
                    self.assertExit(seen, 0)
                    self.assertIn(probe, seen.stdout)

    def test_plain_text_and_files_that_cannot_be_read(self):
        self.files(MANAGED, {"SkipSkyvelSetup": False}, {"SkipSkyvelSetup": True})
        result = self.describe(MANAGED, "SkipSkyvelSetup")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout.decode(), (
            "key: SkipSkyvelSetup\ndomain: com.ostrel.Ambrel.managed\ntype: boolean\n"
            "default: false\nuser: false\nmanaged: true\neffective: true\n"
            "changed by: only the administrator (--managed)\n"))
        self.assertEqual(result.stderr, b"")
        # Shown, but not read: the status of read for such a file.
        os.chmod(os.path.join(self.root, "etc/ambrel/managed", MANAGED + ".plist"), 0o646)
        result = self.describe(MANAGED, "SkipSkyvelSetup", "--json")
        self.assertExit(result, 3)
        self.assertIn(b"untrusted", result.stderr)
        self.assertEqual({k: v for k, v in json.loads(result.stdout).items()
                          if k in ("user", "managed", "effective", "changedBy")},
                         {"user": False, "managed": None, "effective": False, "changedBy": "both"})
        with open(self.domain_file(MANAGED), "wb") as f:
            f.write(b"not a property list")
        result = self.describe(MANAGED, "SkipSkyvelSetup")
        self.assertExit(result, 3)
        self.assertIn(b"user: cannot be read\n", result.stdout)
        self.assertIn(b"not a property-list dictionary", result.stderr)
        for args in (["describe", DOMAIN], ["describe", DOMAIN, "K", "extra"],
                     ["describe", DOMAIN, "K", "--bool"], ["describe", "nodots", "K"]):
            with self.subTest(args):
                self.assertExit(self.defaults(*args), 2)


class SameStore(Base):
    def test_a_write_waits_for_the_stores_lock(self):
        self.assertExit(self.defaults("write", DOMAIN, "First", "1"), 0)
        lock = open(self.domain_file() + ".lock", "rb")
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            writer = subprocess.Popen([TOOL, "write", DOMAIN, "Second", "2"], env=self.environment(),
                                      preexec_fn=become_nobody if IS_ROOT else None)
            time.sleep(0.5)
            self.assertIsNone(writer.poll(), "the write did not wait for the lock")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
        self.assertEqual(writer.wait(timeout=60), 0)
        self.assertEqual(self.stored(), {"First": "1", "Second": "2"})

    def test_concurrent_writers_keep_every_key(self):
        script = "for i in $(seq 1 20); do \"$0\" write %s \"W$1-$i\" --int \"$i\" || exit 1; done" % DOMAIN
        writers = [subprocess.Popen(["sh", "-c", script, TOOL, str(w)], env=self.environment(),
                                    preexec_fn=become_nobody if IS_ROOT else None)
                   for w in range(4)]
        self.assertEqual([w.wait(timeout=120) for w in writers], [0] * 4)
        self.assertEqual(self.stored(), {"W%d-%d" % (w, i): i for w in range(4) for i in range(1, 21)})

    def test_a_file_that_repeats_a_key_is_read_with_the_last_value(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.domain_file(), "wb") as f:
            f.write(b"<plist><dict><key>LastCacheCleanupProductVersion</key><string>11</string>"
                    b"<key>LastCacheCleanupProductVersion</key><string>12</string>"
                    b"<key>Other</key><true/></dict></plist>")
        chown_tree(self.home)
        result = self.defaults("read", DOMAIN, "LastCacheCleanupProductVersion")
        self.assertExit(result, 0)
        self.assertEqual(plistlib.loads(result.stdout), "12")
        self.assertExit(self.defaults("write", DOMAIN, "New", "1"), 0)
        self.assertEqual(self.stored(), {"LastCacheCleanupProductVersion": "12", "Other": True,
                                         "New": "1"})


class Managed(Base):
    def managed_file(self):
        return os.path.join(self.root, "etc/ambrel/managed", MANAGED + ".plist")

    @unittest.skipUnless(IS_ROOT, "needs root: --managed is for root only")
    def test_root_writes_root_owned_files_that_every_user_sees(self):
        result = self.run_as_self(["--root", self.root, "--managed", "write", MANAGED,
                                   "SkipSkyvelSetup", "--bool", "true"])
        self.assertExit(result, 0)
        info = os.stat(self.managed_file())
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o644))
        for folder in ("etc/ambrel", "etc/ambrel/managed"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, folder)).st_mode), 0o755)
        with open(self.managed_file(), "rb") as f:
            self.assertEqual(plistlib.load(f), {"SkipSkyvelSetup": True})
        read = self.run_as_self(["--root=" + self.root, "--managed", "--json", "read", MANAGED])
        self.assertExit(read, 0)
        self.assertEqual(json.loads(read.stdout), {"SkipSkyvelSetup": True})
        self.assertFalse(os.path.exists(self.folder))
        seen = self.run_as_user([self.root], program=PROBE)
        self.assertExit(seen, 0)
        self.assertIn(b"skipSkyvelSetup=1 skipMurmoSetup=0", seen.stdout)

    @unittest.skipUnless(IS_ROOT, "needs root: --managed is for root only")
    def test_a_relative_root_through_a_link_is_resolved(self):
        os.symlink("root", os.path.join(self.base, "link"))
        result = subprocess.run([TOOL, "--root", "link", "--managed", "write", MANAGED, "K", "--int", "1"],
                                cwd=self.base, capture_output=True, env=self.environment(), timeout=120)
        self.assertExit(result, 0)
        with open(self.managed_file(), "rb") as f:
            self.assertEqual(plistlib.load(f), {"K": 1})

    def plant(self, contents, mode=0o644, folder_mode=0o755):
        folder = os.path.dirname(self.managed_file())
        os.makedirs(folder)
        for f in (os.path.dirname(folder), folder):
            os.chmod(f, 0o755)
        os.chmod(folder, folder_mode)
        with open(self.managed_file(), "wb") as f:
            plistlib.dump(contents, f)
        os.chmod(self.managed_file(), mode)

    def assertUntrustedEverywhere(self, run, planted, why):
        """Every command shows the planted file as untrusted, and none merges it."""
        with open(self.managed_file(), "rb") as f:
            before = f.read()
        for args, status in ((["read", MANAGED], 3), (["read", MANAGED, "SkipSkyvelSetup"], 3),
                             (["export", MANAGED, "-"], 3),
                             (["write", MANAGED, "SkipMurmoSetup", "--bool", "true"], 3),
                             (["import", MANAGED, "-"], 3), (["delete", MANAGED, "SkipSkyvelSetup"], 3),
                             (["delete", MANAGED], 3), (["list"], 0)):
            with self.subTest(args):
                result = run(args)
                self.assertExit(result, status)
                self.assertIn(b"untrusted", result.stderr)
                self.assertIn(why, result.stderr)
                if args == ["list"]:
                    self.assertEqual(result.stdout, (MANAGED + " (untrusted)\n").encode())
                else:
                    self.assertEqual(result.stdout, b"")
        with open(self.managed_file(), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(plistlib.loads(before), planted)

    @unittest.skipUnless(IS_ROOT, "needs root: --managed is for root only")
    def test_a_managed_file_others_may_write_is_untrusted_and_never_merged(self):
        planted = {"SkipSkyvelSetup": True}
        for name, mode, folder_mode, why in (
                ("file writable by others", 0o646, 0o755, b"plist is writable by its group or by others"),
                ("file writable by its group", 0o664, 0o755, b"plist is writable by its group"),
                ("folder writable by others", 0o644, 0o777, b"managed is writable by its group or by others")):
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.root, "etc"), ignore_errors=True)
                self.plant(planted, mode, folder_mode)
                run = lambda args: self.run_as_self(["--root", self.root, "--managed"] + args,
                                                    stdin=plistlib.dumps({"Imported": 1}))
                self.assertUntrustedEverywhere(run, planted, why)
                seen = self.run_as_user([self.root], program=PROBE)
                self.assertIn(b"skipSkyvelSetup=0", seen.stdout)

    @unittest.skipUnless(IS_ROOT, "needs root: a private mount namespace with /etc of its own")
    def test_at_the_real_root_a_managed_file_a_user_owns_is_untrusted(self):
        # The real /etc is hidden by a tmpfs in a mount namespace of the
        # commands' own; nothing of the machine's is touched.
        planted = {"SkipSkyvelSetup": True}
        script = ('mount -t tmpfs -o mode=0755 tmpfs /etc || exit 77\n'
                  'mkdir -p -m 0755 /etc/ambrel/managed\n'
                  'cat > /etc/ambrel/managed/%s.plist\n'
                  'chown "$1" /etc/ambrel/managed/%s.plist\n'
                  'shift; exec "$@"\n') % (MANAGED, MANAGED)

        def run(owner, args):
            result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     script, "sh", str(owner), TOOL, "--managed"] + args,
                                    input=plistlib.dumps(planted), capture_output=True,
                                    env=self.environment(), timeout=120)
            if result.returncode == 77:
                self.skipTest("no private mount namespace with a tmpfs over /etc")
            return result

        for args, status in ((["read", MANAGED], 3), (["list"], 0),
                             (["write", MANAGED, "SkipMurmoSetup", "--bool", "true"], 3)):
            with self.subTest(args):
                result = run(NOBODY, args)
                self.assertExit(result, status)
                self.assertIn(b"is owned by uid %d, not by root" % NOBODY, result.stderr)
        # The same file owned by root counts.
        trusted = run(0, ["--json", "read", MANAGED])
        self.assertExit(trusted, 0)
        self.assertEqual(json.loads(trusted.stdout), planted)

    def test_every_user_reads_the_managed_domains_and_only_root_changes_them(self):
        self.plant({"SkipSkyvelSetup": True})
        run = self.run_as_user if IS_ROOT else self.run_as_self
        with open(self.managed_file(), "rb") as f:
            before = f.read()
        whole = plistlib.dumps({"SkipSkyvelSetup": True}, fmt=plistlib.FMT_XML)
        for args, status, output in (
                (["read", MANAGED], 0, whole), (["read", MANAGED, "SkipSkyvelSetup"], 0, None),
                (["export", MANAGED, "-"], 0, whole), (["list"], 0, (MANAGED + "\n").encode()),
                (["--json", "describe", MANAGED, "SkipSkyvelSetup"], 0, None),
                (["write", MANAGED, "SkipSkyvelSetup", "false"], 2, b""),
                (["delete", MANAGED, "SkipSkyvelSetup"], 2, b""), (["delete", MANAGED], 2, b""),
                (["import", MANAGED, "-"], 2, b"")):
            with self.subTest(args):
                result = run(["--root", self.root, "--managed"] + args,
                             stdin=plistlib.dumps({"SkipSkyvelSetup": False}))
                self.assertExit(result, status)
                if output == whole:
                    self.assertEqual(plistlib.loads(result.stdout), plistlib.loads(whole))
                elif output is not None:
                    self.assertEqual(result.stdout, output)
                if status:
                    self.assertIn(b"for root only", result.stderr)
        self.assertIn(b"<true/>", run(["--root", self.root, "--managed", "read", MANAGED,
                                       "SkipSkyvelSetup"]).stdout)
        self.assertEqual(os.listdir(os.path.dirname(self.managed_file())),
                         [os.path.basename(self.managed_file())])
        with open(self.managed_file(), "rb") as f:
            self.assertEqual(f.read(), before)
        # Reading does not make an untrusted file count.
        os.chmod(self.managed_file(), 0o646)
        result = run(["--root", self.root, "--managed", "read", MANAGED])
        self.assertExit(result, 3)
        self.assertIn(b"untrusted", result.stderr)
        self.assertEqual(run(["--root", self.root, "--managed", "list"]).stdout,
                         (MANAGED + " (untrusted)\n").encode())

    @unittest.skipUnless(IS_ROOT, "needs root: --managed writes are root's")
    def test_the_managed_switches_take_a_boolean_without_an_option(self):
        result = self.run_as_self(["--root", self.root, "--managed", "write", MANAGED,
                                   "SkipSkyvelSetup", "--string", "true"])
        self.assertExit(result, 2)
        self.assertEqual(result.stderr, b"ambrel-defaults: SkipSkyvelSetup is a boolean\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc")))
        self.assertExit(self.run_as_self(["--root", self.root, "--managed", "write", MANAGED,
                                          "SkipSkyvelSetup", "true"]), 0)
        with open(self.managed_file(), "rb") as f:
            self.assertEqual(plistlib.load(f), {"SkipSkyvelSetup": True})
        seen = self.run_as_user([self.root], program=PROBE)
        self.assertExit(seen, 0)
        self.assertIn(b"skipSkyvelSetup=1", seen.stdout)


class Recipes(Base):
    """The README's administrator recipes, as written there."""

    def setUp(self):
        super().setUp()
        shutil.copytree(os.path.join(STAGED_ROOT, BUNDLE), os.path.join(self.root, BUNDLE),
                        symlinks=True)
        os.makedirs(os.path.join(self.root, "etc"))
        with open(os.path.join(self.root, "etc/os-release"), "w") as f:
            f.write('NAME=Test\nVERSION_ID="12.4"\n')
        os.makedirs(os.path.join(self.root, "var/tmp"))
        os.chmod(os.path.join(self.root, "var/tmp"), 0o1777)
        with open(os.path.join(self.root, BUNDLE, "Resources/userCacheLocations.txt"), "w") as f:
            f.write("~/.cache/recipe-item\n")

    def cleans(self):
        """Runs the cleanup; True when it removed the item it was given."""
        item = os.path.join(self.home, ".cache/recipe-item")
        os.makedirs(os.path.dirname(item), exist_ok=True)
        with open(item, "w") as f:
            f.write("cache")
        chown_tree(self.home)
        self.assertExit(self.run_as_user(["--root", self.root], program=CLEANUP), 0)
        return not os.path.exists(item)

    def test_run_the_cleanup_again_on_the_same_os_version(self):
        self.assertTrue(self.cleans())
        self.assertFalse(self.cleans())  # the same version: skipped
        self.assertExit(self.defaults("delete", DOMAIN, "LastCacheCleanupProductVersion"), 0)
        self.assertTrue(self.cleans())
        self.assertFalse(self.cleans())

    def test_the_recipe_for_a_domain_that_also_holds_the_pre_login_version(self):
        self.assertTrue(self.cleans())
        self.assertExit(self.defaults("write", DOMAIN, "LastPreLoginTasksPerformedVersion", "12.4"), 0)
        # Deleting alone: the gate falls back to the pre-login version and skips.
        self.assertExit(self.defaults("delete", DOMAIN, "LastCacheCleanupProductVersion"), 0)
        self.assertFalse(self.cleans())
        # The README's form for that case: an empty recorded version.
        self.assertExit(self.defaults("write", DOMAIN, "LastCacheCleanupProductVersion", ""), 0)
        self.assertTrue(self.cleans())
        self.assertEqual(self.stored()["LastCacheCleanupProductVersion"], "12.4")

    @unittest.skipUnless(IS_ROOT, "needs root: root's record is the one never loaded")
    def test_a_run_as_root_keeps_the_keys_another_component_stored(self):
        os.makedirs(self.folder)
        with open(self.domain_file(), "wb") as f:
            plistlib.dump({"DidSeeCloudSetup": True, "DidSeeSyncSetup": True}, f)
        item = os.path.join(self.home, ".cache/recipe-item")
        os.makedirs(os.path.dirname(item))
        with open(item, "w") as f:
            f.write("cache")
        ran = subprocess.run([CLEANUP, "--root", self.root], capture_output=True,
                             env=self.environment(), timeout=120)
        self.assertExit(ran, 0)
        self.assertFalse(os.path.exists(item))
        self.assertEqual(self.stored(), {"DidSeeCloudSetup": True, "DidSeeSyncSetup": True,
                                         "LastCacheCleanupStillRunning": False,
                                         "LastCacheCleanupProductVersion": "12.4"})

    def test_a_held_store_lock_ends_the_run_with_status_3_within_the_bound(self):
        # Made by the user, so that the holder's lock is on the user's own file.
        self.assertExit(self.defaults("write", DOMAIN, "First", "1"), 0)
        # A group of its own, so that killing it ends every process holding the lock.
        holder = subprocess.Popen(["flock", self.domain_file() + ".lock", "sh", "-c",
                                   "echo held; exec sleep 600"], stdout=subprocess.PIPE,
                                  start_new_session=True,
                                  preexec_fn=become_nobody if IS_ROOT else None)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            for name, program in (("qazu-cleanup", CLEANUP), ("ambrel-firstlogin", FIRSTLOGIN)):
                with self.subTest(name):
                    start = time.monotonic()
                    ran = self.run_as_user(["--root", self.root], program=program)
                    took = time.monotonic() - start
                    self.assertExit(ran, 3)
                    self.assertIn(b"the cleanup state could not be stored", ran.stderr)
                    # The first store waits out the bound, the second tries once,
                    # and the run's own work takes a moment.
                    self.assertGreaterEqual(took, LOCK_WAIT)
                    self.assertLess(took, LOCK_WAIT + 4)
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            holder.stdout.close()
        self.assertTrue(self.cleans())
        self.assertEqual(self.stored()["First"], "1")

    @unittest.skipUnless(IS_ROOT, "needs root: the managed switches are written by root")
    def test_skip_setup_pages_for_every_user_through_the_managed_switches(self):
        for key in ("SkipSkyvelSetup", "SkipMurmoSetup"):
            self.assertExit(self.run_as_self(["--root", self.root, "--managed", "write", MANAGED,
                                              key, "--bool", "true"]), 0)
        seen = self.run_as_user([self.root], program=PROBE)
        self.assertExit(seen, 0)
        self.assertIn(b"skipSkyvelSetup=1 skipMurmoSetup=1", seen.stdout)
        self.assertExit(self.run_as_self(["--root", self.root, "--managed", "delete", MANAGED]), 0)
        seen = self.run_as_user([self.root], program=PROBE)
        self.assertIn(b"skipSkyvelSetup=0 skipMurmoSetup=0", seen.stdout)


MAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "man")
COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging",
                          "completions", "ambrel-defaults")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


class Messages(Base):
    """Every failure names the path and the system's reason, with its status."""

    def put(self, relative, contents=None, folder=False):
        path = os.path.join(self.home, relative)
        os.makedirs(path if folder else os.path.dirname(path), exist_ok=True)
        if not folder:
            with open(path, "wb") as f:
                f.write(contents)
        chown_tree(self.home)
        return path

    def test_each_failure_says_where_and_why(self):
        prefs = ".config/ambrel/preferences/"
        cases = [
            # name, set-up, arguments, standard input, status, standard error's first line
            ("StoreUnderAFile", lambda: self.put(".config/ambrel", b"a file"),
             ["write", DOMAIN, "K", "v"], None, 3,
             "{home}/.config/ambrel/preferences: Not a directory; domain %s was not stored" % DOMAIN),
            ("ReadAFolder", lambda: self.put(prefs + DOMAIN + ".plist", folder=True),
             ["read", DOMAIN], None, 3,
             "{home}/%s%s.plist: Is a directory" % (prefs, DOMAIN)),
            ("StoreOverAFolder", lambda: self.put(prefs + DOMAIN + ".plist", folder=True),
             ["write", DOMAIN, "K", "v"], None, 3,
             "{home}/%s%s.plist: Is a directory; domain %s was not stored" % (prefs, DOMAIN, DOMAIN)),
            ("DeleteAFolder", lambda: self.put(prefs + DOMAIN + ".plist", folder=True),
             ["delete", DOMAIN], None, 3,
             "{home}/%s%s.plist: Is a directory; domain %s was not removed" % (prefs, DOMAIN, DOMAIN)),
            ("ReadCorrupt", lambda: self.put(prefs + DOMAIN + ".plist", b"<plist><dict><key>"),
             ["read", DOMAIN], None, 3,
             "{home}/%s%s.plist: not a property-list dictionary" % (prefs, DOMAIN)),
            ("ImportMissing", None, ["import", DOMAIN, "{base}/none.plist"], None, 3,
             "{base}/none.plist: No such file or directory"),
            ("ImportAFolder", None, ["import", DOMAIN, "{base}"], None, 3,
             "{base}: Is a directory"),
            ("ImportNoDictionary", lambda: self.put("array.plist", plistlib.dumps([1])),
             ["import", DOMAIN, "{home}/array.plist"], None, 2,
             "{home}/array.plist: holds no property-list dictionary"),
            ("ImportStandardInput", None, ["import", DOMAIN, "-"], b"not a plist", 2,
             "standard input: holds no property-list dictionary"),
            ("ExportIntoNoFolder", lambda: self.put(prefs + DOMAIN + ".plist", plistlib.dumps({})),
             ["export", DOMAIN, "{base}/none/out.plist"], None, 3,
             "{base}/none/out.plist: No such file or directory"),
            ("NameWithoutADot", None, ["read", "foo"], None, 2,
             "foo: not a reverse-domain name (a dot is required: at least two labels, as in "
             "com.example.App)"),
            ("NameWithAnEmptyLabel", None, ["write", "com..x", "K", "v"], None, 2,
             "com..x: not a reverse-domain name (a dot stands between two labels, never first, "
             "last or twice in a row)"),
            ("NameWithASlash", None, ["read", "com.x/y"], None, 2,
             'com.x/y: not a reverse-domain name (only letters, digits, ".", "_" and "-" may '
             "stand in one)"),
        ]
        for name, set_up, args, stdin, status, says in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                chown_tree(self.home)
                if set_up:
                    set_up()
                fill = lambda text: text.format(home=self.home, base=self.base)
                result = self.defaults(*[fill(a) for a in args], stdin=stdin)
                self.assertExit(result, status)
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 "ambrel-defaults: " + fill(says))
                self.assertEqual(result.stdout, b"")

    def test_a_lock_held_past_the_bound_is_named_with_the_wait(self):
        self.assertExit(self.defaults("write", DOMAIN, "First", "1"), 0)
        with open(self.domain_file() + ".lock", "rb") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = self.defaults("write", DOMAIN, "Second", "2")
        self.assertExit(result, 3)
        self.assertEqual(result.stderr.decode(),
                         "ambrel-defaults: %s.lock: timed out waiting for the lock (another "
                         "process holds it); domain %s was not stored\n"
                         % (self.domain_file(), DOMAIN))
        self.assertEqual(self.stored(), {"First": "1"})


class LockFile(Base):
    def test_delete_takes_the_lock_file_with_the_domain(self):
        self.assertExit(self.defaults("write", DOMAIN, "K", "v"), 0)
        self.assertTrue(os.path.exists(self.domain_file() + ".lock"))
        self.assertExit(self.defaults("delete", DOMAIN), 0)
        self.assertEqual(os.listdir(self.folder), [])
        # A lock left by an older delete goes as well; the next store makes a new one.
        open(self.domain_file() + ".lock", "w").close()
        chown_tree(self.home)
        self.assertExit(self.defaults("delete", DOMAIN), 0)
        self.assertEqual(os.listdir(self.folder), [])
        self.assertExit(self.defaults("write", DOMAIN, "K", "w"), 0)
        self.assertEqual(self.stored(), {"K": "w"})

    @unittest.skipUnless(IS_ROOT, "needs root: --managed is for root only")
    def test_delete_of_a_managed_domain_leaves_no_lock_file(self):
        base = ["--root", self.root, "--managed"]
        self.assertExit(self.run_as_self(base + ["write", MANAGED, "SkipMurmoSetup", "--bool", "1"]), 0)
        folder = os.path.join(self.root, "etc/ambrel/managed")
        self.assertIn(MANAGED + ".plist.lock", os.listdir(folder))
        self.assertExit(self.run_as_self(base + ["delete", MANAGED]), 0)
        self.assertEqual(os.listdir(folder), [])

    def test_a_writer_that_waited_on_an_unlinked_lock_locks_the_new_one(self):
        # A delete unlinks the lock while holding it, and a later writer takes
        # a new lock file at the path. The writer that waited on the old one
        # must not go ahead beside it once it has the old one.
        self.assertExit(self.defaults("write", DOMAIN, "First", "1"), 0)
        path = self.domain_file() + ".lock"
        old = open(path, "rb")
        fcntl.flock(old, fcntl.LOCK_EX)
        new = None
        try:
            writer = subprocess.Popen([TOOL, "write", DOMAIN, "Second", "2"], env=self.environment(),
                                      preexec_fn=become_nobody if IS_ROOT else None)
            time.sleep(0.3)
            self.assertIsNone(writer.poll(), "the write did not wait for the lock")
            os.unlink(path)
            new = open(path, "wb")
            chown_tree(self.home)
            fcntl.flock(new, fcntl.LOCK_EX)
            old.close()
            time.sleep(0.8)
            self.assertIsNone(writer.poll(), "the write went ahead on the unlinked lock")
            # The positive control: the same writer goes ahead once the lock
            # at the path is free, well within the bound.
            new.close()
            new = None
            self.assertEqual(writer.wait(timeout=LOCK_WAIT), 0)
        finally:
            old.close()
            if new:
                new.close()
        self.assertEqual(self.stored(), {"First": "1", "Second": "2"})


@unittest.skipUnless(os.path.exists(BASH_COMPLETION), "needs bash-completion")
class Completion(Base):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.base, "bin")
        os.makedirs(self.bin)
        os.symlink(TOOL, os.path.join(self.bin, "ambrel-defaults"))

    def complete(self, line):
        """What the completion offers for the line, the cursor at its end."""
        words = line.split(" ")
        script = ('. %s; . %s; COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}; shift; COMP_WORDS=("$@"); '
                  'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ambrel_defaults; '
                  'printf "%%s\\n" "${COMPREPLY[@]}"' % (BASH_COMPLETION, COMPLETION))
        env = self.environment()
        env["PATH"] = self.bin + ":" + env["PATH"]
        result = subprocess.run(["bash", "-c", script, "bash", line] + words, capture_output=True,
                                env=env, timeout=60,
                                preexec_fn=become_nobody if IS_ROOT else None)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(filter(None, result.stdout.decode().split("\n")))

    def test_what_each_place_on_the_line_offers(self):
        self.assertExit(self.defaults("write", "com.example.Mine", "Colour", "blue"), 0)
        managed = os.path.join(self.root, "etc/ambrel/managed")
        os.makedirs(managed)
        for name in (MANAGED, "org.example.Site"):
            with open(os.path.join(managed, name + ".plist"), "wb") as f:
                f.write(plistlib.dumps({}))
        root = self.root
        cases = [
            ("ambrel-defaults --ma", ["--managed"]),
            ("ambrel-defaults --r", ["--root"]),
            ("ambrel-defaults k", ["keys"]),
            ("ambrel-defaults read ", ["com.example.Mine"]),
            ("ambrel-defaults --root %s --managed read " % root, [MANAGED, "org.example.Site"]),
            ("ambrel-defaults --managed --root=%s delete org" % root, ["org.example.Site"]),
            ("ambrel-defaults --managed read ", []),  # the real root has none here
            ("ambrel-defaults read com.ostrel.Ambrel DidSeeCloudS", ["DidSeeCloudSetup"]),
            ("ambrel-defaults describe com.ostrel.Ambrel.managed SkipM", ["SkipMurmoSetup"]),
            ("ambrel-defaults read com.ostrel.Ambrel LowDisk",
             ["LowDiskFreeBytes", "LowDiskFreePercent", "LowDiskKeepMinutes"]),
            ("ambrel-defaults --root %s --managed write %s Skip" % (root, MANAGED),
             ["SkipMurmoSetup", "SkipSkyvelSetup"]),
            ("ambrel-defaults delete com.example.Mine ", ["Colour"]),
            ("ambrel-defaults write com.example.Mine Colour --b", ["--bool"]),
            ("ambrel-defaults write com.example.Mine Colour --bool ",
             ["0", "1", "false", "no", "true", "yes"]),
            ("ambrel-defaults write --bool com.example.Mine Colour y", ["yes"]),
            ("ambrel-defaults write com.example.Mine Colour ", []),
        ]
        if os.path.isdir("/etc/ambrel/managed"):
            cases = [c for c in cases if c[0] != "ambrel-defaults --managed read "]
        for line, offered in cases:
            with self.subTest(line):
                self.assertEqual(self.complete(line), offered)


class Conventions(Base):
    """What all three programs share on their command lines and man pages."""
    PROGRAMS = (("ambrel-defaults", TOOL), ("qazu-cleanup", CLEANUP),
                ("ambrel-firstlogin", FIRSTLOGIN))

    def run_program(self, program, *args):
        return subprocess.run([program] + list(args), capture_output=True,
                              env=self.environment(), timeout=60)

    def test_help_wins_over_every_other_option(self):
        for name, program in self.PROGRAMS:
            help_text = self.run_program(program, "--help").stdout
            self.assertIn(b"usage: " + name.encode(), help_text)
            for args in (["--help", "--bogus"], ["--bogus", "--help"], ["--root", "--help"][::-1],
                         ["-h", "--json=1"], ["--version", "--help"], ["extra", "--he"]):
                with self.subTest(name=name, args=args):
                    result = self.run_program(program, *args)
                    self.assertExit(result, 0)
                    self.assertEqual(result.stdout, help_text)
                    self.assertEqual(result.stderr, b"")
            with self.subTest(name=name, args="-- --help"):
                self.assertExit(self.run_program(program, "--", "--help"), 2)

    def test_help_lists_every_short_option(self):
        letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        for name, program in self.PROGRAMS:
            help_text = self.run_program(program, "--help").stdout.decode()
            # An option is taken when it is not refused as unknown; --version
            # stops every program before it does anything else.
            taken = [c for c in letters
                     if b"unknown option '-%s'" % c.encode()
                     not in self.run_program(program, "-" + c, "--version").stderr]
            self.assertIn("h", taken, name)
            for c in taken:
                with self.subTest(name=name, option=c):
                    self.assertRegex(help_text, r"(?m)^\s+-%s, --" % c)

    def test_every_man_page_says_what_the_environment_changes(self):
        for name, variables in (("ambrel-defaults", ["HOME", "XDG_CONFIG_HOME"]),
                                ("qazu-cleanup", ["HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                  "XDG_DATA_HOME", "TMPDIR"]),
                                ("ambrel-firstlogin", ["HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                       "XDG_DATA_HOME", "TMPDIR", "LANG"])):
            with open(os.path.join(MAN, name + ".1")) as f:
                page = f.read()
            with self.subTest(name):
                self.assertIn("\n.SH ENVIRONMENT\n", page)
                section = page.split("\n.SH ENVIRONMENT\n")[1].split("\n.SH ")[0]
                for variable in variables:
                    self.assertIn(variable, section)


if __name__ == "__main__":
    unittest.main()
