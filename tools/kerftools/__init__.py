"""kerf's command-line tools as one package: kerfslice (the recorder on a sound file) and kerfpiece
(a piece made from a sound file by the recorder and the player), both run in a headless Pd.

    wav       the WAV codec: header, samples in pieces, files written
    patch     Pd patch text, with checked connections
    pd        finding Pd and the plug-ins, running a patch
    options   the command-line options the tools share (argparse parents)
    output    writing outputs safely: regular files only, replaced atomically
    slicer    kerfslice
    svg       kerfslice's picture
    piece     kerfpiece
    sound     kerf's example sound
"""


class Failure(Exception):
    """A problem to report to the user as one line (exit status 1)."""


class UsageError(Failure):
    """A command line that cannot be run as given (exit status 2)."""
