/* A minimal extension, built in several ways by this folder's CMakeLists.txt
 * to give check_exports.sh one file per fault that it must find. */
#include "mex_host.h"

#ifdef IMPORT_FOREIGN
/* A real host operation, but not one that the extensions may use. */
void mxDestroyArray(mxArray *array);
#endif

/* Exported when no version script hides it. */
int variant_helper(int x)
{
    return x + 1;
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    (void)nrhs;
    (void)prhs;
    plhs[0] = mxCreateNumericMatrix_700(1, 1, host_class_double, host_real);
    mxGetPr(plhs[0])[0] = variant_helper(0);
#ifdef IMPORT_FOREIGN
    mxDestroyArray(plhs[0]);
#endif
}
