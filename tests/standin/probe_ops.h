/* The script language of the probe extension, shared by the probe and its
 * tests.  A script is the probe's first input, a double vector read as
 * opcodes each followed by its arguments; the probe runs it in order.  Blocks
 * are numbered in the order this load of the probe allocated them. */
#ifndef PROBE_OPS_H
#define PROBE_OPS_H

enum probe_op {
    op_alloc = 1,          /* bytes: mxCalloc(bytes, 1) */
    op_alloc_slots,        /* mxCalloc(2^30, 8), the size of the nearcodes slot array */
    op_persist,            /* block */
    op_realloc,            /* block, bytes */
    op_free,               /* block */
    op_fill,               /* block, bytes: write a pattern */
    op_check_fill,         /* block, bytes: fail with probe_lost_message unless the pattern is there */
    op_check_zero,         /* block, bytes: fail with probe_not_zero_message unless all zero */
    op_print,              /* value: prints with %d, %u and %llu */
    op_print_block,        /* block: prints its address with %p */
    op_error,              /* ends the call with probe_error_message */
    op_output,             /* slot: a 1 x 1 double holding the number of calls since load */
    op_output_matrix,      /* slot, rows, cols, class: a new real matrix */
    op_stray_array,        /* a 2 x 3 double that no slot receives */
    op_at_exit,            /* registers the exit handler */
    op_leak_at_exit,       /* the exit handler will free nothing */
    op_free_unknown,       /* mxFree of an address the host never gave out */
    op_negative_dims,      /* mxCreateNumericMatrix_700(-1, 2, double, real) */
    op_output_input,       /* input: slot 0 gets that input itself */
    op_describe            /* input, as-double: slot 0 gets [M N isUint8 first-element] of
                              that input, its first element read as a byte or a double */
};

#define probe_error_message "probe error"
#define probe_lost_message "probe: block contents lost"
#define probe_not_zero_message "probe: block not zero-filled"
#define probe_exit_format "probe exit after %d calls\n"
#define probe_max_blocks 64

#endif /* PROBE_OPS_H */
