// Bound selection (bound_selection.h): each test code's candidate list
// over the training codes, a tile of test codes a worker against blocks of
// training codes, a tile against one part of the training codes a worker,
// or every test code on every worker over its own runs of training
// columns, merged at the end.
#include "bound_selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "candidate_lists.h"
#include "threads.h"

// ---- constants ----------------------------------------------------------------

// A block of training codes, of about this many bytes, stays in the core's
// L1 and L2 caches while every test code of a tile passes over it.
constexpr size_t train_block_bytes = 64 * 1024;
// A run of training columns that a worker takes at a time, in bytes of codes.
constexpr size_t train_run_bytes = 256 * 1024;

// ---- writing an answer -----------------------------------------------------------------

// Column q of the result from a list in column order: its nearest keep
// codes, sorted, then the padding of dist.
static void write_list(const knn_call &call, int64_t q, candidate_list *list)
{
    sort_list(list);
    int32_t *found = call.in.found + q * call.in.k;
    for (int64_t i = 0; i < list->count; ++i)
        found[i] = int32_t(list->keys[i] & 0xffffffffu) + 1;
    if (call.in.dist == nullptr)
        return;
    double *dist = call.in.dist + q * call.in.k;
    for (int64_t i = 0; i < list->count; ++i)
        dist[i] = double(list->keys[i] >> 32);
    for (int64_t i = list->count; i < call.in.k; ++i)
        dist[i] = HUGE_VAL;
}

static void reset_list(candidate_list *list, uint64_t *keys, uint32_t *bins, const knn_call &call)
{
    *list = candidate_list{keys, bins, 0, call.plan.list_capacity, call.in.keep, call.in.bound};
}

// ---- over tiles of test codes -------------------------------------------------------------

// Test codes [first_query, end_query), with lists[0] on, against a block
// of training codes: four at a time where a kernel takes four.
static void scan_block(const knn_call &call, int64_t first_query, int64_t end_query,
                       candidate_list *lists, int64_t first, int64_t columns)
{
    const size_t m = call.in.layout.bytes;
    scan_args args = {nullptr, call.in.train + first * m, first, columns, &call.in.layout};
    int64_t q = first_query;
    if (call.plan.scan_four != nullptr) {
        for (; q + pass_queries <= end_query; q += pass_queries) {
            const uint8_t *queries[pass_queries];
            candidate_list *four[pass_queries];
            for (int i = 0; i < pass_queries; ++i) {
                queries[i] = call.in.test + (q + i) * m;
                four[i] = &lists[q + i - first_query];
            }
            call.plan.scan_four(args, queries, four);
        }
    }
    for (; q < end_query; ++q) {
        args.query = call.in.test + q * m;
        call.plan.scan(args, &lists[q - first_query]);
    }
}

static void answer_tiles(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    candidate_list *lists = call.list_space.lists + worker * call.plan.lists_per_worker;
    uint64_t *keys = call.list_space.keys + worker * call.plan.lists_per_worker * call.plan.list_capacity;
    const size_t m = call.in.layout.bytes;
    const int64_t block = std::max<int64_t>(1, int64_t(train_block_bytes / m));
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t q = begin; q < end; ++q)
            reset_list(&lists[q - begin], keys + (q - begin) * call.plan.list_capacity,
                       call.list_space.counters + worker * call.plan.counter_bins, call);
        for (int64_t first = 0; first < call.in.num_train; first += block) {
            scan_block(call, begin, end, lists, first, std::min(block, call.in.num_train - first));
            bool open = false;
            for (int64_t q = begin; q < end; ++q)
                open = open || lists[q - begin].bound >= 0;
            if (!open)
                break;
        }
        for (int64_t q = begin; q < end; ++q)
            write_list(call, q, &lists[q - begin]);
    }
}

void select_over_tiles(knn_call &call, int32_t threads)
{
    work_queue_init(&call.queue, call.in.num_test, call.plan.tile_queries);
    run_workers(threads, answer_tiles, &call);
}

int64_t train_block_columns(const knn_call &call)
{
    return std::max<int64_t>(1, int64_t(train_block_bytes / call.in.layout.bytes));
}

// ---- merging sorted lists -----------------------------------------------------------------

// Test code q's answer from `count` sorted lists, lists[0], lists[stride]
// and on: the keep smallest keys of all of them, taken in order.
static void write_merged(const knn_call &call, int64_t q, const candidate_list *lists,
                         int64_t stride, int64_t count)
{
    int64_t next[most_threads];
    for (int64_t l = 0; l < count; ++l)
        next[l] = 0;
    int32_t *found = call.in.found + q * call.in.k;
    double *dist = call.in.dist == nullptr ? nullptr : call.in.dist + q * call.in.k;
    int64_t listed = 0;
    for (; listed < call.in.keep; ++listed) {
        int64_t best = -1;
        uint64_t best_key = 0;
        for (int64_t l = 0; l < count; ++l) {
            const candidate_list &list = lists[l * stride];
            if (next[l] < list.count && (best < 0 || list.keys[next[l]] < best_key)) {
                best = l;
                best_key = list.keys[next[l]];
            }
        }
        if (best < 0)
            break;
        ++next[best];
        found[listed] = int32_t(best_key & 0xffffffffu) + 1;
        if (dist != nullptr)
            dist[listed] = double(best_key >> 32);
    }
    if (dist != nullptr)
        for (int64_t i = listed; i < call.in.k; ++i)
            dist[i] = HUGE_VAL;
}

// ---- over tiles cut into parts of the training codes --------------------------------------

// A part's lists start at the bound that the parts before them have
// reached, and lower it as they are cut: a list of keep codes at most d
// apart shuts out every code farther than d, whatever its column, so the
// smallest bound of any part holds for all (ties at d still enter, since
// another part's lower columns would win them).  It is read and lowered
// between blocks; whichever value a part reads, the same codes reach the
// answer, so the answer does not depend on the order the parts ran in.
// A list that takes a lower bound drops the codes it holds beyond it: none
// can reach the answer, and a cut counts only distances up to its bound + 1.
static void take_shared_bounds(const knn_call &call, int64_t first_query, candidate_list *lists,
                               int64_t count)
{
    for (int64_t i = 0; i < count; ++i) {
        candidate_list &list = lists[i];
        const int32_t shared =
            call.list_space.shared_bounds[first_query + i].load(std::memory_order_relaxed);
        if (shared >= list.bound)
            continue;
        list.bound = shared;
        int64_t kept = 0;
        for (int64_t j = 0; j < list.count; ++j)
            if (int32_t(list.keys[j] >> 32) <= shared)
                list.keys[kept++] = list.keys[j];
        list.count = kept;
    }
}

static void lower_shared_bounds(const knn_call &call, int64_t first_query,
                                const candidate_list *lists, int64_t count)
{
    for (int64_t i = 0; i < count; ++i) {
        // A list not yet cut holds fewer than keep codes, or has its bound
        // from the shared one or the radius, whose successor lowers nothing.
        const int32_t bound = lists[i].bound + 1;
        std::atomic<int32_t> &shared = call.list_space.shared_bounds[first_query + i];
        int32_t seen = shared.load(std::memory_order_relaxed);
        while (bound < seen && !shared.compare_exchange_weak(seen, bound, std::memory_order_relaxed)) {
        }
    }
}

// Unit u is part u / tiles of tile u % tiles: the tile's test codes against
// the part's training columns, in lists of the unit's own, sorted at its
// end.  Every tile's first part comes first, so that later parts start
// from the bounds the first have reached.  A tile's parts end on any
// workers in any order; the one that ends last (its count of parts done
// says so, and orders every other part's lists before it) writes the
// tile's answer, so no round of merging follows.
static void answer_tile_parts(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    const int64_t tile_queries = call.plan.tile_queries;
    const int64_t parts = call.plan.tile_parts;
    const int64_t tiles = (call.in.num_test + tile_queries - 1) / tile_queries;
    const int64_t block = train_block_columns(call);
    uint32_t *bins = call.list_space.counters + worker * call.plan.counter_bins;
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t unit = begin; unit < end; ++unit) {
            const int64_t tile = unit % tiles;
            const int64_t part = unit / tiles;
            const int64_t first_query = tile * tile_queries;
            const int64_t end_query = std::min(call.in.num_test, first_query + tile_queries);
            const int64_t count = end_query - first_query;
            // Lists by tile, then part, so that a tile's lists lie together.
            const int64_t slot = tile * parts + part;
            candidate_list *lists = call.list_space.lists + slot * tile_queries;
            uint64_t *keys = call.list_space.keys + slot * tile_queries * call.plan.list_capacity;
            for (int64_t i = 0; i < count; ++i)
                reset_list(&lists[i], keys + i * call.plan.list_capacity, bins, call);
            const int64_t part_end = std::min(call.in.num_train, (part + 1) * call.plan.part_columns);
            for (int64_t first = part * call.plan.part_columns; first < part_end; first += block) {
                take_shared_bounds(call, first_query, lists, count);
                scan_block(call, first_query, end_query, lists, first,
                           std::min(block, part_end - first));
                lower_shared_bounds(call, first_query, lists, count);
                bool open = false;
                for (int64_t i = 0; i < count; ++i)
                    open = open || lists[i].bound >= 0;
                if (!open)
                    break;
            }
            for (int64_t i = 0; i < count; ++i)
                sort_list(&lists[i]);
            if (call.list_space.parts_done[tile].fetch_add(1, std::memory_order_acq_rel) + 1 < parts)
                continue;
            const candidate_list *tile_lists = call.list_space.lists + tile * parts * tile_queries;
            for (int64_t q = first_query; q < end_query; ++q)
                write_merged(call, q, tile_lists + (q - first_query), tile_queries, parts);
        }
    }
}

void select_over_tile_parts(knn_call &call, int32_t threads)
{
    const int64_t tiles = (call.in.num_test + call.plan.tile_queries - 1) / call.plan.tile_queries;
    work_queue_init(&call.queue, tiles * call.plan.tile_parts, 1);
    run_workers(threads, answer_tile_parts, &call);
}

// ---- over runs of training columns ---------------------------------------------------------

// Training columns in one run of train_run_bytes of codes, and the runs.
static int64_t train_run_columns(const knn_call &call)
{
    return std::max<int64_t>(1, int64_t(train_run_bytes / call.in.layout.bytes));
}

int64_t train_runs(const knn_call &call)
{
    return (call.in.num_train + train_run_columns(call) - 1) / train_run_columns(call);
}

// Each worker answers every test code over the runs it takes, with lists of
// its own.  The shared counter hands runs out in increasing order, so the
// runs one worker takes ascend, and its bound may still let ties go.
static void answer_runs(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    candidate_list *lists = call.list_space.lists + worker * call.plan.lists_per_worker;
    const int64_t run = train_run_columns(call);
    const int64_t block = std::max<int64_t>(1, int64_t(train_block_bytes / call.in.layout.bytes));
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        const int64_t run_end = std::min(call.in.num_train, end * run);
        for (int64_t first = begin * run; first < run_end; first += block)
            scan_block(call, 0, call.in.num_test, lists, first, std::min(block, run_end - first));
    }
    for (int64_t q = 0; q < call.in.num_test; ++q)
        sort_list(&lists[q]);
}

// Test code q's answer from every worker's sorted list.
static void merge_lists(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end))
        for (int64_t q = begin; q < end; ++q)
            write_merged(call, q, call.list_space.lists + q, call.plan.lists_per_worker,
                         call.plan.workers);
}

void select_over_runs(knn_call &call, int32_t threads)
{
    for (int64_t l = 0; l < int64_t(threads) * call.in.num_test; ++l)
        reset_list(&call.list_space.lists[l], call.list_space.keys + l * call.plan.list_capacity,
                   call.list_space.counters + (l / call.in.num_test) * call.plan.counter_bins,
                   call);
    work_queue_init(&call.queue, train_runs(call), 1);
    run_workers(threads, answer_runs, &call);
    work_queue_init(&call.queue, call.in.num_test, 1);
    run_workers(int32_t(std::min<int64_t>(threads, call.in.num_test)), merge_lists, &call);
}
