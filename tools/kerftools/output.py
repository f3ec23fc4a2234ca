"""Writing outputs safely.

Outputs are regular files only. Each is written beside its destination under a hidden temporary
name and renamed over it when everything has been written, so a file is either the old one or the
complete new one. A symlink at the path is followed and its target replaced the same way. A folder,
device, FIFO or socket at the path is refused, as is the input file itself (also through a link),
before any work is done. On failure every temporary is removed and nothing new is left behind.

A folder of segments (`--out DIR`) holds only the current run's segments afterwards: the files of
an earlier run that match the tool's own naming pattern (STEM-NNN.wav) are removed once the new
ones are in place; nothing else in the folder is touched.
"""

import os
import re
import shutil
import stat
import tempfile

from . import Failure, UsageError
from . import show
from .options import held_signals


def identity(path):
    """What makes a file the same file (device and inode), or None when there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


class Target:
    """An output file: the path the user gave, and the file it names once links are followed."""

    def __init__(self, path, real, mode):
        self.path, self.real, self.mode = path, real, mode


def check_file(path, inputs, option):
    """Checks that `path` can take an output file; returns its Target. inputs: identities of the
    files the run reads, which must not be written."""
    if path == "-":
        raise UsageError("%s -: writing to stdout is not offered (write ./- for a file named -)" % option)
    name = show(path)
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise Failure("cannot write %s: %s" % (name, e.strerror or e))
    if st is not None:
        if not stat.S_ISREG(st.st_mode):
            raise Failure("cannot write %s: it is %s (outputs are regular files only)"
                          % (name, _kind(st.st_mode)))
        if (st.st_dev, st.st_ino) in inputs:
            raise Failure("cannot write %s: it is the input file" % name)
    parent = os.path.dirname(real)
    if not os.path.isdir(parent):
        shown = os.path.dirname(os.path.abspath(path)) if real == os.path.abspath(path) else parent
        raise Failure("cannot write %s: %s is not an existing folder" % (name, show(shown)))
    if not os.access(parent, os.W_OK | os.X_OK):
        raise Failure("cannot write %s: permission denied" % name)
    return Target(path, real, None if st is None else stat.S_IMODE(st.st_mode))


SEGMENT_EXTENSIONS = ("wav", "aiff", "aifc", "flac", "ogg", "mp3", "caf", "w64", "au")


def segment_pattern(stem):
    """The names that a run on an input with this stem gives its segments: STEM-001.wav ...
    (or another sound file extension the tools write)."""
    return re.compile(re.escape(stem) + r"-[0-9]{3,}\.(?:%s)\Z" % "|".join(SEGMENT_EXTENSIONS), re.DOTALL)


def check_folder(path, inputs, pattern):
    """Checks that `path` can take a folder of segments (an existing folder, or a new one in an
    existing folder), and that no file of an earlier run there is the input."""
    name = show(path)
    if os.path.exists(path):
        if not os.path.isdir(path):
            raise Failure("cannot write segments to %s: not a folder" % name)
        if not os.access(path, os.W_OK | os.X_OK):
            raise Failure("cannot write segments to %s: permission denied" % name)
        for entry in _entries(path, pattern):
            if identity(os.path.join(path, entry)) in inputs:
                raise Failure("cannot write segments to %s: %s there is the input file"
                              % (name, show(entry)))
    else:
        parent = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(parent):
            raise Failure("cannot create %s: %s is not an existing folder" % (name, show(parent)))
        if not os.access(parent, os.W_OK | os.X_OK):
            raise Failure("cannot create %s: permission denied" % name)


def _entries(folder, pattern):
    try:
        return sorted(e for e in os.listdir(folder) if pattern.match(e))
    except OSError as e:
        raise Failure("cannot read %s: %s" % (show(folder), e.strerror or e))


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Outputs:
    """Files staged beside their destinations and moved into place together at the end."""

    def __init__(self, prog):
        self.prefix = "." + prog + "-"
        self.staged = []    # (temporary path, destination, user's path, is a folder)
        self.stale = []     # files of an earlier run, removed after the new ones are in place

    def _write(self, tmp, shown, write, mode):
        try:
            with open(tmp, "wb") as f:
                write(f)
            os.chmod(tmp, mode if mode is not None else 0o666 & ~_umask())
        except OSError as e:
            raise Failure("cannot write %s: %s" % (shown, e.strerror or e))

    def stage_file(self, target, write):
        """Writes the file of a Target (write(f) fills the open file) beside its destination."""
        parent = os.path.dirname(target.real)
        try:
            fd, tmp = tempfile.mkstemp(dir=parent, prefix=self.prefix, suffix=".part")
            os.close(fd)
        except OSError as e:
            raise Failure("cannot write %s: %s" % (show(target.path), e.strerror or e))
        self.staged.append((tmp, target.real, target.path, False))
        self._write(tmp, show(target.path), write, target.mode)

    def stage_folder(self, path, files, pattern, inputs):
        """files: (name, write) for each file the folder is to hold."""
        if os.path.isdir(path):
            names = {name for name, _ in files}
            targets = []
            for name, write in files:
                entry = os.path.join(path, name)
                try:
                    mode = os.stat(entry).st_mode
                except OSError:
                    mode = None
                if mode is not None and stat.S_ISDIR(mode):
                    raise Failure("cannot write %s: a folder of that name is in the way" % show(entry))
                targets.append((check_file(entry, inputs, "--out"), write))
            for target, write in targets:
                self.stage_file(target, write)
            self.stale += [os.path.join(path, e) for e in _entries(path, pattern) if e not in names]
            return
        parent = os.path.dirname(os.path.abspath(path))
        try:
            tmp = tempfile.mkdtemp(dir=parent, prefix=self.prefix)
        except OSError as e:
            raise Failure("cannot create %s: %s" % (show(path), e.strerror or e))
        self.staged.append((tmp, path, path, True))
        for name, write in files:
            self._write(os.path.join(tmp, name), show(os.path.join(path, name)), write, None)
        os.chmod(tmp, 0o777 & ~_umask())

    def commit(self):
        for tmp, dest, shown, folder in self.staged:
            try:
                if folder:
                    if os.path.lexists(dest):
                        raise Failure("cannot create %s: something of that name appeared meanwhile"
                                      % show(shown))
                    os.rename(tmp, dest)
                else:
                    os.replace(tmp, dest)
            except OSError as e:
                raise Failure("cannot write %s: %s" % (show(shown), e.strerror or e))
        self.staged = []
        for path in self.stale:
            try:
                mode = os.lstat(path).st_mode
                if stat.S_ISREG(mode) or stat.S_ISLNK(mode):    # a link goes, not what it names
                    os.unlink(path)
            except FileNotFoundError:
                pass
            except OSError as e:
                raise Failure("cannot remove %s (of an earlier run): %s" % (show(path), e.strerror or e))
        self.stale = []

    def discard(self):
        with held_signals():     # an interrupt meanwhile waits until every temporary is gone
            self._discard()

    def _discard(self):
        for tmp, _, _, folder in self.staged:
            if folder:
                shutil.rmtree(tmp, ignore_errors=True)
            else:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
        self.staged = []
        self.stale = []
