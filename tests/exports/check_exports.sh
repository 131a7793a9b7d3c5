#!/bin/bash
# Checks the ELF interface of extension files the way a host meets it: what
# they export, under which version node, which host libraries they need, and
# that everything they import is a host operation, a listed C library call
# or the C/C++ runtime.
# Usage: check_exports.sh FILE.mexa64...   Exits non-zero on any violation,
# with one "FAIL" line per violation.
set -u

# The host operations an extension may import.  mxIsDouble and mxIsSparse
# are used by nearcodes to refuse a radius that is not a full double; the
# cell, struct and int32 operations by nearcodes_merge to read its parts;
# mxIsComplex by nearcodes_knn to refuse a complex k or radius; the class,
# data, dimension, sparse index and text operations by nearcodes_eval to
# read labels, relevance and options of any class, the struct creator
# and field setter to give its result, and mxMalloc for scratch it writes
# before reading.
host_operations="mxCreateNumericMatrix_700 mxGetM mxGetN mxGetPr mxIsUint8 mxIsDouble mxIsSparse mxIsComplex
mxIsInt32 mxIsCell mxIsStruct mxGetNumberOfElements mxGetCell_700 mxGetField_700
mxGetClassID mxGetData mxGetNumberOfDimensions_730 mxGetIr_730 mxGetJc_730 mxGetString_700
mxCreateStructMatrix_700 mxSetField_700
mxCalloc mxMalloc mxRealloc mxFree mexMakeMemoryPersistent mexAtExit mexPrintf mexErrMsgTxt"
# C library calls an extension makes of its own, not through the host:
# madvise asks for 2 MiB pages under a large fresh result.
libc_calls="madvise"
host_libraries="libmx.so libmex.so libmat.so"
expected_exports="mexFunction@@MEX mexVersion@@MEX"
# Weak references every shared object carries from the toolchain's start files.
weak_runtime="__gmon_start__ _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __cxa_finalize"

failures=0
fail() {
    echo "FAIL $file: $*"
    failures=$((failures + 1))
}

in_list() {  # word list...
    local word=$1 item
    shift
    for item in $*; do
        [ "$item" = "$word" ] && return 0
    done
    return 1
}

check_file() {
    file=$1
    local name
    name=$(basename "$file")
    if ! readelf -h "$file" >/dev/null 2>&1; then
        fail "not an ELF file"
        return
    fi

    # Version definitions: the BASE entry names the file; the others are the
    # version nodes, whose ABS marker symbols are not exports.
    local base nodes
    base=$(readelf -W -V "$file" | awk '/Flags: BASE/ { print $NF }')
    nodes=$(readelf -W -V "$file" | awk '/Flags: none/ && /Name:/ && !/Version:/ { print $NF }')
    [ "$base" = "$name" ] || fail "base version definition is '$base', not '$name'"

    # readelf -W --dyn-syms: Num: Value Size Type Bind Vis Ndx Name [(version index)]
    local defined=() symbol bind ndx sym
    while read -r _ _ _ _ bind _ ndx symbol _; do
        [ -n "$symbol" ] || continue
        if [ "$ndx" = UND ]; then
            sym=${symbol%%@*}
            if in_list "$sym" $host_operations; then
                continue
            elif in_list "$sym" $libc_calls && [[ $symbol =~ ^$sym(@GLIBC_[0-9.]+)?$ ]]; then
                continue
            elif [[ $symbol =~ @(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+$ ]]; then
                continue
            elif [ "$bind" = WEAK ] && in_list "$sym" $weak_runtime; then
                continue
            fi
            fail "imports '$symbol', neither a host operation nor the C/C++ runtime"
        elif [ "$ndx" = ABS ] && in_list "$symbol" $nodes; then
            continue
        else
            defined+=("$symbol")
        fi
    done < <(readelf -W --dyn-syms "$file" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8')
    local got
    got=$(printf '%s\n' "${defined[@]}" | sort | tr '\n' ' ')
    if [ "$got" != "$expected_exports " ]; then
        # A library that exports everything would drown the report.
        fail "exports ${#defined[@]} symbols '$(echo $got | cut -d' ' -f1-8)', not '$expected_exports'"
    fi

    local needed lib
    needed=$(readelf -W -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for lib in $host_libraries; do
        in_list "$lib" $needed || fail "does not need $lib"
    done
}

[ $# -gt 0 ] || { echo "usage: $0 FILE..." >&2; exit 2; }
for f in "$@"; do
    check_file "$f"
done
[ $failures -eq 0 ] && echo "exports ok: $*"
[ $failures -eq 0 ]
