"""Finding Pd and the plug-ins, and running a patch in a headless Pd.

Pd is KERF_PD, else `pd` on PATH. The folder holding the plug-ins is --pd-path, else KERF_PD_PATH,
else the package folder beside the tools: build/kerf in the source tree, lib/pd/extra/kerf or lib/pd-externals/kerf for the
installed bin/kerfslice and bin/kerfpiece.
"""

import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import Failure
from . import audio
from . import defaults
from .audio import np
from .options import held_signals

TICK = 64   # Pd's DSP tick, in samples


def hold_blocks(rate, block):
    """The blocks kerfgrab~ holds after an attack (about 1/14 s), as it counts them."""
    return max(1, int((rate / block) / float(defaults.HOLD_PER_SECOND)))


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
                  os.path.join(HOME, "..", "lib", "pd-externals", "kerf"),  # ... with --prefix /usr/local
                  # a package installed by pip: the Pd library under its prefix, or the user's
                  os.path.join(sys.prefix, "lib", "pd", "extra", "kerf"),
                  os.path.join(os.path.expanduser("~"), ".local", "lib", "pd", "extra", "kerf"),
                  os.path.join(os.sep, "usr", "local", "lib", "pd-externals", "kerf")]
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
    """Progress on stderr: a line rewritten in place on a terminal; elsewhere (a log, a pipe) a
    line of its own every EVERY seconds (KERF_PROGRESS_SECONDS), the first after that long, so
    that a short run prints nothing. enabled=False shows nothing anywhere."""

    EVERY = 10.0

    def __init__(self, enabled, label, prog="kerfslice", terminal=None):
        self.enabled, self.label, self.shown, self.prog = enabled, label, False, prog
        self.terminal = sys.stderr.isatty() if terminal is None else terminal
        try:
            self.every = float(os.environ.get("KERF_PROGRESS_SECONDS", self.EVERY))
        except ValueError:
            self.every = self.EVERY
        self.lock = threading.Lock()
        self.last = time.monotonic()

    def show(self, fraction, text=None):
        if not self.enabled:
            return
        what = "%s %3d%%" % (self.label, int(100 * min(1.0, max(0.0, fraction))))
        if text:
            what += " " + text
        with self.lock:
            if self.terminal:
                sys.stderr.write("\r%s: %s\033[K" % (self.prog, what))
                self.shown = True
            else:
                now = time.monotonic()
                if now - self.last < self.every:
                    return
                self.last = now
                sys.stderr.write("%s: %s\n" % (self.prog, what))
            sys.stderr.flush()

    def clear(self):
        with self.lock:
            if self.shown:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
                self.shown = False


# The Pd processes that run_pd has started and not yet seen end, for stop_all.
_running = set()
_pools = set()          # the Workers' processes, stopped with them
_running_lock = threading.Lock()
_stopping = [False]


def stop_all():
    """Stops every Pd that run_pd runs, in any thread, and every one it would start from now on:
    for an interrupt that comes while other threads run Pd."""
    with _running_lock:
        _stopping[0] = True
        running = list(_running)
        pools = list(_pools)
    for proc in running:
        proc.kill()
    for workers in pools:
        workers.stop()


# the options of every headless run: no GUI, no audio device, as fast as it computes, no saved
# preferences, no real-time priority, the console on stderr
HEADLESS = ("-nogui", "-nosound", "-batch", "-noprefs", "-nrt", "-stderr")


def headless_command(pd, opens=(), rate=None, paths=(), flags=()):
    """The command that runs Pd headless: at `rate` (None: Pd's default), searching the folders
    `paths` (a folder, or a list), with `flags` (more options), opening the patches `opens` in
    that order."""
    cmd = [pd, *HEADLESS]
    if rate is not None:
        cmd += ["-r", str(rate)]
    for folder in ([paths] if isinstance(paths, str) else paths):
        cmd += ["-path", str(folder)]
    cmd += list(flags)
    for patch in opens:
        cmd += ["-open", str(patch)]
    return cmd


def run_headless(cmd, cwd=None, timeout=None, env=None, console=True):
    """Runs a headless Pd (headless_command, perhaps behind a wrapper such as valgrind) to its
    end, without input; returns the subprocess.CompletedProcess. console=True gives the console
    (stdout and stderr together, bytes) as .stdout; console=False keeps stderr apart and drops
    stdout. Raises OSError when the program cannot be run, subprocess.TimeoutExpired (its
    .output the console so far) when it does not end within `timeout` seconds."""
    return subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE if console else subprocess.DEVNULL,
                          stderr=subprocess.STDOUT if console else subprocess.PIPE, timeout=timeout)


def run_pd(pd, plugin_dir, workdir, rate, timeout, watch=None):
    """Runs patch.pd in workdir; returns Pd's exit status and its console lines. watch(line), when
    given, sees every line as it comes and returns True for a line not to keep (progress)."""
    if ":" in plugin_dir:
        # Pd splits -path at colons: reach the folder through a link with a plain name
        os.symlink(plugin_dir, os.path.join(workdir, "plugins"))
        plugin_dir = "plugins"
    cmd = headless_command(pd, ["patch.pd"], rate, [plugin_dir])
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


def parallel(count, jobs, work, stop_on_failure=False, poll=None):
    """Runs work(i) for i in 0 ... count - 1, `jobs` threads at a time (each one Pd run after
    another); returns the results, a Failure for an item that failed (with stop_on_failure the
    first Failure ends the rest and is raised). poll(), when given, is called in the main thread
    every 20 ms meanwhile. An interrupt stops every running Pd, waits for the workers' clean-up
    and goes on up."""
    results = [None] * count
    lock = threading.Lock()
    queue = list(range(count))
    errors, finished = [], []    # finished: one entry per worker that has ended

    def worker():
        try:
            while not errors:
                with lock:
                    if not queue:
                        return
                    i = queue.pop(0)
                try:
                    results[i] = work(i)
                except Failure as e:
                    results[i] = e
                    if stop_on_failure:
                        errors.append(e)
        except BaseException as e:     # a fault of the tool itself, raised in the main thread
            errors.append(e)
        finally:
            finished.append(True)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(jobs, count))]
    try:
        with held_signals():     # every thread started before an interrupt is raised
            for t in threads:
                t.start()
        # polled rather than joined: a Thread.join (or a lock's wait) that an interrupt breaks
        # into can take a running thread for ended, or leave a lock broken, and the program
        # would end without the workers' clean-up
        while len(finished) < len(threads):
            if poll is not None:
                poll()
            time.sleep(0.02)
    except BaseException:
        # an interrupt: no more runs, the running ones stopped, their folders removed; another
        # interrupt meanwhile waits until that is done
        with held_signals():
            errors.append(None)
            stop_all()
            for t in threads:
                t.join()
        raise
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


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


PD_EXACT = {"PCM_16": 2, "PCM_24": 3, "FLOAT": 4}   # sample types Pd reads exactly: bytes each


def _exact_mix_shift(sound):
    """For a mix of k = 2^j channels of integers of at most 16 bits, j: their mean is then a
    24-bit integer exactly, which Pd reads exactly (None for any other input)."""
    k = sound.channels
    if k < 2 or k & (k - 1) or k > 256 or sound.subtype not in ("PCM_16", "PCM_S8", "PCM_U8"):
        return None
    return k.bit_length() - 1


def feed_format(sound, all_channels=False):
    """(channels, sample type, bytes per sample) of the copy that Pd streams: the input's own
    samples where Pd reads them exactly (16- and 24-bit integers, 32-bit floats), the mix of 2, 4
    ... channels of 16 bits or fewer as 24-bit integers (exact), else 32-bit floats."""
    channels = sound.channels if all_channels else 1
    if channels == sound.channels and sound.subtype in PD_EXACT:
        return channels, sound.subtype, PD_EXACT[sound.subtype]
    if channels == 1 and _exact_mix_shift(sound) is not None:
        return 1, "PCM_24", 3
    return channels, "FLOAT", 4


def write_feed(sound, path, all_channels=False, on_block=None):
    """Writes the WAV file that Pd streams into the recorder ([readsf~]): the input's samples as
    Pd reads them exactly, a block at a time. With all_channels every channel, else the mono mix
    (the input itself when it has one channel). 16- and 24-bit integers and 32-bit floats keep
    their values; other sample types and a mix become 32-bit floats (exactly as the tools compute
    them), or for a mix of 2, 4 ... channels of at most 16 bits 24-bit integers, which hold their
    mean exactly. on_block(first frame, samples as float64, frames x channels) sees the input on
    the way."""
    channels, subtype, _ = feed_format(sound, all_channels)
    keep = subtype == sound.subtype and channels == sound.channels
    shift = _exact_mix_shift(sound) if subtype == "PCM_24" and not keep else None
    dtype = sound.exact_dtype if keep or shift is not None else "float64"

    def blocks():
        for first, data in sound.blocks(dtype=dtype):
            if on_block is not None:
                on_block(first, data if dtype == "float64" else data.astype(np.float64) / _scale(data))
            if keep:
                yield data
            elif shift is not None:
                # the samples are integers at the top of 32 bits, their low 16 bits 0: the sum
                # shifted by j is the mean, exactly
                yield (audio.channel_sum(data, np.int64) >> shift).astype(np.int32)
            elif channels == 1:
                yield audio.mono(data)
            else:
                yield data.astype(np.float32)

    try:
        audio.write_blocks(os.fsencode(path), blocks(), sound.rate, channels, "WAV", subtype)
    except OSError as e:
        raise Failure("cannot write a temporary copy of the input for Pd: %s" % (e.strerror or e))


def _serve(conn, others):
    # a worker: the interrupt is the main process's to handle, which ends the worker itself; the
    # work comes down the pipe until the main process closes it (or ends)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for c in others:
        c.close()
    while True:
        try:
            work, args = conn.recv()
        except (EOFError, OSError):
            os._exit(0)
        try:
            out = work(*args)
        except Failure as e:
            out = e
        except Exception as e:     # a fault of the tool: reported as such by the caller
            out = _Fault("%s: %s" % (type(e).__name__, e))
        conn.send(out)


class _Fault(Exception):
    pass


class Workers:
    """Processes for the per-file work of a batch beside the threads that run Pd side by side
    (the copies that Pd streams, the mapping of what it found, the removal of the folders): that
    work takes Python's interpreter lock so often (numpy and libsndfile a block at a time, and
    every call to the system) that threads doing it at once run slower than one. One process a
    thread, taken for a run and given back; made before any thread starts (they are forked)."""

    def __init__(self, count):
        ctx = multiprocessing.get_context("fork")
        self.free, self.procs, self.lock = [], [], threading.Lock()
        mine = []
        for _ in range(count):
            here, there = ctx.Pipe()
            proc = ctx.Process(target=_serve, args=(there, mine + [here]), daemon=True)
            proc.start()
            there.close()
            mine.append(here)
            self.free.append(here)
            self.procs.append(proc)
        self.stopped = False
        with _running_lock:
            _pools.add(self)

    def take(self):
        with self.lock:
            return self.free.pop()

    def give(self, conn):
        with self.lock:
            self.free.append(conn)

    def call(self, conn, work, *args):
        """work(*args) (a function of a module) in the process at the end of `conn`: what it
        returned, or the Failure that ended it."""
        if _stopping[0]:
            raise Failure("interrupted")
        try:
            conn.send((work, args))
            out = conn.recv()
        except (EOFError, OSError):
            raise Failure("interrupted" if _stopping[0] else "a worker process ended")
        if isinstance(out, _Fault):
            raise RuntimeError(str(out))
        return out

    def stop(self):
        """Ends the processes at once, whatever they are writing, and waits for them."""
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.join()

    def close(self):
        with _running_lock:
            _pools.discard(self)
        for conn in self.free:
            conn.close()
        for proc in self.procs:
            proc.join()


def _scale(data):
    """What samples read as int32 are divided by to give the floats libsndfile would give."""
    return 2.0 ** 31 if data.dtype.kind == "i" else 1.0
