"""Each plug-in binary in the package folder (NAME~.pd_linux, NAME~.linux-CPU-64.so) exports exactly
one dynamic symbol, its setup function, and needs only libm and libc. Both plug-ins must be there in
at least one precision."""
import subprocess
import sys
from pathlib import Path

SETUPS = {"kerfgrab~": "kerfgrab_tilde_setup", "kerfvoice~": "kerfvoice_tilde_setup"}
ALLOWED_LIBS = {"libm.so.6", "libc.so.6"}


def main(folder):
    failures = []
    binaries = sorted(p for p in Path(folder).iterdir()
                      if p.name.endswith(".pd_linux") or p.name.endswith(".so"))
    for cls in SETUPS:
        if not any(p.name.split(".")[0] == cls for p in binaries):
            failures.append(f"{cls}: not built")
    for path in binaries:
        name = path.name
        setup = SETUPS.get(name.split(".")[0])
        if setup is None:
            failures.append(f"{name}: not a kerf plug-in")
            continue
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                             text=True, check=True).stdout
        symbols = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        if symbols != [setup]:
            failures.append(f"{name}: exports {symbols}, expected only {setup}")
        dyn = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                             check=True).stdout
        needed = {line.split("[")[1].split("]")[0] for line in dyn.splitlines() if "(NEEDED)" in line}
        if not needed <= ALLOWED_LIBS:
            failures.append(f"{name}: links {sorted(needed - ALLOWED_LIBS)} beyond the maths library")
    for f in failures:
        print(f)
    print("ok" if not failures else f"{len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
