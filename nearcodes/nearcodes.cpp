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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_steps.h"
#include "call_checks.h"
#include "column_lists.h"
#include "huge_pages.h"
#include "mask_table.h"
#include "memory_bound.h"
#include "mex_host.h"
#include "substring_index.h"
#include "threads.h"
#include "training_table.h"

// ---- constants --------------------------------------------------------------

// The hash width the report states for every code length.
constexpr int32_t report_hash_bits = 30;
constexpr int32_t slot_bytes = int32_t(sizeof(ns *));
constexpr int32_t node_bytes = int32_t(sizeof(ns));

// The insert prefetches the probe-0 slot of the column this far ahead, its
// pages already touched: 10^7 codes, slots on 2 MiB pages, in 0.16 to 0.24 s
// at 32, 0.19 to 0.22 s at 16 and 0.23 to 0.36 s at 64 (with each column's
// slot read from its filled node; packing the code in the loop, 0.30 s at 32,
// 0.32 to 0.37 s at 16 and 0.33 s at 64 and at 128); 10^6 codes, 4 KiB
// pages, in 42 to 52 ms at each of 16, 32 and 64 then.
constexpr int64_t build_prefetch_distance = 32;

// A query hands its test columns to its threads this many at a time.  A
// column that goes to the walk costs up to a thousand times one that the
// substring index answers (45 us against 40 ns for 8-byte codes at radius
// 2), so the chunks are small, lest the last ones hold up the call: with
// the first 5% of 50,000 such columns walking, 15 threads took 12 to 14 ms
// in chunks of 8 to 32 columns and 19 to 22 ms in chunks of 64 or 128.
constexpr int64_t query_chunk_columns = 32;

// The most units a query's result is touched in, each a whole number of its
// 2 MiB pages: 4096 units are 8 GiB at one page a unit.
constexpr int64_t most_touch_units = 4096;

// What a test column costs at the least, from which a query reckons the
// threads its work pays for.  On test codes no call had seen, the fastest
// columns took 36 ns: 8-byte codes at radius 1 over 10^5 training codes,
// every column answered by the substring index and finding nothing (at
// radius 2 48 ns, over 10^6 training codes 250 to 340 ns, 4-byte codes
// 0.3 to 8 us).  Only a code repeated across a call's columns runs faster,
// from the caches (14 ns a column).
constexpr double column_floor_ns = 35;
// Where no column can take the substring index, a column costs at least
// its look-ups: a walk over never-seen crowded codes took 21 to 25 ns a
// look-up with many in flight.
constexpr double walk_lookup_floor_ns = 20;

// Callers have always seen these texts, "rqeuired" and the missing space
// before a dash included, and may match them: keep them letter for letter.
static const char msg_build_inputs[] = "Hash table creation - two arguments required.";
static const char msg_build_outputs[] = "Hash table creation - one output argument rqeuired.";
static const char msg_train_class[] = "Train matrix must be uInt8";
static const char msg_train_rows[] = "Train matrix must have at most 8 rows.";
static const char msg_train_columns[] = "Train matrix must have at most 805306457 columns.";
static const char msg_query_inputs[] = "Hash table use - one argument required.";
static const char msg_query_outputs[] = "Hash table use- one output argument rqeuired.";
static const char msg_index_absent[] = "Cannot find hash table or linked list nodes";
// What a build or query that cannot fit asked for, and how to ask for less
// (formats, which the help gives with their figures in words).
constexpr char msg_build_asked[] = "A hash table of %u slots and %d training codes";
constexpr char msg_build_slots_alone[] =
    "Its slots alone take %.1f GB for any number of training codes.";
static const char msg_build_fewer[] = "Build from fewer training codes.";
constexpr char msg_query_asked[] = "A %d x %lld result beside the index";
static const char msg_query_fewer[] = "Ask for fewer test codes a call.";

#if defined(TEST_FORCED_COLUMN_LISTS)
// A test build fills the column lists, or leaves them unfilled, as this
// variable says ("filled" or "unfilled"), whatever the keys: so that one
// training set can be listed both ways.
constexpr char forced_lists_variable[] = "NEARCODES_TEST_COLUMN_LISTS";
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
// What the index's blocks hold in all, which a query's result must fit beside.
static uint64_t index_bytes;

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
    index_bytes = 0;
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
    int32_t thread_limit;
};

// The blocks of one build, the call's own until made persistent.
struct build_blocks {
    uint64_t *masks;
    int32_t num_masks;
    ns **slots;
    ns *nodes;
    size_t pool_records;
    void *substring_block;
    size_t substring_bytes;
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
    check_code_matrix(train, msg_train_class, msg_train_rows, msg_train_columns,
                      most_train_columns);
    build_values v;
    v.codes = reinterpret_cast<const uint8_t *>(mxGetPr(train));
    v.bytes_per_code = int32_t(mxGetM(train));
    v.num_train = int32_t(mxGetN(train));
    v.bits = bits_per_byte * v.bytes_per_code;
    const radius_values radius = check_radius(prhs[1], v.bits);
    v.r = radius.r;
    v.capacity = radius.capacity;
    return v;
}

// An empty training set still gets a pool, so that its queries find an
// index (and answer zeros) rather than none.
static size_t pool_records_for(int32_t num_train)
{
    return num_train > 0 ? size_t(num_train) : 1;
}

// Refuses a build whose slot array and node pool cannot fit what the process
// may use, before anything is printed or created.  The other blocks (the
// mask table, at most 2 MiB, the column lists and the substring index) are
// left out: a build near the bound that cannot have them fails in the
// host's allocator instead, as any build did.
static void check_build_memory(const build_values &v)
{
    const uint64_t slot_array_bytes = uint64_t(slot_count) * sizeof(ns *);
    const memory_need need =
        check_memory_need(slot_array_bytes + uint64_t(pool_records_for(v.num_train)) * sizeof(ns));
    if (need.fits)
        return;
    char asked[memory_part_bytes], ask_less[memory_part_bytes];
    snprintf(asked, sizeof asked, msg_build_asked, unsigned(slot_count), v.num_train);
    if (slot_array_bytes > need.bound_bytes)
        snprintf(ask_less, sizeof ask_less, msg_build_slots_alone,
                 double(slot_array_bytes) / bytes_per_gb);
    else
        snprintf(ask_less, sizeof ask_less, "%s", msg_build_fewer);
    char message[memory_message_bytes];
    format_memory_refusal(message, sizeof message, asked, &need, ask_less);
    mexErrMsgTxt(message);
}

// Allocates the mask table, the slot array and the node pool from the host,
// printing the report lines that go with them, and fills the mask table; a
// failed allocation ends the call with nothing persistent.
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

    b.pool_records = pool_records_for(v.num_train);
    b.nodes = static_cast<ns *>(mxCalloc(b.pool_records, sizeof(ns)));
    mexPrintf("Create linked list pointers (%d of them), each %d bytes\n", v.num_train,
              node_bytes);

    b.num_masks = mask_table_fill(b.masks, v.r, v.bits);
    b.masks = static_cast<uint64_t *>(mxRealloc(b.masks, size_t(b.num_masks) * sizeof(uint64_t)));
    b.substring_block = nullptr;
    b.substring_bytes = 0;
    std::memset(&b.substrings, 0, sizeof b.substrings);
    b.lists_block = nullptr;
    b.lists = column_lists{};
    return b;
}

// ---- touching the pages before the insert ----
//
// Nearly every insertion of a large build meets a page that nothing has
// touched yet, of the slot array or of the pool.  The first write to such a
// page costs a page fault, about 3 us on this VM with the page's zeroing
// (10^6 codes: 2.28 s for their 740 thousand slot pages on one thread), and
// the faults of one process run in parallel: so the pages are touched by
// many threads first (0.21 to 0.3 s on 15), and the insert, which must stay
// on one thread and in column order, then finds them all mapped.  A touch is
// an atomic OR of zero: a write, so that the kernel maps a page of the
// process's own at once (a read would map the shared zero page and fault
// again at the insert's store), and one that changes nothing, whichever
// thread comes first; memory the host has already touched (Octave fills its
// arrays) just costs the read-modify-write.

constexpr size_t page_bytes = 4096;
constexpr uint64_t slots_per_page = page_bytes / sizeof(ns *);
// The pages that hold the slots below the modulus, the only ones a walk reaches.
constexpr uint64_t addressable_slot_pages = (slot_modulus + slots_per_page - 1) / slots_per_page;
// From this many training codes on, the keys' probe-0 slots would miss
// fewer than e^-5 (0.7%) of the addressable pages: every page is touched
// then, in order and without a key to compute, and on 2 MiB pages, which
// cost no memory more once each of their 512 small pages holds a key.  At
// 10^7 codes on one thread, touching key by key on 4 KiB pages and inserting
// took 6.9 s; touching every page on 2 MiB pages took 0.7 s and the insert
// 0.3 s after it, its slot reads missing the TLB far less.
constexpr uint64_t every_page_columns = 5 * addressable_slot_pages;
// Columns and pages a worker takes at a time.
constexpr int64_t touch_chunk_columns = 4096;
constexpr int64_t touch_chunk_pages = 256;
// One thread's time to touch a fresh page, which says how many threads the
// touch pays for.
constexpr double touch_page_ns = 3000;

static void touch_word(void *word)
{
    __atomic_fetch_or(static_cast<uintptr_t *>(word), uintptr_t(0), __ATOMIC_RELAXED);
}

// The pages that a block of `bytes` at `block` spans, counted from the one
// that holds its first byte.
static int64_t pages_spanned(const void *block, size_t bytes)
{
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) & ~uintptr_t(page_bytes - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(block) + bytes;
    return int64_t((end - first + page_bytes - 1) / page_bytes);
}

// Touches pages [first, end) of a block, each at the block's first word on it.
static void touch_pages(void *block, int64_t first, int64_t end)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first_page = start & ~uintptr_t(page_bytes - 1);
    for (int64_t p = first; p < end; ++p) {
        const uintptr_t page = first_page + uintptr_t(p) * page_bytes;
        touch_word(reinterpret_cast<void *>(std::max(start, page)));
    }
}

// ---- filling the nodes ----
//
// A node's column and key follow from its column alone; only its link
// depends on what the columns before it inserted.  So the workers that touch
// the pages write the column and the key too, and keep the key's probe-0
// slot in the link, which the insert then replaces: the insert on the
// calling thread, the build's one serial step, reads one node a column
// instead of packing its code and reducing it by the modulus twice.  Paired
// runs over the same 10^7 keys took 0.18 to 0.41 s so, 0.27 to 0.55 s packing
// and reducing in the insert.  Writing the nodes also faults in the pool's
// pages, which were touched one word a page before.

// The probe-0 slot a filled node keeps in its link until it is inserted.
static void keep_slot(ns *node, uint64_t slot)
{
    node->next = reinterpret_cast<ns *>(uintptr_t(slot));
}

static uint64_t kept_slot(const ns *node)
{
    return uint64_t(reinterpret_cast<uintptr_t>(node->next));
}

// The key of a code of `bytes` bytes, a constant, so that the load is one
// instruction: code_key copies a length it learns at run time through a call
// to memcpy, which took 10^6 inserts from 76 to 165 ns each.  Codes of no
// bytes read nothing: their matrix may have no data at all.
template <int32_t bytes>
static uint64_t key_of(const uint8_t *code)
{
    uint64_t key = 0;
    if constexpr (bytes > 0)
        std::memcpy(&key, code, size_t(bytes));
    else
        (void)code;
    return key;
}

struct page_touch {
    const build_values *v;
    build_blocks *b;
    bool every_slot_page;
    work_queue slot_work;     // slot pages up to the last addressable slot, if every_slot_page
    work_queue column_work;   // columns, whose nodes are filled (and slots touched, if not every_slot_page)
};

// Fills the nodes of columns [begin, end), touching each one's probe-0 slot
// unless every slot page is touched anyway.
template <int32_t bytes>
static void fill_nodes(page_touch *t, int64_t begin, int64_t end)
{
    const uint8_t *codes = t->v->codes;
    ns **slots = t->b->slots;
    ns *nodes = t->b->nodes;
    const bool touch_slots = !t->every_slot_page;
    for (int64_t c = begin; c < end; ++c) {
        const uint64_t key = key_of<bytes>(codes + c * bytes);
        const uint64_t slot = slot_of(key);
        if (touch_slots)
            touch_word(&slots[slot]);
        nodes[c].index = int32_t(c);
        nodes[c].key = key;
        keep_slot(&nodes[c], slot);
    }
}

template <int32_t bytes>
static void touch_worker(void *context, int32_t)
{
    page_touch *t = static_cast<page_touch *>(context);
    int64_t begin, end;
    while (take_work(&t->slot_work, &begin, &end))
        touch_pages(t->b->slots, begin, end);
    while (take_work(&t->column_work, &begin, &end))
        fill_nodes<bytes>(t, begin, end);
}

static worker_task touch_task(int32_t bytes_per_code)
{
    switch (bytes_per_code) {
    case 0: return touch_worker<0>;
    case 1: return touch_worker<1>;
    case 2: return touch_worker<2>;
    case 3: return touch_worker<3>;
    case 4: return touch_worker<4>;
    case 5: return touch_worker<5>;
    case 6: return touch_worker<6>;
    case 7: return touch_worker<7>;
    default: return touch_worker<longest_code>;
    }
}

static void touch_training_pages(build_blocks *b, const build_values &v)
{
    page_touch t;
    t.v = &v;
    t.b = b;
    t.every_slot_page = uint64_t(v.num_train) >= every_page_columns;
    const int64_t slot_pages = pages_spanned(b->slots, slot_modulus * sizeof(ns *));
    const int64_t pool_pages = pages_spanned(b->nodes, b->pool_records * sizeof(ns));
    advise_huge_pages(b->nodes, b->pool_records * sizeof(ns));
    double fresh_pages = double(pool_pages);
    if (t.every_slot_page) {
        advise_huge_pages(b->slots, slot_modulus * sizeof(ns *));
        work_queue_init(&t.slot_work, slot_pages, touch_chunk_pages);
        fresh_pages += double(slot_pages);
    } else {
        work_queue_init(&t.slot_work, 0, touch_chunk_pages);
        fresh_pages += std::min(double(v.num_train), double(addressable_slot_pages));
    }
    work_queue_init(&t.column_work, v.num_train, touch_chunk_columns);
    run_workers(threads_worth(fresh_pages * touch_page_ns, v.thread_limit),
                touch_task(v.bytes_per_code), &t);
}

// ---- the insert ----

// Links every filled node in column order, on the calling thread, so that
// every chain and slot is what the column order makes it.  Returns the
// distinct keys.  The touch has mapped every page the insert writes; the
// prefetch overlaps the cache misses of the slots ahead.  Most keys find
// their probe-0 slot empty, or holding their own key, where hash_insert
// would stop too: they are linked there without the call.
static int32_t insert_training_codes(build_blocks *b, const build_values &v)
{
    int32_t occupied = 0;
    ns **slots = b->slots;
    ns *nodes = b->nodes;
    for (int64_t c = 0; c < v.num_train; ++c) {
        const int64_t ahead = c + build_prefetch_distance;
        if (ahead < v.num_train)
            __builtin_prefetch(&slots[kept_slot(&nodes[ahead])], 1);
        ns *node = &nodes[c];
        ns **head = &slots[kept_slot(node)];
        if (*head == nullptr) {
            node->next = nullptr;
            *head = node;
            ++occupied;
        } else if ((*head)->key == node->key) {
            node->next = *head;
            *head = node;
        } else if (hash_insert(slots, node, int32_t(c), node->key)) {
            ++occupied;
        }
    }
    return occupied;
}

// ---- the column lists ----

// Allocates the column lists' block, before anything is made persistent.
// Every build of two codes or more gets it, filled or not, so that what a
// build keeps follows from its size alone; one whose keys all differ leaves
// it untouched (column_lists_pay), so a host that maps its blocks lazily
// backs none of it.
static void allocate_column_lists(build_blocks *b, const build_values &v)
{
    if (v.num_train < 2)
        return;
    b->lists_block = mxCalloc(column_lists_bytes(v.num_train), 1);
    column_lists_bind(&b->lists, b->lists_block, v.num_train);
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

// ---- the substring index ----

// Plans the substring index from the costs measured on the built table and
// allocates its block: the last allocation of the build, before anything is
// made persistent.
static void allocate_substring_index(build_blocks *b, const build_values &v)
{
    const plan_costs costs = measure_plan_costs(b->slots, b->nodes, v.num_train, v.r);
    // Sized from the training columns, an upper bound on the distinct keys.
    b->substrings = substring_plan(v.r, v.bits, v.num_train, costs);
    if (b->substrings.num_tables == 0)
        return;
    b->substring_bytes = substring_block_bytes(&b->substrings, v.num_train);
    b->substring_block = mxCalloc(b->substring_bytes, 1);
    // The sort writes all of it: on 2 MiB pages it faults and misses the TLB
    // far less.
    advise_huge_pages(b->substring_block, b->substring_bytes);
    substring_bind(&b->substrings, b->substring_block, v.num_train);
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
    index_bytes = uint64_t(slot_count) * sizeof(ns *) + b.pool_records * sizeof(ns) +
                  uint64_t(b.num_masks) * sizeof(uint64_t) + b.substring_bytes +
                  (b.lists_block != nullptr ? column_lists_bytes(v.num_train) : 0);
    mexAtExit(cleanup);
    initialized = 1;
}

static void build(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    build_values v = check_build_call(nlhs, nrhs, prhs);
    check_build_memory(v);
    v.thread_limit = thread_limit();
    mexPrintf("Creating hash table....\n");
    mexPrintf("Bytes: %d Bits: %d  Train vectors: %d\n", v.bytes_per_code, report_hash_bits,
              v.num_train);
    plhs[0] = mxCreateNumericMatrix_700(1, 1, host_class_int32, host_real);
    int32_t *built = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));

    steps_start();
    build_blocks b = allocate_blocks(v);
    step_done(step_allocate);
    touch_training_pages(&b, v);
    step_done(step_touch);
    const int32_t occupied = insert_training_codes(&b, v);
    step_done(step_insert);
    allocate_column_lists(&b, v);
    allocate_substring_index(&b, v);
    make_blocks_persistent(b);
    step_done(step_plan);
    fill_column_lists(&b, v, occupied);
    step_done(step_column_lists);
    if (b.substrings.num_tables > 0)
        substring_sort(&b.substrings, v.num_train, b.slots, b.nodes, v.thread_limit);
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

// chain is never null: it is one that a look-up found, or the pool node
// that named such a chain.  Where the lists are unfilled the copy walks the
// chain with list_copy, which prints "list is empty" for a null chain, and a
// worker must never reach the host.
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

// What one query call gives its workers, all of it read from the host on
// the calling thread before any worker starts: the test codes, the result's
// data, the table's runs, and the queues of the result's pages and of
// chunks of test columns.  Workers read the index and these, write their own
// columns of the result, and call nothing of the host.
struct query_work {
    const uint8_t *codes;
    int32_t bytes_per_code;
    int64_t num_test;
    int32_t *out;
    size_t out_bytes;
    const int32_t (*runs)[2];
    int32_t num_runs;
    bool with_substrings;
    int32_t touchers;         // workers 1 to touchers touch before they search
    int64_t result_pages;     // 2 MiB pages, from the one that holds its first byte
    int64_t pages_per_unit;   // of them in one touch unit
    work_queue touch_units;   // the result's touch units, in order
    work_queue chunks;        // chunks of query_chunk_columns test columns, in order
    // Set, with release, once every page of a touch unit is touched; a
    // search reads, with acquire, those of its columns before it writes.
    std::atomic<bool> unit_touched[most_touch_units];
};

// Test columns first to last - 1, each through the substring index where it
// answers and by the walk of the mask table elsewhere.  The index too lists
// only chains it found, by their heads, so neither way reaches the host.
static void search_columns(const query_work *w, column_search *search, int64_t first,
                           int64_t last)
{
    for (int64_t q = first; q < last; ++q) {
        search->key = code_key(w->codes + q * w->bytes_per_code, w->bytes_per_code);
        search->start = q * result_rows;
        if (w->with_substrings &&
            substring_column(&substrings, pHashTable, linked_list_nodes, &lists, search->key,
                             search->out + search->start, result_rows) >= 0)
            continue;
        search->filled = 0;
        search->num_pending = 0;
        search_table(search, w->runs, w->num_runs);
    }
}

// A fresh result is zero-filled by the kernel at the first write to each of
// its pages, 400 MB for 10^5 columns, at the speed of memory: these faults
// are the largest part of a threaded query.  Run beside the searches, whose
// look-ups miss the caches too, they took longer than run first and alone:
// 10^5 columns of 8-byte codes at radius 2 over 10^6 training codes took
// 15.1 ms on 15 threads searching into fresh pages, 12.2 to 13.7 ms with the
// workers touching every page first (the kernel's zeroing alone takes
// about 12 ms).  A worker takes a 2 MiB page of the result at a time, so
// that each huge page is faulted by one thread, and touches each 4 KiB page
// in it (those of the partial first and last pages fault one by one), with
// an atomic OR of zero as the build does.  No search faults a page either:
// a chunk of columns is searched only once the pages it writes are touched,
// so no entry is written while a touch may meet it.  The chunks go out in
// column order (handing them out in stripes far apart, so that threads
// would not fault one fresh page at once, had taken 19 to 26 ms against 25
// to 28 ms in column order before the touch; after it, three runs each way
// took 0.116 to 0.124 us a column in stripes and 0.125 to 0.131 in order,
// M = 4 0.32 to 0.34 against 0.30 to 0.34).
//
// Zeroing fills the memory's bandwidth on about half the threads (the same
// fresh result written a page at a time: 33.8 ms on 1 thread, 7.9 on 8, 7.5
// on 15), so half the workers touch the pages in order while the others
// search behind them, and each toucher searches once no page is left.  On
// the batch above, in runs paired on a shared machine, touching every page
// before any search took 9.1 to 12.1 ms (0.62 to 0.71 of the result's
// floor, 12 runs); 7 of 15 touching, the rest searching, 7.8 to 10.7 ms
// (0.73 to 0.88, 12 runs); all searching first and touching only while their
// next chunk waited 10.1 to 10.6 ms (0.70 to 0.73), as the touch then ran on
// too few threads; 4 and 10 of the 15 touching 0.65 to 0.84 and 0.73 to 0.76.

// Small pages of the result in one 2 MiB page.
constexpr int64_t pages_per_huge_page = huge_page_bytes / page_bytes;

// The result's 2 MiB page `page`, counted from the one that holds its first
// byte: each of its 4 KiB pages within the result touched.
static void touch_result_page(const query_work *w, int64_t page)
{
    // Small pages of the first 2 MiB page that lie before the result.
    const int64_t before = int64_t(reinterpret_cast<uintptr_t>(w->out) % huge_page_bytes /
                                   page_bytes);
    const int64_t first = std::max<int64_t>(0, page * pages_per_huge_page - before);
    const int64_t end = std::min(pages_spanned(w->out, w->out_bytes),
                                 (page + 1) * pages_per_huge_page - before);
    touch_pages(w->out, first, end);
}

// The result's touch unit `unit`: each of its 2 MiB pages touched, then the
// unit said to be touched.
static void touch_result_unit(query_work *w, int64_t unit)
{
    const int64_t end = std::min(w->result_pages, (unit + 1) * w->pages_per_unit);
    for (int64_t page = unit * w->pages_per_unit; page < end; ++page)
        touch_result_page(w, page);
    w->unit_touched[unit].store(true, std::memory_order_release);
}

// Touches the next touch unit of the result, if one is left to take.
static bool touch_next_unit(query_work *w)
{
    int64_t first, last;
    if (!take_work(&w->touch_units, &first, &last))
        return false;
    touch_result_unit(w, first);
    return true;
}

// Whether every touch unit that columns first to last - 1 write lies in is
// touched.
static bool columns_touched(const query_work *w, int64_t first, int64_t last)
{
    if (w->touch_units.end == 0)
        return true;
    const uint64_t offset = reinterpret_cast<uintptr_t>(w->out) % huge_page_bytes;
    const uint64_t column_bytes = uint64_t(result_rows) * sizeof(int32_t);
    const int64_t first_unit =
        int64_t((offset + uint64_t(first) * column_bytes) / huge_page_bytes) / w->pages_per_unit;
    const int64_t last_unit =
        int64_t((offset + uint64_t(last) * column_bytes - 1) / huge_page_bytes) / w->pages_per_unit;
    for (int64_t unit = first_unit; unit <= last_unit; ++unit)
        if (!w->unit_touched[unit].load(std::memory_order_acquire))
            return false;
    return true;
}

// One worker, the calling thread among them, with a search state of its own
// on its own stack.  Workers 1 to touchers touch the result's units while
// any is left and then search; the others search chunks of columns from
// the first, each once its units are touched, and touch the next unit
// while they wait, so that the call ends whichever workers started.
static void query_worker(void *context, int32_t worker)
{
    query_work *w = static_cast<query_work *>(context);
    if (worker >= 1 && worker <= w->touchers)
        while (touch_next_unit(w)) {
        }
    column_search search;
    search.out = w->out;
    int64_t first, last;
    while (take_work(&w->chunks, &first, &last)) {
        while (!columns_touched(w, first, last))
            if (!touch_next_unit(w))
                sched_yield();
        search_columns(w, &search, first, last);
    }
}

// Threads worth starting for num_test columns, whose walk looks up
// distinct_masks masks.
static int32_t query_threads(int64_t num_test, int64_t distinct_masks)
{
    double column_ns = column_floor_ns;
    if (substrings.num_tables == 0 && double(distinct_masks) * walk_lookup_floor_ns > column_ns)
        column_ns = double(distinct_masks) * walk_lookup_floor_ns;
    return threads_for(double(num_test) * column_ns);
}

// Refuses a query whose result cannot fit beside the index under what the
// process may use; the search itself takes nothing of the host.
static void check_query_memory(int64_t num_test)
{
    const uint64_t result_bytes = uint64_t(result_rows) * uint64_t(num_test) * sizeof(int32_t);
    const memory_need need = check_memory_need(index_bytes + result_bytes);
    if (need.fits)
        return;
    char asked[memory_part_bytes], message[memory_message_bytes];
    snprintf(asked, sizeof asked, msg_query_asked, result_rows, (long long)num_test);
    format_memory_refusal(message, sizeof message, asked, &need, msg_query_fewer);
    mexErrMsgTxt(message);
}

static void query(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 1)
        mexErrMsgTxt(msg_query_inputs);
    if (nlhs != 1)
        mexErrMsgTxt(msg_query_outputs);
    const mxArray *test = prhs[0];
    check_test_matrix(test);
    int32_t bytes_per_code = int32_t(mxGetM(test));
    int64_t num_test = int64_t(mxGetN(test));
    if (pHashTable == nullptr || linked_list_nodes == nullptr || xor_vectors == nullptr)
        mexErrMsgTxt(msg_index_absent);
    check_query_memory(num_test);

    plhs[0] = mxCreateNumericMatrix_700(result_rows, int32_t(num_test), host_class_int32,
                                        host_real);
    if (num_test < 1)
        return;

    // The table's runs are the same for every column.
    int32_t runs[most_mask_table_runs][2];
    query_work w;
    w.codes = reinterpret_cast<const uint8_t *>(mxGetPr(test));
    w.bytes_per_code = bytes_per_code;
    w.num_test = num_test;
    w.out = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));
    w.runs = runs;
    w.num_runs = mask_table_runs(table_radius, table_bits, runs);
    w.with_substrings = substrings.num_tables > 0;
    int64_t distinct_masks = 0;
    for (int32_t k = 0; k < w.num_runs; ++k)
        distinct_masks += runs[k][1] - runs[k][0];
    const int32_t threads = query_threads(num_test, distinct_masks);
    work_queue_init(&w.chunks, num_test, query_chunk_columns);
    // Every column's first row is written, so a fresh result faults on
    // nearly every 4 KiB page; 2 MiB pages make those faults few.  One
    // thread's faults follow its searches, as before there were threads.
    w.out_bytes = size_t(result_rows) * size_t(num_test) * sizeof(int32_t);
    advise_huge_pages(w.out, w.out_bytes);
    w.result_pages =
        threads > 1 ? int64_t((reinterpret_cast<uintptr_t>(w.out) % huge_page_bytes +
                               w.out_bytes + huge_page_bytes - 1) / huge_page_bytes)
                    : 0;
    w.pages_per_unit =
        std::max<int64_t>(1, (w.result_pages + most_touch_units - 1) / most_touch_units);
    const int64_t units = (w.result_pages + w.pages_per_unit - 1) / w.pages_per_unit;
    work_queue_init(&w.touch_units, units, 1);
    for (int64_t u = 0; u < units; ++u)
        w.unit_touched[u].store(false, std::memory_order_relaxed);
    w.touchers = threads / 2;
    run_workers(threads, query_worker, &w);
}

// ---- entry ------------------------------------------------------------------------------

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (initialized)
        query(nlhs, plhs, nrhs, prhs);
    else
        build(nlhs, plhs, nrhs, prhs);
}
