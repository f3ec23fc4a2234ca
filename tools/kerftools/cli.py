"""The entry points of the tools: kerfslice (with its subcommand tune) and kerfpiece.

The interrupt handlers go in first, before the tools' modules (and numpy) are loaded, so that an
interrupt at any moment ends with one line and status 130."""

import _signal
import os
import sys


def _early(signum, frame):
    # nothing has started yet that would need cleaning up
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "kerf"
    if sys.argv[1:2] == ["tune"]:
        name += " tune"
    os.write(2, ("%s: interrupted\n" % name).encode())
    os._exit(130)


_signal.signal(_signal.SIGINT, _early)
_signal.signal(_signal.SIGTERM, _early)

from . import options  # noqa: E402  (the handlers first)


def kerfslice(argv=None):
    """kerfslice FILE_OR_FOLDER ... , or kerfslice tune TAKE ... (a file named tune is ./tune)."""
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["tune"]:
        def work():
            with options.held_signals():    # an interrupt meanwhile comes once the modules are in
                from . import audio, tune
            audio.require()
            return tune.tune_file(tune.parse_args(argv[1:]))
        return options.run("kerfslice tune", work)

    def work():
        with options.held_signals():
            from . import audio, slicer
        audio.require()
        return slicer.slice_files(slicer.parse_args(argv))
    return options.run("kerfslice", work)


def kerfpiece(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    options.install_handlers("kerfpiece")

    def work():
        with options.held_signals():
            from . import audio, piece
        audio.require()
        return piece.make_piece(piece.parse_args(argv))
    return options.run("kerfpiece", work)


def kerfsound(argv=None):
    options.install_handlers("kerfsound.py")
    from . import sound
    return sound.main(argv)
