# make run   - install what the program needs if missing, build the program alone, start the window
# make test  - install what is missing, build, run every test
# make test-sanitize - the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# make fuzz  - build the fuzzers (event sequences, proxy authentication) with clang and run them (FUZZ_SECONDS in all, default 60)
# make bench - build, then measure the relay with the benchmark kit beside the project
# make package - build, then the Debian package build/quorvel_<version>_<arch>.deb;
#                its maintainer MAINTAINER='Name <mail>', by default git's user.name and user.email
# make install - build, then install under PREFIX (default /usr/local), staged under DESTDIR if set
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
PREFIX ?= /usr/local
DESTDIR ?=
MAINTAINER ?=

.PHONY: deps deps-run build test test-sanitize fuzz run bench package install clean

# Everything: the tests' servers and tools too.
deps:
	@bash scripts/install-deps.sh all

# Only what building and running the program needs.
deps-run:
	@bash scripts/install-deps.sh run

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

# Only the program's target: how far the build is on the screen, its whole
# output only when it fails.
run: deps-run
	@bash scripts/build-target.sh . $(BUILD) quorvel $(JOBS) $(CMAKE_FLAGS)
	@bash scripts/run.sh $(BUILD)/src/ui/quorvel

bench: build
	bash bench/bench.sh $(BUILD)

# Configured afresh, so that the maintainer is the one given now (or git's).
package: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQUORVEL_MAINTAINER='$(subst ','\'',$(MAINTAINER))'
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)
