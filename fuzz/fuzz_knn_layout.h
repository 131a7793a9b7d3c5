// The bytes of a nearcodes_knn fuzz input beyond the layout every target
// shares (fuzz_common.h): the call byte before each call, and the value
// byte after a k or radius that is a real 1 x 1 double.  make_seeds.cpp
// writes them, fuzz_nearcodes_knn.cpp reads them.
#ifndef FUZZ_KNN_LAYOUT_H
#define FUZZ_KNN_LAYOUT_H

#include <cstdint>

namespace fuzz {

// Call byte: its low two bits the thread count, NEARCODES_THREADS unset or
// one of these.
const char *const knn_thread_settings[4] = {nullptr, "1", "2", "4"};

// Value byte: below knn_value_first the value read stays; from there on,
// modulo knn_value_choices, one of these, by the call's own codes (M the
// test codes' rows, N the training codes' columns).
const uint8_t knn_value_first = 128;
enum knn_value_choice {
    v_zero, v_one, v_two, v_three, v_n_less, v_n, v_n_more, v_n_plus_5, v_eighth, v_eighth_less,
    v_eighth_more, v_bits, v_bits_less, v_bits_more, v_int32_most, v_int32_past, v_minus_zero,
    v_half, v_inf, v_nan, v_minus_one, v_huge, v_int32_most_half, v_minus_inf, knn_value_choices
};

}  // namespace fuzz

#endif  // FUZZ_KNN_LAYOUT_H
