# The front door: `make check` and `make demo`. A thin layer over CMake/CTest.
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build check test asan-check fuzz-build fuzz-check fuzz demo bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && { ctest -j $(JOBS) --output-on-failure; status=$$?; ../scripts/skip-reasons .; exit $$status; }

asan-check: deps
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >$(ASAN).configure.log 2>&1 || { cat $(ASAN).configure.log; exit 1; }
	@cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest -j $(JOBS) -L unit --output-on-failure

# The libFuzzer targets, built with clang in a folder of their own.
fuzz-build: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(FUZZ_BUILD).configure.log 2>&1 || { cat $(FUZZ_BUILD).configure.log; exit 1; }
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every fuzz target once over its seed corpus: findings once fixed stay fixed.
fuzz-check: fuzz-build
	cd $(FUZZ_BUILD) && ctest -j $(JOBS) -L fuzz --output-on-failure

# Every fuzz target for FUZZ_SECONDS, with a report per target.
fuzz: fuzz-build
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every test, then the unit tests again under ASan+UBSan, then the fuzz
# targets over their seed corpora.
check: test asan-check fuzz-check

demo: build
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ_BUILD) $(BUILD).configure.log $(ASAN).configure.log $(FUZZ_BUILD).configure.log
