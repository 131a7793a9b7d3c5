// A test code's candidate list: the codes that bound selection has kept so
// far, cut back to the k nearest when full and sorted for the answer.
#ifndef CANDIDATE_LISTS_H
#define CANDIDATE_LISTS_H

#include <cstdint>

// ---- constants ----------------------------------------------------------------

// A list is cut and sorted by counting its distances, those below this
// many; a list that may hold larger ones (codes of 512 bytes and more,
// before the bound has fallen) is cut by selection and sorted by
// comparison instead.
constexpr int32_t list_bins = 4096;

// The spare room of a candidate list past its k codes: a list is cut back
// to k when full, so at least this many arrivals pass between two cuts.
constexpr int64_t least_spare = 64;

// ---- the record -----------------------------------------------------------------

// A test code's candidates: keys (distance << 32 | 0-based column), which
// order as the answer does, by distance then column, kept in column order
// until the answer is written.
struct candidate_list {
    uint64_t *keys;
    uint32_t *bins;  // the worker's own counters, one past the largest distance
    int64_t count;
    int64_t capacity;
    int64_t keep;    // k, or N when smaller
    int32_t bound;   // largest distance still taken; -1 once nothing can enter
};

// ---- operations -----------------------------------------------------------------

// Cuts a list of more than keep codes, in column order, back to its keep
// nearest, in column order still, and lowers its bound.
void cut_list(candidate_list *list);

// A list's codes by distance, then column.
void sort_list(candidate_list *list);

// Adds a code within the bound, cutting the list when full; the bound
// after it.  In the kernels' loops, so defined here.
inline int32_t add_candidate(candidate_list *list, int32_t distance, int64_t column)
{
    list->keys[list->count++] = (uint64_t(uint32_t(distance)) << 32) | uint64_t(column);
    if (list->count == list->capacity)
        cut_list(list);
    return list->bound;
}

#endif  // CANDIDATE_LISTS_H
