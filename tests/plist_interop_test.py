#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The property-list reader held against Python's plistlib.

Every document that plistlib's own test suite (Debian's
libpython3.11-testsuite) reads or writes is gathered by running that suite
with plistlib's entry points wrapped, and fed to the reader through
plist_probe. Wherever plistlib reads a document and the reader does too, the
values are equal; where only plistlib reads it, what the reader refuses is
one of the reasons that docs/plist.md gives. Then binary domain files go
through ambrel-defaults: read as they are, and written back as XML with
every value kept.
"""

import codecs
import datetime
import io
import json
import math
import os
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

PROBE = os.environ["VF_PLIST_PROBE"]
TOOL = os.environ["VF_AMBREL_DEFAULTS"]
MAX_DEPTH = 128
EPOCH = datetime.datetime(1970, 1, 1)


def gather_suite_documents():
    """Runs plistlib's test suite and keeps every bytes document that went
    into plistlib or came out of it, in the order first met."""
    try:
        from test import test_plistlib
    except ImportError:
        sys.exit("plist_interop: Python's test.test_plistlib is missing "
                 "(Debian package libpython3.11-testsuite)")
    seen = {}

    def keep(document):
        if isinstance(document, (bytes, bytearray)) and document:
            seen.setdefault(bytes(document), None)

    real = (plistlib.loads, plistlib.load, plistlib.dumps, plistlib.dump)

    # plistlib's loads and dumps call its load and dump through the module,
    # so each wrapper goes on to the real function of its own name.
    def loads(value, *args, **kwargs):
        keep(value)
        return real[0](value, *args, **kwargs)

    def load(fp, *args, **kwargs):
        data = fp.read()
        keep(data)
        return real[1](io.BytesIO(data), *args, **kwargs)

    def dumps(value, *args, **kwargs):
        document = real[2](value, *args, **kwargs)
        keep(document)
        return document

    def dump(value, fp, *args, **kwargs):
        out = io.BytesIO()
        real[3](value, out, *args, **kwargs)
        keep(out.getvalue())
        fp.write(out.getvalue())

    for document in test_plistlib.TESTDATA.values():
        keep(document)
    plistlib.loads, plistlib.load, plistlib.dumps, plistlib.dump = loads, load, dumps, dump
    # The suite writes its scratch files into the working folder.
    here = os.getcwd()
    scratch = tempfile.mkdtemp(prefix="vf-plistlib-suite-")
    try:
        os.chdir(scratch)
        suite = unittest.defaultTestLoader.loadTestsFromModule(test_plistlib)
        unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(suite)
    finally:
        plistlib.loads, plistlib.load, plistlib.dumps, plistlib.dump = real
        os.chdir(here)
        shutil.rmtree(scratch, ignore_errors=True)
    return list(seen)


class Refused(Exception):
    """plistlib's value holds something the reader refuses by its rules."""


def tagged(value, depth=0):
    """plistlib's value in the probe's tagged form; Refused names the rule
    by which the reader refuses it."""
    if isinstance(value, bool):
        return ["b", value]
    if isinstance(value, int):
        if not -2**63 <= value <= 2**64 - 1:
            raise Refused("an integer outside -2^63 .. 2^64-1")
        return ["i", str(value)]
    if isinstance(value, float):
        return ["r", "nan" if math.isnan(value) else struct.pack(">d", value).hex()]
    if isinstance(value, str):
        return ["s", value]
    if isinstance(value, (bytes, bytearray)):
        return ["x", bytes(value).hex()]
    if isinstance(value, datetime.datetime):
        # Whole seconds, the fraction dropped towards the past.
        return ["d", (value.replace(tzinfo=None, microsecond=0) - EPOCH) // datetime.timedelta(seconds=1)]
    if isinstance(value, plistlib.UID):
        raise Refused("a UID")
    if value is None:
        raise Refused("a null object")
    if depth + 1 > MAX_DEPTH:
        raise Refused("nesting deeper than kMaxDepth")
    if isinstance(value, (list, tuple)):
        return ["a", [tagged(item, depth + 1) for item in value]]
    if isinstance(value, dict):
        if not all(isinstance(key, str) for key in value):
            raise Refused("a dictionary key that is no string")
        keys = sorted(value, key=lambda key: key.encode("utf-8", "surrogatepass"))
        return ["k", [[key, tagged(value[key], depth + 1)] for key in keys]]
    raise TypeError(f"plistlib gave {type(value)}")


def normalised(ours):
    """The probe's form with every NaN alike, as plistlib's form has it."""
    if ours is None:
        return None
    tag, payload = ours
    if tag == "r":
        bits = struct.unpack(">d", bytes.fromhex(payload))[0]
        return ["r", "nan" if math.isnan(bits) else payload]
    if tag == "a":
        return ["a", [normalised(item) for item in payload]]
    if tag == "k":
        return ["k", [[key, normalised(item)] for key, item in payload]]
    return ours


# What the XML reader refuses that plistlib reads (docs/plist.md, "Reading"),
# told by the document's text.
def xml_refusal(document):
    encoding = "utf-8"
    if document.startswith((codecs.BOM_UTF32_BE, codecs.BOM_UTF32_LE)):
        encoding = "utf-32"
    elif document.startswith((codecs.BOM_UTF16_BE, codecs.BOM_UTF16_LE)):
        encoding = "utf-16"
    text = document.decode(encoding, "replace")
    if "<!ENTITY" in text:
        return "an internal DTD subset or entity"
    if re.search(r"<integer>\s*[+-]?0x", text, re.IGNORECASE):
        return "a hexadecimal integer"
    numbers = [int(n) for n in re.findall(r"<integer>\s*([+-]?\d+)\s*</integer>", text)]
    if any(not -2**63 <= n <= 2**63 - 1 for n in numbers):
        return "an integer outside the signed 64-bit range"
    return None


# What the binary reader refuses that plistlib reads, told by the objects'
# markers: plistlib reads a fill byte as empty data.
def binary_refusal(document):
    offset_size, count, table_at = document[-26], *struct.unpack(">Q8xQ", document[-24:])
    for i in range(count):
        at = table_at + i * offset_size
        offset = int.from_bytes(document[at:at + offset_size], "big")
        if document[offset] == 0x0F:
            return "a fill object"
    return None


def probe(documents):
    folder = tempfile.mkdtemp(prefix="vf-plist-interop-")
    try:
        paths = []
        for n, document in enumerate(documents):
            path = os.path.join(folder, f"{n}.plist")
            with open(path, "wb") as file:
                file.write(document)
            paths.append(path)
        run = subprocess.run([PROBE] + paths, capture_output=True, timeout=240)
        if run.returncode != 0:
            raise AssertionError(f"plist_probe exited {run.returncode}: {run.stderr.decode()}")
        lines = run.stdout.decode("utf-8").splitlines()
        assert len(lines) == len(documents), (len(lines), len(documents))
        return [json.loads(line) for line in lines]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class PlistlibSuiteDocuments(unittest.TestCase):
    def test_every_document_reads_as_plistlib_reads_it(self):
        documents = gather_suite_documents()
        ours = probe(documents)
        counts = {"documents": len(documents), "equal": 0, "both refuse": 0,
                  "only the reader reads": 0}
        refusals = {}
        problems = []
        for n, (document, mine) in enumerate(zip(documents, ours)):
            form = "binary" if document.startswith(b"bplist") else "XML"
            try:
                theirs = plistlib.loads(document)
            except Exception:
                if mine is None:
                    counts["both refuse"] += 1
                else:
                    counts["only the reader reads"] += 1
                    problems_only = self.only_ours(document)
                    if problems_only:
                        problems.append(f"#{n} ({form}): {problems_only}")
                continue
            try:
                expected = tagged(theirs)
            except Refused as reason:
                if mine is not None:
                    problems.append(f"#{n} ({form}): read although it holds {reason}")
                refusals[f"{form}: {reason}"] = refusals.get(f"{form}: {reason}", 0) + 1
                continue
            if mine is None:
                reason = (xml_refusal if form == "XML" else binary_refusal)(document)
                if reason is None:
                    problems.append(f"#{n} ({form}): refused, plistlib reads {theirs!r:.200}")
                else:
                    refusals[f"{form}: {reason}"] = refusals.get(f"{form}: {reason}", 0) + 1
                continue
            if normalised(mine) != expected:
                problems.append(f"#{n} ({form}): {mine!r:.200} against plistlib's {expected!r:.200}")
            else:
                counts["equal"] += 1
        print(f"\nplistlib's suite: {counts}; refused by documented rules: {refusals}",
              file=sys.stderr)
        self.assertEqual(problems, [], "\n".join(problems))
        # The suite's documents reach every reader path that matters here.
        self.assertGreater(counts["equal"], 200)
        self.assertIn("binary: a UID", refusals)

    @staticmethod
    def only_ours(document):
        """What is wrong when the reader reads a document plistlib refuses;
        empty when that is by our rules (none are known)."""
        return f"read a document plistlib refuses: {document[:80]!r}"


def bplist(top_marker_and_payload=b"", objects=None, top=0, ref_size=1, offset_size=1):
    """A binary document from raw objects, to reach what plistlib never writes."""
    objects = objects if objects is not None else [top_marker_and_payload]
    body = b"bplist00"
    offsets = []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table_at = len(body)
    for offset in offsets:
        body += offset.to_bytes(offset_size, "big")
    return body + bytes(6) + bytes([offset_size, ref_size]) + struct.pack(
        ">QQQ", len(objects), top, table_at)


class HandMadeBinaryDocuments(unittest.TestCase):
    """What no plistlib writes but other writers may: checked against the
    reader's own rules."""

    def test_cases(self):
        utf16 = lambda text: bytes([0x60 | len(text.encode("utf-16-be")) // 2]) + text.encode("utf-16-be")
        cases = [
            ("a 16-byte integer of 2^64-1", bplist(b"\x14" + bytes(8) + b"\xff" * 8), ["i", str(2**64 - 1)]),
            ("a 16-byte negative integer", bplist(b"\x14" + b"\xff" * 8 + (-5 % 2**64).to_bytes(8, "big")), ["i", "-5"]),
            ("a 16-byte integer of 2^64", bplist(b"\x14" + bytes(7) + b"\x01" + bytes(8)), None),
            ("a 16-byte integer below -2^63", bplist(b"\x14" + b"\xff" * 8 + b"\x7f" + b"\xff" * 7), None),
            ("a 4-byte real", bplist(b"\x22" + struct.pack(">f", 0.5)), ["r", struct.pack(">d", 0.5).hex()]),
            ("a fraction of a second before 2001", bplist(b"\x33" + struct.pack(">d", -0.25)), ["d", 978307199]),
            ("a date of NaN", bplist(b"\x33" + struct.pack(">d", math.nan)), None),
            ("the first second of year 1", bplist(b"\x33" + struct.pack(">d", -63113904000.0)), ["d", -62135596800]),
            ("a second before year 1", bplist(b"\x33" + struct.pack(">d", -63113904000.5)), None),
            ("the last second of 9999", bplist(b"\x33" + struct.pack(">d", 253402300799 - 978307200 + 0.75)), ["d", 253402300799]),
            ("year 10000", bplist(b"\x33" + struct.pack(">d", 253402300800.0 - 978307200)), None),
            ("a surrogate pair", bplist(utf16("\U0001d11e")), ["s", "\U0001d11e"]),
            ("a lone lead surrogate", bplist(b"\x61\xd8\x00"), None),
            ("a lone trail surrogate", bplist(b"\x62\xdc\x00\x00\x41"), None),
            ("an ASCII string with a byte over 0x7F", bplist(b"\x51\xe9"), None),
            ("a null object", bplist(b"\x00"), None),
            ("a fill byte", bplist(b"\x0f"), None),
            ("a UID", bplist(b"\x80\x01"), None),
            ("an array that holds itself", bplist(objects=[b"\xa1\x00"]), None),
            ("a dictionary key that is an integer", bplist(objects=[b"\xd1\x01\x01", b"\x10\x01"]), None),
            ("a repeated key, the last one wins", bplist(
                objects=[b"\xd2\x01\x01\x02\x03", b"\x51k", b"\x10\x01", b"\x10\x02"]), ["k", [["k", ["i", "2"]]]]),
            ("a reference past the objects", bplist(objects=[b"\xa1\x05"]), None),
            ("an offset into the table", b"bplist00\x09\x09" + bytes(6) + b"\x01\x01" + struct.pack(">QQQ", 1, 0, 9), None),
            ("a count past the end", bplist(b"\x4f\x13" + b"\x7f" + b"\xff" * 7), None),
            ("a top object past the table", bplist(b"\x09", top=1), None),
            ("version 01", b"bplist01" + bplist(b"\x09")[8:], None),
        ]
        results = probe([document for _, document, _ in cases])
        for (name, _, expected), result in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(normalised(result), expected)

    def test_shared_objects_are_built_once_and_weighed_in_full(self):
        # Object i is an array holding object i+1 twice: 2^n leaves from
        # n + 1 objects. Forty levels read in no time; the expanded weight
        # then passes the cap and the document is refused, while a short
        # chain reads whole.
        def chain(levels):
            objects = [bytes([0xA2, i + 1, i + 1]) for i in range(levels)] + [b"\x09"]
            return bplist(objects=objects)
        short, long_ = probe([chain(3), chain(40)])
        leaf = ["b", True]
        expected = leaf
        for _ in range(3):
            expected = ["a", [expected, expected]]
        self.assertEqual(short, expected)
        self.assertIsNone(long_)

    def test_depth_bound_counts_every_way_to_an_object(self):
        def chain(depth):
            objects = [bytes([0xA1, i + 1]) for i in range(depth - 1)] + [b"\xa0"]
            return bplist(objects=objects, offset_size=2)

        # Top [A, [A]], A a chain of `depth` arrays: A is built first where
        # it fits, then met again one array deeper.
        def shared(depth):
            chain_objects = [bytes([0xA1, i + 2]) for i in range(depth - 1)] + [b"\xa0"]
            return bplist(objects=[bytes([0xA2, 1, depth + 1])] + chain_objects + [b"\xa1\x01"], offset_size=2)

        results = probe([chain(MAX_DEPTH), chain(MAX_DEPTH + 1), shared(MAX_DEPTH - 2),
                         shared(MAX_DEPTH - 1)])
        self.assertEqual([result is not None for result in results], [True, False, True, False])


class BinaryDomainFiles(unittest.TestCase):
    DOMAIN = "com.example.Binary"

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vf-plist-home-")
        self.folder = os.path.join(self.home, ".config/ambrel/preferences")
        os.makedirs(self.folder, mode=0o700)
        self.file = os.path.join(self.folder, self.DOMAIN + ".plist")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def tool(self, *args):
        env = {"HOME": self.home, "LANG": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return subprocess.run([TOOL] + list(args), capture_output=True, env=env, timeout=60)

    EVERY_KIND = {
        "text": "héllo ☃ \U0001d11e", "ascii": "plain", "empty": "",
        "small": 7, "negative": -2**63, "int64max": 2**63 - 1,
        "past int64": 2**63 + 44, "uint64max": 2**64 - 1,
        "real": 0.1, "infinite": math.inf, "yes": True, "no": False,
        "when": datetime.datetime(1999, 12, 31, 23, 59, 59),
        "bytes": bytes(range(256)), "list": [1, "two", [3.0], {}],
        "nested": {"inner": {"deep": [b"", []]}},
    }

    def test_binary_domain_is_read_and_written_back_as_xml(self):
        with open(self.file, "wb") as file:
            plistlib.dump(self.EVERY_KIND, file, fmt=plistlib.FMT_BINARY)
        read = self.tool("export", self.DOMAIN, "-")
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertEqual(plistlib.loads(read.stdout), self.EVERY_KIND)
        write = self.tool("write", self.DOMAIN, "added", "new")
        self.assertEqual(write.returncode, 0, write.stderr)
        with open(self.file, "rb") as file:
            stored = file.read()
        self.assertTrue(stored.startswith(b"<?xml"), stored[:40])
        self.assertEqual(plistlib.loads(stored), dict(self.EVERY_KIND, added="new"))
        self.assertEqual(sorted(os.listdir(self.folder)), [self.DOMAIN + ".plist", self.DOMAIN + ".plist.lock"])

    def test_import_takes_a_binary_file(self):
        source = os.path.join(self.home, "in.plist")
        with open(source, "wb") as file:
            plistlib.dump({"past int64": 2**63 + 44, "k": [True]}, file, fmt=plistlib.FMT_BINARY)
        run = self.tool("import", self.DOMAIN, source)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.file, "rb") as file:
            self.assertEqual(plistlib.load(file), {"past int64": 2**63 + 44, "k": [True]})

    def test_only_a_broken_binary_file_is_set_aside(self):
        document = plistlib.dumps({"kept": 1}, fmt=plistlib.FMT_BINARY)
        with open(self.file, "wb") as file:
            file.write(document[:-1])  # the trailer cut short
        self.assertEqual(self.tool("read", self.DOMAIN).returncode, 3)
        self.assertEqual(self.tool("write", self.DOMAIN, "added", "new").returncode, 0)
        with open(self.file + ".bad", "rb") as file:
            self.assertEqual(file.read(), document[:-1])
        with open(self.file, "rb") as file:
            self.assertEqual(plistlib.load(file), {"added": "new"})


if __name__ == "__main__":
    unittest.main()
