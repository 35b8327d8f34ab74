# Thin wrapper: set-up, build, run, test. CMake presets hold the real build settings.
SHELL := /bin/bash
ARGS ?=

# Let ccache share results between clones of the project (paths are hashed relative to the
# checkout), so a fresh clone on the same machine rebuilds from the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all setup run test bench build-release windows windows-test clean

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
	$(MAKE) windows-test

# ostrel.exe for Windows x86-64, cross-built with MinGW-w64: build/windows/bin/ostrel.exe. The
# static OpenSSL, libcurl and googletest it needs are built once into ~/.cache/ostrel-mingw.
windows: setup
	deps=$$(./scripts/windows-deps) && OSTREL_WINDOWS_DEPS=$$deps cmake --preset windows >/dev/null
	cmake --build --preset windows

# The Windows build with testing aids, and its tests under Wine (a prefix in its build folder);
# then the Linux side's tests of that exe (end-to-end against the fake agent and a simulated board).
windows-test: setup
	deps=$$(./scripts/windows-deps) && OSTREL_WINDOWS_DEPS=$$deps cmake --preset windows-test >/dev/null
	cmake --build --preset windows-test
	./tests/windows/wine-run true
	./tests/windows/wine-run ctest --preset windows-test
	cmake --preset test >/dev/null
	cmake --build --preset test --target test_windows_e2e
	./tests/windows/wine-run ctest --preset windows-e2e

bench: setup
	cmake --preset release >/dev/null
	cmake --build --preset release
	@set -e; for b in build/release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf build
