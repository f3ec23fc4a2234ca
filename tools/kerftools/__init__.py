"""kerf's command-line tools as one package: kerfslice (the recorder on sound files) and kerfpiece
(a piece made from a sound file by the recorder and the player), both run in a headless Pd.

Its modules in layers, each importing only from those above it:

    defaults  the objects' defaults, floors and limits (defaults.json, written by the build)
    audio     sound files through libsndfile, samples as numpy arrays
    cues      RIFF chunks: cue points and their labels in a WAV file
    patch     Pd patch text, with checked connections and the chains the tools share
    options   the command-line options the tools share (argparse parents), running a command
    pd        finding Pd and the plug-ins, running patches (several at once), the copy Pd streams
    output    writing outputs safely: regular files only, replaced atomically
    segments  the recorder's reports mapped to segments of the input
    svg       kerfslice's picture
    analysis  kerfslice's analysis: files sliced by kerfgrab~ in a headless Pd, many in one run
    slicer    kerfslice: the files found, what it writes and prints
    tune      kerfslice tune
    piece     kerfpiece
    sound     kerf's example sound
    cli       the entry points: kerfslice (and its subcommand tune), kerfpiece, kerfsound
"""


from .defaults import ALL as _objects

__version__ = _objects["version"]   # kerf's version: CMakeLists.txt's project(), through defaults.json


class Failure(Exception):
    """A problem to report to the user as one line (exit status 1)."""


class UsageError(Failure):
    """A command line that cannot be run as given (exit status 2)."""


def show(path):
    """A path as it can be printed in a message, whatever bytes its name holds."""
    return path.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
