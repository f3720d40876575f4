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

clean:
	rm -rf $(BUILD) build-* demo-out
