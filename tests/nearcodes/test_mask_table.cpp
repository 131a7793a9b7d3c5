// The mask table's layout against a brute-force reading of the filled
// table: every position of every mask, the runs of first entries, counts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mask_table.h"

namespace {

struct table_case {
    int32_t r;
    int32_t bits;
};

// Radii run from -1 to 4 so that both ends of the range are tried, and 0 bits gives the smallest
// code.
std::vector<table_case> table_cases()
{
    std::vector<table_case> cases;
    for (int32_t bits : {0, 1, 2, 3, 8, 16, 24})
        for (int32_t r = -1; r <= 4; ++r)
            cases.push_back({r, bits});
    // At 64 bits a shift by the code length would be undefined in C++, so the full width gets
    // cases of its own.
    cases.push_back({1, 64});
    cases.push_back({2, 64});
    cases.push_back({3, 40});
    return cases;
}

std::string describe(const table_case &c)
{
    return "radius " + std::to_string(c.r) + ", " + std::to_string(c.bits) + " bits";
}

// The count sizes the buffer before the fill, which receives only a pointer, so the two must
// agree. The check is EXPECT because gtest's ASSERT macros need a function that returns void.
std::vector<uint64_t> filled(const table_case &c)
{
    std::vector<uint64_t> masks(size_t(mask_table_count(c.r, c.bits)));
    const int32_t n = mask_table_fill(masks.data(), c.r, c.bits);
    EXPECT_EQ(size_t(n), masks.size()) << describe(c);
    return masks;
}

TEST(mask_table, every_mask_is_found_at_every_position_it_holds)
{
    for (const table_case &c : table_cases()) {
        SCOPED_TRACE(describe(c));
        const std::vector<uint64_t> masks = filled(c);
        // Positions are appended in rising order, so mask_positions must return them rising too.
        // At radius 2 and 8 bits, mask 3 stands at positions 2 and 9.
        std::map<uint64_t, std::vector<int32_t>> where;
        for (size_t p = 0; p < masks.size(); ++p)
            where[masks[p]].push_back(int32_t(p));
        for (const auto &[mask, expected] : where) {
            int32_t positions[most_mask_positions];
            const int32_t n = mask_positions(mask, c.r, c.bits, positions);
            EXPECT_EQ(std::vector<int32_t>(positions, positions + n), expected)
                << "mask " << std::hex << mask;
        }
    }
}

TEST(mask_table, masks_the_table_does_not_hold_have_no_position)
{
    for (const table_case &c : table_cases()) {
        SCOPED_TRACE(describe(c));
        const std::vector<uint64_t> masks = filled(c);
        const std::set<uint64_t> held(masks.begin(), masks.end());
        // One bit more than the radius, bits at and above the code length,
        // and the top bit.
        std::vector<uint64_t> probes = {uint64_t(1) << 63, uint64_t(0xF)};
        // The guard keeps the shift below 64, the width of the type.
        if (c.bits < 64)
            probes.push_back(uint64_t(1) << c.bits);
        if (c.bits >= 1 && c.bits < 64)
            probes.push_back(uint64_t(1) | (uint64_t(1) << c.bits));
        // Sets the lowest r + 1 bits: radius 2 gives 7, three bits where the table allows two.
        if (c.r >= 0 && c.r + 1 <= c.bits && c.r + 1 < 64)
            probes.push_back((uint64_t(1) << (c.r + 1)) - 1);
        for (uint64_t mask : probes) {
            // A probe can be a real entry in some cases, such as the top bit at radius 1 and 64
            // bits, so held masks are skipped.
            if (held.count(mask))
                continue;
            int32_t positions[most_mask_positions];
            EXPECT_EQ(mask_positions(mask, c.r, c.bits, positions), 0)
                << "mask " << std::hex << mask;
        }
    }
}

// The runs hold exactly the first entries, in order, and cover none twice.
TEST(mask_table, runs_are_the_first_entries)
{
    for (const table_case &c : table_cases()) {
        SCOPED_TRACE(describe(c));
        const std::vector<uint64_t> masks = filled(c);
        std::vector<bool> first(masks.size());
        std::set<uint64_t> seen;
        // insert().second is true only when the mask is new. At radius 2 and 8 bits, position 9
        // repeats mask 3 and is false, while position 10 brings in mask 2 and is true.
        for (size_t p = 0; p < masks.size(); ++p)
            first[p] = seen.insert(masks[p]).second;
        static int32_t runs[most_mask_table_runs][2];
        const int32_t n = mask_table_runs(c.r, c.bits, runs);
        // The assertions here and in the loop stop the test before a bad count or bound is used as
        // an index.
        ASSERT_LE(n, most_mask_table_runs);
        std::vector<bool> in_run(masks.size(), false);
        int32_t previous_end = 0;
        for (int32_t k = 0; k < n; ++k) {
            ASSERT_LT(runs[k][0], runs[k][1]) << "run " << k;
            // Runs are half-open, so one may start exactly where the previous one ended.
            ASSERT_GE(runs[k][0], previous_end) << "run " << k << " overlaps or goes back";
            ASSERT_LE(size_t(runs[k][1]), masks.size()) << "run " << k;
            for (int32_t p = runs[k][0]; p < runs[k][1]; ++p)
                in_run[size_t(p)] = true;
            previous_end = runs[k][1];
        }
        // Comparing every position catches both a first entry left out and a repeat wrongly
        // covered.
        for (size_t p = 0; p < masks.size(); ++p)
            EXPECT_EQ(in_run[p], first[p]) << "position " << p;
    }
}

// Spot checks of the order itself: 1-byte tables at radius 1 and 2.
TEST(mask_table, one_byte_tables_begin_as_listed)
{
    std::vector<uint64_t> r1 = filled({1, 8});
    EXPECT_EQ(r1, (std::vector<uint64_t>{0, 1, 2, 4, 8, 16, 32, 64, 128}));
    std::vector<uint64_t> r2 = filled({2, 8});
    ASSERT_EQ(r2.size(), 65u);
    // After the 0 come rows of eight: row i, column j holds bit i or bit j, so the second row
    // starts with 2|1 = 3, then 2|2 = 2.
    EXPECT_EQ(std::vector<uint64_t>(r2.begin(), r2.begin() + 17),
              (std::vector<uint64_t>{0, 1, 3, 5, 9, 17, 33, 65, 129, 3, 2, 6, 10, 18, 34, 66, 130}));
    // Repeats count as entries, hence the full product, 262145.
    EXPECT_EQ(mask_table_count(3, 64), 1 + 64 * 64 * 64);
    EXPECT_EQ(mask_table_count(4, 64), 1);
}

}  // namespace
