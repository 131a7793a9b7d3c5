// The index's look-up walk written again, the plain way: the same slot array
// of 2^30 chain heads, the same modulus and probe offsets, chains newest
// first, and every entry of the mask table looked up in turn, repeats
// included.  It answers a query with the very matrix the extension returns,
// so it serves both as the peer that shows what the extension's search buys
// (each distinct mask looked up once, or the substring index instead) and
// as a check of the extension's answers.
#ifndef PLAIN_WALK_H
#define PLAIN_WALK_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Rows of a query's result: the most entries one test code takes.
constexpr int walk_result_rows = 1000;

struct walk_node {
    int32_t index;      // 0-based training column
    uint64_t key;       // its code key
    walk_node *next;    // the next node of the same key, older
};

struct plain_index {
    walk_node **slots = nullptr;   // 2^30 chain heads, lazily zero-filled
    walk_node *nodes = nullptr;    // one per training column
    std::vector<uint64_t> masks;   // the xor vectors, zero mask first
    std::vector<uint64_t> distinct_masks;   // each mask once, at its first place
    int bytes_per_code = 0;
    size_t occupied = 0;           // distinct keys, as the build reports them
    bool complete = true;          // false if some key found no slot
};

uint64_t walk_code_key(const uint8_t *code, int m);

// Builds the index of n codes of m bytes at the radius (0 to 3); frees with
// walk_free.  `touched`, if given, receives the slot each column was written
// into, in column order.
void walk_build(plain_index &index, const uint8_t *codes, int m, size_t n, int radius,
                std::vector<uint32_t> *touched = nullptr);
void walk_free(plain_index &index);

// Answers nq test codes of index.bytes_per_code bytes into out (walk_result_rows
// int32 per code, zero-filled by the caller); returns the look-ups made.
size_t walk_query(const plain_index &index, const uint8_t *tests, size_t nq, int32_t *out);

// The slot loads that any walk giving the same answers needs: probe 0 of
// the key XOR each distinct mask (a repeated mask finds the same chain), no
// comparison, no chain, no result.  Independent loads that the CPU can
// overlap freely: what the look-ups cost at least on this memory.  Returns
// the sum of the loaded pointers, which keeps the loads from being dropped.
uintptr_t walk_slot_loads(const plain_index &index, const uint8_t *tests, size_t nq);

// 1 + bits^radius, the mask table's size for a radius of 1 to 3.
size_t walk_mask_count(int m, int radius);
// The distinct masks among them: those of at most radius set bits.
size_t walk_distinct_mask_count(int m, int radius);

#endif  // PLAIN_WALK_H
