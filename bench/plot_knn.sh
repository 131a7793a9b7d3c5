#!/bin/bash
# Plots the nearcodes_knn cases of a bench_all run: for each case, the call's
# time for ours (warm, and first after loading), FAISS (search or
# range_search) and the floor (xor+popcount of every pair), on a log scale:
#   build-bench/bench/bench_all knn | tee knn.log
#   bench/plot_knn.sh knn.log [bench/knn_time.png]
set -euo pipefail

log=${1:?usage: plot_knn.sh BENCH_LOG [PNG]}
png=${2:-$(dirname "$0")/knn_time.png}

data=$(mktemp)
trap 'rm -f "$data"' EXIT

# Rows of the knn table: case threads ours faiss floor ours-first faiss-first floor-first
awk '
    /^== nearcodes_knn\(test, train, k/ { inside = 1; next }
    /^== / { inside = 0 }
    inside && $1 ~ /^knn_/ && NF == 8 {
        label = $1 (($2 == 1) ? " (1 thread)" : "")
        sub(/^knn_/, "", label)
        gsub(/_/, " ", label)
        print "\"" label "\"", $3, $6, $4, $5
    }' "$log" > "$data"
if [[ ! -s $data ]]; then
    echo "plot_knn.sh: no nearcodes_knn table in $log" >&2
    exit 1
fi
threads=$(awk '/^threads [0-9]+$/ { print $2; exit }' "$log")

gnuplot <<EOF
set terminal pngcairo size 1400,700 font ",10" noenhanced
set output "$png"
set title "nearcodes_knn: ms per call by case, on ${threads:-T} threads unless marked (log scale; lower is faster)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set format y "%g"
set ylabel "ms per call"
set xtics rotate by -30 font ",9"
set key top right
set grid ytics
plot "$data" using 2:xtic(1) title "nearcodes_knn (warm, best of several)" lc rgb "#1f77b4", \
     "" using 3 title "nearcodes_knn (first call after loading, fresh codes)" lc rgb "#aec7e8", \
     "" using 4 title "FAISS IndexBinaryFlat (search; range_search for r2)" lc rgb "#d62728", \
     "" using 5 title "floor: xor+popcount of every pair" lc rgb "#7f7f7f"
EOF
echo "wrote $png"
