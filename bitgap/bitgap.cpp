/* bitgap(vector, matrix): the Hamming distance between one uint8 code (the
 * vector's first M bytes) and each of the N columns of an M-row uint8 matrix,
 * returned as a 1 x N row of doubles.
 *
 * The count of differing bits is the count of set bits of vector XOR column.
 * Where the CPU has a population count instruction, whole 8- and 4-byte words
 * are counted with it and only the last bytes of a code go through `lookup`;
 * without it every byte goes through `lookup`.  Either way the result is the
 * same number. */
#include <stdint.h>
#include <string.h>

#include <cpuid.h>
#include <emmintrin.h>

#include "mex_host.h"

/* ---- constants and the record ------------------------------------------ */

static const char message_input_count[] = "Two input arguments required.";
static const char message_output_count[] = "One output argument rqeuired.";
static const char message_matrix_class[] = "Matrix must be uInt8";
static const char message_vector_class[] = "Vector must be uInt8";
static const char message_dimensions[] = "Dimension mismatch btw. matrix and vector";
/* An M x 0 vector holds none of the M bytes that are compared. */
static const char message_vector_columns[] = "At least one vector column required.";

static const int required_inputs = 2;
static const int required_outputs = 1;

/* One call's work: the code, the codes to compare it with, where the sums go.
 * Counts are 64-bit so that column offsets past 2^31 bytes stay exact. */
struct distance_job {
    const uint8_t *vector;   /* the code: code_bytes bytes */
    const uint8_t *matrix;   /* columns codes of code_bytes bytes, column-major */
    size_t code_bytes;       /* M */
    size_t columns;          /* N */
    double *result;          /* columns doubles, zero-filled by the host */
    const int32_t *lookup;   /* set bits of each byte value */
};

typedef void (*distance_kernel)(const distance_job &job);

/* ---- file-scope state ---------------------------------------------------- */

/* Whether the CPU has the population count instruction.  The answer cannot
 * change while the library is loaded, so cpuid is asked once, on the first
 * call that has bytes to compare, and the answer kept for the later calls. */
enum { popcnt_unknown = -1, popcnt_absent = 0, popcnt_present = 1 };
static int popcnt_support = popcnt_unknown;

/* ---- primitive operations ------------------------------------------------ */

/* Codes sit at any byte offset: unaligned loads go through memcpy, which the
 * compiler turns into a single move. */
static inline uint64_t load_word64(const uint8_t *bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

static inline uint32_t load_word32(const uint8_t *bytes)
{
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

/* BITGAP_WITHOUT_POPCNT builds the library as it runs on a CPU without the
 * instruction, so that the table kernel can be exercised on one that has it. */
static bool cpu_has_popcnt(void)
{
    if (popcnt_support == popcnt_unknown) {
        popcnt_support = popcnt_absent;
#if !defined(BITGAP_WITHOUT_POPCNT)
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_POPCNT))
            popcnt_support = popcnt_present;
#endif
    }
    return popcnt_support == popcnt_present;
}

/* Without the instruction: one table look-up per byte.  The column's sum is
 * a local, so it stays in a register and the result element is written once. */
static void count_by_table(const distance_job &job)
{
    const uint8_t *__restrict vector = job.vector;
    const uint8_t *__restrict column = job.matrix;
    const int32_t *__restrict lookup = job.lookup;
    double *__restrict result = job.result;
    const size_t m = job.code_bytes;

    for (size_t i = 0; i < job.columns; ++i, column += m) {
        int64_t sum = 0;
        for (size_t j = 0; j < m; ++j)
            sum += lookup[vector[j] ^ column[j]];
        result[i] += (double)sum;
    }
}

#define POPCNT_TARGET __attribute__((target("popcnt")))

/* Adds two column counts to two result elements at once: the counts share
 * one register as its two 32-bit halves and are converted and added as a
 * pair (SSE2, which every x86-64 CPU has).  At a few bytes a column the
 * conversion and the read-add-write of the doubles cost more than the
 * counting, so halving them is what makes short codes fast. */
static inline void add_count_pair(double *result, uint64_t first, uint64_t second)
{
    const __m128i counts = _mm_cvtsi64_si128((long long)(first | (second << 32)));
    _mm_storeu_pd(result, _mm_add_pd(_mm_loadu_pd(result), _mm_cvtepi32_pd(counts)));
}

/* The 4- and 8-byte kernels keep the code in a register, loaded once before
 * the loop, and take four columns a turn: the four counts are independent,
 * so their loads and popcounts overlap instead of waiting on one another.
 * The columns left over (at most three) are taken once after the loop. */

POPCNT_TARGET static void count_4_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.columns;
    const uint32_t code = load_word32(job.vector);
    /* One 8-byte load holds two columns: xor both with the code at once. */
    const uint64_t code_twice = (uint64_t)code | ((uint64_t)code << 32);

    size_t i = 0;
    for (; i + 4 <= n; i += 4, column += 16) {
        const uint64_t x01 = load_word64(column) ^ code_twice;
        const uint64_t x23 = load_word64(column + 8) ^ code_twice;
        add_count_pair(result + i, __builtin_popcount((uint32_t)x01),
                       __builtin_popcount((uint32_t)(x01 >> 32)));
        add_count_pair(result + i + 2, __builtin_popcount((uint32_t)x23),
                       __builtin_popcount((uint32_t)(x23 >> 32)));
    }
    for (; i < n; ++i, column += 4)
        result[i] += (double)__builtin_popcount(load_word32(column) ^ code);
}

POPCNT_TARGET static void count_8_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.columns;
    const uint64_t code = load_word64(job.vector);

    size_t i = 0;
    for (; i + 4 <= n; i += 4, column += 32) {
        add_count_pair(result + i, __builtin_popcountll(load_word64(column) ^ code),
                       __builtin_popcountll(load_word64(column + 8) ^ code));
        add_count_pair(result + i + 2, __builtin_popcountll(load_word64(column + 16) ^ code),
                       __builtin_popcountll(load_word64(column + 24) ^ code));
    }
    for (; i < n; ++i, column += 8)
        result[i] += (double)__builtin_popcountll(load_word64(column) ^ code);
}

/* 16 and 32 bytes: two and four words a column already give the popcounts
 * enough independent work, so one column a turn. */
POPCNT_TARGET static void count_16_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.columns;
    const uint64_t code0 = load_word64(job.vector);
    const uint64_t code1 = load_word64(job.vector + 8);

    for (size_t i = 0; i < n; ++i, column += 16) {
        const int sum = __builtin_popcountll(load_word64(column) ^ code0) +
                        __builtin_popcountll(load_word64(column + 8) ^ code1);
        result[i] += (double)sum;
    }
}

POPCNT_TARGET static void count_32_bytes(const distance_job &job)
{
    const uint8_t *__restrict column = job.matrix;
    double *__restrict result = job.result;
    const size_t n = job.columns;
    const uint64_t code0 = load_word64(job.vector);
    const uint64_t code1 = load_word64(job.vector + 8);
    const uint64_t code2 = load_word64(job.vector + 16);
    const uint64_t code3 = load_word64(job.vector + 24);

    for (size_t i = 0; i < n; ++i, column += 32) {
        const int sum = (__builtin_popcountll(load_word64(column) ^ code0) +
                         __builtin_popcountll(load_word64(column + 8) ^ code1)) +
                        (__builtin_popcountll(load_word64(column + 16) ^ code2) +
                         __builtin_popcountll(load_word64(column + 24) ^ code3));
        result[i] += (double)sum;
    }
}

/* Any other length: 8-byte words, then one 4-byte word if four bytes are
 * left, then at most three bytes through `lookup`.  The split of a code into
 * words and tail depends on M alone, so it is worked out once here and each
 * column runs the same three short steps.  The sum is 64-bit: 8 * M
 * exceeds 32 bits for the longest codes. */
POPCNT_TARGET static void count_any_length(const distance_job &job)
{
    const uint8_t *__restrict vector = job.vector;
    const uint8_t *__restrict column = job.matrix;
    const int32_t *__restrict lookup = job.lookup;
    double *__restrict result = job.result;
    const size_t m = job.code_bytes;
    const size_t word_bytes = m - m % 8;
    const bool has_half_word = m % 8 >= 4;
    const size_t tail_start = word_bytes + (has_half_word ? 4 : 0);

    for (size_t i = 0; i < job.columns; ++i, column += m) {
        int64_t sum = 0;
        for (size_t j = 0; j < word_bytes; j += 8)
            sum += __builtin_popcountll(load_word64(column + j) ^ load_word64(vector + j));
        if (has_half_word)
            sum += __builtin_popcount(load_word32(column + word_bytes) ^
                                      load_word32(vector + word_bytes));
        for (size_t j = tail_start; j < m; ++j)
            sum += lookup[vector[j] ^ column[j]];
        result[i] += (double)sum;
    }
}

/* The kernel for a code length, chosen once per call, outside every loop. */
static distance_kernel choose_kernel(size_t code_bytes)
{
    if (!cpu_has_popcnt())
        return count_by_table;
    switch (code_bytes) {
    case 4: return count_4_bytes;
    case 8: return count_8_bytes;
    case 16: return count_16_bytes;
    case 32: return count_32_bytes;
    default: return count_any_length;
    }
}

/* The host reports counts as size_t; its low 32 bits are the signed count the
 * extension works with, and a negative one counts as none. */
static int32_t host_count(size_t reported)
{
    return (int32_t)(uint32_t)reported;
}

static size_t usable_count(int32_t count)
{
    return count > 0 ? (size_t)count : 0;
}

/* ---- entry point --------------------------------------------------------- */

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    /* Set bits of every byte value; the bytes a word count leaves over, and
     * every byte on a CPU without popcnt, are counted through it. */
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
        mexErrMsgTxt(message_input_count);
    if (nlhs != required_outputs)
        mexErrMsgTxt(message_output_count);

    const mxArray *vector = prhs[0];
    const mxArray *matrix = prhs[1];
    if (!mxIsUint8(matrix))
        mexErrMsgTxt(message_matrix_class);
    if (!mxIsUint8(vector))
        mexErrMsgTxt(message_vector_class);

    /* Rows are compared as the 32-bit counts the codes are read with. */
    const int32_t rows = host_count(mxGetM(matrix));
    const int32_t cols = host_count(mxGetN(matrix));
    if (host_count(mxGetM(vector)) != rows)
        mexErrMsgTxt(message_dimensions);

    const size_t code_bytes = usable_count(rows);
    const size_t columns = usable_count(cols);
    /* Only when some byte is to be read does the vector need a column. */
    if (code_bytes > 0 && columns > 0 && mxGetN(vector) == 0)
        mexErrMsgTxt(message_vector_columns);

    /* A negative count is never handed on: the row is as wide as what is computed. */
    plhs[0] = mxCreateNumericMatrix_700(1, (int)columns, host_class_double, host_real);

    distance_job job;
    job.result = mxGetPr(plhs[0]);
    job.matrix = (const uint8_t *)mxGetPr(matrix);
    job.vector = (const uint8_t *)mxGetPr(vector);
    job.code_bytes = code_bytes;
    job.columns = columns;
    job.lookup = lookup;

    /* With no bytes a code, every distance is the 0 the host filled in. */
    if (code_bytes > 0 && columns > 0)
        choose_kernel(code_bytes)(job);
}
