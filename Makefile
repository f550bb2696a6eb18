# The project's commands.  Each installs what it needs first.
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps test tsan odr demo bench clean

deps:
	@scripts/install-deps.sh

$(DEBUG_DIR)/build.ninja: | deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKREL_BUILD_BENCH=ON

test: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)
	cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer build and run of the concurrency-heavy test binaries.
tsan: deps
	JOBS=$(JOBS) scripts/tsan.sh

# Link-time check that each library defines each type once.
odr: deps
	JOBS=$(JOBS) scripts/odr.sh

demo: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	scripts/demo.sh $(RELEASE_DIR)

bench: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	scripts/bench.sh $(RELEASE_DIR)

clean:
	rm -rf build
