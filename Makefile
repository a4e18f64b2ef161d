# Thin wrapper around CMake.
#   make         build build/kesto (optimised, with debug info)
#   make test    build and run every test: normal build, sanitizer build, fuzzers (with clang)
#   make bench   run the benchmarks of bench/
#   make fuzz-seeds  write the fuzz targets' seed inputs to tests/fuzz/seeds
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30

.PHONY: all kesto test test-normal test-shuffle test-asan test-tsan test-fuzz fuzz-seeds bench clean

all: kesto

kesto:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: test-normal test-shuffle test-asan test-tsan test-fuzz

test-normal: kesto
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The unit tests once more in one process, in random order: none may depend
# on what an earlier one left behind.
test-shuffle: kesto
	build/tests/unit_tests --gtest_shuffle --gtest_brief=1

# The threads test under ThreadSanitizer (the codecs share no mutable state).
test-tsan:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure

test-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-fuzz:
	@if command -v clang++ >/dev/null 2>&1; then \
	  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_FUZZ=ON $(CMAKE_FLAGS) && \
	  cmake --build build-fuzz -j $(JOBS) && \
	  sh tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS); \
	else echo "clang++ not found: fuzz targets skipped"; fi

fuzz-seeds: kesto
	build/tests/make_fuzz_seeds tests/fuzz/seeds

bench: kesto
	sh bench/run.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
