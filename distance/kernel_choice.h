// Choosing a distance kernel, in one place for every extension: the shape
// of a code (which kernel reads a length), the kinds that the CPU and a
// shape allow, the timed trial, the choice kept per shape, forcing a kind
// in a test build, and the report a bench build prints.
//
// An extension keeps its own kernel_choices (file-scope state of its own
// source: what it times belongs to its kernels) and asks choose_kernel once
// a call, outside every loop.  The CPU is asked once per load, in
// kernel_choice.cpp, the one source that holds that answer.
//
// FORCE_KERNEL_KIND (kernel_table, kernel_popcnt or kernel_avx2) builds an
// extension that uses that kind alone wherever the CPU and the shape allow
// it, so that each kind's kernels meet the tests' reference.
#ifndef KERNEL_CHOICE_H
#define KERNEL_CHOICE_H

#include <cstddef>

#include "kernel_kinds.h"

// ---- the shape of a code --------------------------------------------------------

// How a code length is read: codes of 1 to 7 bytes as one assembled word;
// 8 to 71 bytes as 1 to 8 full words and maybe a tail word, each with a
// kernel of its own, whose loops the compiler unrolls; any other length
// (0, or 72 bytes on) by one kernel that loops over the words.
enum {
    shape_any = 0,
    shape_small_first = 1,   // 1 to 7 bytes: shape = bytes
    shape_words_first = 8,   // full words w (1 to 8), tail t: 8 + 2 (w - 1) + t
    shape_count = 24
};
constexpr int most_shape_words = 8;

static inline int shape_of(size_t bytes)
{
    if (bytes < 8)
        return bytes == 0 ? shape_any : int(bytes);
    const size_t words = bytes / 8;
    if (words > size_t(most_shape_words))
        return shape_any;
    return shape_words_first + 2 * int(words - 1) + (bytes % 8 ? 1 : 0);
}

// ---- the choice ---------------------------------------------------------------------

#if defined(FORCE_KERNEL_KIND)
constexpr int forced_kernel_kind = FORCE_KERNEL_KIND;
#else
constexpr int forced_kernel_kind = -1;
#endif

// What the trial found for one shape: whether it has been timed, the kind
// kept and its nanoseconds a pair of codes (test code and training code).
struct kind_choice {
    bool timed;
    int kind;
    double ns_per_pair;
};

// An extension's choices, one a shape, all untimed at load.
struct kernel_choices {
    kind_choice shapes[shape_count];
};

// What a call tells the choice: which kinds have a kernel for its shape,
// and, when the call has enough pairs to pay for a trial (worth_a_trial),
// one run of the trial's work with a kind (run, on context) and the pairs
// that one run compares.
struct kernel_request {
    bool has_kernel[kernel_kinds];
    bool worth_a_trial;
    trial_run run;
    void *context;
    double pairs_a_run;
};

// The kinds that the CPU, the shape's kernels and the forced kind allow.
void usable_kernel_kinds(const bool has_kernel[kernel_kinds], bool usable[kernel_kinds]);

// The kind for a call of this shape: the one its trial kept, the trial
// being run now (and kept in choices) if the shape is untimed and the call
// is worth one; the highest usable kind while no trial has run.
int choose_kernel(kernel_choices *choices, int shape, const kernel_request &request);

// "table", "popcnt" or "avx2".
const char *kernel_kind_name(int kind);

// For a bench build's report: the kind a code length's shape keeps
// ("untimed" before its trial) and its nanoseconds a pair.
const char *kernel_report(const kernel_choices &choices, size_t bytes, double *ns_per_pair);

#endif  // KERNEL_CHOICE_H
