// The kernel choice's operations (kernel_choice.h).  This is the one source
// of an extension that includes cpu_kinds.h, so the CPU's answer is held
// once per library.
#include "kernel_choice.h"

#include "cpu_kinds.h"

void usable_kernel_kinds(const bool has_kernel[kernel_kinds], bool usable[kernel_kinds])
{
    usable_kinds(has_kernel, forced_kernel_kind, usable);
}

int choose_kernel(kernel_choices *choices, int shape, const kernel_request &request)
{
    bool usable[kernel_kinds];
    usable_kernel_kinds(request.has_kernel, usable);
    kind_choice &choice = choices->shapes[shape];
    if (!choice.timed && request.worth_a_trial && request.run != nullptr) {
        double best_ns[kernel_kinds];
        const int kind = time_kinds(usable, request.run, request.context, best_ns);
        if (kind >= 0)
            choice = kind_choice{true, kind,
                                 best_ns[kind] / (request.pairs_a_run > 0 ? request.pairs_a_run : 1)};
    }
    return choice.timed ? choice.kind : highest_kind(usable);
}

const char *kernel_kind_name(int kind)
{
    static const char *const names[kernel_kinds] = {"table", "popcnt", "avx2"};
    return kind >= 0 && kind < kernel_kinds ? names[kind] : "none";
}

const char *kernel_report(const kernel_choices &choices, size_t bytes, double *ns_per_pair)
{
    const kind_choice &c = choices.shapes[shape_of(bytes)];
    *ns_per_pair = c.ns_per_pair;
    return c.timed ? kernel_kind_name(c.kind) : "untimed";
}
