# make run   - install what is missing, build the program alone, start the window
# make test  - install what is missing, build, run every test
# make test-sanitize - the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# make fuzz  - build the event-sequence fuzzer with clang and run it (FUZZ_SECONDS, default 60)
# make bench - build, then measure the relay with the benchmark kit beside the project
# make package - build, then the Debian package build/quorvel_<version>_<arch>.deb
# make install - build, then install under PREFIX (default /usr/local), staged under DESTDIR if set
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps build test test-sanitize fuzz run bench package install clean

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

# Only the program's target, with the build's output shown only when it fails.
run: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || { echo "Configuring $(BUILD)/ ..."; \
	  out=$$(cmake -S . -B $(BUILD) $(CMAKE_FLAGS) 2>&1) || { echo "$$out"; exit 1; }; }
	@echo "Building quorvel ..."
	@out=$$(cmake --build $(BUILD) -j $(JOBS) --target quorvel 2>&1) || { echo "$$out"; exit 1; }
	@bash scripts/run.sh $(BUILD)/src/ui/quorvel

bench: build
	bash bench/bench.sh $(BUILD)

package: build
	cd $(BUILD) && cpack -G DEB

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)
