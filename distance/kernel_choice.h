// Choosing a kernel: the one home of every extension that counts Hamming
// distances with kernels of several kinds.  An extension keeps a kernel
// table, kinds by shapes, of its own kernel type; this file says which of
// its kernels a call uses.
//
//   kernel_kind   what a kernel counts with: kernel_table, kernel_popcnt,
//                 kernel_avx2 (kernel_kinds of them).
//   shape         the column of a kernel table: the code lengths that one
//                 kernel of each kind serves.  word_shape_of(bytes) gives the
//                 shapes of kernels templated on a code's words (word_shapes
//                 of them); a table whose kernels tell fewer lengths apart
//                 numbers its own shapes, below most_shapes.
//   kernels_present(table, shape, has_kernel)
//                 which kinds have a kernel in the table for the shape.
//   shape_choice  what the trial of one shape found; a kernel_choices
//                 record, zero-initialised at file scope in the extension,
//                 holds one for each shape for the life of the library.
//   time_shape(&choices, shape, has_kernel, run, context, units)
//                 the trial: run(context, kind) does `units` units of the
//                 call's own work (columns, pairs) with each usable kind, and
//                 the fastest is kept with each kind's time a unit.  The
//                 extension decides when a call has enough work to time
//                 (trial_codes helps to size it) and runs it once a shape.
//   chosen_kind(choices, shape, has_kernel)
//                 the kind a call of the shape uses: the trial's, or before
//                 the trial the highest usable kind.
//   chosen_ns_per_unit(choices, shape)
//                 the kept kind's time a unit, 0 before the trial, for
//                 weighing a call's work against its threads' start cost.
//   kernel_report(choices, shape, ns_per_unit)
//                 for a bench build's report: the kind's name, or "untimed".
//
// A test or bench build defines FORCE_KERNEL=kernel_avx2 (say) to count with
// that kind alone wherever the CPU and the shape allow it, so that each kind
// can be checked and timed on its own; CPU_WITHOUT_POPCNT and
// CPU_WITHOUT_AVX2 build the library as it runs on a CPU without the popcnt
// instruction or without AVX2, so that the lower kinds' kernels can be
// exercised as the only ones a CPU has.
//
// Which kind wins belongs to the CPU, not to the code: AVX2 beat the scalar
// popcount kernels at every code length on the CPUs the kernels were written
// on (AMD family 19h), but on CPUs whose vector units split a 256-bit
// operation in two (AMD family 17h) the scalar ones were reported faster.
// So the kinds a CPU can run are timed on a call's own data, once per load.
#ifndef KERNEL_CHOICE_H
#define KERNEL_CHOICE_H

#include <cstddef>

// ---- constants --------------------------------------------------------------

// A CPU that can run one kind can run those before it, so the highest kind
// it can run says all it can.
enum kernel_kind { kernel_table = 0, kernel_popcnt = 1, kernel_avx2 = 2, kernel_kinds = 3 };

// Word shapes: codes of 1 to 7 bytes as one assembled word (shape = bytes);
// 8 to 71 bytes as 1 to 8 full words and maybe a tail word, each with a
// kernel of its own whose loops the compiler unrolls; no bytes, and any
// longer length, by one kernel that loops over the words (word_shape_any).
enum {
    word_shape_any = 0,
    word_shape_small_first = 1,   // 1 to 7 bytes
    word_shape_words_first = 8,   // full words w (1 to 8), tail t: 8 + 2 (w - 1) + t
    word_shapes = 24
};
constexpr int most_shape_words = 8;
constexpr int most_shapes = word_shapes;

// A trial reads at most trial_most_codes codes of at most trial_code_bytes
// together: 4096 codes of 32 bytes take 128 KiB, which stays in a core's L2
// cache, so the trial compares counting rather than memory, in well under a
// millisecond once per load.
constexpr size_t trial_most_codes = 4096;
constexpr size_t trial_code_bytes = 32 * trial_most_codes;

// One thread's least time a byte that streams to or from memory, beside the
// trial's in-cache times (bench/RESULTS.md, "bitgap's thresholds").
constexpr double streaming_ns_per_byte = 0.13;

// The kind a build is forced to, or -1.
#if defined(FORCE_KERNEL)
constexpr int forced_kind = FORCE_KERNEL;
#else
constexpr int forced_kind = -1;
#endif

// ---- the record -------------------------------------------------------------

// What the trial of one shape found: whether it ran, the kind kept and each
// kind's best time a unit of work (0 for a kind not timed).
struct shape_choice {
    bool timed;
    int kind;
    double ns_per_unit[kernel_kinds];
};

// One kernel table's choices, a shape each.
struct kernel_choices {
    shape_choice shapes[most_shapes];
};

// One run of the trial's work with a kind of kernel.
using trial_run = void (*)(void *context, int kind);

// ---- operations -------------------------------------------------------------

// Shared by the sources of one library only: never exported, whatever the
// build's version script.
#pragma GCC visibility push(hidden)

// The word shape of a code of `bytes` bytes.
int word_shape_of(size_t bytes);

// A table row of kernels templated on a code's words, one a word shape in
// the order word_shape_of numbers them: KERNEL<FULL, SMALL, TAIL> for any
// length (0, 0), 1 to 7 bytes, then 1 to most_shape_words full words
// without and with a tail.
#define EACH_WORD_SHAPE(KERNEL)                                                                \
    {                                                                                          \
        KERNEL<0, 0, false>, KERNEL<0, 1, false>, KERNEL<0, 2, false>, KERNEL<0, 3, false>,    \
            KERNEL<0, 4, false>, KERNEL<0, 5, false>, KERNEL<0, 6, false>,                     \
            KERNEL<0, 7, false>, KERNEL<1, 0, false>, KERNEL<1, 0, true>,                      \
            KERNEL<2, 0, false>, KERNEL<2, 0, true>, KERNEL<3, 0, false>, KERNEL<3, 0, true>,  \
            KERNEL<4, 0, false>, KERNEL<4, 0, true>, KERNEL<5, 0, false>, KERNEL<5, 0, true>,  \
            KERNEL<6, 0, false>, KERNEL<6, 0, true>, KERNEL<7, 0, false>, KERNEL<7, 0, true>,  \
            KERNEL<8, 0, false>, KERNEL<8, 0, true>                                            \
    }

// The highest kind the CPU can run (the OS saving the vector registers, for
// AVX2), asked once per load.
int cpu_kernel_level();

// Which kinds have a kernel for the shape in a table of any kernel type.
template <typename Kernel, int SHAPES>
inline void kernels_present(const Kernel (&table)[kernel_kinds][SHAPES], int shape,
                            bool has_kernel[kernel_kinds])
{
    static_assert(SHAPES <= most_shapes, "a kernel table has at most most_shapes shapes");
    for (int kind = 0; kind < kernel_kinds; ++kind)
        has_kernel[kind] = table[kind][shape] != nullptr;
}

// The kinds that may count a shape: those the CPU can run that have a
// kernel for it; in a forced build the forced kind alone where the CPU and
// the shape allow it, all of them elsewhere.
void usable_kinds(const bool has_kernel[kernel_kinds], bool usable[kernel_kinds]);

// The codes a trial reads of codes of `bytes` bytes: trial_most_codes, or
// fewer for codes longer than 32 bytes, at least one.
size_t trial_codes(size_t bytes);

void time_shape(kernel_choices *choices, int shape, const bool has_kernel[kernel_kinds],
                trial_run run, void *context, double units);
int chosen_kind(const kernel_choices &choices, int shape, const bool has_kernel[kernel_kinds]);
double chosen_ns_per_unit(const kernel_choices &choices, int shape);
const char *kernel_report(const kernel_choices &choices, int shape,
                          double ns_per_unit[kernel_kinds]);

#pragma GCC visibility pop

#endif  // KERNEL_CHOICE_H
