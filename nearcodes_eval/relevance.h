// Which training codes are relevant to a test code, a block of training
// codes at a time, for each form the call may give.
#ifndef EVAL_RELEVANCE_H
#define EVAL_RELEVANCE_H

#include "eval_call.h"

// 64-bit words of a membership bit set of L bits.
int64_t label_words_of(int64_t label_rows);

// The test codes first .. first + count - 1 of a tile: their class labels or
// membership bit sets into the scratch's test side, in tile order.
void prepare_test_codes(const eval_plan &plan, int64_t first, int64_t count,
                        relevance_scratch *scratch);

// The training codes first .. first + columns - 1 of a block: their labels
// or bit sets into the scratch's training side, once for every test code.
void prepare_train_block(const eval_plan &plan, int64_t first, int64_t columns,
                         relevance_scratch *scratch);

// The bit sets of training codes first .. first + count - 1 into their
// places in bits (N x label_words), for packing them all once a call.
void pack_train_bits(const eval_plan &plan, int64_t first, int64_t count, uint64_t *bits);

// relevant[j]: 1 when training code first + j is relevant to test code q,
// the tile's slot-th, else 0; after both preparations.
void relevance_of_block(const eval_plan &plan, const relevance_scratch &scratch, int64_t slot,
                        int64_t q, int64_t first, int64_t columns, uint8_t *relevant);

#endif  // EVAL_RELEVANCE_H
