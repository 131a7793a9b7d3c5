// Writes the seed corpus: make_seeds DIR writes DIR/bitgap/*,
// DIR/nearcodes/* and DIR/nearcodes_merge/*, one file a scenario, in the
// layout fuzz_common.h reads.  The merge's seeds hold real shard answers:
// shards built in turn by nearcodes.mexa64, here, through the stand-in.
// The committed corpus under fuzz/corpus is this program's output.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_knn_layout.h"

namespace {

// Class bytes: a class of every_class by its position, or the usual one.
const uint8_t usual = fuzz::class_choices - 1;
uint8_t class_byte(int class_id)
{
    for (int i = 0; i < fuzz::class_count; ++i)
        if (fuzz::every_class[i] == class_id)
            return uint8_t(i);
    return usual;
}

// A dimension byte for a value of dimension_values, or huge_values[k] as huge(k).
uint8_t dim(size_t value)
{
    for (int i = 0; i < 14; ++i)
        if (fuzz::dimension_values[i] == value)
            return uint8_t(i);
    std::fprintf(stderr, "no dimension byte for %zu\n", value);
    return 1;
}
uint8_t huge(int k)
{
    return uint8_t(fuzz::huge_nibble_first | (k << 4));
}

uint8_t radius_index(double value)
{
    for (int i = 0; i < fuzz::radius_value_count; ++i)
        if (fuzz::radius_values[i] == value ||
            (std::isnan(value) && std::isnan(fuzz::radius_values[i])))
            return uint8_t(i);
    std::fprintf(stderr, "no radius index for %g\n", value);
    return 0;
}

uint8_t flags(int mode, bool complex = false, bool sparse = false)
{
    return uint8_t((mode << fuzz::data_mode_shift) | (complex ? fuzz::flag_complex : 0) |
                   (sparse ? fuzz::flag_sparse : 0));
}

struct seed {
    std::string name;
    std::vector<uint8_t> bytes;

    seed &put(std::vector<uint8_t> more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    seed &counts(int nlhs, int nrhs)
    {
        return put({uint8_t(fuzz::count_given | nlhs), uint8_t(fuzz::count_given | nrhs)});
    }
    seed &usual_counts() { return put({0, 0}); }
    // Header of an array of two dimensions (dims bytes as dim()/huge() give).
    seed &array2(uint8_t cls, uint8_t f, uint8_t rows, uint8_t cols)
    {
        return put({cls, f, 0, rows, cols});
    }
    seed &array_nd(uint8_t cls, uint8_t f, std::vector<uint8_t> dims)
    {
        put({cls, f, uint8_t(dims.size() == 3 ? 2 : 3)});
        return put(dims);
    }
    // A 1 x 1 double radius of radius_values.
    seed &radius(double value)
    {
        return array2(class_byte(host_class_double), flags(fuzz::data_base), dim(1), dim(1))
            .put({radius_index(value)});
    }
};

seed start(const std::string &name, std::vector<uint8_t> base)
{
    seed s{name, base};
    s.bytes.resize(fuzz::base_code_bytes, 0);
    return s;
}

const uint8_t u8 = class_byte(host_class_uint8);
const uint8_t dbl = class_byte(host_class_double);

std::vector<seed> bitgap_seeds()
{
    std::vector<seed> s;
    s.push_back(start("two_byte_codes", {15, 0}));
    s.back().usual_counts().array2(u8, flags(fuzz::data_raw), dim(2), dim(1)).put({15, 0})
        .array2(u8, flags(fuzz::data_raw), dim(2), dim(3)).put({15, 0, 240, 0, 255, 255});
    for (size_t rows : {1, 3, 4, 5, 7, 8, 9, 16, 32, 33}) {
        s.push_back(start("near_codes_" + std::to_string(rows), {0x5a, 0xc3, 1, 2, 3, 4, 5, 6}));
        seed &t = s.back();
        t.usual_counts().array2(u8, flags(fuzz::data_base), dim(rows), dim(1));
        t.array2(u8, flags(fuzz::data_near), dim(rows), dim(9));
        for (int c = 0; c < 9; ++c)
            t.put({uint8_t(c % 4), uint8_t(c * 37), uint8_t(c * 11 + 3), uint8_t(c * 5)});
    }
    s.push_back(start("long_codes_many_columns", {255, 1, 2, 3}));
    s.back().usual_counts().array2(u8, flags(fuzz::data_raw), dim(200), dim(1))
        .array2(u8, flags(fuzz::data_base), dim(32), dim(200));
    s.push_back(start("nd_matrix", {7, 7, 7}));
    s.back().usual_counts().array_nd(u8, flags(fuzz::data_raw), {dim(3), dim(1), dim(1)})
        .put({1, 2, 3}).array_nd(u8, flags(fuzz::data_near), {dim(3), dim(2), dim(2), dim(3)});
    s.push_back(start("counts_and_classes", {}));
    s.back().counts(0, 2).array2(u8, 0, dim(1), dim(1)).array2(u8, 0, dim(1), dim(1))
        .counts(1, 3).array2(u8, 0, dim(1), dim(1)).array2(u8, 0, dim(1), dim(1))
        .array2(u8, 0, dim(1), dim(1))
        .counts(2, 1).array2(u8, 0, dim(1), dim(1))
        .usual_counts().array2(u8, 0, dim(1), dim(1)).array2(dbl, 0, dim(1), dim(1))
        .usual_counts().array2(class_byte(standin::host_class_logical), 0, dim(1), dim(1))
        .array2(u8, 0, dim(1), dim(1))
        .usual_counts().array2(class_byte(standin::host_class_char), 0, dim(2), dim(2))
        .array2(class_byte(standin::host_class_cell), 0, dim(2), dim(2))
        .usual_counts().array2(class_byte(standin::host_class_struct), 0, dim(1), dim(1))
        .array2(u8, flags(0, true), dim(1), dim(1)).put({1, 2});
    s.push_back(start("shapes_refused", {}));
    s.back().usual_counts().array2(u8, 0, dim(2), dim(1)).put({1, 2})
        .array2(u8, 0, dim(3), dim(1)).put({1, 2, 3})
        .usual_counts().array2(u8, 0, huge(0), dim(0)).array2(u8, 0, huge(0), dim(0))
        .usual_counts().array2(u8, 0, dim(0), dim(0)).array2(u8, 0, dim(0), huge(5))
        .usual_counts().array2(u8, 0, huge(3), dim(0)).array2(u8, 0, dim(1), dim(0))
        .usual_counts().array2(u8, 0, huge(4), dim(0)).array2(u8, 0, dim(2), dim(1)).put({1, 1})
        .usual_counts().array2(u8, 0, dim(2), dim(0)).array2(u8, 0, dim(2), dim(3))
        .put({1, 2, 3, 4, 5, 6})
        .usual_counts().array2(u8, 0, dim(0), dim(0)).array2(u8, 0, dim(0), dim(7));
    return s;
}

// nearcodes_knn: a call byte (threads), the counts, test, train, k and
// radius, each real 1 x 1 double followed by its value byte.
std::vector<seed> knn_seeds()
{
    using namespace fuzz;
    auto choice = [](knn_value_choice c) { return uint8_t(knn_value_first + c); };
    const uint8_t kept = 0;  // the value byte that keeps the value read
    // k and radius as real 1 x 1 doubles, each a value choice.
    auto k_radius = [&](seed &t, knn_value_choice k, knn_value_choice r) -> seed & {
        return t.radius(0).put({choice(k)}).radius(0).put({choice(r)});
    };
    // A matrix of codes near the base code: a column's flip count, then
    // that many bit bytes.
    auto near = [](seed &t, size_t rows, size_t cols, int salt) -> seed & {
        t.array2(u8, flags(data_near), dim(rows), dim(cols));
        for (size_t c = 0; rows > 0 && c < cols; ++c) {
            const size_t flips = (c + size_t(salt)) % 4;
            t.put({uint8_t(flips)});
            for (size_t f = 0; f < flips; ++f)
                t.put({uint8_t(c * 37 + f * 11 + size_t(salt))});
        }
        return t;
    };
    std::vector<seed> s;
    // The worked example: 0x00 and 0x02 against 0x00 0x01 0x00 0x03.
    s.push_back(start("worked_example", {}));
    s.back().put({0}).counts(2, 3).array2(u8, flags(data_raw), dim(1), dim(2)).put({0, 2})
        .array2(u8, flags(data_raw), dim(1), dim(4)).put({0, 1, 0, 3}).radius(3).put({kept});
    // Every length the dimension bytes give, k and radius on their edges.
    const std::pair<knn_value_choice, knn_value_choice> edges[] = {
        {v_one, v_inf}, {v_n, v_zero}, {v_n_less, v_one}, {v_n_plus_5, v_two},
        {v_three, v_bits}, {v_zero, v_bits_less},
    };
    for (size_t rows : {0, 1, 2, 3, 5, 7, 8, 9, 16, 32, 33}) {
        s.push_back(start("near_codes_" + std::to_string(rows), {0x5a, 0xc3, 1, 2, 3, 4, 5, 6}));
        seed &t = s.back();
        int e = 0;
        for (const auto &edge : edges) {
            t.put({uint8_t(e)}).usual_counts();
            near(t, rows, 3, e);
            near(t, rows, 9, e + 1);
            k_radius(t, edge.first, edge.second);
            ++e;
        }
    }
    // Every distance tied: all codes the base code, then all 2 bits from it.
    s.push_back(start("all_equal", {0x0f, 0xf0, 0x33}));
    s.back().put({0}).usual_counts().array2(u8, flags(data_base), dim(3), dim(4))
        .array2(u8, flags(data_base), dim(3), dim(200));
    k_radius(s.back(), v_n_less, v_zero);
    s.back().put({1}).usual_counts().array2(u8, flags(data_near), dim(3), dim(2))
        .put({2, 0, 9, 2, 1, 17}).array2(u8, flags(data_base), dim(3), dim(200));
    k_radius(s.back(), v_eighth, v_two);
    // Counting and the bound on either side of k = N / 8, over 200 codes.
    s.push_back(start("counting_and_bound", {1, 2, 4, 8, 16, 32, 64, 128}));
    for (knn_value_choice k : {v_eighth, v_eighth_less, v_eighth_more, v_n}) {
        s.back().put({2}).usual_counts();
        near(s.back(), 8, 9, int(k));
        near(s.back(), 8, 200, int(k) + 2);
        k_radius(s.back(), k, k == v_n ? v_three : v_inf);
    }
    // A million pairs: 1000 test codes of 8 x 200 x 5 against 1000 training
    // codes, worth every thread the call byte allows.
    s.push_back(start("million_pairs", {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4}));
    // (shape byte 3: three dimensions)
    s.back().put({3}).counts(1, 3).put({u8, flags(data_base), 3, dim(8), dim(200), dim(5)})
        .put({u8, flags(data_base), 3, dim(8), dim(200), dim(5)}).radius(0).put({choice(v_three)});
    // Outputs and inputs counted wrong, classes wrong, shapes past 2^31.
    s.push_back(start("counts_and_classes", {}));
    s.back().put({0, uint8_t(count_given | 3), 0}).array2(u8, 0, dim(1), dim(1)).put({1})
        .array2(u8, 0, dim(1), dim(1)).put({1}).radius(1).put({kept}).radius(1).put({kept})
        .put({0}).counts(1, 2).array2(u8, 0, dim(1), dim(1)).put({1})
        .array2(u8, 0, dim(1), dim(1)).put({1})
        .put({0}).counts(0, 3).array2(dbl, 0, dim(1), dim(1)).put({0, 0, 0, 0, 0, 0, 0, 0})
        .array2(u8, 0, dim(1), dim(1)).put({1}).radius(1).put({kept})
        .put({0}).counts(1, 3).array2(u8, 0, dim(1), dim(1)).put({1})
        .array2(class_byte(host_class_int8), 0, dim(1), dim(1)).put({1}).radius(1).put({kept})
        .put({0}).counts(2, 3).array2(u8, 0, dim(2), dim(1)).put({1, 2})
        .array2(u8, 0, dim(3), dim(1)).put({1, 2, 3}).radius(1).put({kept})
        .put({0}).counts(2, 3).array2(u8, 0, dim(0), huge(0)).array2(u8, 0, dim(0), dim(0))
        .radius(1).put({kept})
        .put({0}).counts(2, 3).array2(u8, 0, dim(0), dim(1)).array2(u8, 0, dim(0), huge(2))
        .radius(1).put({kept});
    // k and radius of other classes, complex, sparse, not scalar, not whole.
    s.push_back(start("scalars_refused", {7}));
    seed &r = s.back();
    r.put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({7, 6})
        .array2(u8, 0, dim(1), dim(2)).put({7, 5})
        .array2(u8, 0, dim(1), dim(1)).put({2}).radius(1).put({kept});
    r.put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({7, 6})
        .array2(u8, 0, dim(1), dim(2)).put({7, 5})
        .array2(dbl, flags(data_base, true), dim(1), dim(1)).put({2, 1, 2, 3, 4, 5, 6, 7, 8})
        .radius(1).put({kept});
    r.put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({7, 6})
        .array2(u8, 0, dim(1), dim(2)).put({7, 5})
        .array2(dbl, flags(data_near, false, true), dim(1), dim(1)).put({2, 2}).radius(1)
        .put({kept});
    r.put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({7, 6})
        .array2(u8, 0, dim(1), dim(2)).put({7, 5}).radius(1).put({kept})
        .array2(dbl, flags(data_near), dim(1), dim(2)).put({2, 2, 3});
    for (knn_value_choice k : {v_half, v_minus_one, v_nan, v_inf, v_int32_past, v_minus_zero}) {
        r.put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({7, 6})
            .array2(u8, 0, dim(1), dim(2)).put({7, 5});
        k_radius(r, k, v_one);
    }
    for (knn_value_choice radius :
         {v_half, v_minus_one, v_nan, v_minus_inf, v_huge, v_minus_zero}) {
        r.put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({7, 6})
            .array2(u8, 0, dim(1), dim(2)).put({7, 5});
        k_radius(r, v_n, radius);
    }
    // Results past 2^31 - 1 elements, and the largest k over no test codes.
    s.push_back(start("result_sizes", {}));
    s.back().put({0}).usual_counts().array2(u8, 0, dim(0), dim(200)).array2(u8, 0, dim(0), dim(5));
    k_radius(s.back(), v_int32_most, v_inf);
    s.back().put({0}).usual_counts().array2(u8, 0, dim(2), dim(0)).array2(u8, 0, dim(2), dim(0));
    k_radius(s.back(), v_int32_most, v_zero);
    return s;
}

std::vector<seed> nearcodes_seeds()
{
    std::vector<seed> s;
    // Build, query and clear of the worked example.
    s.push_back(start("one_byte_radius_1", {}));
    s.back().put({0}).usual_counts().array2(u8, flags(fuzz::data_raw), dim(1), dim(4))
        .put({0, 1, 0, 3}).radius(1)
        .put({2}).usual_counts().array2(u8, flags(fuzz::data_raw), dim(1), dim(2)).put({0, 2})
        .put({6});
    for (double r : {0.0, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.5, -1.0}) {
        for (size_t bytes : {size_t(1), size_t(2), size_t(8)}) {
            if (bytes == 8 && r >= 2.5 && r < 4)
                continue;  // radius 3 over 64 bits is the costly case: one seed below
            s.push_back(start("near_" + std::to_string(bytes) + "_bytes_radius_" +
                                  std::to_string(int(r * 10)),
                              {0x81, 0x42, 0x24, 0x18, 0x99, 0x66, 0xf0, 0x0f}));
            seed &t = s.back();
            t.put({0}).usual_counts().array2(u8, flags(fuzz::data_near), dim(bytes), dim(9));
            for (int c = 0; c < 9; ++c)
                t.put({uint8_t(c % 4), uint8_t(c * 29), uint8_t(c * 13 + 1), uint8_t(c * 7)});
            t.radius(r);
            t.put({3}).usual_counts().array2(u8, flags(fuzz::data_near), dim(bytes), dim(5));
            for (int c = 0; c < 5; ++c)
                t.put({uint8_t((c + 1) % 4), uint8_t(c * 17), uint8_t(c * 3 + 2), uint8_t(c)});
            t.put({7});
        }
    }
    s.push_back(start("eight_bytes_radius_3", {1, 2, 3, 4, 5, 6, 7, 8}));
    s.back().put({0}).usual_counts().array2(u8, flags(fuzz::data_near), dim(8), dim(6))
        .put({3, 1, 9, 60, 2, 5, 6, 1, 63, 0, 3, 0, 8, 16, 2, 40, 41})
        .radius(3)
        .put({2}).usual_counts().array2(u8, flags(fuzz::data_near), dim(8), dim(2))
        .put({1, 33, 2, 1, 2});
    // Past 1000 entries: 200 equal codes, each three bits from the test code.
    s.push_back(start("full_column", {0x33}));
    s.back().put({0}).usual_counts().array2(u8, flags(fuzz::data_base), dim(1), dim(200))
        .radius(3)
        .put({2}).usual_counts().array2(u8, flags(fuzz::data_near), dim(1), dim(2))
        .put({3, 0, 2, 5, 2, 1, 6});
    // Test codes longer than the training codes: zero and nonzero extra bytes.
    s.push_back(start("longer_test_codes", {9, 200, 0, 0, 0, 0, 0, 0}));
    s.back().put({0}).usual_counts().array2(u8, flags(fuzz::data_near), dim(2), dim(4))
        .put({0, 1, 3, 2, 1, 9, 3, 2, 4, 5}).radius(2)
        .put({2}).usual_counts().array2(u8, flags(fuzz::data_near), dim(8), dim(4))
        .put({0, 1, 3, 3, 20, 40, 60, 2, 1, 9})
        .put({2}).usual_counts().array2(u8, flags(fuzz::data_raw), dim(8), dim(1))
        .put({9, 200, 0, 0, 0, 0, 1, 0});
    // Refused builds, each leaving the next call a build, then clears of both kinds.
    s.push_back(start("refused_builds", {}));
    s.back().put({0}).counts(1, 1).array2(u8, 0, dim(1), dim(1)).put({1})
        .put({0}).counts(0, 2).array2(u8, 0, dim(1), dim(1)).put({1}).radius(1)
        .put({0}).usual_counts().array2(dbl, 0, dim(1), dim(1)).put({0, 0, 0, 0, 0, 0, 0, 0})
        .radius(1)
        .put({0}).usual_counts().array2(u8, 0, dim(9), dim(1)).put({1, 2, 3, 4, 5, 6, 7, 8, 9})
        .radius(1)
        .put({0}).usual_counts().array2(u8, 0, dim(0), huge(0)).radius(1)
        .put({0}).usual_counts().array2(u8, 0, dim(1), dim(1)).put({1})
        .array2(class_byte(host_class_single), 0, dim(1), dim(1)).put({0, 0, 128, 63})
        .put({0}).usual_counts().array2(u8, 0, dim(1), dim(1)).put({1})
        .array2(dbl, 0, dim(1), dim(0))
        .put({0}).usual_counts().array2(u8, 0, dim(1), dim(1)).put({1})
        .array2(dbl, flags(fuzz::data_near, false, true), dim(1), dim(2)).put({0, 7})
        .put({6}).put({0}).usual_counts().array2(u8, 0, dim(1), dim(1)).put({1}).radius(std::nan(""))
        .put({0}).usual_counts().array2(u8, 0, dim(1), dim(1)).put({1}).radius(1e10)
        .put({7}).put({0}).usual_counts().array2(u8, 0, dim(0), dim(3)).radius(-1.0);
    s.push_back(start("complex_and_nd_radius", {3}));
    s.back().put({0}).usual_counts().array2(u8, flags(fuzz::data_base), dim(1), dim(3))
        .array_nd(dbl, flags(fuzz::data_near, true), {dim(1), dim(2), dim(2)})
        .put({0, radius_index(2), 5, 6, 7}).put({1, 2, 3, 4, 5, 6, 7, 8})
        .put({3}).usual_counts().array2(u8, flags(fuzz::data_base), dim(1), dim(1));
    // Refused queries, then a build from other classes.
    s.push_back(start("refused_queries", {5}));
    s.back().put({0}).usual_counts().array2(u8, 0, dim(1), dim(2)).put({5, 4}).radius(2)
        .put({2}).counts(1, 2).array2(u8, 0, dim(1), dim(1)).put({5}).radius(1)
        .put({2}).counts(0, 1).array2(u8, 0, dim(1), dim(1)).put({5})
        .put({2}).counts(3, 1).array2(u8, 0, dim(1), dim(1)).put({5})
        .put({2}).usual_counts().array2(class_byte(standin::host_class_char), 0, dim(1), dim(1))
        .put({5, 0})
        .put({2}).usual_counts().array2(u8, 0, dim(9), dim(0))
        .put({2}).usual_counts().array2(u8, 0, dim(0), huge(2))
        .put({2}).usual_counts().array_nd(u8, 0, {dim(1), dim(3), dim(0)})
        .put({2}).usual_counts().array_nd(u8, 0, {dim(1), dim(2), dim(2)}).put({5, 4, 0, 1})
        .put({6})
        .put({0}).usual_counts().array2(class_byte(standin::host_class_logical), 0, dim(1),
                                        dim(1)).put({1}).radius(1)
        .put({5, 2}).usual_counts().array2(class_byte(standin::host_class_cell), 0, dim(1),
                                           dim(1))
        .array2(class_byte(standin::host_class_struct), 0, dim(1), dim(1));
    // Build, clear without unloading, build again, clear with it.
    s.push_back(start("clear_kinds", {0x10, 0x20}));
    s.back().put({7, 6}).put({0}).usual_counts().array2(u8, flags(fuzz::data_base), dim(2),
                                                        dim(3)).radius(1)
        .put({7}).put({2}).usual_counts().array2(u8, 0, dim(2), dim(1)).put({0x10, 0x20})
        .put({1}).usual_counts().array2(u8, flags(fuzz::data_near), dim(2), dim(2))
        .put({1, 3, 0}).radius(2)
        .put({6}).put({2}).usual_counts().array2(u8, 0, dim(2), dim(1)).put({0x10, 0x20});
    return s;
}

// ---- the merge's seeds ------------------------------------------------------------

const char nearcodes_path[] = MEXA64_DIR "/nearcodes.mexa64";

// Training codes of the shards in turn, and the test codes they answer.
struct merge_scene {
    std::string name;
    size_t code_bytes;
    double radius;
    std::vector<std::vector<uint8_t>> shards;  // code_bytes x columns each
    size_t test_rows;
    std::vector<uint8_t> test;                 // test_rows x columns
    // Codes of no bytes hold no data: their shards' column counts.
    std::vector<size_t> columns_of_empty_codes = {};
    size_t test_columns_of_empty_codes = 0;
};

// What a seed changes in the real answers, to start the fuzzer at refusals
// as well: the parts' shape and, for one part, its kind, fields and first.
struct merge_change {
    std::string suffix;
    uint8_t nrhs = 0;  // the count byte: the usual count
    uint8_t threads = 0;  // the thread byte: as the process has it
    uint8_t shape = fuzz::parts_row;
    size_t part = 0;
    uint8_t kind = fuzz::part_struct;
    uint8_t fields = 0;
    uint8_t first = fuzz::first_real;
    uint8_t found_flags = 0;
};

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

size_t test_columns(const merge_scene &m)
{
    return m.test_rows == 0 ? m.test_columns_of_empty_codes : m.test.size() / m.test_rows;
}

size_t columns_of(const merge_scene &m, size_t k)
{
    return m.code_bytes == 0 ? m.columns_of_empty_codes.at(k) : m.shards[k].size() / m.code_bytes;
}

// One shard's index, its answer to the test codes, and the index cleared:
// as a worker gives it, checked against the brute-force listing of its
// columns so that every seed is one the fuzzer takes for real.
std::vector<int32_t> shard_answer(standin::extension *ext, const merge_scene &m,
                                  const std::vector<uint8_t> &codes, size_t cols)
{
    const size_t num_test = test_columns(m);
    standin::array_ptr train = standin::make_uint8(m.code_bytes, cols, codes);
    standin::array_ptr radius = standin::make_double(m.radius);
    standin::array_ptr test = standin::make_uint8(m.test_rows, num_test, m.test);
    standin::call_result built = standin::call(ext, 1, {train.get(), radius.get()});
    if (!built.ok)
        die(m.name + ": build refused: " + built.error);
    standin::call_result asked = standin::call(ext, 1, {test.get()});
    if (!asked.ok)
        die(m.name + ": query refused: " + asked.error);
    std::vector<int32_t> found = standin::int32_values(asked.outputs[0].get());
    standin::clear_extension(ext);

    std::vector<uint64_t> keys;
    for (size_t c = 0; c < cols; ++c)
        keys.push_back(fuzz::key_of(codes.data() + c * m.code_bytes, m.code_bytes));
    const int32_t r = int32_t(std::round(m.radius));
    for (size_t q = 0; q < num_test; ++q) {
        std::vector<int32_t> want = fuzz::reference_column(
            int32_t(8 * m.code_bytes), r, keys,
            fuzz::key_of(m.test.data() + q * m.test_rows, m.test_rows));
        if (!std::equal(want.begin(), want.end(), found.begin() + q * fuzz::result_rows))
            die(m.name + ": the shard's answer is not its brute-force listing");
    }
    return found;
}

void put_u16(seed &s, size_t n)
{
    s.put({uint8_t(n & 255), uint8_t(n >> 8)});
}

seed merge_seed(standin::extension *ext, const merge_scene &m, const merge_change &change)
{
    const size_t num_test = test_columns(m);
    seed s = start(m.name + change.suffix, {});
    s.put({0, change.nrhs, change.threads});
    s.array2(u8, flags(fuzz::data_raw), dim(m.test_rows), dim(num_test)).put(m.test);
    s.radius(m.radius);
    s.put({uint8_t(m.code_bytes), uint8_t(m.shards.size())});
    for (size_t k = 0; k < m.shards.size(); ++k)
        s.put({uint8_t(columns_of(m, k)), uint8_t(fuzz::data_raw)}).put(m.shards[k]);
    s.put({usual, change.shape});
    for (size_t k = 0; k < m.shards.size(); ++k) {
        const bool changed = k == change.part;
        const size_t cols = columns_of(m, k);
        const std::vector<int32_t> found = shard_answer(ext, m, m.shards[k], cols);
        s.put({changed ? change.kind : uint8_t(fuzz::part_struct),
               changed ? change.fields : uint8_t(0)});
        s.put({usual, changed ? change.found_flags : uint8_t(0), fuzz::size_usual,
               fuzz::size_usual});
        std::vector<size_t> entries(num_test, 0);
        for (size_t q = 0; q < num_test; ++q) {
            const int32_t *column = found.data() + q * fuzz::result_rows;
            while (entries[q] < size_t(fuzz::result_rows) && column[entries[q]] != 0)
                ++entries[q];
            put_u16(s, entries[q]);
            for (size_t i = 0; i < entries[q]; ++i) {
                const uint32_t e = uint32_t(column[i]);
                s.put({uint8_t(e), uint8_t(e >> 8), uint8_t(e >> 16), uint8_t(e >> 24)});
            }
        }
        s.put({usual, 0, fuzz::size_usual, fuzz::size_usual});
        for (size_t q = 0; q < num_test && m.code_bytes > 0; ++q) {
            put_u16(s, entries[q]);
            for (size_t i = 0; i < entries[q]; ++i) {
                const size_t c = size_t(found[q * fuzz::result_rows + i]) - 1;
                s.put(std::vector<uint8_t>(m.shards[k].begin() + c * m.code_bytes,
                                           m.shards[k].begin() + (c + 1) * m.code_bytes));
            }
        }
        s.put({usual, 0, fuzz::size_usual, fuzz::size_usual,
               changed ? change.first : uint8_t(fuzz::first_real)});
    }
    return s;
}

// Codes near a centre: each column the centre with 0 to `flips` bits
// flipped, from a fixed generator.
std::vector<uint8_t> near_codes(uint32_t *state, const std::vector<uint8_t> &centre, size_t cols,
                                int flips)
{
    std::vector<uint8_t> codes;
    for (size_t c = 0; c < cols; ++c) {
        std::vector<uint8_t> code = centre;
        *state = *state * 1664525u + 1013904223u;
        const int n = int((*state >> 24) % uint32_t(flips + 1));
        for (int f = 0; f < n && !code.empty(); ++f) {
            *state = *state * 1664525u + 1013904223u;
            const uint32_t bit = (*state >> 16) % uint32_t(8 * code.size());
            code[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
        codes.insert(codes.end(), code.begin(), code.end());
    }
    return codes;
}

std::vector<seed> merge_seeds()
{
    standin::extension *ext = standin::load_extension(nearcodes_path);
    std::vector<seed> s;
    const merge_change real;
    // The example of the merge's help: two shards of the four codes.
    merge_scene example{"example", 1, 1, {{0, 1}, {0, 3}}, 1, {0, 2}};
    s.push_back(merge_seed(ext, example, real));
    merge_change as_column;
    as_column.suffix = "_column_cell_extra_field";
    as_column.shape = fuzz::parts_column;
    as_column.fields = fuzz::field_extra | fuzz::fields_reversed;
    s.push_back(merge_seed(ext, example, as_column));

    // Near codes of every kind of table: exact matches only, each radius of
    // the table, and above it; an empty shard among them.
    uint32_t state = 12345;
    const std::vector<uint8_t> centre = {0x81, 0x42, 0x24, 0x18, 0x99, 0x66, 0xf0, 0x0f};
    for (size_t bytes : {size_t(1), size_t(2), size_t(8)})
        for (double r : {0.0, 1.0, 2.0, 3.0, 4.5}) {
            if (bytes == 8 && r == 3.0)
                continue;  // 64 bits at radius 3: the brute force alone takes seconds
            const std::vector<uint8_t> c(centre.begin(), centre.begin() + bytes);
            merge_scene m{"near_" + std::to_string(bytes) + "_bytes_radius_" +
                              std::to_string(int(r * 10)),
                          bytes, r,
                          {near_codes(&state, c, 5, 3), {}, near_codes(&state, c, 7, 3)},
                          bytes, near_codes(&state, c, 3, 2)};
            s.push_back(merge_seed(ext, m, real));
        }
    // Past 1000 entries in every shard and in the merge: equal codes, each
    // reached at six positions of radius 3.
    const std::vector<uint8_t> equal(100, 0x33);
    merge_scene full{"full_columns", 1, 3, {equal, equal, equal}, 1, {0x34, 0x30, 0x33}};
    s.push_back(merge_seed(ext, full, real));
    // Few distinct codes over six shards: chains across shards and repeats.
    merge_scene clustered{"clustered_six_shards", 1, 2, {}, 1, {0x0f, 0xf0}};
    for (size_t cols : {1, 4, 0, 9, 2, 6})
        clustered.shards.push_back(near_codes(&state, {0x0f}, cols, 1));
    s.push_back(merge_seed(ext, clustered, real));
    // Codes of no bytes: every column an exact match of every test code.
    merge_scene no_bytes{"no_code_bytes", 0, 1, {{}, {}}, 0, {}, {3, 2}, 2};
    s.push_back(merge_seed(ext, no_bytes, real));
    // Test codes longer (a zero and a nonzero extra byte) and shorter than
    // the training codes.
    merge_scene longer{"longer_test_codes", 2, 2,
                       {near_codes(&state, {9, 200}, 4, 2), near_codes(&state, {9, 200}, 5, 2)},
                       3, {9, 200, 0, 9, 201, 1}};
    s.push_back(merge_seed(ext, longer, real));
    merge_scene shorter{"shorter_test_codes", 2, 2,
                        {near_codes(&state, {9, 0}, 4, 2), near_codes(&state, {9, 0}, 5, 2)}, 1,
                        {9, 8}};
    s.push_back(merge_seed(ext, shorter, real));
    merge_scene single{"one_shard", 2, 1, {near_codes(&state, {7, 7}, 8, 2)}, 2, {7, 7, 6, 7}};
    s.push_back(merge_seed(ext, single, real));
    merge_scene no_test{"no_test_columns", 1, 1, {{1, 2}, {3}}, 1, {}};
    s.push_back(merge_seed(ext, no_test, real));

    // Enough test columns for the merge to share them out to threads: a
    // call on 4 threads at most, then the same on one.
    merge_change on_threads;
    on_threads.suffix = "_on_threads";
    on_threads.threads = 4;
    merge_scene wide{"wide", 1, 1,
                     {near_codes(&state, {0x5a}, 40, 4), near_codes(&state, {0x5a}, 40, 4)}, 1,
                     near_codes(&state, {0x5a}, 200, 4)};
    s.push_back(merge_seed(ext, wide, on_threads));
    merge_scene wide_six{"wide_six_shards", 2, 1, {}, 2, near_codes(&state, {0x5a, 0xa5}, 200, 3)};
    for (size_t cols : {10, 0, 25, 3, 40, 12})
        wide_six.shards.push_back(near_codes(&state, {0x5a, 0xa5}, cols, 3));
    s.push_back(merge_seed(ext, wide_six, on_threads));

    // Refusals, each a change of one part of a two-byte radius 1 scene.
    const merge_scene base_scene{"two_bytes_radius_1", 2, 1,
                                 {near_codes(&state, {0x81, 0x42}, 6, 2),
                                  near_codes(&state, {0x81, 0x42}, 6, 2)},
                                 2, near_codes(&state, {0x81, 0x42}, 3, 1)};
    struct refusal {
        const char *suffix;
        size_t part;
        uint8_t merge_change::*byte;
        uint8_t value;
    };
    const refusal refusals[] = {
        {"first_absent", 1, &merge_change::fields, fuzz::first_absent},
        {"codes_misnamed", 0, &merge_change::fields,
         fuzz::fields_reversed | fuzz::first_field_misnamed},
        {"found_unset", 0, &merge_change::fields, fuzz::first_field_unset},
        {"part_unset", 1, &merge_change::kind, fuzz::part_unset},
        {"two_structs", 1, &merge_change::kind, fuzz::part_two_structs},
        {"first_overlap", 1, &merge_change::first, fuzz::first_before},
        {"first_before_previous", 1, &merge_change::first, fuzz::first_zero},
        {"first_half", 0, &merge_change::first, fuzz::first_half},
        {"found_raw", 1, &merge_change::found_flags, fuzz::field_raw},
        {"one_unset_more", 0, &merge_change::shape, fuzz::parts_one_unset_more},
        {"two_inputs", 0, &merge_change::nrhs, fuzz::count_given | 2},
    };
    for (const refusal &r : refusals) {
        merge_change c;
        c.suffix = std::string("_") + r.suffix;
        c.part = r.part;
        c.*r.byte = r.value;
        s.push_back(merge_seed(ext, base_scene, c));
    }
    return s;
}

// nearcodes_eval's calls are built from their bytes (fuzz_nearcodes_eval.cpp):
// no fault, a thread byte, options (name, value shape, count, picks), the
// code length, N, Nq, near codes, the relevance form and its bytes, nlhs.
// The bytes past the header are a fixed pattern: the decoder reads what it
// needs of them.
std::vector<seed> eval_seeds()
{
    const uint8_t no_fault = 11;
    struct eval_seed {
        const char *name;
        uint8_t threads;
        std::vector<uint8_t> options;  // count, then each option's bytes
        uint8_t length, n, nq, form;
    };
    const eval_seed seeds[] = {
        {"classes_default", 0, {0}, 4, 30, 4, 0},
        {"classes_topr_radius", 2, {2, 0, 0, 2, 4, 5, 2, 1, 3, 0, 10, 1}, 3, 40, 6, 0},
        {"memberships_average", 1, {1, 4, 1, 0}, 1, 7, 3, 1},
        {"full_relevance_cutoffs_past_n", 3, {1, 1, 0, 3, 5, 6, 15}, 8, 20, 2, 2},
        {"sparse_relevance_every_radius", 0, {1, 2, 1, 3, 0, 10, 11}, 2, 12, 5, 3},
        {"no_training_codes", 0, {1, 0, 0, 1, 3}, 4, 0, 3, 0},
        {"no_test_codes", 0, {0}, 4, 10, 0, 2},
        {"codes_of_no_bytes_average", 0, {1, 5, 2, 0}, 0, 6, 2, 0},
    };
    std::vector<seed> out;
    for (const eval_seed &e : seeds) {
        seed s = start(e.name, {0x5a, 0x0f, 0x33, 0xc3, 0x81, 0x7e, 0x18, 0xe7});
        s.put({no_fault, e.threads});
        s.put(e.options);
        s.put({1, e.length, e.n, e.nq, 1});
        for (int k = 0; k < 160; ++k)
            s.put({uint8_t((k * 37 + 11) % 251)});
        s.put({e.form, uint8_t(e.form * 17)});
        for (int k = 0; k < 400; ++k)
            s.put({uint8_t((k * 53 + 7) % 247)});
        out.push_back(s);
    }
    return out;
}

void write_all(const std::string &dir, const std::vector<seed> &seeds)
{
    mkdir(dir.c_str(), 0755);
    for (const seed &s : seeds) {
        std::string path = dir + "/" + s.name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) {
            std::perror(path.c_str());
            continue;
        }
        std::fwrite(s.bytes.data(), 1, s.bytes.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    write_all(dir + "/bitgap", bitgap_seeds());
    write_all(dir + "/nearcodes_knn", knn_seeds());
    write_all(dir + "/nearcodes", nearcodes_seeds());
    write_all(dir + "/nearcodes_merge", merge_seeds());
    write_all(dir + "/nearcodes_eval", eval_seeds());
    return 0;
}
