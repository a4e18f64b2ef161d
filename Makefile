# Thin wrapper around CMake.
#   make           build build/kesto (optimised, with debug info); needs make,
#                  cmake and a C++20 compiler; the test suite too when
#                  GoogleTest is installed
#   make install   install the binary, the man page and the bash completion
#                  under $(DESTDIR)$(PREFIX) (PREFIX defaults to /usr/local)
#   make test      build and run every test: normal build, shuffled unit
#                  tests, sanitizer build, ThreadSanitizer threads test,
#                  fuzzers (with clang); checks for its tools first
#   make bench     run the benchmarks of bench/ (corpus from KESTO_CORPUS)
#   make fuzz-seeds write the fuzz targets' seed inputs to tests/fuzz/seeds
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
# Ninja when it is installed, else CMake's default generator. A build
# directory keeps the generator it was made with.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja)
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(GENERATOR),-G "$(GENERATOR)"))

.PHONY: all kesto install test test-tools test-normal test-shuffle test-asan test-tsan test-fuzz fuzz-seeds bench clean

all: kesto

kesto:
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

install: kesto
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

test: test-normal test-shuffle test-asan test-tsan test-fuzz

test-tools:
	@sh tests/tools.sh

test-normal: test-tools
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The unit tests once more in one process, in random order: none may depend
# on what an earlier one left behind.
test-shuffle: test-normal
	$(BUILD)/tests/unit_tests --gtest_shuffle --gtest_brief=1

# The threads test under ThreadSanitizer (the codecs share no mutable state)
# and the command walks on several threads.
test-tsan: test-tools
	cmake -S . -B build-tsan $(call generator,build-tsan) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure

test-asan: test-tools
	cmake -S . -B build-asan $(call generator,build-asan) -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON -DKESTO_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-fuzz: test-tools
	CXX=clang++ cmake -S . -B build-fuzz $(call generator,build-fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	sh tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

fuzz-seeds: test-tools
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target make_fuzz_seeds
	$(BUILD)/tests/make_fuzz_seeds tests/fuzz/seeds

bench: kesto
	sh bench/run.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
