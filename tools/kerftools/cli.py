"""The entry points of the tools: kerfslice (with its subcommand tune) and kerfpiece.

The interrupt handlers go in first, before the tools' modules (and numpy) are loaded, so that an
interrupt at any moment ends with one line and status 130."""

import sys

from . import options

options.install_handlers("kerfslice")


def kerfslice(argv=None):
    """kerfslice FILE_OR_FOLDER ... , or kerfslice tune TAKE ... (a file named tune is ./tune)."""
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["tune"]:
        def work():
            from . import audio, tune
            audio.require()
            return tune.tune_file(tune.parse_args(argv[1:]))
        return options.run("kerfslice tune", work)

    def work():
        from . import audio, slicer
        audio.require()
        return slicer.slice_files(slicer.parse_args(argv))
    return options.run("kerfslice", work)


def kerfpiece(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    options.install_handlers("kerfpiece")

    def work():
        from . import audio, piece
        audio.require()
        return piece.make_piece(piece.parse_args(argv))
    return options.run("kerfpiece", work)


def kerfsound(argv=None):
    options.install_handlers("kerfsound.py")
    from . import sound
    return sound.main(argv)
