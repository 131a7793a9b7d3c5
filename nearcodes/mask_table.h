// The mask table: the xor vectors that turn a radius search into exact
// look-ups.  Entry 0 is the zero mask; then, for radius r of 1 to 3, every
// ordered r-tuple of bit numbers below `bits`, the first number outermost,
// as the mask of those bits, repeats kept.  Every other radius, and codes of
// no bits, give the zero mask alone.  The order is the order in which a
// query lists its matches, so everything that depends on where a mask sits
// in the table asks this file.
#ifndef MASK_TABLE_H
#define MASK_TABLE_H

#include <cstdint>

// Radii above this get the zero mask alone.
constexpr int32_t largest_table_radius = 3;
// A mask of two or three bits sits at six places of a radius-3 table.
constexpr int32_t most_mask_positions = 6;
// Runs of first entries (see mask_table_runs) of the largest table, 64
// bits at radius 3: the zero mask, one run per bit a and one per pair a < b.
constexpr int32_t most_mask_table_runs = 1 + 64 + 64 * 63 / 2;

// Entries of the table for radius r over bits code bits.
int64_t mask_table_count(int32_t r, int32_t bits);

// Writes the table into masks (room for mask_table_count entries); returns
// the count.
int32_t mask_table_fill(uint64_t *masks, int32_t r, int32_t bits);

// The entry of the tuple (i), (i, j) or (i, j, k) in a table over bits.
inline int32_t single_position(int32_t i)
{
    return 1 + i;
}
inline int32_t pair_position(int32_t bits, int32_t i, int32_t j)
{
    return 1 + i * bits + j;
}
inline int32_t triple_position(int32_t bits, int32_t i, int32_t j, int32_t k)
{
    return 1 + (i * bits + j) * bits + k;
}

// Every entry of the table that holds mask, in increasing order, into
// positions (room for most_mask_positions); returns how many, 0 when the
// table does not hold it.  The first is where a walk meets the mask first,
// the others are its repeats.
int32_t mask_positions(uint64_t mask, int32_t r, int32_t bits, int32_t *positions);

// The table cut into runs [first, last) of consecutive first entries (an
// entry whose mask no earlier entry holds); every entry between two runs, or
// after the last, is a repeat.  Writes at most most_mask_table_runs pairs
// into runs; returns how many.
int32_t mask_table_runs(int32_t r, int32_t bits, int32_t (*runs)[2]);

#endif  // MASK_TABLE_H
