"""Each plug-in exports exactly one dynamic symbol, its setup function, and needs only libm and libc."""
import subprocess
import sys
from pathlib import Path

EXPECTED = {
    "kerfgrab~.pd_linux": "kerfgrab_tilde_setup",
    "kerfvoice~.pd_linux": "kerfvoice_tilde_setup",
}
ALLOWED_LIBS = {"libm.so.6", "libc.so.6"}


def main(folder):
    failures = []
    for name, setup in EXPECTED.items():
        path = Path(folder) / name
        if not path.exists():
            failures.append(f"{name}: not built")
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
