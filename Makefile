# The two set-up commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
# Clean clones in other folders (CI) reuse the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test build-release build-test tsan bench deps deps-test deps-bench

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
