// Where each mask sits in the mask table, and how the table is filled.
#include "mask_table.h"

// Tables with tuples: radius 1 to 3 over at least one bit.
static bool has_tuples(int32_t r, int32_t bits)
{
    return bits >= 1 && r >= 1 && r <= largest_table_radius;
}

int64_t mask_table_count(int32_t r, int32_t bits)
{
    if (!has_tuples(r, bits))
        return 1;
    int64_t tuples = 1;
    for (int32_t i = 0; i < r; ++i)
        tuples *= bits;
    return 1 + tuples;
}

int32_t mask_table_fill(uint64_t *masks, int32_t r, int32_t bits)
{
    int32_t n = 0;
    masks[n++] = 0;
    if (!has_tuples(r, bits))
        return n;
    auto bit = [](int32_t i) { return uint64_t(1) << i; };
    if (r == 1) {
        for (int32_t i = 0; i < bits; ++i)
            masks[n++] = bit(i);
    } else if (r == 2) {
        for (int32_t i = 0; i < bits; ++i)
            for (int32_t j = 0; j < bits; ++j)
                masks[n++] = bit(i) | bit(j);
    } else {
        for (int32_t i = 0; i < bits; ++i)
            for (int32_t j = 0; j < bits; ++j)
                for (int32_t k = 0; k < bits; ++k)
                    masks[n++] = bit(i) | bit(j) | bit(k);
    }
    return n;
}

int32_t mask_positions(uint64_t mask, int32_t r, int32_t bits, int32_t *positions)
{
    if (mask == 0) {
        positions[0] = 0;
        return 1;
    }
    if (!has_tuples(r, bits) || (bits < 64 && (mask >> bits) != 0))
        return 0;
    const int32_t set = __builtin_popcountll(mask);
    if (set > r)
        return 0;
    // The bits of the mask, lowest first.
    int32_t b[3];
    uint64_t rest = mask;
    for (int32_t i = 0; i < set; ++i) {
        b[i] = __builtin_ctzll(rest);
        rest &= rest - 1;
    }
    int32_t n = 0;
    if (r == 1) {
        positions[n++] = single_position(b[0]);
    } else if (r == 2) {
        if (set == 1) {
            positions[n++] = pair_position(bits, b[0], b[0]);
        } else {
            positions[n++] = pair_position(bits, b[0], b[1]);
            positions[n++] = pair_position(bits, b[1], b[0]);
        }
    } else if (set == 1) {
        positions[n++] = triple_position(bits, b[0], b[0], b[0]);
    } else if (set == 2) {
        // Tuples over {a < c}: every order of a, a, c and of a, c, c.
        const int32_t a = b[0], c = b[1];
        positions[n++] = triple_position(bits, a, a, c);
        positions[n++] = triple_position(bits, a, c, a);
        positions[n++] = triple_position(bits, a, c, c);
        positions[n++] = triple_position(bits, c, a, a);
        positions[n++] = triple_position(bits, c, a, c);
        positions[n++] = triple_position(bits, c, c, a);
    } else {
        const int32_t a = b[0], c = b[1], e = b[2];
        positions[n++] = triple_position(bits, a, c, e);
        positions[n++] = triple_position(bits, a, e, c);
        positions[n++] = triple_position(bits, c, a, e);
        positions[n++] = triple_position(bits, c, e, a);
        positions[n++] = triple_position(bits, e, a, c);
        positions[n++] = triple_position(bits, e, c, a);
    }
    return n;
}

// The first entry of {i} at radius 2 is (i, i), of {i < j} it is (i, j): so
// row i holds repeats up to (i, i) and first entries from there on.  At
// radius 3 the first entry of {a} is (a, a, a), of {a < b} (a, a, b), of
// {a < b < c} (a, b, c): the runs are (a, a, a...) and (a, b, b + 1...).
int32_t mask_table_runs(int32_t r, int32_t bits, int32_t (*runs)[2])
{
    int32_t n = 0;
    auto add = [&](int32_t first, int32_t last) {
        if (first < last) {
            runs[n][0] = first;
            runs[n][1] = last;
            ++n;
        }
    };
    if (!has_tuples(r, bits) || r == 1) {
        add(0, int32_t(mask_table_count(r, bits)));
        return n;
    }
    add(0, 1);
    for (int32_t a = 0; a < bits; ++a) {
        if (r == 2) {
            add(pair_position(bits, a, a), pair_position(bits, a, 0) + bits);
            continue;
        }
        add(triple_position(bits, a, a, a), triple_position(bits, a, a, 0) + bits);
        for (int32_t b = a + 1; b < bits; ++b)
            add(triple_position(bits, a, b, b + 1), triple_position(bits, a, b, 0) + bits);
    }
    return n;
}
