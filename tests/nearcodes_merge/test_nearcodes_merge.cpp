// nearcodes_merge.mexa64 through the stand-in host: the training codes split
// into shards, each shard built in turn by nearcodes.mexa64 in this process
// (cleared between builds) and queried, its parts kept, then merged; the
// merge must equal one build over all the columns, entry for entry.  Then
// every refusal, in the order the checks run, with no result and nothing
// left allocated; and the same answers and refusals for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "memory_refusal.h"
#include "standin_host.h"
#include "test_support.h"

namespace {

const char nearcodes_path[] = MEXA64_DIR "/nearcodes.mexa64";
const char merge_path[] = MEXA64_DIR "/nearcodes_merge.mexa64";
const char start_failures_path[] = START_FAILURES_DIR "/nearcodes_merge.mexa64";
const int rows_per_column = 1000;

// One shard's part as a caller hands it over.
struct part_fields {
    standin::array_ptr found;
    standin::array_ptr codes;
    standin::array_ptr first;
};

standin::array_ptr make_part(part_fields fields)
{
    standin::array_ptr part = standin::make_struct(1, 1, {"found", "codes", "first"});
    standin::set_field(part.get(), 0, "found", std::move(fields.found));
    standin::set_field(part.get(), 0, "codes", std::move(fields.codes));
    standin::set_field(part.get(), 0, "first", std::move(fields.first));
    return part;
}

standin::array_ptr make_parts(std::vector<standin::array_ptr> parts)
{
    standin::array_ptr cell = standin::make_cell(1, parts.size());
    for (size_t k = 0; k < parts.size(); ++k)
        standin::set_cell(cell.get(), k, std::move(parts[k]));
    return cell;
}

// The codes of a shard's answer: column j holds the training code of entry
// j, and bytes that no one may read where the entry is 0.
standin::array_ptr entry_codes(const code_set &shard, const std::vector<int32_t> &found,
                               std::mt19937_64 &gen)
{
    standin::array_ptr codes = standin::make_uint8(shard.rows, found.size());
    uint8_t *bytes = static_cast<uint8_t *>(standin::array_data(codes.get()));
    for (size_t j = 0; j < found.size(); ++j)
        for (size_t b = 0; b < shard.rows; ++b)
            bytes[j * shard.rows + b] =
                found[j] > 0 ? shard.bytes[size_t(found[j] - 1) * shard.rows + b] : uint8_t(gen());
    return codes;
}

class merge_host : public ::testing::Test {
protected:
    standin::extension *nearcodes = standin::load_extension(nearcodes_path);
    standin::extension *merge = standin::load_extension(merge_path);

    void SetUp() override
    {
        unsetenv("NEARCODES_THREADS");
        unset_memory_bound();
        standin::clear_extension(nearcodes);
        standin::take_host_errors();
    }

    void TearDown() override
    {
        unsetenv("NEARCODES_THREADS");
        unset_memory_bound();
        EXPECT_EQ(standin::clear_extension(nearcodes).leaked_blocks, 0u);
        EXPECT_EQ(standin::clear_extension(merge).leaked_blocks, 0u);
        for (const std::string &e : standin::take_host_errors())
            ADD_FAILURE() << "host noticed: " << e;
    }

    // Builds train at radius in a cleared nearcodes, queries test, clears
    // again; the result's values.
    std::vector<int32_t> answer(const code_set &train, double radius, const code_set &test)
    {
        standin::clear_extension(nearcodes);
        standin::array_ptr t = to_array(train);
        standin::array_ptr r = standin::make_double(radius);
        standin::call_result built = standin::call(nearcodes, 1, {t.get(), r.get()});
        EXPECT_TRUE(built.ok) << "build failed: " << built.error;
        standin::array_ptr q = to_array(test);
        standin::call_result found = standin::call(nearcodes, 1, {q.get()});
        EXPECT_TRUE(found.ok) << "query failed: " << found.error;
        standin::clear_extension(nearcodes);
        if (!found.ok)
            return {};
        return standin::int32_values(found.outputs.at(0).get());
    }

    // The parts of train split into shards of these sizes, each built and
    // queried on its own.
    standin::array_ptr shard_parts(const code_set &train, double radius, const code_set &test,
                                   const std::vector<size_t> &sizes, std::mt19937_64 &gen)
    {
        std::vector<standin::array_ptr> parts;
        size_t first = 0;
        for (size_t size : sizes) {
            const code_set shard = columns_of(train, first, size);
            const std::vector<int32_t> found = answer(shard, radius, test);
            standin::array_ptr found_array = standin::make_array(host_class_int32, 1000, test.cols);
            std::copy(found.begin(), found.end(),
                      static_cast<int32_t *>(standin::array_data(found_array.get())));
            parts.push_back(make_part(
                {std::move(found_array), entry_codes(shard, found, gen), standin::make_double(double(first))}));
            first += size;
        }
        return make_parts(std::move(parts));
    }

    standin::call_result merged(standin::extension *ext, const code_set &test, double radius,
                                const mxArray *parts)
    {
        standin::array_ptr t = to_array(test);
        standin::array_ptr r = standin::make_double(radius);
        return standin::call(ext, 1, {t.get(), r.get(), parts});
    }

    // The merge of parts must succeed, print nothing and equal want.
    void expect_merge(standin::extension *ext, const code_set &test, double radius,
                      const mxArray *parts, const std::vector<int32_t> &want)
    {
        standin::call_result result = merged(ext, test, radius, parts);
        ASSERT_TRUE(result.ok) << "merge failed: " << result.error;
        EXPECT_EQ(result.printed, "");
        const mxArray *out = result.outputs.at(0).get();
        ASSERT_EQ(standin::array_class(out), host_class_int32);
        EXPECT_EQ(standin::array_rows(out), size_t(rows_per_column));
        EXPECT_EQ(standin::array_cols(out), test.cols);
        EXPECT_FALSE(standin::array_is_complex(out));
        EXPECT_EQ(first_difference(standin::int32_values(out), want, rows_per_column), "");
    }
};

// ---- the merge equals one index -------------------------------------------------

struct merge_case {
    const char *name;
    int m;                      // bytes per training code
    double radius;
    std::vector<size_t> sizes;  // shard sizes, in column order
    int test_delta;             // test code length minus m
};

std::vector<merge_case> merge_cases()
{
    std::vector<merge_case> cases = {
        {"one shard", 2, 1, {1500}, 0},
        {"two even shards", 4, 2, {900, 900}, 0},
        {"five uneven shards, two empty", 2, 2, {0, 700, 0, 40, 1100}, 0},
        {"empty shards at both ends", 1, 1, {0, 1300, 400, 0}, 0},
        {"codes of no bytes, across shards", 0, 1, {300, 500, 400}, 0},
        {"codes of no bytes, radius 3", 0, 3, {1200, 10}, 0},
        {"one-byte codes, radius 3", 1, 3, {500, 500, 500}, 0},
        {"three-byte codes, radius 3", 3, 3, {200, 900, 300, 50}, 0},
        {"eight-byte codes, radius 2", 8, 2, {1000, 1, 999}, 0},
        {"eight-byte codes, radius 3", 8, 3, {600, 600}, 0},
        {"five-byte codes, radius 1", 5, 1, {100, 200, 300, 400, 500}, 0},
        {"six-byte codes, radius 0", 6, 0, {700, 800}, 0},
        {"seven-byte codes, radius 4: exact only", 7, 4, {300, 1200}, 0},
        {"radius -1: exact only", 2, -1, {800, 800}, 0},
        {"radius 1.5 searches as 2", 8, 1.5, {900, 700}, 0},
        {"radius 2.4 searches as 2", 3, 2.4, {400, 0, 900}, 0},
        {"radius 2.5 searches as 3", 2, 2.5, {500, 600}, 0},
        {"radius 0.4 searches as 0", 4, 0.4, {700, 900}, 0},
        {"shorter test codes", 4, 2, {600, 300, 700}, -1},
        {"test codes of no bytes", 1, 2, {800, 800}, -1},
        {"longer test codes", 3, 2, {500, 1000}, 1},
        {"longer test codes over codes of no bytes", 0, 2, {400, 700}, 1},
        {"eight-byte training, seven-byte test codes", 8, 3, {700, 400}, -1},
    };
    return cases;
}

// Training codes with what the cases need near every test code: random
// codes, near neighbours at 0 to r + 1 bits repeated across the shard
// borders, and, near the first test code, chains long enough that its
// column fills to 1000 inside the repeats of a mask (at radius 2 a code two
// bits away is listed twice, at radius 3 six times).
code_set training_codes(std::mt19937_64 &gen, int m, int r, size_t n,
                        const std::vector<std::vector<uint8_t>> &tests)
{
    const int bits = 8 * m;
    auto flipped = [&](std::vector<uint8_t> c, int flips) {
        for (int f = 0; f < flips && bits > 0; ++f) {
            int bit = int(gen() % uint64_t(bits));
            c[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
        }
        return c;
    };
    std::vector<std::vector<uint8_t>> codes;
    // As many as fill a column at r of 0 or 1; at 2 and 3 most of them two
    // bits away, listed twice or six times.
    const size_t heavy = std::min<size_t>(n * 2 / 3, 1100);
    std::vector<uint8_t> one_away = tests[0], two_away = tests[0];
    if (bits >= 2) {
        one_away[0] ^= 0x04;
        two_away[0] ^= 0x03;
    }
    for (size_t i = 0; i < heavy; ++i)
        codes.push_back(r == 0 ? tests[0] : r == 1 || i % 3 == 0 ? one_away : two_away);
    while (codes.size() < n) {
        if (codes.size() % 4 == 0) {
            std::vector<uint8_t> c(static_cast<size_t>(m));
            for (uint8_t &b : c)
                b = uint8_t(gen());
            codes.push_back(c);
            continue;
        }
        // Each near code a few times, so that equal keys straddle borders.
        std::vector<uint8_t> c = flipped(tests[gen() % tests.size()], int(gen() % uint64_t(r + 2)));
        for (int k = int(gen() % 4); k >= 0 && codes.size() < n; --k)
            codes.push_back(c);
    }
    std::shuffle(codes.begin(), codes.end(), gen);
    code_set train{size_t(m), n, {}};
    for (const std::vector<uint8_t> &c : codes)
        train.bytes.insert(train.bytes.end(), c.begin(), c.end());
    return train;
}

TEST_F(merge_host, shards_merge_into_the_answer_of_one_index)
{
    std::mt19937_64 gen(20250118);
    for (const merge_case &mc : merge_cases()) {
        SCOPED_TRACE(mc.name);
        const int r = int(std::round(mc.radius));
        size_t n = 0;
        for (size_t s : mc.sizes)
            n += s;
        // Even test codes end in a zero byte, so that cut short they still
        // find what they found.
        std::vector<std::vector<uint8_t>> tests;
        for (int q = 0; q < 12; ++q) {
            std::vector<uint8_t> c(static_cast<size_t>(mc.m));
            for (uint8_t &b : c)
                b = uint8_t(gen());
            if (q % 2 == 0 && mc.m > 0)
                c.back() = 0;
            tests.push_back(c);
        }
        // Radii outside 1 to 3 search exact matches only, as radius 0 does.
        const code_set train = training_codes(gen, mc.m, r >= 1 && r <= 3 ? r : 0, n, tests);
        // Test codes of the case's length: cut short, or with an extra byte
        // that is zero in even columns and not in odd ones.
        const int mt = mc.m + mc.test_delta;
        code_set test{size_t(mt), tests.size(), {}};
        for (size_t q = 0; q < tests.size(); ++q)
            for (int b = 0; b < mt; ++b)
                test.bytes.push_back(b < mc.m ? tests[q][size_t(b)]
                                              : (q % 2 ? uint8_t(1 + gen() % 255) : uint8_t(0)));

        const std::vector<int32_t> want = answer(train, mc.radius, test);
        ASSERT_EQ(want.size(), tests.size() * rows_per_column);
        standin::array_ptr parts = shard_parts(train, mc.radius, test, mc.sizes, gen);
        expect_merge(merge, test, mc.radius, parts.get(), want);
    }
}

// A column cut at 1000 inside the repeat of a mask, in a shard that is not
// the last, whose own answer was cut inside that repeat as well.
TEST_F(merge_host, a_column_cut_inside_a_repeat_across_shards)
{
    // 1-byte codes at radius 2 and the test code 0x00: 0x01 is at position
    // 1, 0x03 (two bits away) at positions 2 and 9 of the table.
    code_set train{1, 0, {}};
    auto add = [&](uint8_t code, int count) {
        train.bytes.insert(train.bytes.end(), size_t(count), code);
        train.cols += size_t(count);
    };
    add(0x03, 250);  // shard 1: columns 1 to 255
    add(0x01, 5);
    add(0x03, 560);  // shard 2: columns 256 to 815, its own answer cut at (1, 0)
    add(0x00, 2);    // shard 3: columns 816 and 817
    const code_set test{1, 1, {0x00}};
    const std::vector<int32_t> want = answer(train, 2, test);
    // One index: 817 816, then 255 to 251, then 0x03's 810 newest first,
    // then the first 183 of them again.
    ASSERT_EQ(want.size(), size_t(rows_per_column));
    EXPECT_EQ(want[0], 817);
    EXPECT_EQ(want[2], 255);
    EXPECT_EQ(want[7], 815);
    EXPECT_EQ(want[567], 250);
    EXPECT_EQ(want[817], 815);
    EXPECT_EQ(want[999], 633);
    std::mt19937_64 gen(7);
    standin::array_ptr parts = shard_parts(train, 2, test, {255, 560, 2}, gen);
    expect_merge(merge, test, 2, parts.get(), want);
}

// Long columns of 1-byte codes at radius 2 around the test code 0x00, laid
// out code by code: where a part's runs start against the 64-row words its
// run starts are taken in, runs that cross them, repeats that start a new
// run on a word's first row, and merged answers cut at 1000 inside a run
// after more than two parts.  0x01 is listed at table position 1, 0x03 at
// 2 and again at 9, 0x02 at 10.
struct layout_case {
    const char *name;
    std::vector<std::pair<uint8_t, int>> codes;  // (code, copies), in column order
    std::vector<size_t> sizes;                   // shard sizes
};

std::vector<layout_case> layout_cases()
{
    return {
        {"a run across the first word", {{0x01, 150}, {0x02, 20}}, {100, 70}},
        {"run starts on rows 63, 64 and 65",
         {{0x00, 63}, {0x01, 1}, {0x03, 1}, {0x02, 40}, {0x00, 30}}, {65, 70}},
        {"a repeat that starts on row 64", {{0x03, 64}, {0x01, 5}}, {64, 5}},
        {"repeats in every part, cut inside one",
         {{0x03, 300}, {0x01, 7}, {0x03, 260}, {0x02, 3}, {0x03, 240}}, {307, 263, 240}},
        {"one part fills the column alone, later parts cut away",
         {{0x01, 600}, {0x02, 900}, {0x00, 10}}, {600, 900, 10}},
        {"a run from row 2 to row 1000, the column's last, then another part",
         {{0x01, 999}, {0x00, 1}, {0x02, 1}}, {1000, 1}},
        {"runs to rows 998 and 999 of their parts' columns, later parts after",
         {{0x01, 998}, {0x02, 999}, {0x02, 3}}, {998, 999, 3}},
        {"a run that ends on row 997 of its part, cut after the 1000th",
         {{0x01, 997}, {0x02, 2}, {0x00, 1}, {0x02, 1}}, {997, 2, 1, 1}},
    };
}

code_set laid_out(const std::vector<std::pair<uint8_t, int>> &codes)
{
    code_set train{1, 0, {}};
    for (const auto &c : codes) {
        train.bytes.insert(train.bytes.end(), size_t(c.second), c.first);
        train.cols += size_t(c.second);
    }
    return train;
}

TEST_F(merge_host, long_columns_merge_across_words_and_cuts)
{
    const code_set test{1, 1, {0x00}};
    std::mt19937_64 gen(99);
    for (const layout_case &lc : layout_cases()) {
        SCOPED_TRACE(lc.name);
        const code_set train = laid_out(lc.codes);
        const std::vector<int32_t> want = answer(train, 2, test);
        ASSERT_EQ(want.size(), size_t(rows_per_column));
        standin::array_ptr parts = shard_parts(train, 2, test, lc.sizes, gen);
        expect_merge(merge, test, 2, parts.get(), want);
    }
}

// The refusals of entries, which more than one table below expects.
const std::string msg_entry_range =
    "Part found holds an entry that is negative or beyond column 805306457.";
const std::string msg_first_overlap =
    "Part first must come after every column of the previous part.";
const std::string msg_entry_gap = "Part found has a 0 before a nonzero entry of its column.";
const std::string msg_entry_radius = "Part codes must be within the radius of their test code.";
const std::string msg_entry_order =
    "Part found must list its entries in the order of a query's answer.";

// Spoilt entries past a column's first word: each case changes rows of the
// first part's answer (its entry, and the code the caller gives for it) and
// expects the refusal of the earliest spoilt row, whatever the later ones.
constexpr int32_t keep_entry = INT32_MAX;
constexpr int keep_code = -1;

struct late_spoil {
    int row;
    int32_t entry;
    int code;
};

struct late_refusal_case {
    const char *name;
    std::vector<late_spoil> spoils;
    std::string message;
};

TEST_F(merge_host, refusals_past_the_first_word_in_row_order)
{
    // Part 1's answer: 0x03's 150 columns at position 2 (rows 0 to 149),
    // again at 9 (rows 150 to 299), then 0x02's 50 (rows 300 to 349).
    const code_set train = laid_out({{0x03, 150}, {0x02, 50}, {0x01, 20}});
    const std::vector<size_t> sizes = {200, 20};
    const code_set test{1, 1, {0x00}};
    const std::vector<late_refusal_case> cases = {
        {"a code beyond the radius on row 70, a negative entry on row 100",
         {{70, keep_entry, 0xff}, {100, -4, keep_code}}, msg_entry_radius},
        {"a negative entry inside a run on row 80, a code beyond the radius on row 90",
         {{80, -1, keep_code}, {90, keep_entry, 0xf0}}, msg_entry_range},
        {"the lowest entry on row 64, a word's first",
         {{64, INT32_MIN, keep_code}}, msg_entry_range},
        {"an entry in the next part's columns on row 130", {{130, 201, keep_code}},
         msg_first_overlap},
        {"a third listing of 0x03 on row 350", {{350, 10, 0x03}}, msg_entry_order},
        {"0x02 before the repeat of 0x03, on row 149", {{149, 160, 0x02}}, msg_entry_order},
        {"a 0 on row 200 before the rest", {{200, 0, keep_code}}, msg_entry_gap},
    };
    std::mt19937_64 gen(5);
    for (const late_refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<standin::array_ptr> parts;
        size_t first = 0;
        for (size_t k = 0; k < sizes.size(); ++k) {
            const code_set shard = columns_of(train, first, sizes[k]);
            std::vector<int32_t> found = answer(shard, 2, test);
            ASSERT_EQ(found.size(), size_t(rows_per_column));
            standin::array_ptr codes = entry_codes(shard, found, gen);
            uint8_t *code_bytes = static_cast<uint8_t *>(standin::array_data(codes.get()));
            for (const late_spoil &spoil : c.spoils) {
                if (k > 0)
                    break;
                if (spoil.entry != keep_entry)
                    found[size_t(spoil.row)] = spoil.entry;
                if (spoil.code != keep_code)
                    code_bytes[spoil.row] = uint8_t(spoil.code);
            }
            standin::array_ptr found_array = standin::make_array(host_class_int32, 1000, 1);
            std::copy(found.begin(), found.end(),
                      static_cast<int32_t *>(standin::array_data(found_array.get())));
            parts.push_back(make_part({std::move(found_array), std::move(codes),
                                       standin::make_double(double(first))}));
            first += sizes[k];
        }
        standin::array_ptr cell = make_parts(std::move(parts));
        standin::call_result result = merged(merge, test, 2, cell.get());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.message);
    }
}

// ---- refusals ---------------------------------------------------------------------

// One part as plain values, for the refusal cases to spoil one at a time.
struct part_recipe {
    std::vector<int32_t> found;  // 1000 x num_test
    code_set codes;              // one column for each entry of found
    double first;
};

// The parts of the worked example: training codes 0x00 0x01 0x00 0x03 at
// radius 1 in two shards of two, queried with 0x00 and 0x02; one index
// answers [3 1 2] and [4 3 1].
std::vector<part_recipe> example_recipes()
{
    auto found = [](std::vector<int32_t> column_1, std::vector<int32_t> column_2) {
        column_1.resize(size_t(rows_per_column), 0);
        column_2.resize(size_t(rows_per_column), 0);
        column_1.insert(column_1.end(), column_2.begin(), column_2.end());
        return column_1;
    };
    // Each entry's code, 0x77 (within no radius) where the entry is 0.
    auto codes = [](const std::vector<int32_t> &found, const std::vector<uint8_t> &shard) {
        code_set c{1, found.size(), {}};
        for (int32_t e : found)
            c.bytes.push_back(e > 0 ? shard[size_t(e - 1)] : uint8_t(0x77));
        return c;
    };
    std::vector<part_recipe> recipes(2);
    recipes[0].found = found({1, 2}, {1});
    recipes[0].codes = codes(recipes[0].found, {0x00, 0x01});
    recipes[0].first = 0;
    recipes[1].found = found({1}, {2, 1});
    recipes[1].codes = codes(recipes[1].found, {0x00, 0x03});
    recipes[1].first = 2;
    return recipes;
}

standin::array_ptr int32_matrix(size_t rows, size_t cols, const std::vector<int32_t> &values)
{
    standin::array_ptr a = standin::make_array(host_class_int32, rows, cols);
    std::copy(values.begin(), values.end(), static_cast<int32_t *>(standin::array_data(a.get())));
    return a;
}

standin::array_ptr part_of(const part_recipe &recipe)
{
    return make_part({int32_matrix(size_t(rows_per_column), recipe.found.size() / rows_per_column,
                                   recipe.found),
                      to_array(recipe.codes), standin::make_double(recipe.first)});
}

standin::array_ptr parts_of(const std::vector<part_recipe> &recipes)
{
    std::vector<standin::array_ptr> parts;
    for (const part_recipe &recipe : recipes)
        parts.push_back(part_of(recipe));
    return make_parts(std::move(parts));
}

const code_set example_test{1, 2, {0x00, 0x02}};

std::vector<int32_t> example_answer()
{
    std::vector<int32_t> want(size_t(2 * rows_per_column), 0);
    const int32_t column_1[] = {3, 1, 2}, column_2[] = {4, 3, 1};
    std::copy(std::begin(column_1), std::end(column_1), want.begin());
    std::copy(std::begin(column_2), std::end(column_2), want.begin() + rows_per_column);
    return want;
}

TEST_F(merge_host, worked_example)
{
    standin::array_ptr parts = parts_of(example_recipes());
    expect_merge(merge, example_test, 1, parts.get(), example_answer());
    // The same with the shards answered by nearcodes itself.
    std::mt19937_64 gen(3);
    const code_set train{1, 4, {0x00, 0x01, 0x00, 0x03}};
    standin::array_ptr answered = shard_parts(train, 1, example_test, {2, 2}, gen);
    expect_merge(merge, example_test, 1, answered.get(), example_answer());
}

struct refusal_case {
    std::string name;
    int nlhs;
    std::vector<standin::array_ptr> inputs;
    std::string message;
    // Refused by the entry checks, after the call's one block was allocated.
    bool after_allocation;
};

std::vector<refusal_case> refusal_cases()
{
    using standin::make_array;
    using standin::make_double;
    using standin::make_uint8;
    const std::string msg_inputs = "Three input arguments required.";
    const std::string msg_outputs = "One output argument required.";
    const std::string msg_test_class = "Test matrix must be uInt8";
    const std::string msg_test_rows = "Test matrix must have at most 8 rows.";
    const std::string msg_test_columns = "Test matrix must have at most 2147483647 columns.";
    const std::string msg_parts_class = "Parts must be a cell array of 1 to 2147483647 parts.";
    const std::string msg_part_class = "Each part must be a 1 x 1 struct.";
    const std::string msg_part_fields = "Each part must have the fields found, codes and first.";
    const std::string msg_found_class = "Part found must be Int32";
    const std::string msg_found_size = "Part found must have 1000 rows and one column per test code.";
    const std::string msg_codes_class = "Part codes must be uInt8";
    const std::string msg_codes_rows = "Part codes must have at most 8 rows.";
    const std::string msg_codes_columns = "Part codes must have one column for each entry of found.";
    const std::string msg_codes_length = "Part codes must have as many rows as the first part's.";
    const std::string msg_first_class = "Part first must be a full double scalar.";
    const std::string msg_first_value = "Part first must be a whole number from 0 to 805306457.";
    const std::string msg_first_order = "Part first must not be less than the previous part's.";
    const std::string msg_radius_class = "Radius must be a double with at least one element.";
    const std::string msg_radius_sparse = "Radius must not be sparse.";
    const std::string msg_radius_finite = "Radius must be finite.";
    const std::string msg_radius_range =
        "Radius must give a distance and a capacity that fit a 32-bit integer.";
    static const double nan = std::numeric_limits<double>::quiet_NaN();

    std::vector<refusal_case> cases;
    auto add = [&](std::string name, int nlhs, std::string message, auto... inputs) {
        refusal_case c{name, nlhs, {}, message, false};
        (c.inputs.push_back(std::move(inputs)), ...);
        cases.push_back(std::move(c));
    };
    auto test = [] { return to_array(example_test); };
    auto parts = [] { return parts_of(example_recipes()); };
    // The example's parts with one of them spoilt.
    auto spoilt = [](auto change) {
        std::vector<part_recipe> recipes = example_recipes();
        change(recipes);
        return parts_of(recipes);
    };
    // The example's parts with one field of part k replaced, or removed.
    auto with_field = [](size_t k, const std::string &field, standin::array_ptr value) {
        std::vector<part_recipe> recipes = example_recipes();
        std::vector<standin::array_ptr> all;
        for (size_t i = 0; i < recipes.size(); ++i) {
            standin::array_ptr part = part_of(recipes[i]);
            if (i == k) {
                std::vector<std::string> names;
                for (const char *name : {"found", "codes", "first"})
                    if (name != field || value)
                        names.push_back(name);
                standin::array_ptr changed = standin::make_struct(1, 1, names);
                standin::array_ptr values[] = {int32_matrix(1000, 2, recipes[i].found),
                                               to_array(recipes[i].codes),
                                               make_double(recipes[i].first)};
                for (size_t f = 0; f < 3; ++f) {
                    const std::string name = f == 0 ? "found" : f == 1 ? "codes" : "first";
                    if (name == field) {
                        if (value)
                            standin::set_field(changed.get(), 0, name, std::move(value));
                    } else {
                        standin::set_field(changed.get(), 0, name, std::move(values[f]));
                    }
                }
                part = std::move(changed);
            }
            all.push_back(std::move(part));
        }
        return make_parts(std::move(all));
    };
    auto one_cell = [](standin::array_ptr element) {
        std::vector<standin::array_ptr> elements;
        elements.push_back(std::move(element));
        return make_parts(std::move(elements));
    };

    // Counts, in the order of the checks: each case is wrong in its own
    // check and, where it can be, in later ones too, so the earliest must win.
    add("no inputs", 1, msg_inputs);
    add("two inputs", 1, msg_inputs, test(), make_double(1));
    add("four inputs", 1, msg_inputs, test(), make_double(1), parts(), make_double(1));
    add("two inputs, no output", 0, msg_inputs, make_double(1), make_double(1));
    add("no output", 0, msg_outputs, test(), make_double(1), parts());
    add("two outputs", 2, msg_outputs, test(), make_double(1), parts());
    add("no output, double test", 0, msg_outputs, make_double(1), make_double(1), make_double(1));
    // The test matrix.
    add("double test", 1, msg_test_class, make_array(host_class_double, 1, 2), make_double(nan),
        make_double(1));
    add("test of 9 rows", 1, msg_test_rows, make_uint8(9, 2), make_double(1), make_double(1));
    add("test of 2^31 columns", 1, msg_test_columns, make_uint8(0, size_t(1) << 31),
        make_double(1), make_double(1));
    // The parts cell, then each part's fields, in part order.
    add("parts a double", 1, msg_parts_class, test(), make_double(nan), make_double(1));
    add("parts a struct", 1, msg_parts_class, test(), make_double(1), part_of(example_recipes()[0]));
    add("parts an empty cell", 1, msg_parts_class, test(), make_double(1), standin::make_cell(1, 0));
    add("a part never set", 1, msg_part_class, test(), make_double(1), standin::make_cell(1, 2));
    add("a part that is a double", 1, msg_part_class, test(), make_double(1),
        one_cell(make_double(1)));
    add("a 1 x 2 struct part", 1, msg_part_class, test(), make_double(1),
        one_cell(standin::make_struct(1, 2, {"found", "codes", "first"})));
    add("a part of no fields", 1, msg_part_fields, test(), make_double(nan),
        one_cell(standin::make_struct(1, 1, {})));
    add("no first in part 2", 1, msg_part_fields, test(), make_double(1),
        with_field(1, "first", nullptr));
    add("no found in part 1", 1, msg_part_fields, test(), make_double(1),
        with_field(0, "found", nullptr));
    add("found double", 1, msg_found_class, test(), make_double(1),
        with_field(0, "found", make_array(host_class_double, 1000, 2)));
    add("found of 999 rows", 1, msg_found_size, test(), make_double(1),
        with_field(1, "found", make_array(host_class_int32, 999, 2)));
    add("found of three columns for two test codes", 1, msg_found_size, test(), make_double(1),
        with_field(1, "found", make_array(host_class_int32, 1000, 3)));
    add("codes double", 1, msg_codes_class, test(), make_double(1),
        with_field(0, "codes", make_array(host_class_double, 1, 2000)));
    add("codes of 9 rows", 1, msg_codes_rows, test(), make_double(1),
        with_field(0, "codes", make_uint8(9, 1999)));
    add("codes of 1999 columns", 1, msg_codes_columns, test(), make_double(1),
        with_field(1, "codes", make_uint8(1, 1999)));
    add("codes of 2 rows in part 2", 1, msg_codes_length, test(), make_double(1),
        with_field(1, "codes", make_uint8(2, 2000)));
    add("first int32", 1, msg_first_class, test(), make_double(1),
        with_field(1, "first", make_array(host_class_int32, 1, 1)));
    add("first of two elements", 1, msg_first_class, test(), make_double(1),
        with_field(1, "first", standin::make_doubles(1, 2, {2, 2})));
    add("first empty", 1, msg_first_class, test(), make_double(1),
        with_field(0, "first", make_array(host_class_double, 0, 0)));
    add("first sparse", 1, msg_first_class, test(), make_double(1),
        with_field(1, "first", standin::make_sparse_doubles(1, 1, {2})));
    add("first 1.5", 1, msg_first_value, test(), make_double(nan),
        spoilt([](auto &s) { s[1].first = 1.5; }));
    add("first -1", 1, msg_first_value, test(), make_double(1),
        spoilt([](auto &s) { s[0].first = -1; }));
    add("first NaN", 1, msg_first_value, test(), make_double(1),
        spoilt([](auto &s) { s[1].first = nan; }));
    add("first 805306458", 1, msg_first_value, test(), make_double(1),
        spoilt([](auto &s) { s[1].first = 805306458; }));
    add("firsts decreasing", 1, msg_first_order, test(), make_double(nan),
        spoilt([](auto &s) { s[0].first = 3; }));
    // The radius, as a build would refuse it, over the parts' code length.
    add("uint8 radius", 1, msg_radius_class, test(), make_uint8(1, 1), parts());
    add("empty radius", 1, msg_radius_class, test(), make_array(host_class_double, 1, 0), parts());
    add("sparse radius", 1, msg_radius_sparse, test(), standin::make_sparse_doubles(1, 2, {0, 3}),
        parts());
    add("NaN radius", 1, msg_radius_finite, test(), make_double(nan), parts());
    add("radius beyond 32 bits", 1, msg_radius_range, test(), make_double(3e9), parts());
    add("capacity beyond 32 bits over 8-byte codes", 1, msg_radius_range, make_uint8(1, 2),
        make_double(6), spoilt([](auto &s) {
            for (part_recipe &p : s) {
                p.codes = code_set{8, p.codes.cols, {}};
                p.codes.bytes.assign(8 * p.codes.cols, 0);
            }
        }));
    // The entries, column by column, part by part, row by row.
    auto entry_case = [&](std::string name, std::string message, auto change) {
        add(name, 1, message, test(), make_double(1), spoilt(change));
        cases.back().after_allocation = true;
    };
    entry_case("negative entry", msg_entry_range, [](auto &s) { s[0].found[1] = -1; });
    entry_case("negative entry inside a run", msg_entry_range, [](auto &s) {
        s[0].found[0] = 2;
        s[0].found[1] = -1;
        s[0].codes.bytes[1] = s[0].codes.bytes[0];
    });
    entry_case("entry beyond column 805306457", msg_entry_range, [](auto &s) {
        s[1].first = 805306456;
        s[1].found[0] = 2;
    });
    entry_case("part 1 reaches into part 2", msg_first_overlap, [](auto &s) {
        s[0].found[1] = 3;
        s[0].codes.bytes[1] = 0x01;
    });
    entry_case("a 0 before an entry", msg_entry_gap, [](auto &s) { s[1].found[2] = 1; });
    entry_case("an entry in the last row after a 0", msg_entry_gap,
               [](auto &s) { s[0].found[1999] = 1; });
    entry_case("a code beyond the radius", msg_entry_radius,
               [](auto &s) { s[0].codes.bytes[1000] = 0x0f; });
    entry_case("a test matrix of the wrong codes", msg_entry_radius,
               [](auto &s) { s[1].codes.bytes[1001] = 0x30; });
    entry_case("masks out of table order", msg_entry_order, [](auto &s) {
        std::swap(s[0].found[0], s[0].found[1]);
        std::swap(s[0].codes.bytes[0], s[0].codes.bytes[1]);
    });
    entry_case("a chain listed more often than its mask", msg_entry_order, [](auto &s) {
        s[1].found[1] = 1;
        s[1].codes.bytes[1] = 0x00;
    });
    // The earliest column decides, then the earliest part: column 1 of
    // part 2 before column 2 of part 1.
    entry_case("the earliest column wins", msg_entry_gap, [](auto &s) {
        s[0].found[1000] = -1;
        s[1].found[5] = 1;
    });
    // The test's code length does not count: only the parts' does.
    add("test of 9 rows wins over parts", 1, msg_test_rows, make_uint8(9, 2), make_double(1),
        standin::make_cell(1, 0));
    return cases;
}

TEST_F(merge_host, every_refusal_in_order_creates_nothing)
{
    for (refusal_case &c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        const size_t blocks = standin::persistent_blocks();
        const size_t arrays = standin::live_arrays();
        std::vector<const mxArray *> inputs;
        for (const standin::array_ptr &a : c.inputs)
            inputs.push_back(a.get());
        standin::call_result result = standin::call(merge, c.nlhs, inputs);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.message);
        EXPECT_EQ(result.printed, "");
        EXPECT_EQ(standin::persistent_blocks(), blocks);
        EXPECT_EQ(standin::live_arrays(), arrays) << "a refused call leaves no array";
        if (c.after_allocation) {
            EXPECT_EQ(standin::call_blocks_freed_last(), 1u) << "the host released the one block";
        } else {
            EXPECT_EQ(standin::call_bytes_asked_last(), 0u) << "refused before any allocation";
        }
    }
    // Nothing was kept: the example still merges.
    standin::array_ptr parts = parts_of(example_recipes());
    expect_merge(merge, example_test, 1, parts.get(), example_answer());
}

// Only the real parts of complex inputs are read; a test matrix of no
// columns gives 1000 x 0.
TEST_F(merge_host, complex_inputs_and_no_test_columns)
{
    standin::array_ptr radius = standin::make_array(host_class_double, 1, 1, true);
    *static_cast<double *>(standin::array_data(radius.get())) = 1;
    standin::array_ptr parts = parts_of(example_recipes());
    standin::array_ptr test = to_array(example_test);
    standin::call_result result = standin::call(merge, 1, {test.get(), radius.get(), parts.get()});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(first_difference(standin::int32_values(result.outputs.at(0).get()), example_answer(),
                               rows_per_column),
              "");

    std::vector<standin::array_ptr> empty_parts;
    for (int k = 0; k < 3; ++k)
        empty_parts.push_back(make_part({standin::make_array(host_class_int32, 1000, 0),
                                         standin::make_uint8(4, 0), standin::make_double(k)}));
    standin::array_ptr cell = make_parts(std::move(empty_parts));
    expect_merge(merge, code_set{4, 0, {}}, 2, cell.get(), {});
}

// ---- threads ----------------------------------------------------------------------

// Enough test columns that the merge runs on workers: every thread count,
// call after call on the same workers, and threads that fail to start, give
// the same answer and the same refusal.
TEST_F(merge_host, every_thread_count_gives_the_same_answer_and_refusal)
{
    std::mt19937_64 gen(99);
    const size_t num_test = 3000;
    code_set train{2, 6000, {}};
    for (size_t i = 0; i < train.cols * 2; ++i)
        train.bytes.push_back(uint8_t(gen() % 4 == 0 ? 0 : gen()));
    code_set test{2, num_test, {}};
    for (size_t q = 0; q < num_test; ++q) {
        const size_t c = gen() % train.cols;
        test.bytes.push_back(train.bytes[2 * c] ^ uint8_t(1u << (gen() % 8)));
        test.bytes.push_back(train.bytes[2 * c + 1]);
    }
    const std::vector<int32_t> want = answer(train, 2, test);
    standin::array_ptr parts = shard_parts(train, 2, test, {1000, 2500, 0, 2500}, gen);

    // A part whose column 1700 has a 0 before an entry, and whose column 2500
    // has an entry out of range: the earlier column must win.
    std::vector<part_recipe> spoilt_recipes;
    {
        std::vector<int32_t> found(size_t(rows_per_column) * num_test, 0);
        found[size_t(rows_per_column) * 1700 + 3] = 1;
        found[size_t(rows_per_column) * 2500] = -5;
        spoilt_recipes.push_back({found, code_set{2, found.size(), std::vector<uint8_t>(2 * found.size(), 0)}, 0});
    }
    standin::array_ptr spoilt = parts_of(spoilt_recipes);
    const std::string msg_entry_gap = "Part found has a 0 before a nonzero entry of its column.";

    standin::extension *start_failures = standin::load_extension(start_failures_path);
    for (const char *threads : {"1", "2", "4", "15"}) {
        SCOPED_TRACE(std::string("NEARCODES_THREADS=") + threads);
        setenv("NEARCODES_THREADS", threads, 1);
        expect_merge(merge, test, 2, parts.get(), want);
        standin::call_result refused = merged(merge, test, 2, spoilt.get());
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, msg_entry_gap);
        for (const char *allowed : {"0", "1", "3"}) {
            SCOPED_TRACE(std::string("thread starts allowed: ") + allowed);
            // The pool keeps its workers between calls: a fresh load, so
            // that it holds no more than allowed.
            standin::clear_extension(start_failures);
            setenv("NEARCODES_TEST_ALLOWED_THREAD_STARTS", allowed, 1);
            expect_merge(start_failures, test, 2, parts.get(), want);
            standin::call_result refused_too = merged(start_failures, test, 2, spoilt.get());
            EXPECT_EQ(refused_too.error, msg_entry_gap);
            unsetenv("NEARCODES_TEST_ALLOWED_THREAD_STARTS");
        }
    }
    standin::clear_extension(start_failures);
}

// ---- what the process may use ------------------------------------------------------

// A merge needs its result and the block of one worker, what it asks of the
// host on one thread; just under that it is refused after the field checks,
// before anything is created, and at it the merge answers as one index does,
// on any number of threads, with the workers' block beside the result.
TEST_F(merge_host, a_merge_past_the_memory_bound_is_refused_and_one_at_it_answers)
{
    std::mt19937_64 gen(20261027);
    standin::extension *bounded = standin::load_extension(start_failures_path);
    for (size_t num_test : {size_t(1), size_t(3000)}) {
        SCOPED_TRACE(std::to_string(num_test) + " test codes");
        code_set train{2, 4000, {}};
        for (size_t i = 0; i < train.cols * 2; ++i)
            train.bytes.push_back(uint8_t(gen() % 4 == 0 ? 0 : gen()));
        code_set test{2, num_test, {}};
        for (size_t q = 0; q < num_test; ++q) {
            const size_t c = gen() % train.cols;
            test.bytes.push_back(train.bytes[2 * c] ^ uint8_t(1u << (gen() % 8)));
            test.bytes.push_back(train.bytes[2 * c + 1]);
        }
        const std::vector<int32_t> want = answer(train, 2, test);
        standin::array_ptr parts = shard_parts(train, 2, test, {1500, 0, 2500}, gen);
        const uint64_t result_bytes = 4000 * uint64_t(num_test);

        setenv("NEARCODES_THREADS", "1", 1);
        set_memory_bound(uint64_t(1) << 50);
        expect_merge(bounded, test, 2, parts.get(), want);
        const uint64_t need = result_bytes + standin::call_bytes_asked_last();
        unsetenv("NEARCODES_THREADS");

        set_memory_bound(need - 1);
        const size_t arrays = standin::live_arrays();
        standin::fail_allocation(1);
        const standin::call_result refused = merged(bounded, test, 2, parts.get());
        standin::fail_allocation(0);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error,
                  memory_refusal("A 1000 x " + std::to_string(num_test) +
                                     " result merged from 3 parts with its working memory",
                                 need, need - 1, "Ask for fewer test codes a call."));
        EXPECT_TRUE(refused.outputs.empty());
        EXPECT_EQ(standin::live_arrays(), arrays);
        EXPECT_EQ(standin::call_bytes_asked_last(), 0u);

        // A field is refused before the memory is: a radius of class uint8,
        // with the bound still too small.
        standin::array_ptr radius_uint8 = standin::make_uint8(1, 1, {1});
        standin::array_ptr test_array = to_array(test);
        const standin::call_result field_first =
            standin::call(bounded, 1, {test_array.get(), radius_uint8.get(), parts.get()});
        EXPECT_EQ(field_first.error, "Radius must be a double with at least one element.");

        set_memory_bound(need);
        expect_merge(bounded, test, 2, parts.get(), want);
        EXPECT_LE(standin::call_bytes_asked_last(), need - result_bytes);
    }
    standin::clear_extension(bounded);
}

}  // namespace
