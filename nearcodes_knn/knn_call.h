// The record of one nearcodes_knn call, which every worker reads: what the
// caller gave, what the plan decided, and the scratch of whichever way of
// selecting the plan took.
#ifndef KNN_CALL_H
#define KNN_CALL_H

#include <atomic>
#include <cstdint>

#include "../distance/code_words.h"
#include "candidate_lists.h"
#include "knn_kernels.h"
#include "threads.h"

// What the caller gave, and the outputs made for it; set by the entry
// point, read-only after it.
struct knn_inputs {
    const uint8_t *test;
    const uint8_t *train;
    code_layout layout;
    int64_t num_test;
    int64_t num_train;
    int64_t k;          // rows of the result
    int64_t keep;       // min(k, N): the most codes a column lists
    int32_t bound;      // min(radius, 8 M)
    int32_t *found;     // k x num_test
    double *dist;       // k x num_test, or null when not asked for
    bool with_dist;     // dist asked for
};

// What the plan decided: the kernels, and how the work is cut.
struct knn_plan {
    scan_kernel scan;
    scan_four_kernel scan_four;  // null where the kind has none
    count_kernel count;
    // Bound selection: lists_per_worker lists a worker, of list_capacity
    // keys each; tile_queries test codes a tile; workers sets of lists.
    // Tiles cut into parts of the training codes: tile_parts a tile, of
    // part_columns columns each, with lists of each part's own.
    int64_t lists_per_worker;
    int64_t list_capacity;
    int64_t counter_bins;  // a worker's counters: min(list_bins, 8 M + 2)
    int64_t tile_queries;
    int32_t workers;
    int64_t tile_parts;
    int64_t part_columns;
    // Counting: bins distances (8 M + 1); over runs of training columns,
    // runs of run_columns columns each.
    int64_t bins;
    int64_t run_columns;
    int64_t runs;
    // What the blocks of every worker may take together: what the process
    // may use less the result.  It holds the blocks of one worker at least.
    uint64_t block_room;
};

// Bound selection's scratch: each worker's lists (lists_per_worker of
// them), or each part's (tile_queries), their keys, list_capacity each, and
// each worker's counter_bins counters; over parts, each tile's parts done and
// each test code's bound as every part's list has lowered it.
struct list_scratch {
    candidate_list *lists;
    uint64_t *keys;
    uint32_t *counters;
    std::atomic<int64_t> *parts_done;
    std::atomic<int32_t> *shared_bounds;
};

// Counting's scratch: each worker's distances (num_train) and histogram
// (bins), and each worker's first row of each bin (bins + 1, cut at keep).
// Counting one test code over runs of training columns, each run has its
// own next row of each bin (runs x bins, in histograms), and bin_rows is
// the code's alone.
struct count_scratch {
    uint32_t *distances;
    uint32_t *histograms;
    int64_t *bin_rows;
};

// Everything the workers of one call read, and where each writes.
struct knn_call {
    knn_inputs in;
    knn_plan plan;
    list_scratch list_space;
    count_scratch count_space;
    // The test code that the runs of training columns count now.
    int64_t query;
    // The units of the phase that the workers run now.
    work_queue queue;
};

#endif  // KNN_CALL_H
