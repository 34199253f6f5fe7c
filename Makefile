# The front door: `make check` and `make demo`. A thin layer over CMake/CTest.
# Configure and build steps write their output into logs in the build
# folders and show it only when they fail; tests report one line a group and
# `make check` ends with one summary (scripts/test-summary).
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
PACKAGE_BUILD ?= build-deb

STEP = scripts/step
# Runs one group of tests (BUILD GROUP ctest-options...); alone, it ends with
# the summary of that group, within make check the one summary comes last.
SUMMARY ?= yes
TESTS = tests() { b=$$1 g=$$2; scripts/run-tests "$$@"; s=$$?; \
          [ "$(SUMMARY)" = no ] || scripts/test-summary $$b/Testing/junit-$$g.xml || s=1; return $$s; }; tests

.PHONY: all deps build-deps build test-build check test asan-build asan-check fuzz-build fuzz-check \
        fuzz package package-check demo bench clean

all: build

# Everything the tests, the demo and the packaging need (root the first time).
deps:
	@scripts/install-deps

# Only what building the tools needs.
build-deps:
	@scripts/install-deps --build

# The tools alone, with no test, demo or packaging tool installed: an
# ordinary user with the build dependencies can run this.
build: build-deps
	@$(STEP) "configure $(BUILD)" $(BUILD)/configure.log cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=OFF
	@$(STEP) "build $(BUILD)" $(BUILD)/build.log cmake --build $(BUILD) -j $(JOBS)

# The tools with their tests and benchmarks.
test-build: deps
	@$(STEP) "configure $(BUILD)" $(BUILD)/configure.log cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=ON
	@$(STEP) "build $(BUILD)" $(BUILD)/build.log cmake --build $(BUILD) -j $(JOBS)

# Every test but the package installation (package-check).
test: test-build
	@$(TESTS) $(BUILD) tests -j $(JOBS) -LE package

asan-build: deps
	@$(STEP) "configure $(ASAN)" $(ASAN)/configure.log cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	@$(STEP) "build $(ASAN)" $(ASAN)/build.log cmake --build $(ASAN) -j $(JOBS)

asan-check: asan-build
	@$(TESTS) $(ASAN) asan -j $(JOBS) -L unit

# The libFuzzer targets, built with clang in a folder of their own.
fuzz-build: deps
	@CC=clang-14 CXX=clang++-14 $(STEP) "configure $(FUZZ_BUILD)" $(FUZZ_BUILD)/configure.log \
	  cmake -S . -B $(FUZZ_BUILD) -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@$(STEP) "build $(FUZZ_BUILD)" $(FUZZ_BUILD)/build.log cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every fuzz target once over its seed corpus: findings once fixed stay fixed.
fuzz-check: fuzz-build
	@$(TESTS) $(FUZZ_BUILD) fuzz -j $(JOBS) -L fuzz

# Every fuzz target for FUZZ_SECONDS, with a report per target.
fuzz: fuzz-build
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The Debian packages, into dist/.
package: deps
	@scripts/package $(PACKAGE_BUILD)

# Builds the packages and installs them into a clean Debian 12 tree, where
# the tools run as an ordinary user; then removes them (packaging.* tests).
# (Within make check the build is made once, by the first group: PACKAGE_DEPS
# is then empty.)
PACKAGE_DEPS ?= test-build
package-check: $(PACKAGE_DEPS)
	@$(TESTS) $(BUILD) package -L package

# Every test, then the unit tests again under ASan+UBSan, then the fuzz
# targets over their seed corpora, then the packages; each group runs even
# when an earlier one failed, and the summary comes last.
check: deps
	@rm -f $(BUILD)/Testing/junit-*.xml $(ASAN)/Testing/junit-*.xml $(FUZZ_BUILD)/Testing/junit-*.xml
	@failed=""; \
	for goal in test asan-check fuzz-check package-check; do \
	  $(MAKE) -s --no-print-directory -j1 SUMMARY=no PACKAGE_DEPS= $$goal || failed="$$failed $$goal"; \
	done; \
	NETTOOLS_FAILED_GOALS="$$failed" scripts/test-summary $(BUILD) $(ASAN) $(FUZZ_BUILD) && [ -z "$$failed" ]

demo: test-build
	@scripts/demo $(BUILD)

bench: test-build
	@scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ_BUILD) $(PACKAGE_BUILD) dist
