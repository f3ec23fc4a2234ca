"""The real-Pd suites on every test host: each test module in a Pd run of its own, several at a
time, then a table of the hosts with what passed and failed and how long each took.

    matrix.py HOSTS PLUGIN_DIR LOG_DIR [--jobs N] [--wine-prefixes DIR] [ROW...]

HOSTS is the list scripts/platforms writes: per line ROW, PLATFORM, PD VERSION, FLOAT SIZE,
ORIGIN, PD COMMAND, separated by tabs. Every module of tests/pd, the help patch test and the
archive test run on each host with KERF_PD, KERF_PD_PATH (PLUGIN_DIR) and KERF_PLATFORM set, and
with --wine-prefixes, KERF_WINEPREFIX: DIR/0 ... DIR/N-1, one for each of the N runs at a time; the
output of each goes to LOG_DIR/ROW/MODULE.log, the table to stdout and LOG_DIR/table.md. Exit
status 0 only if every row passed every test, none skipped.
"""

import argparse
import concurrent.futures
import glob
import os
import queue
import re
import subprocess
import sys
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = ([("pd", os.path.basename(m)[:-3]) for m in sorted(glob.glob(os.path.join(TESTS, "pd", "test_*.py")))]
           + [("package", "test_help"), ("platforms", "test_archive")])


def read_hosts(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                row, platform, version, fs, origin, command = line.rstrip("\n").split("\t")
                rows.append(dict(row=row, platform=platform, version=version, fs=fs, origin=origin,
                                 command=command))
    return rows


# Suites that skip on a Pd without multichannel signals (before 0.54), which refuses -m: there a
# skip is what the suite should do, anywhere else it is a fault of the host.
MULTICHANNEL_ONLY = {"pd/test_player_voices_multichannel"}


def expected_skips(row, res):
    """Skips of `res` (one module's counts on `row`) that the host explains."""
    version = tuple(int(p) for p in row["version"].split(".")[:2])
    return res["skipped"] if res["module"] in MULTICHANNEL_ONLY and version < (0, 54) else 0


def emulated(row):
    """Hosts under qemu run slowest, then those under wine: started first."""
    return 0 if "arm" in row["platform"] else 1 if row["platform"].startswith("windows") else 2


def run_module(row, suite, module, plugin_dir, log_dir, slots, wine_prefixes):
    slot = slots.get()
    try:
        return run_in_slot(row, suite, module, plugin_dir, log_dir, slot, wine_prefixes)
    finally:
        slots.put(slot)


def run_in_slot(row, suite, module, plugin_dir, log_dir, slot, wine_prefixes):
    env = dict(os.environ, KERF_PD=row["command"], KERF_PD_PATH=plugin_dir,
               KERF_PLATFORM=row["platform"], PYTHONDONTWRITEBYTECODE="1")
    if wine_prefixes:
        env["KERF_WINEPREFIX"] = os.path.join(wine_prefixes, str(slot))
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "unittest", "-v", module], cwd=os.path.join(TESTS, suite),
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=3600)
    seconds = time.monotonic() - start
    out = done.stdout.decode("utf-8", "replace")
    with open(os.path.join(log_dir, row["row"], module + ".log"), "w") as f:
        f.write(out)
    ran = re.search(r"^Ran (\d+) tests? in", out, re.M)
    total = int(ran.group(1)) if ran else 0
    counts = {k: int(v) for k, v in re.findall(r"(failures|errors|skipped|expected failures|"
                                               r"unexpected successes)=(\d+)", out.splitlines()[-1] if out else "")}
    failed = counts.get("failures", 0) + counts.get("errors", 0) + counts.get("unexpected successes", 0)
    skipped = counts.get("skipped", 0) + counts.get("expected failures", 0)
    if not ran or (done.returncode != 0 and failed == 0):
        failed = max(failed, 1)          # the module did not run to its end
    return dict(passed=total - failed - skipped, failed=failed, skipped=skipped, seconds=seconds,
                module=suite + "/" + module)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("hosts")
    ap.add_argument("plugin_dir")
    ap.add_argument("log_dir")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--wine-prefixes")
    ap.add_argument("rows", nargs="*")
    args = ap.parse_args()
    rows = read_hosts(args.hosts)
    if args.rows:
        unknown = set(args.rows) - {r["row"] for r in rows}
        if unknown:
            sys.exit("no such rows: %s (there are %s)" % (" ".join(sorted(unknown)),
                                                         " ".join(r["row"] for r in rows)))
        rows = [r for r in rows if r["row"] in args.rows]
    for r in rows:
        os.makedirs(os.path.join(args.log_dir, r["row"]), exist_ok=True)
    jobs = [(r, s, m) for r in sorted(rows, key=emulated) for s, m in MODULES]
    results = {r["row"]: [] for r in rows}
    slots = queue.Queue()
    for slot in range(args.jobs):
        slots.put(slot)
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_module, r, s, m, os.path.abspath(args.plugin_dir), args.log_dir, slots,
                               args.wine_prefixes): r
                   for r, s, m in jobs}
        for fut in concurrent.futures.as_completed(futures):
            r = futures[fut]
            res = fut.result()
            results[r["row"]].append(res)
            if res["failed"] or res["skipped"]:
                print("%s: %s: %d failed, %d skipped (log: %s)" % (
                    r["row"], res["module"], res["failed"], res["skipped"],
                    os.path.join(args.log_dir, r["row"], res["module"].split("/")[1] + ".log")), flush=True)
    wall = time.monotonic() - start

    head = ["platform", "Pd", "precision", "host", "passed", "failed", "skipped", "time (s)"]
    table = []
    ok = True
    for r in rows:
        res = results[r["row"]]
        passed, failed, skipped = (sum(x[k] for x in res) for k in ("passed", "failed", "skipped"))
        ok = ok and failed == 0 and skipped == sum(expected_skips(r, x) for x in res)
        table.append([r["platform"], r["version"], r["fs"] + "-bit", r["origin"], str(passed), str(failed),
                      str(skipped), "%.1f" % sum(x["seconds"] for x in res)])
    widths = [max(len(x) for x in col) for col in zip(head, *table)]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |" for line in [head] + table]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    lines.append("")
    lines.append("%d test modules per host; time: the modules' run times added up (they run %d at a "
                 "time); all rows took %.0f s." % (len(MODULES), args.jobs, wall))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(args.log_dir, "table.md"), "w") as f:
        f.write(text + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
