# The project's commands.  Each installs what it needs first.
# One compile job per processor, but no more than the memory holds: a
# sanitizer build's compiler takes up to about 1 GiB.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ { print int($$2 / 1048576) }' /proc/meminfo); \
          [ "$${m:-1}" -ge 1 ] || m=1; echo $$(( n < m ? n : m )))
endif
# Where `make install` puts the drivers (PREFIX=/usr/local by default).
PREFIX ?= /usr/local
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

.PHONY: deps test tsan odr demo bench install clean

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

# The Release build installed under PREFIX: libkrel.so with its loader
# manifest in share/vulkan/icd.d, libzentgl under the names clients load
# (libEGL.so.1, libGLESv2.so.2, libGLESv1_CM.so.1, libgbm.so.1,
# libwayland-egl.so.1), pkg-config files for egl, glesv2 and gbm.
install: deps $(RELEASE_DIR)/build.ninja
	$(call build_folder,$(RELEASE_DIR))
	cmake --install $(RELEASE_DIR) --prefix $(abspath $(PREFIX))

bench: deps $(RELEASE_DIR)/build.ninja
	$(call build_folder,$(RELEASE_DIR))
	scripts/bench.sh $(RELEASE_DIR)

# Every fuzz target of the sanitizer build for FUZZ_SECONDS (60) each, on
# the seeds it makes itself; no part of `make test`.
fuzz: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target krel_fuzz_targets
	scripts/fuzz.sh $(DEBUG_DIR)

clean:
	rm -rf build
