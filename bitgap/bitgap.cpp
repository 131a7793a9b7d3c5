// bitgap(vector, matrix): the Hamming distance between one uint8 code (the
// vector's first M bytes) and each of the N columns of an M-row uint8 matrix,
// returned as a 1 x N row of doubles.  Start at mexFunction, at the end; the
// counting kernels above it all give the same numbers.
#include <cstdint>
#include <cstring>

#include <cpuid.h>
#include <immintrin.h>

#include "huge_pages.h"
#include "mex_host.h"

// ---- constants and the record ---------------------------------------------------

static const char msg_input_count[] = "Two input arguments required.";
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

constexpr size_t most_count = INT32_MAX;
constexpr int required_inputs = 2;
constexpr int required_outputs = 1;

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

// ---- file-scope state ----------------------------------------------------

// What the CPU can count with: nothing but `lookup`, the population count
// instruction, or that and AVX2 (with the OS saving the vector registers).
// The answer cannot change while the library is loaded, so cpuid is asked
// once, on the first call that has bytes to compare, and the answer kept for
// the later calls.
enum { cpu_unknown = -1, cpu_table_only = 0, cpu_popcnt = 1, cpu_avx2 = 2 };
static int cpu_level = cpu_unknown;

// ---- primitive operations ------------------------------------------------

// Codes sit at any byte offset: unaligned loads go through memcpy, which the
// compiler turns into a single move.
static inline uint64_t load_word64(const uint8_t *bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

static inline uint32_t load_word32(const uint8_t *bytes)
{
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

#if !defined(BITGAP_WITHOUT_POPCNT) && !defined(BITGAP_WITHOUT_AVX2)
// The register state the OS saves on a switch (XCR0); AVX needs the SSE and
// AVX halves, bits 1 and 2.
static uint64_t saved_register_state(void)
{
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t(high) << 32) | low;
}
#endif

// BITGAP_WITHOUT_POPCNT builds the library as it runs on a CPU without the
// instruction, and BITGAP_WITHOUT_AVX2 as on one without AVX2, so that the
// table kernel and the scalar popcount kernels can be exercised on a CPU
// that would never pick them.
static int cpu_counting_level(void)
{
    if (cpu_level == cpu_unknown) {
        cpu_level = cpu_table_only;
#if !defined(BITGAP_WITHOUT_POPCNT)
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_POPCNT)) {
            cpu_level = cpu_popcnt;
#if !defined(BITGAP_WITHOUT_AVX2)
            const bool os_saves_avx = (ecx & bit_OSXSAVE) && (ecx & bit_AVX) &&
                                      (saved_register_state() & 6) == 6;
            unsigned int ebx7 = 0;
            if (os_saves_avx && __get_cpuid_count(7, 0, &eax, &ebx7, &ecx, &edx) &&
                (ebx7 & bit_AVX2))
                cpu_level = cpu_avx2;
#endif
        }
#endif
    }
    return cpu_level;
}

// Every kernel stores each result element once, as the column's whole count.
// The host hands the row over zero-filled, so the stored count is the
// element's 0 plus the sum: the same value that adding into it would give.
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

#define POPCNT_TARGET __attribute__((target("popcnt")))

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
// in cache, this beat the scalar popcount kernels at every length: 0.039 ms
// a call against 0.057 for 4 bytes, 0.049 against 0.061 for 8, 0.093
// against 0.118 for 16 and 0.180 against 0.269 for 32.  Each kernel
// takes whole steps of columns and hands the columns left over (fewer than
// one step) once to the scalar kernel for any length.

#define AVX2_TARGET __attribute__((target("avx2,popcnt")))

AVX2_TARGET static inline __m256i load_block(const uint8_t *bytes)
{
    __m256i block;
    std::memcpy(&block, bytes, sizeof block);
    return block;
}

// The set-bit count of each of the 32 bytes of x.
AVX2_TARGET static inline __m256i byte_popcounts(__m256i x)
{
    const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                   0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
    const __m256i low = _mm256_and_si256(x, low_nibbles);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibbles);
    return _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low),
                           _mm256_shuffle_epi8(nibble_counts, high));
}

// The sum of each 8-byte quarter of the byte counts, one per 64-bit lane.
AVX2_TARGET static inline __m256i quarter_sums(__m256i byte_counts)
{
    return _mm256_sad_epu8(byte_counts, _mm256_setzero_si256());
}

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

// Four 8-byte columns a step: one 64-bit lane each.
AVX2_TARGET static void count_8_bytes_avx2(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const __m256i code = _mm256_set1_epi64x(static_cast<long long>(load_word64(job.vector)));
    const size_t steps_end = job.num_columns - job.num_columns % 4;

    for (size_t i = 0; i < steps_end; i += 4, column += 32) {
        const __m256i sums = quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column), code)));
        _mm256_storeu_pd(result + i, counts_as_doubles(sums));
    }
    count_leftover(job, steps_end);
}

// Four 16-byte columns a step, two blocks: each block holds the two halves
// of two columns, which the unpacks pair up (lanes come out as columns
// 0, 2, 1, 3 and one permute puts them in order).
AVX2_TARGET static void count_16_bytes_avx2(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    __m256i code;
    std::memcpy(&code, job.vector, 16);
    std::memcpy(reinterpret_cast<uint8_t *>(&code) + 16, job.vector, 16);
    const size_t steps_end = job.num_columns - job.num_columns % 4;

    for (size_t i = 0; i < steps_end; i += 4, column += 64) {
        const __m256i s01 = quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column), code)));
        const __m256i s23 =
            quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column + 32), code)));
        const __m256i sums = _mm256_add_epi64(_mm256_unpacklo_epi64(s01, s23),
                                              _mm256_unpackhi_epi64(s01, s23));
        _mm256_storeu_pd(result + i,
                         counts_as_doubles(_mm256_permute4x64_epi64(sums, _MM_SHUFFLE(3, 1, 2, 0))));
    }
    count_leftover(job, steps_end);
}

// Four 32-byte columns a step, one block each: the unpacks add the quarters
// of columns 0 and 1 (and of 2 and 3) pairwise, and the cross-lane permutes
// add the halves.
AVX2_TARGET static void count_32_bytes_avx2(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const __m256i code = load_block(job.vector);
    const size_t steps_end = job.num_columns - job.num_columns % 4;

    for (size_t i = 0; i < steps_end; i += 4, column += 128) {
        const __m256i s0 = quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column), code)));
        const __m256i s1 =
            quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column + 32), code)));
        const __m256i s2 =
            quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column + 64), code)));
        const __m256i s3 =
            quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(column + 96), code)));
        // lanes: column 0 quarters 0+1, column 1 quarters 0+1, then 2+3 of each
        const __m256i t01 = _mm256_add_epi64(_mm256_unpacklo_epi64(s0, s1),
                                             _mm256_unpackhi_epi64(s0, s1));
        const __m256i t23 = _mm256_add_epi64(_mm256_unpacklo_epi64(s2, s3),
                                             _mm256_unpackhi_epi64(s2, s3));
        const __m256i sums = _mm256_add_epi64(_mm256_permute2x128_si256(t01, t23, 0x20),
                                              _mm256_permute2x128_si256(t01, t23, 0x31));
        _mm256_storeu_pd(result + i, counts_as_doubles(sums));
    }
    count_leftover(job, steps_end);
}

// The kernel for a code length, chosen once per call, outside every loop.
// The count of differing bits is the count of set bits of vector XOR column:
// with the population count instruction whole 8- and 4-byte words are
// counted with it and only the last bytes of a code go through `lookup`;
// without it every byte does.  With AVX2 as well, codes of 4, 8, 16 and 32
// bytes take the nibble-table kernels.
static distance_kernel choose_kernel(size_t bytes_per_code)
{
    const int level = cpu_counting_level();
    if (level == cpu_table_only)
        return count_by_table;
    if (level == cpu_avx2) {
        switch (bytes_per_code) {
        case 4: return count_4_bytes_avx2;
        case 8: return count_8_bytes_avx2;
        case 16: return count_16_bytes_avx2;
        case 32: return count_32_bytes_avx2;
        default: return count_any_length;
        }
    }
    switch (bytes_per_code) {
    case 4: return count_4_bytes;
    case 8: return count_8_bytes;
    case 16: return count_16_bytes;
    case 32: return count_32_bytes;
    default: return count_any_length;
    }
}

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

    plhs[0] = mxCreateNumericMatrix_700(1, int(num_columns), host_class_double, host_real);

    distance_job job;
    job.result = mxGetPr(plhs[0]);
    job.matrix = reinterpret_cast<const uint8_t *>(mxGetPr(matrix));
    job.vector = reinterpret_cast<const uint8_t *>(mxGetPr(vector));
    job.bytes_per_code = bytes_per_code;
    job.num_columns = num_columns;
    job.lookup = lookup;

    // With no bytes a code, every distance is the 0 the host filled in, and
    // the row is never written.  Otherwise every element is written once:
    // at N = 10^7 the faults on the fresh 80 MB row were the whole floor of
    // the call (19532 faults, about 58 ms, against 3.5 ms of counting on warm
    // memory), so the row is advised onto 2 MiB pages before the first store.
    if (bytes_per_code > 0 && num_columns > 0) {
        advise_huge_pages(job.result, num_columns * sizeof(double));
        choose_kernel(bytes_per_code)(job);
    }
}
