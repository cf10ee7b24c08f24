# Thin wrapper over CMake for the commands in README.md.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= 2

.PHONY: all build check demo bench install clean format

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

check:
	scripts/install-deps test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) check-sanitize
	$(MAKE) check-fuzz

.PHONY: check-sanitize check-fuzz fuzz fuzz-build

# The whole test suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
check-sanitize:
	scripts/install-deps test
	cmake -S . -B $(BUILD)-sanitize -DKELVARN_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS)

# The fuzz targets (clang): check-fuzz runs each corpus once and fuzzes each target
# for a few seconds; fuzz runs each target for FUZZ_SECONDS. New inputs and crashes
# go to $(BUILD)-fuzz/fuzz/TARGET.work/; a crash's input belongs in fuzz/corpus/TARGET/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(notdir $(wildcard fuzz/corpus/*))

fuzz-build:
	scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DKELVARN_FUZZ=ON -DKELVARN_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_targets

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
# smtp-sink, 10,000 connections and then each fault. LOAD_ARGS passes options to
# tests/load.py, e.g. LOAD_ARGS="--connections 2000 --phases plain,truncate".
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
	$(MAKE) build
	/usr/bin/python3 bench/run.py --build $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)

format:
	clang-format -i $$(git ls-files "*.cpp" "*.h")
