// Relevance, in the three forms a call gives it.
//
// Class labels are compared as doubles, read in place when they are
// doubles, else a block of training labels converted once for every test
// code of a tile: every class converts
// exactly up to 2^53, and a double compares as fast as a small integer, so
// no table of distinct labels (as large as the codes) is needed.
// Memberships become bit sets of L bits a code, so a pair is a few ANDs;
// every training code's are made once a call where they fit the scratch
// (else a block's once for every test code of a tile), since reading L
// numbers a code weighs far more than the ANDs.  A relevance matrix
// is read in place, a block of rows of one column at a time: a full one
// element by element, a sparse one from its first stored row in the block
// (found by bisection), in the order the passes need.
#include "relevance.h"

#include <algorithm>
#include <cstring>

#include "mex_host.h"

// ---- reading any class ---------------------------------------------------------------

// f(pointer of the class's type) for the class of h.
template <typename F>
static void with_typed(int class_id, const void *data, F &&f)
{
    switch (class_id) {
    case host_class_double: f(static_cast<const double *>(data)); break;
    case host_class_single: f(static_cast<const float *>(data)); break;
    case host_class_int8: f(static_cast<const int8_t *>(data)); break;
    case host_class_uint8: f(static_cast<const uint8_t *>(data)); break;
    case host_class_int16: f(static_cast<const int16_t *>(data)); break;
    case host_class_uint16: f(static_cast<const uint16_t *>(data)); break;
    case host_class_int32: f(static_cast<const int32_t *>(data)); break;
    case host_class_uint32: f(static_cast<const uint32_t *>(data)); break;
    case host_class_int64: f(static_cast<const int64_t *>(data)); break;
    case host_class_uint64: f(static_cast<const uint64_t *>(data)); break;
    default: f(static_cast<const uint8_t *>(data)); break;  // logical: a byte each
    }
}

// Labels first .. first + count - 1 of a class vector, as doubles.
static void labels_as_doubles(const host_numbers &labels, int64_t first, int64_t count, double *out)
{
    with_typed(labels.class_id, labels.data, [&](auto *values) {
        for (int64_t j = 0; j < count; ++j)
            out[j] = double(values[first + j]);
    });
}

// Columns first .. first + count - 1 of memberships as bit sets, words each.
static void columns_as_bits(const host_numbers &labels, int64_t first, int64_t count,
                            int64_t words, uint64_t *out)
{
    const int64_t rows = labels.rows;
    // With no branch on a label: a code has few of its labels, at no
    // pattern a predictor could learn.
    with_typed(labels.class_id, labels.data, [&](auto *values) {
        for (int64_t j = 0; j < count; ++j) {
            const auto *column = values + (first + j) * rows;
            uint64_t *bits = out + j * words;
            for (int64_t w = 0; w < words; ++w) {
                const int64_t end = std::min(rows, 64 * (w + 1));
                uint64_t word = 0;
                for (int64_t l = 64 * w; l < end; ++l)
                    word |= uint64_t(column[l] != 0) << (l % 64);
                bits[w] = word;
            }
        }
    });
}

// ---- the operations -------------------------------------------------------------------

int64_t label_words_of(int64_t label_rows)
{
    return (label_rows + 63) / 64;
}

void prepare_test_codes(const eval_plan &plan, int64_t first, int64_t count,
                        relevance_scratch *scratch)
{
    if (plan.in.form == form_classes)
        labels_as_doubles(plan.in.test_labels, first, count, scratch->test_labels);
    else if (plan.in.form == form_memberships)
        columns_as_bits(plan.in.test_labels, first, count, plan.label_words, scratch->test_bits);
}

void prepare_train_block(const eval_plan &plan, int64_t first, int64_t columns,
                         relevance_scratch *scratch)
{
    const host_numbers &labels = plan.in.train_labels;
    if (plan.in.form == form_classes && labels.class_id == host_class_double) {
        scratch->block_labels = static_cast<const double *>(labels.data) + first;
    } else if (plan.in.form == form_classes) {
        labels_as_doubles(labels, first, columns, scratch->train_labels);
        scratch->block_labels = scratch->train_labels;
    } else if (plan.in.form == form_memberships && plan.train_bits != nullptr) {
        scratch->block_bits = plan.train_bits + first * plan.label_words;
    } else if (plan.in.form == form_memberships) {
        columns_as_bits(plan.in.train_labels, first, columns, plan.label_words,
                        scratch->train_bits);
        scratch->block_bits = scratch->train_bits;
    }
}

void pack_train_bits(const eval_plan &plan, int64_t first, int64_t count, uint64_t *bits)
{
    columns_as_bits(plan.in.train_labels, first, count, plan.label_words,
                    bits + first * plan.label_words);
}

// Row first + j of a sparse matrix's column q, for the rows of the block.
static void sparse_block(const host_numbers &m, int64_t q, int64_t first, int64_t columns,
                         uint8_t *relevant)
{
    std::memset(relevant, 0, size_t(columns));
    const size_t *rows = m.row_index;
    const size_t *begin = rows + m.column_start[q];
    const size_t *end = rows + m.column_start[q + 1];
    const size_t *p = std::lower_bound(begin, end, size_t(first));
    const size_t last = size_t(first + columns);
    with_typed(m.class_id, m.data, [&](auto *values) {
        for (; p < end && *p < last; ++p)
            relevant[*p - size_t(first)] = values[p - rows] != 0;
    });
}

void relevance_of_block(const eval_plan &plan, const relevance_scratch &scratch, int64_t slot,
                        int64_t q, int64_t first, int64_t columns, uint8_t *relevant)
{
    if (plan.in.form == form_classes) {
        const double label = scratch.test_labels[slot];
        const double *labels = scratch.block_labels;
        for (int64_t j = 0; j < columns; ++j)
            relevant[j] = labels[j] == label;
    } else if (plan.in.form == form_memberships) {
        const int64_t words = plan.label_words;
        const uint64_t *mine = scratch.test_bits + slot * words;
        const uint64_t *bits = scratch.block_bits;
        if (words == 1) {
            const uint64_t m = mine[0];
            for (int64_t j = 0; j < columns; ++j)
                relevant[j] = (bits[j] & m) != 0;
        } else {
            for (int64_t j = 0; j < columns; ++j) {
                uint64_t shared = 0;
                for (int64_t w = 0; w < words; ++w)
                    shared |= bits[j * words + w] & mine[w];
                relevant[j] = shared != 0;
            }
        }
    } else if (plan.in.relevant.sparse) {
        sparse_block(plan.in.relevant, q, first, columns, relevant);
    } else {
        const host_numbers &m = plan.in.relevant;
        with_typed(m.class_id, m.data, [&](auto *values) {
            const auto *column = values + q * m.rows + first;
            for (int64_t j = 0; j < columns; ++j)
                relevant[j] = column[j] != 0;
        });
    }
}
