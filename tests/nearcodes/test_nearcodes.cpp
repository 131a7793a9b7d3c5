// nearcodes.mexa64 as a host sees it: results, messages, printed text and
// persistent memory, through the stand-in host.  Every scenario starts from
// a cleared extension.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <set>
#include <unordered_map>
#include <vector>

#include "memory_refusal.h"
#include "standin_host.h"
#include "test_support.h"
// What each round of workers asked for and ran on, and the threads running.
#include "threads_started.h"

namespace {

const char extension_path[] = MEXA64_DIR "/nearcodes.mexa64";
const int rows_per_column = 1000;
const size_t slot_array_bytes = size_t(1) << 33;
const size_t node_record_bytes = 24;
// The most the substring index may hold: this much a training code, plus
// the base.
const size_t index_bytes_per_code = 40;
const size_t index_bytes_base = size_t(64) << 20;
// The column lists: a training column and a run start for every training
// code, in a block of their own for every build of two codes or more.
const size_t column_list_bytes_per_code = 8;

size_t column_list_bytes(size_t num_train)
{
    return num_train >= 2 ? column_list_bytes_per_code * num_train : 0;
}

size_t column_list_blocks(size_t num_train)
{
    return num_train >= 2 ? 1 : 0;
}
const char release_text[] =
    "MEX-file is terminating\nDestroying linked-list nodes...done\nDestroying hash table...done\n";

// ---- codes and the reference ---------------------------------------------------

code_set one_byte_codes(const std::vector<uint8_t> &values)
{
    return code_set{1, values.size(), values};
}

// The code's bytes as a number, first row lowest.
uint64_t packed(const code_set &codes, size_t column)
{
    uint64_t key = 0;
    for (size_t b = codes.rows; b-- > 0;)
        key = (key << 8) | codes.bytes[column * codes.rows + b];
    return key;
}

// The reference's view of a training set: the columns of every key,
// highest first, built once for all the test columns asked of it.
struct reference_index {
    int r = 0;
    int bits = 0;
    std::unordered_map<uint64_t, std::vector<int32_t>> by_key;
};

reference_index make_reference(const code_set &train, int r)
{
    reference_index index;
    index.r = r;
    index.bits = int(8 * train.rows);
    for (size_t c = train.cols; c-- > 0;)
        index.by_key[packed(train, c)].push_back(int32_t(c + 1));
    return index;
}

// What a host expects in one result column: the chain of every key that a
// mask of the table reaches, masks in table order (zero, then ordered tuples
// of bit numbers, lower numbers outermost), equal codes highest column
// first, cut at 1000 rows.
std::vector<int32_t> reference_column(const reference_index &index, uint64_t test_key)
{
    std::vector<int32_t> column;
    auto visit = [&](uint64_t mask) {
        auto it = index.by_key.find(test_key ^ mask);
        if (it == index.by_key.end())
            return;
        for (int32_t c : it->second)
            if (column.size() < size_t(rows_per_column))
                column.push_back(c);
    };
    const int r = index.r, bits = index.bits;
    visit(0);
    if (bits > 0 && r >= 1 && r <= 3) {
        std::vector<int> tuple(size_t(r), 0);
        for (;;) {
            uint64_t mask = 0;
            for (int p : tuple)
                mask |= uint64_t(1) << p;
            visit(mask);
            int pos = r - 1;
            while (pos >= 0 && ++tuple[size_t(pos)] == bits)
                tuple[size_t(pos--)] = 0;
            if (pos < 0)
                break;
            if (column.size() == size_t(rows_per_column))
                break;
        }
    }
    column.resize(size_t(rows_per_column), 0);
    return column;
}

std::vector<int32_t> reference_column(const code_set &train, int r, uint64_t test_key)
{
    return reference_column(make_reference(train, r), test_key);
}

// Codes of m bytes from keys, first byte lowest: the inverse of packed.
code_set codes_of_keys(int m, const std::vector<uint64_t> &keys)
{
    code_set codes{size_t(m), keys.size(), {}};
    for (uint64_t key : keys)
        for (int b = 0; b < m; ++b)
            codes.bytes.push_back(uint8_t(key >> (8 * b)));
    return codes;
}

uint64_t flipped_key(uint64_t key, const std::vector<int> &bits)
{
    for (int b : bits)
        key ^= uint64_t(1) << b;
    return key;
}

std::vector<int32_t> padded(std::vector<int32_t> entries)
{
    entries.resize(size_t(rows_per_column), 0);
    return entries;
}

std::string report_text(int m, int n, int r, long long capacity, int occupied, int masks)
{
    std::ostringstream text;
    text << "Creating hash table....\n"
         << "Bytes: " << m << " Bits: 30  Train vectors: " << n << "\n"
         << "Hamming distance: " << r << ", created space for " << capacity << " xor vectors\n"
         << "Created hash table pointers (1073741824 of them), each 8 bytes\n"
         << "Create linked list pointers (" << n << " of them), each 24 bytes\n"
         << "Hash table successfully built, " << occupied << " occupied bins using " << n
         << " training examples\n"
         << "Pre-computed all " << masks << " xor vectors\n\n";
    return text.str();
}

// ---- fixture --------------------------------------------------------------------------

// The test build of the extension whose column lists can be forced
// filled or unfilled (tests/nearcodes/CMakeLists.txt).
const char forced_lists_path[] = NEARCODES_FORCED_LISTS_PATH;

class nearcodes_host : public ::testing::Test {
protected:
    standin::extension *ext = standin::load_extension(extension_path);
    // Loaded on its first call only.
    standin::extension *forced_lists = standin::load_extension(forced_lists_path);

    void SetUp() override
    {
        standin::fail_allocation(0);
        standin::clear_extension(ext);
        standin::clear_extension(forced_lists);
        standin::take_host_errors();
    }

    void TearDown() override
    {
        standin::fail_allocation(0);
        standin::clear_result cleared = standin::clear_extension(ext);
        EXPECT_EQ(cleared.leaked_blocks, 0u);
        EXPECT_EQ(standin::clear_extension(forced_lists).leaked_blocks, 0u);
        std::vector<std::string> errors = standin::take_host_errors();
        for (const std::string &e : errors)
            ADD_FAILURE() << "host noticed: " << e;
    }

    // Calls go to the extension under test unless another is named.
    standin::call_result build(const code_set &train, double radius,
                               standin::extension *on = nullptr)
    {
        standin::array_ptr t = to_array(train);
        standin::array_ptr r = standin::make_double(radius);
        return standin::call(on ? on : ext, 1, {t.get(), r.get()});
    }

    // A build that must succeed and return int32 1.
    void build_ok(const code_set &train, double radius, standin::extension *on = nullptr)
    {
        standin::call_result result = build(train, radius, on);
        ASSERT_TRUE(result.ok) << "build failed: " << result.error;
        const mxArray *one = result.outputs.at(0).get();
        ASSERT_EQ(standin::array_class(one), host_class_int32);
        ASSERT_EQ(standin::array_rows(one) * standin::array_cols(one), 1u);
        ASSERT_EQ(standin::int32_values(one).at(0), 1);
    }

    // A query that must succeed; its 1000 x Nq int32 result column by column.
    std::vector<std::vector<int32_t>> query_ok(const code_set &test,
                                               standin::extension *on = nullptr)
    {
        standin::array_ptr t = to_array(test);
        standin::call_result result = standin::call(on ? on : ext, 1, {t.get()});
        std::vector<std::vector<int32_t>> columns;
        EXPECT_TRUE(result.ok) << "query failed: " << result.error;
        if (!result.ok)
            return columns;
        EXPECT_EQ(result.printed, "") << "a query prints nothing";
        const mxArray *out = result.outputs.at(0).get();
        EXPECT_EQ(standin::array_class(out), host_class_int32);
        EXPECT_EQ(standin::array_rows(out), size_t(rows_per_column));
        EXPECT_EQ(standin::array_cols(out), test.cols);
        EXPECT_FALSE(standin::array_is_complex(out));
        std::vector<int32_t> values = standin::int32_values(out);
        for (size_t q = 0; q < standin::array_cols(out); ++q)
            columns.emplace_back(values.begin() + long(q * rows_per_column),
                                 values.begin() + long((q + 1) * rows_per_column));
        return columns;
    }
};

// ---- worked examples -------------------------------------------------------------

struct example_case {
    const char *name;
    code_set train;
    double radius;
    code_set test;
    std::vector<std::vector<int32_t>> expected;  // leading entries; the rest is zeros
};

std::vector<example_case> example_cases()
{
    const code_set four = one_byte_codes({0x00, 0x01, 0x00, 0x03});
    return {
        {"four columns, radius 1", four, 1, one_byte_codes({0x00, 0x02}), {{3, 1, 2}, {4, 3, 1}}},
        {"four columns, radius 2", four, 2, one_byte_codes({0x00, 0x02}),
         {{3, 1, 2, 4, 4}, {4, 2, 2, 3, 1}}},
        {"four columns, radius 0", four, 0, one_byte_codes({0x00, 0x02, 0x03}), {{3, 1}, {}, {4}}},
        {"test codes shorter than training codes", code_set{2, 2, {1, 0, 1, 2}}, 1,
         one_byte_codes({0x01}), {{1, 2}}},
        {"test codes longer than training codes", one_byte_codes({0x01, 0x03}), 1,
         code_set{2, 3, {0x01, 0x00, 0x01, 0x05, 0x03, 0x00}}, {{1, 2}, {}, {2, 1}}},
        {"test matrix of no rows", one_byte_codes({0x00, 0x01, 0x80, 0x03}), 1,
         code_set{0, 2, {}}, {{1, 2, 3}, {1, 2, 3}}},
        {"test matrix of no columns", four, 1, code_set{1, 0, {}}, {}},
        {"equal training codes, highest column first", one_byte_codes({7, 5, 7, 7, 5}), 0,
         one_byte_codes({7, 5, 6}), {{4, 3, 1}, {5, 2}, {}}},
        {"training matrix of no rows", code_set{0, 3, {}}, 2, one_byte_codes({0x00, 0x01}),
         {{3, 2, 1}, {}}},
        {"training matrix of no columns", code_set{1, 0, {}}, 1, one_byte_codes({0x00, 0xFF}),
         {{}, {}}},
        {"no match within the radius", one_byte_codes({0x0F}), 1, one_byte_codes({0xF0}), {{}}},
    };
}

TEST_F(nearcodes_host, worked_examples)
{
    for (const example_case &c : example_cases()) {
        SCOPED_TRACE(c.name);
        standin::clear_extension(ext);
        build_ok(c.train, c.radius);
        for (int pass = 0; pass < 2; ++pass) {  // the index is unchanged by a query
            std::vector<std::vector<int32_t>> got = query_ok(c.test);
            ASSERT_EQ(got.size(), c.expected.size());
            for (size_t q = 0; q < got.size(); ++q)
                EXPECT_EQ(first_difference(got[q], padded(c.expected[q]), rows_per_column), "")
                    << "test column " << q + 1 << ", pass " << pass + 1;
        }
    }
}

TEST_F(nearcodes_host, more_than_1000_matches_fill_the_column)
{
    struct row {
        int n;
        double radius;
    };
    for (const row &r : {row{1500, 1}, row{1000, 1}, row{2345, 3}}) {
        SCOPED_TRACE("N " + std::to_string(r.n) + " radius " + std::to_string(r.radius));
        standin::clear_extension(ext);
        // n equal codes and, after them, one code a bit away that would come
        // next if there were room.
        code_set train = one_byte_codes(std::vector<uint8_t>(size_t(r.n), 0x2A));
        train.bytes.push_back(0x2B);
        train.cols++;
        build_ok(train, r.radius);
        std::vector<std::vector<int32_t>> got = query_ok(one_byte_codes({0x2A}));
        ASSERT_EQ(got.size(), 1u);
        std::vector<int32_t> want;
        for (int c = r.n; c > r.n - rows_per_column; --c)
            want.push_back(c);
        EXPECT_EQ(first_difference(got[0], want, rows_per_column), "");
    }
}

// How often a training code is listed, by build radius and by its distance
// from the test code; the bits sit in different bytes of a 2-byte code.
TEST_F(nearcodes_host, repeat_counts_by_radius_and_distance)
{
    // Columns at distance 0, 1, 2, 3 from the test code 00 00.
    const code_set train{2, 4, {0x00, 0x00, 0x00, 0x01, 0x01, 0x80, 0x10, 0x81}};
    struct row {
        double radius;
        int counts[4];
    };
    const row rows[] = {
        {0, {1, 0, 0, 0}},
        {1, {1, 1, 0, 0}},
        {2, {1, 1, 2, 0}},
        {3, {1, 1, 6, 6}},
        {4, {1, 0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("radius " + std::to_string(r.radius));
        standin::clear_extension(ext);
        build_ok(train, r.radius);
        std::vector<std::vector<int32_t>> got = query_ok(code_set{2, 1, {0x00, 0x00}});
        ASSERT_EQ(got.size(), 1u);
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(std::count(got[0].begin(), got[0].end(), d + 1), r.counts[d])
                << "code at distance " << d;
    }
}

// A mask met again later in the table lists its chain again at that entry.
// Long chains at distance 2 and 3 make the column fill inside such a repeat,
// or between repeats and the next look-up; the column must still be the
// first 1000 entries in table order.
TEST_F(nearcodes_host, repeated_masks_fill_the_column_in_table_order)
{
    struct neighbour {
        std::vector<int> flipped_bits;
        int copies;
    };
    struct fill_case {
        const char *what;
        int m;
        double radius;
        std::vector<neighbour> neighbours;
    };
    const fill_case cases[] = {
        {"radius 2, full inside the repeat of a 2-bit mask", 1, 2, {{{1, 6}, 600}}},
        {"radius 2, full inside a repeat after other hits", 4, 2,
         {{{}, 3}, {{5}, 200}, {{2, 30}, 300}, {{9, 17}, 250}, {{0, 31}, 100}}},
        {"radius 2, 8-byte codes, repeats of two masks interleaved", 8, 2,
         {{{3, 60}, 260}, {{10, 61}, 270}, {{40}, 5}}},
        {"radius 3, full inside the repeats of a 2-bit mask", 2, 3, {{{4, 11}, 300}}},
        {"radius 3, full inside the repeats of a 3-bit mask", 2, 3, {{{0, 7, 15}, 170}}},
        {"radius 3, 2- and 3-bit masks sharing bits", 4, 3,
         {{{1, 20}, 90}, {{1, 20, 25}, 80}, {{0, 1, 31}, 40}, {{20}, 2}}},
        {"radius 3, many hits, none long enough alone", 1, 3,
         {{{0, 1}, 40}, {{2, 5, 7}, 40}, {{3, 4}, 40}, {{1, 6, 7}, 40}, {{0, 2, 4}, 40}}},
    };
    std::mt19937_64 gen(20240622);
    for (const fill_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::clear_extension(ext);
        std::vector<uint8_t> test_code(size_t(c.m));
        for (uint8_t &b : test_code)
            b = uint8_t(gen());
        std::vector<std::vector<uint8_t>> codes;
        for (const neighbour &n : c.neighbours) {
            std::vector<uint8_t> code = test_code;
            for (int bit : n.flipped_bits)
                code[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
            for (int i = 0; i < n.copies; ++i)
                codes.push_back(code);
        }
        std::shuffle(codes.begin(), codes.end(), gen);
        code_set train{size_t(c.m), codes.size(), {}};
        for (const auto &code : codes)
            train.bytes.insert(train.bytes.end(), code.begin(), code.end());
        build_ok(train, c.radius);
        // The test code, and the test code with one more bit flipped: its
        // neighbours sit at other distances and so at other entries.
        code_set test{size_t(c.m), 2, test_code};
        std::vector<uint8_t> moved = test_code;
        moved[0] ^= 0x04;
        test.bytes.insert(test.bytes.end(), moved.begin(), moved.end());
        std::vector<std::vector<int32_t>> got = query_ok(test);
        ASSERT_EQ(got.size(), 2u);
        for (size_t q = 0; q < 2; ++q) {
            const std::vector<int32_t> want =
                reference_column(train, int(std::round(c.radius)), packed(test, q));
            EXPECT_EQ(first_difference(got[q], want, rows_per_column), "")
                << "code length " << c.m << ", test column " << q + 1;
        }
        EXPECT_NE(got[0].back(), 0) << "code length " << c.m << ": the case should fill the column";
    }
}

// Columns whose field buckets hold more training keys than the walk's
// look-ups cost are answered by the walk: training keys that agree with the
// test key on a whole field crowd its bucket.  Whichever way a column goes,
// it must list what the walk lists; the build's fourth block stays within
// 40 bytes a training code plus 64 MiB.
// More training columns than 64 for every possible key: the substring index
// then lists its keys by looking up each possible key rather than by
// marking the node pool.  Every column must still be the walk's.
TEST_F(nearcodes_host, more_columns_than_64_per_possible_key)
{
    std::mt19937_64 gen(20261222);
    code_set train{1, 20000, {}};
    for (size_t c = 0; c < train.cols; ++c)
        train.bytes.push_back(uint8_t(gen() % 200));  // keys 200 to 255 absent
    code_set test{1, 256, {}};
    for (int v = 0; v < 256; ++v)
        test.bytes.push_back(uint8_t(v));
    for (int r : {1, 2, 3}) {
        SCOPED_TRACE("code length 1, radius " + std::to_string(r));
        standin::clear_extension(ext);
        build_ok(train, r);
        std::vector<std::vector<int32_t>> got = query_ok(test);
        ASSERT_EQ(got.size(), test.cols);
        for (size_t q = 0; q < test.cols; ++q)
            EXPECT_EQ(first_difference(got[q], reference_column(train, r, packed(test, q)), rows_per_column), "")
                << "test column " << q + 1;
    }
}

TEST_F(nearcodes_host, crowded_buckets_answer_as_the_walk)
{
    struct crowd_case {
        const char *what;
        int m;
        int radius;
        int low_bits;                     // bits that every crowded key shares with the test key
        std::vector<uint64_t> low_values; // or one of these
        size_t keys_per_value;
    };
    const crowd_case cases[] = {
        {"8-byte codes, radius 1, 3000 keys sharing their low 32 bits", 8, 1, 32, {0}, 3000},
        {"8-byte codes, radius 2, 80000 keys sharing their low 21 bits", 8, 2, 21, {0}, 80000},
        {"4-byte codes, radius 3, four low halves one flip apart, each with every high half", 4,
         3, 16, {0, 1, 2, 4}, 65536},
    };
    std::mt19937_64 gen(20240701);
    for (const crowd_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::clear_extension(ext);
        const int bits = 8 * c.m;
        const uint64_t base = gen() & ((uint64_t(1) << c.low_bits) - 1);
        const uint64_t code_mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
        std::vector<uint64_t> keys;
        for (uint64_t low : c.low_values)
            for (size_t i = 0; i < c.keys_per_value; ++i) {
                // Distinct high parts: consecutive for the full set, else random.
                uint64_t high = c.keys_per_value == (size_t(1) << (bits - c.low_bits))
                                    ? uint64_t(i)
                                    : gen();
                keys.push_back(((high << c.low_bits) | (base ^ low)) & code_mask);
            }
        std::shuffle(keys.begin(), keys.end(), gen);
        code_set train{size_t(c.m), keys.size(), {}};
        for (uint64_t key : keys)
            for (int b = 0; b < c.m; ++b)
                train.bytes.push_back(uint8_t(key >> (8 * b)));
        const size_t bytes_before = standin::persistent_bytes();
        build_ok(train, c.radius);
        const size_t index_bytes = standin::persistent_bytes() - bytes_before - slot_array_bytes -
                                   node_record_bytes * train.cols -
                                   8 * size_t(1 + std::pow(bits, c.radius)) -
                                   column_list_bytes(train.cols);
        EXPECT_LE(index_bytes, index_bytes_per_code * train.cols + index_bytes_base);

        // Test keys whose low bits are the base, within reach of every
        // crowded bucket: a training key with a high bit flipped, one as it
        // is; and two uniform codes.
        std::vector<uint64_t> at_base;
        for (uint64_t key : keys)
            if ((key & ((uint64_t(1) << c.low_bits) - 1)) == base && at_base.size() < 2)
                at_base.push_back(key);
        ASSERT_EQ(at_base.size(), 2u);
        code_set test{size_t(c.m), 4, {}};
        const uint64_t test_keys[] = {at_base[0] ^ (uint64_t(1) << (bits - 1)), at_base[1], gen(),
                                      gen()};
        for (uint64_t key : test_keys)
            for (int b = 0; b < c.m; ++b)
                test.bytes.push_back(uint8_t(key >> (8 * b)));
        std::vector<std::vector<int32_t>> got = query_ok(test);
        ASSERT_EQ(got.size(), test.cols);
        for (size_t q = 0; q < test.cols; ++q)
            EXPECT_EQ(first_difference(got[q], reference_column(train, c.radius, packed(test, q)), rows_per_column),
                      "")
                << "code length " << c.m << ", test column " << q + 1;
    }
}

// ---- the column lists ------------------------------------------------------------------
//
// A found key's columns are copied from its run in the column lists, cut
// where the column fills.  The cases below end columns inside runs at every
// row, in first listings and in repeats, on both paths, and list the same
// sets with the lists filled and left unfilled (a test build of the
// extension in which NEARCODES_TEST_COLUMN_LISTS forces either).

const char forced_lists_variable[] = "NEARCODES_TEST_COLUMN_LISTS";

// Training keys in column order, test keys, and for each test column what
// its design says of the key it ends in.
struct designed_set {
    std::vector<uint64_t> train;
    std::vector<uint64_t> tests;
    struct cut {
        uint64_t key;
        int rows;          // rows of the column that hold the key's columns
        bool last_row;     // whether the column's last row is one of them
    };
    std::vector<cut> cuts;
};

// A key 2 bits away from a test key, at bits 0 and 1: radius 2 lists it
// twice and radius 3 six times, at table positions before those of any mask
// without bit 0 or 1.
const std::vector<int> filler_bits = {0, 1};

// One test column that fills inside the listing-th listing of the key
// cut_bits (none of them 0 or 1) away from test_key, which has `run`
// columns, with `offset` of them fitting; offset run + 1 (in the last
// listing) leaves the last row to whatever comes next.  The test key's own copies and
// the filler's take the rows before; `present` copies of the test key are
// in the set already.
void add_designed_column(designed_set *set, int r, uint64_t test_key,
                         const std::vector<int> &cut_bits, int run, int listing, int offset,
                         int present)
{
    const int before = rows_per_column - (listing - 1) * run - offset;
    const int filler_listings = r == 1 ? 0 : r == 2 ? 2 : 6;
    const int fillers = filler_listings > 0 ? (before - present) / filler_listings : 0;
    const int own = before - present - fillers * filler_listings;
    const uint64_t cut_key = flipped_key(test_key, cut_bits);
    for (int i = 0; i < own; ++i)
        set->train.push_back(test_key);
    for (int i = 0; i < fillers; ++i)
        set->train.push_back(flipped_key(test_key, filler_bits));
    for (int i = 0; i < run; ++i)
        set->train.push_back(cut_key);
    set->tests.push_back(test_key);
    set->cuts.push_back({cut_key, (listing - 1) * run + std::min(offset, run), offset <= run});
}

// Crowds of distinct keys that put a test column's buckets over what the
// walk costs, so that the walk answers it: every key of the crowd shares
// the crowd's fixed bits with the test keys made for it.
enum class crowd_kind {
    none,
    // 8-byte codes at radius 1: 3000 keys sharing their low 32 bits.
    low_32_bits,
    // 8-byte codes at radius 2: 80000 keys sharing their low 21 bits.
    low_21_bits,
    // 4-byte codes at radius 3: every high half with four low halves, the
    // test keys' own and three others a bit 13, 14 or 15 away.  Its keys
    // near a test key differ from it in bits 13 to 31 only, so they come
    // after every designed listing in the table.
    low_halves,
};

struct crowd {
    std::vector<uint64_t> keys;
    uint64_t fixed_bits_mask = 0;
    uint64_t fixed_bits = 0;
    int present = 0;  // copies of each crowded test key that the crowd holds
};

crowd make_crowd(crowd_kind kind, std::mt19937_64 &gen)
{
    crowd c;
    auto sharing = [&](int low_bits, size_t count) {
        c.fixed_bits_mask = (uint64_t(1) << low_bits) - 1;
        c.fixed_bits = gen() & c.fixed_bits_mask;
        for (size_t i = 0; i < count; ++i)
            c.keys.push_back((gen() & ~c.fixed_bits_mask) | c.fixed_bits);
    };
    switch (kind) {
    case crowd_kind::none:
        break;
    case crowd_kind::low_32_bits:
        sharing(32, 3000);
        break;
    case crowd_kind::low_21_bits:
        sharing(21, 80000);
        break;
    case crowd_kind::low_halves:
        c.fixed_bits_mask = 0xFFFF;
        c.fixed_bits = gen() & 0xFFFF;
        c.present = 1;
        for (uint64_t low : {uint64_t(0), uint64_t(1) << 13, uint64_t(1) << 14, uint64_t(1) << 15})
            for (uint64_t high = 0; high < 65536; ++high)
                c.keys.push_back(high << 16 | (c.fixed_bits ^ low));
        break;
    }
    return c;
}

// A test key for the crowd: its fixed bits and random others.  The high
// halves of the low_halves crowd's test keys have an even number of bits
// and differ, so that no two are a bit apart: one test key's filler and
// cut key then stay out of another's radius.
uint64_t crowded_test_key(const crowd &c, crowd_kind kind, int m, std::mt19937_64 &gen,
                          std::vector<uint64_t> *used_highs)
{
    const uint64_t code_mask = m == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * m)) - 1;
    if (kind != crowd_kind::low_halves)
        return ((gen() & ~c.fixed_bits_mask) | c.fixed_bits) & code_mask;
    for (;;) {
        const uint64_t high = gen() & 0xFFFF;
        if (__builtin_popcountll(high) % 2 != 0 ||
            std::find(used_highs->begin(), used_highs->end(), high) != used_highs->end())
            continue;
        used_highs->push_back(high);
        return high << 16 | c.fixed_bits;
    }
}

// A test key outside the crowd: 8 of the crowd's fixed bits or more differ,
// so that no crowd key comes within its radius or its buckets.
uint64_t uncrowded_test_key(const crowd &c, int m, std::mt19937_64 &gen)
{
    const uint64_t code_mask = m == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * m)) - 1;
    for (;;) {
        const uint64_t key = gen() & code_mask;
        if (__builtin_popcountll((key ^ c.fixed_bits) & c.fixed_bits_mask) >= 8)
            return key;
    }
}

// The design's own check, on the reference: the column holds as many of
// the cut key's columns as designed, and ends in them or not as designed.
std::string design_difference(const reference_index &index, const designed_set::cut &cut,
                              const std::vector<int32_t> &want)
{
    const std::vector<int32_t> &of_key = index.by_key.at(cut.key);
    auto of_cut_key = [&](int32_t e) {
        return e != 0 && std::find(of_key.begin(), of_key.end(), e) != of_key.end();
    };
    const int rows = int(std::count_if(want.begin(), want.end(), of_cut_key));
    const bool last_row = of_cut_key(want.back());
    if (rows == cut.rows && last_row == cut.last_row)
        return "";
    return "the reference holds " + std::to_string(rows) + " rows of the cut key" +
           (last_row ? ", the last among them" : ", the last not") + "; the design says " +
           std::to_string(cut.rows) + (cut.last_row ? ", the last among them" : ", the last not");
}

// Columns that fill inside a run, at every row of the run (offset 1 to its
// length, and one row short of filling), in each listing of the run's key:
// once for a key one bit away, twice at radius 2 and six times at radius 3
// for keys two or three bits away.  Sets without a crowd go through the
// substring index; a crowd sends its test columns to the walk, and a few
// columns outside it in the same call go through the index.
TEST_F(nearcodes_host, runs_cut_at_every_row_in_every_listing)
{
    struct cut_case {
        const char *what;
        int m;
        int radius;
        std::vector<int> cut_bits;
        int listings;
        crowd_kind crowded;
    };
    const cut_case cases[] = {
        {"radius 1, a key one bit away", 8, 1, {5}, 1, crowd_kind::none},
        {"radius 2, a key one bit away", 8, 2, {17}, 1, crowd_kind::none},
        {"radius 2, a key two bits away, first listing and repeat", 8, 2, {3, 40}, 2,
         crowd_kind::none},
        {"radius 3, a key one bit away", 8, 3, {33}, 1, crowd_kind::none},
        {"radius 3, a key two bits away, each of six listings", 8, 3, {2, 9}, 6,
         crowd_kind::none},
        {"radius 3, a key three bits away, each of six listings", 8, 3, {2, 5, 11}, 6,
         crowd_kind::none},
        {"crowded, radius 1, a key one bit away", 8, 1, {40}, 1, crowd_kind::low_32_bits},
        {"crowded, radius 2, a key two bits away, first listing and repeat", 8, 2, {3, 40}, 2,
         crowd_kind::low_21_bits},
        {"crowded, radius 3, 4-byte codes, a key two bits away, each of six listings", 4, 3,
         {2, 9}, 6, crowd_kind::low_halves},
        {"crowded, radius 3, 4-byte codes, a key three bits away, each of six listings", 4, 3,
         {3, 5, 11}, 6, crowd_kind::low_halves},
    };
    const int run = 16;
    // Designed columns outside the crowd of a crowded set.
    const int uncrowded_columns = 4;
    std::mt19937_64 gen(20250101);
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::clear_extension(ext);
        const uint64_t code_mask = c.m == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * c.m)) - 1;
        crowd crowd_keys = make_crowd(c.crowded, gen);
        designed_set set;
        set.train = crowd_keys.keys;
        std::vector<uint64_t> used_highs;
        for (int listing = 1; listing <= c.listings; ++listing)
            for (int offset = 1; offset <= run + (listing == c.listings ? 1 : 0); ++offset) {
                const bool crowded = c.crowded != crowd_kind::none;
                const uint64_t test_key =
                    crowded ? crowded_test_key(crowd_keys, c.crowded, c.m, gen, &used_highs)
                            : gen() & code_mask;
                add_designed_column(&set, c.radius, test_key, c.cut_bits, run, listing, offset,
                                    crowded ? crowd_keys.present : 0);
            }
        for (int i = 0; c.crowded != crowd_kind::none && i < uncrowded_columns; ++i)
            add_designed_column(&set, c.radius, uncrowded_test_key(crowd_keys, c.m, gen),
                                c.cut_bits, run, 1 + i % c.listings,
                                1 + i * run / uncrowded_columns, 0);
        std::shuffle(set.train.begin(), set.train.end(), gen);
        const code_set train = codes_of_keys(c.m, set.train);
        const code_set test = codes_of_keys(c.m, set.tests);
        build_ok(train, c.radius);
        std::vector<std::vector<int32_t>> got = query_ok(test);
        ASSERT_EQ(got.size(), test.cols);
        const reference_index reference = make_reference(train, c.radius);
        for (size_t q = 0; q < test.cols; ++q) {
            const std::vector<int32_t> want = reference_column(reference, set.tests[q]);
            ASSERT_EQ(design_difference(reference, set.cuts[q], want), "")
                << "test column " << q + 1 << ": the case does not test what it says";
            EXPECT_EQ(first_difference(got[q], want, rows_per_column), "") << "test column " << q + 1;
        }
    }
}

// Keys of one column and of thousands, at every code length and radius,
// listed three ways: by the extension as it decides, and by the test build
// with its column lists forced filled and forced unfilled.  Among the runs
// are the key's own of 999, 1000 and 1001 columns, just short of, just at
// and just past filling the column alone, followed by keys a bit away.
TEST_F(nearcodes_host, keys_of_one_column_and_of_thousands_listed_either_way)
{
    struct set_case {
        std::string what;
        int m;
        int radius;
        code_set train;
        code_set test;
    };
    std::mt19937_64 gen(20250102);
    std::vector<set_case> cases;
    const int copies_of_repeated_keys[] = {2, 3, 999, 1000, 1001, 2500};
    for (int m = 0; m <= 8; ++m)
        for (int radius = 0; radius <= 3; ++radius) {
            const int bits = 8 * m;
            const uint64_t code_mask = m == 8 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
            auto one_bit_away = [&](uint64_t key) {
                return bits == 0 ? key : key ^ (uint64_t(1) << (gen() % uint64_t(bits)));
            };
            std::vector<uint64_t> train_keys, test_keys;
            for (int i = 0; i < 60; ++i)
                train_keys.push_back(gen() & code_mask);
            for (int copies : copies_of_repeated_keys) {
                const uint64_t key = gen() & code_mask;
                train_keys.insert(train_keys.end(), size_t(copies), key);
                // Neighbours that come after the key's own run.
                for (int i = 0; i < 3; ++i)
                    train_keys.insert(train_keys.end(), size_t(1 + i * 40), one_bit_away(key));
                test_keys.push_back(key);
                test_keys.push_back(one_bit_away(key));
            }
            for (int i = 0; i < 6; ++i) {
                test_keys.push_back(train_keys[gen() % train_keys.size()]);
                test_keys.push_back(gen() & code_mask);
            }
            std::shuffle(train_keys.begin(), train_keys.end(), gen);
            cases.push_back({"code length " + std::to_string(m) + ", radius " +
                                 std::to_string(radius),
                             m, radius, codes_of_keys(m, train_keys),
                             codes_of_keys(m, test_keys)});
        }
    // Sets the extension itself leaves unfilled (no key repeats) and fills
    // (codes around a few centres, where most columns fill).
    {
        std::vector<uint64_t> distinct;
        for (int i = 0; i < 5000; ++i)
            distinct.push_back(gen());
        std::vector<uint64_t> tests(distinct.begin(), distinct.begin() + 40);
        for (uint64_t &key : tests)
            key ^= uint64_t(1) << (gen() % 64);
        cases.push_back({"distinct 8-byte keys, radius 2", 8, 2, codes_of_keys(8, distinct),
                         codes_of_keys(8, tests)});
    }
    for (int radius : {2, 3}) {
        std::vector<uint64_t> centres, train_keys, test_keys;
        for (int i = 0; i < 10; ++i)
            centres.push_back(gen());
        auto around = [&]() {
            uint64_t key = centres[gen() % centres.size()];
            for (int f = int(gen() % 5); f > 0; --f)
                key ^= uint64_t(1) << (gen() % 64);
            return key;
        };
        for (int i = 0; i < 30000; ++i)
            train_keys.push_back(around());
        for (int i = 0; i < 60; ++i)
            test_keys.push_back(around());
        cases.push_back({"8-byte codes around 10 centres, radius " + std::to_string(radius), 8,
                         radius, codes_of_keys(8, train_keys), codes_of_keys(8, test_keys)});
    }

    for (const set_case &c : cases) {
        SCOPED_TRACE(c.what);
        const reference_index reference = make_reference(c.train, c.radius);
        std::vector<std::vector<int32_t>> want;
        for (size_t q = 0; q < c.test.cols; ++q)
            want.push_back(reference_column(reference, packed(c.test, q)));
        struct listing {
            const char *how;
            standin::extension *on;
            const char *forced;
        };
        const listing listings[] = {
            {"as the extension decides", ext, nullptr},
            {"lists forced filled", forced_lists, "filled"},
            {"lists forced unfilled", forced_lists, "unfilled"},
        };
        for (const listing &l : listings) {
            SCOPED_TRACE(l.how);
            standin::clear_extension(l.on);
            {
                scoped_variable forcing(forced_lists_variable, l.forced);
                build_ok(c.train, c.radius, l.on);
            }
            std::vector<std::vector<int32_t>> got = query_ok(c.test, l.on);
            ASSERT_EQ(got.size(), c.test.cols);
            for (size_t q = 0; q < c.test.cols; ++q)
                EXPECT_EQ(first_difference(got[q], want[q], rows_per_column), "") << "test column " << q + 1;
            standin::clear_extension(l.on);
        }
    }
}

// ---- the build report ---------------------------------------------------------------

TEST_F(nearcodes_host, build_report_and_persistent_blocks)
{
    struct row {
        int m;
        int n;
        int distinct;
        double radius;
        int r;
        long long capacity;
        int masks;
    };
    const row rows[] = {
        {8, 5, 5, 1, 1, 64, 65},
        {1, 3, 2, 1, 1, 8, 9},
        {1, 4, 3, 0, 0, 1, 1},
        {1, 4, 3, 2, 2, 64, 65},
        {1, 4, 3, 3, 3, 512, 513},
        {8, 5, 5, 4, 4, 16777216, 1},
        {2, 3, 3, -1, -1, 0, 1},
        {8, 5, 5, 2.4, 2, 21619, 4097},
        {8, 5, 5, 1.5, 2, 512, 4097},
        {1, 4, 3, 2.5, 3, 181, 513},
        {1, 4, 3, -0.5, -1, 0, 1},
        {0, 3, 1, 2, 2, 0, 1},
        {2, 0, 0, 1, 1, 16, 17},
    };
    std::mt19937 gen(5);
    for (const row &r : rows) {
        SCOPED_TRACE("M " + std::to_string(r.m) + " N " + std::to_string(r.n) + " radius " +
                     std::to_string(r.radius));
        standin::clear_extension(ext);
        // r.distinct distinct codes, the rest repeats of the first.
        code_set train{size_t(r.m), size_t(r.n), {}};
        for (int c = 0; c < r.n; ++c)
            for (int b = 0; b < r.m; ++b)
                train.bytes.push_back(c < r.distinct ? uint8_t(b == 0 ? c : gen() % 256)
                                                     : train.bytes[size_t(b)]);
        size_t blocks_before = standin::persistent_blocks();
        size_t bytes_before = standin::persistent_bytes();
        standin::call_result result = build(train, r.radius);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.printed,
                  report_text(r.m, r.n, r.r, r.capacity, r.distinct, r.masks));
        EXPECT_EQ(standin::int32_values(result.outputs.at(0).get()),
                  std::vector<int32_t>{1});
        // The slot array, a pool of at least one node, the trimmed mask table,
        // the column lists for two codes or more, and for radius 1 to 3 over
        // codes of some bytes the substring index.
        const size_t three_blocks =
            slot_array_bytes + node_record_bytes * size_t(std::max(r.n, 1)) +
            8 * size_t(r.masks) + column_list_bytes(size_t(r.n));
        const bool with_index = r.r >= 1 && r.r <= 3 && r.m > 0 && r.n > 0;
        EXPECT_EQ(standin::persistent_blocks() - blocks_before,
                  3u + (with_index ? 1u : 0u) + column_list_blocks(size_t(r.n)));
        const size_t bytes = standin::persistent_bytes() - bytes_before;
        if (with_index) {
            EXPECT_GT(bytes, three_blocks);
            EXPECT_LE(bytes - three_blocks, index_bytes_per_code * size_t(r.n) + index_bytes_base);
        } else {
            EXPECT_EQ(bytes, three_blocks);
        }
        standin::clear_result cleared = standin::clear_extension(ext);
        EXPECT_EQ(cleared.printed, release_text);
        EXPECT_EQ(cleared.leaked_blocks, 0u);
        EXPECT_TRUE(cleared.unloaded);
        EXPECT_EQ(standin::persistent_blocks(), blocks_before);
    }
}

// A fractional radius whose room falls short of its table still gets the
// whole table: radius 1.5 over 8-byte codes searches like radius 2.
TEST_F(nearcodes_host, fractional_radius_searches_with_the_rounded_radius)
{
    std::mt19937_64 gen(17);
    code_set train{8, 40, {}};
    for (size_t i = 0; i < 8 * 40; ++i)
        train.bytes.push_back(uint8_t(gen()));
    // Test codes: training codes with two bits flipped.
    code_set test{8, 6, {}};
    for (size_t q = 0; q < 6; ++q) {
        for (size_t b = 0; b < 8; ++b)
            test.bytes.push_back(train.bytes[q * 8 + b]);
        test.bytes[q * 8 + q] ^= 0x11;
    }
    for (double radius : {1.5, 2.4}) {
        SCOPED_TRACE("radius " + std::to_string(radius));
        standin::clear_extension(ext);
        build_ok(train, radius);
        std::vector<std::vector<int32_t>> got = query_ok(test);
        for (size_t q = 0; q < test.cols; ++q) {
            EXPECT_EQ(first_difference(got.at(q), reference_column(train, 2, packed(test, q)), rows_per_column),
                      "")
                << "test column " << q + 1;
            EXPECT_EQ(std::count(got[q].begin(), got[q].end(), int32_t(q + 1)), 2);
        }
    }
}

// ---- refusals ---------------------------------------------------------------------------

enum class state_before { fresh, built };

struct refusal_case {
    const char *name;
    state_before state;
    int nlhs;
    std::vector<standin::array_ptr> inputs;
    std::string message;
};

standin::array_ptr complex_double(double real)
{
    standin::array_ptr a = standin::make_array(host_class_double, 1, 1, true);
    *static_cast<double *>(standin::array_data(a.get())) = real;
    return a;
}

std::vector<refusal_case> refusal_cases()
{
    using standin::make_double;
    using standin::make_uint8;
    using standin::make_array;
    const std::string msg_build_inputs = "Hash table creation - two arguments required.";
    const std::string msg_build_outputs = "Hash table creation - one output argument rqeuired.";
    const std::string msg_train_class = "Train matrix must be uInt8";
    const std::string msg_train_rows = "Train matrix must have at most 8 rows.";
    const std::string msg_train_columns = "Train matrix must have at most 805306457 columns.";
    const std::string msg_radius_class = "Radius must be a double with at least one element.";
    const std::string msg_radius_sparse = "Radius must not be sparse.";
    const std::string msg_radius_finite = "Radius must be finite.";
    const std::string msg_radius_range =
        "Radius must give a distance and a capacity that fit a 32-bit integer.";
    const std::string msg_query_inputs = "Hash table use - one argument required.";
    const std::string msg_query_outputs = "Hash table use- one output argument rqeuired.";
    const std::string msg_test_class = "Test matrix must be uInt8";
    const std::string msg_test_rows = "Test matrix must have at most 8 rows.";
    const std::string msg_test_columns = "Test matrix must have at most 2147483647 columns.";
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    std::vector<refusal_case> cases;
    auto add = [&](const char *name, state_before s, int nlhs, std::string message,
                   auto... inputs) {
        refusal_case c{name, s, nlhs, {}, message};
        (c.inputs.push_back(std::move(inputs)), ...);
        cases.push_back(std::move(c));
    };
    const state_before fresh = state_before::fresh, built = state_before::built;
    // Build form, in the order of its checks: each case is wrong in its own
    // check and in every later one, so the earliest must win.
    add("build, no inputs", fresh, 1, msg_build_inputs);
    add("build, one input", fresh, 1, msg_build_inputs, make_uint8(1, 1));
    add("build, three inputs", fresh, 1, msg_build_inputs, make_uint8(1, 1), make_double(1),
        make_double(1));
    add("build, one input and no output", fresh, 0, msg_build_inputs, make_array(host_class_double, 1, 1));
    add("build, no output", fresh, 0, msg_build_outputs, make_uint8(1, 1), make_double(1));
    add("build, two outputs", fresh, 2, msg_build_outputs, make_uint8(1, 1), make_double(1));
    add("build, no output and double train", fresh, 0, msg_build_outputs,
        make_array(host_class_double, 1, 1), make_double(nan));
    add("double train", fresh, 1, msg_train_class, make_array(host_class_double, 1, 2),
        make_double(1));
    add("int8 train", fresh, 1, msg_train_class, make_array(host_class_int8, 1, 2), make_double(1));
    add("double train of 9 rows, bad radius", fresh, 1, msg_train_class,
        make_array(host_class_double, 9, 2), make_double(nan));
    add("train of 9 rows", fresh, 1, msg_train_rows, make_uint8(9, 2), make_double(1));
    add("train of 9 rows, bad radius", fresh, 1, msg_train_rows, make_uint8(9, 0),
        make_array(host_class_uint8, 1, 1));
    add("train of 805306458 columns", fresh, 1, msg_train_columns, make_uint8(0, 805306458),
        make_double(nan));
    add("uint8 radius", fresh, 1, msg_radius_class, make_uint8(1, 2), make_uint8(1, 1));
    add("int32 radius", fresh, 1, msg_radius_class, make_uint8(1, 2), make_array(host_class_int32, 1, 1));
    add("empty radius", fresh, 1, msg_radius_class, make_uint8(1, 2), make_array(host_class_double, 0, 0));
    add("radius of 1 x 0", fresh, 1, msg_radius_class, make_uint8(1, 2),
        make_array(host_class_double, 1, 0));
    // A sparse array's data is its nonzeros: [0 3] would read as 3.
    add("sparse radius [0 3]", fresh, 1, msg_radius_sparse, make_uint8(1, 2),
        standin::make_sparse_doubles(1, 2, {0, 3}));
    add("sparse radius of zeros", fresh, 1, msg_radius_sparse, make_uint8(1, 2),
        standin::make_sparse_doubles(1, 1, {0}));
    add("empty sparse radius", fresh, 1, msg_radius_class, make_uint8(1, 2),
        standin::make_sparse_doubles(0, 3, {}));
    add("NaN radius", fresh, 1, msg_radius_finite, make_uint8(1, 2), make_double(nan));
    add("infinite radius", fresh, 1, msg_radius_finite, make_uint8(1, 2), make_double(inf));
    add("minus infinite radius", fresh, 1, msg_radius_finite, make_uint8(1, 2), make_double(-inf));
    add("radius beyond 32 bits", fresh, 1, msg_radius_range, make_uint8(1, 2), make_double(3e9));
    add("radius below 32 bits", fresh, 1, msg_radius_range, make_uint8(1, 2),
        make_double(-2147483648.6));
    add("capacity beyond 32 bits", fresh, 1, msg_radius_range, make_uint8(8, 2), make_double(6));
    add("capacity 2^31 exactly", fresh, 1, msg_radius_range, make_uint8(8, 2),
        make_double(31.0 / 6.0));
    add("negative radius over codes of no bytes", fresh, 1, msg_radius_range, make_uint8(0, 2),
        make_double(-1));
    // Query form, after a build.
    add("second build", built, 1, msg_query_inputs, make_uint8(1, 2), make_double(1));
    add("query, no inputs", built, 1, msg_query_inputs);
    add("query, two inputs and no output", built, 0, msg_query_inputs, make_uint8(1, 1),
        make_uint8(1, 1));
    add("query, no output", built, 0, msg_query_outputs, make_uint8(1, 1));
    add("query, two outputs", built, 2, msg_query_outputs, make_uint8(1, 1));
    add("query, no output and double test", built, 0, msg_query_outputs,
        make_array(host_class_double, 1, 1));
    add("double test", built, 1, msg_test_class, make_array(host_class_double, 1, 1));
    add("double test of 9 rows", built, 1, msg_test_class, make_array(host_class_double, 9, 1));
    add("test of 9 rows", built, 1, msg_test_rows, make_uint8(9, 1));
    add("test of 9 rows and no columns", built, 1, msg_test_rows, make_uint8(9, 0));
    add("test of 2^31 columns", built, 1, msg_test_columns, make_uint8(0, size_t(1) << 31));
    return cases;
}

TEST_F(nearcodes_host, every_refusal_in_order_leaves_the_state_as_it_was)
{
    const code_set train = one_byte_codes({0x00, 0x01, 0x00, 0x03});
    const std::vector<int32_t> column_of_zero = padded({3, 1, 2});
    for (refusal_case &c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        standin::clear_extension(ext);
        if (c.state == state_before::built)
            build_ok(train, 1);
        size_t blocks = standin::persistent_blocks();
        size_t bytes = standin::persistent_bytes();
        size_t arrays = standin::live_arrays();

        std::vector<const mxArray *> inputs;
        for (const standin::array_ptr &a : c.inputs)
            inputs.push_back(a.get());
        standin::call_result result = standin::call(ext, c.nlhs, inputs);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.message);
        EXPECT_EQ(result.printed, "");
        EXPECT_EQ(standin::persistent_blocks(), blocks);
        EXPECT_EQ(standin::persistent_bytes(), bytes);
        EXPECT_EQ(standin::live_arrays(), arrays) << "a refused call leaves no array";

        if (c.state == state_before::fresh) {
            // Still a build.
            build_ok(train, 1);
        } else {
            // Still the same index.
            std::vector<std::vector<int32_t>> got = query_ok(one_byte_codes({0x00}));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(first_difference(got[0], column_of_zero, rows_per_column), "");
        }
    }
}

// Only the real part of a complex radius is read.
TEST_F(nearcodes_host, complex_radius_reads_its_real_part)
{
    standin::array_ptr train = to_array(one_byte_codes({0x00, 0x01, 0x00, 0x03}));
    standin::array_ptr radius = complex_double(2);
    standin::call_result result = standin::call(ext, 1, {train.get(), radius.get()});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.printed, report_text(1, 4, 2, 64, 3, 65));
    std::vector<std::vector<int32_t>> got = query_ok(one_byte_codes({0x00}));
    EXPECT_EQ(first_difference(got.at(0), padded({3, 1, 2, 4, 4}), rows_per_column), "");
}

// ---- life cycle -------------------------------------------------------------------------

TEST_F(nearcodes_host, clear_before_a_build_prints_and_frees_nothing)
{
    size_t blocks = standin::persistent_blocks();
    // Loaded but never built: a refused call.
    standin::call_result refused = standin::call(ext, 1, {});
    EXPECT_FALSE(refused.ok);
    standin::clear_result cleared = standin::clear_extension(ext);
    EXPECT_EQ(cleared.printed, "");
    EXPECT_EQ(cleared.leaked_blocks, 0u);
    EXPECT_EQ(standin::persistent_blocks(), blocks);
    // And cleared twice.
    cleared = standin::clear_extension(ext);
    EXPECT_EQ(cleared.printed, "");
}

TEST_F(nearcodes_host, build_clear_build_again)
{
    size_t blocks = standin::persistent_blocks();
    const code_set first = one_byte_codes({0x10, 0x11});
    const code_set second = one_byte_codes({0x11, 0x10, 0x10});
    build_ok(first, 1);
    EXPECT_EQ(first_difference(query_ok(one_byte_codes({0x10})).at(0), padded({1, 2}), rows_per_column), "");
    standin::clear_result cleared = standin::clear_extension(ext);
    EXPECT_EQ(cleared.printed, release_text);
    EXPECT_TRUE(cleared.unloaded);
    EXPECT_EQ(cleared.leaked_blocks, 0u);
    EXPECT_EQ(standin::persistent_blocks(), blocks);

    standin::call_result again = build(second, 0);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.printed, report_text(1, 3, 0, 1, 2, 1));
    EXPECT_EQ(first_difference(query_ok(one_byte_codes({0x10})).at(0), padded({3, 2}), rows_per_column), "");
    EXPECT_EQ(standin::clear_extension(ext).printed, release_text);
}

// A host that keeps the library loaded past its exit handler (Octave, while a
// function handle to the extension lives) must find the state as at load:
// the next call builds, and never reads the blocks cleanup freed.
TEST_F(nearcodes_host, exit_handler_without_unload_leaves_a_fresh_state)
{
    const code_set train = one_byte_codes({0x00, 0x01, 0x00, 0x03});
    const size_t blocks = standin::persistent_blocks();
    build_ok(train, 1);
    standin::clear_result released = standin::clear_keeping_loaded(ext);
    EXPECT_EQ(released.printed, release_text);
    EXPECT_FALSE(released.unloaded);
    EXPECT_TRUE(standin::is_loaded(ext));
    EXPECT_EQ(released.leaked_blocks, 0u);
    EXPECT_EQ(standin::persistent_blocks(), blocks);

    // One input to the same loaded copy: refused as a build, not searched.
    standin::array_ptr test = to_array(one_byte_codes({0x00}));
    standin::call_result refused = standin::call(ext, 1, {test.get()});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Hash table creation - two arguments required.");
    EXPECT_EQ(refused.printed, "");

    // A second release before a build frees and prints nothing.
    EXPECT_EQ(standin::clear_keeping_loaded(ext).printed, "");

    // It builds again, registers its handler again, and answers as before.
    build_ok(train, 2);
    EXPECT_EQ(first_difference(query_ok(one_byte_codes({0x00})).at(0), padded({3, 1, 2, 4, 4}), rows_per_column),
              "");
    standin::clear_result cleared = standin::clear_extension(ext);
    EXPECT_EQ(cleared.printed, release_text);
    EXPECT_TRUE(cleared.unloaded);
    EXPECT_EQ(standin::persistent_blocks(), blocks);
}

// One process, many indexes: every clear, with the library unloaded or kept,
// gives back all that the build kept, and every build answers as the first.
TEST_F(nearcodes_host, hundred_build_clear_cycles_leave_nothing_behind)
{
    std::mt19937 gen(17);
    const size_t bytes_before = standin::persistent_bytes();
    for (int cycle = 0; cycle < 100; ++cycle) {
        const size_t m = size_t(cycle % 9);
        const size_t n = 1 + size_t(gen() % 8);
        const int radius = cycle % 5;
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ": code length " + std::to_string(m) +
                     ", " + std::to_string(n) + " codes, radius " + std::to_string(radius));
        code_set train{m, n, {}};
        for (size_t i = 0; i < m * n; ++i)
            train.bytes.push_back(uint8_t(gen() % 4));
        build_ok(train, radius);
        const long long bits = 8 * (long long)m;
        long long masks = 1;
        if (bits > 0 && radius >= 1 && radius <= 3)
            masks += (long long)std::pow(double(bits), radius);
        // The three blocks of every index with its column lists, and for
        // radius 1 to 3 over codes of some bytes the substring index.
        const size_t three_blocks = slot_array_bytes + node_record_bytes * n + 8 * size_t(masks) +
                                    column_list_bytes(n);
        const size_t bytes = standin::persistent_bytes() - bytes_before;
        if (masks > 1) {
            EXPECT_GT(bytes, three_blocks);
            EXPECT_LE(bytes - three_blocks, index_bytes_per_code * n + index_bytes_base);
        } else {
            EXPECT_EQ(bytes, three_blocks);
        }

        std::vector<std::vector<int32_t>> got = query_ok(train);
        for (size_t q = 0; q < got.size(); ++q)
            EXPECT_EQ(first_difference(got[q], reference_column(train, radius, packed(train, q)), rows_per_column),
                      "")
                << "test column " << q + 1;

        const bool keep_loaded = cycle % 2 == 1;
        standin::clear_result cleared =
            keep_loaded ? standin::clear_keeping_loaded(ext) : standin::clear_extension(ext);
        EXPECT_EQ(cleared.printed, release_text);
        EXPECT_EQ(cleared.leaked_blocks, 0u);
        EXPECT_EQ(standin::is_loaded(ext), keep_loaded);
        ASSERT_EQ(standin::persistent_bytes(), bytes_before) << "after the clear";
    }
}

// Radii above 3 fill the zero mask alone, so a build asks for no more mask
// room than that, whatever pow(bits, radius) gives; the report still states
// the capacity.
TEST_F(nearcodes_host, mask_room_follows_the_rounded_radius)
{
    struct row {
        int m;
        double radius;
        long long capacity;  // round(pow(8m, radius)), as the report states it
        int masks;
    };
    const row rows[] = {
        {8, 4.5, 134217728, 1},
        {8, 5, 1073741824, 1},
        {8, 5.16, 2088760595, 1},
        {1, 1.5, 23, 65},
        {8, 1.5, 512, 4097},
        {8, 3, 262144, 262145},
    };
    const size_t room_bound = slot_array_bytes + (size_t(64) << 20);
    for (const row &r : rows) {
        SCOPED_TRACE("code length " + std::to_string(r.m) + ", radius " + std::to_string(r.radius));
        standin::clear_extension(ext);
        code_set train{size_t(r.m), 2, std::vector<uint8_t>(size_t(2 * r.m), 0)};
        standin::call_result result = build(train, r.radius);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.printed,
                  report_text(r.m, 2, int(std::round(r.radius)), r.capacity, 1, r.masks));
        EXPECT_LE(standin::call_bytes_asked_last(), room_bound);
    }
}

// 30000 8-byte codes at radius 2: enough that the build's workers have
// touched pages and inserted every column when its last allocation, the
// substring index's block, fails.  The test column is a training code with
// a bit flipped; its column is the reference's.
struct failing_build_case {
    const char *what;
    code_set train;
    double radius;
    code_set test;
    std::vector<int32_t> column;
};

failing_build_case many_codes_case()
{
    std::mt19937_64 gen(20250115);
    code_set train{8, 30000, std::vector<uint8_t>(8 * 30000)};
    for (uint8_t &b : train.bytes)
        b = uint8_t(gen());
    // A few near neighbours of column 1, so that the column lists several.
    for (size_t c : {size_t(700), size_t(12000), size_t(29999)}) {
        std::copy(train.bytes.begin(), train.bytes.begin() + 8, train.bytes.begin() + long(8 * c));
        train.bytes[8 * c + c % 8] ^= uint8_t(1u << (c % 7));
    }
    code_set test{8, 1, std::vector<uint8_t>(train.bytes.begin(), train.bytes.begin() + 8)};
    test.bytes[3] ^= 0x10;
    std::vector<int32_t> column = reference_column(train, 2, packed(test, 0));
    column.erase(std::find(column.begin(), column.end(), 0), column.end());
    return {"30000 8-byte codes at radius 2, on threads", train, 2, test, column};
}

// The key 0x0107 1200 times after a key a bit away: the column fills from
// the key's run in the column lists alone.
failing_build_case many_copies_case()
{
    code_set train{2, 1, {7, 3}};
    for (int i = 0; i < 1200; ++i)
        train.bytes.insert(train.bytes.end(), {7, 1});
    train.cols += 1200;
    std::vector<int32_t> column;
    for (int32_t c = 1201; c > 201; --c)
        column.push_back(c);
    return {"2-byte codes at radius 3, one key 1200 times", train, 3, code_set{2, 1, {7, 1}},
            column};
}

// Each allocation of the build in turn fails inside the host: the call ends
// with the host's error, nothing of it persists, and the next call builds.
// The k-th allocation of a build fails inside the host, for k = 1, 2, ...
// until a build gets through: every failure ends the call with the host's
// error, leaves nothing persistent and no array but the test's own, and the
// next call builds.  Builds with and without a substring index, and with
// column lists filled (keys repeat) and left unfilled (two distinct codes).
TEST_F(nearcodes_host, allocation_failure_in_the_build)
{
    using build_case = failing_build_case;
    const build_case cases[] = {
        {"1-byte codes at radius 1", one_byte_codes({0x00, 0x01, 0x00, 0x03}), 1,
         one_byte_codes({0x02}), {4, 3, 1}},
        {"8-byte codes at radius 2", code_set{8, 2, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 9}},
         2, code_set{8, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, {1, 2}},
        {"radius 0", one_byte_codes({0x05, 0x05}), 0, one_byte_codes({0x05}), {2, 1}},
        many_copies_case(),
        many_codes_case(),
    };
    // Far more than any build makes: the loop must end by a build that works.
    const int most_allocations = 64;
    for (const build_case &c : cases) {
        bool built = false;
        for (int k = 1; k <= most_allocations && !built; ++k) {
            SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(k) + " fails");
            standin::clear_extension(ext);
            size_t blocks = standin::persistent_blocks();
            size_t arrays = standin::live_arrays();
            standin::array_ptr t = to_array(c.train);
            standin::array_ptr r = standin::make_double(c.radius);
            standin::fail_allocation(k);
            standin::call_result result = standin::call(ext, 1, {t.get(), r.get()});
            standin::fail_allocation(0);
            if (result.ok) {
                built = true;
                EXPECT_GT(k, 1) << "a build allocates at least its result";
            } else {
                EXPECT_EQ(result.error, "Out of memory.");
                EXPECT_EQ(standin::persistent_blocks(), blocks);
                EXPECT_EQ(standin::live_arrays(), arrays + 2) << "only the test's own inputs";
                // Nothing is left for the exit to release either.
                standin::array_ptr probe = to_array(c.test);
                EXPECT_FALSE(standin::call(ext, 1, {probe.get()}).ok) << "still a build";
                build_ok(c.train, c.radius);
            }
            EXPECT_EQ(first_difference(query_ok(c.test).at(0), padded(c.column), rows_per_column), "");
            standin::clear_result cleared = standin::clear_extension(ext);
            EXPECT_EQ(cleared.printed, release_text);
            EXPECT_EQ(cleared.leaked_blocks, 0u);
        }
        EXPECT_TRUE(built) << c.what << ": no build got through " << most_allocations
                           << " failed allocations";
    }
}

TEST_F(nearcodes_host, allocation_failure_in_a_query_keeps_the_index)
{
    build_ok(one_byte_codes({0x00, 0x01, 0x00, 0x03}), 1);
    standin::array_ptr t = to_array(one_byte_codes({0x02}));
    standin::fail_allocation(1);
    standin::call_result result = standin::call(ext, 1, {t.get()});
    standin::fail_allocation(0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Out of memory.");
    EXPECT_EQ(first_difference(query_ok(one_byte_codes({0x02})).at(0), padded({4, 3, 1}), rows_per_column), "");
}

// Result positions past 2^31 - 1: only the last of 2147485 columns has
// matches, 700 of them, and they must fill that column's first 700 rows.
TEST_F(nearcodes_host, query_of_more_than_2147483_columns)
{
    const int chain = 700;
    build_ok(one_byte_codes(std::vector<uint8_t>(chain, 0x01)), 0);
    const size_t columns = 2147485;
    standin::array_ptr test = standin::make_uint8(1, columns);
    static_cast<uint8_t *>(standin::array_data(test.get()))[columns - 1] = 0x01;
    standin::call_result result = standin::call(ext, 1, {test.get()});
    ASSERT_TRUE(result.ok) << result.error;
    const mxArray *out = result.outputs.at(0).get();
    ASSERT_EQ(standin::array_cols(out), columns);
    // Only the pages read here are ever backed.
    const int32_t *data = static_cast<const int32_t *>(standin::array_data(out));
    const size_t last = (columns - 1) * rows_per_column;
    for (int row = 0; row < rows_per_column; ++row)
        ASSERT_EQ(data[last + size_t(row)], row < chain ? chain - row : 0) << "row " << row + 1;
    EXPECT_EQ(data[last - 1], 0);
    EXPECT_EQ(data[0], 0);
}

// ---- random sets against the reference ----------------------------------------------------

int multiplicity(int r, int distance)
{
    if (distance == 0)
        return 1;
    switch (r) {
    case 1: return distance == 1 ? 1 : 0;
    case 2: return distance == 1 ? 1 : distance == 2 ? 2 : 0;
    case 3: return distance == 1 ? 1 : distance <= 3 ? 6 : 0;
    default: return 0;
    }
}

// Uniform codes, or clustered ones: drawn around a few hundred centres with
// a few bits flipped, so that field buckets are skewed and columns fill to
// 1000 inside repeats.
struct random_case {
    int m;
    double radius;
    bool clustered;
};

std::vector<random_case> random_cases()
{
    std::vector<random_case> cases;
    for (bool clustered : {false, true}) {
        for (int m = 0; m <= 8; ++m)
            for (int r = 0; r <= 4; ++r)
                cases.push_back({m, double(r), clustered});
        cases.push_back({8, 1.5, clustered});
        cases.push_back({3, 2.4, clustered});
        cases.push_back({2, -1, clustered});
        cases.push_back({4, 2.5, clustered});
    }
    return cases;
}

TEST_F(nearcodes_host, random_sets_match_the_reference)
{
    std::mt19937_64 gen(20240611);
    for (const random_case &rc : random_cases()) {
        const int m = rc.m;
        const int r = int(std::round(rc.radius));
        const int bits = 8 * m;
        const long masks = (r >= 1 && r <= 3) ? 1 + long(std::pow(bits, r)) : 1;
        const size_t nq = size_t(std::clamp(40000L / masks, 3L, 24L));
        SCOPED_TRACE(std::string(rc.clustered ? "clustered" : "uniform") + " codes, code length " +
                     std::to_string(m) + ", radius " + std::to_string(rc.radius));
        standin::clear_extension(ext);

        auto random_code = [&](size_t len) {
            std::vector<uint8_t> c(len);
            for (uint8_t &b : c)
                b = uint8_t(gen());
            return c;
        };
        auto flipped = [&](std::vector<uint8_t> c, int flips) {
            for (int f = 0; f < flips && bits > 0; ++f) {
                int bit = int(gen() % uint64_t(bits));
                c[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
            }
            return c;
        };
        std::vector<std::vector<uint8_t>> centres;
        for (int i = 0; i < 300; ++i)
            centres.push_back(random_code(size_t(m)));
        std::vector<std::vector<uint8_t>> tests;
        for (size_t q = 0; q < nq; ++q)
            tests.push_back(rc.clustered ? flipped(centres[gen() % centres.size()], int(gen() % 3))
                                         : random_code(size_t(m)));

        // Training: random codes; near neighbours of the test codes at 0 to 4
        // bits; repeats; and for one test code a chain long enough to fill
        // its column.
        std::vector<std::vector<uint8_t>> train_codes;
        for (int i = 0; i < 300; ++i)
            train_codes.push_back(random_code(size_t(m)));
        for (int i = 0; rc.clustered && i < 4000; ++i)
            train_codes.push_back(flipped(centres[gen() % centres.size()], int(gen() % 4)));
        for (size_t q = 0; q < nq; ++q)
            for (int k = 0; k < 6; ++k)
                train_codes.push_back(flipped(tests[q], int(gen() % 5)));
        for (int i = 0; i < 200; ++i)
            train_codes.push_back(train_codes[gen() % train_codes.size()]);
        {
            std::vector<uint8_t> c = tests[0];
            if (m > 0)
                c[0] ^= 0x01;
            for (int i = 0; i < 1100; ++i)
                train_codes.push_back(c);
        }
        std::shuffle(train_codes.begin(), train_codes.end(), gen);
        code_set train{size_t(m), train_codes.size(), {}};
        for (const auto &c : train_codes)
            train.bytes.insert(train.bytes.end(), c.begin(), c.end());

        build_ok(train, rc.radius);

        // Test codes of the training length, one byte shorter, and one byte
        // longer (extra byte zero for even columns, random for odd ones).
        for (int delta : {0, -1, 1}) {
            const int mt = m + delta;
            if (mt < 0 || mt > 8)
                continue;
            SCOPED_TRACE("test code length " + std::to_string(mt));
            code_set test{size_t(mt), nq, {}};
            for (size_t q = 0; q < nq; ++q)
                for (int b = 0; b < mt; ++b)
                    test.bytes.push_back(b < m ? tests[q][size_t(b)]
                                               : (q % 2 ? uint8_t(1 + gen() % 255) : 0));
            std::vector<std::vector<int32_t>> got = query_ok(test);
            ASSERT_EQ(got.size(), nq);
            for (size_t q = 0; q < nq; ++q) {
                const uint64_t key = packed(test, q);
                const std::vector<int32_t> want = reference_column(train, r, key);
                EXPECT_EQ(first_difference(got[q], want, rows_per_column), "") << "test column " << q + 1;
                // Independently of the order: in a column that is not full,
                // each training code appears as often as its distance says.
                if (want.back() != 0)
                    continue;
                std::vector<int> seen(train.cols + 1, 0);
                for (int32_t e : got[q])
                    if (e > 0 && size_t(e) <= train.cols)
                        seen[size_t(e)]++;
                for (size_t c = 0; c < train.cols; ++c) {
                    uint64_t diff = packed(train, c) ^ key;
                    bool reachable = bits == 64 || (diff >> bits) == 0;
                    int expected = reachable ? multiplicity(r, __builtin_popcountll(diff)) : 0;
                    if (seen[c + 1] != expected) {
                        ADD_FAILURE() << "test column " << q + 1 << ": training column " << c + 1
                                      << " at distance " << __builtin_popcountll(diff)
                                      << " listed " << seen[c + 1] << " times, expected "
                                      << expected;
                        break;
                    }
                }
            }
        }
    }
}

// ---- threads ------------------------------------------------------------------------------
//
// A query hands chunks of its test columns to as many threads as its work
// pays for; whatever the count, the result must be the single-thread one,
// entry for entry.  That a call really ran on more than one thread is seen
// from its rounds of workers, which the test builds of the extension report
// (threads_started.h): every thread a round asks for runs its part.  The
// workers stay between calls, and a clear joins them.

const char threads_variable[] = "NEARCODES_THREADS";
const char allowed_starts_variable[] = "NEARCODES_TEST_ALLOWED_THREAD_STARTS";
// nearcodes.mexa64 built to report its rounds of workers, and to let its
// pool hold no more workers than allowed_starts_variable says when it is
// set.
const char start_failures_path[] = NEARCODES_THREAD_START_FAILURES_PATH;

// The counts of test columns every threaded case queries: none, one, and two
// primes, so that the chunks of 32 columns divide neither among the threads.
// The query's estimate of its work is at least 35 ns a column: 6007 columns
// come to 210 us, past the 100 us from which two threads pay, and 40009
// columns to 1.4 ms, enough for seven.  So these two run threaded whenever
// the variable allows two threads or more.
const size_t threaded_counts[] = {0, 1, 6007, 40009};
const size_t fewest_threaded_columns = 6007;

// The calling thread runs on one CPU until the end of the scope, so that a
// thread count left to the default is 1.
class scoped_one_cpu {
public:
    scoped_one_cpu()
    {
        CPU_ZERO(&before_);
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~scoped_one_cpu() { sched_setaffinity(0, sizeof before_, &before_); }
    scoped_one_cpu(const scoped_one_cpu &) = delete;
    scoped_one_cpu &operator=(const scoped_one_cpu &) = delete;

private:
    cpu_set_t before_;
};

int affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The most threads a call may use under the variable's value (null: unset):
// a whole number from 1 to 1024, digits only, or else the CPUs.
long thread_limit_for(const char *value)
{
    long count = 0;
    for (const char *c = value; c != nullptr && *c != '\0'; ++c) {
        count = *c >= '0' && *c <= '9' && count <= 1024 ? count * 10 + (*c - '0') : 100000;
    }
    return count >= 1 && count <= 1024 ? count : affinity_cpus();
}

// A query's result and its rounds of workers.  Whether the query's plan
// asks for workers rests on fixed costs a column and on a cost of waking
// that is never reckoned above a thread's start, so it is the same under
// every scheduling; every worker of a round has run its part before the
// call returns.
struct threaded_query {
    standin::call_result result;
    const int32_t *values = nullptr;  // the result's data, null if the call failed
    size_t num_values = 0;
    std::vector<workers_round> rounds;
};

threaded_query query_with_threads(standin::extension *e, const code_set &test)
{
    standin::array_ptr t = to_array(test);
    threaded_query q;
    const size_t rounds_before = worker_rounds.size();
    q.result = standin::call(e, 1, {t.get()});
    q.rounds = rounds_since(rounds_before);
    EXPECT_TRUE(q.result.ok) << "query failed: " << q.result.error;
    if (!q.result.ok)
        return q;
    EXPECT_EQ(q.result.printed, "") << "a query prints nothing";
    const mxArray *out = q.result.outputs.at(0).get();
    EXPECT_EQ(standin::array_class(out), host_class_int32);
    EXPECT_EQ(standin::array_rows(out), size_t(rows_per_column));
    EXPECT_EQ(standin::array_cols(out), test.cols);
    if (standin::array_cols(out) == test.cols && standin::array_rows(out) == size_t(rows_per_column)) {
        q.values = static_cast<const int32_t *>(standin::array_data(out));
        q.num_values = test.cols * size_t(rows_per_column);
    }
    return q;
}

// Training codes and the test columns of one threaded case: some columns
// crowd a field bucket of the substring index and go to the walk, others are
// answered by the index, and some of each kind fill to 1000 rows inside the
// repeats of a mask.
struct thread_workload {
    std::string what;
    int m;
    int radius;
    code_set train;
    code_set test;  // threaded_counts' largest number of columns
};

// The walking test columns of a workload are drawn from a few keys: under
// ThreadSanitizer every slot a walk reads takes a page of shadow memory, and
// walks of ever new keys over the 8 GiB slot array came to gigabytes.
const size_t walking_keys = 16;

// 8-byte codes at radius 2.  80000 keys share their low 21 bits, which holds
// a whole field of the index: a test key with those low bits finds all of
// them in one bucket, more than the walk's 2081 look-ups cost, and walks.
thread_workload crowd_at_radius_2(std::mt19937_64 &gen)
{
    const uint64_t low_mask = (uint64_t(1) << 21) - 1;
    const uint64_t base = gen() & low_mask;
    std::vector<uint64_t> keys;
    for (int i = 0; i < 80000; ++i)
        keys.push_back((gen() & ~low_mask) | base);
    for (int i = 0; i < 20000; ++i)
        keys.push_back(gen());
    // A crowded key and a uniform one, each with 600 codes two bits away:
    // listed twice, they fill the column inside the mask's repeat.
    const uint64_t crowded = keys[0], uniform = keys[80000];
    for (int i = 0; i < 600; ++i) {
        keys.push_back(flipped_key(crowded, {30, 50}));
        keys.push_back(flipped_key(uniform, {3, 44}));
    }
    std::vector<uint64_t> walking;
    for (size_t i = 0; i < walking_keys; ++i)
        walking.push_back((gen() & ~low_mask) | base);
    std::vector<uint64_t> tests;
    for (size_t q = 0; q < threaded_counts[3]; ++q) {
        const size_t kind = q % 100;
        if (kind == 0)
            tests.push_back(walking[gen() % walking_keys]);  // walks
        else if (kind == 1)
            tests.push_back(crowded);  // walks, fills
        else if (kind == 2)
            tests.push_back(uniform);  // the index, fills
        else if (kind < 50)  // the index, near a uniform training code
            tests.push_back(flipped_key(keys[80000 + gen() % 20000], {int(gen() % 64)}));
        else
            tests.push_back(gen());
    }
    std::shuffle(keys.begin(), keys.end(), gen);
    return {"8-byte codes at radius 2", 8, 2, codes_of_keys(8, keys), codes_of_keys(8, tests)};
}

// 4-byte codes at radius 3.  Four low halves one flip apart, each with every
// high half: a test key with one of them as its low half finds 262144 keys
// in its buckets and walks, and finds 697 keys within three flips, listed up
// to six times each, so its column fills inside a repeat.
thread_workload crowd_at_radius_3(std::mt19937_64 &gen)
{
    const uint64_t base = gen() & 0xFFFF;
    std::vector<uint64_t> keys;
    for (uint64_t low : {base, base ^ 1, base ^ 2, base ^ 4})
        for (uint64_t high = 0; high < 0x10000; ++high)
            keys.push_back(high << 16 | low);
    // A key the index answers, with 170 codes three bits away: listed six
    // times, they fill its column inside the repeats of the mask.
    uint64_t uniform;
    do
        uniform = gen() & 0xFFFFFFFF;
    while (__builtin_popcountll((uniform ^ base) & 0xFFFF) < 3);
    for (int i = 0; i < 170; ++i)
        keys.push_back(flipped_key(uniform, {0, 7, 15}));
    // Test keys the index answers: low halves three flips or more from the
    // base, so that no bucket they read is crowded.
    auto answered_key = [&gen, base]() {
        uint64_t key;
        do
            key = gen() & 0xFFFFFFFF;
        while (__builtin_popcountll((key ^ base) & 0xFFFF) < 3);
        return key;
    };
    std::vector<uint64_t> walking;
    for (size_t i = 0; i < walking_keys; ++i)
        walking.push_back((gen() & 0xFFFF0000) | base);
    std::vector<uint64_t> tests;
    for (size_t q = 0; q < threaded_counts[3]; ++q) {
        const size_t kind = q % 100;
        if (kind == 0)
            tests.push_back(walking[gen() % walking_keys]);  // walks, fills
        else if (kind == 1)
            tests.push_back(uniform);                        // the index, fills
        else
            tests.push_back(answered_key());
    }
    std::shuffle(keys.begin(), keys.end(), gen);
    return {"4-byte codes at radius 3", 4, 3, codes_of_keys(4, keys), codes_of_keys(4, tests)};
}

std::vector<thread_workload> thread_workloads()
{
    std::mt19937_64 gen(20250114);
    std::vector<thread_workload> workloads;
    workloads.push_back(crowd_at_radius_2(gen));
    workloads.push_back(crowd_at_radius_3(gen));
    return workloads;
}

// The single-thread result of the workload's test columns, after checking
// every 97th column (every kind of column, as 97 and 100 share no factor)
// against the reference.
std::vector<int32_t> single_thread_result(standin::extension *e, const thread_workload &w)
{
    scoped_variable one(threads_variable, "1");
    threaded_query q = query_with_threads(e, w.test);
    EXPECT_LE(most_asked(q.rounds), 1) << "one thread: the calling one";
    if (q.values == nullptr)
        return {};
    std::vector<int32_t> single(q.values, q.values + q.num_values);
    const reference_index reference = make_reference(w.train, w.radius);
    size_t full = 0;
    for (size_t c = 0; c < w.test.cols; c += 97) {
        const std::vector<int32_t> want = reference_column(reference, packed(w.test, c));
        const std::vector<int32_t> got(single.begin() + long(c * rows_per_column),
                                       single.begin() + long((c + 1) * rows_per_column));
        EXPECT_EQ(first_difference(got, want, rows_per_column), "") << "test column " << c + 1;
        full += want.back() != 0;
    }
    EXPECT_GT(full, 0u) << "some checked columns should fill";
    return single;
}

// The queries of every count of threaded_counts under the variable's value
// (null: unset), against the single-thread result; threaded says whether
// the calls from fewest_threaded_columns on should ask for more than one
// thread, and allowed how many workers the pool may hold (negative: no
// limit; the pool must hold no more when the queries begin).
void expect_single_thread_result(standin::extension *e, const thread_workload &w,
                                 const std::vector<int32_t> &single, const char *value,
                                 bool threaded,
                                 const std::vector<size_t> &counts = {std::begin(threaded_counts),
                                                                      std::end(threaded_counts)},
                                 long allowed = -1)
{
    scoped_variable threads(threads_variable, value);
    for (size_t count : counts) {
        SCOPED_TRACE(std::to_string(count) + " test columns, " + threads_variable + " " +
                     (value ? "\"" + std::string(value) + "\"" : "unset"));
        threaded_query q = query_with_threads(e, columns_of(w.test, 0, count));
        const std::vector<int32_t> got(q.values, q.values + q.num_values);
        const std::vector<int32_t> single_part(single.begin(),
                                               single.begin() + long(count * rows_per_column));
        EXPECT_EQ(first_difference(got, single_part, rows_per_column), "");
        EXPECT_EQ(rounds_difference(q.rounds, allowed), "");
        if (threaded && count >= fewest_threaded_columns) {
            EXPECT_GE(most_asked(q.rounds), 2) << "no workers asked for";
            EXPECT_LE(most_asked(q.rounds), thread_limit_for(value))
                << "more workers than allowed";
        } else {
            EXPECT_LE(most_asked(q.rounds), 1) << "workers asked for";
        }
    }
}

void build_in(standin::extension *e, const code_set &train, double radius)
{
    standin::array_ptr t = to_array(train);
    standin::array_ptr r = standin::make_double(radius);
    standin::call_result result = standin::call(e, 1, {t.get(), r.get()});
    ASSERT_TRUE(result.ok) << "build failed: " << result.error;
}

// Query after query on the same workers, and a clear with them asleep,
// which prints the release text as ever and leaves no worker behind.
TEST_F(nearcodes_host, every_thread_count_gives_the_single_thread_result)
{
    const bool several_cpus = affinity_cpus() > 1;
    standin::clear_extension(ext);
    standin::extension *reported = standin::load_extension(start_failures_path);
    for (const thread_workload &w : thread_workloads()) {
        SCOPED_TRACE(w.what);
        standin::clear_extension(reported);
        // This variant holds no workers now; others may hold their own.
        const long running_before = threads_running.load();
        build_in(reported, w.train, w.radius);
        const std::vector<int32_t> single = single_thread_result(reported, w);
        ASSERT_FALSE(single.empty());
        expect_single_thread_result(reported, w, single, "1", false);
        for (const char *value : {"2", "3", "7", "2", "7"})
            expect_single_thread_result(reported, w, single, value, true);
        // Unset: every CPU this process may run on.
        expect_single_thread_result(reported, w, single, nullptr, several_cpus);
        standin::clear_result cleared = standin::clear_extension(reported);
        EXPECT_EQ(cleared.printed, release_text);
        EXPECT_EQ(cleared.leaked_blocks, 0u);
        EXPECT_TRUE(cleared.unloaded);
        EXPECT_EQ(threads_running.load(), running_before)
            << threads_running.load() - running_before << " of the workers outlived the clear";
    }
}

// A value that is not a whole number from 1 to 1024 counts as no value: the
// thread count is then the CPUs the process may run on, here one, and a
// call of enough columns for two threads runs on the calling thread alone.
// A valid value still starts threads on that one CPU.
TEST_F(nearcodes_host, invalid_thread_counts_count_as_unset)
{
    std::mt19937_64 gen(7);
    const thread_workload w = crowd_at_radius_2(gen);
    standin::extension *ext = standin::load_extension(start_failures_path);
    standin::clear_extension(ext);
    build_in(ext, w.train, w.radius);
    const std::vector<int32_t> single = single_thread_result(ext, w);
    ASSERT_FALSE(single.empty());
    const std::vector<size_t> counts = {fewest_threaded_columns};
    scoped_one_cpu one_cpu;
    for (const char *value :
         {"", "0", "-1", "abc", "1025", " 3", "3 ", "+3", "2x", "0x3", "99999999999"})
        expect_single_thread_result(ext, w, single, value, false, counts);
    expect_single_thread_result(ext, w, single, nullptr, false, counts);
    // The workers share the one CPU with the calling thread, which may take
    // most chunks before they run: at 6007 columns, listed from the column
    // lists, they got 64 to 170 us of it in a tenth of the runs on a busy
    // machine.  The largest call leaves them enough whatever the load.
    const std::vector<size_t> largest = {threaded_counts[std::size(threaded_counts) - 1]};
    for (const char *value : {"3", "1024", "0003"})
        expect_single_thread_result(ext, w, single, value, true, largest);
    EXPECT_EQ(standin::clear_extension(ext).printed, release_text);
}

// Threads that cannot be started leave the work to those that could, the
// calling thread at least: the same result whatever number of starts fails,
// each round on the calling thread and the workers the pool could start.
// The build starts none, so that the pool begins the queries empty.
TEST_F(nearcodes_host, failed_thread_starts_give_the_same_result)
{
    standin::clear_extension(ext);
    standin::extension *failing = standin::load_extension(start_failures_path);
    scoped_variable seven(threads_variable, "7");
    for (const thread_workload &w : thread_workloads()) {
        SCOPED_TRACE(w.what);
        standin::clear_extension(failing);
        {
            scoped_variable none(allowed_starts_variable, "0");
            build_in(failing, w.train, w.radius);
        }
        const std::vector<int32_t> single = single_thread_result(failing, w);
        ASSERT_FALSE(single.empty());
        for (const char *allowed : {"0", "1", "2"}) {
            SCOPED_TRACE(std::string(allowed_starts_variable) + " " + allowed);
            scoped_variable starts(allowed_starts_variable, allowed);
            expect_single_thread_result(failing, w, single, "7", true,
                                        {std::begin(threaded_counts), std::end(threaded_counts)},
                                        std::atol(allowed));
        }
    }
    standin::clear_result cleared = standin::clear_extension(failing);
    EXPECT_EQ(cleared.printed, release_text);
    EXPECT_EQ(cleared.leaked_blocks, 0u);
}

// ---- the build on threads, and the plan's costs ---------------------------------------

// Training sets large enough for every step of the build to start workers
// and to cut its work into several chunks, none of whose column counts divides
// into the chunks, and test columns near them.
struct threaded_case {
    std::string what;
    code_set train;
    double radius;
    code_set test;
};

code_set near_test_codes(const code_set &train, size_t count, int most_flips, std::mt19937_64 &gen)
{
    code_set test{train.rows, count, {}};
    const int bits = int(8 * train.rows);
    for (size_t q = 0; q < count; ++q) {
        const size_t c = gen() % train.cols;
        std::vector<uint8_t> code(train.bytes.begin() + long(c * train.rows),
                                  train.bytes.begin() + long((c + 1) * train.rows));
        const int flips = bits > 0 ? int(gen() % uint64_t(most_flips + 1)) : 0;
        for (int f = 0; f < flips; ++f) {
            const int bit = int(gen() % uint64_t(bits));
            code[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
        }
        test.bytes.insert(test.bytes.end(), code.begin(), code.end());
    }
    return test;
}

std::vector<threaded_case> threaded_cases()
{
    std::mt19937_64 gen(20250114);
    auto uniform = [&](size_t m, size_t n) {
        code_set codes{m, n, std::vector<uint8_t>(m * n)};
        for (uint8_t &b : codes.bytes)
            b = uint8_t(gen());
        return codes;
    };
    // Codes around a few centres, with repeats: long chains and crowded
    // field regions.
    auto clustered = [&](size_t m, size_t n, size_t centres) {
        const code_set centre = uniform(m, centres);
        code_set codes{m, n, {}};
        for (size_t c = 0; c < n; ++c) {
            const size_t from = gen() % centres;
            std::vector<uint8_t> code(centre.bytes.begin() + long(from * m),
                                      centre.bytes.begin() + long((from + 1) * m));
            for (int f = int(gen() % 3); f > 0; --f) {
                const uint64_t bit = gen() % (8 * m);
                code[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
            codes.bytes.insert(codes.bytes.end(), code.begin(), code.end());
        }
        return codes;
    };
    std::vector<threaded_case> cases;
    auto add = [&](const std::string &what, code_set train, double radius) {
        code_set test = near_test_codes(train, 150, int(radius) + 1, gen);
        cases.push_back({what, std::move(train), radius, std::move(test)});
    };
    add("8-byte codes, 120001 uniform, radius 2", uniform(8, 120001), 2);
    add("8-byte codes, 90001 around 300 centres, radius 1", clustered(8, 90001, 300), 1);
    add("4-byte codes, 100003 around 2000 centres, radius 2", clustered(4, 100003, 2000), 2);
    add("3-byte codes, 70001 uniform, radius 3", uniform(3, 70001), 3);
    add("2-byte codes, 150001 uniform, radius 1", uniform(2, 150001), 1);
    add("1-byte codes, 20001 uniform, radius 2", uniform(1, 20001), 2);
    return cases;
}

// What a build shows a host: its report, its persistent bytes, its answers.
struct build_outcome {
    std::string printed;
    size_t persistent_bytes = 0;
    size_t persistent_blocks = 0;
    std::vector<int32_t> answers;
};

// Builds c with ext, queries its test columns and clears; every call must
// succeed.
build_outcome build_and_query(standin::extension *ext, const threaded_case &c)
{
    build_outcome outcome;
    standin::clear_extension(ext);
    const size_t bytes_before = standin::persistent_bytes();
    const size_t blocks_before = standin::persistent_blocks();
    standin::array_ptr train = to_array(c.train);
    standin::array_ptr radius = standin::make_double(c.radius);
    standin::call_result built = standin::call(ext, 1, {train.get(), radius.get()});
    EXPECT_TRUE(built.ok) << "build failed: " << built.error;
    outcome.printed = built.printed;
    outcome.persistent_bytes = standin::persistent_bytes() - bytes_before;
    outcome.persistent_blocks = standin::persistent_blocks() - blocks_before;
    standin::array_ptr test = to_array(c.test);
    standin::call_result answered = standin::call(ext, 1, {test.get()});
    EXPECT_TRUE(answered.ok) << "query failed: " << answered.error;
    if (answered.ok)
        outcome.answers = standin::int32_values(answered.outputs.at(0).get());
    standin::clear_result cleared = standin::clear_extension(ext);
    EXPECT_EQ(cleared.printed, release_text);
    EXPECT_EQ(cleared.leaked_blocks, 0u);
    return outcome;
}

// The same report and answers; with `same_plan`, the same blocks too, which
// a build whose plan follows the costs measured at the time need not give.
void expect_same_build(const build_outcome &got, const build_outcome &want, bool same_plan)
{
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_EQ(first_difference(got.answers, want.answers, rows_per_column), "");
    if (!same_plan)
        return;
    EXPECT_EQ(got.persistent_blocks, want.persistent_blocks);
    EXPECT_EQ(got.persistent_bytes, want.persistent_bytes);
}

const char forced_costs_variable[] = "NEARCODES_TEST_PLAN_COSTS";
// The costs that the plan's measurements scale, as the variable gives them.
const char model_costs[] = "35,5,40,1";

// The reference's answers to every test column of c.
std::vector<int32_t> reference_answers(const threaded_case &c)
{
    const reference_index reference = make_reference(c.train, int(std::round(c.radius)));
    std::vector<int32_t> answers;
    for (size_t q = 0; q < c.test.cols; ++q) {
        const std::vector<int32_t> column = reference_column(reference, packed(c.test, q));
        answers.insert(answers.end(), column.begin(), column.end());
    }
    return answers;
}

std::string report_of(const threaded_case &c)
{
    const int r = int(std::round(c.radius));
    const int bits = int(8 * c.train.rows);
    const long long capacity = std::llround(std::pow(double(bits), c.radius));
    const int masks = (r >= 1 && r <= 3 && bits > 0) ? 1 + int(std::llround(std::pow(bits, r))) : 1;
    return report_text(int(c.train.rows), int(c.train.cols), r, capacity,
                       int(make_reference(c.train, r).by_key.size()), masks);
}

// The build on one thread against the reference, and on 2, 3 and 7 threads
// and on the default count against the build on one: the same report and
// the same answers, and with the plan's costs held fixed the same blocks.
TEST_F(nearcodes_host, builds_on_any_number_of_threads_are_the_same)
{
    standin::extension *fixed = standin::load_extension(NEARCODES_FORCED_COSTS_PATH);
    scoped_variable costs(forced_costs_variable, model_costs);
    const char *const settings[] = {"2", "3", "7", nullptr};
    for (const threaded_case &c : threaded_cases()) {
        SCOPED_TRACE(c.what);
        build_outcome one, fixed_one;
        {
            scoped_variable threads(threads_variable, "1");
            one = build_and_query(ext, c);
            fixed_one = build_and_query(fixed, c);
        }
        EXPECT_EQ(one.printed, report_of(c));
        EXPECT_EQ(first_difference(one.answers, reference_answers(c), rows_per_column), "");
        expect_same_build(fixed_one, one, false);
        for (const char *setting : settings) {
            SCOPED_TRACE(std::string(threads_variable) + " " + (setting ? setting : "unset"));
            scoped_variable threads(threads_variable, setting);
            expect_same_build(build_and_query(ext, c), one, false);
            expect_same_build(build_and_query(fixed, c), fixed_one, true);
        }
    }
    standin::clear_extension(fixed);
}

// The build of a variant that fails every thread start past the number
// allowed does its work on the threads it has, the calling one at least.
TEST_F(nearcodes_host, builds_whose_thread_starts_fail_are_the_same)
{
    standin::extension *failing = standin::load_extension(start_failures_path);
    const std::vector<threaded_case> cases = threaded_cases();
    for (size_t i : {size_t(0), size_t(2)}) {
        const threaded_case &c = cases[i];
        SCOPED_TRACE(c.what);
        build_outcome one;
        {
            scoped_variable threads(threads_variable, "1");
            one = build_and_query(ext, c);
        }
        scoped_variable threads(threads_variable, "7");
        for (const char *allowed : {"0", "1", "4"}) {
            SCOPED_TRACE(std::string("thread starts allowed: ") + allowed);
            scoped_variable starts(allowed_starts_variable, allowed);
            expect_same_build(build_and_query(failing, c), one, false);
        }
    }
    standin::clear_extension(failing);
}

// The plan weighs the walk against the substring index by costs measured at
// build time.  A variant that takes them from NEARCODES_TEST_PLAN_COSTS is
// forced both ways: a walk that costs next to nothing leaves the build
// without the index (three blocks besides the column lists), a walk dearer
// than any bucket sends every column through the index (four); either way
// the answers are the reference's, and so the real build's, whatever it
// measured.
TEST_F(nearcodes_host, answers_are_the_same_whichever_way_the_plan_goes)
{
    standin::extension *forced = standin::load_extension(NEARCODES_FORCED_COSTS_PATH);
    struct forcing {
        const char *costs;  // walk look-up, cached probe, probe, candidate, in ns
        size_t blocks;
    };
    const forcing forcings[] = {{"0.001,5,40,1", 3}, {"1000000,5,40,1", 4}};
    const std::vector<threaded_case> cases = threaded_cases();
    for (const threaded_case &c : cases) {
        SCOPED_TRACE(c.what);
        const build_outcome real = build_and_query(ext, c);
        EXPECT_EQ(first_difference(real.answers, reference_answers(c), rows_per_column), "");
        for (const forcing &f : forcings) {
            SCOPED_TRACE(std::string("costs ") + f.costs);
            scoped_variable costs(forced_costs_variable, f.costs);
            const build_outcome got = build_and_query(forced, c);
            EXPECT_EQ(got.printed, real.printed);
            EXPECT_EQ(got.persistent_blocks, f.blocks + column_list_blocks(c.train.cols));
            EXPECT_EQ(first_difference(got.answers, real.answers, rows_per_column), "");
        }
    }
    standin::clear_extension(forced);
}

// ---- what the process may use ------------------------------------------------------

// A build needs its slot array and node pool; below that it is refused
// before it prints or creates anything, saying whether fewer training
// codes would do, and the next call is again a build, which at the need
// goes ahead with its report as always.  A query then needs its result
// beside the index: refused just under that, with the index kept, and
// answered as the reference does at it.
TEST_F(nearcodes_host, a_build_or_query_past_the_memory_bound_is_refused)
{
    standin::extension *bounded = standin::load_extension(start_failures_path);
    standin::clear_extension(bounded);
    const std::string fewer_codes = "Build from fewer training codes.";
    const std::string slots_alone = "Its slots alone take 8.6 GB for any number of training codes.";
    struct bound_case {
        const char *name;
        std::vector<uint64_t> keys;
        uint64_t under_need;  // 0: the bound is below the slot array alone
        std::string ask_less;
    };
    const std::vector<bound_case> cases = {
        {"five codes, a byte under the need", {1, 2, 3, 0x100, 0xffff}, 1, fewer_codes},
        {"no codes, a pool of one record", {}, 1, fewer_codes},
        {"two equal codes, a node under the need", {7, 7}, node_record_bytes, fewer_codes},
        {"five codes, 2 GiB", {1, 2, 3, 0x100, 0xffff}, 0, slots_alone},
    };
    const int radius = 1;
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.name);
        const code_set train = codes_of_keys(8, c.keys);
        const size_t n = c.keys.size();
        const uint64_t need = slot_array_bytes + node_record_bytes * std::max<size_t>(n, 1);
        const uint64_t bound = c.under_need > 0 ? need - c.under_need : uint64_t(2) << 30;
        set_memory_bound(bound);
        const size_t arrays = standin::live_arrays();
        standin::fail_allocation(1);
        standin::call_result refused = build(train, radius, bounded);
        standin::fail_allocation(0);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error,
                  memory_refusal("A hash table of 1073741824 slots and " + std::to_string(n) +
                                     " training codes",
                                 need, bound, c.ask_less));
        EXPECT_EQ(refused.printed, "");
        EXPECT_TRUE(refused.outputs.empty());
        EXPECT_EQ(standin::live_arrays(), arrays);
        EXPECT_EQ(standin::call_bytes_asked_last(), 0u);
        EXPECT_EQ(standin::persistent_blocks(), 0u);

        // Still a build: a query would refuse two inputs.
        set_memory_bound(need);
        standin::call_result built = build(train, radius, bounded);
        ASSERT_TRUE(built.ok) << built.error;
        std::set<uint64_t> distinct(c.keys.begin(), c.keys.end());
        EXPECT_EQ(built.printed, report_text(8, int(n), radius, 64, int(distinct.size()), 65));

        const code_set test = codes_of_keys(8, {3, 0x101, 0xfffe, 0x123456789});
        const uint64_t query_need = standin::persistent_bytes() + 4000 * test.cols;
        const size_t index_bytes = standin::persistent_bytes();
        standin::array_ptr test_array = to_array(test);
        set_memory_bound(query_need - 1);
        const size_t arrays_before_query = standin::live_arrays();
        standin::fail_allocation(1);
        standin::call_result query_refused = standin::call(bounded, 1, {test_array.get()});
        standin::fail_allocation(0);
        EXPECT_FALSE(query_refused.ok);
        EXPECT_EQ(query_refused.error,
                  memory_refusal("A 1000 x 4 result beside the index", query_need, query_need - 1,
                                 "Ask for fewer test codes a call."));
        EXPECT_TRUE(query_refused.outputs.empty());
        EXPECT_EQ(standin::live_arrays(), arrays_before_query);
        EXPECT_EQ(standin::persistent_bytes(), index_bytes);

        set_memory_bound(query_need);
        const std::vector<std::vector<int32_t>> columns = query_ok(test, bounded);
        ASSERT_EQ(columns.size(), test.cols);
        for (size_t q = 0; q < test.cols; ++q)
            EXPECT_EQ(first_difference(columns[q], reference_column(train, radius, packed(test, q)), rows_per_column), "")
                << "column " << q + 1;
        unset_memory_bound();
        EXPECT_EQ(standin::clear_extension(bounded).leaked_blocks, 0u);
    }
}

}  // namespace
