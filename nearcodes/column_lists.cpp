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

// Two passes over the pool in order.  Every node lies on one chain, so a
// node is a head exactly when no node's next points at it: the first pass
// marks, in run_starts, the nodes pointed at.  The second visits the nodes
// in pool order, copies each head's chain to the end of the runs so far and
// leaves in every entry where the next run starts; an entry is read (as a
// mark) only before it is written.
void column_lists_fill(column_lists *lists, const ns *nodes)
{
    uint32_t *run_starts = lists->run_starts;
    int32_t *columns = lists->columns;
    const int64_t n = lists->num_train;
    for (int64_t c = 0; c < n; ++c)
        if (nodes[c].next != nullptr)
            run_starts[nodes[c].next - nodes] = 1;
    uint32_t listed = 0;
    int64_t longest = 0;
    for (int64_t c = 0; c < n; ++c) {
        const bool head = run_starts[c] == 0;
        run_starts[c] = listed;
        if (!head)
            continue;
        for (const ns *node = &nodes[c]; node != nullptr; node = node->next)
            columns[listed++] = node->index + 1;
        if (int64_t(listed - run_starts[c]) > longest)
            longest = int64_t(listed - run_starts[c]);
    }
    lists->filled = true;
    lists->longest = longest;
}

// The run of the chain headed by pool index head: [*begin, *end).
static void run_of(const column_lists *lists, int64_t head, uint32_t *begin, uint32_t *end)
{
    *begin = lists->run_starts[head];
    *end = head + 1 < lists->num_train ? lists->run_starts[head + 1] : uint32_t(lists->num_train);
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
