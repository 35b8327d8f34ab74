# Thin wrapper: set-up, build, run, test. CMake presets hold the real build settings.
SHELL := /bin/bash
ARGS ?=

# Let ccache share results between clones of the project (paths are hashed relative to the
# checkout), so a fresh clone on the same machine rebuilds from the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all setup run test bench build-release clean

all: build-release

setup:
	@./scripts/setup-debian

build-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release --target ostrel

run: build-release
	./build/release/bin/ostrel $(ARGS)

# Builds everything first so compile errors show early; the main suite runs last.
test: setup
	cmake --preset test >/dev/null
	cmake --build --preset test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	ctest --preset tsan --no-tests=ignore
	ctest --preset fuzz --no-tests=ignore -j $$(nproc)
	ctest --preset test

bench: setup
	cmake --preset release >/dev/null
	cmake --build --preset release
	@set -e; for b in build/release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf build
