// The kinds of distance kernel and the shape of the trial that times them:
// plain names, no state, so that any source may include them.
#ifndef KERNEL_KINDS_H
#define KERNEL_KINDS_H

// What a kernel counts with: plain instructions alone (a byte table or bit
// arithmetic), the population count instruction, or AVX2 as well.  A CPU
// that can run one can run those before it, so the highest kind it can run
// says all it can.
enum kernel_kind { kernel_table = 0, kernel_popcnt = 1, kernel_avx2 = 2, kernel_kinds = 3 };

// Each kind runs this many times in turn, and its best time counts: a slow
// moment of the machine then falls on all the kinds alike.
constexpr int trial_rounds = 5;

// One run of the trial's work with a kind of kernel.
using trial_run = void (*)(void *context, int kind);

#endif  // KERNEL_KINDS_H
