#!/usr/bin/env bash
# Runs a kerf fuzz target for the CTest tests (tests/fuzz/CMakeLists.txt).
#
#   run_fuzzer.sh replay FUZZER CORPUS                every input of the corpus once
#   run_fuzzer.sh smoke FUZZER CORPUS SCRATCH RUNS    RUNS mutations from seed 1; new inputs go to
#                                                     SCRATCH/new, a crash to SCRATCH/crash-*
set -euo pipefail
what=$1 fuzzer=$2 corpus=$3
common=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1)
case "$what" in
  replay)
    shopt -s nullglob
    inputs=("$corpus"/*)
    [ ${#inputs[@]} -gt 0 ] || { echo "no inputs in $corpus" >&2; exit 1; }
    exec "$fuzzer" "${common[@]}" "${inputs[@]}"
    ;;
  smoke)
    scratch=$4 runs=$5
    rm -rf "$scratch"
    mkdir -p "$scratch/new"
    status=0
    "$fuzzer" "${common[@]}" -seed=1 -runs="$runs" -max_total_time=240 -artifact_prefix="$scratch/" \
      "$scratch/new" "$corpus" || status=$?
    for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      [ -e "$f" ] && echo "finding: $f (reproduce: $fuzzer $f)" >&2
    done
    exit $status
    ;;
  *) echo "usage: run_fuzzer.sh replay|smoke FUZZER CORPUS [SCRATCH RUNS]" >&2; exit 2 ;;
esac
