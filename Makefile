# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS    := $(shell nproc)
RELEASE := build/release
WERROR  := build/release-werror
RELTEST := build/release-tests
TESTDIR := build/test
BENCH   := build/bench
PROGRAM := $(RELEASE)/bin/marrowvane-gateway

.PHONY: run test release-check bench tsan build deps clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)

# The gateway itself by default; `make run ARGS=status` (or any other command's words) for
# the rest. Ctrl-C ends serve with status 130, its ordinary end here, so make reports no error:
# at a terminal the program holds the foreground alone, and make is not interrupted with it.
ARGS ?= serve

run: build
	@./scripts/run-in-foreground $(PROGRAM) $(ARGS) || test $$? -eq 130

test: deps
	cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMV_SANITIZE=ON
	cmake --build $(TESTDIR) -j $(JOBS)
	ctest --test-dir $(TESTDIR) --output-on-failure -j $(JOBS)

# The Release build with every warning an error, in a folder of its own, so the optimiser's
# warnings are seen before `make run` shows them. Then the runner's and the servers' tests, and
# the program's own, once in an optimised build: a test that holds only as slowly as the
# sanitizers run fails here. (The tests are not built with -Werror: g++ 12 warns falsely on
# strings copied in them at -O3.)
release-check: deps
	cmake -S . -B $(WERROR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF -DCMAKE_CXX_FLAGS=-Werror
	cmake --build $(WERROR) -j $(JOBS)
	cmake -S . -B $(RELTEST) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=ON
	cmake --build $(RELTEST) -j $(JOBS) --target service_tests e2e_tests
	ctest --test-dir $(RELTEST) --output-on-failure -j $(JOBS) -E '_NOT_BUILT$$'

bench:
	./scripts/install-deps --bench
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF -DMV_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	@for b in $(BENCH)/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# The service and end-to-end tests under ThreadSanitizer: a race fails the run. Nothing is
# suppressed, and no file is named in TSAN_OPTIONS: the starter, built with ThreadSanitizer too,
# reads them inside a run's enclosure, where the checkout is not to be seen. (A failure that a job
# hands to its submitter, an exception_ptr whose count ThreadSanitizer does not see, is released
# by those who read it, after they have read it, so the order is one that it sees.)
TSAN := build/tsan
tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMV_TSAN=ON -DMV_SANITIZE=OFF
	cmake --build $(TSAN) -j $(JOBS) --target service_tests e2e_tests
	TSAN_OPTIONS="halt_on_error=1 $(TSAN_OPTIONS)" $(TSAN)/bin/service_tests
	TSAN_OPTIONS="halt_on_error=1 $(TSAN_OPTIONS)" $(TSAN)/bin/e2e_tests

clean:
	rm -rf build
