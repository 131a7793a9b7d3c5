/* The host operations that the extensions call, declared once for every host.
 *
 * The stand-in host and MATLAB export these names with C linkage from libmx
 * and libmex, so the declarations below are the whole binding.  Octave exports
 * no "_700" names and has its own <mex.h>: with HOST_OCTAVE defined the same
 * names map onto Octave's, so an extension source never asks which host it is
 * built for. */
#ifndef MEX_HOST_H
#define MEX_HOST_H

#include <stdbool.h>
#include <stddef.h>

#if defined(HOST_OCTAVE)

#include <mex.h>

/* Octave's creator takes wide sizes and enums; ours takes 32-bit ints. */
static inline mxArray *mxCreateNumericMatrix_700(int rows, int cols,
                                                 int class_id, int complexity)
{
    return mxCreateNumericMatrix((mwSize)rows, (mwSize)cols,
                                 (mxClassID)class_id, (mxComplexity)complexity);
}

/* MATLAB's 32-bit-compatible array API names its element and field readers
 * with "_700" and takes an int index; Octave's take an mwIndex. */
static inline mxArray *mxGetCell_700(const mxArray *cell, int index)
{
    return mxGetCell(cell, (mwIndex)index);
}

static inline mxArray *mxGetField_700(const mxArray *structure, int index, const char *field)
{
    return mxGetField(structure, (mwIndex)index, field);
}

/* Octave's declaration lacks the attribute; its mexErrMsgTxt never returns. */
#ifdef __cplusplus
extern "C"
#endif
void mexErrMsgTxt(const char *message) __attribute__((noreturn));

#else

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;

mxArray *mxCreateNumericMatrix_700(int rows, int cols, int class_id,
                                   int complexity);
size_t mxGetM(const mxArray *array);
size_t mxGetN(const mxArray *array);
double *mxGetPr(const mxArray *array);
bool mxIsUint8(const mxArray *array);
bool mxIsDouble(const mxArray *array);
bool mxIsSparse(const mxArray *array);
bool mxIsComplex(const mxArray *array);
bool mxIsInt32(const mxArray *array);
bool mxIsCell(const mxArray *array);
bool mxIsStruct(const mxArray *array);
size_t mxGetNumberOfElements(const mxArray *array);
/* Element index of a cell, or the field of element index of a struct; null
 * for an element never set or a field the struct does not have. */
mxArray *mxGetCell_700(const mxArray *cell, int index);
mxArray *mxGetField_700(const mxArray *structure, int index, const char *field);

void *mxCalloc(size_t count, size_t size);
void *mxRealloc(void *block, size_t size);
void mxFree(void *block);
void mexMakeMemoryPersistent(void *block);

int mexAtExit(void (*handler)(void));
int mexPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void mexErrMsgTxt(const char *message) __attribute__((noreturn));

/* What each extension exports. */
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

#ifdef __cplusplus
}
#endif

#endif /* HOST_OCTAVE */

#ifdef __cplusplus
extern "C" {
#endif
const char *mexVersion(void);
#ifdef __cplusplus
}
#endif

/* Class identifiers, the same numbers in MATLAB, Octave and the stand-in. */
enum {
    host_class_double = 6,
    host_class_single = 7,
    host_class_int8 = 8,
    host_class_uint8 = 9,
    host_class_int32 = 12
};

enum { host_real = 0, host_complex = 1 };

#endif /* MEX_HOST_H */
