// The column lists' block, its fill from the node pool, and the copy of one
// chain's run.
#include "column_lists.h"

#include <cstring>

// Both arrays hold 4-byte entries, so the second follows the first with no
// padding: the block is exactly 8 bytes a training code.
size_t column_lists_bytes(int64_t num_train)
{
    return size_t(num_train) * (sizeof(int32_t) + sizeof(uint32_t));
}

void column_lists_bind(column_lists *lists, void *block, int64_t num_train)
{
    lists->columns = static_cast<int32_t *>(block);
    lists->run_starts = reinterpret_cast<uint32_t *>(lists->columns + num_train);
    lists->num_train = num_train;
    lists->filled = false;
    lists->longest = 0;
}

// Chains walked at once by the last pass of the fill: each step of a walk
// waits for a node at a random place in the pool, and this many waits
// overlap.  Filling the lists of 10^6 8-byte codes around 100 centres took
// 28 ms with 4 walks, 18 with 8, 17 with 16 and 20 with 32.
constexpr int32_t fill_walkers = 16;

// One chain being copied: its next node and where that node's column goes.
struct chain_walk {
    const ns *node;
    uint32_t at;
};

// The run of the chain headed by pool index head: [*begin, *end).
static void run_of(const column_lists *lists, int64_t head, uint32_t *begin, uint32_t *end)
{
    *begin = lists->run_starts[head];
    *end = head + 1 < lists->num_train ? lists->run_starts[head + 1] : uint32_t(lists->num_train);
}

// Three passes over the pool.  The first, newest node first, finds each
// node's head (a node's chain passes its head on to its next node through
// the columns array, which holds nothing yet) and counts each chain's
// nodes at its head; the second turns the counts into where each run
// starts.  The third copies the chains, fill_walkers of them at a time.
// Walked one by one from their heads in two passes, the chains of that set
// (508,000 distinct keys, runs of up to 2163 columns) took 87 to 98 ms,
// about a twelfth of its build, one cache miss after another; these three
// passes take 17 to 22 ms, and 6 to 9 ms (against 5 to 6) where hardly any
// key repeats (10^6 random 4-byte codes).
void column_lists_fill(column_lists *lists, const ns *nodes)
{
    uint32_t *run_starts = lists->run_starts;
    int32_t *columns = lists->columns;
    uint32_t *head_passed_on = reinterpret_cast<uint32_t *>(columns);
    const int64_t n = lists->num_train;
    for (int64_t c = n; c-- > 0;) {
        const uint32_t head = head_passed_on[c] != 0 ? head_passed_on[c] - 1 : uint32_t(c);
        if (nodes[c].next != nullptr)
            head_passed_on[nodes[c].next - nodes] = head + 1;
        ++run_starts[head];
    }
    uint32_t listed = 0;
    int64_t longest = 0;
    for (int64_t c = 0; c < n; ++c) {
        const uint32_t length = run_starts[c];
        run_starts[c] = listed;
        listed += length;
        if (int64_t(length) > longest)
            longest = int64_t(length);
    }

    // Heads are the nodes whose run is not empty, taken in pool order.
    int64_t next_head = 0;
    auto take_chain = [&](chain_walk *walk) {
        for (; next_head < n; ++next_head) {
            uint32_t begin, end;
            run_of(lists, next_head, &begin, &end);
            if (begin < end) {
                *walk = chain_walk{&nodes[next_head++], begin};
                return true;
            }
        }
        return false;
    };
    chain_walk walks[fill_walkers];
    int32_t walking = 0;
    while (walking < fill_walkers && take_chain(&walks[walking]))
        ++walking;
    while (walking > 0)
        for (int32_t w = 0; w < walking;) {
            chain_walk &walk = walks[w];
            columns[walk.at++] = walk.node->index + 1;
            walk.node = walk.node->next;
            if (walk.node != nullptr) {
                __builtin_prefetch(walk.node);
                ++w;
            } else if (!take_chain(&walk)) {
                walk = walks[--walking];
            }
        }
    lists->filled = true;
    lists->longest = longest;
}

int64_t column_lists_length(const column_lists *lists, const ns *nodes, const ns *chain)
{
    if (chain->next == nullptr)
        return 1;
    if (!lists->filled) {
        int64_t length = 0;
        for (const ns *node = chain; node != nullptr; node = node->next)
            ++length;
        return length;
    }
    uint32_t begin, end;
    run_of(lists, chain - nodes, &begin, &end);
    return int64_t(end - begin);
}

int32_t column_lists_copy(const column_lists *lists, const ns *nodes, const ns *chain,
                          int32_t *out, int32_t max)
{
    // A chain of one node, which is every chain of a set without repeated
    // keys: its column is in the node the look-up has just compared, where
    // the run would be a read elsewhere.
    if (chain->next == nullptr) {
        out[0] = chain->index + 1;
        return 1;
    }
    return column_lists_copy_run(lists, nodes, chain - nodes, out, max);
}

int32_t column_lists_copy_run(const column_lists *lists, const ns *nodes, int64_t head,
                              int32_t *out, int32_t max)
{
    if (!lists->filled)
        return list_copy(&nodes[head], &out, 0, max);
    uint32_t begin, end;
    run_of(lists, head, &begin, &end);
    const int32_t length = int32_t(end - begin);
    const int32_t copied = length < max ? length : max;
    std::memcpy(out, lists->columns + begin, size_t(copied) * sizeof(int32_t));
    return copied;
}
