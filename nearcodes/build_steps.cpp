// The clock of a benchmark build (BUILD_STEP_TIMES): seconds per step of the
// last build, which the benchmark reads through nearcodes_build_steps.  In
// every other build this file is empty.
#include "build_steps.h"

#if defined(BUILD_STEP_TIMES)

#include "clock.h"

static const char *const step_names[num_build_steps] = {
    "allocate",     "touch",     "insert",       "plan",         "column lists",
    "list keys",    "sort table 0", "sort table 1", "sort table 2",
};

// The last build's figures, read by the benchmark after the call returns.
static double step_seconds[num_build_steps];
static double last_mark;
static const char *const cost_names[] = {"memory line ns", "cached line ns", "check ns"};
constexpr int num_costs = 3;
static double cost_timings[num_costs];

static double now_seconds()
{
    return 1e-9 * monotonic_ns();
}

void steps_start()
{
    for (double &s : step_seconds)
        s = 0;
    for (double &c : cost_timings)
        c = 0;
    last_mark = now_seconds();
}

void step_done(build_step step)
{
    const double now = now_seconds();
    step_seconds[step] += now - last_mark;
    last_mark = now;
}

void steps_note_costs(double memory_line_ns, double cached_line_ns, double check_ns)
{
    cost_timings[0] = memory_line_ns;
    cost_timings[1] = cached_line_ns;
    cost_timings[2] = check_ns;
}

// The benchmark finds these by name in the loaded library: the step names and
// the last build's seconds, num_build_steps of each.
extern "C" __attribute__((visibility("default"))) int
nearcodes_build_steps(const char *const **names, const double **seconds)
{
    *names = step_names;
    *seconds = step_seconds;
    return num_build_steps;
}

// The timings behind the substring plan of the last build.
extern "C" __attribute__((visibility("default"))) int
nearcodes_plan_timings(const char *const **names, const double **ns)
{
    *names = cost_names;
    *ns = cost_timings;
    return num_costs;
}
#endif
