#!/bin/bash
# Runs the fuzz targets at once, each from a fresh scratch corpus (new inputs
# go there; the seed corpus in fuzz/corpus is only read), and prints each
# one's executions, time and findings.  Exits non-zero on any finding.
#   run_fuzz.sh BUILD_DIR TARGET=OPTION...
# one TARGET=OPTION a target (fuzz/fuzz_TARGET.cpp, seeds in fuzz/corpus/TARGET), e.g.
#   run_fuzz.sh build-fuzz bitgap=-max_total_time=600 nearcodes=-max_total_time=600
set -uo pipefail
build=$1
shift
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
targets=()
declare -A option
for arg in "$@"; do
    t=${arg%%=*}
    targets+=("$t")
    option[$t]=${arg#*=}
done

declare -A pid
for t in "${targets[@]}"; do
    work=$build/fuzz-run/$t
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/findings"
    "$build/fuzz/fuzz_$t" "${option[$t]}" -print_final_stats=1 \
        -artifact_prefix="$work/findings/" "$work/corpus" "$seeds/$t" >"$work/log" 2>&1 &
    pid[$t]=$!
done

status=0
for t in "${targets[@]}"; do
    wait "${pid[$t]}"
    rc=$?
    work=$build/fuzz-run/$t
    executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/log")
    seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log")
    findings=$(find "$work/findings" -type f | wc -l)
    printf 'fuzz %-15s %10s executions in %4s s (%s), %d findings\n' "$t" \
        "${executions:-?}" "${seconds:-?}" "${option[$t]}" "$findings"
    if [[ $rc -ne 0 || $findings -ne 0 ]]; then
        status=1
        echo "---- $t: exit status $rc; log $work/log, inputs in $work/findings:"
        grep -E '==== |ERROR|SUMMARY|runtime error' "$work/log" | head -20
    fi
done
exit $status
