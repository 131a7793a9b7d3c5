// Bound selection: each test code keeps a candidate list and the largest
// distance a new code may have, which falls as the list fills with near
// codes.  Over tiles of test codes when there are many, over tiles cut into
// parts of the training codes when the tiles are fewer than the threads
// want, over runs of training columns on every worker when few.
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

// Training columns in a block that stays in a core's caches while a tile's
// test codes pass over it.
int64_t train_block_columns(const knn_call &call);

// Every test code answered, tile by tile, each tile cut into plan.tile_parts
// parts of the training codes handed out alone, on `threads` workers: each
// part has tile_queries lists of its own, each tile a count of parts done
// at 0, each test code a shared bound at the radius (list_space), and the
// worker that ends a tile's last part merges its lists.
void select_over_tile_parts(knn_call &call, int32_t threads);

// Every test code answered by every one of `threads` workers over the runs
// of training columns it takes, with lists_per_worker = num_test lists of
// its own (list_space), then the workers' lists merged.
void select_over_runs(knn_call &call, int32_t threads);

#endif  // BOUND_SELECTION_H
