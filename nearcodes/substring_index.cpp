// The substring index: its plan and the costs behind it, its block, its
// sort at build time and the search of one test column.
#include "substring_index.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "build_steps.h"
#include "clock.h"
#include "mask_table.h"
#include "threads.h"

// ---- the costs behind the plan -----------------------------------------------------

// Per-query costs measured on one machine (Zen 3 VM, 10^6 training codes),
// from bench_all query: a look-up of the walk, one slot read at a random
// place of the 8 GiB slot array, took 30 to 40 ns with many in flight; a
// bucket probe of a field table about 5 ns while its starts fit the L2 cache
// and 40 ns beyond; a key of a bucket, read in order and checked, about 1 ns.
// The build measures them again on the running CPU; these stand where it
// cannot, and bound what it may find.
constexpr plan_costs model_costs = {35, 5, 40, 1};
// The running CPU's costs are taken within this factor of the model's: a
// timing that a preemption or a frequency change spoiled moves the plan only
// this far.
constexpr double most_cost_factor = 4;
// Starts of at most this many bytes stay in the L2 cache.
constexpr size_t cached_starts_bytes = size_t(256) << 10;

// Field values within three flips of one value of widest_field bits: the
// most probes a single table makes, more than any plan of more tables.
constexpr int32_t most_probes =
    1 + widest_field + widest_field * (widest_field - 1) / 2 +
    widest_field * (widest_field - 1) * (widest_field - 2) / 6;

// A column of radius 3 keeps at most this many pending entries before it
// drops all but the ones with the lowest table positions.
constexpr int32_t entry_room = 4096;

// At most `most` bits set: the build has no popcount instruction to count
// with (no -mpopcnt), and clearing the lowest set bit `most` times is three
// instructions a bit at these radii.
static bool at_most_bits(uint64_t value, int32_t most)
{
    for (int32_t i = 0; i < most; ++i)
        value &= value - 1;
    return value == 0;
}

static int64_t binomial_sum(int32_t n, int32_t k)
{
    int64_t total = 0, term = 1;
    for (int32_t i = 0; i <= k && i <= n; ++i) {
        total += term;
        term = term * (n - i) / (i + 1);
    }
    return total;
}

// Narrowest width whose buckets hold at most half a training code each, on
// average: wider buckets would only add starts to build and to miss on.
static int32_t width_for(int64_t num_train)
{
    int32_t w = 1;
    while (w < widest_field && (int64_t(1) << w) < 2 * num_train)
        ++w;
    return w;
}

static double probe_cost(const plan_costs &costs, int32_t width)
{
    const size_t starts_bytes = (size_t(1) << width) * sizeof(uint32_t);
    return starts_bytes <= cached_starts_bytes ? costs.cached_probe_ns : costs.probe_ns;
}

// The most distinct keys that num_train codes of `bits` bits can have.
static int64_t most_keys(int32_t bits, int64_t num_train)
{
    if (bits < 62 && (int64_t(1) << bits) < num_train)
        return int64_t(1) << bits;
    return num_train;
}

substring_index substring_plan(int32_t r, int32_t bits, int64_t num_train,
                               const plan_costs &costs)
{
    substring_index plan;
    std::memset(&plan, 0, sizeof plan);
    plan.radius = r;
    plan.bits = bits;
    if (r < 1 || r > largest_table_radius || bits < 1 || num_train < 1)
        return plan;
    const int64_t keys = most_keys(bits, num_train);
    // The walk looks up each distinct mask once.
    const double walk = double(binomial_sum(bits, r)) * costs.walk_lookup_ns;
    double best = walk;
    for (int32_t tables = 1; tables <= most_substring_tables; ++tables) {
        const int32_t flips = r / tables;
        const int32_t width = std::min({bits / tables, widest_field, width_for(keys)});
        if (width < 1)
            continue;
        const double probes = double(tables * binomial_sum(width, flips));
        const double load = double(keys) / double(int64_t(1) << width);
        const double probe = probe_cost(costs, width);
        const double cost = probes * (probe + load * costs.candidate_ns);
        if (cost >= best)
            continue;
        best = cost;
        plan.num_tables = tables;
        plan.flips = flips;
        plan.most_candidates = int64_t((walk - probes * probe) / costs.candidate_ns);
        for (int32_t t = 0; t < tables; ++t) {
            plan.tables[t].shift = t * (bits / tables);
            plan.tables[t].width = width;
        }
    }
    return plan;
}

// ---- measuring the costs on the running CPU ------------------------------------------
//
// A query's look-ups and probes cannot be timed before there is an index to
// query, and a few microseconds of them would say more about the caches of
// the moment than about the CPU.  So the build times three plain operations
// that stand for the three kinds of cost, on memory of the same kind, and
// scales the model's costs by how the running CPU compares with the one
// that measured them:
//   memory: random lines of the built slot array, each two lines past a
//     training key's own slot, within the 4 KiB of slots around it, which
//     the insert mapped; first flushed from the caches, then all asked for
//     at once: the walk's look-ups and the probes of starts beyond the L2
//     cache;
//   cache: random lines of a span of the node pool that the L2 cache holds,
//     warm: the probes of starts within it;
//   check: the pool's keys in order, each checked for being within the
//     radius of a key: a bucket's candidates.
// Each is the best of a few rounds (the one that nothing interrupted), and
// each ratio to the reference machine is rounded towards 1 to a power of
// two, so that the plan is the same from build to build on one machine, and
// moves only for a CPU that is at least twice as fast or as slow at one of
// them.  All of it takes about 20 us.

// The three figures on the machine that measured the model's costs (the Zen
// 3 VM, from the benchmark's step-timing build, 14 builds of 10^5 to 10^7
// codes on 1 and 15 threads): a memory line 7.3 to 16.9 ns, a cached line
// 1.7 to 2.3 ns, a key checked at radius 2 0.76 to 1.43 ns.
constexpr double reference_memory_ns = 10;
constexpr double reference_cache_ns = 1.8;
constexpr double reference_check_ns = 0.95;
constexpr int32_t reference_check_radius = 2;

// Reads timed per round, rounds, and keys checked per round.
constexpr int32_t reads_per_round = 64;
constexpr int32_t timed_rounds = 3;
constexpr int32_t checks_per_round = 512;
constexpr size_t line_bytes = 64;
// Slots in 4 KiB of the slot array, a page's worth.
constexpr uint64_t slots_per_page = 4096 / sizeof(ns *);
// The slot read beside a training key's own: two lines on.
constexpr uint64_t slots_past_own = 2 * line_bytes / sizeof(ns *);

// The running CPU's figure over the reference's, rounded towards 1 to a
// power of two within most_cost_factor either way: 1 from half to twice the
// reference, where the same figure taken twice on one machine falls (the
// memory line took 7.3 to 16.9 ns here).
static double rounded_ratio(double measured, double reference)
{
    const double ratio = std::clamp(measured / reference, 1 / most_cost_factor, most_cost_factor);
    return std::exp2(std::trunc(std::log2(ratio)));
}

// A cheap generator for the places read: the same every build.
static uint64_t next_place(uint64_t *state)
{
    *state = *state * 6364136223846793005u + 1442695040888963407u;
    return *state >> 17;
}

#if defined(__x86_64__)
// Nanoseconds a line costs when the lines are flushed and then all read at
// once; the best of the rounds, each over its own lines[round * n ...].
static double flushed_line_ns(const void *const *lines, int32_t n)
{
    double best = 0;
    for (int32_t round = 0; round < timed_rounds; ++round) {
        const void *const *these = lines + round * n;
        for (int32_t i = 0; i < n; ++i)
            __builtin_ia32_clflush(these[i]);
        __builtin_ia32_mfence();
        uintptr_t sum = 0;
        const double start = monotonic_ns();
        for (int32_t i = 0; i < n; ++i)
            sum += *static_cast<const volatile uintptr_t *>(these[i]);
        const double ns = (monotonic_ns() - start) / n;
        // The sum is kept, so that no load is dropped.
        __asm__ volatile("" : : "r"(sum));
        best = round == 0 ? ns : std::min(best, ns);
    }
    return best;
}

static double memory_line_ns(ns *const *slots, const ns *nodes, int64_t num_train,
                             uint64_t *state)
{
    constexpr int32_t lines_timed = reads_per_round * timed_rounds;
    const void *lines[lines_timed];
    for (int32_t i = 0; i < lines_timed; ++i) {
        const uint64_t own = slot_of(nodes[next_place(state) % uint64_t(num_train)].key);
        const uint64_t page_first = own & ~(slots_per_page - 1);
        lines[i] = &slots[page_first + ((own + slots_past_own) & (slots_per_page - 1))];
    }
    return flushed_line_ns(lines, reads_per_round);
}
#endif

// Lines of the span that stands for starts within the L2 cache: a power of
// two, so that picking a line is a mask and not a division, which would
// cost more than the read.
constexpr size_t cached_span_lines = cached_starts_bytes / line_bytes;
static_assert((cached_span_lines & (cached_span_lines - 1)) == 0, "a power of two");

// Nanoseconds a random line of the first cached_span_lines lines of the pool
// costs once they are all cached.
static double cached_line_ns(const ns *nodes, uint64_t *state)
{
    const char *pool = reinterpret_cast<const char *>(nodes);
    uintptr_t sum = 0;
    for (size_t line = 0; line < cached_span_lines; ++line)
        sum += *reinterpret_cast<const volatile uintptr_t *>(pool + line * line_bytes);
    double best = 0;
    for (int32_t round = 0; round < timed_rounds; ++round) {
        const double start = monotonic_ns();
        for (int32_t i = 0; i < reads_per_round; ++i)
            sum += *reinterpret_cast<const volatile uintptr_t *>(
                pool + (next_place(state) & (cached_span_lines - 1)) * line_bytes);
        const double ns = (monotonic_ns() - start) / reads_per_round;
        best = round == 0 ? ns : std::min(best, ns);
    }
    __asm__ volatile("" : : "r"(sum));
    return best;
}

// Nanoseconds a key costs when the first `count` keys of the pool are
// checked in order for being within the reference radius of a key.
static double check_ns(const ns *nodes, int64_t count, uint64_t *state)
{
    const uint64_t test_key = nodes[next_place(state) % uint64_t(count)].key ^ 1;
    double best = 0;
    for (int32_t round = 0; round <= timed_rounds; ++round) {
        int64_t near = 0;
        const double start = monotonic_ns();
        for (int64_t i = 0; i < count; ++i) {
            uint64_t difference = nodes[i].key ^ test_key;
            // Kept from being hoisted or vectorised away: one check per key.
            __asm__ volatile("" : "+r"(difference));
            near += at_most_bits(difference, reference_check_radius);
        }
        const double ns = (monotonic_ns() - start) / double(count);
        __asm__ volatile("" : : "r"(near));
        if (round == 1 || (round > 1 && ns < best))
            best = ns;
    }
    return best;
}

#if defined(TEST_PLAN_COSTS)
// A test build takes the costs from this variable when it is set, as four
// numbers of nanoseconds in the order of plan_costs, so that a test can
// force the plan either way.
constexpr char forced_costs_variable[] = "NEARCODES_TEST_PLAN_COSTS";

static bool forced_costs(plan_costs *costs)
{
    const char *text = std::getenv(forced_costs_variable);
    if (text == nullptr)
        return false;
    double *const fields[] = {&costs->walk_lookup_ns, &costs->cached_probe_ns, &costs->probe_ns,
                              &costs->candidate_ns};
    for (double *field : fields) {
        char *end;
        *field = std::strtod(text, &end);
        text = *end == ',' ? end + 1 : end;
    }
    return true;
}
#endif

plan_costs measure_plan_costs(ns *const *slots, const ns *nodes, int64_t num_train, int32_t r)
{
    plan_costs costs = model_costs;
#if defined(TEST_PLAN_COSTS)
    if (forced_costs(&costs))
        return costs;
#endif
    if (num_train < 1 || r < 1)
        return costs;
    uint64_t state = 20240611;
    double memory = 0;
#if defined(__x86_64__)
    memory = memory_line_ns(slots, nodes, num_train, &state);
    costs.walk_lookup_ns *= rounded_ratio(memory, reference_memory_ns);
    costs.probe_ns *= rounded_ratio(memory, reference_memory_ns);
#else
    (void)slots;
#endif
    // A pool smaller than the span would time the L1 cache.
    const size_t pool_lines = size_t(num_train) * sizeof(ns) / line_bytes;
    double cache = 0;
    if (pool_lines >= cached_span_lines) {
        cache = cached_line_ns(nodes, &state);
        costs.cached_probe_ns *= rounded_ratio(cache, reference_cache_ns);
    }
    const double check = check_ns(nodes, std::min<int64_t>(num_train, checks_per_round), &state);
    costs.candidate_ns *= rounded_ratio(check, reference_check_ns);
    steps_note_costs(memory, cache, check);
    return costs;
}

// ---- the block ----------------------------------------------------------------------

static size_t round_up8(size_t n)
{
    return (n + 7) & ~size_t(7);
}

static size_t entry_bytes(int64_t num_train)
{
    return round_up8(size_t(num_train) * sizeof(uint64_t)) +
           round_up8(size_t(num_train) * sizeof(uint32_t));
}

static size_t starts_bytes(int32_t width)
{
    return round_up8(((size_t(1) << width) + 1) * sizeof(uint32_t));
}

static bool needs_spare(const substring_index *plan)
{
    return plan->num_tables == 1;
}

size_t substring_block_bytes(const substring_index *plan, int64_t num_train)
{
    num_train = most_keys(plan->bits, num_train);
    size_t bytes = 0;
    for (int32_t t = 0; t < plan->num_tables; ++t)
        bytes += entry_bytes(num_train) + starts_bytes(plan->tables[t].width);
    if (needs_spare(plan))
        bytes += entry_bytes(num_train);
    return bytes;
}

void substring_bind(substring_index *index, void *block, int64_t num_train)
{
    char *at = static_cast<char *>(block);
    auto take = [&at](size_t bytes) {
        char *p = at;
        at += round_up8(bytes);
        return p;
    };
    const size_t n = size_t(most_keys(index->bits, num_train));
    for (int32_t t = 0; t < index->num_tables; ++t) {
        substring_table &table = index->tables[t];
        table.keys = reinterpret_cast<uint64_t *>(take(n * sizeof(uint64_t)));
        table.heads = reinterpret_cast<uint32_t *>(take(n * sizeof(uint32_t)));
        table.starts = reinterpret_cast<uint32_t *>(
            take(((size_t(1) << table.width) + 1) * sizeof(uint32_t)));
    }
    if (needs_spare(index)) {
        index->spare_keys = reinterpret_cast<uint64_t *>(take(n * sizeof(uint64_t)));
        index->spare_heads = reinterpret_cast<uint32_t *>(take(n * sizeof(uint32_t)));
    }
}

// ---- the build ------------------------------------------------------------------------

// A head as the tables keep it: its pool index, with this bit set when its
// chain has more than one node (pool indices stay below slot_modulus, under
// 2^30).  Pool node c serves training column c, so the query writes a chain
// of one node as head + 1 without reading the pool, and copies a longer one
// from its run.
constexpr uint32_t longer_chain = uint32_t(1) << 31;

static uint32_t head_word(const ns *nodes, const ns *head)
{
    return uint32_t(head - nodes) | (head->next != nullptr ? longer_chain : 0);
}

// Where the distinct keys are gathered: table 0, or the spare arrays when
// table 0 is the only table and has to be sorted from somewhere else.
static uint64_t *list_keys(substring_index *index)
{
    return needs_spare(index) ? index->spare_keys : index->tables[0].keys;
}

static uint32_t *list_heads(substring_index *index)
{
    return needs_spare(index) ? index->spare_heads : index->tables[0].heads;
}

static uint32_t field_of(const substring_table &table, uint64_t key)
{
    return uint32_t(key >> table.shift) & ((uint32_t(1) << table.width) - 1);
}

// The array that the listing may mark in: one that is sorted into later.
static uint64_t *mark_array(substring_index *index)
{
    return index->tables[index->num_tables - 1].keys != list_keys(index)
               ? index->tables[index->num_tables - 1].keys
               : index->tables[0].keys;
}

// ---- listing the distinct keys ----
//
// Every distinct key is listed with the pool index of its chain head, from
// the pool alone.  Every node lies on one chain, so a node is a head exactly
// when no node's next points at it: one pass marks the nodes pointed at,
// the next ones list the rest.  All read the pool in order; finding each head by
// a look-up instead cost two dependent misses a key in the 8 GiB slot array
// (10^6 keys: 90 ns a key with prefetch, about a third of what the index
// added to a build).  The marks take num_train bits of the array that table
// sorting fills later.  Where they do not fit (fewer possible keys than
// num_train / 64), every possible key is looked up instead, which is then
// the cheaper way.
//
// Every pass goes by chunks of columns, whichever thread takes them.  A
// node's next may point anywhere before it, so once more than one thread
// marks, a mark is an atomic OR.  The listing counts each chunk's heads
// first, so that each chunk writes at its own place and the list is in
// column order whatever the threads.

// Columns per chunk of the listing, a multiple of the 64 marks of a word,
// and the most chunks, which bound the counts kept on the stack.
constexpr int64_t least_list_chunk = int64_t(1) << 16;
constexpr int64_t most_list_chunks = 1024;
// One thread's time per column for the listing, its three passes together
// (10^7 columns in 55 ms), which says how many threads each pass pays for.
constexpr double listing_ns_per_column = 5.5;

struct key_listing {
    const ns *nodes;
    int64_t num_train;
    uint64_t *pointed_at;
    uint64_t *keys;
    uint32_t *heads;
    int64_t chunk;
    int64_t num_chunks;
    bool shared_marks;  // more than one thread marks
    work_queue queue;
    int64_t first_of_chunk[most_list_chunks + 1];  // where each chunk's heads go
};

// Calls visit(k, begin, end) for each chunk k that the queue hands this
// worker, [begin, end) being its items, `chunk` a chunk of the n.  Both the
// listing and the sort go by chunks whose number says where their output
// goes.
template <typename chunk_visit>
static void each_chunk(work_queue *queue, int64_t chunk, int64_t n, chunk_visit visit)
{
    int64_t first, last;
    while (take_work(queue, &first, &last))
        for (int64_t k = first; k < last; ++k)
            visit(k, k * chunk, std::min(n, (k + 1) * chunk));
}

template <bool shared>
static void mark_chunk(key_listing *l, int64_t begin, int64_t end)
{
    for (int64_t c = begin; c < end; ++c) {
        const ns *next = l->nodes[c].next;
        if (next == nullptr)
            continue;
        const uint64_t n = uint64_t(next - l->nodes);
        const uint64_t bit = uint64_t(1) << (n % 64);
        if (shared)
            __atomic_fetch_or(&l->pointed_at[n / 64], bit, __ATOMIC_RELAXED);
        else
            l->pointed_at[n / 64] |= bit;
    }
}

static void mark_worker(void *context, int32_t)
{
    key_listing *l = static_cast<key_listing *>(context);
    each_chunk(&l->queue, l->chunk, l->num_train, [l](int64_t, int64_t begin, int64_t end) {
        if (l->shared_marks)
            mark_chunk<true>(l, begin, end);
        else
            mark_chunk<false>(l, begin, end);
    });
}

static bool is_head(const key_listing *l, int64_t c)
{
    return (l->pointed_at[c / 64] >> (c % 64) & 1) == 0;
}

static void count_worker(void *context, int32_t)
{
    key_listing *l = static_cast<key_listing *>(context);
    each_chunk(&l->queue, l->chunk, l->num_train, [l](int64_t k, int64_t begin, int64_t end) {
        int64_t heads = 0;
        for (int64_t c = begin; c < end; ++c)
            heads += is_head(l, c);
        l->first_of_chunk[k + 1] = heads;
    });
}

static void list_worker(void *context, int32_t)
{
    key_listing *l = static_cast<key_listing *>(context);
    each_chunk(&l->queue, l->chunk, l->num_train, [l](int64_t k, int64_t begin, int64_t end) {
        int64_t at = l->first_of_chunk[k];
        for (int64_t c = begin; c < end; ++c)
            if (is_head(l, c)) {
                l->keys[at] = l->nodes[c].key;
                l->heads[at] = head_word(l->nodes, &l->nodes[c]);
                ++at;
            }
    });
}

// Runs one pass of the listing over every chunk.
static void run_listing_pass(key_listing *l, int32_t threads, worker_task pass)
{
    work_queue_init(&l->queue, l->num_chunks, 1);
    run_workers(threads, pass, l);
}

// Returns how many keys it listed.
static int64_t list_distinct_keys(substring_index *index, int64_t num_train, ns *const *slots,
                                  const ns *nodes, int32_t thread_limit)
{
    uint64_t *keys = list_keys(index);
    uint32_t *heads = list_heads(index);
    const int64_t room = most_keys(index->bits, num_train);
    if (room * 64 < num_train) {
        int64_t listed = 0;
        for (uint64_t key = 0; key < (uint64_t(1) << index->bits); ++key) {
            const ns *head = hash_lookup(slots, key);
            if (head == nullptr)
                continue;
            keys[listed] = key;
            heads[listed] = head_word(nodes, head);
            ++listed;
        }
        return listed;
    }
    key_listing l;
    l.nodes = nodes;
    l.num_train = num_train;
    l.pointed_at = mark_array(index);
    l.keys = keys;
    l.heads = heads;
    const int64_t spread = (num_train + most_list_chunks - 1) / most_list_chunks;
    l.chunk = std::max(least_list_chunk, (spread + 63) / 64 * 64);
    l.num_chunks = (num_train + l.chunk - 1) / l.chunk;
    std::memset(l.pointed_at, 0, size_t((num_train + 63) / 64) * sizeof(uint64_t));

    const int32_t threads = int32_t(std::min<int64_t>(
        threads_worth(double(num_train) * listing_ns_per_column, thread_limit), l.num_chunks));
    l.shared_marks = threads > 1;
    run_listing_pass(&l, threads, mark_worker);
    run_listing_pass(&l, threads, count_worker);
    l.first_of_chunk[0] = 0;
    for (int64_t k = 0; k < l.num_chunks; ++k)
        l.first_of_chunk[k + 1] += l.first_of_chunk[k];
    run_listing_pass(&l, threads, list_worker);
    return l.first_of_chunk[l.num_chunks];
}

// ---- sorting a table by its field ----
//
// A counting sort by the whole field writes each key to a random place of
// arrays of up to 1.2 GB (10^8 keys): a cache miss and, on 4 KiB pages, a TLB
// miss for every key.  So the sort runs in two levels, each of which stays
// in the caches: the keys are spread by the field's top bits into 2^top
// regions, in order, chunk by chunk (at most 2^11 regions: 4096 lines of
// keys and heads being filled, and as many pages, which the L2 cache and TLB
// hold); then each region is sorted in place by the remaining low bits,
// from counts of its own, which also give the field values' starts.  At
// 10^8 keys a table took 3.9 to 6.3 s on one thread by the whole field, 2.2
// to 3.6 s so.  The first level is stable and the second the same for every
// thread count, so the tables are too.
//
// Chunks take the counts of their keys in each region; the counts live in
// the table's starts, which the second level writes afterwards: at most
// 2^low chunks of 2^top counts, no more than the 2^width starts.

constexpr int32_t most_low_bits = 11;
constexpr int32_t most_top_bits = widest_field - most_low_bits;
constexpr int64_t most_sort_chunks = 256;
constexpr int64_t least_sort_chunk = int64_t(1) << 14;
// One thread's time per key for a whole table, both levels (10^7 keys in
// 0.19 s into memory already mapped), which says how many threads each of
// its passes pays for.
constexpr double sort_ns_per_key = 19;

struct field_sort {
    substring_table *table;
    const uint64_t *src_keys;
    const uint32_t *src_heads;
    int64_t n;
    int32_t top_bits;
    int32_t low_bits;
    int64_t chunk;
    int64_t num_chunks;
    uint32_t *counts;  // chunk k's count, then next place, of region v: counts[k << top_bits | v]
    work_queue queue;
    uint32_t region_first[(int64_t(1) << most_top_bits) + 1];
};

static uint32_t top_of(const field_sort *s, uint64_t key)
{
    return field_of(*s->table, key) >> s->low_bits;
}

static uint32_t low_of(const field_sort *s, uint64_t key)
{
    return field_of(*s->table, key) & ((uint32_t(1) << s->low_bits) - 1);
}

static void count_regions_worker(void *context, int32_t)
{
    field_sort *s = static_cast<field_sort *>(context);
    each_chunk(&s->queue, s->chunk, s->n, [s](int64_t k, int64_t begin, int64_t end) {
        uint32_t *counts = s->counts + (k << s->top_bits);
        for (int64_t i = begin; i < end; ++i)
            ++counts[top_of(s, s->src_keys[i])];
    });
}

static void spread_worker(void *context, int32_t)
{
    field_sort *s = static_cast<field_sort *>(context);
    each_chunk(&s->queue, s->chunk, s->n, [s](int64_t k, int64_t begin, int64_t end) {
        uint32_t *next = s->counts + (k << s->top_bits);
        for (int64_t i = begin; i < end; ++i) {
            const uint64_t key = s->src_keys[i];
            const uint32_t at = next[top_of(s, key)]++;
            s->table->keys[at] = key;
            s->table->heads[at] = s->src_heads[i];
        }
    });
}

// Sorts region v in place by the low bits and writes the starts of its field
// values: each key goes straight to the next free place of its value,
// taking the key there along, until a key of the value being filled comes
// back.
static void sort_region(field_sort *s, uint32_t v)
{
    const uint32_t values = uint32_t(1) << s->low_bits;
    uint32_t next[int64_t(1) << most_low_bits];
    uint32_t end[int64_t(1) << most_low_bits];
    const uint32_t first = s->region_first[v], last = s->region_first[v + 1];
    uint64_t *keys = s->table->keys;
    uint32_t *heads = s->table->heads;
    std::memset(end, 0, values * sizeof(uint32_t));
    for (uint32_t i = first; i < last; ++i)
        ++end[low_of(s, keys[i])];
    uint32_t at = first;
    uint32_t *starts = s->table->starts + (uint64_t(v) << s->low_bits);
    for (uint32_t u = 0; u < values; ++u) {
        starts[u] = at;
        next[u] = at;
        at += end[u];
        end[u] = at;
    }
    for (uint32_t u = 0; u < values; ++u)
        while (next[u] < end[u]) {
            uint64_t key = keys[next[u]];
            uint32_t head = heads[next[u]];
            for (uint32_t d = low_of(s, key); d != u; d = low_of(s, key)) {
                const uint32_t to = next[d]++;
                std::swap(key, keys[to]);
                std::swap(head, heads[to]);
            }
            keys[next[u]] = key;
            heads[next[u]] = head;
            ++next[u];
        }
}

static void regions_worker(void *context, int32_t)
{
    field_sort *s = static_cast<field_sort *>(context);
    int64_t first, last;
    while (take_work(&s->queue, &first, &last))
        for (int64_t v = first; v < last; ++v)
            sort_region(s, uint32_t(v));
}

static void sort_by_field(substring_table &table, const uint64_t *keys, const uint32_t *heads,
                          int64_t n, int32_t thread_limit)
{
    field_sort s;
    s.table = &table;
    s.src_keys = keys;
    s.src_heads = heads;
    s.n = n;
    s.low_bits = std::min(table.width, most_low_bits);
    s.top_bits = table.width - s.low_bits;
    // No more chunks than the starts hold counts for.
    const int64_t most_chunks = std::min(most_sort_chunks, int64_t(1) << s.low_bits);
    const int64_t spread = (n + most_chunks - 1) / most_chunks;
    s.chunk = std::max(least_sort_chunk, spread);
    s.num_chunks = (n + s.chunk - 1) / s.chunk;
    s.counts = table.starts;
    const int64_t regions = int64_t(1) << s.top_bits;
    std::memset(s.counts, 0, size_t(s.num_chunks * regions) * sizeof(uint32_t));

    const int32_t worth = threads_worth(double(n) * sort_ns_per_key, thread_limit);
    const int32_t spread_threads = int32_t(std::min<int64_t>(worth, s.num_chunks));
    work_queue_init(&s.queue, s.num_chunks, 1);
    run_workers(spread_threads, count_regions_worker, &s);
    // Each region's chunks in order, so that the spread keeps the keys' order.
    uint32_t at = 0;
    for (int64_t v = 0; v < regions; ++v) {
        s.region_first[v] = at;
        for (int64_t k = 0; k < s.num_chunks; ++k) {
            uint32_t &count = s.counts[k << s.top_bits | v];
            const uint32_t here = count;
            count = at;
            at += here;
        }
    }
    s.region_first[regions] = uint32_t(n);
    work_queue_init(&s.queue, s.num_chunks, 1);
    run_workers(spread_threads, spread_worker, &s);

    const int32_t region_threads = int32_t(std::min<int64_t>(worth, regions));
    // Regions a worker takes at a time: a few per thread each round, so that
    // a crowded region does not leave the others idle at the end.
    work_queue_init(&s.queue, regions, std::max<int64_t>(1, regions / (8 * region_threads)));
    run_workers(region_threads, regions_worker, &s);
    table.starts[size_t(1) << table.width] = uint32_t(n);
}

void substring_sort(substring_index *index, int64_t num_train, ns *const *slots, const ns *nodes,
                    int32_t thread_limit)
{
    const int64_t num_keys = list_distinct_keys(index, num_train, slots, nodes, thread_limit);
    step_done(step_list_keys);
    uint64_t *keys = list_keys(index);
    uint32_t *heads = list_heads(index);
    // Tables 1 on are sorted from the list in table 0; table 0 then from
    // table 1, or from the spare arrays.
    for (int32_t t = 1; t < index->num_tables; ++t) {
        sort_by_field(index->tables[t], keys, heads, num_keys, thread_limit);
        step_done(build_step(step_sort_table0 + t));
    }
    if (needs_spare(index))
        sort_by_field(index->tables[0], keys, heads, num_keys, thread_limit);
    else
        sort_by_field(index->tables[0], index->tables[1].keys, index->tables[1].heads, num_keys,
                      thread_limit);
    step_done(step_sort_table0);
}

// ---- the query --------------------------------------------------------------------------

// Lines of bucket keys a column asks for before its scan: half the L1 data
// cache, so that the first are not pushed out before the scan reaches them
// (bench/RESULTS.md, "The buckets' lines asked for before the scan").
constexpr int64_t most_prefetched_lines = 256;

// at_most_bits with the count fixed when compiled: the bucket scan runs it on
// every candidate, thousands a column where codes crowd, and unrolled it
// has no branch but its answer (with the loop above, the scan took half of
// a 34 us column of the duplicate-heavy set at radius 2).
template <int32_t most>
static bool within_bits(uint64_t value)
{
    for (int32_t i = 0; i < most; ++i)
        value &= value - 1;
    return value == 0;
}

struct bucket {
    uint32_t begin;
    uint32_t end;
    int32_t table;
};

// A key found through several tables is taken from the first whose field
// is within the flips of the test key's.
static bool first_table_of(const substring_index *index, uint64_t difference, int32_t table)
{
    for (int32_t t = 0; t < table; ++t)
        if (at_most_bits(field_of(index->tables[t], difference), index->flips))
            return false;
    return true;
}

// The buckets of the field values within the flips of value.
static int32_t add_buckets(const substring_table &table, int32_t t, uint32_t value,
                           int32_t flips, bucket *buckets, int32_t n, int64_t *candidates)
{
    auto add = [&](uint32_t v) {
        const uint32_t begin = table.starts[v], end = table.starts[v + 1];
        if (begin == end)
            return;
        buckets[n++] = bucket{begin, end, t};
        *candidates += end - begin;
    };
    const int32_t w = table.width;
    add(value);
    for (int32_t i = 0; flips >= 1 && i < w; ++i) {
        const uint32_t vi = value ^ (uint32_t(1) << i);
        add(vi);
        for (int32_t j = i + 1; flips >= 2 && j < w; ++j) {
            const uint32_t vj = vi ^ (uint32_t(1) << j);
            add(vj);
            for (int32_t k = j + 1; flips >= 3 && k < w; ++k)
                add(vj ^ (uint32_t(1) << k));
        }
    }
    return n;
}

// Asks for the lines of the buckets' keys, all at once, before the scan
// reads them in order.  The plan prices a candidate as a key read in order
// from lines already on their way; where the tables are far larger than
// the caches (10^7 4-byte codes: 80 MB a table, two buckets of about 150
// keys at radius 1) the scan alone had at most a few of a bucket's lines
// in flight, and a column cost as much as the whole walk.
static void prefetch_buckets(const substring_index *index, const bucket *buckets,
                             int32_t num_buckets)
{
    int64_t lines = 0;
    for (int32_t b = 0; b < num_buckets && lines < most_prefetched_lines; ++b) {
        const uint64_t *keys = index->tables[buckets[b].table].keys;
        const char *line = reinterpret_cast<const char *>(keys + buckets[b].begin);
        const char *end = reinterpret_cast<const char *>(keys + buckets[b].end);
        for (; line < end && lines < most_prefetched_lines; line += line_bytes, ++lines)
            __builtin_prefetch(line);
    }
}

// Calls on_hit(difference, head) for every key of the buckets within radius
// r of key, each key once.
template <int32_t r, typename hit_action>
static void scan_buckets(const substring_index *index, const bucket *buckets, int32_t num_buckets,
                         uint64_t key, hit_action on_hit)
{
    for (int32_t b = 0; b < num_buckets; ++b) {
        const substring_table &table = index->tables[buckets[b].table];
        for (uint32_t i = buckets[b].begin; i < buckets[b].end; ++i) {
            const uint64_t difference = table.keys[i] ^ key;
            if (!within_bits<r>(difference) ||
                !first_table_of(index, difference, buckets[b].table))
                continue;
            on_hit(difference, table.heads[i]);
        }
    }
}

// Writes the columns of the chain of a head word into out[0 ...], at most
// max (at least 1) of them; returns how many.
static int32_t list_head(const column_lists *lists, const ns *nodes, uint32_t head, int32_t *out,
                         int32_t max)
{
    if ((head & longer_chain) == 0) {
        out[0] = int32_t(head) + 1;
        return 1;
    }
    return column_lists_copy_run(lists, nodes, head & ~longer_chain, out, max);
}

// Tables of radius 1 and 2 have at most 1 + 64 * 64 entries, and each entry
// is the mask of one key alone (the test key XOR the mask): so a bit set of
// table positions, with the head found at each, puts the found keys in
// table order by one pass over its words.  A word of the set is written
// only once its summary bit says it is in use, so a column pays for the
// words it uses, not for all 65.  On the duplicate-heavy set at radius 2
// (10^6 8-byte codes around 100 centres, 660 entries a column) a column
// took 7.1 to 8.0 us this way against 9.9 to 11.0 us sorting its entries.
constexpr int32_t most_code_bits = 8 * longest_code;
constexpr int32_t most_small_table_entries = 1 + most_code_bits * most_code_bits;
constexpr int32_t small_table_words = (most_small_table_entries + 63) / 64;
constexpr int32_t small_table_summaries = (small_table_words + 63) / 64;

struct position_set {
    uint64_t summary[small_table_summaries];
    uint64_t words[small_table_words];
    uint32_t heads[most_small_table_entries];
};

static void add_position(position_set *set, int32_t position, uint32_t head)
{
    const int32_t w = position / 64;
    const uint64_t bit = uint64_t(1) << (position % 64);
    const uint64_t in_use = uint64_t(1) << (w % 64);
    if (set->summary[w / 64] & in_use) {
        set->words[w] |= bit;
    } else {
        set->summary[w / 64] |= in_use;
        set->words[w] = bit;
    }
    set->heads[position] = head;
}

template <int32_t r>
static int32_t list_small_table(const substring_index *index, const bucket *buckets,
                                int32_t num_buckets, const ns *nodes, const column_lists *lists,
                                uint64_t key, int32_t *out, int32_t max)
{
    position_set found;
    std::memset(found.summary, 0, sizeof found.summary);
    scan_buckets<r>(index, buckets, num_buckets, key, [&](uint64_t difference, uint32_t head) {
        int32_t positions[most_mask_positions];
        const int32_t n = mask_positions(difference, r, index->bits, positions);
        for (int32_t p = 0; p < n; ++p)
            add_position(&found, positions[p], head);
    });
    int32_t filled = 0;
    for (int32_t s = 0; s < small_table_summaries; ++s)
        for (uint64_t used = found.summary[s]; used != 0 && filled < max; used &= used - 1) {
            const int32_t w = s * 64 + __builtin_ctzll(used);
            for (uint64_t set = found.words[w]; set != 0 && filled < max; set &= set - 1) {
                const int32_t position = w * 64 + __builtin_ctzll(set);
                filled +=
                    list_head(lists, nodes, found.heads[position], out + filled, max - filled);
            }
        }
    return filled;
}

// Keeps the max pending entries with the lowest table positions: each
// entry lists at least one column, so no later one is ever reached.
static int32_t keep_first(uint64_t *entries, int32_t n, int32_t max)
{
    if (n <= max)
        return n;
    std::nth_element(entries, entries + max, entries + n);
    return max;
}

// Radius 3, whose table of up to 1 + 64^3 entries is too large to mark:
// each key found becomes one entry per table position of its mask,
// position << 32 | head, so that sorting them gives the walk's order.
static int32_t list_sorted_entries(const substring_index *index, const bucket *buckets,
                                   int32_t num_buckets, const ns *nodes,
                                   const column_lists *lists, uint64_t key, int32_t *out,
                                   int32_t max)
{
    uint64_t entries[entry_room];
    int32_t num_entries = 0;
    scan_buckets<largest_table_radius>(
        index, buckets, num_buckets, key, [&](uint64_t difference, uint32_t head) {
            int32_t positions[most_mask_positions];
            const int32_t n =
                mask_positions(difference, largest_table_radius, index->bits, positions);
            if (num_entries + n > entry_room)
                num_entries = keep_first(entries, num_entries, max);
            for (int32_t p = 0; p < n; ++p)
                entries[num_entries++] = uint64_t(uint32_t(positions[p])) << 32 | head;
        });
    num_entries = keep_first(entries, num_entries, max);
    std::sort(entries, entries + num_entries);
    int32_t filled = 0;
    for (int32_t e = 0; e < num_entries && filled < max; ++e)
        filled += list_head(lists, nodes, uint32_t(entries[e]), out + filled, max - filled);
    return filled;
}

int32_t substring_column(const substring_index *index, ns *const *slots, const ns *nodes,
                         const column_lists *lists, uint64_t key, int32_t *out, int32_t max)
{
    // Differences outside the table's bits are flipped by no mask.
    if (index->bits < 64 && (key >> index->bits) != 0)
        return 0;
    // The key's own chain comes first, at the zero mask: where its run
    // fills the column, nothing else is reached.  Only builds with a run
    // that long pay the look-up.
    if (lists->longest >= max) {
        const ns *exact = hash_lookup(slots, key);
        if (exact != nullptr && column_lists_length(lists, nodes, exact) >= max)
            return column_lists_copy(lists, nodes, exact, out, max);
    }
    bucket buckets[most_probes];
    int32_t num_buckets = 0;
    int64_t candidates = 0;
    for (int32_t t = 0; t < index->num_tables; ++t) {
        const substring_table &table = index->tables[t];
        num_buckets = add_buckets(table, t, field_of(table, key), index->flips, buckets,
                                  num_buckets, &candidates);
    }
    if (candidates > index->most_candidates)
        return -1;
    prefetch_buckets(index, buckets, num_buckets);
    switch (index->radius) {
    case 1:
        return list_small_table<1>(index, buckets, num_buckets, nodes, lists, key, out, max);
    case 2:
        return list_small_table<2>(index, buckets, num_buckets, nodes, lists, key, out, max);
    default:
        return list_sorted_entries(index, buckets, num_buckets, nodes, lists, key, out, max);
    }
}
