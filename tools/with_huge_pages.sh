#!/bin/sh
# Runs a command (Octave, as our targets start it) with glibc advising 2 MiB
# pages for its large blocks.  Octave's mxCalloc is malloc and then memset,
# so every nearcodes build zero-fills its 8 GiB slot array on one thread; on
# 4 KiB pages that is two million page faults, on 2 MiB pages four thousand
# (make bench-octave measures both).  Whatever tunables the caller set stay,
# and a hugetlb choice of the caller's own wins.  A glibc older than 2.35
# ignores the tunable, and the command runs as before.
#
# Usage: with_huge_pages.sh COMMAND [ARGUMENTS...]
huge_pages_tunable=glibc.malloc.hugetlb=1
case ":${GLIBC_TUNABLES:-}:" in
    *:glibc.malloc.hugetlb=*) ;;
    *) GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}$huge_pages_tunable ;;
esac
export GLIBC_TUNABLES
exec "$@"
