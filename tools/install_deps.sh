#!/bin/bash
# Installs, through apt-get, whatever the build and the tests need and this
# machine lacks.  With --bench it also brings what the benchmarks need, with
# --cluster what make cluster-check needs, with --demo what make demo needs.
set -euo pipefail

packages=()
need() {  # need COMMAND-OR-FILE-PATTERN PACKAGE
    if [[ "$1" == /* ]]; then compgen -G "$1" >/dev/null || packages+=("$2")
    else command -v "$1" >/dev/null 2>&1 || packages+=("$2"); fi
}

need cmake cmake
need g++ g++
need make make
need readelf binutils
need /usr/include/gtest/gtest.h libgtest-dev
need octave-cli octave
need mkoctfile liboctave-dev
# The fuzz targets and the ThreadSanitizer build: clang, and libFuzzer with
# the sanitizer runtimes.
need clang++-14 clang-14
need '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' libclang-rt-14-dev
need '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a' libclang-rt-14-dev
if [[ "${1:-}" == "--bench" ]]; then
    need /usr/include/faiss/IndexBinaryHash.h libfaiss-dev
    # FAISS's CMake package links these two files by path.
    need /usr/lib/x86_64-linux-gnu/libblas.so libblas-dev
    need /usr/lib/x86_64-linux-gnu/liblapack.so liblapack-dev
    need gnuplot gnuplot-nox
    # The evaluator's peer: Debian's NumPy, run by /usr/bin/python3.
    need /usr/lib/python3/dist-packages/numpy/__init__.py python3-numpy
fi

# The demo draws a precision-recall curve with Octave's gnuplot toolkit.
if [[ "${1:-}" == "--demo" ]]; then
    need gnuplot gnuplot-nox
    # Octave renders the axes' text with this font, and fails without it.
    need /usr/share/fonts/opentype/freefont/FreeSans.otf fonts-freefont-otf
fi

if [[ "${1:-}" == "--cluster" ]]; then
    # Octave's parallel package (pserver, pconnect, rfeval, netcellfun), ip
    # for the network namespaces the check makes, and nft for the rule in
    # each server's namespace that admits only the cluster's own addresses.
    need /usr/libexec/octave-pserver octave-parallel
    need ip iproute2
    need nft nftables
fi

if ((${#packages[@]} == 0)); then
    exit 0
fi
echo "installing: ${packages[*]}"
if [[ $(id -u) -ne 0 ]]; then
    echo "not root: install these packages first: ${packages[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"
