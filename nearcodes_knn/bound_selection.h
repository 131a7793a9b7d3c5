// Bound selection: each test code keeps a candidate list and the largest
// distance a new code may have, which falls as the list fills with near
// codes.  Over tiles of test codes when there are many, over runs of
// training columns on every worker when few.
#ifndef BOUND_SELECTION_H
#define BOUND_SELECTION_H

#include <cstdint>

#include "knn_call.h"

// The runs of training columns that select_over_runs hands out.
int64_t train_runs(const knn_call &call);

// Every test code answered, a tile of plan.tile_queries test codes at a
// time, on `threads` workers, each with lists_per_worker = tile_queries
// lists of its own (list_space).
void select_over_tiles(knn_call &call, int32_t threads);

// Every test code answered by every one of `threads` workers over the runs
// of training columns it takes, with lists_per_worker = num_test lists of
// its own (list_space), then the workers' lists merged.
void select_over_runs(knn_call &call, int32_t threads);

#endif  // BOUND_SELECTION_H
