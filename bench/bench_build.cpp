// nearcodes(train, radius) builds: seconds and peak resident growth, against
// the build's page-touch floor and against FAISS IndexBinaryHash::add.
//
// The floor writes one pointer into each slot the build writes, in the same
// order, into a fresh lazily zero-filled array of 2^30 pointers: the page
// faults and cache misses that no build into that slot array can avoid.  The
// slots come from the plain walk, which places keys exactly as the index does.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <faiss/IndexBinaryHash.h>

#include "bench_common.h"
#include "plain_walk.h"

namespace {

using faiss_id = faiss::IndexBinary::idx_t;

constexpr size_t build_sizes[] = {10000, 100000, 1000000};
constexpr int build_bytes_per_code = 8;
constexpr int build_radius = 2;
// FAISS's hash on the first 32 bits of each code.
constexpr int faiss_hash_bits = 32;
constexpr size_t slot_count = size_t(1) << 30;
constexpr int int32_class = 12;
constexpr double mib = 1048576.0;

struct build_figures {
    std::vector<double> seconds;
    std::vector<double> peak_bytes;
    std::vector<double> faults;
};

// The growth of the resident set over what it was when the measure began.
struct resident_measure {
    size_t before = 0;
    bool peak_reset = false;
};

resident_measure start_resident()
{
    resident_measure m;
    m.peak_reset = reset_peak_resident();
    m.before = status_bytes("VmRSS");
    return m;
}

double resident_growth(const resident_measure &m)
{
    const size_t now = status_bytes(m.peak_reset ? "VmHWM" : "VmRSS");
    return now > m.before ? double(now - m.before) : 0;
}

// FAISS allocates from the C heap, which reuses pages that earlier runs
// freed, so its resident growth says little after the first run; the bytes
// it holds in the heap say what it needs.  It writes all that it allocates.
size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void check_build(const standin::array_ptr &result, const std::string &printed, size_t n,
                 size_t distinct)
{
    if (!result || standin::array_class(result.get()) != int32_class ||
        standin::int32_values(result.get()) != std::vector<int32_t>{1}) {
        wrong_answer("nearcodes build of " + std::to_string(n) + " codes did not return int32 1");
        return;
    }
    const char *summary = "Hash table successfully built, ";
    const size_t at = printed.find(summary);
    long occupied = -1, examples = -1;
    if (at != std::string::npos)
        std::sscanf(printed.c_str() + at + std::strlen(summary),
                    "%ld occupied bins using %ld training examples", &occupied, &examples);
    if (occupied != long(distinct) || examples != long(n))
        wrong_answer("nearcodes build of " + std::to_string(n) + " codes reported " +
                     std::to_string(occupied) + " occupied bins, " + std::to_string(distinct) +
                     " distinct keys expected");
}

// Keys 5 + i * 805306457 share all 29 probes: past them each walks on by
// its own step, so such a build should cost about what a random one does.
// With one shared step it was quadratic: 80,000 of them took 6.5 s.
constexpr size_t crafted_count = 80000;

void bench_crafted_build()
{
    std::printf("\n== nearcodes(train, 0), %zu 8-byte keys sharing all probes against %zu random "
                "ones: median of %d runs ==\n",
                crafted_count, crafted_count, runs_per_figure);
    std::vector<uint8_t> crafted(crafted_count * 8);
    for (size_t i = 0; i < crafted_count; ++i) {
        const uint64_t key = 5 + uint64_t(i) * 805306457u;
        std::memcpy(&crafted[i * 8], &key, 8);
    }
    std::mt19937_64 rng(20261222);
    const std::vector<uint8_t> random_set = random_codes(rng, 8, crafted_count);
    std::vector<double> crafted_seconds, random_seconds;
    standin::array_ptr radius = standin::make_double(0);
    for (int run = 0; run < runs_per_figure; ++run) {
        const std::vector<uint8_t> *const sets[] = {&crafted, &random_set};
        for (const std::vector<uint8_t> *codes : sets) {
            standin::array_ptr train = standin::make_uint8(8, crafted_count, *codes);
            std::string printed;
            const double start = now_seconds();
            standin::array_ptr result =
                call_one(nearcodes_extension(), {train.get(), radius.get()}, &printed);
            (codes == &crafted ? crafted_seconds : random_seconds)
                .push_back(now_seconds() - start);
            // Random 64-bit codes are distinct too, at this count all but surely.
            check_build(result, printed, crafted_count, crafted_count);
            result.reset();
            standin::clear_extension(nearcodes_extension());
        }
    }
    std::printf("%11s %11s\n%11.4f %11.4f\n", "crafted s", "random s", median(crafted_seconds),
                median(random_seconds));
    print_ratio("build_crafted_n8e4_vs_random", median(ratios(random_seconds, crafted_seconds)));
}

}  // namespace

void bench_build()
{
    std::printf("\n== nearcodes(train, %d), %d-byte codes: median of %d runs ==\n", build_radius,
                build_bytes_per_code, runs_per_figure);
    std::printf("%9s %11s %11s %11s %13s %13s %13s %15s\n", "N", "build s", "floor s", "faiss s",
                "build MiB", "floor MiB", "faiss MiB", "kfaults b/f");
    std::fflush(stdout);
    std::vector<std::pair<std::string, double>> found;
    std::mt19937_64 rng(20240603);
    static char pool_base[1];
    for (size_t n : build_sizes) {
        const std::vector<uint8_t> train = random_codes(rng, build_bytes_per_code, n);
        standin::array_ptr train_array = standin::make_uint8(build_bytes_per_code, n, train);
        standin::array_ptr radius = standin::make_double(build_radius);

        std::vector<uint32_t> touched;
        plain_index walk;
        walk_build(walk, train.data(), build_bytes_per_code, n, build_radius, &touched);
        const size_t distinct = walk.occupied;
        if (!walk.complete)
            wrong_answer("plain walk could not place every key of the build case");
        walk_free(walk);

        build_figures ours, floor, faiss_add;
        for (int run = 0; run < runs_per_figure; ++run) {
            resident_measure m = start_resident();
            std::string printed;
            long faults = minor_faults();
            double start = now_seconds();
            standin::array_ptr result = call_one(nearcodes_extension(),
                                                 {train_array.get(), radius.get()}, &printed);
            ours.seconds.push_back(now_seconds() - start);
            ours.peak_bytes.push_back(resident_growth(m));
            ours.faults.push_back(double(minor_faults() - faults));
            check_build(result, printed, n, distinct);
            result.reset();
            standin::clear_extension(nearcodes_extension());

            m = start_resident();
            faults = minor_faults();
            start = now_seconds();
            void **slots = static_cast<void **>(std::calloc(slot_count, sizeof(void *)));
            const uintptr_t base = reinterpret_cast<uintptr_t>(pool_base);
            for (size_t c = 0; c < n; ++c)
                slots[touched[c]] = reinterpret_cast<void *>(base + c * sizeof(walk_node));
            floor.seconds.push_back(now_seconds() - start);
            floor.peak_bytes.push_back(resident_growth(m));
            floor.faults.push_back(double(minor_faults() - faults));
            // Read back, which also keeps the stores from being optimised away.
            for (size_t c = 0; c < n; ++c) {
                if (slots[touched[c]] == nullptr) {
                    wrong_answer("the build floor lost a slot");
                    break;
                }
            }
            std::free(slots);

            const size_t heap_before = heap_in_use();
            start = now_seconds();
            {
                faiss::IndexBinaryHash index(8 * build_bytes_per_code, faiss_hash_bits);
                index.add(faiss_id(n), train.data());
                faiss_add.seconds.push_back(now_seconds() - start);
                faiss_add.peak_bytes.push_back(double(heap_in_use() - heap_before));
                size_t listed = 0;
                for (const auto &entry : index.invlists)
                    listed += entry.second.ids.size();
                if (index.ntotal != faiss_id(n) || listed != n)
                    wrong_answer("IndexBinaryHash::add lost codes");
            }
        }
        char faults_cell[48];
        std::snprintf(faults_cell, sizeof faults_cell, "%.0f/%.0f", median(ours.faults) / 1e3,
                      median(floor.faults) / 1e3);
        std::printf("%9zu %11.4f %11.4f %11.4f %13.1f %13.1f %13.1f %15s\n", n, median(ours.seconds),
                    median(floor.seconds), median(faiss_add.seconds), median(ours.peak_bytes) / mib,
                    median(floor.peak_bytes) / mib, median(faiss_add.peak_bytes) / mib, faults_cell);
        std::fflush(stdout);
        const std::string stem = "build_n" + power_of_ten(n);
        found.push_back({stem + "_vs_floor", median(ratios(floor.seconds, ours.seconds))});
        found.push_back({stem + "_vs_faiss", median(ratios(faiss_add.seconds, ours.seconds))});
    }
    std::printf("(MiB: peak resident growth during the build, for FAISS the heap it holds "
                "afterwards; kfaults b/f: thousands of minor page faults, build/floor; the floor "
                "writes only the slots; FAISS IndexBinaryHash b=%d)\n",
                faiss_hash_bits);
    for (auto &[name, value] : found)
        print_ratio(name, value);
    bench_crafted_build();
}
