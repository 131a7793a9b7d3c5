// Counting: where k is a large share of the codes (the full ranking), every
// distance of a test code is kept, counted by value, and the columns are
// placed by a counting sort.
#ifndef COUNTING_H
#define COUNTING_H

#include <cstdint>

#include "knn_call.h"

// Each test code ranked on one of `threads` workers, each with distances,
// a histogram and bin rows of its own (count_space).
void count_each_query(knn_call &call, int32_t threads);

// Each test code in turn ranked on every one of `threads` workers, over
// plan.runs runs of training columns, each with bins of its own.
void rank_on_every_thread(knn_call &call, int32_t threads);

#endif  // COUNTING_H
