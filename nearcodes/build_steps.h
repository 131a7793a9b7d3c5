// The steps of a build, timed only in a benchmark build of the extension
// (BUILD_STEP_TIMES), so that a benchmark can say where a build's time goes.
// The extension itself keeps no clock: its report lines stay exactly what
// they are, and the calls below compile to nothing.
#ifndef BUILD_STEPS_H
#define BUILD_STEPS_H

enum build_step {
    step_allocate,     // the blocks from the host, the mask table filled and trimmed
    step_touch,        // the first write into each page the insert and the pool will use
    step_insert,       // every column into its chain, in column order
    step_plan,         // the column lists and the substring plan's block allocated, its costs measured
    step_column_lists, // each key's training columns written into its run
    step_list_keys,    // the distinct keys and the pool index of each chain head
    step_sort_table0,  // each table of the substring index sorted by its field
    step_sort_table1,
    step_sort_table2,
    num_build_steps
};

#if defined(BUILD_STEP_TIMES)
// Starts the clock of a build; each step_done then charges the time since
// the last mark to its step.
void steps_start();
void step_done(build_step step);
// The timings behind the substring plan's costs (measure_plan_costs), in ns;
// 0 for one not taken.
void steps_note_costs(double memory_line_ns, double cached_line_ns, double check_ns);
#else
inline void steps_start() {}
inline void step_done(build_step) {}
inline void steps_note_costs(double, double, double) {}
#endif

#endif  // BUILD_STEPS_H
