"""Installing kerf as a Pd library and packing it for Pd's package manager.

`cmake --install` into a temporary prefix must leave the package folder in a folder that Pd
searches by itself (lib/pd/extra/kerf, or lib/pd-externals/kerf for the prefix /usr/local), and the
slicer in bin/ when the tree has it; Pd loads both objects from there, by each of the names the
package's README gives for that Pd. The `dek` target must write the archive named as deken expects,
holding the folder kerf/ with exactly those files, and beside it its checksum and objects file.
"""

import hashlib

import os
import re
import stat
import subprocess
import tempfile
import unittest
import zipfile

from pdrun import (BUILD, HELP, PKG, ROOT, TIMEOUT, VERSION_LINES, binaries, deken_cpu, float_sizes,
                   loaded_from, problems, run_pd, write_patch)

BINARIES = binaries()
EXAMPLES = sorted("examples/" + f for f in os.listdir(os.path.join(ROOT, "examples")) if f.endswith(".pd"))
PACKAGE = sorted(BINARIES + [HELP, "README.md", "LICENSE", "kerf-meta.pd"] + EXAMPLES)
SLICER = os.path.join(ROOT, "tools", "kerfslice")
TOOLS = os.path.join(ROOT, "tools", "kerftools")
# the modules and the objects' numbers they read (defaults.json)
TOOL_MODULES = sorted(f for f in os.listdir(TOOLS) if f.endswith((".py", ".json"))) if os.path.isdir(TOOLS) else []


def cmake(*args, timeout=300):
    done = subprocess.run(["cmake", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    out = done.stdout.decode(errors="replace")
    if done.returncode != 0:
        raise AssertionError("cmake %s failed (%d):\n%s" % (" ".join(args), done.returncode, out))
    return out


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*kerf\s+VERSION\s+([\d.]+)", f.read())
    return m.group(1)


def files_in(folder):
    """The files under `folder`, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def loads_both(test, folder, extra=()):
    """A patch with both objects, run with -path folder: where Pd found them, and the console."""
    with tempfile.TemporaryDirectory(prefix="kerf-install-") as tmp:
        patch = write_patch(tmp, "load.pd", ["#X obj 10 10 kerfgrab~", "#X obj 10 40 kerfvoice~",
                                             "#X obj 10 70 loadbang", "#X msg 10 100 \\; pd quit",
                                             "#X connect 2 0 3 0"])
        lines = run_pd([patch], path=folder, cwd=tmp, extra=["-verbose", *extra])
    test.assertEqual(problems(lines), [])
    test.assertTrue(VERSION_LINES <= set(lines), lines)
    return lines


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
            raise AssertionError("no configured build tree at %s (set KERF_PD_PATH)" % BUILD)
        cls.tmp = tempfile.TemporaryDirectory(prefix="kerf-install-")
        cls.home = os.path.join(cls.tmp.name, "home")
        cls.prefix = os.path.join(cls.home, ".local")
        cls.log = cmake("--install", BUILD, "--prefix", cls.prefix)
        cls.kerf = os.path.join(cls.prefix, "lib", "pd", "extra", "kerf")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_package_folder_is_installed_where_pd_looks_for_externals(self):
        self.assertEqual(files_in(self.kerf), PACKAGE)
        for name in PACKAGE:
            with self.subTest(file=name):
                self.assertEqual(read(os.path.join(self.kerf, name)), read(os.path.join(PKG, name)))
        for name in BINARIES:
            mode = os.stat(os.path.join(self.kerf, name)).st_mode
            self.assertTrue(mode & stat.S_IXUSR and mode & stat.S_IROTH, oct(mode))

    def test_nothing_else_is_installed(self):
        expected = {os.path.join("lib", "pd", "extra", "kerf", n) for n in PACKAGE}
        expected |= {os.path.join("bin", "kerfslice"), os.path.join("bin", "kerfpiece")}
        expected |= {os.path.join("bin", "kerftools", m) for m in TOOL_MODULES}
        found = set()
        for folder, _, files in os.walk(self.prefix):
            found |= {os.path.relpath(os.path.join(folder, f), self.prefix) for f in files}
        self.assertEqual(found, expected)

    def test_the_slicer_is_installed_beside_the_package(self):
        installed = os.path.join(self.prefix, "bin", "kerfslice")
        if os.path.exists(SLICER):
            self.assertEqual(read(installed), read(SLICER))
            self.assertTrue(os.access(installed, os.X_OK))
        else:
            self.assertFalse(os.path.exists(installed))

    def test_the_installed_tools_run_from_their_own_package(self):
        # the launchers import kerftools from bin/, a copy of the source tree's modules, and find
        # the plug-ins in the installed package folder by themselves
        for name in TOOL_MODULES:
            self.assertEqual(read(os.path.join(self.prefix, "bin", "kerftools", name)),
                             read(os.path.join(TOOLS, name)), name)
        env = dict(os.environ)
        env.pop("KERF_PD_PATH", None)
        with tempfile.TemporaryDirectory(prefix="kerf-install-") as tmp:
            wav = os.path.join(tmp, "hit.wav")
            subprocess.run([os.path.join(ROOT, "tools", "kerfsound.py"), wav], check=True, timeout=60)
            for tool in ("kerfslice", "kerfpiece"):
                done = subprocess.run([os.path.join(self.prefix, "bin", tool), wav], env=env, cwd=tmp,
                                      capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("segment", done.stdout)
            self.assertTrue(os.path.isfile(os.path.join(tmp, "hit-piece.wav")))
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "bin", "kerftools", "__pycache__")))

    def test_pd_loads_both_objects_from_the_installed_folder(self):
        found = loaded_from(loads_both(self, self.kerf))
        self.assertEqual(sorted(found), ["kerfgrab~", "kerfvoice~"])
        self.assertTrue(all(os.path.dirname(p) == self.kerf for p in found.values()), found)

    def test_installed_into_the_users_externals_folder_a_patch_finds_it_by_name(self):
        # the prefix is HOME/.local: Pd searches HOME/.local/lib/pd/extra by itself, and a
        # library folder there is named by [declare -path kerf], [declare -stdpath kerf] or as
        # kerf/OBJECT, on every Pd
        env = dict(os.environ, HOME=self.home)
        for form in ("path", "stdpath", "prefix"):
            with self.subTest(form=form):
                lines = open_by_name(self, form, env=env)
                self.assertEqual(problems(lines), [])
                self.assertTrue(VERSION_LINES <= set(lines), lines)
                found = loaded_from(lines)
                self.assertEqual(sorted(found), ["kerfgrab~", "kerfvoice~"])
                self.assertTrue(all(os.path.dirname(p) == self.kerf for p in found.values()), found)

    def test_in_a_folder_of_the_users_paths_a_patch_finds_it_as_the_readme_says(self):
        # kerf/OBJECT is looked for in every folder Pd searches; [declare -path kerf] in the
        # folders of Pd's preferences (added here as Pd's GUI and package manager add them, with
        # "add-to-path") and the standard folders, but not in those given with -path (Pd keeps
        # them apart, for the session); [declare -stdpath kerf] only in the standard folders.
        # The same on Pd 0.53, 0.55 and 0.56.
        folder = os.path.dirname(self.kerf)
        env = dict(os.environ, HOME=os.path.join(self.tmp.name, "nohome"))
        cases = [("-path", "prefix", True), ("-path", "path", False), ("-path", "stdpath", False),
                 ("preferences", "prefix", True), ("preferences", "path", True),
                 ("preferences", "stdpath", False)]
        for given, form, found_it in cases:
            with self.subTest(given=given, form=form):
                if given == "-path":
                    lines = open_by_name(self, form, env=env, path=folder)
                else:
                    lines = open_by_name(self, form, env=env, add_to_path=folder)
                found = loaded_from(lines)
                if found_it:
                    self.assertEqual(problems(lines), [])
                    self.assertEqual(sorted(found), ["kerfgrab~", "kerfvoice~"])
                else:
                    self.assertEqual(found, {})
                    self.assertTrue(any("couldn't create" in l for l in lines), lines)

    def test_the_prefix_usr_local_installs_into_pd_externals(self):
        # Pd on Linux searches /usr/local/lib/pd-externals by itself, not /usr/local/lib/pd/extra
        # (the extra folder of a Pd installed there only)
        with tempfile.TemporaryDirectory(prefix="kerf-install-") as stage:
            env = dict(os.environ, DESTDIR=stage)
            done = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr/local"], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            kerf = os.path.join(stage, "usr", "local", "lib", "pd-externals", "kerf")
            self.assertEqual(files_in(kerf), PACKAGE)
            self.assertFalse(os.path.exists(os.path.join(stage, "usr", "local", "lib", "pd", "extra")))


def open_by_name(test, form, env, path=None, add_to_path=None):
    """The console of a patch that names kerf by `form`: "path" ([declare -path kerf]), "stdpath"
    ([declare -stdpath kerf]) or "prefix" (kerf/kerfgrab~), run with -verbose; add_to_path: a
    folder that a patch opened before it adds to the paths of Pd's preferences."""
    names = ["kerf/kerfgrab~", "kerf/kerfvoice~"] if form == "prefix" else ["kerfgrab~", "kerfvoice~"]
    declare = [] if form == "prefix" else ["#X declare -%s kerf" % form, "#X obj 10 10 declare -%s kerf" % form]
    n = len(declare) and 1
    records = declare + ["#X obj 10 40 %s" % names[0], "#X obj 10 70 %s" % names[1],
                         "#X obj 10 100 loadbang", "#X msg 10 130 \\; pd quit",
                         "#X connect %d 0 %d 0" % (n + 2, n + 3)]
    with tempfile.TemporaryDirectory(prefix="kerf-install-") as tmp:
        opens = [write_patch(tmp, form + ".pd", records)]
        if add_to_path:
            # "+" in front: the folder is encoded as Pd's dialogs send it
            opens.insert(0, write_patch(tmp, "prefs.pd", [
                "#X obj 10 10 loadbang", "#X msg 10 40 \\; pd add-to-path +%s" % add_to_path,
                "#X connect 0 0 1 0"]))
        return run_pd(opens, cwd=tmp, env=env, path=path, extra=["-verbose"])


class DekArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
            raise AssertionError("no configured build tree at %s (set KERF_PD_PATH)" % BUILD)
        platforms = "".join("(Linux-%s-%s)" % (deken_cpu(), s) for s in float_sizes())
        cls.name = "kerf[v%s]%s.dek" % (project_version(), platforms)
        cls.path = os.path.join(BUILD, cls.name)
        if os.path.exists(cls.path):
            os.remove(cls.path)
        cls.log = cmake("--build", BUILD, "--target", "dek")

    def test_the_archive_is_named_as_deken_expects(self):
        self.assertEqual(project_version(), "0.9.12")
        if float_sizes() == ["32"] and deken_cpu() == "amd64":
            self.assertEqual(self.name, "kerf[v0.9.12](Linux-amd64-32).dek")
        self.assertTrue(os.path.isfile(self.path), "missing %s\n%s" % (self.name, self.log))
        self.assertTrue(zipfile.is_zipfile(self.path))

    def test_it_holds_the_folder_kerf_with_the_package_files(self):
        with zipfile.ZipFile(self.path) as z:
            names = z.namelist()
            files = sorted(n for n in names if not n.endswith("/"))
            self.assertEqual(files, ["kerf/" + n for n in PACKAGE])
            self.assertTrue(set(names) - set(files) <= {"kerf/", "kerf/examples/"})
            for name in PACKAGE:
                with self.subTest(file=name):
                    self.assertEqual(z.read("kerf/" + name), read(os.path.join(PKG, name)))
            for name in BINARIES:
                mode = z.getinfo("kerf/" + name).external_attr >> 16
                self.assertTrue(mode & stat.S_IXUSR, oct(mode))

    def test_beside_it_its_checksum_and_its_objects_file(self):
        with open(self.path + ".sha256") as f:
            self.assertEqual(f.read(), "%s  %s\n" % (hashlib.sha256(read(self.path)).hexdigest(), self.name))
        with open(self.path + ".txt") as f:
            objects = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual([o[0] for o in objects], ["kerfgrab~", "kerfvoice~"])
        for name, description in objects:
            self.assertGreater(len(description.split()), 3, name)

    def test_pd_loads_both_objects_from_the_unpacked_archive(self):
        with tempfile.TemporaryDirectory(prefix="kerf-dek-") as tmp:
            with zipfile.ZipFile(self.path) as z:
                z.extractall(tmp)
            kerf = os.path.join(tmp, "kerf")
            for name in BINARIES:  # zipfile does not restore modes; deken's unzip does
                os.chmod(os.path.join(kerf, name), 0o755)
            found = loaded_from(loads_both(self, kerf))
            self.assertEqual(sorted(found), ["kerfgrab~", "kerfvoice~"])
            self.assertTrue(all(os.path.dirname(p) == kerf for p in found.values()), found)


if __name__ == "__main__":
    unittest.main()
