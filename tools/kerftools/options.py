"""The command-line options the tools share, as argparse parents, and their value types.

Every tool builds its parser with `parser(prog, ...)` and the parents it needs:

    recorder_options()   the recorder's settings and block size (what kerfgrab~ is told)
    host_options(what)   where Pd and the plug-ins are, and how long a run may take

Usage errors (a bad option, a value out of range) end the program with one line and status 2.

A recorder setting added later (a number with a floor, or a word such as the detector's name) goes
into recorder_options(); recorder_settings() turns the parsed options into the messages sent to
kerfgrab~ (selector and a number or a plain word), settings_used() into what the reports show.
"""

import argparse
import contextlib
import math
import os
import shutil
import signal
import sys
import textwrap
import threading

from . import Failure, UsageError
from . import defaults
from .patch import f32



def _setting(name, unit, what):
    return (name, defaults.default(name), defaults.floor(name), unit, what)


# name, default, floor (None: none), unit, what it does; sent to kerfgrab~ as messages by name
RECORDER_SETTINGS = [
    _setting("attackstep", "DB", "how far a block must rise above the envelope to be an attack"),
    _setting("attackthresh", "DB", "level a block must exceed to be an attack"),
    _setting("silencethresh", "DB", "a recording ends when the envelope falls below this"),
    _setting("timeconstant", "MS", "time in which the envelope falls by the factor e"),
]
DEFAULTS = {name: default for name, default, _, _, _ in RECORDER_SETTINGS}
RECORDER_FLOORS = {name: floor for name, _, floor, _, _ in RECORDER_SETTINGS}

# The detectors (--detector) and the spectral detector's own settings, sent only with it.
DETECTORS = ("level", "spectral")
SPECTRAL_SETTINGS = [
    _setting("fluxthresh", "DB", "spectral: summed band change that makes an attack"),
    _setting("fluxadapt", "F", "spectral: how much the recent average change adds to fluxthresh"),
]
# With the spectral detector kerfgrab~'s level gate is this (60 dB) until an attackthresh is sent.
SPECTRAL_GATE = defaults.SPECTRAL_GATE


def power_of_two(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if v < 1 or v > 65536 or v & (v - 1):
        raise argparse.ArgumentTypeError("%d is not a power of two from 1 to 65536" % v)
    return v


def finite(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text)
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError("%r is not a finite number" % text)
    return v


def positive(text):
    v = finite(text)
    if v <= 0:
        raise argparse.ArgumentTypeError("%r is not more than 0" % text)
    return v


def whole(low, high):
    def check(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a whole number" % text)
        if not low <= v <= high:
            raise argparse.ArgumentTypeError("%d is not from %d to %d" % (v, low, high))
        return v
    return check


class NonEmpty(argparse.Action):
    """Stores a path, refusing an empty one as a usage error."""

    def __call__(self, parser, namespace, values, option_string=None):
        if values == "":
            parser.error("%s: the path is empty" % option_string)
        setattr(namespace, self.dest, values)


def out_format(text):
    """FORMAT[:TYPE] of the files written: kept as text, checked against libsndfile here."""
    from .audio import parse_out_format
    try:
        parse_out_format(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))
    return text


class Paragraphs(argparse.HelpFormatter):
    """Wraps each paragraph of the description and epilog by itself."""

    def _fill_text(self, text, width, indent):
        return "\n\n".join(textwrap.fill(" ".join(p.split()), width, initial_indent=indent,
                                         subsequent_indent=indent) for p in text.split("\n\n"))


class Parser(argparse.ArgumentParser):
    """A parser whose errors are one line on stderr and exit status 2."""

    def error(self, message):
        self.exit(2, "%s: %s (see --help)\n" % (self.prog, message))


def parser(prog, description, epilog, parents=()):
    return Parser(prog=prog, formatter_class=Paragraphs, description=description, epilog=epilog,
                  parents=list(parents))


class _Given(argparse.Action):
    """Stores the value and notes that the option was given (args.given)."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.given = getattr(namespace, "given", frozenset()) | {self.dest}


def recorder_options():
    """The recorder's settings (--attackstep ... --timeconstant, --detector and the spectral
    detector's settings) and --block."""
    ap = argparse.ArgumentParser(add_help=False)
    group = ap.add_argument_group("recorder settings (kerfgrab~'s messages)")
    for name, default, floor, unit, what in RECORDER_SETTINGS + SPECTRAL_SETTINGS:
        if name == SPECTRAL_SETTINGS[0][0]:
            group.add_argument("--detector", choices=DETECTORS, default="level",
                               help="which detector decides attacks: level (default), or spectral, "
                                    "which also hears new notes inside ringing ones")
        limit = "no floor" if floor is None else "floor %g" % floor
        if name == "attackthresh":
            limit += "; with --detector spectral %g unless given" % SPECTRAL_GATE
        group.add_argument("--" + name, type=finite, default=default, metavar=unit, action=_Given,
                           help="%s (default %g, %s)" % (what, default, limit))
    group.add_argument("--block", type=power_of_two, default=64, metavar="N",
                       help="block size of the recorder, a power of two (default 64)")
    return ap


def host_options(timeout_default):
    """--pd-path and --timeout; `timeout_default` says what the default timeout is."""
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--pd-path", metavar="DIR",
                    help="folder holding the plug-ins (default: KERF_PD_PATH, or the kerf package "
                         "folder beside this program)")
    ap.add_argument("--timeout", type=positive, default=None, metavar="S",
                    help="give up when Pd takes longer (default: %s)" % timeout_default)
    return ap


def _spectral(args):
    return getattr(args, "detector", "level") == "spectral"


def _sent(args):
    """The settings that go to kerfgrab~, in order: with the spectral detector its name first and
    its own settings, and attackthresh only when given (else the detector keeps its own gate)."""
    if not _spectral(args):
        return RECORDER_SETTINGS
    given = getattr(args, "given", frozenset())
    return [s for s in RECORDER_SETTINGS if s[0] != "attackthresh" or "attackthresh" in given] + SPECTRAL_SETTINGS


def recorder_settings(args):
    """The settings given, as the messages to send to kerfgrab~: {selector: value}."""
    settings = {"detector": "spectral"} if _spectral(args) else {}
    settings.update((name, getattr(args, name)) for name, _, _, _, _ in _sent(args))
    return settings


def settings_used(args):
    """The settings as the recorder holds them: the floor for a value below it, as a 32-bit float,
    written with the fewest digits that give that float back (with the spectral detector also its
    name, and its gate where no attackthresh was given)."""
    used = {"detector": "spectral"} if _spectral(args) else {}
    for name, _, floor, _, _ in RECORDER_SETTINGS + (SPECTRAL_SETTINGS if _spectral(args) else []):
        v = getattr(args, name)
        if name == "attackthresh" and _spectral(args) and "attackthresh" not in getattr(args, "given", ()):
            v = SPECTRAL_GATE
        if floor is not None and v < floor:
            v = floor
        used[name] = shortest_f32(v)
    return used


def shortest_f32(x):
    """The number with the fewest significant digits that is the same 32-bit float as x."""
    target = f32(x)
    for digits in range(1, 10):
        v = float("%.*g" % (digits, target))
        if f32(v) == target:
            return v
    return target


# ---- running a command ---------------------------------------------------------------------------

def write_stdout(text):
    """Prints the report; a stdout that cannot take it (a full disk, a closed pipe) is a failure."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except (OSError, ValueError) as e:
        # nothing more goes to that stdout, not even at exit
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        raise Failure("cannot write the report to stdout: %s" % (getattr(e, "strerror", None) or e))


def report(prog, error):
    """Prints a Failure as one line; returns the exit status (2 for a usage error)."""
    sys.stderr.write("%s: %s\n" % (prog, error))
    return 2 if isinstance(error, UsageError) else 1


class _Terminated(BaseException):
    pass


_held = {"depth": 0, "pending": False, "running": False, "prog": "kerf"}


def _terminate(signum, frame):
    if not _held["running"]:
        # before the command runs (while Python loads the tool) there is nothing to clean up
        os.write(2, ("%s: interrupted\n" % _held["prog"]).encode())
        os._exit(130)
    if _held["depth"]:
        _held["pending"] = True     # raised when the section that holds it ends
        return
    raise _Terminated()


def install_handlers(prog):
    """SIGINT and SIGTERM end the program with "PROG: interrupted" and status 130, from now on:
    the first thing a tool does."""
    _held["prog"] = prog
    try:
        signal.signal(signal.SIGTERM, _terminate)
        signal.signal(signal.SIGINT, _terminate)
    except (ValueError, OSError):
        pass


@contextlib.contextmanager
def held_signals():
    """A section that an interrupt (SIGINT, SIGTERM) does not break into: one that comes meanwhile
    is raised when the section ends, so that what the section started (a Pd) is known to the
    code that cleans up after it. Only the main thread, which receives the signals, holds them;
    in another thread the section is plain (the main thread stops what it runs: pd.stop_all)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _held["depth"] += 1
    try:
        yield
    finally:
        _held["depth"] -= 1
        if not _held["depth"] and _held["pending"]:
            _held["pending"] = False
            raise _Terminated()


def remove_folder(path):
    """Removes a temporary folder; an interrupt meanwhile waits until it is gone."""
    with held_signals():
        shutil.rmtree(path, ignore_errors=True)


def run(prog, work):
    """Runs work() and turns every way it can end into one line on stderr and an exit status:
    0 done, 1 failed, 2 usage error, 130 interrupted (also by SIGTERM); never a traceback."""
    try:
        sys.stdout.reconfigure(errors="surrogateescape")   # file names print as their own bytes
    except (AttributeError, ValueError):
        pass
    install_handlers(prog)
    try:
        _held["running"] = True
        return work()
    except Failure as e:
        return report(prog, e)
    except (KeyboardInterrupt, _Terminated):
        sys.stderr.write("%s: interrupted\n" % prog)
        return 130
    except MemoryError:
        sys.stderr.write("%s: out of memory\n" % prog)
        return 1
    except Exception as e:   # a fault of the tool itself: still one line
        sys.stderr.write("%s: internal error: %s: %s\n" % (prog, type(e).__name__, " ".join(str(e).split())))
        return 1
    finally:
        _held["running"] = False
