# SPDX-License-Identifier: BSD-3-Clause
# Set-up commands. `make test` installs what is missing (as root; otherwise it prints the
# apt-get line), builds and runs every test; `make demo` builds and runs the main job on the
# sample that ships in the repository (samples/make_sample.sh made it).

BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# Debian packages the build, the tests and the demo need.
PACKAGES := cmake g++ clang clang-14 libclang-rt-14-dev ninja-build libgtest-dev libgmock-dev \
            libbenchmark-dev libpcap-dev libcli11-dev clang-format iproute2 tcpdump ethtool \
            iputils-ping procps netcat-openbsd python3 socat \
            pkg-config libsystemd-dev nlohmann-json3-dev

.PHONY: all deps build test demo format clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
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

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sample through the aggr command: what each mode would save, then a compress and a
# decompress, and a check that every packet came back.
AGGR := ./$(BUILD)/tools/aggr
SAMPLE := samples/sample.pcap

demo: build
	$(AGGR) stats --mode all $(SAMPLE)
	$(AGGR) compress $(SAMPLE) $(BUILD)/sample-compressed.pcap
	$(AGGR) decompress $(BUILD)/sample-compressed.pcap $(BUILD)/sample-roundtrip.pcap
	python3 tests/support/captures.py roundtrip $(SAMPLE) $(BUILD)/sample-roundtrip.pcap header-data

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
