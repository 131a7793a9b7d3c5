#!/bin/bash
# Plots query time against the number of training codes, for nearcodes and
# its peers, from the output of bench_all (the nearcodes(test) table), with
# the batches of 10^5 unseen columns at T threads as single points at their N:
#   build-bench/bench/bench_all | tee bench.log
#   bench/plot_query.sh bench.log [bench/query_time.png]
set -euo pipefail

log=${1:?usage: plot_query.sh BENCH_LOG [PNG]}
png=${2:-$(dirname "$0")/query_time.png}
contenders="nearcodes plain-walk slot-loads faiss-hash faiss-multihash bitgap-scan"
# Drawn solid; the slot-loads floor is drawn dashed.
solid="nearcodes plain-walk faiss-hash faiss-multihash bitgap-scan"
# Points: the batches of 10^5 unseen columns on T threads (N = 10^6 only).
threaded="threaded-nearcodes threaded-faiss-hash threaded-faiss-multihash"
# Their colours: those of the same contenders' lines (the places in $solid).
threaded_colours="1 3 4"
panels_m="4 4 4 8 8"
panels_r="1 2 3 1 2"

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# Rows of the query table: M N r contender us/query ...
awk -v dir="$data" '
    # The uniform sets only: the clustered and first-query tables follow it.
    /^== nearcodes\(test\): / { inside = 1; next }
    /^(==|\(|ratio )/       { inside = 0 }
    inside && $1 ~ /^[0-9]+$/ && NF >= 5 {
        print $2, $5 > (dir "/m" $1 "_r" $3 "_" $4 ".dat")
    }
    # Rows of the threaded table: M N r batch contender threads us/query ...
    /^== nearcodes\(test\), batches of unseen columns/ { threaded = 1; next }
    /^(==|\(|ratio )/ { threaded = 0 }
    threaded && $1 ~ /^[0-9]+$/ && $4 == 100000 && $6 > 1 {
        print $2, $7 > (dir "/m" $1 "_r" $3 "_threaded-" $5 ".dat")
        threads = $6
    }
    END { if (threads) print threads > (dir "/threads") }' "$log"

set -- $panels_r
for m in $panels_m; do
    for c in $contenders $threaded; do touch "$data/m${m}_r$1_$c.dat"; done
    shift
done
threads=$(cat "$data/threads" 2>/dev/null || echo T)
if [[ -z $(cat "$data"/*.dat) ]]; then
    echo "plot_query.sh: no nearcodes(test) table in $log" >&2
    exit 1
fi

# Most panels have no threaded figure, and their point files stay empty.
gnuplot 2> >(grep -v 'Skipping data file with no valid points' >&2) <<EOF
set terminal pngcairo size 1500,900 font ",10"
set output "$png"
set multiplot layout 2,3 title "nearcodes(test): microseconds per query against N, 2000 queries a batch, one thread (slot-loads: the look-ups' slot loads alone; points: 10^5 unseen columns a batch on $threads threads)"
set logscale xy
set format x "10^{%L}"
set xlabel "N (training codes)"
set ylabel "us per query"
set key top left font ",9"
set grid
ms = "$panels_m"
rs = "$panels_r"
do for [i = 1:words(ms)] {
    m = word(ms, i)
    r = word(rs, i)
    set title sprintf("M = %s bytes, radius %s", m, r)
    plot for [c in "$solid"] sprintf("$data/m%s_r%s_%s.dat", m, r, c) \
             using 1:2 with linespoints lw 2 pt 7 title c, \
         sprintf("$data/m%s_r%s_slot-loads.dat", m, r) \
             using 1:2 with linespoints lw 2 pt 6 dt 2 lc rgb "gray40" title "slot-loads", \
         for [k = 1:words("$threaded")] sprintf("$data/m%s_r%s_%s.dat", m, r, word("$threaded", k)) \
             using 1:2 with points ps 2 pt 9 lc word("$threaded_colours", k) + 0 \
             title sprintf("%s, $threads threads", word("$threaded", k)[10:])
}
unset multiplot
EOF
echo "wrote $png"
