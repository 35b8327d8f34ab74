# Thin wrapper: set-up, build, run, test. CMake presets hold the real build settings.
SHELL := /bin/bash
ARGS ?=

# Let ccache share results between clones of the project (paths are hashed relative to the
# checkout), so a fresh clone on the same machine rebuilds from the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all setup run test bench build-release windows windows-test windows-test-build windows-test-run clean

all: build-release

setup:
	@./scripts/setup-debian

build-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release --target ostrel

run: build-release
	./build/release/bin/ostrel $(ARGS)

# Builds the Linux presets and the Windows build and runs every suite; scripts/make-test says
# what runs beside what. Each step's time is printed as it ends, and all of them again at the end.
test: setup
	@scripts/make-test

# ostrel.exe for Windows x86-64, cross-built with MinGW-w64: build/windows/bin/ostrel.exe. The
# static OpenSSL, libcurl and googletest it needs are built once into ~/.cache/ostrel-mingw.
windows: setup
	deps=$$(./scripts/windows-deps) && OSTREL_WINDOWS_DEPS=$$deps cmake --preset windows >/dev/null
	cmake --build --preset windows

# The Windows build with testing aids, and its tests under Wine (a prefix in its build folder);
# then the Linux side's tests of that exe (end-to-end against the fake agent and a simulated board),
# which the windows-e2e preset requires: a plain ctest of a Linux build skips them instead.
windows-test: windows-test-build windows-test-run

windows-test-build: setup
	deps=$$(./scripts/windows-deps) && OSTREL_WINDOWS_DEPS=$$deps cmake --preset windows-test >/dev/null
	cmake --build --preset windows-test -j $$(nproc)
	./tests/windows/wine-run true

# A program under Wine spends most of its few seconds waiting: the tests run several at a time.
windows-test-run:
	./tests/windows/wine-run ctest --preset windows-test -j $$(($$(nproc) * 2))
	cmake --preset test >/dev/null
	cmake --build --preset test --target test_windows_e2e
	./tests/windows/wine-run ctest --preset windows-e2e -j $$(($$(nproc) * 2))

# The micro-benchmarks, then the end-to-end run (bench/e2e), on an optimised build with the
# testing aids. The end-to-end run pins the daemon to cores 0 and 1 and keeps itself off them;
# OSTREL_BENCH_SOAK=<minutes> turns it into one long 16 x 1,000/s run that reports memory.
bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	@set -e; for b in build/bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; [ "$${b##*/}" = bench_e2e ] && continue; echo "== $$b"; "$$b"; done
	@echo "== build/bench/bench/bench_e2e"; build/bench/bench/bench_e2e

clean:
	rm -rf build
