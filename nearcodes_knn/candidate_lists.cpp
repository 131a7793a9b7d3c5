// Cutting and sorting a candidate list (candidate_lists.h): by counting its
// distances while they are few, by selection and comparison otherwise.
#include "candidate_lists.h"

#include <algorithm>
#include <cstring>

static bool column_order(uint64_t a, uint64_t b)
{
    return uint32_t(a) < uint32_t(b);
}

// Cuts a list of more than keep codes, in column order, back to its keep
// nearest, in column order still; what is left bounds the codes still to
// come, which have higher columns and so lose ties.  A list holds no
// distance above bound + 1 (the distance at which the last cut ended).
__attribute__((noinline)) void cut_list(candidate_list *list)
{
    uint64_t *keys = list->keys;
    const int64_t count = list->count;
    const int64_t keep = list->keep;
    int32_t last = 0;
    if (list->bound + 1 < list_bins) {
        uint32_t *bins = list->bins;
        std::memset(bins, 0, size_t(list->bound + 2) * sizeof *bins);
        for (int64_t i = 0; i < count; ++i)
            ++bins[keys[i] >> 32];
        int64_t below = 0;
        while (below + bins[last] < keep)
            below += bins[last++];
        int64_t at_last = keep - below;
        int64_t kept = 0;
        for (int64_t i = 0; i < count; ++i) {
            const int32_t d = int32_t(keys[i] >> 32);
            if (d < last || (d == last && at_last-- > 0))
                keys[kept++] = keys[i];
        }
    } else {
        std::nth_element(keys, keys + keep - 1, keys + count);
        last = int32_t(keys[keep - 1] >> 32);
        std::sort(keys, keys + keep, column_order);
    }
    list->count = keep;
    list->bound = last - 1;
}

// A list's codes by distance, then column: counted by distance into the
// room past them (a list has room for twice keep), or compared where
// distances may be large.
void sort_list(candidate_list *list)
{
    if (list->count > list->keep)
        cut_list(list);
    uint64_t *keys = list->keys;
    const int64_t count = list->count;
    uint32_t top = 0;
    for (int64_t i = 0; i < count; ++i)
        top = std::max(top, uint32_t(keys[i] >> 32));
    if (top >= uint32_t(list_bins)) {
        std::sort(keys, keys + count);
        return;
    }
    uint32_t *bins = list->bins;
    std::memset(bins, 0, size_t(top + 1) * sizeof *bins);
    for (int64_t i = 0; i < count; ++i)
        ++bins[keys[i] >> 32];
    uint32_t start = 0;
    for (uint32_t d = 0; d <= top; ++d) {
        const uint32_t in_bin = bins[d];
        bins[d] = start;
        start += in_bin;
    }
    uint64_t *sorted = keys + count;
    for (int64_t i = 0; i < count; ++i)
        sorted[bins[keys[i] >> 32]++] = keys[i];
    std::memcpy(keys, sorted, size_t(count) * sizeof *keys);
}
