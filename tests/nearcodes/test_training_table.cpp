// The training table's functions called directly on a full-size slot array.
//
// The array is 2^30 pointers mapped fresh for each test, so only the pages a
// test touches are ever backed (also under AddressSanitizer, whose calloc
// would write shadow for all 8 GiB).  mexPrintf is this program's own recorder: the table's
// only host call, and what list_copy and list_print are checked against.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "training_table.h"

static std::string printed;

extern "C" int mexPrintf(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printed += line;
    return n;
}

namespace {

constexpr uint64_t modulus = 805306457;
constexpr size_t slot_array_bytes = (size_t(1) << 30) * sizeof(ns *);

// Zero-filled memory that is backed only where it is touched.
void *map_zeroed(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

class training_table : public ::testing::Test {
protected:
    void SetUp() override
    {
        slots = static_cast<ns **>(map_zeroed(slot_array_bytes));
        ASSERT_NE(slots, nullptr);
        printed.clear();
    }
    void TearDown() override
    {
        if (slots != nullptr)
            munmap(slots, slot_array_bytes);
    }

    // Every slot empty again, whatever the walks touched.
    void fresh_slots()
    {
        munmap(slots, slot_array_bytes);
        slots = static_cast<ns **>(map_zeroed(slot_array_bytes));
        ASSERT_NE(slots, nullptr);
    }

    // A key other than avoid whose probe 0 is slot.
    static uint64_t key_for_slot(uint64_t slot, uint64_t avoid)
    {
        return slot != avoid ? slot : slot + modulus;
    }

    // Occupies slot with a one-node chain of a key other than avoid.
    void block_slot(uint64_t slot, uint64_t avoid)
    {
        blockers.push_back(ns{});
        ASSERT_EQ(slots[slot], nullptr) << "slot " << slot << " already blocked";
        uint64_t key = key_for_slot(slot, avoid);
        ASSERT_TRUE(hash_insert(slots, &blockers.back(), -1, key));
        ASSERT_EQ(slots[slot], &blockers.back()) << "blocker of slot " << slot;
    }

    // The probe slots of key, computed here from the offsets 15 * 2^(k-1).
    static std::vector<uint64_t> expected_probes(uint64_t key)
    {
        std::vector<uint64_t> probes{key % modulus};
        uint64_t offset = 15;
        for (int k = 1; k < 29; ++k, offset *= 2)
            probes.push_back((key + offset) % modulus);
        return probes;
    }

    ns **slots = nullptr;
    // Reserved up front by each test: the slots point into it.
    std::vector<ns> blockers;
    void reserve_blockers(size_t n) { blockers.reserve(n); }
};

// ---- code key -------------------------------------------------------------

TEST(code_key, packs_rows_little_endian)
{
    struct row {
        std::vector<uint8_t> bytes;
        uint64_t key;
    };
    const row rows[] = {
        {{}, 0},
        {{0x01, 0x02}, 513},
        {{0x01, 0x02, 0x00}, 513},
        {{0x05, 0x00, 0x00, 0x00}, 5},
        {{0x5E, 0x00, 0x00, 0x30}, modulus + 5},
        {{0x14, 0x00, 0x00, 0x00}, 20},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, uint64_t(1) << 63},
    };
    for (const row &r : rows)
        EXPECT_EQ(code_key(r.bytes.data(), int32_t(r.bytes.size())), r.key)
            << "code of " << r.bytes.size() << " bytes";
}

TEST(code_key, matches_weighted_sum_for_every_length)
{
    std::mt19937_64 gen(7);
    for (int trial = 0; trial < 2000; ++trial) {
        int32_t m = int32_t(gen() % 9);
        // Bytes past the code stay unread: fill them with noise.
        uint8_t bytes[16];
        for (uint8_t &b : bytes)
            b = uint8_t(gen());
        uint64_t expected = 0, weight = 1;
        for (int32_t b = 0; b < m; ++b, weight *= 256)
            expected += uint64_t(bytes[b]) * weight;
        ASSERT_EQ(code_key(bytes, m), expected) << "length " << m << " trial " << trial;
    }
}

TEST(code_key, no_bytes_reads_nothing)
{
    EXPECT_EQ(code_key(nullptr, 0), 0u);
    EXPECT_EQ(code_key(nullptr, -3), 0u);
}

// ---- probe sequence ---------------------------------------------------------

TEST_F(training_table, probe_slots_of_edge_keys)
{
    const std::vector<uint64_t> zero_start = {0, 15, 30, 60, 120, 240};
    const std::vector<uint64_t> ones_start = {UINT64_MAX % modulus, 14, 29, 59};
    struct row {
        uint64_t key;
        std::vector<uint64_t> first;
    };
    for (const row &r : {row{0, zero_start}, row{UINT64_MAX, ones_start}}) {
        std::vector<uint64_t> all = expected_probes(r.key);
        for (size_t k = 0; k < r.first.size(); ++k)
            EXPECT_EQ(all[k], r.first[k]) << "reference probe " << k << " of key " << r.key;
        for (int k = 0; k < probes_per_key; ++k)
            EXPECT_EQ(probe_slot(r.key, k), all[size_t(k)]) << "probe " << k << " of key " << r.key;
    }
}

// Blocking probes 0 .. k-1 of a key makes its insertion stop at probe k:
// the walk itself follows the sequence, not only probe_slot.
TEST_F(training_table, insertion_walks_the_probe_sequence)
{
    for (uint64_t key : {uint64_t(0), UINT64_MAX}) {
        SCOPED_TRACE("key " + std::to_string(key));
        std::vector<uint64_t> probes = expected_probes(key);
        reserve_blockers(64);
        std::vector<ns> nodes(8);
        for (size_t k = 0; k < 6; ++k) {
            ASSERT_TRUE(hash_insert(slots, &nodes[k], int32_t(k), key))
                << "insertion with probes 0.." << k << " blocked";
            EXPECT_EQ(slots[probes[k]], &nodes[k]) << "probe " << k;
            EXPECT_EQ(hash_lookup(slots, key), &nodes[k]);
            // Take the key out again by hand and block this probe instead.
            slots[probes[k]] = nullptr;
            block_slot(probes[k], key);
        }
        for (size_t k = 0; k < 6; ++k)
            slots[probes[k]] = nullptr;
        blockers.clear();
    }
}

TEST_F(training_table, collision_of_five_and_modulus_plus_five)
{
    ns first{}, second{};
    EXPECT_TRUE(hash_insert(slots, &first, 0, 5));
    EXPECT_TRUE(hash_insert(slots, &second, 1, modulus + 5));
    EXPECT_EQ(slots[5], &first);
    EXPECT_EQ(slots[20], &second);
    EXPECT_EQ(hash_lookup(slots, 5), &first);
    EXPECT_EQ(hash_lookup(slots, modulus + 5), &second);
    ASSERT_EQ(slots[35], nullptr);
    EXPECT_EQ(hash_lookup(slots, 20), nullptr);
}

// ---- beyond the 29th probe ---------------------------------------------------

TEST_F(training_table, key_with_every_probe_taken_is_still_inserted_and_found)
{
    struct row {
        uint64_t key;
        int extra_blocked;  // continuation slots blocked after the last probe
    };
    // 402653450 + 15 * 2^27 leaves the remainder modulus - 1, so its
    // continuation wraps at once.
    const row rows[] = {{0, 0}, {0, 2}, {402653450, 0}, {402653450, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE("key " + std::to_string(r.key) + ", " + std::to_string(r.extra_blocked) +
                     " extra");
        std::vector<uint64_t> probes = expected_probes(r.key);
        const uint64_t step = continuation_step(r.key);
        ASSERT_GE(step, 1u);
        ASSERT_LT(step, modulus);
        reserve_blockers(40);
        std::vector<uint64_t> blocked;
        for (uint64_t slot : probes) {
            block_slot(slot, r.key);
            blocked.push_back(slot);
        }
        uint64_t slot = probes.back();
        for (int e = 0; e < r.extra_blocked; ++e) {
            slot = (slot + step) % modulus;
            block_slot(slot, r.key);
            blocked.push_back(slot);
        }
        const uint64_t expected_slot = (slot + step) % modulus;
        ns one{}, two{};
        EXPECT_TRUE(hash_insert(slots, &one, 11, r.key));
        EXPECT_EQ(slots[expected_slot], &one);
        EXPECT_EQ(walk_visits(slots, r.key), uint64_t(probes_per_key + r.extra_blocked + 1));
        EXPECT_FALSE(hash_insert(slots, &two, 12, r.key)) << "a repeat joins the chain";
        EXPECT_EQ(hash_lookup(slots, r.key), &two);
        EXPECT_EQ(two.next, &one);
        // A key with the same probes that was never inserted: the look-up
        // passes every blocked slot and the new chain, and ends empty.
        EXPECT_EQ(hash_lookup(slots, r.key + 2 * modulus), nullptr);
        // Every blocker is still found where it was put.
        for (uint64_t b : blocked)
            EXPECT_EQ(hash_lookup(slots, key_for_slot(b, r.key)), slots[b]) << "blocker " << b;

        for (uint64_t b : blocked)
            slots[b] = nullptr;
        slots[expected_slot] = nullptr;
        blockers.clear();
    }
}

// Keys 5 + i * modulus share all 29 probes.  Past them each walks on by a
// step of its own, so a build of many such keys stays linear: with one
// shared step the n-th key would pass the n - 29 keys before it, 2 * 10^8
// slots for this set.
TEST_F(training_table, crafted_congruent_keys_spread_past_the_probes)
{
    const int32_t count = 20000;
    std::vector<ns> nodes(size_t(count) * 2);
    uint64_t inserted_visits = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint64_t key = 5 + uint64_t(i) * modulus;
        inserted_visits += walk_visits(slots, key);
        ASSERT_TRUE(hash_insert(slots, &nodes[size_t(i)], i, key)) << "key number " << i;
    }
    // 29 probes each, and on average only a few continuation slots.
    EXPECT_LE(inserted_visits, uint64_t(count) * (probes_per_key + 4));
    uint64_t lookup_visits = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint64_t key = 5 + uint64_t(i) * modulus;
        lookup_visits += walk_visits(slots, key);
        const ns *chain = hash_lookup(slots, key);
        ASSERT_NE(chain, nullptr) << "key number " << i;
        EXPECT_EQ(chain->index, i);
        EXPECT_EQ(chain->next, nullptr);
        // A second column with the key joins its chain.
        ASSERT_FALSE(hash_insert(slots, &nodes[size_t(count + i)], count + i, key));
        EXPECT_EQ(hash_lookup(slots, key)->next, chain) << "key number " << i;
    }
    EXPECT_LE(lookup_visits, uint64_t(count) * (probes_per_key + 5));
    // Keys of the same probes that were never inserted still end their walk.
    for (int32_t i = count; i < count + 100; ++i)
        EXPECT_EQ(hash_lookup(slots, 5 + uint64_t(i) * modulus), nullptr) << "key number " << i;
}

// Keys that agree modulo the modulus share their whole probe sequence, so
// the n-th distinct one can only take probe n, and past 29 the continuation.
// Every chain must still come back whole, newest first.
TEST_F(training_table, congruent_keys_beyond_the_probes_stay_findable)
{
    std::mt19937_64 gen(11);
    for (uint64_t base : {uint64_t(3), uint64_t(402653450), uint64_t(modulus - 1)}) {
        SCOPED_TRACE("base " + std::to_string(base));
        const int distinct = 45;
        std::vector<uint64_t> keys;
        for (int j = 0; j < distinct; ++j)
            keys.push_back(base + uint64_t(j) * modulus);
        std::vector<ns> nodes(300);
        std::map<uint64_t, std::vector<int32_t>> reference;  // key -> indices, newest first
        int new_keys = 0;
        for (int32_t i = 0; i < int32_t(nodes.size()); ++i) {
            uint64_t key = keys[gen() % keys.size()];
            bool fresh = reference.find(key) == reference.end();
            EXPECT_EQ(hash_insert(slots, &nodes[size_t(i)], i, key), fresh) << "column " << i;
            new_keys += fresh;
            reference[key].insert(reference[key].begin(), i);
        }
        EXPECT_EQ(new_keys, int(reference.size()));
        for (int j = 0; j < distinct + 5; ++j) {
            uint64_t key = base + uint64_t(j) * modulus;
            const ns *chain = hash_lookup(slots, key);
            auto it = reference.find(key);
            if (it == reference.end()) {
                EXPECT_EQ(chain, nullptr) << "absent key " << key;
                continue;
            }
            std::vector<int32_t> got;
            for (const ns *n = chain; n != nullptr; n = n->next) {
                EXPECT_EQ(n->key, key);
                got.push_back(n->index);
            }
            EXPECT_EQ(got, it->second) << "chain of key " << key;
        }
        fresh_slots();
    }
}

// ---- chains -------------------------------------------------------------------

TEST_F(training_table, equal_codes_chain_newest_first_and_copy_respects_max)
{
    ns pool[10] = {};
    const uint64_t key = 0x0102;
    EXPECT_TRUE(hash_insert(slots, &pool[3], 3, key));
    EXPECT_FALSE(hash_insert(slots, &pool[7], 7, key));
    EXPECT_FALSE(hash_insert(slots, &pool[9], 9, key));
    const ns *chain = hash_lookup(slots, key);
    ASSERT_EQ(chain, &pool[9]);

    struct row {
        int32_t max;
        int64_t start;
        std::vector<int32_t> written;
    };
    const row rows[] = {
        {2, 0, {10, 8}},
        {5, 4, {10, 8, 4}},
        {3, 1, {10, 8, 4}},
        {1, 7, {10}},
        {0, 2, {}},
        {-1, 2, {}},
    };
    const int32_t sentinel = -77;
    for (const row &r : rows) {
        std::vector<int32_t> buffer(16, sentinel);
        int32_t *out = buffer.data();
        printed.clear();
        int32_t n = list_copy(chain, &out, r.start, r.max);
        EXPECT_EQ(n, int32_t(r.written.size())) << "max " << r.max;
        EXPECT_EQ(out, buffer.data()) << "the buffer pointer is not moved";
        EXPECT_EQ(printed, "") << "max " << r.max;
        for (size_t i = 0; i < buffer.size(); ++i) {
            int64_t rel = int64_t(i) - r.start;
            int32_t want = rel >= 0 && rel < int64_t(r.written.size()) ? r.written[size_t(rel)]
                                                                         : sentinel;
            EXPECT_EQ(buffer[i], want) << "max " << r.max << " element " << i;
        }
    }
}

TEST_F(training_table, copy_of_no_chain_prints_once_and_writes_nothing)
{
    for (int32_t max : {0, 5, -2}) {
        int32_t buffer[4] = {-1, -1, -1, -1};
        int32_t *out = buffer;
        printed.clear();
        EXPECT_EQ(list_copy(nullptr, &out, 0, max), 0) << "max " << max;
        EXPECT_EQ(printed, "list is empty\n") << "max " << max;
        for (int32_t v : buffer)
            EXPECT_EQ(v, -1);
    }
}

TEST_F(training_table, copy_addresses_past_two_to_the_31)
{
    const int64_t start = (int64_t(1) << 31) + 5;
    const size_t buffer_bytes = (size_t(start) + 8) * sizeof(int32_t);
    int32_t *buffer = static_cast<int32_t *>(map_zeroed(buffer_bytes));
    ASSERT_NE(buffer, nullptr);
    ns node{};
    list_add(&slots[0], &node, 41, 0);
    int32_t *out = buffer;
    EXPECT_EQ(list_copy(slots[0], &out, start, 3), 1);
    EXPECT_EQ(buffer[start], 42);
    EXPECT_EQ(buffer[start - 1], 0);
    EXPECT_EQ(buffer[start + 1], 0);
    munmap(buffer, buffer_bytes);
}

TEST_F(training_table, list_print_lines)
{
    list_print(nullptr);
    EXPECT_EQ(printed, "list is empty\n");

    ns pool[3] = {};
    ns *head = nullptr;
    list_add(&head, &pool[0], 4, 77);
    list_add(&head, &pool[1], 8, 77);
    list_add(&head, &pool[2], 15, 77);
    printed.clear();
    list_print(head);
    std::string expected;
    const ns *order[] = {&pool[2], &pool[1], &pool[0]};
    const ns *nexts[] = {&pool[1], &pool[0], nullptr};
    const int indices[] = {15, 8, 4};
    for (int i = 0; i < 3; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "print %p %p %d %llu\n",
                      static_cast<const void *>(order[i]), static_cast<const void *>(nexts[i]),
                      indices[i], 77ull);
        expected += line;
    }
    EXPECT_EQ(printed, expected);
}

TEST_F(training_table, list_add_and_list_search)
{
    ns *head = nullptr;
    EXPECT_EQ(list_add(&head, nullptr, 1, 2), nullptr);
    EXPECT_EQ(head, nullptr);

    ns pool[3] = {};
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(list_add(&head, &pool[i], 10 + i, 99), &pool[i]);
    // Chain: 12, 11, 10.
    EXPECT_EQ(head, &pool[2]);
    EXPECT_EQ(pool[2].next, &pool[1]);
    EXPECT_EQ(pool[0].next, nullptr);
    EXPECT_EQ(node_key(&pool[1]), 99u);
    EXPECT_EQ(pool[1].index, 11);

    EXPECT_EQ(list_search(&head, 12), &head);
    EXPECT_EQ(list_search(&head, 11), &pool[2].next);
    EXPECT_EQ(list_search(&head, 10), &pool[1].next);
    EXPECT_EQ(list_search(&head, 9), nullptr);
    ns *empty = nullptr;
    EXPECT_EQ(list_search(&empty, 0), nullptr);
}

// Random keys against a map: hits give the exact chain, misses give null.
TEST_F(training_table, random_keys_against_a_map)
{
    std::mt19937_64 gen(3);
    for (int32_t m : {1, 2, 4, 8}) {
        SCOPED_TRACE("code length " + std::to_string(m));
        const int32_t n = 3000;
        std::vector<ns> pool(static_cast<size_t>(n));
        std::vector<uint64_t> distinct;
        std::map<uint64_t, std::vector<int32_t>> reference;
        for (int32_t i = 0; i < n; ++i) {
            uint64_t key;
            if (!distinct.empty() && gen() % 3 == 0) {
                key = distinct[gen() % distinct.size()];
            } else {
                uint8_t bytes[8];
                for (uint8_t &b : bytes)
                    b = uint8_t(gen());
                key = code_key(bytes, m);
                distinct.push_back(key);
            }
            bool fresh = reference.count(key) == 0;
            ASSERT_EQ(hash_insert(slots, &pool[size_t(i)], i, key), fresh) << "column " << i;
            reference[key].insert(reference[key].begin(), i);
        }
        for (const auto &entry : reference) {
            const ns *chain = hash_lookup(slots, entry.first);
            std::vector<int32_t> got;
            for (const ns *node = chain; node != nullptr; node = node->next)
                got.push_back(node->index);
            ASSERT_EQ(got, entry.second) << "key " << entry.first;
        }
        for (int probe = 0; probe < 2000; ++probe) {
            uint64_t key = gen() & (m == 8 ? UINT64_MAX : (uint64_t(1) << (8 * m)) - 1);
            if (reference.count(key) == 0) {
                ASSERT_EQ(hash_lookup(slots, key), nullptr) << "absent key " << key;
            }
        }
        // Empty the slots again for the next length.
        for (const auto &entry : reference)
            for (uint64_t p : expected_probes(entry.first))
                if (slots[p] != nullptr && slots[p]->key == entry.first)
                    slots[p] = nullptr;
    }
}

}  // namespace
