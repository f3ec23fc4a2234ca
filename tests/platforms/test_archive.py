"""The multi-platform package folder in the Pd under test: the host loads both objects from it,
each from the binary made for the host's own platform, and trying the folder's names on the way
meets no binary of another platform (Pd would print an error for a file it cannot load). The help
patch opens from it at the host's own default sample rate (48000 in Pd 0.56) without errors, and
its example works; so do the meta patch and the examples.

Environment: KERF_PD (the pd, or a script running it under an emulator), KERF_PD_PATH (the
unzipped archive's kerf/ folder), KERF_PLATFORM (the host's platform: linux-amd64, linux-arm64,
linux-armv7 or windows-amd64).
"""

import os
import re
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "package"))
from pdrun import (HELP, PD, PKG, VERSION_LINES, loaded_from, problems, quit_after, run_pd,  # noqa: E402
                   write_patch)
from kerfpd import host  # noqa: E402

PLATFORM = os.environ.get("KERF_PLATFORM", "")
# (format, machine field) of each platform's binaries: ELF e_machine, PE COFF Machine
MACHINES = {("elf", 0x3E): "linux-amd64", ("elf", 0xB7): "linux-arm64", ("elf", 0x28): "linux-armv7",
            ("pe", 0x8664): "windows-amd64"}


def platform_of(path):
    """The platform a binary was made for, read from its header (None: not a binary)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF":
        return MACHINES.get(("elf", struct.unpack_from("<H", head, 18)[0]))
    if head[:2] == b"MZ":
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        if head[pe:pe + 4] == b"PE\0\0":
            return MACHINES.get(("pe", struct.unpack_from("<H", head, pe + 4)[0]))
    return None


class ArchiveFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if PLATFORM not in MACHINES.values():
            raise AssertionError("KERF_PLATFORM is %r, not one of %s" % (PLATFORM, sorted(MACHINES.values())))
        with tempfile.TemporaryDirectory(prefix="kerf-archive-") as tmp:
            patch = write_patch(tmp, "load.pd", ["#X obj 10 10 kerfgrab~", "#X obj 10 40 kerfvoice~",
                                                 "#X obj 10 70 loadbang", "#X msg 10 100 \\; pd quit",
                                                 "#X connect 2 0 3 0"])
            cls.lines = run_pd([patch], path=PKG, cwd=tmp, extra=["-verbose"])

    def test_both_objects_load_from_the_folder_without_errors(self):
        found = loaded_from(self.lines)
        self.assertEqual(sorted(found), ["kerfgrab~", "kerfvoice~"])
        for path in found.values():
            self.assertEqual(os.path.dirname(path), PKG)
        self.assertEqual(problems(self.lines), [])
        self.assertTrue(VERSION_LINES <= set(self.lines), self.lines)

    def test_each_is_the_binary_of_this_platform(self):
        for name, path in loaded_from(self.lines).items():
            with self.subTest(name=name):
                self.assertEqual(platform_of(path), PLATFORM, path)

    def test_names_tried_before_are_no_binaries_of_the_folder(self):
        # the host tries a list of names in order; none before its own may be there
        level = r"verbose\(\d\): " if host(PD).tagged_logs else ""
        for name in ("kerfgrab~", "kerfvoice~"):
            tried = [os.path.normpath(m.group(1)) for m in
                     (re.match(level + r"tried (.*/%s\.[^/]*) and (failed|succeeded)$" % re.escape(name), l)
                      for l in self.lines) if m and os.path.dirname(os.path.normpath(m.group(1))) == PKG]
            with self.subTest(name=name, tried=[os.path.basename(t) for t in tried]):
                self.assertTrue(tried and all(not os.path.exists(t) for t in tried[:-1]))



class HelpAtTheHostsRate(unittest.TestCase):
    def test_the_help_patch_opens_and_its_example_runs(self):
        with tempfile.TemporaryDirectory(prefix="kerf-archive-") as tmp:
            watch = ["#X obj 200 10 r kerf-help-pair", "#X obj 200 40 print kerf-test-pair",
                     "#X connect 5 0 6 0"]
            wrapper = write_patch(tmp, "watch.pd", quit_after(3000) + watch)
            lines = run_pd([os.path.join(PKG, HELP), wrapper], cwd=tmp, rate=None)
        self.assertEqual(problems(lines), [])
        self.assertTrue(VERSION_LINES <= set(lines), lines)
        pairs = [l for l in lines if l.startswith("kerf-test-pair: ")]
        self.assertTrue(pairs and pairs[0].startswith("kerf-test-pair: 0 "), lines)
        self.assertEqual(sorted(set(lines) - set(pairs)), sorted(VERSION_LINES))

class PackagePatches(unittest.TestCase):
    """Every patch of the folder opens in this host by itself, without a search path, and runs
    with DSP on for a while without a console error: the meta patch, the help patch and the
    examples (which find the objects one folder up through their [declare -path ..])."""

    def test_each_opens_and_runs_without_errors(self):
        examples = sorted(os.path.join("examples", f) for f in os.listdir(os.path.join(PKG, "examples")))
        self.assertEqual(len(examples), 3)
        for name in ["kerf-meta.pd", HELP] + examples:
            with self.subTest(patch=name):
                with tempfile.TemporaryDirectory(prefix="kerf-archive-") as tmp:
                    wrapper = write_patch(tmp, "run.pd", quit_after(2000))
                    lines = run_pd([os.path.join(PKG, name), wrapper], cwd=tmp, rate=None)
                self.assertEqual(problems(lines), [])
                if name != "kerf-meta.pd":
                    self.assertTrue(VERSION_LINES <= set(lines), lines)


if __name__ == "__main__":
    unittest.main()
