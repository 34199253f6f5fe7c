# The front door: `make check` and `make demo`. A thin layer over CMake/CTest.
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan

.PHONY: all deps build check test asan-check demo bench clean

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

# Every test, then the unit tests again under ASan+UBSan.
check: test asan-check

demo: build
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(BUILD).configure.log $(ASAN).configure.log
