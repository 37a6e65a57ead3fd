# SPDX-License-Identifier: BSD-3-Clause
# Set-up commands. `make test` installs what is missing (as root; otherwise it prints the
# apt-get line), builds and runs every test; `make demo` builds and runs the main job on the
# sample that ships in the repository (samples/make_sample.sh made it).

BUILD ?= build
CMAKE_FLAGS ?=
# Developer builds treat warnings as errors; a packager's plain cmake build does not.
WERROR ?= ON
JOBS ?= $(shell nproc)

# Debian packages the build, the tests and the demo need.
PACKAGES := cmake g++ clang clang-14 libclang-rt-14-dev ninja-build libgtest-dev libgmock-dev \
            libbenchmark-dev libcli11-dev clang-format iproute2 tcpdump ethtool \
            iputils-ping procps netcat-openbsd python3 socat liblz4-dev python3-matplotlib \
            scdoc man-db bash-completion pkgconf dpkg-dev \
            python3-scapy tshark libsystemd-dev nlohmann-json3-dev \
            lintian devscripts systemd libseccomp-dev babeld

# What the cross builds add (make cross-deps; CI): Debian's cross g++ for each target of
# cmake/toolchains/, qemu-user to run what they build, GoogleTest's source to build for them.
CROSS_PACKAGES := g++-mips-linux-gnu g++-aarch64-linux-gnu g++-i686-linux-gnu qemu-user \
                  libgtest-dev

.PHONY: all deps cross-deps configure build test cross-test install deb demo format clean

all: build

# install_missing PACKAGES: installs those not installed (as root), or prints the line to run.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

cross-deps:
	$(call install_missing,$(CROSS_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DAGGR_WERROR=$(WERROR) -DAGGR_TESTS=ON -DAGGR_BENCH=ON \
	  $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A cross build for CROSS (mips, aarch64 or i686) in build-CROSS, and its tests under qemu-user;
# CTEST_FLAGS to choose among them (-E REGEX).
CROSS ?= mips
CTEST_FLAGS ?=
cross-test: cross-deps
	cmake -S . -B build-$(CROSS) -G Ninja -DAGGR_WERROR=$(WERROR) -DAGGR_TESTS=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(CROSS)-linux-gnu.cmake $(CMAKE_FLAGS)
	cmake --build build-$(CROSS) -j $(JOBS)
	cd build-$(CROSS) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# What the build made, into PREFIX (default: the configured prefix, /usr/local); DESTDIR stages.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The .debs, aggr and aggr-dev, in $(BUILD); configure with CMAKE_FLAGS=-DCMAKE_INSTALL_PREFIX=/usr.
deb: build
	cd $(BUILD) && cpack -G DEB

# The sample through the aggr command: what each mode would save, then a compress and a
# decompress, and a check that every packet came back; then the sweep of windows and sizes,
# drawn as $(BUILD)/sample-sweep.png.
AGGR := ./$(BUILD)/tools/aggr
SAMPLE := samples/sample.pcap

# Only what the demo runs: the aggr command, not the tests and benchmarks.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target aggr
	$(AGGR) stats --mode all $(SAMPLE)
	$(AGGR) compress $(SAMPLE) $(BUILD)/sample-compressed.pcap
	$(AGGR) decompress $(BUILD)/sample-compressed.pcap $(BUILD)/sample-roundtrip.pcap
	python3 tests/support/captures.py roundtrip $(SAMPLE) $(BUILD)/sample-roundtrip.pcap header-data
	$(AGGR) stats --sweep --json $(SAMPLE) >$(BUILD)/sample-sweep.json
	tools/plot_stats.py $(BUILD)/sample-sweep.json $(BUILD)/sample-sweep.png
	@echo "plot: $(BUILD)/sample-sweep.png"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
