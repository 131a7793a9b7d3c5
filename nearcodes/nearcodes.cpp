// nearcodes: a Hamming-radius index of uint8 codes, one code per column.
//
//   nearcodes(train, radius)  builds the index once and returns int32 1;
//   nearcodes(test)           returns 1000 x Nq int32: for each test column
//                             the 1-based training columns within the radius.
//
// The radius search is a fixed series of exact look-ups: the test code's key
// XOR every mask of the xor vector table, built once for the radius.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "mex_host.h"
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
// Radii above this get the zero mask alone.
constexpr int32_t largest_table_radius = 3;
// Index entries are 32-bit column numbers, and at most one distinct key fits
// each bin below the modulus: more training codes could leave a key unfound.
constexpr uint64_t most_train_columns = slot_modulus;
constexpr uint64_t most_test_columns = INT32_MAX;

// A query keeps look-ups in flight along the stream of (column, mask) pairs:
// the slot of the pair this far ahead is prefetched, ...
constexpr int slot_prefetch_distance = 16;
// ... and, once that slot line has had time to arrive, the head node it
// points at, this far ahead.  The look-up itself then mostly hits the cache.
constexpr int head_prefetch_distance = 8;
// The build prefetches the probe-0 slot of the column this far ahead.
constexpr int64_t build_prefetch_distance = 16;

static const char msg_build_inputs[] = "Hash table creation - two arguments required.";
static const char msg_build_outputs[] = "Hash table creation - one output argument rqeuired.";
static const char msg_train_class[] = "Train matrix must be uInt8";
static const char msg_train_rows[] = "Train matrix must have at most 8 rows.";
static const char msg_train_columns[] = "Train matrix must have at most 805306457 columns.";
static const char msg_radius_class[] = "Radius must be a double with at least one element.";
static const char msg_radius_finite[] = "Radius must be finite.";
static const char msg_radius_range[] =
    "Radius must give a distance and a capacity that fit a 32-bit integer.";
static const char msg_query_inputs[] = "Hash table use - one argument required.";
static const char msg_query_outputs[] = "Hash table use- one output argument rqeuired.";
static const char msg_test_class[] = "Test matrix must be uInt8";
static const char msg_test_rows[] = "Test matrix must have at most 8 rows.";
static const char msg_test_columns[] = "Test matrix must have at most 2147483647 columns.";
static const char msg_index_absent[] = "Cannot find hash table or linked list nodes";

// ---- state kept between calls -------------------------------------------------
//
// The index is built by one call and searched by every later one, so it lives
// in the library itself until the host clears the extension; the library is
// then unloaded and the next load starts from these zeros.

static int32_t initialized;
static ns **pHashTable;
static ns *linked_list_nodes;
static uint64_t *xor_vectors;
static int32_t num_xor_vectors;

// ---- the mask table -------------------------------------------------------------

static bool fits_int32(double value)
{
    return value >= double(INT32_MIN) && value <= double(INT32_MAX);
}

// Entries the table holds for radius r over bits code bits: the zero mask
// and bits^r tuples, or the zero mask alone.
static int64_t xor_vector_count(int32_t r, int32_t bits)
{
    if (bits < 1 || r < 1 || r > largest_table_radius)
        return 1;
    int64_t tuples = 1;
    for (int32_t i = 0; i < r; ++i)
        tuples *= bits;
    return 1 + tuples;
}

// Zero mask first, then every ordered tuple of r bit numbers, repeats kept:
// the order is the order in which a query lists its matches.
static int32_t fill_xor_vectors(uint64_t *masks, int32_t r, int32_t bits)
{
    int32_t n = 0;
    masks[n++] = 0;
    if (bits < 1)
        return n;
    if (r == 1) {
        for (int32_t i = 0; i < bits; ++i)
            masks[n++] = uint64_t(1) << i;
    } else if (r == 2) {
        for (int32_t i = 0; i < bits; ++i)
            for (int32_t j = 0; j < bits; ++j)
                masks[n++] = (uint64_t(1) << i) | (uint64_t(1) << j);
    } else if (r == 3) {
        for (int32_t i = 0; i < bits; ++i)
            for (int32_t j = 0; j < bits; ++j)
                for (int32_t k = 0; k < bits; ++k)
                    masks[n++] = (uint64_t(1) << i) | (uint64_t(1) << j) | (uint64_t(1) << k);
    }
    return n;
}

// ---- release ----------------------------------------------------------------------

static void cleanup(void)
{
    mexPrintf("MEX-file is terminating\nDestroying linked-list nodes...");
    mxFree(linked_list_nodes);
    mexPrintf("done\nDestroying hash table...");
    mxFree(xor_vectors);
    mxFree(pHashTable);
    mexPrintf("done\n");
}

// ---- build --------------------------------------------------------------------------

static void build(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 2)
        mexErrMsgTxt(msg_build_inputs);
    if (nlhs != 1)
        mexErrMsgTxt(msg_build_outputs);
    const mxArray *train = prhs[0];
    const mxArray *radius = prhs[1];
    if (!mxIsUint8(train))
        mexErrMsgTxt(msg_train_class);
    if (mxGetM(train) > size_t(longest_code))
        mexErrMsgTxt(msg_train_rows);
    if (mxGetN(train) > most_train_columns)
        mexErrMsgTxt(msg_train_columns);
    // A complex radius passes: only its real part is read.
    if (!mxIsDouble(radius) || mxGetM(radius) * mxGetN(radius) == 0)
        mexErrMsgTxt(msg_radius_class);
    double radius_value = mxGetPr(radius)[0];
    if (!std::isfinite(radius_value))
        mexErrMsgTxt(msg_radius_finite);

    int32_t bytes_per_code = int32_t(mxGetM(train));
    int32_t num_train = int32_t(mxGetN(train));
    int32_t bits = bits_per_byte * bytes_per_code;
    double rounded_radius = std::round(radius_value);
    // The exponent is the radius as passed, not the rounded one.
    double rounded_capacity = std::round(std::pow(double(bits), radius_value));
    if (!fits_int32(rounded_radius) || !fits_int32(rounded_capacity))
        mexErrMsgTxt(msg_radius_range);
    int32_t r = int32_t(rounded_radius);
    int32_t capacity = int32_t(rounded_capacity);

    mexPrintf("Creating hash table....\n");
    mexPrintf("Bytes: %d Bits: %d  Train vectors: %d\n", bytes_per_code, report_hash_bits,
              num_train);

    plhs[0] = mxCreateNumericMatrix_700(1, 1, host_class_int32, host_real);
    int32_t *built = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));

    mexPrintf("Hamming distance: %d, created space for %d xor vectors\n", r, capacity);
    // A fractional radius can give less room than r fills (1.5 over 64 bits:
    // 513 against 4097); the count then sets the room.
    int64_t count = xor_vector_count(r, bits);
    size_t room = size_t(capacity) + 1;
    if (room < size_t(count))
        room = size_t(count);
    uint64_t *masks = static_cast<uint64_t *>(mxCalloc(room, sizeof(uint64_t)));

    ns **slots = static_cast<ns **>(mxCalloc(slot_count, sizeof(ns *)));
    mexPrintf("Created hash table pointers (%u of them), each %d bytes\n", unsigned(slot_count),
              slot_bytes);

    // An empty training set still gets a pool, so that its queries find an
    // index (and answer zeros) rather than none.
    size_t pool_records = num_train > 0 ? size_t(num_train) : 1;
    ns *nodes = static_cast<ns *>(mxCalloc(pool_records, sizeof(ns)));
    mexPrintf("Create linked list pointers (%d of them), each %d bytes\n", num_train, node_bytes);

    // The table is trimmed while its block is still the call's, so that every
    // allocation that can fail comes before anything is made persistent.
    int32_t num_masks = fill_xor_vectors(masks, r, bits);
    masks = static_cast<uint64_t *>(mxRealloc(masks, size_t(num_masks) * sizeof(uint64_t)));

    mexMakeMemoryPersistent(slots);
    mexMakeMemoryPersistent(nodes);
    mexMakeMemoryPersistent(masks);

    // Each insertion's first read is a random slot of an 8 GiB array; asking
    // for the slot of a column further on overlaps those misses.
    const uint8_t *codes = reinterpret_cast<const uint8_t *>(mxGetPr(train));
    int32_t occupied = 0;
    for (int64_t c = 0; c < num_train; ++c) {
        int64_t ahead = c + build_prefetch_distance;
        if (ahead < num_train)
            __builtin_prefetch(&slots[slot_of(code_key(codes + ahead * bytes_per_code,
                                                       bytes_per_code))], 1);
        uint64_t key = code_key(codes + c * bytes_per_code, bytes_per_code);
        if (hash_insert(slots, &nodes[c], int32_t(c), key))
            ++occupied;
    }
    mexPrintf("Hash table successfully built, %d occupied bins using %d training examples\n",
              occupied, num_train);
    mexPrintf("Pre-computed all %d xor vectors\n\n", num_masks);

    pHashTable = slots;
    linked_list_nodes = nodes;
    xor_vectors = masks;
    num_xor_vectors = num_masks;
    mexAtExit(cleanup);
    initialized = 1;
    *built = 1;
}

// ---- query --------------------------------------------------------------------------

// The test codes as the query reads them.
struct test_codes {
    const uint8_t *bytes;
    int32_t bytes_per_code;
    int64_t columns;
};

// A position in the stream of look-ups, column by column and mask by mask.
struct lookup_cursor {
    int64_t column;
    int32_t mask;
    uint64_t key;  // code key of column; 0 past the last
};

static void cursor_seat(lookup_cursor *cursor, const test_codes *codes, int64_t column)
{
    cursor->column = column;
    cursor->mask = 0;
    cursor->key = column < codes->columns
                      ? code_key(codes->bytes + column * codes->bytes_per_code,
                                 codes->bytes_per_code)
                      : 0;
}

static void cursor_step(lookup_cursor *cursor, const test_codes *codes)
{
    if (++cursor->mask == num_xor_vectors)
        cursor_seat(cursor, codes, cursor->column + 1);
}

static ns *const *cursor_slot(const lookup_cursor *cursor)
{
    return &pHashTable[slot_of(cursor->key ^ xor_vectors[cursor->mask])];
}

static void prefetch_slot(const lookup_cursor *cursor)
{
    __builtin_prefetch(cursor_slot(cursor));
}

static void prefetch_head(const lookup_cursor *cursor)
{
    const ns *head = *cursor_slot(cursor);
    if (head != nullptr)
        __builtin_prefetch(head);
}

// Most probe keys miss at an empty probe-0 slot; deciding that here, without
// the call, keeps each look-up short enough for many to be in flight at once.
static const ns *lookup(uint64_t probe_key)
{
    if (pHashTable[slot_of(probe_key)] == nullptr)
        return nullptr;
    return hash_lookup(pHashTable, probe_key);
}

// Puts both prefetch stages their distances ahead of mask 0 of column.
static void prime_lookups(lookup_cursor *slot_ahead, lookup_cursor *head_ahead,
                          const test_codes *codes, int64_t column)
{
    cursor_seat(slot_ahead, codes, column);
    for (int i = 0; i < slot_prefetch_distance; ++i) {
        prefetch_slot(slot_ahead);
        cursor_step(slot_ahead, codes);
    }
    cursor_seat(head_ahead, codes, column);
    for (int i = 0; i < head_prefetch_distance; ++i) {
        prefetch_head(head_ahead);
        cursor_step(head_ahead, codes);
    }
}

static void query(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 1)
        mexErrMsgTxt(msg_query_inputs);
    if (nlhs != 1)
        mexErrMsgTxt(msg_query_outputs);
    const mxArray *test = prhs[0];
    if (!mxIsUint8(test))
        mexErrMsgTxt(msg_test_class);
    if (mxGetM(test) > size_t(longest_code))
        mexErrMsgTxt(msg_test_rows);
    if (mxGetN(test) > most_test_columns)
        mexErrMsgTxt(msg_test_columns);
    test_codes codes;
    codes.bytes_per_code = int32_t(mxGetM(test));
    codes.columns = int64_t(mxGetN(test));
    if (pHashTable == nullptr || linked_list_nodes == nullptr || xor_vectors == nullptr)
        mexErrMsgTxt(msg_index_absent);

    plhs[0] = mxCreateNumericMatrix_700(result_rows, int32_t(codes.columns), host_class_int32,
                                        host_real);
    if (codes.columns < 1)
        return;
    int32_t *out = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));
    codes.bytes = reinterpret_cast<const uint8_t *>(mxGetPr(test));

    // The look-ups are issued in order, each a few masks after its slot and
    // head were requested, so that the random reads overlap while the result
    // keeps exactly the order of the plain walk.
    lookup_cursor slot_ahead, head_ahead;
    prime_lookups(&slot_ahead, &head_ahead, &codes, 0);
    for (int64_t q = 0; q < codes.columns; ++q) {
        uint64_t key = code_key(codes.bytes + q * codes.bytes_per_code, codes.bytes_per_code);
        int64_t column_start = q * result_rows;
        int32_t filled = 0;
        int32_t k = 0;
        for (; k < num_xor_vectors && filled < result_rows; ++k) {
            prefetch_slot(&slot_ahead);
            cursor_step(&slot_ahead, &codes);
            prefetch_head(&head_ahead);
            cursor_step(&head_ahead, &codes);
            const ns *chain = lookup(key ^ xor_vectors[k]);
            if (chain != nullptr)
                filled += list_copy(chain, &out, column_start + filled, result_rows - filled);
        }
        // A column that filled early left the stages inside its own masks.
        if (k < num_xor_vectors)
            prime_lookups(&slot_ahead, &head_ahead, &codes, q + 1);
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
