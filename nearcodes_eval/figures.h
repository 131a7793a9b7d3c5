// The figures from a test code's counts (and, under 'stable', its ranks),
// added to a worker's sums; and the fields of S from the sums of all.
#ifndef EVAL_FIGURES_H
#define EVAL_FIGURES_H

#include "eval_call.h"

// Test code q's figures: its AP into plan.ap[q], the rest added to sums.
void add_query_figures(const eval_plan &plan, const query_counts &counts, int64_t q,
                       figure_sums *sums);

// from's sums added to into's.
void add_sums(const eval_plan &plan, const figure_sums &from, figure_sums *into);

// The expected precision sum of a tie group (exposed for the closed form's
// own checks): n codes, r of them relevant, after `above` codes of which
// relevant_above relevant, each order of the group alike.
double tie_group_sum(int64_t above, int64_t relevant_above, int64_t n, int64_t r);

#endif  // EVAL_FIGURES_H
