"""The README and the help patch state the objects' defaults, floors and limits as the headers
define them, and the tools read the same numbers: every number of kerf-defaults.json (written by
the build from the headers) is checked against the README's message tables and the sentences that
name it, against the help patch's texts and message boxes, and the tools' copy
(tools/kerftools/defaults.json) must be the same file.

    check_defaults.py DEFAULTS README HELP TOOLS_COPY"""
import json
import re
import sys
from pathlib import Path


def number(text):
    return float(text)


def table_rows(readme):
    """`NAME ARG` -> (default, floor) of every row of the message tables."""
    rows = {}
    for line in readme.splitlines():
        m = re.match(r"\|\s*`(\w+) [A-Z]+`\s*\|\s*([^|]*?)\s*\|\s*([^|]*?)\s*\|", line)
        if m:
            rows[m.group(1)] = (m.group(2), m.group(3))
    return rows


def checker(where, failures):
    """expect(what, stated, value): the number stated in `where` (None: not found) is the value."""
    def expect(what, stated, value):
        if stated is None:
            failures.append(f"{what}: not stated in the {where}")
        elif number(stated) != value:
            failures.append(f"{what}: {where} says {stated}, the headers {value:g}")
    return expect


def subpatch(patch, name):
    """The lines of the subpatch [pd NAME] of a patch's text (its own lines, and those of any
    subpatch inside it), or the empty text where there is none."""
    m = re.search(r"^#N canvas \S+ \S+ \S+ \S+ " + re.escape(name) + r" .*?^#X restore \S+ \S+ pd "
                  + re.escape(name) + ";$", patch, re.S | re.M)
    return m.group(0) if m else ""


# the recorder's settings whose default (and floor) the help patch's reference states
HELP_SETTINGS = ("attackthresh", "attackstep", "silencethresh", "timeconstant", "fluxthresh", "fluxadapt")


def check_help(defaults, help_text, failures):
    """The help patch's reference, its two detectors and its tuning subpatches, and the main
    window's stereo note."""
    expect = checker("help patch", failures)
    grab, voice = defaults["kerfgrab~"], defaults["kerfvoice~"]
    reference = subpatch(help_text, "reference")

    def described(name, pattern):
        """The number in the text beside the reference's `NAME <...> -` label."""
        m = re.search(r"#X text \S+ \S+ " + re.escape(name) + r" <[^>]+>(?: <[^>]+>)* -;\n#X text \S+ \S+ ([^;]*);",
                      reference)
        found = m and re.search(pattern, m.group(1))
        return found.group(1) if found else None

    for name in HELP_SETTINGS:
        setting = grab[name]
        if "floor" in setting:
            expect(f"kerfgrab~ {name} floor", described(name, r"at least (-?[\d.]+) \("), setting["floor"])
            expect(f"kerfgrab~ {name} default", described(name, r"\(default (-?[\d.]+)\)"), setting["default"])
        else:
            expect(f"kerfgrab~ {name} default", described(name, r"(-?[\d.]+) \w* ?by default"),
                   setting["default"])
    expect("kerfvoice~ minspeed default", described("minspeed", r"(-?[\d.]+) by default"),
           voice["minspeed"]["default"])
    expect("kerfvoice~ compensation floor", described("compensation", r"^(-?[\d.]+) \.\.\."),
           voice["compensation"]["floor"])
    expect("kerfvoice~ compensation ceiling", described("compensation", r"^\S+ \.\.\. (-?[\d.]+):"),
           voice["compensation"]["ceiling"])
    expect("kerfvoice~ compensation default", described("compensation", r"(-?[\d.]+) by default"),
           voice["compensation"]["default"])
    expect("kerfvoice~ gain floor", described("compensation", r"gain at least (-?[\d.]+)"), voice["gain_floor"])
    expect("kerfvoice~ interrupt default", described("interrupt", r"(-?\d+) ignores the pair \(default\)"),
           voice["interrupt"]["default"])
    m = re.search(r"the array used as the ring\. More names \\, up to (\d+):", reference)
    expect("most arrays (reference)", m and m.group(1), defaults["max_rings"])
    m = re.search(r"Any number of arrays works the same way \(up to (\d+)\)", subpatch(help_text, "stereo"))
    expect("most arrays (stereo)", m and m.group(1), defaults["max_rings"])

    detectors = subpatch(help_text, "two-detectors")
    for name in ("fluxthresh", "fluxadapt"):
        m = re.search(r"#X msg \S+ \S+ " + name + r" (\S+);\n#X text [^;]*\(at least (\S+)\);", detectors)
        expect(f"kerfgrab~ {name} default (two detectors)", m and m.group(1), grab[name]["default"])
        expect(f"kerfgrab~ {name} floor (two detectors)", m and m.group(2), grab[name]["floor"])

    tuning = subpatch(help_text, "tuning")
    m = re.search(r"#X msg \S+ \S+ ([^;]*?)(?:, f \d+)?;\n#X text \S+ \S+ <- the defaults;", tuning)
    sent = dict(re.findall(r"(\w+) (\S+)", m.group(1).replace(" \\,", ""))) if m else {}
    for name in HELP_SETTINGS[:4]:      # the level detector's, in the tuning's message of defaults
        expect(f"kerfgrab~ {name} default (tuning)", sent.get(name), grab[name]["default"])
    m = re.search(r"lower attackthresh \(not below (\d+)\)", tuning)
    expect("kerfgrab~ attackthresh floor (tuning)", m and m.group(1), grab["attackthresh"]["floor"])
    m = re.search(r"holds for about (\d+) ms \(1/(\d+) s\)", tuning)
    expect("kerfgrab~ hold (tuning)", m and m.group(2), grab["hold_per_second"])
    expect("kerfgrab~ hold in ms (tuning)", m and m.group(1), round(1000 / grab["hold_per_second"]))


def main(defaults_path, readme_path, help_path, copy_path):
    defaults = json.loads(Path(defaults_path).read_text())
    readme = Path(readme_path).read_text()
    failures = []
    expect = checker("README", failures)

    rows = table_rows(readme)
    for name, setting in defaults["kerfgrab~"].items():
        if not isinstance(setting, dict):
            continue
        if name not in rows:
            failures.append(f"kerfgrab~ {name}: no row in the README's message tables")
            continue
        default, floor = rows[name]
        expect(f"kerfgrab~ {name} default", default, setting["default"])
        if "floor" in setting:
            expect(f"kerfgrab~ {name} floor", floor, setting["floor"])
        elif floor != "none":
            failures.append(f"kerfgrab~ {name}: README gives a floor {floor}, the headers none")

    def sentence(pattern):
        m = re.search(pattern, readme, re.S)
        return m.group(1) if m else None

    grab, voice = defaults["kerfgrab~"], defaults["kerfvoice~"]
    expect("kerfgrab~ spectral gate", sentence(r"spectral detector's gate is (\d+) dB"), grab["fluxgate"])
    expect("kerfgrab~ hold", sentence(r"\(1/(\d+) s\)"), grab["hold_per_second"])
    expect("kerfvoice~ minspeed default", sentence(r"`minspeed F` \(default ([\d.]+)"),
           voice["minspeed"]["default"])
    expect("kerfvoice~ compensation default", sentence(r"`compensation F`\s+\(0 \.\.\. 1, default ([\d.]+)"),
           voice["compensation"]["default"])
    expect("kerfvoice~ compensation floor", sentence(r"`compensation F`\s+\(([\d.]+) \.\.\. 1"),
           voice["compensation"]["floor"])
    expect("kerfvoice~ compensation ceiling", sentence(r"`compensation F`\s+\(0 \.\.\. ([\d.]+)"),
           voice["compensation"]["ceiling"])
    expect("kerfvoice~ interrupt default", sentence(r"`interrupt F` \(default (-?\d+)"),
           voice["interrupt"]["default"])
    expect("kerfvoice~ longest tail", sentence(r"over at most (\d+) samples"), voice["tail_max"])
    expect("kerfgrab~ most segments", sentence(r"`memory N` \(0 \.\.\. (\d+)"), grab["memory"]["ceiling"])
    expect("most arrays", sentence(r"\(up to (\d+) arrays\)"), defaults["max_rings"])
    expect("kerfvoice~ most voices", sentence(r"plays up to (\d+) segments at once"), voice["max_voices"])
    expect("most arrays (bad input)", sentence(r"more than (\d+) arrays"), defaults["max_rings"])

    check_help(defaults, Path(help_path).read_text(), failures)
    if Path(copy_path).read_bytes() != Path(defaults_path).read_bytes():
        failures.append(f"{copy_path} is not what the build writes: copy {defaults_path} over it")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"README, help patch and the tools' copy agree with {defaults_path}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.rsplit("\n\n", 1)[1].strip())
    sys.exit(main(*sys.argv[1:]))
