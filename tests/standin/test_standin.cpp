// The stand-in host, driven through the probe extension: arrays, calls that
// end normally and by error, what the host releases after each, persistence,
// misuse it must notice, fault injection, clearing and unloading, and the
// cost of a huge zero-filled block.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "probe_ops.h"
#include "standin_host.h"

namespace {

// 2^30 elements of 8 bytes, the exact request op_alloc_slots makes, which is 8589934592 bytes. The
// cast comes before the shift because 2^33 does not fit in an int.
const size_t slot_array_bytes = (size_t)1 << 33;
// A huge calloc may cost page tables and a little bookkeeping, never its size.
const size_t huge_block_resident_allowance = (size_t)64 << 20;

// Takes the second field of /proc/self/statm, the resident page count, and counts 4096 bytes for
// each page, so 2500 pages give 10240000. A failed read marks the test as failed but does not stop
// it, and the result is then 0.
size_t resident_bytes()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    size_t total_pages = 0, resident_pages = 0;
    if (!f || std::fscanf(f, "%zu %zu", &total_pages, &resident_pages) != 2)
        ADD_FAILURE() << "cannot read /proc/self/statm";
    if (f)
        std::fclose(f);
    return resident_pages * 4096;
}

// Only text ended by a newline counts as a line: "a\nb\n" gives "a" and "b", while an unfinished
// tail such as the "c" in "a\nc" is dropped. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// gtest builds a new fixture object for each test, so the probe is loaded before SetUp runs.
// Clearing it in TearDown is what lets each test count calls from 1 and number its blocks from 0.
// The handle stays usable after a clear, since the next call through it loads the extension again.
class standin_host : public ::testing::Test {
protected:
    standin::extension *probe = standin::load_extension(PROBE_PATH);
    size_t arrays_before = 0;

    void SetUp() override
    {
        // An armed fault or an unread error left by an earlier test would otherwise show up in
        // this one.
        standin::fail_allocation(0);
        standin::take_host_errors();
        // Tests compare live arrays against this baseline rather than against zero, so arrays that
        // already exist do not disturb them.
        arrays_before = standin::live_arrays();
    }

    void TearDown() override
    {
        standin::fail_allocation(0);
        // The fault is disarmed before this, and the errors are taken after it, because clearing
        // can itself record a leak of persistent blocks that a test left behind.
        standin::clear_extension(probe);
        standin::take_host_errors();
    }

    // Input 0 is the script itself, so the first array in extra is input 1 to op_describe and
    // op_output_input. The script array lives until the call has returned and is gone when the
    // caller gets the result, so it does not show in later live_arrays counts. An empty script
    // still counts as a call.
    standin::call_result run(const std::vector<double> &script, int nlhs = 1,
                             std::vector<const mxArray *> extra = {})
    {
        standin::array_ptr program = standin::make_doubles(1, script.size(), script);
        std::vector<const mxArray *> inputs{program.get()};
        inputs.insert(inputs.end(), extra.begin(), extra.end());
        return standin::call(probe, nlhs, inputs);
    }

    // The number of calls since load, as the probe's op_output reports it.
    double call_count(const standin::call_result &r)
    {
        // EXPECT_TRUE records a failure without leaving the function, so the test below it is
        // still needed before the output is read. The fallback of -1 cannot match a real count,
        // since the probe increments its counter before it runs the script.
        EXPECT_TRUE(r.ok) << r.error;
        if (!r.ok || r.outputs.empty() || !r.outputs[0])
            return -1;
        return standin::double_values(r.outputs[0].get()).at(0);
    }
};

// ---- arrays ---------------------------------------------------------------

TEST_F(standin_host, arrays_of_every_class_are_zero_filled)
{
    struct array_case {
        int class_id;
        bool complex;
        size_t element_size;
    };
    // The element size covers the real part only: a complex double reports 8 just as a real one
    // does, so the byte loop below checks the real data of a complex array.
    const array_case cases[] = {
        {host_class_double, false, 8}, {host_class_single, false, 4},
        {host_class_uint8, false, 1},  {host_class_int8, false, 1},
        {host_class_int32, false, 4},  {host_class_double, true, 8},
        {standin::host_class_logical, false, 1}, {standin::host_class_char, false, 2},
        {standin::host_class_cell, false, 8},    {standin::host_class_struct, false, 8},
    };
    for (const array_case &c : cases) {
        standin::array_ptr a = standin::make_array(c.class_id, 3, 5, c.complex);
        SCOPED_TRACE("class " + std::to_string(c.class_id) + (c.complex ? " complex" : ""));
        EXPECT_EQ(standin::array_class(a.get()), c.class_id);
        EXPECT_EQ(standin::array_rows(a.get()), 3u);
        EXPECT_EQ(standin::array_cols(a.get()), 5u);
        EXPECT_EQ(standin::array_is_complex(a.get()), c.complex);
        EXPECT_EQ(standin::array_element_size(a.get()), c.element_size);
        const unsigned char *data = static_cast<unsigned char *>(standin::array_data(a.get()));
        ASSERT_NE(data, nullptr);
        // 3 x 5 gives 15 elements, so an int32 array has 60 bytes to check and a char array 30.
        // ASSERT stops at the first nonzero byte instead of reporting each one.
        for (size_t i = 0; i < 15 * c.element_size; i++)
            ASSERT_EQ(data[i], 0) << "byte " << i;
        // The array is released at the end of each pass, so the count is one above the baseline in
        // each case and does not grow with the number of cases.
        EXPECT_EQ(standin::live_arrays(), arrays_before + 1);
    }
    EXPECT_EQ(standin::live_arrays(), arrays_before);
}

TEST_F(standin_host, array_constructors_check_their_data)
{
    standin::array_ptr bytes = standin::make_uint8(2, 2, {1, 2, 3, 4});
    const uint8_t *b = static_cast<uint8_t *>(standin::array_data(bytes.get()));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(standin::double_values(standin::make_double(2.5).get()), std::vector<double>{2.5});
    // The throwing cases cover a value count that does not match the dimensions (3 values for 2 x
    // 2, 1 value for 1 x 2), uint8 data read as int32, an unknown class number, a complex cell
    // array and a dimension list with a single entry.
    EXPECT_THROW(standin::make_uint8(2, 2, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(standin::make_doubles(1, 2, {1}), std::invalid_argument);
    EXPECT_THROW(standin::int32_values(bytes.get()), std::invalid_argument);
    EXPECT_THROW(standin::make_array(99, 1, 1), std::invalid_argument);
    EXPECT_THROW(standin::make_array(standin::host_class_cell, 1, 1, true),
                 std::invalid_argument);
    EXPECT_THROW(standin::make_array_nd(host_class_uint8, {3}), std::invalid_argument);
}

// An N-d array reports its first dimension as rows and the product of the
// others as columns, 0 when any dimension is 0, and keeps every dimension.
TEST_F(standin_host, nd_arrays_count_trailing_dimensions_as_columns)
{
    struct nd_case {
        std::vector<size_t> dims;
        size_t rows;
        size_t cols;
    };
    // {2, 3, 4} has 2 rows and 3 * 4 = 12 columns. The dimensions of 2^32 and 2^40 need no storage
    // because another dimension is 0, yet they show that the counts are held in full width: 3 *
    // 2^32 columns would become 0 in 32 bits.
    const nd_case cases[] = {
        {{2, 3}, 2, 3},
        {{2, 3, 4}, 2, 12},
        {{1, 2, 3, 5}, 1, 30},
        {{4, 0, 7}, 4, 0},
        {{0, size_t(1) << 32, 3}, 0, size_t(3) << 32},
        {{3, size_t(1) << 40, 0}, 3, 0},
    };
    for (const nd_case &c : cases) {
        standin::array_ptr a = standin::make_array_nd(host_class_uint8, c.dims);
        SCOPED_TRACE("dims " + std::to_string(c.dims.size()) + ", rows " + std::to_string(c.rows) +
                     ", cols " + std::to_string(c.cols));
        EXPECT_EQ(standin::array_rows(a.get()), c.rows);
        EXPECT_EQ(standin::array_cols(a.get()), c.cols);
        EXPECT_EQ(standin::array_dims(a.get()), c.dims);
        // The data pointer is null exactly when the array has no elements, even if one of the two
        // counts is huge, as with 0 rows and 3 * 2^32 columns.
        EXPECT_EQ(standin::array_data(a.get()) == nullptr, c.rows * c.cols == 0);
    }
}

// What the extension reads through mxGetM, mxGetN, mxIsUint8 and mxGetPr.
TEST_F(standin_host, extension_reads_inputs_of_each_class)
{
    struct input_case {
        standin::array_ptr input;
        bool as_double;
        std::vector<double> seen;  // M, N, isUint8, first element
    };
    // The vector keeps the input arrays alive while the loop passes bare pointers to them.
    // as_double is set only for double arrays; for the others the probe reads the first byte,
    // which is 0 in the arrays made without data.
    std::vector<input_case> cases;
    cases.push_back({standin::make_uint8(3, 2, {200, 1, 2, 3, 4, 5}), false, {3, 2, 1, 200}});
    cases.push_back({standin::make_doubles(1, 2, {-1.5, 2}), true, {1, 2, 0, -1.5}});
    cases.push_back({standin::make_array(host_class_int8, 4, 1), false, {4, 1, 0, 0}});
    cases.push_back({standin::make_array(host_class_int32, 2, 7), false, {2, 7, 0, 0}});
    cases.push_back({standin::make_array(host_class_single, 1, 1), false, {1, 1, 0, 0}});
    cases.push_back({standin::make_array(host_class_double, 2, 2, true), true, {2, 2, 0, 0}});
    // With no elements the probe reports -1 and does not touch the data pointer, which is null for
    // an empty array.
    cases.push_back({standin::make_uint8(0, 4), false, {0, 4, 1, -1}});
    cases.push_back({standin::make_array_nd(host_class_uint8, {2, 3, 4}), false, {2, 12, 1, 0}});
    cases.push_back({standin::make_array_nd(host_class_double, {1, 2, 0}), true, {1, 0, 0, -1}});
    cases.push_back({standin::make_array(standin::host_class_logical, 1, 3), false, {1, 3, 0, 0}});
    cases.push_back({standin::make_array(standin::host_class_char, 2, 1), false, {2, 1, 0, 0}});
    cases.push_back({standin::make_array(standin::host_class_cell, 1, 2), false, {1, 2, 0, 0}});
    cases.push_back({standin::make_array(standin::host_class_struct, 1, 1), false, {1, 1, 0, 0}});
    for (size_t i = 0; i < cases.size(); i++) {
        // The 1 after op_describe picks the array under test, since input 0 is the script. The
        // last argument tells the probe whether to read the first element as a double or as a
        // byte.
        standin::call_result r =
            run({op_describe, 1, cases[i].as_double ? 1.0 : 0.0}, 1, {cases[i].input.get()});
        ASSERT_TRUE(r.ok) << "case " << i << ": " << r.error;
        EXPECT_EQ(standin::double_values(r.outputs.at(0).get()), cases[i].seen) << "case " << i;
    }
}

TEST_F(standin_host, created_matrices_are_zero_filled_and_returned)
{
    // Each op_output_matrix takes four arguments: slot 0 gets 1000 x 3 int32 values and slot 1
    // gets 1 x 4 doubles. Asking for two outputs is what makes slot 1 available.
    standin::call_result r =
        run({op_output_matrix, 0, 1000, 3, host_class_int32, op_output_matrix, 1, 1, 4,
             host_class_double},
            2);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_EQ(standin::int32_values(r.outputs[0].get()), std::vector<int32_t>(3000, 0));
    EXPECT_EQ(standin::double_values(r.outputs[1].get()), std::vector<double>(4, 0.0));
    // The two outputs belong to the result, so they stay live after the call and go when the
    // result drops them.
    EXPECT_EQ(standin::live_arrays(), arrays_before + 2);
    r.outputs.clear();
    EXPECT_EQ(standin::live_arrays(), arrays_before);
}

// ---- calls ----------------------------------------------------------------

TEST_F(standin_host, output_slots_are_at_least_one)
{
    // The probe writes plhs[0] whatever nlhs says, so a call that asks for no outputs still needs
    // one slot to receive it. Slots the script leaves unset come back null.
    for (int nlhs : {0, 1, 3}) {
        standin::call_result r = run({op_output, 0}, nlhs);
        ASSERT_TRUE(r.ok) << "nlhs " << nlhs << ": " << r.error;
        ASSERT_EQ(r.outputs.size(), (size_t)std::max(nlhs, 1)) << "nlhs " << nlhs;
        EXPECT_NE(r.outputs[0], nullptr) << "nlhs " << nlhs;
        for (size_t i = 1; i < r.outputs.size(); i++)
            EXPECT_EQ(r.outputs[i], nullptr) << "nlhs " << nlhs << " slot " << i;
    }
}

TEST_F(standin_host, printing_is_captured_with_its_formats)
{
    // 4000000000 is above the largest int, so %d shows 4000000000 - 2^32 = -294967296, while %u
    // and %llu show the value itself. This checks that the host reads each argument with the width
    // and sign its format names.
    standin::call_result r = run({op_print, 7, op_print, 4000000000.0});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.printed, "probe 7 7 7\nprobe -294967296 4000000000 4000000000\n");
    EXPECT_EQ(run({}).printed, "");
}

TEST_F(standin_host, verbose_also_echoes_to_stdout)
{
    // Verbose is a setting of the host, not of one call, so it is switched off again before the
    // checks. The run has to sit between starting and ending the capture; the echo comes in
    // addition to r.printed, not instead of it.
    standin::set_verbose(true);
    ::testing::internal::CaptureStdout();
    standin::call_result r = run({op_print, 3});
    std::string echoed = ::testing::internal::GetCapturedStdout();
    standin::set_verbose(false);
    EXPECT_EQ(r.printed, "probe 3 3 3\n");
    EXPECT_EQ(echoed, "probe 3 3 3\n");
}

TEST_F(standin_host, error_ends_the_call_where_it_is_raised)
{
    // The first print and the output both happen before op_error, so the text is kept but the
    // output is dropped with the failed call. The second print is not reached.
    standin::call_result r = run({op_print, 1, op_output, 0, op_error, op_print, 2});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, probe_error_message);
    EXPECT_EQ(r.printed, "probe 1 1 1\n");
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_TRUE(standin::take_host_errors().empty()) << "an extension's error is not misuse";
    // The library stays loaded and its state kept: this is the second call.
    EXPECT_EQ(call_count(run({op_output, 0})), 2);
}

// Which blocks and arrays the host releases when a call ends, by either way.
TEST_F(standin_host, call_end_releases_what_was_not_kept)
{
    struct release_case {
        const char *name;
        std::vector<double> script;
        bool ok;
        size_t blocks_freed;
        size_t persistent_blocks;
        size_t persistent_bytes;
        size_t arrays_kept;  // returned outputs still live
    };
    // Blocks are numbered from 0, so persisting block 1 of 10, 20 and 30 bytes keeps 20 bytes and
    // frees the other two. A block made persistent before an error survives it. A block the
    // extension freed itself is not counted as released by the host, but an empty block is.
    const release_case cases[] = {
        {"three blocks, none kept", {op_alloc, 10, op_alloc, 20, op_alloc, 30}, true, 3, 0, 0, 0},
        {"one of three persistent",
         {op_alloc, 10, op_alloc, 20, op_alloc, 30, op_persist, 1}, true, 2, 1, 20, 0},
        {"one persistent, then error",
         {op_alloc, 10, op_alloc, 20, op_persist, 0, op_error}, false, 1, 1, 10, 0},
        {"freed by the extension", {op_alloc, 10, op_free, 0}, true, 0, 0, 0, 0},
        {"stray array released, output kept", {op_stray_array, op_output, 0}, true, 0, 0, 0, 1},
        {"output released on error", {op_output, 0, op_stray_array, op_error}, false, 0, 0, 0, 0},
        {"zero-size block", {op_alloc, 0}, true, 1, 0, 0, 0},
    };
    for (const release_case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::call_result r = run(c.script);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // This figure describes the most recent call only, so it has to be read before the probe
        // runs again.
        EXPECT_EQ(standin::call_blocks_freed_last(), c.blocks_freed);
        EXPECT_EQ(standin::persistent_blocks(), c.persistent_blocks);
        EXPECT_EQ(standin::persistent_bytes(), c.persistent_bytes);
        EXPECT_EQ(standin::live_arrays(), arrays_before + c.arrays_kept);
        r.outputs.clear();
        // Reload so that the next case starts with no blocks at all.
        standin::clear_result cleared = standin::clear_extension(probe);
        // None of these scripts registers an exit handler, so whatever was made persistent is
        // still there at the clear and is reported as leaked. That report is expected here and is
        // discarded next.
        EXPECT_EQ(cleared.leaked_blocks, c.persistent_blocks);
        standin::take_host_errors();
        EXPECT_EQ(standin::persistent_blocks(), 0u);
    }
}

TEST_F(standin_host, calloc_blocks_are_zero_and_distinct_even_when_empty)
{
    standin::call_result r = run({op_alloc, 0, op_alloc, 0, op_alloc, 4096, op_check_zero, 2, 4096,
                                  op_print_block, 0, op_print_block, 1});
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> addresses = split_lines(r.printed);
    ASSERT_EQ(addresses.size(), 2u) << r.printed;
    // "(nil)" is how glibc prints a null pointer with %p. Two requests for 0 bytes must still give
    // two real addresses, so that each can later be freed or resized by its own pointer.
    EXPECT_NE(addresses[0], "(nil)");
    EXPECT_NE(addresses[1], "(nil)");
    EXPECT_NE(addresses[0], addresses[1]);
}

TEST_F(standin_host, persistence_outlives_calls_and_realloc_keeps_it)
{
    // Block number 0 stays valid in the later calls because the probe keeps its block table at
    // file scope and is not unloaded between them. Without op_persist the host would release the
    // block when this call ends.
    ASSERT_TRUE(run({op_alloc, 100, op_persist, 0, op_fill, 0, 100}).ok);
    EXPECT_EQ(standin::persistent_bytes(), 100u);

    // The pattern is checked before each resize, so each call proves what the one before it left:
    // this one that the block outlived its call, the next that growing to 5000 bytes kept the
    // first 100.
    standin::call_result grown = run({op_check_fill, 0, 100, op_realloc, 0, 5000});
    ASSERT_TRUE(grown.ok) << grown.error;
    EXPECT_EQ(standin::call_blocks_freed_last(), 0u);
    EXPECT_EQ(standin::persistent_blocks(), 1u);
    // The new size replaces the old one, giving 5000 and not 5100, and the block is still a single
    // one.
    EXPECT_EQ(standin::persistent_bytes(), 5000u);

    standin::call_result shrunk = run({op_check_fill, 0, 100, op_realloc, 0, 8});
    ASSERT_TRUE(shrunk.ok) << shrunk.error;
    EXPECT_EQ(standin::persistent_bytes(), 8u);
    // After shrinking to 8 bytes only those 8 can be checked; the pattern depends on block number
    // and offset, not on the size, so it still matches.
    EXPECT_TRUE(run({op_check_fill, 0, 8}).ok);

    ASSERT_TRUE(run({op_free, 0}).ok);
    EXPECT_EQ(standin::persistent_blocks(), 0u);
    EXPECT_EQ(standin::persistent_bytes(), 0u);
}

TEST_F(standin_host, realloc_of_a_call_block_stays_in_the_call)
{
    standin::call_result r = run({op_alloc, 16, op_fill, 0, 16, op_realloc, 0, 4096,
                                  op_check_fill, 0, 16});
    ASSERT_TRUE(r.ok) << r.error;
    // One block, not two: the resized block takes the place of the old one in the list the host
    // releases at the end of the call.
    EXPECT_EQ(standin::call_blocks_freed_last(), 1u);
    EXPECT_EQ(standin::persistent_blocks(), 0u);
}

// ---- misuse the host must notice ------------------------------------------

TEST_F(standin_host, host_refusals_end_the_call_and_are_recorded)
{
    struct misuse_case {
        const char *name;
        std::vector<double> script;
        const char *message_part;
    };
    // op_free sets the probe's entry to null, so the last script passes a null pointer to
    // mexMakeMemoryPersistent. The probe is not reloaded between cases, and that script may call
    // its block 0 only because the earlier ones allocate no numbered block.
    const misuse_case cases[] = {
        {"free of an unknown address", {op_free_unknown}, "mxFree"},
        {"negative dimensions", {op_negative_dims}, "negative dimensions"},
        {"unsupported class", {op_output_matrix, 0, 1, 1, 2}, "unsupported class"},
        {"persist of a freed block", {op_alloc, 8, op_free, 0, op_persist, 0},
         "mexMakeMemoryPersistent"},
    };
    for (const misuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::call_result r = run(c.script);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.message_part), std::string::npos) << r.error;
        // Taking the errors also empties the record, so each case finds exactly its own. The text
        // is the same one that ended the call, whereas an error the extension raises itself is not
        // recorded.
        std::vector<std::string> errors = standin::take_host_errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], r.error);
        EXPECT_EQ(standin::live_arrays(), arrays_before);
    }
}

TEST_F(standin_host, an_input_returned_as_output_is_refused_and_left_alone)
{
    standin::array_ptr input = standin::make_uint8(2, 2, {1, 2, 3, 4});
    standin::call_result r = run({op_output_input, 1}, 1, {input.get()});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("not an array created by this call"), std::string::npos) << r.error;
    EXPECT_EQ(standin::take_host_errors().size(), 1u);
    EXPECT_TRUE(r.outputs.empty());
    // The one extra live array is the caller's input. The host must not release it as part of
    // cleaning up the failed call, and reading its last byte below checks that its data is intact.
    EXPECT_EQ(standin::live_arrays(), arrays_before + 1);
    const uint8_t *data = static_cast<uint8_t *>(standin::array_data(input.get()));
    EXPECT_EQ(data[3], 4);
}

TEST_F(standin_host, free_of_a_block_the_host_released_is_noticed)
{
    ASSERT_TRUE(run({op_alloc, 32}).ok);
    ASSERT_EQ(standin::call_blocks_freed_last(), 1u);
    // The probe clears its entry only in op_free, so blocks[0] still holds the address of the
    // block the host released when the first call ended. Freeing it now hands the host an address
    // it no longer owns.
    standin::call_result r = run({op_free, 0});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("mxFree"), std::string::npos) << r.error;
    EXPECT_EQ(standin::take_host_errors().size(), 1u);
}

// ---- fault injection ------------------------------------------------------

TEST_F(standin_host, the_kth_allocation_fails_and_the_call_leaves_nothing)
{
    // Four allocations, a print after each: the failing one ends the call
    // after the prints of those before it.
    const std::vector<double> script{op_alloc, 64, op_persist, 0, op_print, 1,
                                     op_output, 0, op_print, 2,
                                     op_alloc, 64, op_print, 3,
                                     op_realloc, 1, 128, op_print, 4};
    struct fault_case {
        long k;
        bool ok;
        const char *printed;
        size_t blocks_freed;  // the second block, kept by a failed realloc, is released
    };
    // The allocations in order are block 0, the output array, block 1 and the realloc of block 1;
    // the script array made by run is not counted. Block 0 is persistent and so is not in
    // blocks_freed. With k = 4 block 1 is released at its old size, with k = 5 nothing fails and
    // it is released at 128 bytes.
    const fault_case cases[] = {
        {1, false, "", 0},
        {2, false, "probe 1 1 1\n", 0},
        {3, false, "probe 1 1 1\nprobe 2 2 2\n", 0},
        {4, false, "probe 1 1 1\nprobe 2 2 2\nprobe 3 3 3\n", 1},
        {5, true, "probe 1 1 1\nprobe 2 2 2\nprobe 3 3 3\nprobe 4 4 4\n", 1},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE("failing allocation " + std::to_string(c.k));
        standin::fail_allocation(c.k);
        standin::call_result r = run(script);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        EXPECT_EQ(r.error, c.ok ? "" : "Out of memory.");
        EXPECT_EQ(r.printed, c.printed);
        EXPECT_EQ(r.outputs.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(standin::call_blocks_freed_last(), c.blocks_freed);
        r.outputs.clear();
        EXPECT_EQ(standin::live_arrays(), arrays_before);
        EXPECT_TRUE(standin::take_host_errors().empty()) << "running out is not misuse";
        // With k = 5 the script makes only four allocations, so the fault is still armed here. The
        // clear that follows drops the persistent block 0 and restarts the numbering, which the
        // script relies on when it names blocks 0 and 1.
        standin::fail_allocation(0);
        standin::clear_extension(probe);
        standin::take_host_errors();
    }
    // The fault fires once: the same script then runs to its end.
    standin::fail_allocation(1);
    // The failure comes inside mxCalloc, before the probe assigns a block number, so the second
    // run can use 0 and 1 without a reload.
    EXPECT_FALSE(run(script).ok);
    EXPECT_TRUE(run(script).ok);
}

// ---- clearing -------------------------------------------------------------

TEST_F(standin_host, clear_runs_the_exit_handler_then_unloads)
{
    EXPECT_EQ(call_count(run({op_output, 0})), 1);
    // The handler is registered in the second call but reads the counter when it runs, so after
    // one more call it prints 3.
    EXPECT_EQ(call_count(run({op_alloc, 40, op_persist, 0, op_at_exit, op_output, 0})), 2);
    EXPECT_EQ(call_count(run({op_output, 0})), 3);
    EXPECT_EQ(standin::persistent_blocks(), 1u);

    standin::clear_result c = standin::clear_extension(probe);
    EXPECT_EQ(c.printed, "probe exit after 3 calls\n");
    EXPECT_TRUE(c.unloaded);
    EXPECT_FALSE(standin::is_loaded(probe));
    // The handler frees the persisted 40-byte block before the host looks for leaks, so none is
    // left to report.
    EXPECT_EQ(c.leaked_blocks, 0u);
    EXPECT_EQ(standin::persistent_blocks(), 0u);
    EXPECT_TRUE(standin::take_host_errors().empty());

    // Loaded again on the next call, with every file-scope variable at zero.
    EXPECT_EQ(call_count(run({op_output, 0})), 1);
    EXPECT_TRUE(standin::is_loaded(probe));
    // No handler registered since the reload: clearing prints nothing.
    standin::clear_result again = standin::clear_extension(probe);
    EXPECT_EQ(again.printed, "");
    EXPECT_TRUE(again.unloaded);
}

TEST_F(standin_host, clearing_an_extension_never_called_is_quiet)
{
    standin::clear_result c = standin::clear_extension(probe);
    EXPECT_EQ(c.printed, "");
    EXPECT_TRUE(c.unloaded);
    EXPECT_EQ(c.leaked_blocks, 0u);
    EXPECT_TRUE(standin::take_host_errors().empty());
}

TEST_F(standin_host, persistent_blocks_left_at_clear_are_a_leak)
{
    // Blocks 0 and 1 persist, 300 + 5 = 305 bytes, while the 7-byte block goes when the call ends.
    // With op_leak_at_exit the handler still prints but returns before it frees anything.
    ASSERT_TRUE(run({op_alloc, 300, op_persist, 0, op_alloc, 5, op_persist, 1, op_alloc, 7,
                     op_at_exit, op_leak_at_exit})
                    .ok);
    standin::clear_result c = standin::clear_extension(probe);
    EXPECT_EQ(c.printed, "probe exit after 1 calls\n");
    EXPECT_EQ(c.leaked_blocks, 2u);
    EXPECT_EQ(c.leaked_bytes, 305u);
    std::vector<std::string> errors = standin::take_host_errors();
    // Both blocks are reported in a single error that gives their number and total size.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("2 persistent blocks (305 bytes)"), std::string::npos) << errors[0];
    // Reclaimed once reported, so one leak does not spill into later tests.
    EXPECT_EQ(standin::persistent_blocks(), 0u);
}

// A host that exits clears what is still loaded: the handler runs and what
// it prints reaches stdout.
TEST_F(standin_host, process_exit_runs_the_exit_handlers)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Text still in the stdio buffer would be copied into the child by fork and then written to
    // the pipe as well, which would spoil the exact comparison at the end.
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_ends[1], 1);
        close(pipe_ends[0]);
        bool ok = run({op_alloc, 10, op_persist, 0, op_at_exit}).ok;
        // std::exit runs the process's exit handlers and flushes stdout, which _exit would not do.
        // It does not destroy the fixture or run TearDown, so the message has to come from the
        // host's own clearing at exit. The child must not return from here, or it would go on
        // running tests.
        std::exit(ok ? 0 : 3);
    }
    // While the parent holds a write end, read would not report end of file after the child exits,
    // and the loop below would not finish. Draining the pipe before waitpid also keeps the child
    // from blocking on a full pipe.
    close(pipe_ends[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, (size_t)n);
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(out, "probe exit after 1 calls\n");
}

// ---- huge blocks ----------------------------------------------------------

// A request the host cannot meet ends the call as running out does, at every
// size: within a few pages of 2^64 a mapped block's length once wrapped to a
// tiny mapping that was handed back as if it were the whole block.
TEST_F(standin_host, requests_near_two_to_the_64_run_out)
{
    const size_t before = standin::persistent_bytes();
    // Doubles just below 2^64 step by 2048.
    for (double bytes : {18446744073709549568.0, 18446744073709547520.0, 9.2e18}) {
        SCOPED_TRACE("mxCalloc of " + std::to_string(bytes) + " bytes");
        // The first two sizes are 2^64 - 2048 and 2^64 - 4096; rounding the first up to whole
        // 4096-byte pages gives 2^64, which wraps to 0. The third, just under 2^63, does not wrap
        // and is simply too large. op_persist is there so that a block wrongly handed out would
        // show in persistent_bytes.
        standin::call_result r = run({op_alloc, bytes, op_persist, 0});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Out of memory.");
        EXPECT_EQ(standin::persistent_bytes(), before);
        EXPECT_TRUE(standin::take_host_errors().empty()) << "running out is not misuse";
        standin::clear_extension(probe);
    }
}

// The nearcodes slot array is 8 GiB on every build; calloc maps it lazily,
// so only the pages the extension touches become resident.
TEST_F(standin_host, an_8_gib_block_costs_only_touched_pages)
{
    size_t before = resident_bytes();
    // The exit handler is registered here so that the final clear frees block 0 and finds no leak.
    standin::call_result r = run({op_alloc_slots, op_persist, 0, op_at_exit});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(standin::persistent_bytes(), slot_array_bytes);
    EXPECT_LT(resident_bytes(), before + huge_block_resident_allowance);

    // Released with the call when it is not kept.
    ASSERT_TRUE(run({op_alloc_slots, op_check_zero, 1, 4096}).ok);
    // The second huge block is number 1, and it alone is released; block 0 stays because it is
    // persistent. Checking its first 4096 bytes makes only a page or two resident.
    EXPECT_EQ(standin::call_blocks_freed_last(), 1u);
    EXPECT_LT(resident_bytes(), before + huge_block_resident_allowance);

    // Trimmed, it keeps its contents and its persistence.
    ASSERT_TRUE(run({op_fill, 0, 100, op_realloc, 0, 4096}).ok);
    EXPECT_EQ(standin::persistent_bytes(), 4096u);
    ASSERT_TRUE(run({op_check_fill, 0, 100}).ok);

    // The handler skips entry 1, whose address is stale by now, because that block was not marked
    // persisted. It frees block 0 at its trimmed address, which op_realloc stored back in the
    // table.
    standin::clear_result c = standin::clear_extension(probe);
    EXPECT_EQ(c.leaked_blocks, 0u);
    EXPECT_EQ(standin::persistent_bytes(), 0u);
}

}  // namespace
