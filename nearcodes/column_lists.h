// The column lists: every chain's 1-based training columns, newest first,
// in one contiguous run, so that a query copies a long chain with one
// sequential read instead of following its next pointers, one dependent
// cache miss an entry.
//
// The runs lie in the order of their chains' heads in the node pool, so one
// array indexed by pool index finds a run and its end: entry i holds where
// the run of the first head at or after node i starts.  A head's run ends
// where the entry after it points; the last node is always a head (nothing
// newer can point at it) and its run ends at the last column.  Together 8
// bytes a training code.
//
// The block comes from the extension, which allocates it from the host;
// nothing here allocates, frees or raises an error.
#ifndef COLUMN_LISTS_H
#define COLUMN_LISTS_H

#include <cstddef>
#include <cstdint>

#include "training_table.h"

struct column_lists {
    int32_t *columns;       // num_train entries: each run the chain's columns, 1-based
    uint32_t *run_starts;   // num_train entries, by pool index
    int64_t num_train;
    bool filled;            // false: the chains are listed node by node
    int64_t longest;        // the longest run, 0 when not filled
};

// Bytes of the block for num_train training codes.
size_t column_lists_bytes(int64_t num_train);

// Points the arrays into block (zero-filled, column_lists_bytes); not yet
// filled.
void column_lists_bind(column_lists *lists, void *block, int64_t num_train);

// Writes every chain of the built pool into its run.
void column_lists_fill(column_lists *lists, const ns *nodes);

// The number of columns of chain (never null).
int64_t column_lists_length(const column_lists *lists, const ns *nodes, const ns *chain);

// Writes the 1-based columns of chain, newest first, into out[0 ...], at
// most max (at least 1) of them; returns how many.  chain is never null:
// this is the listing of a found key.
int32_t column_lists_copy(const column_lists *lists, const ns *nodes, const ns *chain,
                          int32_t *out, int32_t max);

// The same for the chain headed by pool node `head`, known to have more
// than one node: its run, or node by node when the lists are not filled.
int32_t column_lists_copy_run(const column_lists *lists, const ns *nodes, int64_t head,
                              int32_t *out, int32_t max);

#endif  // COLUMN_LISTS_H
