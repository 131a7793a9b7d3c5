// The training table: a fixed array of chain heads addressed by open
// addressing over a prime modulus, and a pool of nodes, one per training
// code.  Equal code keys share one slot and hang in one chain, newest first,
// so a single look-up yields every training column with that key.
//
// The table is built once and then only read; nothing here allocates, frees
// or raises an error.  The slot array and the node pool belong to the
// extension, which allocates them from the host.
#ifndef TRAINING_TABLE_H
#define TRAINING_TABLE_H

#include <cstdint>

// One node per training code.  The field order fixes the 24-byte record that
// the build report states.
struct ns {
    int32_t index;   // 0-based training column
    uint64_t key;    // code key of that column
    ns *next;        // next node of the same chain, null at its end
};

// 2^30 chain heads, allocated in full whatever the training set; only the
// slots below the modulus are ever used.
constexpr uint64_t slot_count = uint64_t(1) << 30;
// A prime: the slot of a value is its remainder.
constexpr uint64_t slot_modulus = 805306457;
// Offsets from the key double from this step: 15, 30, 60, ...
constexpr int32_t first_probe_step = 15;
// Probe 0 and one stepped probe for every doubling that a 32-bit step holds
// (15 * 2^27 is the largest).
constexpr int probes_per_key = 29;
// The code key packs at most this many bytes.
constexpr int32_t longest_code = 8;

// The slot of a 64-bit value: probe 0 of a key.
inline uint64_t slot_of(uint64_t value)
{
    return value % slot_modulus;
}

// The slot of probe number probe (0 to probes_per_key - 1) of key.
uint64_t probe_slot(uint64_t key, int probe);

// The step by which a walk goes on past its probes: 1 to slot_modulus - 1,
// taken from the key beyond its remainder, so that keys sharing every probe
// spread from there.
uint64_t continuation_step(uint64_t key);

// Slots a walk of key reads before it stops: what insertion or look-up of
// key would cost now.
uint64_t walk_visits(ns *const *slots, uint64_t key);

// The code's bytes read as a little-endian unsigned number: the first row is
// the least significant byte.  bytes_per_code is 0 to longest_code; 0 (or
// less) gives the key 0 and reads nothing.
uint64_t code_key(const uint8_t *bytes, int32_t bytes_per_code);

// Puts node at the head of the chain of key, in the slot where the key's walk
// stops.  True when that slot was empty, so the key was new to the table.
bool hash_insert(ns **slots, ns *node, int32_t index, uint64_t key);

// The head of the chain whose key is key, or null when no node carries it.
ns *hash_lookup(ns *const *slots, uint64_t key);

// Pushes node onto the chain whose head link is head and sets its fields;
// returns node.  A null node changes nothing and gives null.
ns *list_add(ns **head, ns *node, int32_t index, uint64_t key);

uint64_t node_key(const ns *node);

// Writes index + 1 of successive nodes of chain into (*out)[start],
// (*out)[start + 1], ..., at most max of them; returns how many.  A null
// chain prints "list is empty" and gives 0.  start is 64-bit so that a
// result of more than 2^31 entries is addressed exactly.
int32_t list_copy(const ns *chain, int32_t **out, int64_t start, int32_t max);

// One line per node: its address, its next, its index and its key.
void list_print(const ns *chain);

// The link (head itself or a node's next field) that points at the first
// node with this index, or null.
ns **list_search(ns **head, int32_t index);

#endif  // TRAINING_TABLE_H
