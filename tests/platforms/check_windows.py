"""Each Windows plug-in binary of a package folder (NAME~.dll for Pd with 32-bit floats,
NAME~.windows-amd64-64.dll for Pd with 64-bit floats) exports exactly its setup function, imports
from no DLL but the Pd it is for (pd.dll, pd64.dll) and the system's KERNEL32.dll and msvcrt.dll
(the C++ and GCC runtimes are linked in: Pd for Windows ships neither), and imports nothing that
only some Pd versions export (cos_table, signal_setmultiout: those are looked up while it runs).

    check_windows.py FOLDER [OBJDUMP]
"""
import os
import re
import subprocess
import sys

SETUPS = {"kerfgrab~": "kerfgrab_tilde_setup", "kerfvoice~": "kerfvoice_tilde_setup"}
SYSTEM = {"KERNEL32.dll", "msvcrt.dll"}
OPTIONAL = {"cos_table", "signal_setmultiout"}


def imports_and_exports(objdump, path):
    """({dll: [names]}, [exported names]) from `objdump -p`."""
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    imports, exports, dll, section = {}, [], None, None
    for line in out.splitlines():
        m = re.match(r"^\s*DLL Name: (\S+)$", line)
        if m:
            dll = m.group(1)
            imports[dll] = []
            continue
        if line.startswith("The Export Tables"):
            section, dll = "exports", None
        m = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if dll and m:
            imports[dll].append(m.group(1))
        m = re.match(r"^\s+\[\s*\d+\] (\S+)$", line)
        if section == "exports" and m:
            exports.append(m.group(1))
    return imports, exports


def main(folder, objdump="x86_64-w64-mingw32-objdump"):
    failures = []
    binaries = sorted(f for f in os.listdir(folder) if f.endswith(".dll"))
    for cls in SETUPS:
        if not any(f.split(".")[0] == cls for f in binaries):
            failures.append("%s: not built" % cls)
    for name in binaries:
        setup = SETUPS.get(name.split(".")[0])
        if setup is None:
            failures.append("%s: not a kerf plug-in" % name)
            continue
        pd = "pd64.dll" if name.endswith("-64.dll") else "pd.dll"
        imports, exports = imports_and_exports(objdump, os.path.join(folder, name))
        if exports != [setup]:
            failures.append("%s: exports %s, expected only %s" % (name, exports, setup))
        if set(imports) != SYSTEM | {pd}:
            failures.append("%s: imports from %s, expected %s" % (name, sorted(imports), sorted(SYSTEM | {pd})))
        optional = OPTIONAL & set(imports.get(pd, []))
        if optional:
            failures.append("%s: imports %s from %s" % (name, sorted(optional), pd))
        if not imports.get(pd):
            failures.append("%s: imports nothing from %s" % (name, pd))
    for f in failures:
        print(f)
    print("ok" if not failures else "%d problem(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
