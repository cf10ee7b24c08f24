# Thin wrapper over CMake for the commands in README.md.
# make builds the two programs alone (no GoogleTest needed); the tests are built
# by make check and make build-tests.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= 2
# Sub-makes (ours and CMake's) do not announce the directories they enter.
MAKEFLAGS += --no-print-directory
CONFIGURE = cmake -S . --log-level=WARNING

.PHONY: all build build-all build-tests test check demo bench install clean format

all: build

# What the build needs before CMake runs: on a machine without it, the packages to
# install and the script that installs them, instead of a shell's "not found".
.PHONY: build-tools
build-tools:
	@missing=""; \
	for tool in cmake cc c++; do command -v $$tool >/dev/null 2>&1 || missing="$$missing $$tool"; done; \
	if [ -n "$$missing" ]; then \
	    echo "make: kelvarn needs CMake and a C and C++ compiler; not found:$$missing" >&2; \
	    echo "make: install them with: scripts/install-deps build   (Debian: apt-get install cmake make g++)" >&2; \
	    exit 1; \
	fi

$(BUILD)/CMakeCache.txt: | build-tools
	$(CONFIGURE) -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DKELVARN_TESTS=OFF

build: build-tools $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kelvarn kelvarn-map

# Everything the configuration holds (the benchmark's programs too), tests only when
# the build directory was configured with them.
build-all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-tests:
	scripts/install-deps test
	$(CONFIGURE) -B $(BUILD) -DKELVARN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# The quick round: the normal build's tests without those labelled slow, and no
# sanitizer or fuzz build. CTEST_ARGS passes more options, e.g. CTEST_ARGS="-L unit".
test: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow $(CTEST_ARGS)

check:
	scripts/install-deps test
	$(MAKE) build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) check-sanitize
	$(MAKE) check-fuzz

.PHONY: check-sanitize check-fuzz fuzz fuzz-build

# The whole test suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
check-sanitize:
	scripts/install-deps test
	$(CONFIGURE) -B $(BUILD)-sanitize -DKELVARN_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS)

# The fuzz targets (clang): check-fuzz runs each corpus once and fuzzes each target
# for a few seconds; fuzz runs each target for FUZZ_SECONDS. New inputs and crashes
# go to $(BUILD)-fuzz/fuzz/TARGET.work/; a crash's input belongs in fuzz/corpus/TARGET/.
# FUZZ_ASAN=OFF builds them with UBSan alone, for long runs (check-fuzz builds with
# AddressSanitizer again).
FUZZ_SECONDS ?= 60
FUZZ_ASAN ?= ON
FUZZ_TARGETS = $(notdir $(wildcard fuzz/corpus/*))

fuzz-build:
	scripts/install-deps fuzz
	CC=clang CXX=clang++ $(CONFIGURE) -B $(BUILD)-fuzz -DKELVARN_FUZZ=ON -DKELVARN_TESTS=OFF \
	    -DKELVARN_FUZZ_ASAN=$(FUZZ_ASAN)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_targets

check-fuzz: override FUZZ_ASAN = ON
check-fuzz: fuzz-build
	cd $(BUILD)-fuzz && ctest --output-on-failure -L fuzz

fuzz: fuzz-build
	for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(BUILD)-fuzz/fuzz/$$t.work && \
	    $(BUILD)-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	        -artifact_prefix=$(BUILD)-fuzz/fuzz/$$t.work/ \
	        $(BUILD)-fuzz/fuzz/$$t.work fuzz/corpus/$$t || exit 1; \
	done

# Load and faults in the real setting, some minutes: tcpserver, the gate and
# smtp-sink, 10,000 connections, then each fault, then IPv6 and IPv4-mapped clients.
# LOAD_ARGS passes options to tests/load.py, e.g.
# LOAD_ARGS="--connections 2000 --phases plain,truncate".
.PHONY: load
load:
	scripts/install-deps test
	$(MAKE) build
	/usr/bin/python3 tests/load.py --build $(BUILD) $(LOAD_ARGS)

demo:
	scripts/install-deps demo
	$(MAKE) build
	examples/demo $(BUILD)

bench:
	scripts/install-deps bench
	$(MAKE) build-all
	/usr/bin/python3 bench/run.py --build $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)

format:
	clang-format -i $$(git ls-files "*.cpp" "*.h")
