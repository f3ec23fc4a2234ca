"""Writing outputs without leaving anything partial."""

import os
import shutil
import tempfile

from . import Failure


def check_out_dir(path):
    if os.path.exists(path):
        if not os.path.isdir(path):
            raise Failure("cannot write segments to %s: not a folder" % path)
        if not os.access(path, os.W_OK | os.X_OK):
            raise Failure("cannot write segments to %s: permission denied" % path)
    else:
        parent = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(parent):
            raise Failure("cannot create %s: %s is not an existing folder" % (path, parent))
        if not os.access(parent, os.W_OK | os.X_OK):
            raise Failure("cannot create %s: permission denied" % path)


def check_out_file(path):
    if os.path.isdir(path):
        raise Failure("cannot write %s: it is a folder" % path)
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise Failure("cannot write %s: %s is not an existing folder" % (path, parent))
    if not os.access(parent, os.W_OK | os.X_OK):
        raise Failure("cannot write %s: permission denied" % path)


class Outputs:
    """Files staged beside their destinations and moved into place together at the end."""

    def __init__(self, prog):
        self.prefix = "." + prog + "-"
        self.staged = []    # (temporary path, destination, is a folder)

    def stage_file(self, dest, data):
        parent = os.path.dirname(os.path.abspath(dest))
        fd, tmp = tempfile.mkstemp(dir=parent, prefix=self.prefix, suffix=".part")
        self.staged.append((tmp, dest, False))
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o666 & ~_umask())

    def stage_folder(self, dest, files):
        if os.path.isdir(dest):
            for name, _ in files:
                if os.path.isdir(os.path.join(dest, name)):
                    raise Failure("cannot write %s: a folder of that name is in the way"
                                  % os.path.join(dest, name))
            for name, data in files:
                self.stage_file(os.path.join(dest, name), data)
            return
        parent = os.path.dirname(os.path.abspath(dest))
        tmp = tempfile.mkdtemp(dir=parent, prefix=self.prefix)
        self.staged.append((tmp, dest, True))
        for name, data in files:
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(tmp, name), 0o666 & ~_umask())
        os.chmod(tmp, 0o777 & ~_umask())

    def commit(self):
        for tmp, dest, folder in self.staged:
            if folder:
                os.rename(tmp, dest)
            else:
                os.replace(tmp, dest)
        self.staged = []

    def discard(self):
        for tmp, _, folder in self.staged:
            if folder:
                shutil.rmtree(tmp, ignore_errors=True)
            else:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
        self.staged = []


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


