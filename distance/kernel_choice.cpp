// The CPU's kinds, the trial and the kept choice of each shape: see
// kernel_choice.h.
#include "kernel_choice.h"

#include <cstdint>

#include <cpuid.h>

#include "clock.h"

// ---- constants ----------------------------------------------------------------

// Each kind runs this many times in turn, and its best time counts: a slow
// moment of the machine then falls on all the kinds alike.
constexpr int trial_rounds = 5;

// The names a bench build's report gives the kinds, and a shape not timed.
static const char *const kind_names[kernel_kinds] = {"table", "popcnt", "avx2"};
static const char *const untimed_name = "untimed";

// ---- file-scope state -------------------------------------------------------

// The highest kernel kind the CPU can run.  The answer cannot change while
// the library is loaded, so cpuid is asked once, on the first call that
// needs it, and the answer kept for the later calls.
static int cpu_level = -1;

// ---- asking the CPU -----------------------------------------------------------

#if !defined(CPU_WITHOUT_POPCNT) && !defined(CPU_WITHOUT_AVX2)
// The register state the OS saves on a switch (XCR0); AVX needs the SSE and
// AVX halves, bits 1 and 2.
static uint64_t saved_register_state(void)
{
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t(high) << 32) | low;
}
#endif

int cpu_kernel_level()
{
    if (cpu_level < 0) {
        int level = kernel_table;
#if !defined(CPU_WITHOUT_POPCNT)
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_POPCNT)) {
            level = kernel_popcnt;
#if !defined(CPU_WITHOUT_AVX2)
            const bool os_saves_avx = (ecx & bit_OSXSAVE) && (ecx & bit_AVX) &&
                                      (saved_register_state() & 6) == 6;
            unsigned int ebx7 = 0;
            if (os_saves_avx && __get_cpuid_count(7, 0, &eax, &ebx7, &ecx, &edx) &&
                (ebx7 & bit_AVX2))
                level = kernel_avx2;
#endif
        }
#endif
        cpu_level = level;
    }
    return cpu_level;
}

// ---- shapes and kinds -----------------------------------------------------------

int word_shape_of(size_t bytes)
{
    if (bytes < 8)
        return bytes == 0 ? word_shape_any : int(bytes);
    const size_t words = bytes / 8;
    if (words > size_t(most_shape_words))
        return word_shape_any;
    return word_shape_words_first + 2 * int(words - 1) + (bytes % 8 ? 1 : 0);
}

void usable_kinds(const bool has_kernel[kernel_kinds], bool usable[kernel_kinds])
{
    const int level = cpu_kernel_level();
    const bool forcing = forced_kind >= 0 && forced_kind <= level && has_kernel[forced_kind];
    for (int kind = 0; kind < kernel_kinds; ++kind)
        usable[kind] = kind <= level && has_kernel[kind] && (!forcing || kind == forced_kind);
}

// Before a shape is timed: the highest usable kind, the one the kernels'
// authors measured fastest; the table kind when none is.
static int highest_kind(const bool usable[kernel_kinds])
{
    int kind = kernel_kinds - 1;
    while (kind > kernel_table && !usable[kind])
        --kind;
    return kind;
}

size_t trial_codes(size_t bytes)
{
    const size_t fit = trial_code_bytes / bytes;
    return fit > trial_most_codes ? trial_most_codes : fit > 0 ? fit : 1;
}

// ---- the trial ------------------------------------------------------------------

// Times run for every kind that usable marks, trial_rounds times in turn,
// after one untimed run of the highest usable kind, which takes any fresh
// pages and brings the data into cache so that no kind pays for that alone.
// best_ns gets each kind's best time (0 for a kind not usable); the result
// is the fastest kind, or -1 when none is usable.
static int time_kinds(const bool usable[kernel_kinds], trial_run run, void *context,
                      double best_ns[kernel_kinds])
{
    int highest = -1;
    for (int kind = 0; kind < kernel_kinds; ++kind) {
        best_ns[kind] = 0;
        if (usable[kind])
            highest = kind;
    }
    if (highest < 0)
        return -1;
    run(context, highest);
    for (int round = 0; round < trial_rounds; ++round) {
        for (int kind = 0; kind < kernel_kinds; ++kind) {
            if (!usable[kind])
                continue;
            const double start = monotonic_ns();
            run(context, kind);
            const double took = monotonic_ns() - start;
            if (round == 0 || took < best_ns[kind])
                best_ns[kind] = took;
        }
    }
    int fastest = -1;
    for (int kind = 0; kind < kernel_kinds; ++kind)
        if (usable[kind] && (fastest < 0 || best_ns[kind] < best_ns[fastest]))
            fastest = kind;
    return fastest;
}

void time_shape(kernel_choices *choices, int shape, const bool has_kernel[kernel_kinds],
                trial_run run, void *context, double units)
{
    bool usable[kernel_kinds];
    usable_kinds(has_kernel, usable);
    shape_choice found = {false, -1, {0, 0, 0}};
    found.kind = time_kinds(usable, run, context, found.ns_per_unit);
    found.timed = found.kind >= 0;
    for (int kind = 0; kind < kernel_kinds; ++kind)
        found.ns_per_unit[kind] /= units;
    choices->shapes[shape] = found;
}

int chosen_kind(const kernel_choices &choices, int shape, const bool has_kernel[kernel_kinds])
{
    if (choices.shapes[shape].timed)
        return choices.shapes[shape].kind;
    bool usable[kernel_kinds];
    usable_kinds(has_kernel, usable);
    return highest_kind(usable);
}

double chosen_ns_per_unit(const kernel_choices &choices, int shape)
{
    const shape_choice &c = choices.shapes[shape];
    return c.timed ? c.ns_per_unit[c.kind] : 0;
}

const char *kernel_report(const kernel_choices &choices, int shape,
                          double ns_per_unit[kernel_kinds])
{
    const shape_choice &c = choices.shapes[shape];
    for (int kind = 0; kind < kernel_kinds; ++kind)
        ns_per_unit[kind] = c.ns_per_unit[kind];
    return c.timed ? kind_names[c.kind] : untimed_name;
}
