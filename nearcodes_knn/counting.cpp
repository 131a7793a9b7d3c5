// Counting (counting.h): a test code's distances counted by value, the
// bins opened into rows and the columns placed by a counting sort, stable,
// so ties stay in column order.
#include "counting.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "threads.h"

// ---- counting each test code on one thread -----------------------------------------------

// A test code's distances counted by value, runs of them bins apart (one
// run, or one for each run of training columns), turned into the row each
// bin's next column goes to: the rows of bin d of run r follow those of
// bin d of every earlier run, which follow every earlier bin; the bins
// past the radius, and those from row keep on, are shut (their next row is
// keep).  bin_rows gets each bin's first row over all runs, cut at keep,
// and past the last bin the rows listed.
static void open_bins(const knn_call &call, uint32_t *counts, int64_t runs, int64_t *bin_rows)
{
    int64_t row = 0;
    for (int64_t d = 0; d < call.plan.bins; ++d) {
        bin_rows[d] = std::min(row, call.in.keep);
        for (int64_t r = 0; r < runs; ++r) {
            uint32_t *bin = counts + r * call.plan.bins + d;
            const int64_t in_bin = *bin;
            *bin = uint32_t(d <= call.in.bound && row < call.in.keep ? row : call.in.keep);
            if (d <= call.in.bound)
                row += in_bin;
        }
    }
    bin_rows[call.plan.bins] = std::min(row, call.in.keep);
}

// Training columns first to last - 1 of test code q, whose distances start
// at `distances`, into their rows of found, in column order; a bin takes
// columns until it is shut or full.
static void place_columns(const knn_call &call, int64_t q, const uint32_t *distances,
                          int64_t first, int64_t last, uint32_t *next_row)
{
    int32_t *found = call.in.found + q * call.in.k;
    const int64_t keep = call.in.keep;
    for (int64_t j = first; j < last; ++j) {
        const uint32_t d = distances[j - first];
        const uint32_t row = next_row[d];
        if (row < keep) {
            found[row] = int32_t(j + 1);
            next_row[d] = row + 1;
        }
    }
}

// Rows first to last - 1 of test code q's dist: each the distance of the
// bin it lies in, a bin at a time, and Inf from the last listed row on.
static void fill_distances(const knn_call &call, int64_t q, const int64_t *bin_rows,
                           int64_t first, int64_t last)
{
    double *dist = call.in.dist + q * call.in.k;
    const int64_t listed_end = std::min(last, bin_rows[call.plan.bins]);
    int64_t row = first;
    int64_t d = std::upper_bound(bin_rows, bin_rows + call.plan.bins + 1, row) - bin_rows - 1;
    for (; row < listed_end; ++d) {
        const int64_t bin_end = std::min(bin_rows[d + 1], listed_end);
        const double distance = double(d);
        for (; row < bin_end; ++row)
            dist[row] = distance;
    }
    for (; row < last; ++row)
        dist[row] = HUGE_VAL;
}

// Each test code a worker takes: every distance counted by value, then the
// bins opened, the columns placed and dist filled, on the worker alone.
static void answer_by_counting(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    uint32_t *distances = call.count_space.distances + worker * call.in.num_train;
    uint32_t *counts = call.count_space.histograms + worker * call.plan.bins;
    int64_t *bin_rows = call.count_space.bin_rows + worker * (call.plan.bins + 1);
    const size_t m = call.in.layout.bytes;
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t q = begin; q < end; ++q) {
            std::memset(counts, 0, size_t(call.plan.bins) * sizeof *counts);
            const scan_args args = {call.in.test + q * m, call.in.train, 0, call.in.num_train, &call.in.layout};
            call.plan.count(args, distances, counts);
            open_bins(call, counts, 1, bin_rows);
            place_columns(call, q, distances, 0, call.in.num_train, counts);
            if (call.in.dist != nullptr)
                fill_distances(call, q, bin_rows, 0, call.in.k);
        }
    }
}

void count_each_query(knn_call &call, int32_t threads)
{
    work_queue_init(&call.queue, call.in.num_test, 1);
    run_workers(threads, answer_by_counting, &call);
}

// ---- counting one test code on every thread --------------------------------------------

// Phase one: each run's distances, counted by value in the run's own bins.
static void count_runs(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    const size_t m = call.in.layout.bytes;
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t r = begin; r < end; ++r) {
            const int64_t first = r * call.plan.run_columns;
            const int64_t columns = std::min(call.plan.run_columns, call.in.num_train - first);
            const scan_args args = {call.in.test + call.query * m, call.in.train + first * m, first,
                                    columns, &call.in.layout};
            uint32_t *bins = call.count_space.histograms + r * call.plan.bins;
            std::memset(bins, 0, size_t(call.plan.bins) * sizeof *bins);
            call.plan.count(args, call.count_space.distances + first, bins);
        }
    }
}

// Phase two: each run's columns into their rows, in column order.
static void place_run_columns(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t r = begin; r < end; ++r) {
            const int64_t first = r * call.plan.run_columns;
            const int64_t last = std::min(first + call.plan.run_columns, call.in.num_train);
            place_columns(call, call.query, call.count_space.distances + first, first, last,
                          call.count_space.histograms + r * call.plan.bins);
        }
    }
}

// Phase three: dist, a run of rows at a time.
static void fill_run_distances(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end))
        fill_distances(call, call.query, call.count_space.bin_rows, begin * call.plan.run_columns,
                       std::min(call.in.k, end * call.plan.run_columns));
}

void rank_on_every_thread(knn_call &call, int32_t threads)
{
    for (int64_t q = 0; q < call.in.num_test; ++q) {
        call.query = q;
        work_queue_init(&call.queue, call.plan.runs, 1);
        run_workers(threads, count_runs, &call);
        open_bins(call, call.count_space.histograms, call.plan.runs, call.count_space.bin_rows);
        work_queue_init(&call.queue, call.plan.runs, 1);
        run_workers(threads, place_run_columns, &call);
        if (call.in.dist != nullptr) {
            work_queue_init(&call.queue, (call.in.k + call.plan.run_columns - 1) / call.plan.run_columns, 1);
            run_workers(threads, fill_run_distances, &call);
        }
    }
}
