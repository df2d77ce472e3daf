# The two set-up commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
# Clean clones in other folders (CI) reuse the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test build-release build-test tsan bench deps deps-test deps-bench harm fuzz

deps:
	@bash scripts/install-deps

deps-test:
	@bash scripts/install-deps --test

deps-bench:
	@bash scripts/install-deps --bench

build/release/build.ninja:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_TESTS=OFF

build/test/build.ninja:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZZ_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"

build/tsan/build.ninja:
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZZ_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"

build/bench/build.ninja:
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_TESTS=OFF -DZZ_BENCH=ON

build-release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

build-test: deps-test build/test/build.ninja
	cmake --build build/test -j $(JOBS)

run: build-release
	@if [ -x build/release/app/zov-zuvid ]; then exec build/release/app/zov-zuvid; \
	else echo "zov-zuvid: the application shell is not built yet; nothing to start"; fi

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

# A long run of the harm generator on a newly drawn seed (the test suite runs a small sample of a
# fixed one); ZZ_HARM_SEED=N repeats a run, ZZ_HARM_REPORT=FILE collects what escaped.
HARM_COUNT ?= 3000
HARM_WORKERS ?= 4
harm: build-test
	cd build/test && ZZ_HARM_SEED=$${ZZ_HARM_SEED:-random} ZZ_HARM_COUNT=$(HARM_COUNT) \
	  ZZ_HARM_WORKERS=$(HARM_WORKERS) \
	  ./approvals/approvals_harm_tests --gtest_filter='HarmGenerator.*'

# A long run of the fuzzer over the shell reader and the guard; ZZ_FUZZ_SEED reproduces one.
FUZZ_SECONDS ?= 900
fuzz: build-test
	cd build/test && ./approvals/guard_fuzz --seconds $(FUZZ_SECONDS) --out fuzz-failures \
	  ../../approvals/fuzz/corpus ../../approvals/tests/everyday_commands.txt

# ThreadSanitizer over the concurrency-heavy libraries (not part of CI).
tsan: deps-test build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L 'runtime|http|approvals|zuvid-core|computer-use'

bench: deps-bench build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	@echo "load average at the start: $$(cut -d' ' -f1-3 /proc/loadavg)" > build/bench/bench.log
	@for b in build/bench/bench/*_bench; do \
	  [ -x "$$b" ] && "$$b" 2>&1 | tee -a build/bench/bench.log; done; true
	@bash bench/summary.sh build/bench/bench.log
