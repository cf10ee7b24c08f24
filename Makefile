# Thin wrapper over CMake for the commands in README.md.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= 2

.PHONY: all build check demo install clean format

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

check:
	scripts/install-deps test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo:
	scripts/install-deps demo
	$(MAKE) build
	examples/demo $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)

format:
	clang-format -i src/*.cpp src/*.h tests/*.cpp tests/*.h $(wildcard tools/*.cpp tools/*.h)
