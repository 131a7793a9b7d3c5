// nearcodes: a Hamming-radius index of uint8 codes, one code per column.
//
//   nearcodes(train, radius)  builds the index once and returns int32 1;
//   nearcodes(test)           returns 1000 x Nq int32: for each test column
//                             the 1-based training columns within the radius.
//
// The radius search is a fixed series of exact look-ups: the test code's key
// XOR every mask of the xor vector table, built once for the radius.  Where
// that walk costs more than reading a few buckets of the substring index,
// the index finds the same keys and lists them in the walk's order.  Either
// way a found key's columns are copied from its run in the column lists.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "column_lists.h"
#include "huge_pages.h"
#include "mask_table.h"
#include "mex_host.h"
#include "substring_index.h"
#include "training_table.h"

// ---- constants --------------------------------------------------------------

// Rows of a query result, the stride between its columns, and the most
// entries that one column takes.
constexpr int32_t result_rows = 1000;
// The hash width the report states for every code length.
constexpr int32_t report_hash_bits = 30;
constexpr int32_t slot_bytes = int32_t(sizeof(ns *));
constexpr int32_t node_bytes = int32_t(sizeof(ns));
constexpr int32_t bits_per_byte = 8;
// Index entries are 32-bit column numbers, and at most one distinct key fits
// each bin below the modulus: more training codes could leave a key unfound.
constexpr uint64_t most_train_columns = slot_modulus;
constexpr uint64_t most_test_columns = INT32_MAX;

// The build prefetches the probe-0 slot of the column this far ahead: with
// the first touch of each page made a write, 10^6 codes built in 2.15 s with
// it and 2.26 s without (the page-touch floor 2.16 to 2.19 s).
constexpr int64_t build_prefetch_distance = 16;

static const char msg_build_inputs[] = "Hash table creation - two arguments required.";
static const char msg_build_outputs[] = "Hash table creation - one output argument rqeuired.";
static const char msg_train_class[] = "Train matrix must be uInt8";
static const char msg_train_rows[] = "Train matrix must have at most 8 rows.";
static const char msg_train_columns[] = "Train matrix must have at most 805306457 columns.";
static const char msg_radius_class[] = "Radius must be a double with at least one element.";
// A sparse array's data holds only its nonzeros: its first stored value is
// not its first element.
static const char msg_radius_sparse[] = "Radius must not be sparse.";
static const char msg_radius_finite[] = "Radius must be finite.";
static const char msg_radius_range[] =
    "Radius must give a distance and a capacity that fit a 32-bit integer.";
static const char msg_query_inputs[] = "Hash table use - one argument required.";
static const char msg_query_outputs[] = "Hash table use- one output argument rqeuired.";
static const char msg_test_class[] = "Test matrix must be uInt8";
static const char msg_test_rows[] = "Test matrix must have at most 8 rows.";
static const char msg_test_columns[] = "Test matrix must have at most 2147483647 columns.";
static const char msg_index_absent[] = "Cannot find hash table or linked list nodes";

#if defined(TEST_FORCED_COLUMN_LISTS)
// A test build fills the column lists, or leaves them unfilled, as this
// variable says ("filled" or "unfilled"), whatever the keys: so that one
// training set can be listed both ways.
static const char forced_lists_variable[] = "NEARCODES_TEST_COLUMN_LISTS";
#endif

// ---- state kept between calls -------------------------------------------------
//
// The index is built by one call and searched by every later one, so it lives
// in the library itself until the host clears the extension.  A host usually
// unloads the library then, but Octave keeps it loaded while a function
// handle to it lives and runs the exit handler only when the last one goes:
// so cleanup itself puts every variable back to these zeros, and the next
// call is a build whether or not the library was unloaded.

static int32_t initialized;
static ns **pHashTable;
static ns *linked_list_nodes;
static uint64_t *xor_vectors;
static int32_t num_xor_vectors;
// The radius and code length the mask table was filled for: they say which of
// its entries repeat an earlier mask, so that a query looks each mask up once.
static int32_t table_radius;
static int32_t table_bits;
// The fourth block, the substring index's arrays, and where they are in it;
// num_tables 0 when the build chose the walk for every column.
static void *substring_block;
static substring_index substrings;
// The fifth block, the column lists, and where its arrays are; unfilled
// (and lists.filled false) when no key repeats.
static void *lists_block;
static column_lists lists;

// ---- checks ------------------------------------------------------------------------

// What both call forms ask of their code matrix, in this order: class uint8,
// codes no longer than a code key holds, and no more columns than the call
// can number.
static void check_code_matrix(const mxArray *codes, const char *msg_class,
                              const char *msg_rows, const char *msg_columns,
                              uint64_t most_columns)
{
    if (!mxIsUint8(codes))
        mexErrMsgTxt(msg_class);
    if (mxGetM(codes) > size_t(longest_code))
        mexErrMsgTxt(msg_rows);
    if (mxGetN(codes) > most_columns)
        mexErrMsgTxt(msg_columns);
}

static bool fits_int32(double value)
{
    return value >= double(INT32_MIN) && value <= double(INT32_MAX);
}

// ---- release ----------------------------------------------------------------------

static void cleanup(void)
{
    mexPrintf("MEX-file is terminating\nDestroying linked-list nodes...");
    mxFree(linked_list_nodes);
    linked_list_nodes = nullptr;
    mexPrintf("done\nDestroying hash table...");
    mxFree(xor_vectors);
    xor_vectors = nullptr;
    mxFree(substring_block);
    substring_block = nullptr;
    substrings = substring_index{};
    mxFree(lists_block);
    lists_block = nullptr;
    lists = column_lists{};
    mxFree(pHashTable);
    pHashTable = nullptr;
    mexPrintf("done\n");
    num_xor_vectors = 0;
    table_radius = 0;
    table_bits = 0;
    initialized = 0;
}

// ---- build --------------------------------------------------------------------------

// What one build call reads from its inputs.
struct build_values {
    const uint8_t *codes;
    int32_t bytes_per_code;
    int32_t num_train;
    int32_t bits;
    int32_t r;          // the radius rounded, which the mask table is filled for
    int32_t capacity;   // pow(bits, radius) as reported
};

// The blocks of one build, the call's own until made persistent.
struct build_blocks {
    uint64_t *masks;
    int32_t num_masks;
    ns **slots;
    ns *nodes;
    void *substring_block;
    substring_index substrings;
    void *lists_block;
    column_lists lists;
};

// Refuses a call that cannot build, before anything is created; otherwise
// the values the build works with.
static build_values check_build_call(int nlhs, int nrhs, const mxArray *prhs[])
{
    if (nrhs != 2)
        mexErrMsgTxt(msg_build_inputs);
    if (nlhs != 1)
        mexErrMsgTxt(msg_build_outputs);
    const mxArray *train = prhs[0];
    const mxArray *radius = prhs[1];
    check_code_matrix(train, msg_train_class, msg_train_rows, msg_train_columns,
                      most_train_columns);
    // A complex radius passes: only its real part is read.
    if (!mxIsDouble(radius) || mxGetM(radius) * mxGetN(radius) == 0)
        mexErrMsgTxt(msg_radius_class);
    if (mxIsSparse(radius))
        mexErrMsgTxt(msg_radius_sparse);
    double radius_value = mxGetPr(radius)[0];
    if (!std::isfinite(radius_value))
        mexErrMsgTxt(msg_radius_finite);

    build_values v;
    v.codes = reinterpret_cast<const uint8_t *>(mxGetPr(train));
    v.bytes_per_code = int32_t(mxGetM(train));
    v.num_train = int32_t(mxGetN(train));
    v.bits = bits_per_byte * v.bytes_per_code;
    double rounded_radius = std::round(radius_value);
    // The exponent is the radius as passed, not the rounded one.
    double rounded_capacity = std::round(std::pow(double(v.bits), radius_value));
    if (!fits_int32(rounded_radius) || !fits_int32(rounded_capacity))
        mexErrMsgTxt(msg_radius_range);
    v.r = int32_t(rounded_radius);
    v.capacity = int32_t(rounded_capacity);
    return v;
}

// Allocates every block of the index from the host, printing the report
// lines that go with them; a failed allocation ends the call with nothing
// persistent.
static build_blocks allocate_blocks(const build_values &v)
{
    build_blocks b;
    mexPrintf("Hamming distance: %d, created space for %d xor vectors\n", v.r, v.capacity);
    // The room is what the rounded radius fills, not capacity + 1: a radius
    // above 3 fills the zero mask alone, yet 64^5.16 would have asked for
    // 15.6 GiB, and a fractional radius can give less room than r fills
    // (1.5 over 64 bits: 513 against 4097).  The report keeps the capacity.
    size_t room = size_t(mask_table_count(v.r, v.bits));
    b.masks = static_cast<uint64_t *>(mxCalloc(room, sizeof(uint64_t)));

    b.slots = static_cast<ns **>(mxCalloc(slot_count, sizeof(ns *)));
    mexPrintf("Created hash table pointers (%u of them), each %d bytes\n", unsigned(slot_count),
              slot_bytes);

    // An empty training set still gets a pool, so that its queries find an
    // index (and answer zeros) rather than none.
    size_t pool_records = v.num_train > 0 ? size_t(v.num_train) : 1;
    b.nodes = static_cast<ns *>(mxCalloc(pool_records, sizeof(ns)));
    mexPrintf("Create linked list pointers (%d of them), each %d bytes\n", v.num_train,
              node_bytes);

    // Sized from the training columns, an upper bound on the distinct keys.
    b.substrings = substring_plan(v.r, v.bits, v.num_train);
    b.substring_block = nullptr;
    if (b.substrings.num_tables > 0) {
        b.substring_block = mxCalloc(substring_block_bytes(&b.substrings, v.num_train), 1);
        substring_bind(&b.substrings, b.substring_block, v.num_train);
    }

    // Whether any key repeats is known only after the insert, when every
    // block is already persistent: so every build of two codes or more gets
    // the block, and one whose keys all differ leaves it untouched (a host
    // that maps its blocks lazily then backs none of it).
    b.lists_block = nullptr;
    b.lists = column_lists{};
    if (v.num_train >= 2) {
        b.lists_block = mxCalloc(column_lists_bytes(v.num_train), 1);
        column_lists_bind(&b.lists, b.lists_block, v.num_train);
    }
    return b;
}

// Fills the mask table and trims its block to the count; the trim is the
// last allocation, so it comes before anything is made persistent.
static void fill_mask_table(build_blocks *b, const build_values &v)
{
    b->num_masks = mask_table_fill(b->masks, v.r, v.bits);
    b->masks = static_cast<uint64_t *>(mxRealloc(b->masks, size_t(b->num_masks) * sizeof(uint64_t)));
}

static void make_blocks_persistent(const build_blocks &b)
{
    mexMakeMemoryPersistent(b.slots);
    mexMakeMemoryPersistent(b.nodes);
    mexMakeMemoryPersistent(b.masks);
    if (b.substring_block != nullptr)
        mexMakeMemoryPersistent(b.substring_block);
    if (b.lists_block != nullptr)
        mexMakeMemoryPersistent(b.lists_block);
}

// Inserts every training column in column order.  Returns the distinct keys.
//
// Nearly every insertion meets a page of the slot array that nothing has
// touched yet.  Read first, such a page is mapped to the shared zero page
// and faulted again, and copied, by the store that follows: two faults a
// page (1480 thousand for 10^6 codes, the build 1.6x its page-touch
// floor).  An atomic OR of zero is a write that changes nothing, so the
// kernel maps a page of its own at once and the walk's reads find it.
// The prefetch overlaps the cache misses of slots on pages already mapped.
static int32_t insert_training_codes(build_blocks *b, const build_values &v)
{
    int32_t occupied = 0;
    for (int64_t c = 0; c < v.num_train; ++c) {
        int64_t ahead = c + build_prefetch_distance;
        if (ahead < v.num_train)
            __builtin_prefetch(&b->slots[slot_of(code_key(v.codes + ahead * v.bytes_per_code,
                                                          v.bytes_per_code))], 1);
        uint64_t key = code_key(v.codes + c * v.bytes_per_code, v.bytes_per_code);
        __atomic_fetch_or(reinterpret_cast<uintptr_t *>(&b->slots[slot_of(key)]), uintptr_t(0),
                          __ATOMIC_RELAXED);
        if (hash_insert(b->slots, &b->nodes[c], int32_t(c), key))
            ++occupied;
    }
    return occupied;
}

// Whether the column lists are worth filling: only where some key repeats.
// With every key distinct each chain is its head alone, which the query
// lists from the node its look-up has just compared; the runs would never
// be read.
static bool column_lists_pay(const build_values &v, int32_t occupied)
{
#if defined(TEST_FORCED_COLUMN_LISTS)
    if (const char *forced = std::getenv(forced_lists_variable)) {
        if (std::strcmp(forced, "filled") == 0)
            return true;
        if (std::strcmp(forced, "unfilled") == 0)
            return false;
    }
#endif
    return occupied < v.num_train;
}

static void fill_column_lists(build_blocks *b, const build_values &v, int32_t occupied)
{
    if (b->lists_block != nullptr && column_lists_pay(v, occupied))
        column_lists_fill(&b->lists, b->nodes);
}

// Hands the built blocks to the file-scope state and registers the release.
static void publish_index(const build_blocks &b, const build_values &v)
{
    pHashTable = b.slots;
    linked_list_nodes = b.nodes;
    xor_vectors = b.masks;
    num_xor_vectors = b.num_masks;
    table_radius = v.r;
    table_bits = v.bits;
    substring_block = b.substring_block;
    substrings = b.substrings;
    lists_block = b.lists_block;
    lists = b.lists;
    mexAtExit(cleanup);
    initialized = 1;
}

static void build(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    const build_values v = check_build_call(nlhs, nrhs, prhs);
    mexPrintf("Creating hash table....\n");
    mexPrintf("Bytes: %d Bits: %d  Train vectors: %d\n", v.bytes_per_code, report_hash_bits,
              v.num_train);
    plhs[0] = mxCreateNumericMatrix_700(1, 1, host_class_int32, host_real);
    int32_t *built = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));

    build_blocks b = allocate_blocks(v);
    fill_mask_table(&b, v);
    make_blocks_persistent(b);
    const int32_t occupied = insert_training_codes(&b, v);
    fill_column_lists(&b, v, occupied);
    if (b.substrings.num_tables > 0)
        substring_sort(&b.substrings, v.num_train, b.slots, b.nodes);
    mexPrintf("Hash table successfully built, %d occupied bins using %d training examples\n",
              occupied, v.num_train);
    mexPrintf("Pre-computed all %d xor vectors\n\n", b.num_masks);

    publish_index(b, v);
    *built = 1;
}

// ---- query --------------------------------------------------------------------------

// Look-ups that miss cost one slot read, at a random place in an 8 GiB array:
// a page walk on nearly every one, about 25 ns each even when many are in
// flight, so what a query costs is how many distinct slots it reads.  The
// slot reads of one column are independent, and the CPU overlaps them as well
// as prefetches would: with the 529 distinct masks of a radius-2 table over
// 32 bits, plain loads took 11 us a column and the same loads behind
// prefetches 8 to 64 ahead 11.5 to 12 us; prefetching 4 to 16 positions
// ahead inside the search below changed nothing beyond the noise.  Reading
// a repeated mask's slot again is not free either, though its page and line
// are still cached: all 1025 reads of that table took 17 us, the 529
// distinct ones 11 us.  So the search asks for each distinct mask once, in
// table order, and lists a repeat from the chain its first entry found.

// Most probe keys miss at an empty probe-0 slot; deciding that here, without
// the call, keeps each look-up short enough for many to be in flight at once.
static const ns *lookup(uint64_t probe_key)
{
    if (pHashTable[slot_of(probe_key)] == nullptr)
        return nullptr;
    return hash_lookup(pHashTable, probe_key);
}

// A chain found at a mask's first entry comes back at every later entry of
// the same mask; tables of radius 3 hold each mask of two or three bits six
// times, so a hit leaves at most this many repeats behind.
constexpr int32_t most_repeats_per_hit = most_mask_positions - 1;
// Each hit writes at least one entry, so a column takes at most result_rows
// hits before it is full: the repeats still to come fit this many (40 KiB of
// stack).
constexpr int32_t most_pending_repeats = most_repeats_per_hit * result_rows;

// One test column's search: where its entries go, and the repeats of masks
// found so far, each a table position and the chain to list there, kept as a
// min-heap by position so that they are listed in table order.
struct column_search {
    uint64_t key;
    int32_t *out;
    int64_t start;   // position of the column's first row in the result
    int32_t filled;  // rows written so far
    int32_t num_pending;
    uint64_t pending[most_pending_repeats];  // position << 32 | pool index
};

static bool column_full(const column_search *s)
{
    return s->filled == result_rows;
}

static void list_chain(column_search *s, const ns *chain)
{
    s->filled += column_lists_copy(&lists, linked_list_nodes, chain,
                                   s->out + s->start + s->filled, result_rows - s->filled);
}

// Chains are named by the pool index of their head so that a repeat packs
// into one word with its position.
static void add_repeat(column_search *s, int32_t position, const ns *chain)
{
    uint64_t entry = uint64_t(uint32_t(position)) << 32 | uint64_t(chain - linked_list_nodes);
    uint64_t *heap = s->pending;
    int32_t at = s->num_pending++;
    while (at > 0) {
        int32_t parent = (at - 1) / 2;
        if (heap[parent] <= entry)
            break;
        heap[at] = heap[parent];
        at = parent;
    }
    heap[at] = entry;
}

static uint64_t take_first_repeat(column_search *s)
{
    uint64_t *heap = s->pending;
    uint64_t first = heap[0];
    uint64_t last = heap[--s->num_pending];
    int32_t at = 0;
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= s->num_pending)
            break;
        if (child + 1 < s->num_pending && heap[child + 1] < heap[child])
            ++child;
        if (last <= heap[child])
            break;
        heap[at] = heap[child];
        at = child;
    }
    heap[at] = last;
    return first;
}

// Lists the repeats that come before table position `position`.
static void list_repeats_before(column_search *s, int32_t position)
{
    while (s->num_pending > 0 && !column_full(s) &&
           int32_t(s->pending[0] >> 32) < position) {
        uint64_t entry = take_first_repeat(s);
        list_chain(s, &linked_list_nodes[uint32_t(entry)]);
    }
}

// Looks up the table positions first to last - 1, each the first entry of its
// mask, and calls on_hit(position, chain) after listing each hit, until the
// column is full.  The first entries of a table come in such runs of
// consecutive positions, and every repeat lies before a run or after the
// last, never inside one; so the loop over a run does nothing but the
// look-ups, and the CPU keeps many of them in flight.
template <typename hit_action>
static void search_run(column_search *s, int32_t first, int32_t last, hit_action on_hit)
{
    if (column_full(s))
        return;
    for (int32_t position = first; position < last; ++position) {
        const ns *chain = lookup(s->key ^ xor_vectors[position]);
        if (chain == nullptr)
            continue;
        list_chain(s, chain);
        if (column_full(s))
            return;
        on_hit(position, chain);
    }
}

// Every run of first entries in turn, each after the repeats before it.  A
// hit leaves its chain at the later positions of its mask.
static void search_table(column_search *s, const int32_t (*runs)[2], int32_t num_runs)
{
    const int32_t r = table_radius, bits = table_bits;
    for (int32_t k = 0; k < num_runs && !column_full(s); ++k) {
        list_repeats_before(s, runs[k][0]);
        search_run(s, runs[k][0], runs[k][1], [s, r, bits](int32_t position, const ns *chain) {
            int32_t positions[most_mask_positions];
            const int32_t n = mask_positions(xor_vectors[position], r, bits, positions);
            for (int32_t p = 1; p < n; ++p)
                add_repeat(s, positions[p], chain);
        });
    }
    list_repeats_before(s, num_xor_vectors);
}

static void query(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 1)
        mexErrMsgTxt(msg_query_inputs);
    if (nlhs != 1)
        mexErrMsgTxt(msg_query_outputs);
    const mxArray *test = prhs[0];
    check_code_matrix(test, msg_test_class, msg_test_rows, msg_test_columns, most_test_columns);
    int32_t bytes_per_code = int32_t(mxGetM(test));
    int64_t num_test = int64_t(mxGetN(test));
    if (pHashTable == nullptr || linked_list_nodes == nullptr || xor_vectors == nullptr)
        mexErrMsgTxt(msg_index_absent);

    plhs[0] = mxCreateNumericMatrix_700(result_rows, int32_t(num_test), host_class_int32,
                                        host_real);
    if (num_test < 1)
        return;
    const uint8_t *codes = reinterpret_cast<const uint8_t *>(mxGetPr(test));

    // The table's runs are the same for every column.
    int32_t runs[most_mask_table_runs][2];
    const int32_t num_runs = mask_table_runs(table_radius, table_bits, runs);
    const bool with_substrings = substrings.num_tables > 0;

    column_search search;
    search.out = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));
    // Every column's first row is written, so a fresh result faults on
    // nearly every 4 KiB page; 2 MiB pages make those faults few.
    advise_huge_pages(search.out, size_t(result_rows) * size_t(num_test) * sizeof(int32_t));
    for (int64_t q = 0; q < num_test; ++q) {
        search.key = code_key(codes + q * bytes_per_code, bytes_per_code);
        search.start = q * result_rows;
        if (with_substrings &&
            substring_column(&substrings, pHashTable, linked_list_nodes, &lists, search.key,
                             search.out + search.start, result_rows) >= 0)
            continue;
        search.filled = 0;
        search.num_pending = 0;
        search_table(&search, runs, num_runs);
    }
}

// ---- entry ------------------------------------------------------------------------------

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (initialized)
        query(nlhs, plhs, nrhs, prhs);
    else
        build(nlhs, plhs, nrhs, prhs);
}
