// The index's probe walk, plainly: one look-up per mask-table entry, each
// reading its slot and head node where it stands.
#include "plain_walk.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

// The modulus, not this size, bounds the slots used: slot_of yields at most 805306456, below 2^30
// = 1073741824, so its result needs no range check.
constexpr size_t slot_count = size_t(1) << 30;
constexpr uint64_t slot_modulus = 805306457;
constexpr int32_t first_step = 15;
constexpr int stepped_probes = 28;

uint64_t slot_of(uint64_t value)
{
    return value % slot_modulus;
}

// The slot where the walk of the key stops: empty, or holding the key's
// chain; null when all probes met other keys.  Offsets are added to the key
// itself, each double the last.
walk_node **walk_slot(walk_node **slots, uint64_t key)
{
    walk_node **slot = &slots[slot_of(key)];
    // Nothing is ever removed from the array, so an empty slot proves that the key is absent and
    // ends a query's walk just where a build would insert it.
    if (!*slot || (*slot)->key == key)
        return slot;
    int32_t step = first_step;
    for (int probe = 1; probe <= stepped_probes; ++probe) {
        slot = &slots[slot_of(key + uint64_t(step))];
        if (!*slot || (*slot)->key == key)
            return slot;
        // The 28th probe uses 15 * 2^27 = 2013265920, which still fits int32_t; one more doubling
        // would overflow it.
        if (probe < stepped_probes)
            step *= 2;
    }
    return nullptr;
}

void fill_masks(std::vector<uint64_t> &masks, int bits, int radius)
{
    masks.assign(1, 0);
    if (bits < 1)
        return;
    auto bit = [](int i) { return uint64_t(1) << i; };
    if (radius == 1) {
        for (int i = 0; i < bits; ++i)
            masks.push_back(bit(i));
    } else if (radius == 2) {
        // Ordered pairs, i == j included: the equal ones give the one-bit masks, so radius 2 also
        // covers distance 1, and each two-bit mask comes twice.
        for (int i = 0; i < bits; ++i)
            for (int j = 0; j < bits; ++j)
                masks.push_back(bit(i) | bit(j));
    } else if (radius == 3) {
        for (int i = 0; i < bits; ++i)
            for (int j = 0; j < bits; ++j)
                for (int k = 0; k < bits; ++k)
                    masks.push_back(bit(i) | bit(j) | bit(k));
    }
}

}  // namespace

// Byte 0 lands in the lowest bits, so bytes 01 02 give 0x0201. m must be at most 8, or the shift
// would reach the key's width.
uint64_t walk_code_key(const uint8_t *code, int m)
{
    uint64_t key = 0;
    for (int b = 0; b < m; ++b)
        key |= uint64_t(code[b]) << (8 * b);
    return key;
}

void walk_build(plain_index &index, const uint8_t *codes, int m, size_t n, int radius,
                std::vector<uint32_t> *touched)
{
    index.slots = static_cast<walk_node **>(std::calloc(slot_count, sizeof(walk_node *)));
    // At least one node is asked for, because calloc may return null for zero elements and that
    // would read as a failed allocation.
    index.nodes = static_cast<walk_node *>(std::calloc(n ? n : 1, sizeof(walk_node)));
    index.bytes_per_code = m;
    index.occupied = 0;
    index.complete = index.slots && index.nodes;
    if (!index.complete)
        return;
    if (touched)
        touched->clear();
    for (size_t c = 0; c < n; ++c) {
        const uint64_t key = walk_code_key(codes + c * m, m);
        walk_node **slot = walk_slot(index.slots, key);
        // A column whose walk finds no slot is left out of the index and of `touched`; the build
        // carries on with the next.
        if (!slot) {
            index.complete = false;
            continue;
        }
        walk_node *node = &index.nodes[c];
        if (!*slot)
            ++index.occupied;
        node->index = int32_t(c);
        node->key = key;
        // Linking in front needs no walk to the chain's end: with columns 0 and 3 of one key, a
        // query writes 4, then 1.
        node->next = *slot;
        *slot = node;
        if (touched)
            touched->push_back(uint32_t(slot - index.slots));
    }
    fill_masks(index.masks, 8 * m, radius);
    std::unordered_set<uint64_t> seen;
    index.distinct_masks.clear();
    for (uint64_t mask : index.masks)
        if (seen.insert(mask).second)
            index.distinct_masks.push_back(mask);
}

void walk_free(plain_index &index)
{
    // All nodes lie in one block, so no chain is walked to free them.
    std::free(index.slots);
    std::free(index.nodes);
    index.slots = nullptr;
    index.nodes = nullptr;
    index.masks.clear();
    index.distinct_masks.clear();
}

size_t walk_query(const plain_index &index, const uint8_t *tests, size_t nq, int32_t *out)
{
    const int m = index.bytes_per_code;
    const uint64_t *masks = index.masks.data();
    const size_t mask_count = index.masks.size();
    size_t lookups = 0;
    for (size_t q = 0; q < nq; ++q) {
        const uint64_t key = walk_code_key(tests + q * m, m);
        int32_t *column = out + q * walk_result_rows;
        int filled = 0;
        // Masks are taken in table order, so the exact match comes first and a repeated mask
        // writes its chain again, until the result column is full.
        for (size_t k = 0; k < mask_count && filled < walk_result_rows; ++k) {
            ++lookups;
            walk_node **slot = walk_slot(index.slots, key ^ masks[k]);
            for (walk_node *node = slot ? *slot : nullptr; node && filled < walk_result_rows;
                 node = node->next)
                column[filled++] = node->index + 1;
        }
    }
    return lookups;
}

uintptr_t walk_slot_loads(const plain_index &index, const uint8_t *tests, size_t nq)
{
    const int m = index.bytes_per_code;
    uintptr_t sum = 0;
    for (size_t q = 0; q < nq; ++q) {
        const uint64_t key = walk_code_key(tests + q * m, m);
        for (uint64_t mask : index.distinct_masks)
            sum += reinterpret_cast<uintptr_t>(index.slots[slot_of(key ^ mask)]);
    }
    return sum;
}

size_t walk_mask_count(int m, int radius)
{
    size_t count = 1;
    for (int i = 0; i < radius; ++i)
        count *= size_t(8 * m);
    return 1 + count;
}

size_t walk_distinct_mask_count(int m, int radius)
{
    const size_t bits = size_t(8 * m);
    size_t total = 0, choose = 1;   // choose = C(bits, k)
    // The division is exact, as C(bits, k) * (bits - k) is a multiple of k + 1. For m = 1 and
    // radius 2 the terms are 1 + 8 + 28 = 37, against 65 from walk_mask_count.
    for (int k = 0; k <= radius && size_t(k) <= bits; ++k) {
        total += choose;
        choose = choose * (bits - size_t(k)) / size_t(k + 1);
    }
    return total;
}
