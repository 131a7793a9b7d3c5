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

/* The struct creator and field setter take int sizes and indices in MATLAB's
 * 32-bit-compatible API; Octave's take wide ones. */
static inline mxArray *mxCreateStructMatrix_700(int rows, int cols, int num_fields,
                                                const char **field_names)
{
    return mxCreateStructMatrix((mwSize)rows, (mwSize)cols, num_fields, field_names);
}

static inline void mxSetField_700(mxArray *structure, int index, const char *field,
                                  mxArray *value)
{
    mxSetField(structure, (mwIndex)index, field, value);
}

static inline int mxGetString_700(const mxArray *array, char *text, int size)
{
    return mxGetString(array, text, (mwSize)size);
}

/* MATLAB's 64-bit array API, the "_730" names, counts dimensions and sparse
 * row and column indices in size_t; Octave's mwSize and mwIndex are int64_t,
 * of the same width. */
static inline size_t mxGetNumberOfDimensions_730(const mxArray *array)
{
    return (size_t)mxGetNumberOfDimensions(array);
}

static inline size_t *mxGetIr_730(const mxArray *array)
{
    return (size_t *)mxGetIr(array);
}

static inline size_t *mxGetJc_730(const mxArray *array)
{
    return (size_t *)mxGetJc(array);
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

/* The class of an array: one of the host_class_* numbers below, or another
 * class (function handles, objects) that no extension takes. */
int mxGetClassID(const mxArray *array);
/* Address of the real data of an array of any class. */
void *mxGetData(const mxArray *array);
/* Every dimension, at least two. */
size_t mxGetNumberOfDimensions_730(const mxArray *array);
/* A sparse array's row index of each stored element, and for each column
 * and one past the last, the index of its first stored element. */
size_t *mxGetIr_730(const mxArray *array);
size_t *mxGetJc_730(const mxArray *array);
/* A char array's text, NUL-terminated, into size bytes; non-zero when it is
 * not a char array or its text does not fit. */
int mxGetString_700(const mxArray *array, char *text, int size);
/* A rows x cols struct with the given fields, each value empty (null);
 * mxSetField_700 hands an array over to it, which it then owns. */
mxArray *mxCreateStructMatrix_700(int rows, int cols, int num_fields, const char **field_names);
void mxSetField_700(mxArray *structure, int index, const char *field, mxArray *value);

void *mxCalloc(size_t count, size_t size);
/* A block whose contents are not set, for scratch written before it is read. */
void *mxMalloc(size_t size);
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

/* The other classes an extension may meet among its inputs: a host passes
 * them.  The numeric classes are host_class_double to host_class_uint64. */
enum {
    host_class_cell = 1,
    host_class_struct = 2,
    host_class_logical = 3,
    host_class_char = 4,
    host_class_int16 = 10,
    host_class_uint16 = 11,
    host_class_uint32 = 13,
    host_class_int64 = 14,
    host_class_uint64 = 15
};

enum { host_real = 0, host_complex = 1 };

#endif /* MEX_HOST_H */
