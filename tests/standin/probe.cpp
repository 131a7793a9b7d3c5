// A probe extension for testing the stand-in host: its mexFunction runs the
// script in its first input (probe_ops.h), one host operation per opcode, so
// a test can make an extension do exactly what it wants to check.
#include <cmath>
#include <cstdint>

#include "mex_host.h"
#include "probe_ops.h"

// File-scope state, as an extension keeps it: it lives from load to unload,
// so a reload proves itself by finding every one of these back at zero.
static int calls;
static void *blocks[probe_max_blocks];
static bool persisted[probe_max_blocks];
static int num_blocks;
static bool leak_at_exit;

static uint8_t pattern_byte(int block, long i)
{
    return (uint8_t)(i * 7 + block * 13 + 1);
}

static int new_block(void *p)
{
    if (num_blocks == probe_max_blocks)
        mexErrMsgTxt("probe: out of block numbers");
    blocks[num_blocks] = p;
    return num_blocks++;
}

static void probe_exit(void)
{
    mexPrintf(probe_exit_format, calls);
    if (leak_at_exit)
        return;
    for (int b = 0; b < num_blocks; b++)
        if (persisted[b] && blocks[b])
            mxFree(blocks[b]);
}

static mxArray *scalar(double value)
{
    mxArray *array = mxCreateNumericMatrix_700(1, 1, host_class_double, host_real);
    *mxGetPr(array) = value;
    return array;
}

// The probe cannot know every class, so the script says how to read it.
static double first_element(const mxArray *array, bool as_double)
{
    if (mxGetM(array) * mxGetN(array) == 0)
        return -1;
    if (as_double)
        return *mxGetPr(array);
    return *(const uint8_t *)mxGetPr(array);
}

// Runs one opcode whose arguments start at args; returns how many it used.
static int run_op(int op, const double *args, int nlhs, mxArray *plhs[], int nrhs,
                  const mxArray *prhs[])
{
    (void)nlhs;
    int b = (int)args[0];
    switch (op) {
    case op_alloc:
        new_block(mxCalloc((size_t)args[0], 1));
        return 1;
    case op_alloc_slots:
        new_block(mxCalloc((size_t)1 << 30, 8));
        return 0;
    case op_persist:
        mexMakeMemoryPersistent(blocks[b]);
        persisted[b] = true;
        return 1;
    case op_realloc:
        blocks[b] = mxRealloc(blocks[b], (size_t)args[1]);
        return 2;
    case op_free:
        mxFree(blocks[b]);
        blocks[b] = nullptr;
        return 1;
    case op_fill:
        for (long i = 0; i < (long)args[1]; i++)
            ((uint8_t *)blocks[b])[i] = pattern_byte(b, i);
        return 2;
    case op_check_fill:
        for (long i = 0; i < (long)args[1]; i++)
            if (((uint8_t *)blocks[b])[i] != pattern_byte(b, i))
                mexErrMsgTxt(probe_lost_message);
        return 2;
    case op_check_zero:
        for (long i = 0; i < (long)args[1]; i++)
            if (((uint8_t *)blocks[b])[i] != 0)
                mexErrMsgTxt(probe_not_zero_message);
        return 2;
    case op_print: {
        long long value = (long long)args[0];
        mexPrintf("probe %d %u %llu\n", (int)value, (unsigned)value,
                  (unsigned long long)value);
        return 1;
    }
    case op_print_block:
        mexPrintf("%p\n", blocks[b]);
        return 1;
    case op_error:
        mexErrMsgTxt(probe_error_message);
    case op_output:
        plhs[b] = scalar(calls);
        return 1;
    case op_output_matrix:
        plhs[b] = mxCreateNumericMatrix_700((int)args[1], (int)args[2], (int)args[3],
                                            host_real);
        return 4;
    case op_stray_array:
        mxCreateNumericMatrix_700(2, 3, host_class_double, host_real);
        return 0;
    case op_at_exit:
        mexAtExit(probe_exit);
        return 0;
    case op_leak_at_exit:
        leak_at_exit = true;
        return 0;
    case op_free_unknown: {
        static int not_a_block;
        mxFree(&not_a_block);
        return 0;
    }
    case op_negative_dims:
        mxCreateNumericMatrix_700(-1, 2, host_class_double, host_real);
        return 0;
    case op_output_input:
        if (b >= nrhs)
            mexErrMsgTxt("probe: no such input");
        plhs[0] = (mxArray *)prhs[b];
        return 1;
    case op_describe: {
        if (b >= nrhs)
            mexErrMsgTxt("probe: no such input");
        const mxArray *in = prhs[b];
        plhs[0] = mxCreateNumericMatrix_700(1, 4, host_class_double, host_real);
        double *out = mxGetPr(plhs[0]);
        out[0] = (double)mxGetM(in);
        out[1] = (double)mxGetN(in);
        out[2] = mxIsUint8(in) ? 1 : 0;
        out[3] = first_element(in, args[1] != 0);
        return 2;
    }
    }
    mexErrMsgTxt("probe: unknown opcode");
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    calls++;
    if (nrhs == 0)
        return;
    const double *script = mxGetPr(prhs[0]);
    int length = (int)(mxGetM(prhs[0]) * mxGetN(prhs[0]));
    // One spare zero after the last opcode lets a short script read its
    // missing arguments as 0 rather than past the end.
    double padded[256] = {0};
    if (length > 250)
        mexErrMsgTxt("probe: script too long");
    for (int i = 0; i < length; i++)
        padded[i] = script[i];
    for (int pc = 0; pc < length;) {
        int op = (int)padded[pc];
        pc += 1 + run_op(op, padded + pc + 1, nlhs, plhs, nrhs, prhs);
    }
}
