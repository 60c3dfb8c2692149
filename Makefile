# make run   - install what is missing, build, start the window
# make test  - install what is missing, build, run every test
# make test-sanitize - the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# make fuzz  - build the event-sequence fuzzer with clang and run it (FUZZ_SECONDS, default 60)
# make bench - build, then measure the relay with the benchmark kit beside the project
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build test test-sanitize fuzz run bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz: deps
	bash scripts/fuzz.sh

run: build
	bash scripts/run.sh $(BUILD)/src/ui/quorvel

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
