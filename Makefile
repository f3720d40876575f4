# Thin wrapper over CMake. Every target installs what it is missing first
# (Debian packages, via apt-get when run as root).
BUILD     ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# make check: the sanitizer build, the fuzzers and valgrind's memcheck, after
# make test. Those builds keep assertions on (no NDEBUG) at -O2.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
CHECK_FUZZ_SECONDS ?= 60
CHECK_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g"
VALGRIND = valgrind --error-exitcode=1 --leak-check=full \
           --show-leak-kinds=definite,indirect,possible \
           --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes \
           --suppressions=tests/valgrind.supp

.PHONY: all build test demo install check check-stages check-deps check-sanitize \
        fuzz-build check-fuzz check-memcheck check-format bench quality fuzz clean

all: build

build:
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/cli/quellmark demo demo-out

check: test
	$(MAKE) check-stages

# The stages after make test, one after the other (also under make -j).
check-stages:
	$(MAKE) check-format
	$(MAKE) check-sanitize
	$(MAKE) check-fuzz
	$(MAKE) check-memcheck

check-deps:
	@scripts/deps.sh check

# The tree in its clang-format style (.clang-format); nothing is rewritten.
check-format: check-deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^tests/data/')

# The whole suite again, with AddressSanitizer and UBSan, no recovery.
check-sanitize: check-deps
	cmake -S . -B $(ASAN_BUILD) -DQUELLMARK_SANITIZE=ON $(CHECK_FLAGS) $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz-build: check-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DQUELLMARK_BUILD_FUZZ=ON \
	  -DQUELLMARK_BUILD_TESTS=OFF -DQUELLMARK_BUILD_TOOLS=OFF $(CHECK_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every fuzz target for CHECK_FUZZ_SECONDS (make check) or FUZZ_SECONDS.
check-fuzz: fuzz-build
	scripts/run-fuzzers.sh $(FUZZ_BUILD) $(CHECK_FUZZ_SECONDS)

fuzz: fuzz-build
	scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The exported calls under memcheck: no leak, no invalid access, no use of
# uninitialised values; then a host using its own FFTW beside them.
check-memcheck: check-deps build
	$(VALGRIND) $(BUILD)/tests/quellmark_memcheck
	$(VALGRIND) $(BUILD)/tests/quellmark_fftw_host

install: build
	cmake --install $(BUILD)

# Benchmarks: a Release build with the Google Benchmark program, its run
# (medians of three repetitions; JSON kept in build-bench/bench.json, compact
# table at the end), then the scipy peer when Debian's python3 has scipy.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

bench:
	@scripts/deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUELLMARK_BUILD_BENCH=ON \
	      -DQUELLMARK_BUILD_TESTS=OFF -DQUELLMARK_BUILD_TOOLS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quellmark_bench quellmark_harmonic_bench quellmark_grid_bench
	$(BENCH_BUILD)/bench/quellmark_bench --benchmark_out=$(BENCH_BUILD)/bench.json \
	      --benchmark_out_format=json $(BENCH_ARGS)
	$(BENCH_BUILD)/bench/quellmark_harmonic_bench --benchmark_out=$(BENCH_BUILD)/harmonic_bench.json \
	      --benchmark_out_format=json $(BENCH_ARGS)
	$(BENCH_BUILD)/bench/quellmark_grid_bench --benchmark_out=$(BENCH_BUILD)/grid_bench.json \
	      --benchmark_out_format=json $(BENCH_ARGS)
	@if $(PYTHON) -c 'import scipy' 2>/dev/null; then \
	  $(PYTHON) bench/peer_scipy.py --bench-json $(BENCH_BUILD)/bench.json; \
	else echo "scipy not importable by $(PYTHON): peer skipped"; fi

# Image quality of the harmonic method beside the notch peer and the
# library's pass (bench/quality/quality.cpp): the table in
# build-quality/quality.md, the crops of one case in build-quality/.
QUALITY_BUILD ?= build-quality
quality:
	@scripts/deps.sh build
	cmake -S . -B $(QUALITY_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUELLMARK_BUILD_QUALITY=ON \
	      -DQUELLMARK_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(QUALITY_BUILD) -j $(JOBS) --target quellmark_quality
	$(QUALITY_BUILD)/bench/quality/quellmark_quality --out $(QUALITY_BUILD)/quality.md --crops $(QUALITY_BUILD)

clean:
	rm -rf $(BUILD) build-* demo-out radiograph-out
