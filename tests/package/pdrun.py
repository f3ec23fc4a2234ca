"""Running the real Pd host for the package tests: where things are, one headless run, its console.

Environment: KERF_PD_PATH (the package folder, default build/kerf of this tree), KERF_PD (the pd
binary, default "pd").
"""

import os
import platform
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "pd"))
from kerfpd import host  # noqa: E402  (the pd's version and float size, found out once)
from kerftools.patch import Patch  # noqa: E402  (the one patch writer)
from kerftools.pd import headless_command, run_headless  # noqa: E402  (one way to run Pd)
PKG = os.path.abspath(os.environ.get("KERF_PD_PATH") or os.path.join(ROOT, "build", "kerf"))
BUILD = os.path.dirname(PKG)
PD = os.environ.get("KERF_PD") or "pd"
HELP = "kerfgrab~-help.pd"

SR = 44100  # the rate every run is given (Pd 0.56 would run at 48000 by default): see run_pd
BLOCK_MS = 64 * 1000.0 / SR  # one DSP tick of 64 samples, in logical milliseconds

VERSION_LINES = {"kerfgrab~ version 0.9.11", "kerfvoice~ version 0.9.12"}
TIMEOUT = 120


def cache_value(name):
    """A value from the build tree's CMake cache, or None."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
                if m:
                    return m.group(1)
    except FileNotFoundError:
        pass
    return None


def deken_cpu():
    """The CPU as Pd names it in binary names and deken platforms."""
    machine = platform.machine().lower()
    return {"x86_64": "amd64", "aarch64": "arm64", "i686": "i386"}.get(machine, machine)


def float_sizes():
    """The Pd float sizes the package folder holds binaries for (32 unless the build says)."""
    return (cache_value("KERF_PD_FLOATSIZE") or "32").split(";")


def binaries():
    """The plug-in binaries of the package folder: NAME~.pd_linux for Pd's usual 32-bit floats,
    NAME~.linux-CPU-64.so for a Pd with 64-bit floats."""
    out = []
    for name in ("kerfgrab~", "kerfvoice~"):
        for size in float_sizes():
            suffix = ".pd_linux" if size == "32" else ".linux-%s-%s.so" % (deken_cpu(), size)
            out.append(name + suffix)
    return sorted(out)


def loaded_from(lines):
    """{class: path} of the plug-ins that Pd (run with -verbose) loaded: "tried PATH and
    succeeded", a log line at level 4 ("verbose(4): " in front in Pd 0.53, bare in Pd 0.55)."""
    level = r"verbose\(\d\): " if host(PD).tagged_logs else ""
    out = {}
    for line in lines:
        m = re.match(level + r"tried (.*/(kerf(?:grab|voice)~)\.[^/]*) and succeeded$", line)
        if m:
            out[m.group(2)] = os.path.normpath(m.group(1))
    return out


def run_pd(opens, path=None, cwd=None, extra=(), env=None, timeout=TIMEOUT, rate=SR):
    """Runs `pd -nogui -nosound -batch -r RATE` on the patches in `opens` (opened in that order)
    and returns the console as a list of lines. A run that does not end by itself fails the test.
    rate=None runs at the host's own default rate."""
    cmd = headless_command(PD, opens, rate, path or (), extra)
    try:
        done = run_headless(cmd, cwd=cwd, env=env, timeout=timeout)
    except FileNotFoundError:
        raise AssertionError("cannot run Pd as %r (set KERF_PD)" % PD)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("Pd did not quit within %d s: %s\n%s" % (
            timeout, " ".join(cmd), (e.output or b"").decode(errors="replace")[-2000:]))
    if done.returncode != 0:
        raise AssertionError("Pd exited with %d: %s\n%s" % (
            done.returncode, " ".join(cmd), done.stdout.decode(errors="replace")[-2000:]))
    return host(PD).lines(done.stdout)


def problems(lines):
    """Console lines that tell of a fault: errors, objects that could not be created, bugs."""
    bad = re.compile(r"\berror\b|couldn't create|no method|bad arguments|\bbug\b|warning", re.I)
    return [l for l in lines if bad.search(l)]


def write_patch(folder, name, records):
    """Writes a patch of the given records ("#X obj ...", without the closing semicolon)."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#N canvas 0 0 600 400 12;\n")
        for r in records:
            f.write(r + ";\n")
    return path


def quit_after(ms):
    """Records of a small patch that switches DSP on at load and quits after `ms` logical ms:
    boxes 0 [loadbang], 1 [t b b], 2 the message that switches DSP on, 3 [delay ms], 4 the one
    that quits."""
    p = Patch()
    load, both = p.obj("loadbang"), p.obj("t b b")
    dsp, later, end = p.msg("\\; pd dsp 1"), p.obj("delay %g" % ms), p.msg("\\; pd quit")
    p.chain(load, both, dsp)
    p.wire(both, 1, later, 0)
    p.chain(later, end)
    return [line[:-1] for line in p.lines()[1:]]
