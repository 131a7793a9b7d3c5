// Codes read as machine words, and the bit counts of their differences:
// the primitives every Hamming-distance kernel of the extensions is made of.
//
// A code of M bytes is compared a 64-bit word at a time.  Its full words sit
// at byte offsets 0, 8, ...; when M is not a multiple of 8 the bytes left
// over are read once more as one last word: for M >= 8 the 8 bytes that end
// at the code's last byte, shifted right past the bytes the full words
// already counted, and for M < 8 the code's bytes put together from loads of
// 4, 2 and 1 bytes.  No load reads past a code's last byte, so the last code
// of a matrix can end at the last byte of a page.  Two codes read alike
// differ in exactly the bits of the XOR of their words.
#ifndef CODE_WORDS_H
#define CODE_WORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#define POPCNT_TARGET __attribute__((target("popcnt")))
#define AVX2_TARGET __attribute__((target("avx2,popcnt")))

// ---- loads ------------------------------------------------------------------------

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

static inline uint16_t load_word16(const uint8_t *bytes)
{
    uint16_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// A code of SMALL bytes (1 to 7) as one word, byte b at bits 8b.  From 5
// bytes on, the 4 bytes ending at the last one are read and shifted right
// past the bytes the first load holds.
template <int SMALL>
static inline uint64_t load_small_code(const uint8_t *bytes)
{
    static_assert(SMALL >= 1 && SMALL <= 7, "a small code has 1 to 7 bytes");
    if constexpr (SMALL == 1)
        return bytes[0];
    else if constexpr (SMALL == 2)
        return load_word16(bytes);
    else if constexpr (SMALL == 3)
        return load_word16(bytes) | uint64_t(bytes[2]) << 16;
    else if constexpr (SMALL == 4)
        return load_word32(bytes);
    else
        return load_word32(bytes) |
               (uint64_t(load_word32(bytes + SMALL - 4) >> (8 * (8 - SMALL))) << 32);
}

// ---- the shape of a code ----------------------------------------------------

// How a code of `bytes` bytes of 8 or more is read: its full words, then,
// when the length is not a multiple of 8, the word at tail_offset shifted
// right by tail_shift bits.
struct code_layout {
    size_t bytes;
    size_t full_words;
    size_t tail_offset;
    unsigned tail_shift;
    bool has_tail;
};

static inline code_layout layout_of(size_t bytes)
{
    code_layout c;
    c.bytes = bytes;
    c.full_words = bytes / 8;
    c.has_tail = bytes >= 8 && bytes % 8 != 0;
    c.tail_offset = bytes >= 8 ? bytes - 8 : 0;
    c.tail_shift = unsigned(8 * (8 - bytes % 8));
    return c;
}

// The last word of a code of 8 bytes or more whose length is not a multiple
// of 8: the bytes past its full words, at bits 0 on.
static inline uint64_t load_tail_word(const uint8_t *code, const code_layout &c)
{
    return load_word64(code + c.tail_offset) >> c.tail_shift;
}

// ---- counting set bits --------------------------------------------------------

// The count of set bits of a word, with the instruction (in a function
// built for it) or with plain arithmetic on a CPU without it: pairs, then
// nibbles, then bytes summed by one multiply.
struct popcnt_bits {
    static inline int count(uint64_t x) { return __builtin_popcountll(x); }
};

struct plain_bits {
    static inline int count(uint64_t x)
    {
        x = x - ((x >> 1) & 0x5555555555555555ULL);
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return int((x * 0x0101010101010101ULL) >> 56);
    }
};

// ---- a code's words by its shape ------------------------------------------------

// A code's words as the kernels templated on its shape read them: FULL full
// words and a tail, or SMALL bytes as one word, known to the compiler; FULL 0
// and SMALL 0 (any length) read nothing, their kernels reading both codes'
// bytes as they go.  A test code loaded so and a training code loaded so
// differ in exactly the bits of their XOR.
template <int FULL, int SMALL, bool TAIL>
static inline void load_code_words(const uint8_t *code, const code_layout &c, uint64_t *words)
{
    if constexpr (SMALL > 0) {
        words[0] = load_small_code<SMALL>(code);
    } else if constexpr (FULL > 0) {
        for (int w = 0; w < FULL; ++w)
            words[w] = load_word64(code + 8 * w);
        if constexpr (TAIL)
            words[FULL] = load_tail_word(code, c);
    }
}

// The distance of a training code to the test code whose words load_code_words
// gave (any length: to the test code's bytes).
template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline int32_t
code_distance(const uint64_t *words, const uint8_t *query, const uint8_t *code, const code_layout &c)
{
    if constexpr (SMALL > 0) {
        return Bits::count(load_small_code<SMALL>(code) ^ words[0]);
    } else if constexpr (FULL > 0) {
        int32_t sum = 0;
        for (int w = 0; w < FULL; ++w)
            sum += Bits::count(load_word64(code + 8 * w) ^ words[w]);
        if constexpr (TAIL)
            sum += Bits::count(load_tail_word(code, c) ^ words[FULL]);
        return sum;
    } else {
        int32_t sum = 0;
        for (size_t w = 0; w < c.full_words; ++w)
            sum += Bits::count(load_word64(code + 8 * w) ^ load_word64(query + 8 * w));
        if (c.has_tail)
            sum += Bits::count(load_tail_word(code, c) ^ load_tail_word(query, c));
        return sum;
    }
}

// ---- AVX2: 32 bytes of codes a step -------------------------------------------

AVX2_TARGET static inline __m256i load_block(const uint8_t *bytes)
{
    __m256i block;
    std::memcpy(&block, bytes, sizeof block);
    return block;
}

// The set bits of each nibble value, a 16-entry table held in a register
// (one shuffle looks up 32 nibbles).
AVX2_TARGET static inline __m256i nibble_count_table()
{
    return _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                            0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
}

// The set-bit count of each of the 32 bytes of x, a nibble at a time.
AVX2_TARGET static inline __m256i byte_popcounts(__m256i x)
{
    const __m256i nibble_counts = nibble_count_table();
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

// The distances of four codes of 8, 16 or 32 bytes (WORDS 1, 2 or 4), one
// per 64-bit lane in column order, from the quarter sums of the WORDS
// blocks that hold them back to back.
template <int WORDS>
AVX2_TARGET static inline __m256i code_lanes(const __m256i *sums)
{
    static_assert(WORDS == 1 || WORDS == 2 || WORDS == 4, "AVX2 steps take 8, 16 or 32 bytes");
    if constexpr (WORDS == 1) {
        return sums[0];
    } else if constexpr (WORDS == 2) {
        // Each block holds two codes, whose halves the unpacks pair up:
        // lanes come out as columns 0, 2, 1, 3, and one permute orders them.
        const __m256i pairs = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[0], sums[1]),
                                               _mm256_unpackhi_epi64(sums[0], sums[1]));
        return _mm256_permute4x64_epi64(pairs, _MM_SHUFFLE(3, 1, 2, 0));
    } else {
        // One block a code: the unpacks add the quarters of codes 0 and 1
        // (and of 2 and 3) pairwise, and the cross-lane permutes the halves.
        const __m256i t01 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[0], sums[1]),
                                             _mm256_unpackhi_epi64(sums[0], sums[1]));
        const __m256i t23 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[2], sums[3]),
                                             _mm256_unpackhi_epi64(sums[2], sums[3]));
        return _mm256_add_epi64(_mm256_permute2x128_si256(t01, t23, 0x20),
                                _mm256_permute2x128_si256(t01, t23, 0x31));
    }
}

// The distances of the four codes at `codes` to the code whose first 32
// bytes (repeated to fill them, for the shorter lengths) are in `code`.
template <int WORDS>
AVX2_TARGET static inline __m256i four_distances(const uint8_t *codes, const __m256i *code)
{
    __m256i sums[WORDS];
    for (int w = 0; w < WORDS; ++w)
        sums[w] = quarter_sums(byte_popcounts(_mm256_xor_si256(load_block(codes + 32 * w), code[0])));
    return code_lanes<WORDS>(sums);
}

// A block's bytes split into their low and high nibbles.  The nibbles of
// a XOR b are those of a XORed with those of b, so a block of codes split
// once serves every test code compared with it: the split is half of the
// counting (three operations of seven a block and test code).
struct nibble_split {
    __m256i low;
    __m256i high;
};

AVX2_TARGET static inline nibble_split split_nibbles(__m256i x)
{
    const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
    return nibble_split{_mm256_and_si256(x, low_nibbles),
                        _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibbles)};
}

// The quarter sums of the set bits of a XOR b, from both split.
AVX2_TARGET static inline __m256i split_quarter_sums(const nibble_split &a, const nibble_split &b)
{
    const __m256i nibble_counts = nibble_count_table();
    const __m256i counts =
        _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, _mm256_xor_si256(a.low, b.low)),
                        _mm256_shuffle_epi8(nibble_counts, _mm256_xor_si256(a.high, b.high)));
    return quarter_sums(counts);
}

// The code of WORDS words that four_distances compares against, repeated
// to fill 32 bytes.
template <int WORDS>
AVX2_TARGET static inline __m256i repeated_code(const uint8_t *code)
{
    uint8_t block[32];
    for (int b = 0; b < 32; b += 8 * WORDS)
        std::memcpy(block + b, code, 8 * WORDS);
    return load_block(block);
}

#endif  // CODE_WORDS_H
