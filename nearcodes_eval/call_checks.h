// The checks of a call, in the order the help gives, and the reading of its
// options: all of them before anything is created.
#ifndef EVAL_CALL_CHECKS_H
#define EVAL_CALL_CHECKS_H

#include "eval_call.h"
#include "mex_host.h"

// Fills in from the call, or ends it with the message of the first check
// that fails.
void check_call(int nlhs, int nrhs, const mxArray *prhs[], eval_inputs *in);

#endif  // EVAL_CALL_CHECKS_H
