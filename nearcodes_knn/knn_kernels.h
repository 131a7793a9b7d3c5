// The kernels of nearcodes_knn: a test code (or four) against a run of
// training codes, each distance compared with a candidate list's bound or
// counted by value, for each kind (kernel_choice.h) and word shape; and the
// choice of kind for a call, by the trial of its shape.
#ifndef KNN_KERNELS_H
#define KNN_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "../distance/code_words.h"
#include "candidate_lists.h"

// ---- the record -----------------------------------------------------------------

// One pass of a kernel: a test code against a run of training codes.
struct scan_args {
    const uint8_t *query;
    const uint8_t *codes;   // the run's first training code
    int64_t first_column;   // its 0-based column
    int64_t columns;
    const code_layout *layout;
};

using scan_kernel = void (*)(const scan_args &args, candidate_list *list);
// The same codes against pass_queries test codes at once (args.query unused).
constexpr int pass_queries = 4;
using scan_four_kernel = void (*)(const scan_args &args, const uint8_t *const *queries,
                                  candidate_list *const *lists);
// Counting: each distance into distances[j], counted in histogram.
using count_kernel = void (*)(const scan_args &args, uint32_t *distances, uint32_t *histogram);

struct knn_call;

// ---- operations -----------------------------------------------------------------

// The call's kernels (call.plan.scan, scan_four, count), of the kind its
// shape's trial kept, the trial being run now if the call has its pairs.
void choose_kernels(knn_call &call);

// What a pair of codes of `bytes` bytes takes the kind kept; 0 before the
// shape's trial.
double kernel_ns_per_pair(size_t bytes);

#endif  // KNN_KERNELS_H
