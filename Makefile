# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS    := $(shell nproc)
RELEASE := build/release
TESTDIR := build/test
BENCH   := build/bench
PROGRAM := $(RELEASE)/bin/marrowvane-gateway

.PHONY: run test bench build deps clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	$(PROGRAM) --help

test: deps
	cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMV_SANITIZE=ON
	cmake --build $(TESTDIR) -j $(JOBS)
	ctest --test-dir $(TESTDIR) --output-on-failure -j $(JOBS)

bench:
	./scripts/install-deps --bench
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF -DMV_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	@for b in $(BENCH)/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

clean:
	rm -rf build
