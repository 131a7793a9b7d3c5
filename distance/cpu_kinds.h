// What the running CPU can count set bits with, asked once per load, and the
// trial that finds which kind of kernel counts a code length fastest on it.
// Every extension that measures Hamming distances builds from this one copy.
//
// Which kind wins belongs to the CPU, not to the code: AVX2 beat the scalar
// popcount kernels at every code length on the CPUs the kernels were written
// on (AMD family 19h), but on CPUs whose vector units split a 256-bit
// operation in two (AMD family 17h) the scalar ones were reported faster.
// So the kinds a CPU can run are timed on a call's own data, once per load.
//
// CPU_WITHOUT_POPCNT builds the library as it runs on a CPU without the
// instruction, and CPU_WITHOUT_AVX2 as on one without AVX2, so that the
// kernels of the lower kinds can be exercised as the only ones a CPU has.
#ifndef CPU_KINDS_H
#define CPU_KINDS_H

#include <cstdint>

#include <cpuid.h>

#include "clock.h"
#include "kernel_kinds.h"

// ---- constants ----------------------------------------------------------------


// ---- file-scope state -------------------------------------------------------

// The highest kernel kind the CPU can run (the OS saving the vector
// registers, for AVX2).  The answer cannot change while the library is
// loaded, so cpuid is asked once, on the first call that needs it, and the
// answer kept for the later calls.
static int cpu_level = -1;

// ---- asking the CPU -----------------------------------------------------------

#if !defined(CPU_WITHOUT_POPCNT) && !defined(CPU_WITHOUT_AVX2)
// The register state the OS saves on a switch (XCR0); AVX needs the SSE and
// AVX halves, bits 1 and 2.
static inline uint64_t saved_register_state(void)
{
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t(high) << 32) | low;
}
#endif

static inline int cpu_kernel_level(void)
{
    if (cpu_level < 0) {
        cpu_level = kernel_table;
#if !defined(CPU_WITHOUT_POPCNT)
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_POPCNT)) {
            cpu_level = kernel_popcnt;
#if !defined(CPU_WITHOUT_AVX2)
            const bool os_saves_avx = (ecx & bit_OSXSAVE) && (ecx & bit_AVX) &&
                                      (saved_register_state() & 6) == 6;
            unsigned int ebx7 = 0;
            if (os_saves_avx && __get_cpuid_count(7, 0, &eax, &ebx7, &ecx, &edx) &&
                (ebx7 & bit_AVX2))
                cpu_level = kernel_avx2;
#endif
        }
#endif
    }
    return cpu_level;
}

// ---- the kinds a code length may use -----------------------------------------

// The kinds that may count a code length: those the CPU can run that have a
// kernel for it (has_kernel).  A test or bench build forced to one kind
// (forced, -1 for none) uses that kind alone wherever the CPU and the
// length allow it, and counts as an unforced one would elsewhere.
static inline void usable_kinds(const bool has_kernel[kernel_kinds], int forced,
                                bool usable[kernel_kinds])
{
    const int level = cpu_kernel_level();
    const bool forcing = forced >= 0 && forced <= level && has_kernel[forced];
    for (int kind = 0; kind < kernel_kinds; ++kind)
        usable[kind] = kind <= level && has_kernel[kind] && (!forcing || kind == forced);
}

// Before a code length is timed: the highest usable kind, the one the
// kernels' authors measured fastest; the table kind when none is.
static inline int highest_kind(const bool usable[kernel_kinds])
{
    int kind = kernel_kinds - 1;
    while (kind > kernel_table && !usable[kind])
        --kind;
    return kind;
}

// ---- the trial ------------------------------------------------------------------

// Times run for every kind that usable marks, trial_rounds times in turn,
// after one untimed run of the highest usable kind, which takes any fresh
// pages and brings the data into cache so that no kind pays for that alone.
// best_ns gets each kind's best time (0 for a kind not usable); the result
// is the fastest kind, or -1 when none is usable.
static inline int time_kinds(const bool usable[kernel_kinds], trial_run run, void *context,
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

#endif  // CPU_KINDS_H
