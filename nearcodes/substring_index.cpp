// The substring index: its plan, its block, its sort at build time and the
// search of one test column.
#include "substring_index.h"

#include <algorithm>
#include <cstring>

#include "mask_table.h"

// ---- the measured costs behind the plan -----------------------------------------

// Per-query costs on this machine (Zen 3 VM, 10^6 training codes), from
// bench_all query: a look-up of the walk, one slot read at a random place
// of the 8 GiB slot array, took 30 to 40 ns with many in flight; a bucket
// probe of a field table took about 5 ns while its starts fit the L2 cache
// and 40 ns beyond; a key of a bucket, read in order and checked, about
// 1 ns.
constexpr double walk_lookup_ns = 35;
constexpr double cached_probe_ns = 5;
constexpr double probe_ns = 40;
constexpr double candidate_ns = 1;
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

static double probe_cost(int32_t width)
{
    const size_t starts_bytes = (size_t(1) << width) * sizeof(uint32_t);
    return starts_bytes <= cached_starts_bytes ? cached_probe_ns : probe_ns;
}

// The most distinct keys that num_train codes of `bits` bits can have.
static int64_t most_keys(int32_t bits, int64_t num_train)
{
    if (bits < 62 && (int64_t(1) << bits) < num_train)
        return int64_t(1) << bits;
    return num_train;
}

substring_index substring_plan(int32_t r, int32_t bits, int64_t num_train)
{
    substring_index plan;
    std::memset(&plan, 0, sizeof plan);
    plan.radius = r;
    plan.bits = bits;
    if (r < 1 || r > largest_table_radius || bits < 1 || num_train < 1)
        return plan;
    const int64_t keys = most_keys(bits, num_train);
    // The walk looks up each distinct mask once.
    const double walk = double(binomial_sum(bits, r)) * walk_lookup_ns;
    double best = walk;
    for (int32_t tables = 1; tables <= most_substring_tables; ++tables) {
        const int32_t flips = r / tables;
        const int32_t width = std::min({bits / tables, widest_field, width_for(keys)});
        if (width < 1)
            continue;
        const double probes = double(tables * binomial_sum(width, flips));
        const double load = double(keys) / double(int64_t(1) << width);
        const double cost = probes * (probe_cost(width) + load * candidate_ns);
        if (cost >= best)
            continue;
        best = cost;
        plan.num_tables = tables;
        plan.flips = flips;
        plan.most_candidates = int64_t((walk - probes * probe_cost(width)) / candidate_ns);
        for (int32_t t = 0; t < tables; ++t) {
            plan.tables[t].shift = t * (bits / tables);
            plan.tables[t].width = width;
        }
    }
    return plan;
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

// A counting sort by the field: each count is first summed into the end of
// its bucket, and every key then moves down to the slot before it, which
// leaves starts[v] at the bucket's first key.
//
// With wide fields the counts and the destinations are random places in
// arrays of megabytes; prefetching them this far ahead overlaps the misses.
constexpr int64_t sort_prefetch_distance = 16;

static void sort_by_field(substring_table &table, const uint64_t *keys, const uint32_t *heads,
                          int64_t n)
{
    const size_t values = size_t(1) << table.width;
    std::memset(table.starts, 0, (values + 1) * sizeof(uint32_t));
    for (int64_t i = 0; i < n; ++i) {
        if (i + sort_prefetch_distance < n)
            __builtin_prefetch(&table.starts[field_of(table, keys[i + sort_prefetch_distance])], 1);
        ++table.starts[field_of(table, keys[i])];
    }
    uint32_t sum = 0;
    for (size_t v = 0; v < values; ++v) {
        sum += table.starts[v];
        table.starts[v] = sum;
    }
    table.starts[values] = uint32_t(n);
    for (int64_t i = n; i-- > 0;) {
        if (i >= sort_prefetch_distance) {
            const uint32_t *next_start =
                &table.starts[field_of(table, keys[i - sort_prefetch_distance])];
            __builtin_prefetch(next_start, 1);
            // Where that key will go, give or take the keys before it.
            const uint32_t ahead = *next_start > 0 ? *next_start - 1 : 0;
            __builtin_prefetch(&table.keys[ahead], 1);
            __builtin_prefetch(&table.heads[ahead], 1);
        }
        const uint32_t at = --table.starts[field_of(table, keys[i])];
        table.keys[at] = keys[i];
        table.heads[at] = heads[i];
    }
}

// The array that the listing may mark in: one that is sorted into later.
static uint64_t *mark_array(substring_index *index)
{
    return index->tables[index->num_tables - 1].keys != list_keys(index)
               ? index->tables[index->num_tables - 1].keys
               : index->tables[0].keys;
}

// Lists every distinct key with the pool index of its chain head, from the
// pool alone.  Every node lies on one chain, so a node is a head exactly
// when no node's next points at it: one pass marks the nodes pointed at, a
// second lists the rest.  Both read the pool in order; finding each head by
// a look-up instead cost two dependent misses a key in the 8 GiB slot array
// (10^6 keys: 90 ns a key with prefetch, about a third of what the index
// added to a build).  The marks take num_train bits of the array that table
// sorting fills later; where they do not fit (fewer possible keys than
// num_train / 64), every possible key is looked up instead, which is then
// the cheaper way.  Returns how many keys it listed.
static int64_t list_distinct_keys(substring_index *index, int64_t num_train, ns *const *slots,
                                  const ns *nodes)
{
    uint64_t *keys = list_keys(index);
    uint32_t *heads = list_heads(index);
    const int64_t room = most_keys(index->bits, num_train);
    int64_t listed = 0;
    if (room * 64 < num_train) {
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
    uint64_t *pointed_at = mark_array(index);
    std::memset(pointed_at, 0, size_t((num_train + 63) / 64) * sizeof(uint64_t));
    for (int64_t c = 0; c < num_train; ++c)
        if (nodes[c].next != nullptr) {
            const uint64_t n = uint64_t(nodes[c].next - nodes);
            pointed_at[n / 64] |= uint64_t(1) << (n % 64);
        }
    for (int64_t c = 0; c < num_train; ++c)
        if ((pointed_at[c / 64] >> (c % 64) & 1) == 0) {
            keys[listed] = nodes[c].key;
            heads[listed] = head_word(nodes, &nodes[c]);
            ++listed;
        }
    return listed;
}

void substring_sort(substring_index *index, int64_t num_train, ns *const *slots, const ns *nodes)
{
    const int64_t num_keys = list_distinct_keys(index, num_train, slots, nodes);
    uint64_t *keys = list_keys(index);
    uint32_t *heads = list_heads(index);
    // Tables 1 on are sorted from the list in table 0; table 0 then from
    // table 1, or from the spare arrays.
    for (int32_t t = 1; t < index->num_tables; ++t)
        sort_by_field(index->tables[t], keys, heads, num_keys);
    if (needs_spare(index))
        sort_by_field(index->tables[0], keys, heads, num_keys);
    else
        sort_by_field(index->tables[0], index->tables[1].keys, index->tables[1].heads, num_keys);
}

// ---- the query --------------------------------------------------------------------------

// At most `most` bits set: the build has no popcount instruction to count
// with (no -mpopcnt), and clearing the lowest set bit `most` times is three
// instructions a bit at these radii.
static bool at_most_bits(uint64_t value, int32_t most)
{
    for (int32_t i = 0; i < most; ++i)
        value &= value - 1;
    return value == 0;
}

// The same with the count fixed when compiled: the bucket scan runs it on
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
    switch (index->radius) {
    case 1:
        return list_small_table<1>(index, buckets, num_buckets, nodes, lists, key, out, max);
    case 2:
        return list_small_table<2>(index, buckets, num_buckets, nodes, lists, key, out, max);
    default:
        return list_sorted_entries(index, buckets, num_buckets, nodes, lists, key, out, max);
    }
}
