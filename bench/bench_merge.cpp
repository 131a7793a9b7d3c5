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
#include <algorithm>
#include <cstdio>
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
    std::vector<std::vector<double>> merge_times(num_counts);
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
        }
    }
    standin::clear_extension(index);

    const double per_column = 1e6 / double(merge_queries);
    const char *set = clustered ? "clustered" : "uniform";
    std::printf("%-10s %8s %11.3f %12s %15.1f\n", set, "1 index", median(query_times) * per_column,
                "-", entries_per_column(want.get()));
    for (size_t s = 0; s < num_counts; ++s)
        std::printf("%-10s %8d %11.3f %12.2f %15.1f\n", set, shard_counts[s],
                    median(merge_times[s]) * per_column,
                    median(ratios(query_times, merge_times[s])), merged_entries);
    std::fflush(stdout);
    for (size_t s = 0; s < num_counts; ++s)
        print_ratio(stem + "_s" + std::to_string(shard_counts[s]) + suffix + "_vs_query",
                    median(ratios(query_times, merge_times[s])));
}

}  // namespace

void bench_merge()
{
    std::printf("\n== nearcodes_merge(test, %d, parts): %zu test columns, %zu %d-byte codes in "
                "2, 4 and 8 shards, median of %d runs ==\n",
                merge_radius, merge_queries, merge_train, merge_bytes, runs_per_figure);
    std::printf("%-10s %8s %11s %12s %15s\n", "set", "shards", "us/column", "query/merge",
                "entries/column");
    std::mt19937_64 rng(20250120);
    for (bool clustered : {false, true}) {
        const std::string stem = std::string("merge_m8_n1e6_r2") + (clustered ? "_clustered" : "");
        if (case_wanted(stem))
            run_set(clustered, rng);
    }
    std::printf("(us/column: the call's time over the test columns, the host's result included; "
                "1 index: nearcodes(test) on one index over all the codes; query/merge: its time "
                "over the merge's, paired per run; entries/column: nonzero entries of the answer)\n");
}
