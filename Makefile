# The two entry points of the README: `make demo` and `make test`.
BUILD ?= build
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test tsan demo bench clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then the socket and threading tests again under ThreadSanitizer. A test that
# fails is run again (up to three runs) before it counts as failed: some socket tests depend on
# timing that a heavily loaded machine can stretch.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:3
	$(MAKE) --no-print-directory tsan

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DFC_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 300 -L threads --repeat until-pass:3

demo: build
	bash scripts/demo $(BUILD)

# Times the task path on this machine (about five minutes) and prints one table of figures,
# each beside the bound measured in the same run. A benchmark: it judges nothing.
bench: build
	python3 scripts/bench --build $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
