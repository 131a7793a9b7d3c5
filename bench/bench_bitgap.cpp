// bitgap against the byte-table kernel that the reference behaviour
// describes, against faiss::hammings, and against the floor that any
// implementation pays: one streaming read of the matrix and the write of an
// N-element double row.
//
// Every contender gets its output fresh for the call, as a host call does:
// bitgap's row is created by the stand-in host, the byte-table kernel's and
// the floor's by the same allocator (standin::make_array), FAISS's int32 row
// by malloc.  bitgap advises 2 MiB pages for a large row before writing it;
// the floor's row gets the same advice, so that it stays a floor for what
// bitgap does, while the byte-table kernel and FAISS write 4 KiB-page rows
// as a host or a FAISS caller would get them.
//
// A second table times bitgap against the same source built never to advise,
// at N = 10^6 and 10^7.  Then: the CPU and the kernel bitgap's timing keeps
// for each code length; bitgap against each kind of kernel forced on its own
// (the same source built to count with that kind only); and bitgap on T
// threads against one and, at N = 10^7, against the floor on T threads.
#include <cpuid.h>
#include <dlfcn.h>
#include <emmintrin.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <faiss/impl/FaissException.h>
#include <faiss/utils/hamming.h>

#include "bench_common.h"
#include "huge_pages.h"
#include "threads.h"

namespace {

constexpr size_t code_lengths[] = {4, 8, 16, 32};
constexpr size_t column_counts[] = {100000, 10000000};
// Rows of 8 and 80 MB: one below glibc's largest dynamic mmap threshold,
// which the heap serves, and one above it, always a fresh mapping.
constexpr size_t advice_column_counts[] = {1000000, 10000000};
constexpr size_t largest_mmap_threshold = size_t(32) << 20;
// Each timing repeats the call until it has covered this many columns, so
// that the short calls are not lost in the clock's resolution.
constexpr size_t columns_per_timing = 20000000;
constexpr int double_class = 6;   // host class number of double

// The kernel kinds, in the order the extension numbers them, and the code
// lengths whose kernels are timed against each other.
const char *const kernel_kinds[] = {"table", "popcnt", "avx2"};
constexpr size_t kernel_kind_count = sizeof kernel_kinds / sizeof kernel_kinds[0];
constexpr size_t forced_columns = 100000;
// One length of each class the extension tells apart: short, the four with
// kernels of their own, and any other.
constexpr size_t reported_lengths[] = {3, 4, 8, 16, 32, 12};
// bitgap on T threads against one: 8-byte codes, one row too small to
// thread and one of 80 MB.
constexpr size_t threaded_column_counts[] = {10000, 10000000};
constexpr size_t threaded_code_length = 8;

struct bitgap_case {
    size_t m, n;
    std::vector<uint8_t> matrix;
    std::vector<uint8_t> vector;
    standin::array_ptr matrix_array, vector_array;
};

std::vector<int32_t> byte_counts()
{
    std::vector<int32_t> counts(256);
    for (int v = 0; v < 256; ++v)
        counts[v] = __builtin_popcount(unsigned(v));
    return counts;
}

// The reference behaviour, plainly: one table look-up per byte, converted to
// double and added into the result element itself.
void byte_table_distances(const uint8_t *vector, const uint8_t *matrix, size_t m, size_t n,
                          const int32_t *lookup, double *result)
{
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j)
            result[i] += double(lookup[vector[j] ^ matrix[i * m + j]]);
}

// The floor: reads every matrix byte with wide loads and writes every row
// element, in blocks of columns so that the read and the write stream side
// by side.  The value written depends on the bytes read, so neither pass can
// be dropped.
void stream_floor(const uint8_t *matrix, size_t m, size_t n, double *row)
{
    constexpr size_t block_columns = 512;
    __m128i folded = _mm_setzero_si128();
    for (size_t first = 0; first < n; first += block_columns) {
        const size_t count = std::min(block_columns, n - first);
        const uint8_t *bytes = matrix + first * m;
        const size_t length = count * m;
        size_t k = 0;
        for (; k + 64 <= length; k += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + k));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + k + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + k + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + k + 48));
            folded = _mm_xor_si128(folded, _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d)));
        }
        for (; k < length; ++k)
            folded = _mm_xor_si128(folded, _mm_cvtsi32_si128(bytes[k]));
        const double value = double(_mm_cvtsi128_si32(folded) & 1);
        const __m128d pair = _mm_set1_pd(value);
        double *out = row + first;
        size_t i = 0;
        for (; i + 2 <= count; i += 2)
            _mm_storeu_pd(out + i, pair);
        if (i < count)
            out[i] = value;
    }
}

bool faiss_accepts(size_t m)
{
    std::vector<uint8_t> a(m), b(m);
    hamdis_t d = 0;
    try {
        faiss::hammings(a.data(), b.data(), 1, 1, m, &d);
    } catch (const faiss::FaissException &) {
        return false;
    }
    return true;
}

std::string case_name(const bitgap_case &c)
{
    return "m=" + std::to_string(c.m) + " n=" + std::to_string(c.n);
}

void check_row(const bitgap_case &c, const char *who, const double *row,
               const std::vector<double> &expected)
{
    for (size_t i = 0; i < c.n; ++i) {
        if (row[i] != expected[i]) {
            wrong_answer(std::string(who) + " bitgap " + case_name(c) + " column " +
                         std::to_string(i) + ": " + std::to_string(row[i]) + " instead of " +
                         std::to_string(expected[i]));
            return;
        }
    }
}

struct timings {
    std::vector<double> ours, table, faiss, floor;
    long ours_faults = 0, floor_faults = 0;   // over all calls
    size_t calls = 0;
};

// The true distances, from a kernel that shares nothing with the others.
std::vector<double> true_distances(const bitgap_case &c)
{
    std::vector<double> expected(c.n);
    for (size_t i = 0; i < c.n; ++i) {
        int sum = 0;
        for (size_t j = 0; j < c.m; ++j)
            sum += __builtin_popcount(unsigned(c.vector[j] ^ c.matrix[i * c.m + j]));
        expected[i] = sum;
    }
    return expected;
}

bitgap_case make_case(std::mt19937_64 &rng, size_t m, size_t n)
{
    bitgap_case c;
    c.m = m;
    c.n = n;
    c.matrix = random_codes(rng, m, n);
    c.vector = random_codes(rng, m, 1);
    c.matrix_array = standin::make_uint8(m, n, c.matrix);
    c.vector_array = standin::make_uint8(m, 1, c.vector);
    return c;
}

void run_case(bitgap_case &c, const std::vector<int32_t> &lookup, bool with_faiss, timings &t)
{
    const size_t reps = std::max<size_t>(1, columns_per_timing / c.n);
    const std::vector<double> expected = true_distances(c);

    for (int run = 0; run < runs_per_figure; ++run) {
        double ours = 0, table = 0, faiss_time = 0, floor = 0;
        for (size_t rep = 0; rep < reps; ++rep) {
            long faults = minor_faults();
            double start = now_seconds();
            standin::array_ptr row = call_one(bitgap_extension(),
                                              {c.vector_array.get(), c.matrix_array.get()});
            ours += now_seconds() - start;
            t.ours_faults += minor_faults() - faults;
            ++t.calls;
            if (!row)
                return;
            check_row(c, "extension", static_cast<const double *>(standin::array_data(row.get())),
                          expected);
            row.reset();

            start = now_seconds();
            standin::array_ptr table_row = standin::make_array(double_class, 1, c.n);
            byte_table_distances(c.vector.data(), c.matrix.data(), c.m, c.n, lookup.data(),
                                 static_cast<double *>(standin::array_data(table_row.get())));
            table += now_seconds() - start;
            check_row(c, "byte table",
                          static_cast<const double *>(standin::array_data(table_row.get())), expected);
            table_row.reset();

            if (with_faiss) {
                start = now_seconds();
                hamdis_t *distances = static_cast<hamdis_t *>(std::malloc(c.n * sizeof(hamdis_t)));
                faiss::hammings(c.vector.data(), c.matrix.data(), 1, c.n, c.m, distances);
                faiss_time += now_seconds() - start;
                for (size_t i = 0; i < c.n; ++i) {
                    if (distances[i] != expected[i]) {
                        wrong_answer("faiss::hammings " + case_name(c) + " column " + std::to_string(i));
                        break;
                    }
                }
                std::free(distances);
            }

            faults = minor_faults();
            start = now_seconds();
            standin::array_ptr floor_row = standin::make_array(double_class, 1, c.n);
            double *floor_data = static_cast<double *>(standin::array_data(floor_row.get()));
            advise_huge_pages(floor_data, c.n * sizeof(double));
            stream_floor(c.matrix.data(), c.m, c.n, floor_data);
            floor += now_seconds() - start;
            t.floor_faults += minor_faults() - faults;
            floor_row.reset();
        }
        t.ours.push_back(ours / reps);
        t.table.push_back(table / reps);
        if (with_faiss)
            t.faiss.push_back(faiss_time / reps);
        t.floor.push_back(floor / reps);
    }
}

standin::extension *unadvised_extension()
{
    static standin::extension *ext = nullptr;
    if (!ext)
        ext = standin::load_extension(std::string(UNADVISED_DIR) + "/bitgap.mexa64");
    return ext;
}

// One call of an extension through the stand-in, timed, its faults added to
// *faults and its answer checked.  With trim_heap the heap's free memory is
// handed back to the kernel first, outside the timing, so that a row the heap
// serves is lazily mapped again.  Negative when the call was refused.
double timed_call(standin::extension *ext, const bitgap_case &c, const std::vector<double> &expected,
                  bool trim_heap, const char *who, long *faults)
{
    if (trim_heap)
        malloc_trim(0);
    const long faults_before = minor_faults();
    const double start = now_seconds();
    standin::array_ptr row = call_one(ext, {c.vector_array.get(), c.matrix_array.get()});
    const double seconds = now_seconds() - start;
    *faults += minor_faults() - faults_before;
    if (!row)
        return -1;
    check_row(c, who, static_cast<const double *>(standin::array_data(row.get())), expected);
    return seconds;
}

// bitgap as built against the same source built never to advise.  At
// N = 10^7 every row is a fresh mapping.  At 10^6 the stand-in's calloc mostly
// hands back heap memory that the previous call freed, already mapped
// ("reused"); "fresh" trims the heap before each call, so the row comes
// lazily mapped, as from a host that maps every array so.
void bench_advice(std::mt19937_64 &rng)
{
    std::printf("\n== bitgap's row on 2 MiB pages: ms per call, median of %d runs ==\n",
                runs_per_figure);
    std::printf("%4s %10s %7s %10s %11s %14s\n", "M", "N", "row", "advised", "unadvised",
                "faults/call");
    std::fflush(stdout);
    std::vector<std::pair<std::string, double>> found;
    for (size_t n : advice_column_counts) {
        for (size_t m : code_lengths) {
            bitgap_case c = make_case(rng, m, n);
            const std::vector<double> expected = true_distances(c);
            const size_t reps = std::max<size_t>(1, columns_per_timing / n);
            const bool mapped_anyway = n * sizeof(double) > largest_mmap_threshold;
            for (bool trim_heap : {false, true}) {
                if (mapped_anyway && trim_heap)
                    continue;
                std::vector<double> advised, unadvised;
                long advised_faults = 0, unadvised_faults = 0;
                bool refused = false;
                for (int run = 0; run < runs_per_figure && !refused; ++run) {
                    double with = 0, without = 0;
                    for (size_t rep = 0; rep < reps && !refused; ++rep) {
                        const double a = timed_call(bitgap_extension(), c, expected, trim_heap,
                                                    "advised", &advised_faults);
                        const double u = timed_call(unadvised_extension(), c, expected, trim_heap,
                                                    "unadvised", &unadvised_faults);
                        refused = a < 0 || u < 0;
                        with += a;
                        without += u;
                    }
                    advised.push_back(with / reps);
                    unadvised.push_back(without / reps);
                }
                if (refused)
                    continue;
                const char *row_kind = mapped_anyway ? "mapped" : trim_heap ? "fresh" : "reused";
                const long calls = long(runs_per_figure * reps);
                char faults_cell[48];
                std::snprintf(faults_cell, sizeof faults_cell, "%ld/%ld", advised_faults / calls,
                              unadvised_faults / calls);
                std::printf("%4zu %10zu %7s %10.3f %11.3f %14s\n", m, n, row_kind,
                            median(advised) * 1e3, median(unadvised) * 1e3, faults_cell);
                std::fflush(stdout);
                std::string name = "bitgap_m" + std::to_string(m) + "_n" + power_of_ten(n);
                if (!mapped_anyway)
                    name += std::string("_") + row_kind;
                found.push_back({name + "_vs_unadvised", median(ratios(unadvised, advised))});
            }
        }
    }
    std::printf("(row: mapped = above glibc's mmap threshold, a fresh mapping each call; reused = "
                "heap memory the previous call freed; fresh = heap trimmed before each call; "
                "faults/call: minor page faults per call, advised/unadvised)\n");
    for (auto &[name, value] : found)
        print_ratio(name, value);
}


// ---- the CPU and the kernels ---------------------------------------------

void print_cpu_identity()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    char vendor[13] = {0};
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
    }
    unsigned family = 0, model = 0, stepping = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const unsigned base_family = (eax >> 8) & 0xf;
        family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
        model = (eax >> 4) & 0xf;
        if (base_family == 0x6 || base_family == 0xf)
            model += ((eax >> 16) & 0xf) << 4;
        stepping = eax & 0xf;
    }
    std::printf("\ncpu: vendor %s, family %u (%#x), model %u (%#x), stepping %u; popcnt %s, "
                "avx2 %s\n",
                vendor, family, family, model, model, stepping,
                __builtin_cpu_supports("popcnt") ? "yes" : "no",
                __builtin_cpu_supports("avx2") ? "yes" : "no");
}

bool cpu_runs(size_t kind)
{
    if (kind == 1)
        return __builtin_cpu_supports("popcnt");
    if (kind == 2)
        return __builtin_cpu_supports("avx2");
    return true;
}

std::string variant_path(const char *folder)
{
    return std::string(BITGAP_VARIANTS_DIR) + "/" + folder + "/bitgap.mexa64";
}

standin::extension *variant_extension(const char *folder)
{
    return standin::load_extension(variant_path(folder));  // the host keeps one per path
}

// What bitgap's timing keeps for each length class.  The extension exports
// nothing but its entry points, so this asks a build of the same source
// that also says what it found (bitgap_kernel_timing); it times on the same
// CPU and the same data as the real one, which the figures below time.
void print_kernel_choice(std::mt19937_64 &rng)
{
    using timing_fn = const char *(*)(size_t, double *);
    standin::extension *reporting = variant_extension("reporting");
    std::printf("\n== the kernel bitgap's timing keeps, by code length (best ns a column in "
                "its trial of 4096 columns) ==\n");
    std::printf("%4s %9s", "M", "kept");
    for (const char *kind : kernel_kinds)
        std::printf(" %9s", kind);
    std::printf("\n");
    for (size_t m : reported_lengths) {
        bitgap_case c = make_case(rng, m, forced_columns);
        const std::vector<double> expected = true_distances(c);
        standin::array_ptr row = call_one(reporting, {c.vector_array.get(), c.matrix_array.get()});
        if (!row)
            return;
        check_row(c, "reporting", static_cast<const double *>(standin::array_data(row.get())),
                  expected);
        void *handle = dlopen(variant_path("reporting").c_str(), RTLD_NOW | RTLD_NOLOAD);
        timing_fn timing =
            handle ? reinterpret_cast<timing_fn>(dlsym(handle, "bitgap_kernel_timing")) : nullptr;
        if (!timing) {
            wrong_answer("the reporting build of bitgap says nothing of its kernels");
            if (handle)
                dlclose(handle);
            return;
        }
        double ns[kernel_kind_count] = {0, 0, 0};
        const char *kept = timing(m, ns);
        std::printf("%4zu %9s", m, kept);
        for (double v : ns) {
            if (v > 0)
                std::printf(" %9.3f", v);
            else
                std::printf(" %9s", "-");
        }
        std::printf("\n");
        dlclose(handle);
    }
    std::printf("(-: a kind this CPU or length has no kernel of)\n");
    std::fflush(stdout);
}

// bitgap against each kind of kernel forced on its own, same data, same run:
// the ratio is the best forced kind's time over bitgap's.  bitgap and the
// forced builds take turns call by call, so that a busy moment of the
// machine falls on all of them alike.
void bench_forced(std::mt19937_64 &rng)
{
    std::printf("\n== bitgap against each kernel forced: ms per call at N = 10^5, median of %d "
                "runs ==\n",
                runs_per_figure);
    std::printf("%4s %10s", "M", "bitgap");
    for (const char *kind : kernel_kinds)
        std::printf(" %10s", kind);
    std::printf("\n");
    std::vector<std::pair<std::string, double>> found;
    const char *const folders[] = {"forced_table", "forced_popcnt", "forced_avx2"};
    for (size_t m : code_lengths) {
        bitgap_case c = make_case(rng, m, forced_columns);
        const std::vector<double> expected = true_distances(c);
        const size_t reps = std::max<size_t>(1, columns_per_timing / c.n);
        std::vector<double> ours, best_forced;
        std::vector<std::vector<double>> forced(kernel_kind_count);
        long faults = 0;
        bool refused = false;
        for (int run = 0; run < runs_per_figure && !refused; ++run) {
            double ours_time = 0;
            double forced_time[kernel_kind_count] = {0, 0, 0};
            for (size_t rep = 0; rep < reps && !refused; ++rep) {
                const double t = timed_call(bitgap_extension(), c, expected, false, "bitgap",
                                            &faults);
                refused = t < 0;
                ours_time += t;
                for (size_t kind = 0; kind < kernel_kind_count && !refused; ++kind) {
                    if (!cpu_runs(kind))
                        continue;
                    const double f = timed_call(variant_extension(folders[kind]), c, expected,
                                                false, folders[kind], &faults);
                    refused = f < 0;
                    forced_time[kind] += f;
                }
            }
            double best = 0;
            for (size_t kind = 0; kind < kernel_kind_count; ++kind) {
                if (!cpu_runs(kind))
                    continue;
                forced[kind].push_back(forced_time[kind] / reps);
                if (best == 0 || forced_time[kind] < best)
                    best = forced_time[kind];
            }
            ours.push_back(ours_time / reps);
            best_forced.push_back(best / reps);
        }
        if (refused)
            continue;
        std::printf("%4zu %10.4f", m, median(ours) * 1e3);
        for (size_t kind = 0; kind < kernel_kind_count; ++kind) {
            if (forced[kind].empty())
                std::printf(" %10s", "-");
            else
                std::printf(" %10.4f", median(forced[kind]) * 1e3);
        }
        std::printf("\n");
        std::fflush(stdout);
        found.push_back({"bitgap_m" + std::to_string(m) + "_n1e5_vs_best_forced",
                         median(ratios(best_forced, ours))});
    }
    std::printf("(-: a kind this CPU cannot run)\n");
    for (auto &[name, value] : found)
        print_ratio(name, value);
}

// ---- the floor on T threads -------------------------------------------------
//
// stream_floor over the same fresh row, created by the stand-in host and
// advised as bitgap's, on the same number of threads (T, which bitgap's own
// reckoning also gives an 80 MB row on this machine), each taking the row a
// 2 MiB page at a time as bitgap's do: the columns whose doubles lie on one
// page, the partial last page first, then the others from the first on.

struct threaded_floor_work {
    const uint8_t *matrix;
    size_t m, n;
    double *row;
    size_t offset;        // byte offset of row[0] in its 2 MiB page
    size_t last_page;     // page of the last column, counted from row[0]'s
    work_queue pages;
};

// The first column whose double lies in page p (counted as above), or after.
size_t first_column_on_page(const threaded_floor_work &w, size_t p)
{
    if (p == 0)
        return 0;
    return (p * huge_page_bytes - w.offset + sizeof(double) - 1) / sizeof(double);
}

void stream_floor_pages(void *context, int32_t)
{
    threaded_floor_work *w = static_cast<threaded_floor_work *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&w->pages, &begin, &end)) {
        for (int64_t unit = begin; unit < end; ++unit) {
            const size_t page = unit == 0 ? w->last_page : size_t(unit) - 1;
            const size_t from = first_column_on_page(*w, page);
            const size_t to = std::min(w->n, first_column_on_page(*w, page + 1));
            if (from < to)
                stream_floor(w->matrix + from * w->m, w->m, to - from, w->row + from);
        }
    }
}

// One timing of the floor on `threads` threads.
double time_threaded_floor(const bitgap_case &c, int threads)
{
    const double start = now_seconds();
    standin::array_ptr row(mxCreateNumericMatrix_700(1, int(c.n), double_class, host_real));
    threaded_floor_work w;
    w.matrix = c.matrix.data();
    w.m = c.m;
    w.n = c.n;
    w.row = static_cast<double *>(standin::array_data(row.get()));
    advise_huge_pages(w.row, c.n * sizeof(double));
    w.offset = size_t(reinterpret_cast<uintptr_t>(w.row) % huge_page_bytes);
    w.last_page = (w.offset + (c.n - 1) * sizeof(double)) / huge_page_bytes;
    work_queue_init(&w.pages, int64_t(w.last_page + 1), 1);
    run_workers(threads, stream_floor_pages, &w);
    return now_seconds() - start;
}

// bitgap on T threads (use_threads(bench_threads())) against one, same data,
// each call's row fresh from the host as a user's would be.
void bench_threads_vs_t1(std::mt19937_64 &rng)
{
    const int t = bench_threads();
    std::printf("\n== bitgap on %d threads against 1: ms per call, M = %zu, median of %d runs ==\n",
                t, threaded_code_length, runs_per_figure);
    std::printf("%10s %10s %10s %10s\n", "N", "1 thread", "threads", "floor");
    std::vector<std::pair<std::string, double>> found;
    for (size_t n : threaded_column_counts) {
        bitgap_case c = make_case(rng, threaded_code_length, n);
        const std::vector<double> expected = true_distances(c);
        const size_t reps = std::max<size_t>(1, columns_per_timing / n);
        // The floor is timed beside the call on T threads for rows that take
        // whole 2 MiB pages, where the threads share out the pages.
        const bool with_floor = n * sizeof(double) >= 2 * size_t(huge_page_bytes);
        std::vector<double> one, many, floor;
        long faults = 0;
        bool refused = false;
        for (int run = 0; run < runs_per_figure && !refused; ++run) {
            for (int threads : {1, t}) {
                use_threads(threads);
                double time = 0, floor_time = 0;
                for (size_t rep = 0; rep < reps && !refused; ++rep) {
                    const double s = timed_call(bitgap_extension(), c, expected, false,
                                                threads == 1 ? "one thread" : "threads", &faults);
                    refused = s < 0;
                    time += s;
                    if (threads == t && with_floor)
                        floor_time += time_threaded_floor(c, t);
                }
                (threads == 1 ? one : many).push_back(time / reps);
                if (threads == t && with_floor)
                    floor.push_back(floor_time / reps);
            }
        }
        use_threads(1);
        if (refused)
            continue;
        char floor_cell[32] = "-";
        if (with_floor)
            std::snprintf(floor_cell, sizeof floor_cell, "%.4f", median(floor) * 1e3);
        std::printf("%10zu %10.4f %10.4f %10s\n", n, median(one) * 1e3, median(many) * 1e3,
                    floor_cell);
        std::fflush(stdout);
        const std::string stem = "bitgap_m" + std::to_string(threaded_code_length) + "_n" +
                                 power_of_ten(n) + "_threads";
        found.push_back({stem + "_vs_t1", median(ratios(one, many))});
        if (with_floor)
            found.push_back({stem + "_vs_floor", median(ratios(floor, many))});
    }
    std::printf("(floor: reading the codes and writing a fresh row advised as bitgap's, on %d "
                "threads that take the row a 2 MiB page at a time as bitgap's do)\n", t);
    for (auto &[name, value] : found)
        print_ratio(name, value);
}
}  // namespace

void bench_bitgap()
{
    std::printf("\n== bitgap(vector, matrix): ms per call, median of %d runs ==\n", runs_per_figure);
    std::printf("%4s %10s %10s %11s %10s %10s %10s %14s\n", "M", "N", "bitgap", "byte-table",
                "faiss", "floor", "GB/s", "faults/call");
    std::fflush(stdout);
    const std::vector<int32_t> lookup = byte_counts();
    std::vector<std::pair<std::string, double>> found;
    std::mt19937_64 rng(20240601);
    for (size_t n : column_counts) {
        for (size_t m : code_lengths) {
            bitgap_case c = make_case(rng, m, n);
            const bool with_faiss = faiss_accepts(m);
            timings t;
            run_case(c, lookup, with_faiss, t);
            if (t.ours.size() < size_t(runs_per_figure))
                continue;
            const double ours = median(t.ours);
            const double gbs = double(m * n + 8 * n) / ours / 1e9;
            char faiss_cell[32] = "-";
            if (with_faiss)
                std::snprintf(faiss_cell, sizeof faiss_cell, "%.3f", median(t.faiss) * 1e3);
            char faults_cell[32];
            std::snprintf(faults_cell, sizeof faults_cell, "%ld/%ld", t.ours_faults / long(t.calls),
                          t.floor_faults / long(t.calls));
            std::printf("%4zu %10zu %10.3f %11.3f %10s %10.3f %10.2f %14s\n", m, n, ours * 1e3,
                        median(t.table) * 1e3, faiss_cell, median(t.floor) * 1e3, gbs, faults_cell);
            std::fflush(stdout);
            const std::string stem = "bitgap_m" + std::to_string(m) + "_n" + power_of_ten(n);
            found.push_back({stem + "_vs_table", median(ratios(t.table, t.ours))});
            if (with_faiss)
                found.push_back({stem + "_vs_faiss", median(ratios(t.faiss, t.ours))});
            found.push_back({stem + "_vs_floor", median(ratios(t.floor, t.ours))});
        }
    }
    std::printf("(GB/s: matrix bytes plus 8 bytes of result per column, over bitgap's time; "
                "faults/call: minor page faults per call, bitgap/floor; faiss::hammings in "
                "FAISS 1.7.3 refuses code sizes that are not a multiple of 8)\n");
    for (auto &[name, value] : found)
        print_ratio(name, value);
    bench_advice(rng);
    print_cpu_identity();
    print_kernel_choice(rng);
    bench_forced(rng);
    bench_threads_vs_t1(rng);
}
