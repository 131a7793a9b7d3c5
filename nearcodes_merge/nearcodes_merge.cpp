// nearcodes_merge: the answer that one nearcodes index over all the training
// codes would give, put together from the answers of shards, each an index
// over one run of the columns.
//
//   found = nearcodes_merge(test, radius, parts)
//
// parts{k} is shard k's answer to the same test matrix: found (its 1000 x Nq
// int32 query result), codes (the uint8 training code of each entry of
// found, column for entry) and first (the global column of the shard's
// first column, minus 1).  The shards hold the columns in cell order.
//
// Why this is exact.  One index lists, for each test column, table
// position by table position, the chain of the key that the position's mask
// reaches, highest column first, and cuts the list at 1000.  Over shards
// whose columns are concatenated in order, that chain is every shard's chain
// of the key, later shard first.  So the one-index list is all the shards'
// entries ordered by (table position, global column descending), and each
// shard's own list is that order restricted to its entries.  An entry's
// position comes back from its code: its mask is the code XOR the test code,
// and a chain listed again at a later position of the same mask (repeats)
// follows the earlier listing, so each new run of equal codes takes the
// mask's next position after the run before it.  A shard's entries among
// the first 1000 of the one-index list are the first ones of its own list,
// at most 1000 of them, so they are all in its answer, however it was cut:
// merging the answers by (position, global column descending) and cutting
// at 1000 gives the one-index answer entry for entry.
//
// The merge keeps nothing between calls: it has no file-scope state.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../nearcodes/call_checks.h"
#include "../nearcodes/mask_table.h"
#include "../nearcodes/training_table.h"
#include "huge_pages.h"
#include "memory_bound.h"
#include "mex_host.h"
#include "threads.h"

// ---- constants --------------------------------------------------------------

constexpr int merge_inputs = 3;
constexpr int32_t most_parts = INT32_MAX;
// A column's position before its first run, below every table position.
constexpr int32_t before_table = -1;
// Above every table position: where a mask goes that the table holds only
// at or before a given position.
constexpr int32_t past_table = INT32_MAX;

constexpr char field_found[] = "found";
constexpr char field_codes[] = "codes";
constexpr char field_first[] = "first";

static const char msg_inputs[] = "Three input arguments required.";
static const char msg_outputs[] = "One output argument required.";
static const char msg_parts_class[] = "Parts must be a cell array of 1 to 2147483647 parts.";
static const char msg_part_class[] = "Each part must be a 1 x 1 struct.";
static const char msg_part_fields[] = "Each part must have the fields found, codes and first.";
static const char msg_found_class[] = "Part found must be Int32";
static const char msg_found_size[] = "Part found must have 1000 rows and one column per test code.";
static const char msg_codes_class[] = "Part codes must be uInt8";
static const char msg_codes_rows[] = "Part codes must have at most 8 rows.";
static const char msg_codes_columns[] = "Part codes must have one column for each entry of found.";
static const char msg_codes_length[] = "Part codes must have as many rows as the first part's.";
static const char msg_first_class[] = "Part first must be a full double scalar.";
static const char msg_first_value[] = "Part first must be a whole number from 0 to 805306457.";
static const char msg_first_order[] = "Part first must not be less than the previous part's.";
static const char msg_entry_range[] =
    "Part found holds an entry that is negative or beyond column 805306457.";
static const char msg_first_overlap[] =
    "Part first must come after every column of the previous part.";
static const char msg_entry_gap[] = "Part found has a 0 before a nonzero entry of its column.";
static const char msg_entry_radius[] = "Part codes must be within the radius of their test code.";
// What a call that cannot fit asked for (a format, which the help gives
// with its figures in words), and how to ask for less.
constexpr char msg_memory_asked[] = "A %d x %lld result merged from %d parts with its working memory";
static const char msg_memory_fewer[] = "Ask for fewer test codes a call.";
static const char msg_entry_order[] =
    "Part found must list its entries in the order of a query's answer.";

// What the first pass costs a part's column on one thread, for the thread
// count: the sparse answer's cost, so that no thread starts for work too
// short to pay for it (bench/RESULTS.md, "nearcodes_merge's constants").
constexpr double check_ns_per_part_column = 300;
// Columns a worker takes at a time: enough to keep the counter's traffic
// negligible, few enough that workers finish together.
constexpr int64_t columns_per_chunk = 16;

// The steps of a loop over every entry, which GCC at -O2 calls out of line
// otherwise, keeping the walk in memory.
#define inline_step inline __attribute__((always_inline))

// ---- the call's view of its parts -----------------------------------------

// One part as the checks leave it: its data, and the bounds of its entries.
struct part_view {
    const int32_t *found;  // 1000 x num_test
    const uint8_t *codes;  // bytes_per_code x (1000 * num_test)
    int32_t first;
    // Entries above this pass column 805306457.
    int32_t last_entry;
    // Entries above this reach the next part's columns (last_entry for the
    // last part).
    int32_t next_first;
};

// A run of one part's column: a stretch of equal codes with descending
// entries, the chain of one key listed at one table position, rows
// [start, end) of part `part`.
struct part_run {
    int32_t position;
    int32_t part;
    int32_t start;
    int32_t end;
};

// A worker merges a column in three lists of at most result_rows runs: the
// runs of the parts so far, merged and cut at result_rows entries; the runs
// of the next part; and their merge.  Every part's column has at most
// result_rows entries, so the lists never need more, whatever the number of
// parts.
constexpr int32_t run_lists_per_worker = 3;
struct run_lists {
    part_run *so_far;
    part_run *next;
    part_run *merged;
    int32_t num_so_far;
};

// Entries are copied this many at a time into a worker's column, past the
// end of a run (the next run writes over the rest, and nothing past the
// last is copied on): a run is one or two entries in most clustered
// answers, and a loop that stopped at each run's end would take a branch
// that goes either way at every run.
constexpr int32_t copy_lanes = 4;
typedef int32_t copy_vector __attribute__((vector_size(copy_lanes * sizeof(int32_t))));

// A worker's room: its lists of runs, and the column it writes runs into,
// copy_lanes entries longer than a result column.
struct worker_room {
    part_run *runs;    // run_lists_per_worker * result_rows
    int32_t *column;   // result_rows + copy_lanes
};
constexpr int32_t room_column_rows = result_rows + copy_lanes;

// A refusal found past the field checks: the column, then the message.
struct entry_failure {
    int64_t column;  // num_test when there is none
    const char *message;
};

// Everything a worker reads, and each worker's room.
struct merge_call {
    const uint8_t *test;
    int32_t test_bytes;
    int64_t num_test;
    int32_t r;
    int32_t bits;
    const part_view *parts;
    int32_t num_parts;
    worker_room *rooms;    // one for each worker
    // The entries of each part's column, as the first pass counted them:
    // entry_counts[q * num_parts + k] for part k's column q.
    uint16_t *entry_counts;
    int32_t *out;          // the result, once created
    work_queue queue;
    std::atomic<int64_t> earliest_failure;  // the lowest failing column so far
    entry_failure *failures;                // one for each worker
};

// ---- reading a part's column --------------------------------------------------

// The code key of an entry; the length is fixed for the whole call, so each
// length gets its own copy of the loops that call this.
template <int32_t bytes>
static uint64_t entry_key(const uint8_t *code)
{
    uint64_t key = 0;
    // Codes of no bytes may have no data at all.
    if constexpr (bytes > 0)
        std::memcpy(&key, code, size_t(bytes));
    return key;
}

// a when c holds, else b, without a branch: GCC compiles a ?: of two
// computed values into a branch where it guesses that one is rare.
static inline_step int32_t pick(bool c, int32_t a, int32_t b)
{
    return b ^ ((a ^ b) & -int32_t(c));
}

// The first table position of mask past `after`: past_table when the table
// holds the mask only at `after` or before, table_lacks when it does not
// hold it at all.  This runs for every run of every part's column, in
// both passes, so radii 1 and 2, where a mask has at most two positions,
// are worked out without a branch on the mask; the radius is the call's,
// so the branches on it go the same way every time.
constexpr int32_t table_lacks = -2;

template <int32_t bits>
static inline_step int32_t position_after(uint64_t mask, int32_t r, int32_t after)
{
    if (bits > 0 && (r == 1 || r == 2)) {
        // The mask's lowest and highest bits (the same when it has one).
        const int32_t low = __builtin_ctzll(mask | (uint64_t(1) << 63));
        const int32_t high = 63 - __builtin_clzll(mask | 1);
        const uint64_t above_one = mask & (mask - 1);
        const uint64_t above_two = above_one & (above_one - 1);
        const bool outside = bits < 64 && (mask >> (bits < 64 ? bits : 0)) != 0;
        const bool any = mask != 0;
        int32_t first, second;
        bool held;
        if (r == 1) {
            first = any * single_position(low);
            second = past_table;
            held = (above_one == 0) & !outside;
        } else {
            first = any * pair_position(bits, low, high);
            second = pick(above_one != 0, pair_position(bits, high, low), past_table);
            held = (above_two == 0) & !outside;
        }
        const int32_t next = pick(first > after, first, pick(second > after, second, past_table));
        return pick(held, next, table_lacks);
    }
    int32_t positions[most_mask_positions];
    const int32_t n = mask_positions(mask, r, bits, positions);
    if (n == 0)
        return table_lacks;
    int32_t p = 0;
    while (p < n && positions[p] <= after)
        ++p;
    return p < n ? positions[p] : past_table;
}

// Where a walk down a part's column stands: the entry before and its code,
// and the position of the last run.
struct run_walk {
    uint64_t previous_key;
    int32_t previous_entry;
    int32_t position;
};

// Before row 0: below every entry, so that row 0 starts a run.
static run_walk walk_start()
{
    return run_walk{0, INT32_MIN, before_table};
}

// The walk one entry on: true when the entry starts a run, which it does
// unless it has the code of the entry before and a lower column.
static inline_step bool starts_run(run_walk *w, uint64_t key, int32_t entry)
{
    const bool starts = (key != w->previous_key) | (entry >= w->previous_entry);
    w->previous_key = key;
    w->previous_entry = entry;
    return starts;
}

// An entry that is negative or reaches past the part's columns.
static inline_step bool outside_part(const part_view *part, int32_t entry)
{
    return uint32_t(entry) > uint32_t(part->next_first);
}

// Rows whose run starts a 64-bit word records, one bit a row.
constexpr int32_t rows_per_word = 64;

// The runs of a part's column, from row 0 to its first 0 or row `rows`,
// into runs (when keep_runs; the first pass only counts them); returns how
// many.  *entries is the column's entry count, or
// -1 when an entry is refused: negative, past the part's columns, or
// starting a run that the table cannot place after the run before it.
// A run takes the first position of its mask after the run before it
// (every earlier run of this code took the mask's positions before that
// one).
//
// Each 64 rows are taken in two loops, so that neither has a branch on
// where runs start: the first compares each entry with the one before and
// sets a bit where a run starts; the second places each run from its first
// row, the bits taken lowest first.  In clustered answers most runs are
// one or two entries (4 parts of 10^6 clustered 8-byte codes' answers at
// radius 2: 61 runs, 164 entries a test column).  The merge of those 4
// parts took 4.9 us a test column so, 5.8 with one loop that took a run
// at a time (its end a branch that goes either way), and 6.3 with one that
// placed every entry as if it started a run.
template <int32_t bytes, bool keep_runs>
static int32_t list_runs(const merge_call *call, int32_t k, int64_t q, uint64_t test_key,
                         int32_t rows, part_run *runs, int32_t *entries)
{
    const part_view *part = &call->parts[k];
    const int32_t *found = part->found + q * result_rows;
    const uint8_t *codes = part->codes + q * result_rows * bytes;
    run_walk w = walk_start();
    bool refused = false;
    int32_t n = 0;
    int32_t row = 0;
    for (int32_t word_row = 0; word_row < rows && row == word_row; word_row += rows_per_word) {
        const int32_t word_end =
            rows - word_row < rows_per_word ? rows : word_row + rows_per_word;
        uint64_t run_starts = 0;
        for (; row < word_end && found[row] != 0; ++row) {
            const int32_t entry = found[row];
            const uint64_t key = entry_key<bytes>(codes + int64_t(row) * bytes);
            run_starts |= uint64_t(starts_run(&w, key, entry)) << (row - word_row);
            refused |= outside_part(part, entry);
        }
        for (; run_starts != 0; run_starts &= run_starts - 1) {
            const int32_t start = word_row + __builtin_ctzll(run_starts);
            const uint64_t key = entry_key<bytes>(codes + int64_t(start) * bytes);
            w.position =
                position_after<bits_per_byte * bytes>(key ^ test_key, call->r, w.position);
            refused |= uint32_t(w.position) >= uint32_t(past_table);
            if (keep_runs) {
                runs[n] = part_run{w.position, k, start, 0};
                if (n > 0)
                    runs[n - 1].end = start;
            }
            ++n;
        }
    }
    if (keep_runs && n > 0)
        runs[n - 1].end = row;
    *entries = refused ? -1 : row;
    return n;
}

// The message of the first refused entry of a part's column that
// list_runs refused, entry by entry in row order.
template <int32_t bytes>
static const char *refused_entry(const merge_call *call, int32_t k, int64_t q, uint64_t test_key)
{
    const part_view *part = &call->parts[k];
    const int32_t *found = part->found + q * result_rows;
    const uint8_t *codes = part->codes + q * result_rows * bytes;
    run_walk w = walk_start();
    for (int32_t row = 0; row < result_rows && found[row] != 0; ++row) {
        const int32_t entry = found[row];
        const uint64_t key = entry_key<bytes>(codes + int64_t(row) * bytes);
        if (outside_part(part, entry))
            return entry < 0 || entry > part->last_entry ? msg_entry_range : msg_first_overlap;
        if (starts_run(&w, key, entry)) {
            w.position =
                position_after<bits_per_byte * bytes>(key ^ test_key, call->r, w.position);
            if (w.position == table_lacks)
                return msg_entry_radius;
            if (w.position == past_table)
                return msg_entry_order;
        }
    }
    return nullptr;
}

// True when the column holds a nonzero entry from row `from` on.  This runs
// over every row past a column's last entry, most of every column of a
// sparse answer, and it is what the merge costs there: on this machine 4
// parts' columns of 4000 bytes each, read with four vectors a step, took
// 1.0 to 1.2 us, 14 to 15 GB/s, and one vector a step 1.4 to 1.5 us; the
// merge of 4 parts of 10^6 8-byte codes' answers went from 2.3 to 2.6 us a
// test column to 1.7 to 2.0.  Prefetching the next columns' first lines
// (4 to 16 columns ahead) changed nothing beyond the noise.
typedef int32_t entry_lanes __attribute__((vector_size(16)));
constexpr int32_t lanes_per_vector = int32_t(sizeof(entry_lanes) / sizeof(int32_t));
constexpr int32_t rows_per_step = 4 * lanes_per_vector;

static entry_lanes entry_vector(const int32_t *at)
{
    entry_lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
}

static bool any_entry_from(const int32_t *found, int32_t from)
{
    int32_t row = from;
    for (; row < result_rows && row % rows_per_step != 0; ++row)
        if (found[row] != 0)
            return true;
    entry_lanes any_0 = {}, any_1 = {}, any_2 = {}, any_3 = {};
    for (; row + rows_per_step <= result_rows; row += rows_per_step) {
        any_0 |= entry_vector(found + row);
        any_1 |= entry_vector(found + row + lanes_per_vector);
        any_2 |= entry_vector(found + row + 2 * lanes_per_vector);
        any_3 |= entry_vector(found + row + 3 * lanes_per_vector);
    }
    int32_t rest = 0;
    for (; row < result_rows; ++row)
        rest |= found[row];
    const entry_lanes all = any_0 | any_1 | any_2 | any_3;
    return (all[0] | all[1] | all[2] | all[3] | rest) != 0;
}

// ---- the two passes over the columns ------------------------------------------

// The runs of earlier parts (merged, later part first at one position)
// and those of a later part, merged by table position, the later part's
// first at one position, and cut at result_rows entries, into merged;
// returns how many.  One run a step, picked without a branch.
static int32_t merge_runs(const part_run *earlier, int32_t num_earlier, const part_run *later,
                          int32_t num_later, part_run *merged)
{
    int32_t a = 0, b = 0, n = 0, entries = 0;
    while (a < num_earlier && b < num_later && entries < result_rows) {
        const bool take_later = later[b].position <= earlier[a].position;
        const part_run *run = take_later ? &later[b] : &earlier[a];
        merged[n++] = *run;
        entries += run->end - run->start;
        b += take_later;
        a += !take_later;
    }
    for (; a < num_earlier && entries < result_rows; ++a) {
        merged[n++] = earlier[a];
        entries += earlier[a].end - earlier[a].start;
    }
    for (; b < num_later && entries < result_rows; ++b) {
        merged[n++] = later[b];
        entries += later[b].end - later[b].start;
    }
    if (entries > result_rows)
        merged[n - 1].end -= entries - result_rows;
    return n;
}

static run_lists empty_lists(const worker_room *room)
{
    return run_lists{room->runs, room->runs + result_rows, room->runs + 2 * result_rows, 0};
}

// Merges the runs in lists->next, of a part later than every part so far,
// into the runs so far.
static void add_runs(run_lists *lists, int32_t num_next)
{
    part_run *swap;
    if (lists->num_so_far == 0) {
        swap = lists->so_far;
        lists->so_far = lists->next;
        lists->next = swap;
        lists->num_so_far = num_next;
        return;
    }
    if (num_next == 0)
        return;
    lists->num_so_far =
        merge_runs(lists->so_far, lists->num_so_far, lists->next, num_next, lists->merged);
    swap = lists->so_far;
    lists->so_far = lists->merged;
    lists->merged = swap;
}

static copy_vector copy_load(const int32_t *at)
{
    copy_vector v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// The global columns of the runs so far, in order, into the room's column;
// returns how many.
static int32_t write_runs(const merge_call *call, int64_t q, const run_lists *lists,
                          int32_t *column)
{
    int32_t filled = 0;
    for (int32_t i = 0; i < lists->num_so_far; ++i) {
        const part_run *run = &lists->so_far[i];
        const int32_t *found = call->parts[run->part].found + q * result_rows;
        const int32_t first = call->parts[run->part].first;
        if (run->end <= result_rows - (copy_lanes - 1)) {
            // The last lanes read lie inside the part's column.
            for (int32_t row = run->start; row < run->end; row += copy_lanes) {
                const copy_vector v = copy_load(found + row) + first;
                std::memcpy(column + filled + (row - run->start), &v, sizeof v);
            }
        } else {
            for (int32_t row = run->start; row < run->end; ++row)
                column[filled + (row - run->start)] = first + found[row];
        }
        filled += run->end - run->start;
    }
    return filled;
}

// Pass 1, every part's column q in part order: the first entry that no
// query could have listed, or null.
template <int32_t bytes>
static const char *check_column(const merge_call *call, const worker_room *room, int64_t q)
{
    const uint64_t test_key = code_key(call->test + q * call->test_bytes, call->test_bytes);
    for (int32_t k = 0; k < call->num_parts; ++k) {
        int32_t entries;
        list_runs<bytes, false>(call, k, q, test_key, result_rows, room->runs, &entries);
        if (entries < 0)
            return refused_entry<bytes>(call, k, q, test_key);
        if (any_entry_from(call->parts[k].found + q * result_rows, entries))
            return msg_entry_gap;
        call->entry_counts[q * call->num_parts + k] = uint16_t(entries);
    }
    return nullptr;
}

// Pass 2: merges column q of every part into the result's column, by table
// position and, at one position, later part first, until 1000 entries.
// A part's column that the first pass found empty is not read again: in a
// sparse answer most are, and reading their first lines, at 4000 bytes
// apart, is a cache miss each.
template <int32_t bytes>
static void merge_column(const merge_call *call, const worker_room *room, int64_t q)
{
    run_lists lists = empty_lists(room);
    const uint16_t *counts = call->entry_counts + q * call->num_parts;
    // A column with one part's entries is that part's answer: its runs'
    // positions order nothing, and its codes need not be read.  Most
    // columns of a sparse answer are so: the merge of 4 parts of uniform
    // codes went from 0.72 to 0.76 of its floor, of 2 parts from 0.63 to 0.70.
    int32_t only = -1, parts_with_entries = 0;
    for (int32_t k = 0; k < call->num_parts; ++k) {
        parts_with_entries += counts[k] > 0;
        only = counts[k] > 0 ? k : only;
    }
    if (parts_with_entries == 1) {
        lists.so_far[0] = part_run{0, only, 0, counts[only]};
        lists.num_so_far = 1;
        const int32_t filled = write_runs(call, q, &lists, room->column);
        std::memcpy(call->out + q * result_rows, room->column, size_t(filled) * sizeof(int32_t));
        return;
    }
    const uint64_t test_key = code_key(call->test + q * call->test_bytes, call->test_bytes);
    for (int32_t k = 0; k < call->num_parts; ++k) {
        if (counts[k] == 0)
            continue;
        int32_t entries;
        add_runs(&lists,
                 list_runs<bytes, true>(call, k, q, test_key, counts[k], lists.next, &entries));
    }
    const int32_t filled = write_runs(call, q, &lists, room->column);
    std::memcpy(call->out + q * result_rows, room->column, size_t(filled) * sizeof(int32_t));
}

// Asks for the first lines of column q + columns_ahead of every part, its
// entries and their codes: rows_ahead[k] rows of part k, or, with no
// counts, lines_ahead lines of each.  Each part's column lies on pages of
// its own, which the hardware never fetches ahead (bench/RESULTS.md,
// "nearcodes_merge's constants").
constexpr int64_t columns_ahead = 6;
constexpr int32_t lines_ahead = 3;
constexpr int32_t line_bytes = 64;

template <int32_t bytes>
static void fetch_ahead(const merge_call *call, int64_t q, const uint16_t *rows_ahead)
{
    const int64_t ahead = q + columns_ahead;
    if (ahead >= call->num_test)
        return;
    for (int32_t k = 0; k < call->num_parts; ++k) {
        const char *found =
            reinterpret_cast<const char *>(call->parts[k].found + ahead * result_rows);
        const char *codes =
            reinterpret_cast<const char *>(call->parts[k].codes + ahead * result_rows * bytes);
        const int32_t found_bytes =
            rows_ahead ? rows_ahead[ahead * call->num_parts + k] * int32_t(sizeof(int32_t))
                       : lines_ahead * line_bytes;
        const int32_t code_bytes =
            rows_ahead ? rows_ahead[ahead * call->num_parts + k] * bytes : lines_ahead * line_bytes;
        for (int32_t at = 0; at < found_bytes; at += line_bytes)
            __builtin_prefetch(found + at);
        for (int32_t at = 0; at < code_bytes; at += line_bytes)
            __builtin_prefetch(codes + at);
    }
}

// One worker of a pass: chunks of columns until none is left, or, checking,
// until every column left lies past a failure already found.
template <int32_t bytes>
static void check_columns(void *context, int32_t worker)
{
    merge_call *call = static_cast<merge_call *>(context);
    const worker_room *room = &call->rooms[worker];
    entry_failure *failure = &call->failures[worker];
    *failure = entry_failure{call->num_test, nullptr};
    int64_t begin, end;
    while (take_work(&call->queue, &begin, &end)) {
        if (begin > call->earliest_failure.load(std::memory_order_relaxed))
            break;
        for (int64_t q = begin; q < end; ++q) {
            fetch_ahead<bytes>(call, q, nullptr);
            if (const char *message = check_column<bytes>(call, room, q)) {
                *failure = entry_failure{q, message};
                int64_t seen = call->earliest_failure.load(std::memory_order_relaxed);
                while (q < seen && !call->earliest_failure.compare_exchange_weak(
                                       seen, q, std::memory_order_relaxed))
                    ;
                return;
            }
        }
    }
}

template <int32_t bytes>
static void merge_columns(void *context, int32_t worker)
{
    merge_call *call = static_cast<merge_call *>(context);
    const worker_room *room = &call->rooms[worker];
    int64_t begin, end;
    while (take_work(&call->queue, &begin, &end))
        for (int64_t q = begin; q < end; ++q) {
            fetch_ahead<bytes>(call, q, call->entry_counts);
            merge_column<bytes>(call, room, q);
        }
}

// Both passes of each code length, chosen once a call.
struct length_passes {
    worker_task check;
    worker_task merge;
};

static const length_passes passes_by_length[longest_code + 1] = {
    {check_columns<0>, merge_columns<0>}, {check_columns<1>, merge_columns<1>},
    {check_columns<2>, merge_columns<2>}, {check_columns<3>, merge_columns<3>},
    {check_columns<4>, merge_columns<4>}, {check_columns<5>, merge_columns<5>},
    {check_columns<6>, merge_columns<6>}, {check_columns<7>, merge_columns<7>},
    {check_columns<8>, merge_columns<8>},
};

// ---- the checks before the passes ---------------------------------------------

static void check_call(int nlhs, int nrhs, const mxArray *prhs[])
{
    if (nrhs != merge_inputs)
        mexErrMsgTxt(msg_inputs);
    if (nlhs != 1)
        mexErrMsgTxt(msg_outputs);
    check_test_matrix(prhs[0]);
    const mxArray *parts = prhs[2];
    if (!mxIsCell(parts) || mxGetNumberOfElements(parts) == 0 ||
        mxGetNumberOfElements(parts) > size_t(most_parts))
        mexErrMsgTxt(msg_parts_class);
}

static bool is_whole(double value)
{
    return std::floor(value) == value;
}

// Part k's fields, refused in the order of these checks.  previous is the
// part before it (null for the first), whose code length every part must
// have.  The view's next_first is left at last_entry.
static part_view check_part(const mxArray *part, int64_t num_test, const part_view *previous,
                            int32_t *code_bytes)
{
    if (part == nullptr || !mxIsStruct(part) || mxGetNumberOfElements(part) != 1)
        mexErrMsgTxt(msg_part_class);
    const mxArray *found = mxGetField_700(part, 0, field_found);
    const mxArray *codes = mxGetField_700(part, 0, field_codes);
    const mxArray *first = mxGetField_700(part, 0, field_first);
    if (found == nullptr || codes == nullptr || first == nullptr)
        mexErrMsgTxt(msg_part_fields);
    if (!mxIsInt32(found))
        mexErrMsgTxt(msg_found_class);
    if (mxGetM(found) != size_t(result_rows) || mxGetN(found) != uint64_t(num_test))
        mexErrMsgTxt(msg_found_size);
    if (!mxIsUint8(codes))
        mexErrMsgTxt(msg_codes_class);
    if (mxGetM(codes) > size_t(longest_code))
        mexErrMsgTxt(msg_codes_rows);
    if (mxGetN(codes) != uint64_t(num_test) * uint64_t(result_rows))
        mexErrMsgTxt(msg_codes_columns);
    if (previous != nullptr && int32_t(mxGetM(codes)) != *code_bytes)
        mexErrMsgTxt(msg_codes_length);
    // A sparse array's data holds only its nonzeros: sparse(0) has none.
    if (!mxIsDouble(first) || mxGetNumberOfElements(first) != 1 || mxIsSparse(first))
        mexErrMsgTxt(msg_first_class);
    const double first_value = mxGetPr(first)[0];
    if (!(first_value >= 0 && first_value <= double(most_train_columns) && is_whole(first_value)))
        mexErrMsgTxt(msg_first_value);
    if (previous != nullptr && int32_t(first_value) < previous->first)
        mexErrMsgTxt(msg_first_order);

    *code_bytes = int32_t(mxGetM(codes));
    part_view v;
    v.found = reinterpret_cast<const int32_t *>(mxGetPr(found));
    v.codes = reinterpret_cast<const uint8_t *>(mxGetPr(codes));
    v.first = int32_t(first_value);
    v.last_entry = int32_t(most_train_columns) - v.first;
    v.next_first = v.last_entry;
    return v;
}

// Every part's fields, in cell order, into views (null: checks only).
// Returns the code length.
static int32_t check_parts(const mxArray *parts, int32_t num_parts, int64_t num_test,
                           part_view *views)
{
    int32_t code_bytes = 0;
    part_view previous{};
    for (int32_t k = 0; k < num_parts; ++k) {
        const part_view v =
            check_part(mxGetCell_700(parts, k), num_test, k > 0 ? &previous : nullptr, &code_bytes);
        if (views != nullptr) {
            views[k] = v;
            if (k > 0)
                views[k - 1].next_first = v.first - views[k - 1].first;
        }
        previous = v;
    }
    return code_bytes;
}

// ---- entry ------------------------------------------------------------------------

// The call's one block: the part views, every worker's room and failure
// record, and the entry counts, 2 bytes a part's column
// (its found holds 4000).
struct call_block {
    part_view *views;
    worker_room *rooms;
    entry_failure *failures;
    uint16_t *entry_counts;
};

// Each worker's share of the block: its room, lists of runs, failure record
// and column.
constexpr size_t worker_block_bytes =
    sizeof(worker_room) + size_t(run_lists_per_worker * result_rows) * sizeof(part_run) +
    sizeof(entry_failure) + size_t(room_column_rows) * sizeof(int32_t);

// The block's bytes besides the workers': the part views and entry counts.
static size_t shared_block_bytes(int32_t num_parts, int64_t num_test)
{
    return size_t(num_parts) * sizeof(part_view) +
           size_t(num_parts) * size_t(num_test) * sizeof(uint16_t);
}

static call_block allocate_call_block(int32_t num_parts, int32_t num_threads, int64_t num_test)
{
    const size_t threads = size_t(num_threads);
    const size_t view_bytes = size_t(num_parts) * sizeof(part_view);
    const size_t room_bytes = threads * sizeof(worker_room);
    const size_t run_bytes = threads * size_t(run_lists_per_worker * result_rows) * sizeof(part_run);
    const size_t failure_bytes = threads * sizeof(entry_failure);
    const size_t column_bytes = threads * size_t(room_column_rows) * sizeof(int32_t);
    // The same bytes as the need counts: the shared ones and each worker's.
    char *block = static_cast<char *>(
        mxCalloc(shared_block_bytes(num_parts, num_test) + threads * worker_block_bytes, 1));
    static_assert(sizeof(part_view) % alignof(worker_room) == 0 &&
                      sizeof(worker_room) % alignof(part_run) == 0 &&
                      sizeof(part_run) % alignof(entry_failure) == 0 &&
                      sizeof(entry_failure) % alignof(int32_t) == 0 &&
                      sizeof(int32_t) % alignof(uint16_t) == 0,
                  "each array of the block starts aligned");
    static_assert(result_rows <= UINT16_MAX, "a count fits 16 bits");
    call_block b;
    char *at = block;
    b.views = reinterpret_cast<part_view *>(at);
    b.rooms = reinterpret_cast<worker_room *>(at += view_bytes);
    part_run *runs = reinterpret_cast<part_run *>(at += room_bytes);
    b.failures = reinterpret_cast<entry_failure *>(at += run_bytes);
    int32_t *columns = reinterpret_cast<int32_t *>(at += failure_bytes);
    b.entry_counts = reinterpret_cast<uint16_t *>(at += column_bytes);
    for (size_t w = 0; w < threads; ++w)
        b.rooms[w] = worker_room{runs + w * size_t(run_lists_per_worker * result_rows),
                                 columns + w * size_t(room_column_rows)};
    return b;
}

// The threads whose share of the block fits beside the result under what
// the process may use; a call that cannot fit with one is refused, before
// anything is created.
static int32_t check_memory(int64_t num_test, int32_t num_parts, int32_t threads)
{
    const uint64_t result_bytes = uint64_t(result_rows) * uint64_t(num_test) * sizeof(int32_t);
    const uint64_t shared = result_bytes + shared_block_bytes(num_parts, num_test);
    const memory_need need = check_memory_need(shared + worker_block_bytes);
    if (!need.fits) {
        char asked[memory_part_bytes], message[memory_message_bytes];
        snprintf(asked, sizeof asked, msg_memory_asked, result_rows, (long long)num_test,
                 num_parts);
        format_memory_refusal(message, sizeof message, asked, &need, msg_memory_fewer);
        mexErrMsgTxt(message);
    }
    const uint64_t fit = (need.bound_bytes - shared) / worker_block_bytes;
    return fit < uint64_t(threads) ? int32_t(fit) : threads;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    check_call(nlhs, nrhs, prhs);
    const mxArray *test = prhs[0];
    const mxArray *parts = prhs[2];
    const int64_t num_test = int64_t(mxGetN(test));
    const int32_t num_parts = int32_t(mxGetNumberOfElements(parts));
    const int32_t code_bytes = check_parts(parts, num_parts, num_test, nullptr);
    const radius_values radius = check_radius(prhs[1], bits_per_byte * code_bytes);

    // Every field has passed; the entries are checked by the first pass,
    // which needs the views, and the threads' room, in one block.
    const int32_t num_threads = check_memory(
        num_test, num_parts,
        threads_for(double(num_test) * double(num_parts) * check_ns_per_part_column));
    const call_block block = allocate_call_block(num_parts, num_threads, num_test);
    check_parts(parts, num_parts, num_test, block.views);

    merge_call call;
    call.test = reinterpret_cast<const uint8_t *>(mxGetPr(test));
    call.test_bytes = int32_t(mxGetM(test));
    call.num_test = num_test;
    call.r = radius.r;
    call.bits = bits_per_byte * code_bytes;
    call.parts = block.views;
    call.num_parts = num_parts;
    call.rooms = block.rooms;
    call.entry_counts = block.entry_counts;
    call.out = nullptr;
    call.failures = block.failures;
    call.earliest_failure.store(num_test, std::memory_order_relaxed);
    const length_passes passes = passes_by_length[code_bytes];

    work_queue_init(&call.queue, num_test, columns_per_chunk);
    const int32_t ran = run_workers(num_threads, passes.check, &call);
    entry_failure first_failure{num_test, nullptr};
    for (int32_t w = 0; w < ran; ++w)
        if (call.failures[w].column < first_failure.column)
            first_failure = call.failures[w];
    if (first_failure.message != nullptr)
        mexErrMsgTxt(first_failure.message);

    plhs[0] = mxCreateNumericMatrix_700(result_rows, int32_t(num_test), host_class_int32,
                                        host_real);
    if (num_test < 1)
        return;
    call.out = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));
    // Every column's first row is written, so a fresh result faults on
    // nearly every 4 KiB page; 2 MiB pages make those faults few.
    advise_huge_pages(call.out, size_t(result_rows) * size_t(num_test) * sizeof(int32_t));
    work_queue_init(&call.queue, num_test, columns_per_chunk);
    run_workers(num_threads, passes.merge, &call);
}
