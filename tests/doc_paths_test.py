#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every file the docs point a reader to is there: the target of each
Markdown link, and each path in backticks that starts with one of the source
tree's top-level folders (`host/files/remove_tree.cpp`, `bench/results/...`), in
the README, docs/, bench/results/ and debian/README.source.

A path may end in "/", name several files as `host/prefs/plist.{h,cpp}` or
`host/files/file_ops.h`/`file_ops.cpp`, carry a wildcard (`host/logging/syslog_wire.*`) or
a placeholder (`<build>/...`, `<libdir>`, a capital NAME): a placeholder's
path is not checked, a brace or wildcard path needs one match per form, and
a file the build makes from a template counts when its `.in` is there.
Paths under a build folder (`build/...`) are made by a build and not
checked."""

import glob
import os
import re
import unittest

SOURCE = os.path.abspath(os.environ.get("VF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..")))

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`]+)`")
BRACES = re.compile(r"\{([^{}]*)\}")


def top_folders():
    return {n for n in os.listdir(SOURCE)
            if os.path.isdir(os.path.join(SOURCE, n)) and not n.startswith(".") and n != "build"}


def documents():
    paths = [os.path.join(SOURCE, "README.md"), os.path.join(SOURCE, "debian", "README.source")]
    for folder in ("docs", os.path.join("bench", "results")):
        root = os.path.join(SOURCE, folder)
        paths += sorted(os.path.join(root, n) for n in os.listdir(root) if n.endswith(".md"))
    return [p for p in paths if os.path.exists(p)]


def expand(path):
    """The forms a brace path stands for."""
    m = BRACES.search(path)
    if not m:
        return [path]
    forms = []
    for choice in m.group(1).split(","):
        forms += expand(path[:m.start()] + choice + path[m.end():])
    return forms


def exists(path):
    """A file of the tree, or one the build makes from its template (`X.in`)."""
    if any(c in path for c in "*?["):
        return bool(glob.glob(os.path.join(SOURCE, path)))
    return any(os.path.exists(os.path.join(SOURCE, path + suffix)) for suffix in ("", ".in"))


def placeholder(path):
    return "<" in path or re.search(r"\b[A-Z]{2,}\b", path) is not None or "..." in path


def named_paths(text, tops):
    """Repository paths named in backticks in one line."""
    found = []
    for code in CODE.findall(text):
        for word in code.split():
            word = word.rstrip(".,;:)")
            if word.startswith("./"):
                word = word[2:]
            head = word.split("/", 1)[0]
            if "/" in word and head in tops and not placeholder(word):
                found.append(word)
    return found


def broken(lines, base, tops):
    """(line number, path) for each path the lines name that is not there;
    links are relative to the folder base."""
    missing = []
    for number, line in enumerate(lines, 1):
        for target in LINK.findall(line):
            target = target.split("#", 1)[0]
            if not target or re.match(r"[a-z]+:", target):
                continue
            if not os.path.exists(os.path.normpath(os.path.join(base, target))):
                missing.append((number, target))
        for word in named_paths(line, tops):
            for form in expand(word):
                if not exists(form):
                    missing.append((number, form))
        # `host/files/file_ops.h`/`file_ops.cpp`: the second names a file in the first's folder.
        for m in re.finditer(r"`([^`/\s]+/[^`\s]+)`/`([^`/\s]+)`", line):
            folder = os.path.dirname(m.group(1))
            if m.group(1).split("/", 1)[0] in tops and not exists(os.path.join(folder, m.group(2))):
                missing.append((number, os.path.join(folder, m.group(2))))
    return missing


class DocPaths(unittest.TestCase):
    def test_every_named_path_exists(self):
        tops = top_folders()
        checked = 0
        for document in documents():
            with self.subTest(document=os.path.relpath(document, SOURCE)):
                with open(document, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                checked += sum(len(named_paths(l, tops)) + len(LINK.findall(l)) for l in lines)
                self.assertEqual(broken(lines, os.path.dirname(document), tops), [])
        # The check found the docs' paths at all.
        self.assertGreaterEqual(checked, 50)

    def test_the_check_catches_a_missing_path(self):
        # Positive control: each kind of reference to a file that is not
        # there is reported, and the forms that name files that are there pass.
        lines = ["`host/no_such_file.h` and [a link](no_such_page.md#x), `support/bundle_paths.h`",
                 "`host/prefs/plist.{h,nope}` and `host/files/file_ops.h`/`no_such.cpp`",
                 "`host/prefs/plist.{h,cpp}`, `host/logging/syslog_wire.*`, `<build>/root/x`, [ok](fs.md#places)"]
        self.assertEqual(broken(lines, os.path.join(SOURCE, "docs"), top_folders()),
                         [(1, "no_such_page.md"), (1, "host/no_such_file.h"),
                          (2, "host/prefs/plist.nope"), (2, "host/files/no_such.cpp")])


if __name__ == "__main__":
    unittest.main()
