// The substring index: a second way to find the training keys within the
// radius of a test key, without the slot array.  The key's bits hold a few
// disjoint fields; a key within distance r of the test key differs from it
// in at most r / (number of fields) bits of at least one field.  Each field
// has a table of the distinct training keys sorted by the field's value, with
// the start of each value's bucket, so a query reads the buckets of the
// field values within that many flips of its own and checks each key there
// by counting its differing bits.  Each key carries the pool index of its chain head (the
// newest column with that key), so what the query finds needs no look-up,
// and whether that chain goes on: a chain of one node is its head's column,
// a longer one is copied from the column lists.
//
// The tables are flat arrays in one block that the extension allocates from
// the host; nothing here allocates, frees or raises an error.
#ifndef SUBSTRING_INDEX_H
#define SUBSTRING_INDEX_H

#include <cstddef>
#include <cstdint>

#include "column_lists.h"
#include "training_table.h"

// Each table costs 12 bytes a training code; three keep the index within
// 40 bytes a code (and the bucket starts within 64 MiB).
constexpr int32_t most_substring_tables = 3;
// Bucket starts of 2^22 + 1 entries, 16 MiB a table.
constexpr int32_t widest_field = 22;

struct substring_table {
    int32_t shift;      // lowest key bit of the field
    int32_t width;      // bits of the field
    uint32_t *starts;   // 2^width + 1: field value v holds keys[starts[v] .. starts[v+1])
    uint64_t *keys;     // the distinct keys, by field value
    uint32_t *heads;    // each key's chain head: pool index, and whether it has a next
};

struct substring_index {
    int32_t num_tables;   // 0: no index, every column walks the mask table
    int32_t flips;        // flips searched in each field
    int32_t radius;
    int32_t bits;         // bits of the training codes
    // A column whose buckets hold more keys than this walks the mask table:
    // checking them would cost more than the walk's look-ups.
    int64_t most_candidates;
    substring_table tables[most_substring_tables];
    // With one table the sort needs a second array to sort from.
    uint64_t *spare_keys;
    uint32_t *spare_heads;
};

// What the plan weighs: the cost of each step of a query's search.
struct plan_costs {
    double walk_lookup_ns;   // a look-up of the walk: a slot read anywhere in the slot array
    double cached_probe_ns;  // a bucket probe while the starts fit the L2 cache
    double probe_ns;         // a bucket probe beyond it
    double candidate_ns;     // a key of a bucket, read in order and checked
};

// The costs on the running CPU, measured in a few microseconds on the built
// training table (its slot array and node pool, which the walk and the
// buckets resemble in size); the costs measured on one machine where they
// cannot be measured here.
plan_costs measure_plan_costs(ns *const *slots, const ns *nodes, int64_t num_train, int32_t r);

// The layout that the costs favour for radius r over bits-bit keys and
// num_train training codes (an upper bound on the distinct keys), or
// num_tables 0 when the walk is expected to be faster anyway.  Nothing is
// allocated.
substring_index substring_plan(int32_t r, int32_t bits, int64_t num_train,
                               const plan_costs &costs);

// Bytes of the one block that holds the plan's arrays for num_train codes (as
// many distinct keys, or every key of the code length if that is fewer).
size_t substring_block_bytes(const substring_index *plan, int64_t num_train);

// Points the plan's arrays into block (zero-filled, substring_block_bytes).
void substring_bind(substring_index *index, void *block, int64_t num_train);

// Lists the distinct keys of the built training table, each with the pool
// index of its chain head, and sorts them into every table, on at most
// thread_limit threads; the index is the same for every count.  It calls
// no host operation.
void substring_sort(substring_index *index, int64_t num_train, ns *const *slots,
                    const ns *nodes, int32_t thread_limit);

// One test column: lists into out[0 ...] what the mask table's walk lists
// for key, entry for entry, at most max entries, each found key's columns
// from the column lists; returns how many, or -1 (having written nothing)
// when its buckets hold too many keys and the walk should answer the column
// instead.
int32_t substring_column(const substring_index *index, ns *const *slots, const ns *nodes,
                         const column_lists *lists, uint64_t key, int32_t *out, int32_t max);

#endif  // SUBSTRING_INDEX_H
