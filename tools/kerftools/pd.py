"""Finding Pd and the plug-ins, and running a patch in a headless Pd.

Pd is KERF_PD, else `pd` on PATH. The folder holding the plug-ins is --pd-path, else KERF_PD_PATH,
else the package folder beside the tools: build/kerf in the source tree, lib/pd/extra/kerf or lib/pd-externals/kerf for the
installed bin/kerfslice and bin/kerfpiece.
"""

import os
import shutil
import subprocess
import sys
import threading

from . import Failure
from . import wav
from .options import held_signals

TICK = 64   # Pd's DSP tick, in samples


def hold_blocks(rate, block):
    """The blocks kerfgrab~ holds after an attack (about 1/14 s), as it counts them."""
    return max(1, int((rate / block) / 14.0))


# the folder of the launchers: tools/ in the source tree, bin/ once installed
HOME = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

def find_pd():
    pd = os.environ.get("KERF_PD")
    if pd:
        found = shutil.which(pd)
        if not found:
            raise Failure("Pd not found: KERF_PD=%s is not an executable program" % pd)
        return found
    found = shutil.which("pd")
    if not found:
        raise Failure("Pd not found: install Pd (Debian: puredata-core) or set KERF_PD to its binary")
    return found


def _has_plugin(folder, plugin):
    try:
        return any(name.startswith(plugin + ".") and (name.endswith((".pd_linux", ".so"))
                                                       or name.startswith(plugin + ".l_"))
                   for name in os.listdir(folder))
    except OSError:
        return False


def find_plugin_folder(given, plugins=("kerfgrab~",)):
    """The folder that holds the plug-ins: --pd-path, KERF_PD_PATH, or the one beside the tools."""
    if given is None:
        given = os.environ.get("KERF_PD_PATH") or None
    if given is not None:
        for plugin in plugins:
            if not _has_plugin(given, plugin):
                raise Failure("%s not found in %s (build kerf, or point --pd-path at the kerf folder)"
                              % (plugin, given))
        return os.path.abspath(given)
    candidates = [os.path.join(HOME, "..", "build", "kerf"),                # the source tree
                  os.path.join(HOME, "..", "lib", "pd", "extra", "kerf"),   # an installed bin/
                  os.path.join(HOME, "..", "lib", "pd-externals", "kerf")]  # ... with --prefix /usr/local
    for c in candidates:
        if _has_plugin(c, plugins[0]):
            for plugin in plugins[1:]:
                if not _has_plugin(c, plugin):
                    raise Failure("%s not found in %s (build kerf, or point --pd-path at the kerf folder)"
                                  % (plugin, os.path.normpath(c)))
            return os.path.normpath(c)
    raise Failure("%s not found (build it with: cmake -S . -B build && cmake --build build; or give "
                  "--pd-path)" % plugins[0])



class Progress:
    """A one-line progress display on a terminal's stderr."""

    def __init__(self, enabled, label, prog="kerfslice"):
        self.enabled, self.label, self.shown, self.prog = enabled, label, False, prog

    def show(self, fraction):
        if self.enabled:
            sys.stderr.write("\r%s: %s %3d%%" % (self.prog, self.label, int(100 * min(1.0, fraction))))
            sys.stderr.flush()
            self.shown = True

    def clear(self):
        if self.shown:
            sys.stderr.write("\r" + " " * (len(self.prog) + len(self.label) + 8) + "\r")
            sys.stderr.flush()
            self.shown = False


# The Pd processes that run_pd has started and not yet seen end, for stop_all.
_running = set()
_running_lock = threading.Lock()
_stopping = [False]


def stop_all():
    """Stops every Pd that run_pd runs, in any thread, and every one it would start from now on:
    for an interrupt that comes while other threads run Pd."""
    with _running_lock:
        _stopping[0] = True
        running = list(_running)
    for proc in running:
        proc.kill()


def run_pd(pd, plugin_dir, workdir, rate, timeout, watch=None):
    """Runs patch.pd in workdir; returns Pd's exit status and its console lines. watch(line), when
    given, sees every line as it comes and returns True for a line not to keep (progress)."""
    if ":" in plugin_dir:
        # Pd splits -path at colons: reach the folder through a link with a plain name
        os.symlink(plugin_dir, os.path.join(workdir, "plugins"))
        plugin_dir = "plugins"
    cmd = [pd, "-nogui", "-nosound", "-batch", "-noprefs", "-nrt", "-stderr", "-r", str(rate),
           "-path", plugin_dir, "-open", "patch.pd"]
    lines = []
    proc = t = None

    def reader():
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if watch is None or not watch(line):
                lines.append(line)

    try:
        with held_signals():
            try:
                proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            except OSError as e:
                raise Failure("cannot run Pd (%s): %s" % (pd, e.strerror or e))
            with _running_lock:
                _running.add(proc)
                if _stopping[0]:
                    proc.kill()
            t = threading.Thread(target=reader, daemon=True)
            t.start()
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("Pd did not finish within %g s (see --timeout)" % timeout)
    finally:
        if proc is not None:
            if proc.returncode is None:
                proc.kill()
                proc.wait()
            with _running_lock:
                _running.discard(proc)
            if t is not None:
                t.join(5)
            proc.stderr.close()
    return proc.returncode, lines


READSF_MAX_BUFFER = 1 << 24     # the largest buffer [readsf~] takes (bytes)


def readsf(channels, frame_bytes, block):
    """The [readsf~] that streams the copy into blocks of `block` frames: its buffer holds four
    blocks at least, as it must hold a whole block and the piece its reader thread is filling."""
    need = 4 * block * frame_bytes
    if need > READSF_MAX_BUFFER:
        raise Failure("blocks of %d samples with %d channels are more than Pd streams at once "
                      "(at most %d bytes a block; try a smaller --block)"
                      % (block, channels, READSF_MAX_BUFFER // 4))
    return "readsf~ %d %d" % (channels, max(need, 262144 * channels))


def feed_format(sound, all_channels=False):
    """(channels, format tag, bits) of the copy that Pd streams: the input's own samples where Pd
    reads them exactly (16- and 24-bit integers, 32-bit floats), else 32-bit floats."""
    channels = sound.channels if all_channels else 1
    if channels == sound.channels and sound.format_name != "int32":
        return channels, sound.tag, sound.bits
    return channels, wav.FLOAT, 32


def write_feed(sound, path, all_channels=False, on_mono=None):
    """Writes the file that Pd streams into the recorder ([readsf~]): the input's samples as Pd
    reads them exactly, a piece at a time. With all_channels every channel, else the mono mix
    (the input itself when it has one channel). 16- and 24-bit integers and 32-bit floats keep
    their bytes; 32-bit integers and a mix become 32-bit floats (exactly as the tools compute them).
    on_mono(first frame, floats) sees the mono mix on the way."""
    channels, tag, bits = feed_format(sound, all_channels)
    keep = (tag, bits) == (sound.tag, sound.bits) and channels == sound.channels
    width = channels * bits // 8

    def pieces():
        for first, raw in sound.pieces():
            mono = sound.mono(raw) if (on_mono is not None or channels < sound.channels) else None
            if on_mono is not None:
                on_mono(first, mono)
            if keep:
                yield raw
            elif channels == 1:
                yield wav.to_bytes(mono if mono is not None else sound.mono(raw))
            else:
                yield wav.to_bytes(sound.floats(raw))

    try:
        with open(path, "wb") as f:
            wav.write_pieces(f, pieces(), sound.frames * width, sound.rate, tag, bits, channels)
    except OSError as e:
        raise Failure("cannot write a temporary copy of the input for Pd: %s" % (e.strerror or e))
