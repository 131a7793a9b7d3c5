// What every benchmark case shares: the clock, medians, the ratio lines,
// the count of wrong answers, process memory figures, random codes and the
// extensions loaded through the stand-in host.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "standin_host.h"

// Runs per figure: each figure is the median of this many runs, and each run
// times every contender of a comparison once, one after the other.
constexpr int runs_per_figure = 5;

// ---- the clock and the statistics ------------------------------------------

double now_seconds();
double median(std::vector<double> values);
// Per-run ratios of two timings, each pair taken in the same run.
std::vector<double> ratios(const std::vector<double> &peer, const std::vector<double> &ours);

// "1e5" for 100000, "6e4" for 60000, "1" for 1: the spelling used in ratio
// names.
std::string power_of_ten(size_t n);

// One line "ratio NAME = VALUE"; larger means we are faster.  The value is
// also kept for the summary of targets at the end.
void print_ratio(const std::string &name, double value);
// The value of a ratio printed earlier; negative if there was none.
double ratio_value(const std::string &name);
// The names of the ratios printed so far that begin with prefix and end
// with suffix, in name order.
std::vector<std::string> ratio_names(const std::string &prefix, const std::string &suffix);

// ---- wrong answers ---------------------------------------------------------

// Reports one wrong answer on stderr; the benchmark then exits non-zero.
void wrong_answer(const std::string &what);
int wrong_answers();

// ---- memory ----------------------------------------------------------------

// A field of /proc/self/status in bytes (VmRSS, VmHWM); 0 if absent.
size_t status_bytes(const char *field);
// Starts a new peak-resident count (VmHWM); false if the kernel refused.
bool reset_peak_resident();
// Minor page faults of the process so far.  A fresh lazily zero-filled page
// costs one when it is first written, two when it is read before that (the
// read maps the shared zero page, the write then copies it).
long minor_faults();
// MemAvailable of /proc/meminfo, in bytes.
size_t available_bytes();

// Resident bytes that a lazily zero-filled slot array of 2^30 pointers has
// once `inserts` keys have written slots spread over the addressable range.
size_t touched_slot_bytes(size_t inserts);

// ---- codes -----------------------------------------------------------------

// n random codes of m bytes, column-major.
std::vector<uint8_t> random_codes(std::mt19937_64 &rng, size_t m, size_t n);

// n codes of m bytes drawn around `centres` random centres: each a centre
// with 0 to max_flips random bits flipped, so that equal and near codes
// crowd together.
std::vector<uint8_t> clustered_codes(std::mt19937_64 &rng, size_t m, size_t n, size_t centres,
                                     int max_flips);
// The same drawing around given centres (column-major, m bytes each), so
// that queries can come from the training set's own centres.
std::vector<uint8_t> codes_around(std::mt19937_64 &rng, const std::vector<uint8_t> &centre_codes,
                                  size_t m, size_t n, int max_flips);

// nq query codes: most are training columns with 0 to max_flips random bits
// flipped, the rest random codes.
std::vector<uint8_t> near_queries(std::mt19937_64 &rng, const std::vector<uint8_t> &train,
                                  size_t m, size_t nq, int max_flips);

// ---- threads ---------------------------------------------------------------

// T: the threads an extension call uses by default on this machine (every
// CPU of the affinity mask), printed once as the line "threads T".
int bench_threads();
// What follows runs with the extensions and FAISS's OpenMP on t threads
// (NEARCODES_THREADS = t).  Every figure without "threads" in its name is
// taken at use_threads(1).
void use_threads(int t);

// ---- which cases run ------------------------------------------------------

// Words given to bench_all beside the case names: a query or build case runs
// only if its ratio stem contains one of them (all run when none is given).
void set_case_filters(const std::vector<std::string> &filters);
bool case_wanted(const std::string &stem);
// Whether a word given names the stem: for cases too big for the default run,
// which run only when asked for.
bool case_named(const std::string &stem);

// ---- the extensions --------------------------------------------------------

standin::extension *bitgap_extension();
standin::extension *nearcodes_extension();

// Calls an extension with one requested output; a refused call is a wrong
// answer and gives a null array.
standin::array_ptr call_one(standin::extension *ext, const std::vector<const mxArray *> &inputs,
                            std::string *printed = nullptr);

#endif  // BENCH_COMMON_H
