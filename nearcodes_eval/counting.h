// The distance kernels and the two passes over the training codes: pass
// one counts the codes and the relevant codes at each distance, pass two
// ('stable') gives each relevant code its rank from those counts.
#ifndef EVAL_COUNTING_H
#define EVAL_COUNTING_H

#include "../distance/kernel_choice.h"
#include "eval_call.h"

// The kernel of a kind for a word shape (kernel_choice.h); null where the
// kind has none.
distance_kernel distance_kernel_for(int kind, int shape);
// Which kinds have a kernel for the shape.
void distance_kernels_present(int shape, bool has_kernel[kernel_kinds]);

// Pass one's tally kernels for the call's form and code shape, when the
// kind of kernel kept for the shape counts with popcnt; else none.
void choose_tally_kernels(eval_plan *plan, int kind, int shape);

// How pass two ranks a test code's places, for the CPU.
void choose_place_ranks(eval_plan *plan);

// A test code's counts emptied, for pass one.
void clear_counts(const eval_plan &plan, query_counts *counts);

// Pass one of the tile's test codes first .. first + count - 1 (slots 0 on)
// over every training code.
void count_tile(const eval_plan &plan, worker_scratch *scratch, int64_t first, int64_t count);

// Pass two of the same tile, after open_ranks of each slot.
void rank_tile(const eval_plan &plan, worker_scratch *scratch, int64_t first, int64_t count);

// Pass one and pass two of test code q over training codes first .. last - 1
// (a run), into the run's own counts; the worker's scratch holds q's
// labels in slot 0 (prepare_test_codes).
void count_run(const eval_plan &plan, worker_scratch *scratch, int64_t q, int64_t first,
               int64_t last, query_counts *run);
void rank_run(const eval_plan &plan, worker_scratch *scratch, int64_t q, int64_t first,
              int64_t last, query_counts *run);

// Before pass two: each run's first rank and relevant rank at each distance
// from the counts of every run (one run for a test code counted whole):
// the codes at a smaller distance, and those at the same distance in an
// earlier run, come before.  totals gets the counts of all runs.
void open_ranks(const eval_plan &plan, query_counts *runs, int64_t num_runs,
                query_counts *totals);

#endif  // EVAL_COUNTING_H
