"""The command-line tools as a Python package: `pip install ./tools` into a virtual environment
that sees the system's numpy and soundfile installs the commands kerfslice, kerfpiece and
kerfsound, which then run from anywhere; the package's version is kerf's; its modules load in
their layers (tune without the slicer, no module importing one of a later layer).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from pdrun import PKG, ROOT
from test_install import project_version

TOOLS = os.path.join(ROOT, "tools")
HAS_VENV = subprocess.run([sys.executable, "-c", "import venv, ensurepip"], capture_output=True).returncode == 0
# the layers, each module importing only from those before it (and from the package itself)
LAYERS = ["defaults", "audio", "cues", "patch", "options", "pd", "output", "segments", "svg", "analysis", "slicer", "reference",
          "tune", "piece", "sound", "cli"]


class Package(unittest.TestCase):
    def test_version_is_the_projects(self):
        sys.path.insert(0, TOOLS)
        try:
            import kerftools
        finally:
            sys.path.remove(TOOLS)
        self.assertEqual(kerftools.__version__, project_version())

    def test_modules_follow_their_layers(self):
        for i, name in enumerate(LAYERS):
            with self.subTest(name):
                code = ("import sys; sys.path.insert(0, %r); import kerftools.%s; "
                        "print(' '.join(m for m in sys.modules if m.startswith('kerftools.')))" % (TOOLS, name))
                done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                loaded = {m.split(".", 1)[1] for m in done.stdout.split()}
                later = loaded & set(LAYERS[i + 1:])
                self.assertEqual(later, set(), "%s imports a module of a later layer" % name)
        self.assertEqual(sorted(LAYERS), sorted(f[:-3] for f in os.listdir(os.path.join(TOOLS, "kerftools"))
                                                if f.endswith(".py") and f != "__init__.py"))

    @unittest.skipUnless(HAS_VENV, "python3-venv is not installed")
    def test_pip_installs_the_commands(self):
        with tempfile.TemporaryDirectory(prefix="kerf-pip-") as tmp:
            src = os.path.join(tmp, "src")
            shutil.copytree(TOOLS, src, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
            env_dir = os.path.join(tmp, "env")
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir], check=True,
                           capture_output=True)
            pip = subprocess.run([os.path.join(env_dir, "bin", "pip"), "install", "--no-build-isolation",
                                  "--no-index", src], capture_output=True, text=True, timeout=300)
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            work = os.path.join(tmp, "work")
            os.mkdir(work)
            wav = os.path.join(work, "example.wav")
            subprocess.run([os.path.join(env_dir, "bin", "kerfsound"), wav], check=True, timeout=120)
            env = dict(os.environ, KERF_PD_PATH=PKG)
            done = subprocess.run([os.path.join(env_dir, "bin", "kerfslice"), wav, "--format", "csv"],
                                  capture_output=True, text=True, cwd=work, env=env, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            # the example's eight hits (tools/kerftools/sound.py), in 8 segments
            self.assertEqual(len(done.stdout.splitlines()), 1 + 8, done.stdout)
            helped = subprocess.run([os.path.join(env_dir, "bin", "kerfpiece"), "--help"], capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(helped.returncode, 0, helped.stderr)
            self.assertIn("usage: kerfpiece", helped.stdout)


if __name__ == "__main__":
    unittest.main()
