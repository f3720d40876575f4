# Thin wrapper over CMake. Every target installs what it is missing first
# (Debian packages, via apt-get when run as root).
BUILD     ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all build test demo install check bench fuzz clean

all: build

build:
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/tools/quellmark demo demo-out

install: build
	cmake --install $(BUILD)

# Benchmarks: a Release build with the Google Benchmark program, its run
# (JSON kept in build-bench/bench.json, compact table at the end), then the
# scipy peer when Debian's python3 has scipy.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

bench:
	@scripts/deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUELLMARK_BUILD_BENCH=ON \
	      -DQUELLMARK_BUILD_TESTS=OFF -DQUELLMARK_BUILD_TOOLS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quellmark_bench
	$(BENCH_BUILD)/bench/quellmark_bench --benchmark_out=$(BENCH_BUILD)/bench.json \
	      --benchmark_out_format=json $(BENCH_ARGS)
	@if $(PYTHON) -c 'import scipy' 2>/dev/null; then \
	  $(PYTHON) bench/peer_scipy.py --bench-json $(BENCH_BUILD)/bench.json; \
	else echo "scipy not importable by $(PYTHON): peer skipped"; fi

clean:
	rm -rf $(BUILD) build-* demo-out
