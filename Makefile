# The two commands of the README: `make run` and `make test`. Both install what is missing,
# build, and then run the station or the tests.
BUILD     ?= build
BENCH_BUILD ?= build-bench
MULTI_BUILD ?= build-multi
STATION   ?= $(BUILD)/station
PACKAGES  := cmake g++ make ninja-build qtbase5-dev qtbase5-dev-tools adb xvfb xauth sox clang-format
JOBS      := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build multiconfig station run test bench format clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  $$sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -q $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

station: build
	scripts/make-station.sh $(BUILD) $(STATION)

# A CJK font so that the window's texts show on a bare machine.
run: PACKAGES += fonts-wqy-zenhei
run: station
	scripts/run-station.sh $(BUILD) $(STATION)

test: build multiconfig
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)

# The build files work with a multi-config generator too (Visual Studio, Ninja Multi-Config put
# generated files in folders of their own): the tool and one test, configured and built.
multiconfig: deps
	cmake -G "Ninja Multi-Config" -S . -B $(MULTI_BUILD)
	cmake --build $(MULTI_BUILD) --config Debug -j$(JOBS) --target orvane tst_layout

# How the station keeps up with a flooding device, in a Release build; writes docs/performance.md.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target orvane-bench
	QT_QPA_PLATFORM=offscreen $(BENCH_BUILD)/bench/orvane-bench --out docs/performance.md

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(MULTI_BUILD)
