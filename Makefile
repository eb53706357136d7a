# The two set-up commands: `make run` and `make test`. Both install what is missing first.
PRESET ?= dev
BUILD  := build/$(PRESET)

.PHONY: all deps build run test demo package bench fuzz clean
all: build

deps:
	@scripts/install-deps

build: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)
	@cmake --build --preset $(PRESET)

run: build
	@scripts/run-window $(BUILD)/bin/DiscoveryTool

test: build
	@ctest --preset $(PRESET) -j2

demo: build
	@scripts/demo $(BUILD)/bin

package:
	@$(MAKE) --no-print-directory build PRESET=release
	@cd build/release && cpack -G DEB

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@bench/run

fuzz: deps
	@test -f build/fuzz/build.ninja || cmake --preset fuzz
	@cmake --build --preset fuzz
	@scripts/fuzz-smoke build/fuzz/bin 60

clean:
	rm -rf build
