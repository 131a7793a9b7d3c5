// The training table's operations: the code key, the probe walk that both
// insertion and look-up follow, and the chain functions.
#include "training_table.h"

#include <cstring>

#include "mex_host.h"

static_assert(sizeof(ns) == 24, "the build report states a 24-byte node");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "code_key reads the bytes as a little-endian integer");

static const char msg_list_empty[] = "list is empty\n";

uint64_t probe_slot(uint64_t key, int probe)
{
    if (probe == 0)
        return slot_of(key);
    // Each offset is added to the key itself; the sum wraps modulo 2^64.
    uint64_t step = uint64_t(first_probe_step) << (probe - 1);
    return slot_of(key + step);
}

uint64_t code_key(const uint8_t *bytes, int32_t bytes_per_code)
{
    // On a little-endian machine the sum of byte b times 256^b is the bytes
    // themselves loaded into the low end of a zeroed word.
    uint64_t key = 0;
    if (bytes_per_code > 0)
        std::memcpy(&key, bytes, size_t(bytes_per_code));
    return key;
}

uint64_t node_key(const ns *node)
{
    return node->key;
}

// The walk ends at the first slot that is empty or whose head carries key.
static bool walk_ends_at(ns *const *slots, uint64_t slot, uint64_t key)
{
    const ns *head = slots[slot];
    return head == nullptr || node_key(head) == key;
}

uint64_t continuation_step(uint64_t key)
{
    // Keys that share all the probes differ by multiples of the modulus, so
    // their quotients differ; mixed, the quotient gives each such key a step
    // of its own, and their walks part at once instead of queueing one
    // behind the other (with a step of 1 for all, 80,000 such keys took
    // 6.5 s to build, the n-th walking past n - 29 slots).
    uint64_t mixed = key / slot_modulus;
    mixed ^= mixed >> 31;
    mixed *= 0x9e3779b97f4a7c15u;
    mixed ^= mixed >> 29;
    return 1 + mixed % (slot_modulus - 1);
}

// The slot where the walk of key stops, and in *visits the number of slots
// it read.  The 29 probes come first; should all of them hold other keys'
// chains, the walk goes on from the last probe by the key's continuation
// step, wrapping at the modulus.  The modulus is prime and the step below
// it, so the continuation meets every other slot once before it comes back.
// It is the same for insertion and look-up, so every inserted key is found
// again and every look-up ends.  It returns slot_modulus only when every
// slot below the modulus holds another key, which the build rules out by
// taking at most slot_modulus training codes.
static uint64_t walk_slot(ns *const *slots, uint64_t key, uint64_t *visits)
{
    uint64_t slot = 0;
    for (int probe = 0; probe < probes_per_key; ++probe) {
        slot = probe_slot(key, probe);
        if (walk_ends_at(slots, slot, key)) {
            *visits = uint64_t(probe) + 1;
            return slot;
        }
    }
    const uint64_t step = continuation_step(key);
    for (uint64_t passed = 1; passed < slot_modulus; ++passed) {
        slot += step;
        if (slot >= slot_modulus)
            slot -= slot_modulus;
        if (walk_ends_at(slots, slot, key)) {
            *visits = uint64_t(probes_per_key) + passed;
            return slot;
        }
    }
    *visits = uint64_t(probes_per_key) + slot_modulus - 1;
    return slot_modulus;
}

uint64_t walk_visits(ns *const *slots, uint64_t key)
{
    uint64_t visits;
    walk_slot(slots, key, &visits);
    return visits;
}

ns *list_add(ns **head, ns *node, int32_t index, uint64_t key)
{
    if (node == nullptr)
        return nullptr;
    node->next = *head;
    *head = node;
    node->index = index;
    node->key = key;
    return node;
}

bool hash_insert(ns **slots, ns *node, int32_t index, uint64_t key)
{
    uint64_t visits;
    uint64_t slot = walk_slot(slots, key, &visits);
    if (slot == slot_modulus)
        return false;
    bool was_empty = slots[slot] == nullptr;
    list_add(&slots[slot], node, index, key);
    return was_empty;
}

ns *hash_lookup(ns *const *slots, uint64_t key)
{
    uint64_t visits;
    uint64_t slot = walk_slot(slots, key, &visits);
    if (slot == slot_modulus)
        return nullptr;
    return slots[slot];
}

int32_t list_copy(const ns *chain, int32_t **out, int64_t start, int32_t max)
{
    if (chain == nullptr) {
        mexPrintf("%s", msg_list_empty);
        return 0;
    }
    int32_t *buffer = *out;
    int32_t written = 0;
    for (const ns *node = chain; node != nullptr && written < max; node = node->next) {
        buffer[start + written] = node->index + 1;
        ++written;
    }
    return written;
}

void list_print(const ns *chain)
{
    if (chain == nullptr) {
        mexPrintf("%s", msg_list_empty);
        return;
    }
    for (const ns *node = chain; node != nullptr; node = node->next)
        mexPrintf("print %p %p %d %llu\n", static_cast<const void *>(node),
                  static_cast<const void *>(node->next), node->index,
                  static_cast<unsigned long long>(node->key));
}

ns **list_search(ns **head, int32_t index)
{
    for (ns **link = head; *link != nullptr; link = &(*link)->next)
        if ((*link)->index == index)
            return link;
    return nullptr;
}
