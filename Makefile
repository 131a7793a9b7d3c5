# The commands a newcomer needs; CMake does the building.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
# make test runs each fuzz target this many times past its seed corpus.
FUZZ_RUNS_BITGAP          ?= 100000
FUZZ_RUNS_NEARCODES       ?= 10000
FUZZ_RUNS_NEARCODES_MERGE ?= 20000
FUZZ_RUNS_NEARCODES_KNN   ?= 10000
FUZZ_RUNS_NEARCODES_EVAL  ?= 10000
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
# Every Octave that our targets start gets glibc's 2 MiB pages for large
# blocks, so that a nearcodes build's 8 GiB zero-fill takes a fraction of
# the page faults (see tools/with_huge_pages.sh).
WITH_HUGE_PAGES = sh $(CURDIR)/tools/with_huge_pages.sh
OCTAVE      = $(WITH_HUGE_PAGES) octave-cli --no-gui --norc --no-history --quiet

.PHONY: all configure octave package install test test-standin test-asan test-tsan test-fuzz fuzz fuzz-build soak deps deps-bench demo bench bench-octave cluster-check clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# CMake's own output stays visible: it says, among other things, whether
# Octave was found and so whether any .mex file will be built.
configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

deps:
	bash tools/install_deps.sh

deps-bench:
	bash tools/install_deps.sh --bench

octave: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target octave_extensions

# build/nearcodes-VERSION.tar.gz, for Octave's pkg install.
package: deps configure
	cmake --build $(BUILD) --target octave_package

# PREFIX/lib/nearcodes/matlab and PREFIX/lib/nearcodes/octave: each host's
# extensions with their help files.
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# Everything, in both builds; the summary of each comes last, and any failure
# makes the whole target fail after both have run.
test: deps
	@status=0; \
	$(MAKE) --no-print-directory test-standin || status=1; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	$(MAKE) --no-print-directory test-tsan || status=1; \
	$(MAKE) --no-print-directory test-fuzz || status=1; \
	if [ $$status -eq 0 ]; then echo "all tests passed"; else echo "SOME TESTS FAILED"; fi; \
	exit $$status

test-standin: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The stand-in, both extensions and their stand-in tests under ThreadSanitizer
# (clang): every threaded call that the tests make is checked for data races,
# and any report fails its test.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --output-on-failure -j $(JOBS)

# libFuzzer targets of the extensions, built with clang and the sanitizers.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# One TARGET=OPTION a line, a target each.
test-fuzz: fuzz-build
	bash fuzz/run_fuzz.sh $(FUZZ_BUILD) \
	    bitgap=-runs=$(FUZZ_RUNS_BITGAP) \
	    nearcodes=-runs=$(FUZZ_RUNS_NEARCODES) \
	    nearcodes_merge=-runs=$(FUZZ_RUNS_NEARCODES_MERGE) \
	    nearcodes_knn=-runs=$(FUZZ_RUNS_NEARCODES_KNN) \
	    nearcodes_eval=-runs=$(FUZZ_RUNS_NEARCODES_EVAL)

fuzz: fuzz-build
	bash fuzz/run_fuzz.sh $(FUZZ_BUILD) \
	    bitgap=-max_total_time=$(FUZZ_SECONDS) \
	    nearcodes=-max_total_time=$(FUZZ_SECONDS) \
	    nearcodes_merge=-max_total_time=$(FUZZ_SECONDS) \
	    nearcodes_knn=-max_total_time=$(FUZZ_SECONDS) \
	    nearcodes_eval=-max_total_time=$(FUZZ_SECONDS)

# Twenty build/query/clear cycles in one Octave process; each build fills an
# 8 GiB slot array, so it waits for the lock that every such run takes.
soak: octave
	flock /tmp/nearcodes-slot-array.lock $(OCTAVE) --eval "addpath('$(abspath $(BUILD))/octave'); run('tests/octave/soak_nearcodes.m');"

# Two Octave parallel servers on this machine, each building one shard in an
# 8 GiB slot array, queried and merged by a client that then compares the
# merge with one build of its own; needs 18 GiB free and root, so it is not
# part of make test, and it takes both locks of the runs that fill memory.
cluster-check: octave
	bash tools/install_deps.sh --cluster
	flock /tmp/nearcodes-slot-array.lock flock /tmp/nearcodes-bench.lock \
	    bash tests/cluster/cluster_check.sh $(BUILD)

demo: octave
	bash tools/install_deps.sh --demo
	$(OCTAVE) --eval "addpath('$(abspath $(BUILD))/octave'); run('examples/demo.m');"

# The benchmarks get a folder of their own, so that their options never
# stick to the build that the tests use.
bench: deps-bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_BENCH=ON -DWITH_OCTAVE=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/bench_all

bench-octave: octave
	$(OCTAVE) --eval "addpath('$(abspath $(BUILD))/octave'); run('bench/bench_octave.m');"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
