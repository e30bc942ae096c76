# The two entry points of the README: `make demo` and `make test`.
BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test tsan asan demo clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then the socket and threading tests again under ThreadSanitizer, and the farm
# tests (whole programs on loopback) under AddressSanitizer and UndefinedBehaviorSanitizer.
# A test that fails is run again (up to three runs) before it counts as failed: some socket
# tests depend on timing that a heavily loaded machine can stretch.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:3
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory asan

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DFC_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 300 -L threads --repeat until-pass:3

# Every program of the farm stops at its first report (exit code 134): the farm tests check
# how their programs end, so a report fails the run.
asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DFC_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target farm_tests
	ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0" \
	UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 300 -L farm --repeat until-pass:3

demo: build
	bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
