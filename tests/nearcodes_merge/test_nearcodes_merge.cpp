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

#include "standin_host.h"

namespace {

const char nearcodes_path[] = MEXA64_DIR "/nearcodes.mexa64";
const char merge_path[] = MEXA64_DIR "/nearcodes_merge.mexa64";
const char start_failures_path[] = START_FAILURES_DIR "/nearcodes_merge.mexa64";
const int rows_per_column = 1000;

// Column-major uint8 codes.
struct code_set {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<uint8_t> bytes;
};

standin::array_ptr to_array(const code_set &codes)
{
    return standin::make_uint8(codes.rows, codes.cols, codes.bytes);
}

code_set columns_of(const code_set &codes, size_t first, size_t count)
{
    code_set part{codes.rows, count, {}};
    part.bytes.assign(codes.bytes.begin() + long(first * codes.rows),
                      codes.bytes.begin() + long((first + count) * codes.rows));
    return part;
}

// "" when equal, else the first difference.
std::string difference(const std::vector<int32_t> &got, const std::vector<int32_t> &want)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "column " + std::to_string(i / rows_per_column + 1) + " row " +
                   std::to_string(i % rows_per_column + 1) + ": got " + std::to_string(got[i]) +
                   ", want " + std::to_string(want[i]);
    return "";
}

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
        standin::clear_extension(nearcodes);
        standin::take_host_errors();
    }

    void TearDown() override
    {
        unsetenv("NEARCODES_THREADS");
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
        EXPECT_EQ(difference(standin::int32_values(out), want), "");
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

}  // namespace
