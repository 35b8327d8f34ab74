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

# Builds everything first so compile errors show early, then runs the suites (scripts/run-suites
# says how), then the Windows build and its tests under Wine. Each step's time is printed as it
# ends, and all of them again at the end (also when a step fails).
test: setup
	@set -e; mkdir -p build; export OSTREL_STEP_LOG=$(CURDIR)/build/steps.log; : > $$OSTREL_STEP_LOG; \
	trap 'echo "== make test, time per step (m:ss):"; cat $$OSTREL_STEP_LOG; \
	      printf "%-22s %4d:%02d\n" total $$((SECONDS / 60)) $$((SECONDS % 60))' EXIT; \
	scripts/timed "configure test" cmake --preset test >/dev/null; \
	scripts/timed "build test" cmake --build --preset test; \
	scripts/timed "configure tsan" cmake --preset tsan >/dev/null; \
	scripts/timed "build tsan" cmake --build --preset tsan; \
	scripts/timed "configure fuzz" cmake --preset fuzz >/dev/null; \
	scripts/timed "build fuzz" cmake --build --preset fuzz; \
	scripts/run-suites; \
	scripts/timed "windows (build, Wine)" $(MAKE) --no-print-directory windows-test

# ostrel.exe for Windows x86-64, cross-built with MinGW-w64: build/windows/bin/ostrel.exe. The
# static OpenSSL, libcurl and googletest it needs are built once into ~/.cache/ostrel-mingw.
windows: setup
	deps=$$(./scripts/windows-deps) && OSTREL_WINDOWS_DEPS=$$deps cmake --preset windows >/dev/null
	cmake --build --preset windows

# The Windows build with testing aids, and its tests under Wine (a prefix in its build folder);
# then the Linux side's tests of that exe (end-to-end against the fake agent and a simulated board).
# A program under Wine spends most of its few seconds waiting: the tests run several at a time.
windows-test: setup
	deps=$$(./scripts/windows-deps) && OSTREL_WINDOWS_DEPS=$$deps cmake --preset windows-test >/dev/null
	cmake --build --preset windows-test
	./tests/windows/wine-run true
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
