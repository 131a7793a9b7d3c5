// bitgap(vector, matrix): the Hamming distance between one uint8 code (the
// vector's first M bytes) and each of the N columns of an M-row uint8 matrix,
// returned as a 1 x N row of doubles.  Start at mexFunction, at the end.  The
// counting kernels above it all give the same numbers; which one counts a
// call is found by timing them on the running CPU, once per load
// (choose_kernel), and a large row is counted on several threads, each
// taking whole 2 MiB pages of it (count_distances).
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <immintrin.h>

#include "../distance/code_words.h"
#include "../distance/kernel_choice.h"
#include "huge_pages.h"
#include "memory_bound.h"
#include "mex_host.h"
#include "threads.h"

// ---- constants and the record ---------------------------------------------------

static const char msg_input_count[] = "Two input arguments required.";
// "rqeuired" and "btw." are as callers have always seen them and may match
// them: keep the spelling.
static const char msg_output_count[] = "One output argument rqeuired.";
static const char msg_matrix_class[] = "Matrix must be uInt8";
static const char msg_vector_class[] = "Vector must be uInt8";
static const char msg_dimensions[] = "Dimension mismatch btw. matrix and vector";
// Row and column counts are 32-bit signed in the call's interface: a wider
// one taken modulo 2^32 would compare the wrong bytes or size the row wrong.
static const char msg_matrix_rows[] = "Matrix must have at most 2147483647 rows.";
static const char msg_matrix_columns[] = "Matrix must have at most 2147483647 columns.";
// An M x 0 vector holds none of the M bytes that are compared.
static const char msg_vector_columns[] = "At least one vector column required.";
// What a call that cannot fit asked for (a format, which the help gives
// with its figures in words), and how to ask for less.
constexpr char msg_memory_asked[] = "A 1 x %lld row of distances";
static const char msg_memory_fewer[] = "Ask for fewer matrix columns a call.";

constexpr size_t most_count = INT32_MAX;
constexpr int required_inputs = 2;
constexpr int required_outputs = 1;

// A call of fewer bytes of codes and row than this, on a row the host has
// written already, stays on the calling thread: the row and the codes are
// in the calling core's cache, and other cores lose fetching their shares
// from there (bench/RESULTS.md, "bitgap's thresholds").
constexpr size_t cached_call_bytes = size_t(24) << 20;
constexpr size_t small_page_bytes = 4096;

// One call's work: the code, the codes to compare it with, where the sums go.
// Counts are 64-bit so that column offsets past 2^31 bytes stay exact.
struct distance_job {
    const uint8_t *vector;   // the code: bytes_per_code bytes
    const uint8_t *matrix;   // num_columns codes of bytes_per_code bytes, column-major
    size_t bytes_per_code;   // M
    size_t num_columns;      // N
    double *result;          // num_columns doubles, zero-filled by the host
    const int32_t *lookup;   // set bits of each byte value
};

using distance_kernel = void (*)(const distance_job &job);

// The shapes of bitgap's kernel table, the code lengths its kernels tell
// apart: below 4 bytes there is no word to count and only `lookup` applies;
// 4, 8, 16 and 32 bytes have kernels of their own; every other length
// shares the one that counts words and a tail.
enum {
    shape_short = 0, shape_4, shape_8, shape_16, shape_32, shape_other, bitgap_shapes
};

// ---- file-scope state ----------------------------------------------------

// The kernel each shape counts with.  Which kind is fastest belongs to the
// CPU (see the AVX2 kernels), so each shape times them on a call's own
// data, and that trial costs far more than a small call: it is done once,
// on the first call of the shape with the trial's columns, and kept for the
// rest of the library's life.  Unloading the library forgets it; the next
// load times again.
static kernel_choices chosen = {};

// ---- primitive operations ------------------------------------------------

// Every kernel stores each result element as the column's whole count, once
// (the columns of the kernel trial get the same count from every kernel
// timed).  The host hands the row over zero-filled, so the stored count is
// the element's 0 plus the sum: the same value that adding into it would
// give.
// Storing matters for a large row, whose pages are fresh: a read before the
// write maps the zero page first and copies it on the write, two faults a
// page instead of one (at N = 10^7, 39063 faults and 89 ms a call for 4-byte
// codes against 19532 and 56 ms).

// Without the instruction: one table look-up per byte.  The column's sum is
// a local, so it stays in a register and the result element is written once.
static void count_by_table(const distance_job &job)
{
    const uint8_t *__restrict vector = job.vector;
    const uint8_t *__restrict column = job.matrix;
    const int32_t *__restrict lookup = job.lookup;
    double *__restrict result = job.result;
    const size_t m = job.bytes_per_code;

    for (size_t i = 0; i < job.num_columns; ++i, column += m) {
        int64_t sum = 0;
        for (size_t j = 0; j < m; ++j)
            sum += lookup[vector[j] ^ column[j]];
        result[i] = double(sum);
    }
}

// Stores two column counts into two result elements at once: the counts
// share one register as its two 32-bit halves and are converted and stored
// as a pair (SSE2, which every x86-64 CPU has).  At a few bytes a column the
// conversion and the store of the doubles cost more than the counting, so
// halving them is what makes short codes fast.
static inline void store_count_pair(double *result, uint64_t first, uint64_t second)
{
    const __m128i counts = _mm_cvtsi64_si128(static_cast<long long>(first | (second << 32)));
    _mm_storeu_pd(result, _mm_cvtepi32_pd(counts));
}

// The 4- and 8-byte kernels keep the code in a register, loaded once before
// the loop, and take four columns a turn: the four counts are independent,
// so their loads and popcounts overlap instead of waiting on one another.
// The columns left over (at most three) are taken once after the loop.

POPCNT_TARGET static void count_4_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.num_columns;
    const uint32_t code = load_word32(job.vector);
    // One 8-byte load holds two columns: xor both with the code at once.
    const uint64_t code_twice = uint64_t(code) | (uint64_t(code) << 32);

    size_t i = 0;
    for (; i + 4 <= n; i += 4, column += 16) {
        const uint64_t x01 = load_word64(column) ^ code_twice;
        const uint64_t x23 = load_word64(column + 8) ^ code_twice;
        store_count_pair(result + i, __builtin_popcount(uint32_t(x01)),
                       __builtin_popcount(uint32_t(x01 >> 32)));
        store_count_pair(result + i + 2, __builtin_popcount(uint32_t(x23)),
                       __builtin_popcount(uint32_t(x23 >> 32)));
    }
    for (; i < n; ++i, column += 4)
        result[i] = double(__builtin_popcount(load_word32(column) ^ code));
}

POPCNT_TARGET static void count_8_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.num_columns;
    const uint64_t code = load_word64(job.vector);

    size_t i = 0;
    for (; i + 4 <= n; i += 4, column += 32) {
        store_count_pair(result + i, __builtin_popcountll(load_word64(column) ^ code),
                       __builtin_popcountll(load_word64(column + 8) ^ code));
        store_count_pair(result + i + 2, __builtin_popcountll(load_word64(column + 16) ^ code),
                       __builtin_popcountll(load_word64(column + 24) ^ code));
    }
    for (; i < n; ++i, column += 8)
        result[i] = double(__builtin_popcountll(load_word64(column) ^ code));
}

// 16 and 32 bytes: two and four words a column already give the popcounts
// enough independent work, so one column a turn.
POPCNT_TARGET static void count_16_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.num_columns;
    const uint64_t code0 = load_word64(job.vector);
    const uint64_t code1 = load_word64(job.vector + 8);

    for (size_t i = 0; i < n; ++i, column += 16) {
        const int sum = __builtin_popcountll(load_word64(column) ^ code0) +
                        __builtin_popcountll(load_word64(column + 8) ^ code1);
        result[i] = double(sum);
    }
}

POPCNT_TARGET static void count_32_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.num_columns;
    const uint64_t code0 = load_word64(job.vector);
    const uint64_t code1 = load_word64(job.vector + 8);
    const uint64_t code2 = load_word64(job.vector + 16);
    const uint64_t code3 = load_word64(job.vector + 24);

    for (size_t i = 0; i < n; ++i, column += 32) {
        const int sum = (__builtin_popcountll(load_word64(column) ^ code0) +
                         __builtin_popcountll(load_word64(column + 8) ^ code1)) +
                        (__builtin_popcountll(load_word64(column + 16) ^ code2) +
                         __builtin_popcountll(load_word64(column + 24) ^ code3));
        result[i] = double(sum);
    }
}

// Any other length: 8-byte words, then one 4-byte word if four bytes are
// left, then at most three bytes through `lookup`.  The split of a code into
// words and tail depends on M alone, so it is worked out once here and each
// column runs the same three short steps.  The sum is 64-bit: 8 * M
// exceeds 32 bits for the longest codes.
POPCNT_TARGET static void count_any_length(const distance_job &job)
{
    const uint8_t *__restrict vector = job.vector;
    const uint8_t *__restrict column = job.matrix;
    const int32_t *__restrict lookup = job.lookup;
    double *__restrict result = job.result;
    const size_t m = job.bytes_per_code;
    const size_t word_bytes = m - m % 8;
    const bool has_half_word = m % 8 >= 4;
    const size_t tail_start = word_bytes + (has_half_word ? 4 : 0);

    for (size_t i = 0; i < job.num_columns; ++i, column += m) {
        int64_t sum = 0;
        for (size_t j = 0; j < word_bytes; j += 8)
            sum += __builtin_popcountll(load_word64(column + j) ^ load_word64(vector + j));
        if (has_half_word)
            sum += __builtin_popcount(load_word32(column + word_bytes) ^
                                      load_word32(vector + word_bytes));
        for (size_t j = tail_start; j < m; ++j)
            sum += lookup[vector[j] ^ column[j]];
        result[i] = double(sum);
    }
}

// AVX2: 32 bytes of codes a step.
//
// The set bits of each byte are looked up a nibble at a time in a 16-entry
// table held in a register (one shuffle per 32 nibbles), then summed per
// column: four bytes with two multiply-adds, eight with one sum of absolute
// differences against zero.  At N = 10^5, where the matrix and the row stay
// in cache, this beat the scalar popcount kernels at every length on the CPU
// they were written on (0.039 ms a call against 0.057 for 4 bytes, 0.049
// against 0.061 for 8, 0.093 against 0.118 for 16 and 0.180 against 0.269
// for 32), and in the timing on an AMD EPYC of family 19h (0.25 ns a column
// against 0.45 for 4 bytes, 0.38 against 0.48 for 8, 0.65 against 1.16 for
// 16, 1.12 against 1.60 for 32).  On a CPU whose AVX2 units are 128 bits
// wide each step takes two passes, and the scalar kernels were reported
// faster there; which kind wins belongs to the CPU, hence the timing in
// choose_kernel.  Each kernel takes whole steps of columns and hands the
// columns left over (fewer than one step) once to the scalar kernel for any
// length.

// Four 64-bit counts as four doubles, exactly: a count below 2^52 placed in
// the mantissa of 2^52 gives the double 2^52 + count, and subtracting 2^52
// leaves the count.  AVX2 has no 64-bit integer conversion; this is two
// instructions and keeps the lanes in column order.
AVX2_TARGET static inline __m256d counts_as_doubles(__m256i counts)
{
    const __m256i two_52_bits = _mm256_set1_epi64x(0x4330000000000000LL);
    const __m256d two_52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(counts, two_52_bits)), two_52);
}

// The columns after the last whole step, counted once by the scalar kernel.
static void count_leftover(const distance_job &job, size_t done)
{
    if (done == job.num_columns)
        return;
    distance_job rest = job;
    rest.matrix = job.matrix + done * job.bytes_per_code;
    rest.result = job.result + done;
    rest.num_columns = job.num_columns - done;
    count_any_length(rest);
}

// Eight 4-byte columns a step: each column's four byte counts are summed
// into a 32-bit lane, and the two halves converted to doubles.
AVX2_TARGET static void count_4_bytes_avx2(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const __m256i code = _mm256_set1_epi32(int(load_word32(job.vector)));
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const size_t steps_end = job.num_columns - job.num_columns % 8;

    for (size_t i = 0; i < steps_end; i += 8, column += 32) {
        const __m256i counts = byte_popcounts(_mm256_xor_si256(load_block(column), code));
        const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(counts, ones8), ones16);
        _mm256_storeu_pd(result + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(sums)));
        _mm256_storeu_pd(result + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(sums, 1)));
    }
    count_leftover(job, steps_end);
}

// Four 8-, 16- or 32-byte columns a step, their counts one per 64-bit lane
// (four_distances), converted and stored together.
template <int WORDS>
AVX2_TARGET static void count_words_avx2(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const __m256i code = repeated_code<WORDS>(job.vector);
    const size_t steps_end = job.num_columns - job.num_columns % 4;

    for (size_t i = 0; i < steps_end; i += 4, column += 32 * WORDS)
        _mm256_storeu_pd(result + i, counts_as_doubles(four_distances<WORDS>(column, &code)));
    count_leftover(job, steps_end);
}

// The kernel of each kind for each shape; null where the kind has
// none.  The count of differing bits is the count of set bits of vector XOR
// column: the popcount kernels count whole 8- and 4-byte words with the
// instruction and only the last bytes of a code through `lookup`; the table
// kernel counts every byte through it; AVX2 has kernels for 4, 8, 16 and 32
// bytes.
static const distance_kernel kernels[kernel_kinds][bitgap_shapes] = {
    {count_by_table, count_by_table, count_by_table, count_by_table, count_by_table,
     count_by_table},
    {nullptr, count_4_bytes, count_8_bytes, count_16_bytes, count_32_bytes, count_any_length},
    {nullptr, count_4_bytes_avx2, count_words_avx2<1>, count_words_avx2<2>, count_words_avx2<4>,
     nullptr},
};

static int shape_of(size_t bytes_per_code)
{
    switch (bytes_per_code) {
    case 4: return shape_4;
    case 8: return shape_8;
    case 16: return shape_16;
    case 32: return shape_32;
    default: return bytes_per_code < 4 ? shape_short : shape_other;
    }
}

// The trial of one shape: the job cut to its first trial_codes columns,
// which every kind counts for real.  The counts every kernel writes are
// the same, so the trial leaves those columns done, and its first, untimed
// pass takes the row's fresh pages.  A pass of the fastest kernel takes a
// few microseconds, well above the clock's resolution; the table kernel's,
// up to 30 times longer, keep the whole trial under a millisecond.
struct kernel_trial {
    int shape;
    distance_job job;
};

static void run_trial(void *context, int kind)
{
    const kernel_trial *trial = static_cast<const kernel_trial *>(context);
    kernels[kind][trial->shape](trial->job);
}

// The kernel for the call's code length, chosen once per call, outside every
// loop: the one its shape's trial kept, or, before the shape has had a call
// of trial_codes columns, the default.  The call that times the kernels
// has its first trial_codes columns counted by the trial: *done says how
// many.
static distance_kernel choose_kernel(const distance_job &job, size_t *done)
{
    const int shape = shape_of(job.bytes_per_code);
    bool has_kernel[kernel_kinds];
    kernels_present(kernels, shape, has_kernel);
    *done = 0;
    if (!chosen.shapes[shape].timed && job.num_columns >= trial_codes(job.bytes_per_code)) {
        kernel_trial trial = {shape, job};
        trial.job.num_columns = trial_codes(job.bytes_per_code);
        time_shape(&chosen, shape, has_kernel, run_trial, &trial, double(trial.job.num_columns));
        *done = trial.job.num_columns;
    }
    return kernels[chosen_kind(chosen, shape, has_kernel)][shape];
}

// What counting `columns` more columns of the call's length takes one
// thread: the trial's best time of the kernel kept or, when more, the time
// of streaming the codes and the row from memory; 0 before the shape was
// timed, which keeps such a call on the calling thread.  Both are the best
// the machine did, and the start cost of a thread they are weighed against
// is high (threads.h), so that the count errs towards fewer threads.
static double estimated_ns(size_t bytes_per_code, size_t columns)
{
    const int shape = shape_of(bytes_per_code);
    if (!chosen.shapes[shape].timed)
        return 0;
    const double counting = double(columns) * chosen_ns_per_unit(chosen, shape);
    const double streaming =
        double(columns) * double(bytes_per_code + sizeof(double)) * streaming_ns_per_byte;
    return counting > streaming ? counting : streaming;
}

// ---- threads ---------------------------------------------------------------

// The columns [first, end) of the job handed to the threads a 2 MiB page of
// the row at a time: the columns whose result doubles lie in one
// 2 MiB-aligned page that the rest of the row touches, cut to [first, end),
// whole pages but the first and the last.  Each page is then written first,
// and so faulted in, by one thread only.
//
// The first and the last page are partial, so never advised: their faults
// come 4 KiB at a time, up to 512 of them at about 2.5 us each on the
// project's VM, while a whole page faults once.  Handed out last, the last
// page would start when the others were nearly done and keep every thread
// waiting for it; so unit 0 is the last page, and the others follow from
// the first on.
struct page_work {
    const distance_job *job;
    distance_kernel kernel;
    size_t first;          // first column to count
    size_t page_offset;    // byte offset in its page of result element 0
    size_t first_page;     // page of column `first`, counted from element 0's
    size_t last_page;      // page of the last column
    work_queue queue;      // units: the pages from first_page to last_page
};

// The page, counted from that of result element 0, that holds column i's
// double.
static size_t page_of_column(const page_work &work, size_t i)
{
    return (work.page_offset + i * sizeof(double)) / huge_page_bytes;
}

// The first column whose double lies in page p (counted as above), or after.
static size_t first_column_of_page(const page_work &work, size_t p)
{
    if (p == 0)
        return 0;
    return (p * huge_page_bytes - work.page_offset + sizeof(double) - 1) / sizeof(double);
}

// One thread's share: pages taken from the queue until none is left.
static void count_pages(void *context, int32_t)
{
    page_work *work = static_cast<page_work *>(context);
    const distance_job &job = *work->job;
    int64_t begin = 0, end = 0;
    while (take_work(&work->queue, &begin, &end)) {
        for (int64_t unit = begin; unit < end; ++unit) {
            const size_t page = unit == 0 ? work->last_page : work->first_page + size_t(unit) - 1;
            size_t from = first_column_of_page(*work, page);
            size_t to = first_column_of_page(*work, page + 1);
            from = from > work->first ? from : work->first;
            to = to < job.num_columns ? to : job.num_columns;
            if (from >= to)
                continue;
            distance_job part = job;
            part.matrix = job.matrix + from * job.bytes_per_code;
            part.result = job.result + from;
            part.num_columns = to - from;
            work->kernel(part);
        }
    }
}

// Whether every 4 KiB page of the row is mapped already, that is whether the
// host has written it, for a row of fewer than cached_call_bytes.  A row
// whose pages cannot be told counts as fresh.
static bool row_written(const double *row, size_t num_columns)
{
    unsigned char resident[cached_call_bytes / small_page_bytes + 2];
    const uintptr_t first = reinterpret_cast<uintptr_t>(row) & ~uintptr_t(small_page_bytes - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(row + num_columns);
    const size_t pages = (end - first + small_page_bytes - 1) / small_page_bytes;
    if (pages > sizeof resident || mincore(reinterpret_cast<void *>(first), end - first, resident) != 0)
        return false;
    for (size_t p = 0; p < pages; ++p)
        if ((resident[p] & 1) == 0)
            return false;
    return true;
}

// Counts every column of the job: the kernel chosen on the calling thread,
// then the columns the trial left, on as many threads as the work pays for
// and the row has pages, or on the calling thread alone as before there
// were threads.  Only plain computing happens on the workers.
static void count_distances(const distance_job &job)
{
    size_t done = 0;
    const distance_kernel kernel = choose_kernel(job, &done);
    if (done == job.num_columns)
        return;

    page_work work;
    work.job = &job;
    work.kernel = kernel;
    work.first = done;
    work.page_offset = size_t(reinterpret_cast<uintptr_t>(job.result) % huge_page_bytes);
    work.first_page = page_of_column(work, done);
    work.last_page = page_of_column(work, job.num_columns - 1);
    const size_t pages = work.last_page - work.first_page + 1;

    // A small call never reads the environment or the affinity mask.
    int32_t threads = threads_for(estimated_ns(job.bytes_per_code, job.num_columns - done));
    const size_t call_bytes = job.num_columns * (job.bytes_per_code + sizeof(double));
    if (threads > 1 && call_bytes < cached_call_bytes && row_written(job.result, job.num_columns))
        threads = 1;
    threads = size_t(threads) < pages ? threads : int32_t(pages);
    if (threads <= 1) {
        distance_job rest = job;
        rest.matrix = job.matrix + done * job.bytes_per_code;
        rest.result = job.result + done;
        rest.num_columns = job.num_columns - done;
        kernel(rest);
        return;
    }
    work_queue_init(&work.queue, int64_t(pages), 1);
    run_workers(threads, count_pages, &work);
}

#if defined(REPORT_KERNELS)
// A bench build says what the trial of a code length's shape found, so
// that the benchmark can print it: the kind kept ("table", "popcnt",
// "avx2", or "untimed") and each kind's best nanoseconds a column, 0 for a
// kind not timed.  The extension itself exports only mexFunction and
// mexVersion.
extern "C" __attribute__((visibility("default"))) const char *
bitgap_kernel_timing(size_t bytes_per_code, double ns_per_column[kernel_kinds])
{
    return kernel_report(chosen, shape_of(bytes_per_code), ns_per_column);
}
#endif

// ---- entry point ---------------------------------------------------------

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    // Set bits of every byte value; the bytes a word count leaves over, and
    // every byte on a CPU without popcnt, are counted through it.
    static const int32_t lookup[256] = {
        0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8,
    };

    if (nrhs != required_inputs)
        mexErrMsgTxt(msg_input_count);
    if (nlhs != required_outputs)
        mexErrMsgTxt(msg_output_count);

    const mxArray *vector = prhs[0];
    const mxArray *matrix = prhs[1];
    if (!mxIsUint8(matrix))
        mexErrMsgTxt(msg_matrix_class);
    if (!mxIsUint8(vector))
        mexErrMsgTxt(msg_vector_class);

    // Compared at full width: a (2^32 + 1)-row vector is not a 1-row one.
    const size_t bytes_per_code = mxGetM(matrix);
    const size_t num_columns = mxGetN(matrix);
    if (mxGetM(vector) != bytes_per_code)
        mexErrMsgTxt(msg_dimensions);
    if (bytes_per_code > most_count)
        mexErrMsgTxt(msg_matrix_rows);
    if (num_columns > most_count)
        mexErrMsgTxt(msg_matrix_columns);

    // Only when some byte is to be read does the vector need a column.
    if (bytes_per_code > 0 && num_columns > 0 && mxGetN(vector) == 0)
        mexErrMsgTxt(msg_vector_columns);

    // The row is all the call takes of the host; its workers take nothing.
    const memory_need need = check_memory_need_with(uint64_t(num_columns) * sizeof(double), 0);
    if (!need.fits) {
        char asked[memory_part_bytes], message[memory_message_bytes];
        snprintf(asked, sizeof asked, msg_memory_asked, (long long)num_columns);
        format_memory_refusal(message, sizeof message, asked, &need, msg_memory_fewer);
        mexErrMsgTxt(message);
    }

    plhs[0] = mxCreateNumericMatrix_700(1, int(num_columns), host_class_double, host_real);

    distance_job job;
    job.result = mxGetPr(plhs[0]);
    job.matrix = reinterpret_cast<const uint8_t *>(mxGetPr(matrix));
    job.vector = reinterpret_cast<const uint8_t *>(mxGetPr(vector));
    job.bytes_per_code = bytes_per_code;
    job.num_columns = num_columns;
    job.lookup = lookup;

    // With no bytes a code, every distance is the 0 the host filled in, and
    // the row is never written.  Otherwise every element is written: at
    // N = 10^7 the faults on the fresh 80 MB row were the whole floor of the
    // call (19532 faults, about 58 ms, against 3.5 ms of counting on warm
    // memory), so the row is advised onto 2 MiB pages before the first store,
    // here on the calling thread, before any worker starts.
    if (bytes_per_code > 0 && num_columns > 0) {
        advise_huge_pages(job.result, num_columns * sizeof(double));
        count_distances(job);
    }
}
