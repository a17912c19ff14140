#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The output quoted in the README, the docs and the man pages is what the
programs print: runs the demo (scripts/demo.sh) on the programs of one build
and finds every quoted line of output in what it printed.

Quoted output is a fragment in double quotes, in backticks or on a line of an
indented (or, in a man page, .EX) block that reads as one of the programs'
summaries ("freed ...", "would free ...", "skipped: ...", "nothing to
remove", each maybe after "com.ostrel.zinnet.Qazu: "), a row of the dry run
(" 296.0 KiB  ~/...") or a heading of the demo ("== ..."). Each must stand
in a line of the demo's output, ending where a word ends."""

import os
import re
import subprocess
import sys
import unittest

SOURCE = os.environ.get("VF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("VF_BUILD_DIR", "")

OUTPUT = re.compile(
    r"^(?:com\.ostrel\.zinnet\.Qazu: )?(?:freed |would free |skipped: |nothing to remove)"
    r"|^\s*[0-9.]+ (?:B|KiB|MiB|GiB)  ~/"
    r"|^== ")


def man_text(line):
    """A man page's line as it reads."""
    for escape, char in (("\\-", "-"), ("\\(lq", '"'), ("\\(rq", '"'), ("\\e", "\\"), ("\\&", "")):
        line = line.replace(escape, char)
    return line


def documents():
    paths = [os.path.join(SOURCE, "README.md")]
    for folder, suffix in (("docs", ".md"), ("packaging/man", ".1")):
        root = os.path.join(SOURCE, folder)
        paths += sorted(os.path.join(root, n) for n in os.listdir(root) if n.endswith(suffix))
    return paths


def quoted_output(path):
    """(line number, fragment) for every quoted line of output in the file."""
    found = []
    man = path.endswith(".1")
    in_example = False
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if man:
                if line.startswith(".EX"):
                    in_example = True
                    continue
                if line.startswith(".EE"):
                    in_example = False
                    continue
                line = man_text(line)
            candidates = re.findall(r'"([^"]+)"', line) + re.findall(r"`([^`]+)`", line)
            if (man and in_example) or (not man and line.startswith("    ")):
                candidates.append(line[4:] if not man else line)
            for fragment in candidates:
                if OUTPUT.search(fragment):
                    found.append((number, fragment.rstrip()))
    return found


def appears(fragment, lines):
    for line in lines:
        at = line.find(fragment)
        while at >= 0:
            end = at + len(fragment)
            if end == len(line) or line[end] in " ;,)":
                return True
            at = line.find(fragment, at + 1)
    return False


class DocExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, DEMO_BUILD=os.path.abspath(BUILD))
        ran = subprocess.run([os.path.join(SOURCE, "scripts/demo.sh")], env=env,
                             capture_output=True, text=True, timeout=300)
        cls.demo = ran
        cls.lines = ran.stdout.splitlines()

    def test_the_demo_runs(self):
        self.assertEqual(self.demo.returncode, 0, self.demo.stdout + self.demo.stderr)
        self.assertNotIn("(exit status", self.demo.stdout)

    def test_every_quoted_line_of_output_is_printed(self):
        checked = 0
        for path in documents():
            for number, fragment in quoted_output(path):
                checked += 1
                with self.subTest(where="%s:%d" % (os.path.relpath(path, SOURCE), number)):
                    self.assertTrue(appears(fragment, self.lines),
                                    "%r is not in the demo's output:\n%s" % (fragment, self.demo.stdout))
        # The check found the documented examples at all.
        self.assertGreaterEqual(checked, 5)

    def test_the_check_fails_on_a_wrong_count(self):
        # A positive control: a fragment one count off is caught, and so is
        # one that stops inside a number.
        self.assertTrue(appears("freed 4.8 MiB in 30 items", ["  x: freed 4.8 MiB in 30 items"]))
        self.assertFalse(appears("freed 4.8 MiB in 20 items", ["  x: freed 4.8 MiB in 30 items"]))
        self.assertFalse(appears("freed 4.8 MiB in 3", ["freed 4.8 MiB in 30 items"]))


if __name__ == "__main__":
    if not BUILD:
        sys.exit("doc_examples_test: VF_BUILD_DIR names no build folder")
    unittest.main()
