// nearcodes_merge: the time to merge the answers of 2, 4 and 8 shards of
// 10^6 8-byte codes at radius 2 into the one-index answer, per test column,
// beside the time one index over all the codes takes to answer the same
// test columns.  Uniform and clustered training sets (ratio names end in
// _clustered).
//
// The index over all the codes stays built in nearcodes.mexa64 while the
// shards are built one after the other in a second copy of the extension
// (bench/shard_index/), each cleared before the next, as a worker process
// would hold one; their answers become the parts.  Every merged answer must
// equal the one index's entry for entry.
//
// The floor is what any merge that refuses a 0 before a nonzero entry must
// do at least: read every entry of every part's found, and create the
// result, from the same allocator as the host's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr size_t merge_train = 1000000;
constexpr int merge_bytes = 8;
constexpr int merge_radius = 2;
constexpr size_t merge_queries = 2000;
const int shard_counts[] = {2, 4, 8};
constexpr size_t cluster_centres = 1000;
constexpr int cluster_flips = 4;

standin::extension *merge_extension()
{
    static standin::extension *ext =
        standin::load_extension(std::string(MEXA64_DIR) + "/nearcodes_merge.mexa64");
    return ext;
}

standin::extension *shard_extension()
{
    static standin::extension *ext =
        standin::load_extension(std::string(SHARD_INDEX_DIR) + "/nearcodes.mexa64");
    return ext;
}

standin::array_ptr build_and_query(standin::extension *ext, const std::vector<uint8_t> &train,
                                   size_t first, size_t count, const mxArray *test)
{
    standin::array_ptr t = standin::make_uint8(merge_bytes, count);
    std::copy(train.begin() + long(first * merge_bytes),
              train.begin() + long((first + count) * merge_bytes),
              static_cast<uint8_t *>(standin::array_data(t.get())));
    standin::array_ptr r = standin::make_double(merge_radius);
    call_one(ext, {t.get(), r.get()});
    return call_one(ext, {test});
}

// The parts of train cut into `shards` runs of equal size (the last takes
// the rest), each built and queried in the shard copy of the extension.
standin::array_ptr shard_parts(const std::vector<uint8_t> &train, int shards, const mxArray *test)
{
    const size_t n = train.size() / merge_bytes;
    standin::array_ptr cell = standin::make_cell(1, size_t(shards));
    for (int k = 0; k < shards; ++k) {
        const size_t first = n / size_t(shards) * size_t(k);
        const size_t count = k + 1 < shards ? n / size_t(shards) : n - first;
        standin::clear_extension(shard_extension());
        standin::array_ptr found = build_and_query(shard_extension(), train, first, count, test);
        standin::clear_extension(shard_extension());
        if (!found)
            return nullptr;
        const int32_t *entries = static_cast<const int32_t *>(standin::array_data(found.get()));
        const size_t num_entries = standin::array_rows(found.get()) * standin::array_cols(found.get());
        standin::array_ptr codes = standin::make_uint8(merge_bytes, num_entries);
        uint8_t *bytes = static_cast<uint8_t *>(standin::array_data(codes.get()));
        for (size_t j = 0; j < num_entries; ++j)
            if (entries[j] > 0)
                std::copy_n(&train[(first + size_t(entries[j]) - 1) * merge_bytes], merge_bytes,
                            &bytes[j * merge_bytes]);
        standin::array_ptr part = standin::make_struct(1, 1, {"found", "codes", "first"});
        standin::set_field(part.get(), 0, "found", std::move(found));
        standin::set_field(part.get(), 0, "codes", std::move(codes));
        standin::set_field(part.get(), 0, "first", standin::make_double(double(first)));
        standin::set_cell(cell.get(), size_t(k), std::move(part));
    }
    return cell;
}

// Every entry of every part's found, read once, column by column and part
// by part as the merge reads them, four vectors a step; the result created
// as the host creates it, and its first row written, as a merge writes it
// where the column has an entry.  Returns the OR of all entries, so that nothing is
// optimised away.
int32_t floor_pass(const mxArray *parts, size_t num_test)
{
    typedef int32_t lanes __attribute__((vector_size(16)));
    constexpr size_t step = 4 * sizeof(lanes) / sizeof(int32_t);
    static_assert(1000 % step == 8, "a column is whole steps and two vectors");
    auto load = [](const int32_t *at) {
        lanes v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    standin::array_ptr result = standin::make_array(host_class_int32, 1000, num_test);
    std::vector<const int32_t *> found;
    for (size_t k = 0; k < standin::array_cols(parts); ++k) {
        const mxArray *part = static_cast<mxArray *const *>(standin::array_data(parts))[k];
        found.push_back(static_cast<const int32_t *>(standin::array_data(mxGetField_700(part, 0, "found"))));
    }
    int32_t *out = static_cast<int32_t *>(standin::array_data(result.get()));
    lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (size_t q = 0; q < num_test; ++q) {
        out[q * 1000] = 1;
        for (const int32_t *f : found) {
            const int32_t *column = f + q * 1000;
            size_t row = 0;
            for (; row + step <= 1000; row += step) {
                a0 |= load(column + row);
                a1 |= load(column + row + 4);
                a2 |= load(column + row + 8);
                a3 |= load(column + row + 12);
            }
            a0 |= load(column + row);
            a1 |= load(column + row + 4);
        }
    }
    const lanes all = a0 | a1 | a2 | a3;
    return all[0] | all[1] | all[2] | all[3];
}

bool same_values(const mxArray *a, const mxArray *b)
{
    return standin::int32_values(a) == standin::int32_values(b);
}

double entries_per_column(const mxArray *found)
{
    size_t entries = 0;
    for (int32_t e : standin::int32_values(found))
        entries += e != 0;
    return double(entries) / double(standin::array_cols(found));
}

void run_set(bool clustered, std::mt19937_64 &rng)
{
    const std::string stem = "merge_m" + std::to_string(merge_bytes) + "_n" +
                             power_of_ten(merge_train) + "_r" + std::to_string(merge_radius);
    const std::string suffix = clustered ? "_clustered" : "";
    const std::vector<uint8_t> train =
        clustered ? clustered_codes(rng, merge_bytes, merge_train, cluster_centres, cluster_flips)
                  : random_codes(rng, merge_bytes, merge_train);
    const std::vector<uint8_t> queries =
        near_queries(rng, train, merge_bytes, merge_queries, merge_radius + 1);
    standin::array_ptr test = standin::make_uint8(merge_bytes, merge_queries, queries);

    standin::extension *index = nearcodes_extension();
    standin::clear_extension(index);
    standin::array_ptr want = build_and_query(index, train, 0, merge_train, test.get());
    if (!want)
        return;
    std::vector<standin::array_ptr> parts;
    for (int shards : shard_counts) {
        parts.push_back(shard_parts(train, shards, test.get()));
        if (!parts.back())
            return;
    }
    const standin::array_ptr radius = standin::make_double(merge_radius);

    const size_t num_counts = sizeof shard_counts / sizeof shard_counts[0];
    std::vector<double> query_times;
    std::vector<std::vector<double>> merge_times(num_counts), floor_times(num_counts);
    int32_t floor_bits = 0;
    double merged_entries = 0;
    for (int run = 0; run < runs_per_figure; ++run) {
        double start = now_seconds();
        standin::array_ptr found = call_one(index, {test.get()});
        query_times.push_back(now_seconds() - start);
        if (!found || !same_values(found.get(), want.get()))
            wrong_answer(stem + suffix + ": the query changed between runs");
        found.reset();
        for (size_t s = 0; s < num_counts; ++s) {
            start = now_seconds();
            standin::array_ptr merged =
                call_one(merge_extension(), {test.get(), radius.get(), parts[s].get()});
            merge_times[s].push_back(now_seconds() - start);
            if (!merged || !same_values(merged.get(), want.get())) {
                wrong_answer(stem + "_s" + std::to_string(shard_counts[s]) + suffix +
                             ": the merge differs from the one index");
                continue;
            }
            merged_entries = entries_per_column(merged.get());
            merged.reset();
            start = now_seconds();
            floor_bits |= floor_pass(parts[s].get(), merge_queries);
            floor_times[s].push_back(now_seconds() - start);
        }
    }
    standin::clear_extension(index);

    if (floor_bits == 0)
        wrong_answer(stem + suffix + ": the floor read no entry");
    const double per_column = 1e6 / double(merge_queries);
    const char *set = clustered ? "clustered" : "uniform";
    std::printf("%-10s %8s %11.3f %11s %12s %11s %15.1f\n", set, "1 index",
                median(query_times) * per_column, "-", "-", "-", entries_per_column(want.get()));
    for (size_t s = 0; s < num_counts; ++s)
        std::printf("%-10s %8d %11.3f %11.3f %12.2f %11.2f %15.1f\n", set, shard_counts[s],
                    median(merge_times[s]) * per_column, median(floor_times[s]) * per_column,
                    median(ratios(query_times, merge_times[s])),
                    median(ratios(floor_times[s], merge_times[s])), merged_entries);
    std::fflush(stdout);
    for (size_t s = 0; s < num_counts; ++s) {
        const std::string name = stem + "_s" + std::to_string(shard_counts[s]) + suffix;
        print_ratio(name + "_vs_query", median(ratios(query_times, merge_times[s])));
        print_ratio(name + "_vs_floor", median(ratios(floor_times[s], merge_times[s])));
    }
}

}  // namespace

void bench_merge()
{
    std::printf("\n== nearcodes_merge(test, %d, parts): %zu test columns, %zu %d-byte codes in "
                "2, 4 and 8 shards, median of %d runs ==\n",
                merge_radius, merge_queries, merge_train, merge_bytes, runs_per_figure);
    std::printf("%-10s %8s %11s %11s %12s %11s %15s\n", "set", "shards", "us/column",
                "floor us", "query/merge", "floor/merge", "entries/column");
    std::mt19937_64 rng(20250120);
    for (bool clustered : {false, true}) {
        const std::string stem = std::string("merge_m8_n1e6_r2") + (clustered ? "_clustered" : "");
        if (case_wanted(stem))
            run_set(clustered, rng);
    }
    std::printf("(us/column: the call's time over the test columns, the host's result included; "
                "1 index: nearcodes(test) on one index over all the codes; floor: reading every entry "
                "of the parts' found and creating the result; query/merge and floor/merge: those "
                "times over the merge's, paired per run; entries/column: nonzero entries of the "
                "answer)\n");
}
