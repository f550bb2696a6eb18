# The project's commands.  Each installs what it needs first.
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
# KREL_WERROR=ON (as CI sets it) fails every build, including the tsan and
# odr builds, on any compiler warning; left unset, a build folder keeps what
# it was configured with.
KREL_WERROR ?=
export KREL_WERROR

# Builds a configured folder; with KREL_WERROR set, the folder's option is
# set to it first, so that a folder configured earlier obeys it as well.
define build_folder
	$(if $(KREL_WERROR),cmake -S . -B $(1) -DKREL_WERROR=$(KREL_WERROR))
	cmake --build $(1) -j $(JOBS)
endef

.PHONY: deps test tsan odr demo bench clean

deps:
	@scripts/install-deps.sh

$(DEBUG_DIR)/build.ninja: | deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKREL_BUILD_BENCH=ON

test: deps $(DEBUG_DIR)/build.ninja
	$(call build_folder,$(DEBUG_DIR))
	cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer build and run of the concurrency-heavy test binaries.
tsan: deps
	JOBS=$(JOBS) scripts/tsan.sh

# Link-time check that each library defines each type once.
odr: deps
	JOBS=$(JOBS) scripts/odr.sh

demo: deps $(RELEASE_DIR)/build.ninja
	$(call build_folder,$(RELEASE_DIR))
	scripts/demo.sh $(RELEASE_DIR)

bench: deps $(RELEASE_DIR)/build.ninja
	$(call build_folder,$(RELEASE_DIR))
	scripts/bench.sh $(RELEASE_DIR)

clean:
	rm -rf build
