# The two entry points of the README: `make demo` and `make test`.
BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
# The number of compiler runs at once (default: one per processor).
JOBS ?= $(shell nproc)
# What `make demo` runs: the two services, the command-job adapter and the job submitter.
DEMO_TARGETS := queuewarden nodewarden taskrunner tasksubmit
# The builds of make test treat a compiler warning as an error.
WERROR ?= ON
SHELL := /bin/bash

.PHONY: all deps test-deps bench-deps configure build test tsan asan demo bench clean

all: build

# The packages for building and for the demo; test-deps adds those only the tests use.
deps:
	bash scripts/install-deps

test-deps:
	bash scripts/install-deps --test

bench-deps:
	bash scripts/install-deps --bench

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DFC_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The layer check, every test, then the socket and threading tests again under
# ThreadSanitizer, and the farm tests (whole programs on loopback) under AddressSanitizer and
# UndefinedBehaviorSanitizer. A test that fails is run again (up to three runs) before it
# counts as failed: some socket tests depend on timing that a heavily loaded machine can
# stretch. Each stage ends with the list of the tests that passed only on a retry
# (scripts/flaky-report).
test: test-deps build
	python3 scripts/check-layers
	set -o pipefail; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:3 \
	  2>&1 | tee $(BUILD)/ctest-output.txt; status=$$?; \
	  python3 scripts/flaky-report $(BUILD)/ctest-output.txt; exit $$status
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory asan

# The heaviest tests under ThreadSanitizer (a list of 10 MB compressed, a flood of idle
# connections, a connect storm) take up to three minutes on a busy machine and reached five at
# load 35 to 60: their limit is ten minutes.
tsan: test-deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DFC_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DFC_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_tests
	set -o pipefail; TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600 -L threads --repeat until-pass:3 \
	  2>&1 | tee $(TSAN_BUILD)/ctest-output.txt; status=$$?; \
	  python3 scripts/flaky-report $(TSAN_BUILD)/ctest-output.txt; exit $$status

# Every program of the farm stops at its first report (exit code 134): the farm tests check
# how their programs end, so a report fails the run.
asan: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DFC_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DFC_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target farm_tests
	set -o pipefail; ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0" \
	UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 300 -L farm --repeat until-pass:3 \
	  2>&1 | tee $(ASAN_BUILD)/ctest-output.txt; status=$$?; \
	  python3 scripts/flaky-report $(ASAN_BUILD)/ctest-output.txt; exit $$status

# Builds only what the demo runs (no test program), then runs it.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo $(BUILD)

# Times the task path on this machine (about ten minutes) and prints one table of figures,
# each beside the bound measured in the same run. A benchmark: it judges nothing.
bench: bench-deps build
	python3 scripts/bench --build $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
