"""The README states the objects' defaults, floors and limits as the headers define them: every
number of kerf-defaults.json (written by the build from the headers) is checked against the
README's message tables and the sentences that name it."""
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


def main(defaults_path, readme_path):
    defaults = json.loads(Path(defaults_path).read_text())
    readme = Path(readme_path).read_text()
    failures = []

    def expect(what, stated, value):
        if stated is None:
            failures.append(f"{what}: not stated in the README")
        elif number(stated) != value:
            failures.append(f"{what}: README says {stated}, the headers {value:g}")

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

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"README agrees with {defaults_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
