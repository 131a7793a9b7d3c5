// Writes the seed corpus: make_seeds DIR writes DIR/bitgap/* and
// DIR/nearcodes/*, one file a scenario, in the layout fuzz_common.h reads.
// The committed corpus under fuzz/corpus is this program's output.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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
    return 0;
}
