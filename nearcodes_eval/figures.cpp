// The figures of nearcodes_eval from the counts.
//
// 'stable' has each relevant code's precision from pass two, summed per
// cutoff bucket.  'average' needs only the counts: with B codes above a tie
// group of n codes, R of them relevant, and r relevant in the group, the
// relevant code at the group's i-th place has (i - 1)(r - 1)/(n - 1)
// relevant codes of the group above it on average over the group's orders,
// and a place holds a relevant code with chance r / n, so the group's
// expected precision sum is
//   G = (r / n) [ (R + 1) S1 + (r - 1)/(n - 1) S2 ],
//   S1 = sum over i = 1..n of 1 / (B + i),  S2 = sum of (i - 1) / (B + i)
// (He et al., CVPR 2018); AP is the sum of G over the groups, over rel.
// At a cutoff that takes the first t places of a group, X relevant codes of
// the group fall above it, hypergeometric (n, r, t); given X = x, those x
// are in any order of the t places, so their precision sum is G with
// (t, x) for (n, r), and the groups above add their G whatever X is, their
// orders being independent of the group's.  So AP@R's expectation is the
// sum over x of P(X = x) (G_above + G(t, x)) / (R + x), exact.
#include "figures.h"

#include <algorithm>
#include <cmath>

// ---- harmonic spans -----------------------------------------------------------------

// Spans of up to this many terms are summed term by term; longer ones from
// the digamma function's asymptotic series, which from x = 32 on is within
// 1e-17 of it, so that a tie group of any size costs a few operations.
constexpr int64_t summed_span = 64;
constexpr double series_start = 32;

// digamma(x) - ln x, for x >= series_start.
static double digamma_rest(double x)
{
    const double inv = 1 / x;
    const double inv2 = inv * inv;
    return -0.5 * inv -
           inv2 * (1.0 / 12 - inv2 * (1.0 / 120 - inv2 * (1.0 / 252 - inv2 * (1.0 / 240))));
}

// S1 and S2 of n places after `above` codes.
static void spans(int64_t above, int64_t n, double *s1, double *s2)
{
    const double b = double(above);
    if (n <= summed_span) {
        double one = 0, two = 0;
        for (int64_t i = n; i >= 1; --i) {
            one += 1 / (b + double(i));
            two += double(i - 1) / (b + double(i));
        }
        *s1 = one;
        *s2 = two;
        return;
    }
    // sum over i = 0..n-1 of 1 / (x + i) = digamma(x + n) - digamma(x).
    double x = b + 1;
    double sum = 0;
    int64_t left = n;
    while (x < series_start && left > 0) {
        sum += 1 / x;
        x += 1;
        --left;
    }
    if (left > 0)
        sum += std::log1p(double(left) / x) + digamma_rest(x + double(left)) - digamma_rest(x);
    *s1 = sum;
    *s2 = double(n) - (b + 1) * sum;
}

static double group_sum(int64_t relevant_above, int64_t n, int64_t r, double s1, double s2)
{
    if (r == 0)
        return 0;
    const double within = n > 1 ? double(r - 1) / double(n - 1) * s2 : 0;
    return double(r) / double(n) * ((double(relevant_above) + 1) * s1 + within);
}

double tie_group_sum(int64_t above, int64_t relevant_above, int64_t n, int64_t r)
{
    double s1 = 0, s2 = 0;
    if (r > 0)
        spans(above, n, &s1, &s2);
    return group_sum(relevant_above, n, r, s1, s2);
}

// ---- a cutoff inside a tie group ---------------------------------------------------------

// A hypergeometric weight below this share of the mode's is left out: the
// weights fall faster than geometrically from the mode, so what is left out
// is below 1e-24 of the sum.
constexpr double least_weight = 1e-30;

struct cut_expectation {
    double ap;    // E[AP@R]
    double none;  // P(hits = 0)
};

// The cutoff takes t of the group's n places; above: codes above the group,
// relevant_above of them relevant, with expected precision sum sum_above.
static cut_expectation expect_at_cut(int64_t above, int64_t relevant_above, double sum_above,
                                     int64_t n, int64_t r, int64_t t)
{
    double s1 = 0, s2 = 0;
    spans(above, t, &s1, &s2);
    // x relevant codes of the group above the cutoff.
    auto ap_given = [&](int64_t x) {
        const int64_t hits = relevant_above + x;
        return hits == 0 ? 0.0 : (sum_above + group_sum(relevant_above, t, x, s1, s2)) / double(hits);
    };
    if (t == n)
        return {ap_given(r), relevant_above + r == 0 ? 1.0 : 0.0};
    const int64_t lo = std::max<int64_t>(0, t - (n - r));
    const int64_t hi = std::min(r, t);
    int64_t mode = int64_t(double(t + 1) * double(r + 1) / double(n + 2));
    mode = std::min(hi, std::max(lo, mode));
    double weights = 1, ap = ap_given(mode), none = mode == 0 ? 1 : 0;
    double w = 1;
    for (int64_t x = mode; x < hi; ++x) {
        w *= double(r - x) * double(t - x) / (double(x + 1) * double(n - r - t + x + 1));
        if (w < least_weight)
            break;
        weights += w;
        ap += w * ap_given(x + 1);
    }
    w = 1;
    for (int64_t x = mode; x > lo; --x) {
        w *= double(x) * double(n - r - t + x) / (double(r - x + 1) * double(t - x + 1));
        if (w < least_weight)
            break;
        weights += w;
        ap += w * ap_given(x - 1);
        if (x - 1 == 0)
            none = w;
    }
    return {ap / weights, relevant_above == 0 ? none / weights : 0.0};
}

// ---- one test code's figures ---------------------------------------------------------------

void add_query_figures(const eval_plan &plan, const query_counts &counts, int64_t q,
                       figure_sums *sums)
{
    const int64_t bins = plan.bins;
    const int64_t n_all = plan.in.num_train;
    int64_t rel = 0;
    for (int64_t d = 0; d < bins; ++d)
        rel += counts.relevant[d];
    const bool average = plan.in.ties == ties_average;

    double ap = NAN;
    if (rel > 0) {
        if (average) {
            double sum = 0;
            int64_t above = 0, relevant_above = 0;
            for (int64_t d = 0; d < bins; ++d) {
                sum += tie_group_sum(above, relevant_above, counts.codes[d], counts.relevant[d]);
                above += counts.codes[d];
                relevant_above += counts.relevant[d];
            }
            ap = std::min(1.0, sum / double(rel));
        } else {
            ap = std::min(1.0, value_of(counts.ap) / double(rel));
        }
        sums->ap += fixed_of(ap);
        ++sums->with_relevant;
    }
    plan.ap[q] = ap;

    // The cutoffs, ascending.
    int64_t d = 0, above = 0, relevant_above = 0;
    double sum_above = 0;
    fixed_sum stable_sum = 0;
    int64_t stable_hits = 0;
    for (int64_t i = 0; i < plan.num_cuts; ++i) {
        const int64_t c = plan.cuts[i];
        double ap_at = 0, hits = 0, none = 0;
        if (c == 0) {
            none = 1;
        } else if (average) {
            while (above + counts.codes[d] < c) {
                sum_above += tie_group_sum(above, relevant_above, counts.codes[d], counts.relevant[d]);
                above += counts.codes[d];
                relevant_above += counts.relevant[d];
                ++d;
            }
            const int64_t n = counts.codes[d], r = counts.relevant[d], t = c - above;
            const cut_expectation e = expect_at_cut(above, relevant_above, sum_above, n, r, t);
            ap_at = e.ap;
            none = e.none;
            hits = double(relevant_above) + double(t) * double(r) / double(n);
        } else {
            stable_sum += counts.cut_sum[i];
            stable_hits += counts.cut_hits[i];
            hits = double(stable_hits);
            ap_at = stable_hits > 0 ? value_of(stable_sum) / hits : 0;
            none = stable_hits == 0;
        }
        sums->cut_ap[i] += fixed_of(std::min(1.0, ap_at));
        sums->cut_none[i] += fixed_of(std::min(1.0, none));
        if (c > 0)
            sums->cut_precision[i] += fixed_of(std::min(1.0, hits / double(c)));
        if (rel > 0)
            sums->cut_recall[i] += fixed_of(std::min(1.0, hits / double(rel)));
    }
    (void)n_all;

    // The look-up at every radius.
    int64_t within = 0, relevant_within = 0;
    for (int64_t r = 0; r < bins; ++r) {
        within += counts.codes[r];
        relevant_within += counts.relevant[r];
        if (within == 0) {
            ++sums->curve_none[r];
        } else {
            sums->curve_precision[r] += fixed_of(double(relevant_within) / double(within));
        }
        if (rel > 0)
            sums->curve_recall[r] += fixed_of(double(relevant_within) / double(rel));
    }
}

void add_sums(const eval_plan &plan, const figure_sums &from, figure_sums *into)
{
    into->ap += from.ap;
    into->with_relevant += from.with_relevant;
    for (int64_t i = 0; i < plan.num_cuts; ++i) {
        into->cut_ap[i] += from.cut_ap[i];
        into->cut_precision[i] += from.cut_precision[i];
        into->cut_recall[i] += from.cut_recall[i];
        into->cut_none[i] += from.cut_none[i];
    }
    for (int64_t r = 0; r < plan.bins; ++r) {
        into->curve_precision[r] += from.curve_precision[r];
        into->curve_recall[r] += from.curve_recall[r];
        into->curve_none[r] += from.curve_none[r];
    }
}
