# The four commands of the README: `make run`, `make test`, `make windows` and `make line`. Each
# installs what is missing, builds what it needs, and then runs the station, the tests or the
# line, or writes the Windows package.
BUILD     ?= build
BENCH_BUILD ?= build-bench
MULTI_BUILD ?= build-multi
TSAN_BUILD ?= build-tsan
WIN_BUILD ?= build-win
# Qt for Windows, built once from Debian's source into a cache outside the work tree.
WIN_QT_CACHE ?= /var/cache/orvane/qt-5.15.8-mingw64
WIN_QT    := $(WIN_QT_CACHE)/install
WIN_ZIP   ?= dist/orvane-win64.zip
STATION   ?= $(BUILD)/station
PACKAGES  := cmake g++ make ninja-build qtbase5-dev qtbase5-dev-tools adb xvfb xauth sox clang-format \
  libpq-dev libssl-dev postgresql rapidjson-dev libcpp-httplib-dev libjs-chart.js
JOBS      := $(shell nproc 2>/dev/null || echo 2)
# What `make run` and `make line` build: the station, the simulated speaker, the collector and
# the line's board.
RUN_PROGRAMS  := orvane speaker-sim
LINE_PROGRAMS := $(RUN_PROGRAMS) orvane-collector orvane-board

# No "Entering directory" lines from the build's own makes.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build run-programs line-programs multiconfig station run line test \
  test-native test-windows tsan bench format clean windows windows-build

# What the Windows build needs besides the native one: the MinGW-w64 cross compilers, Wine to
# run the Windows programs, zip and sox for the package, x11-apps and imagemagick for its picture.
windows windows-build test test-windows: PACKAGES += g++-mingw-w64-x86-64-posix wine wine64 zip sox \
  dpkg-dev unzip x11-apps imagemagick
# The board's pages are tested in a headless browser.
test test-native: PACKAGES += chromium
# The board's load test.
bench: PACKAGES += wrk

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

# CMake's warnings and errors still show; its status lines ("-- ...") do not.
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Only the programs that `make run` and `make line` start, not the tests and the benchmarks; of
# the build's lines only those of what it compiles and links, and every warning and error.
run-programs line-programs: SHELL := /bin/bash
run-programs line-programs: .SHELLFLAGS := -o pipefail -c
# (In a terminal these lines are coloured: make tells CMake through MAKE_TERMOUT.)
QUIET_BUILD = sed -u -E '/^\[ *[0-9]+%\].*(Built target|Automatic MOC for target) /d'
run-programs: configure
	@echo "Building $(RUN_PROGRAMS) in $(BUILD)/"
	@cmake --build $(BUILD) -j$(JOBS) --target $(RUN_PROGRAMS) | $(QUIET_BUILD)

line-programs: configure
	@echo "Building $(LINE_PROGRAMS) in $(BUILD)/"
	@cmake --build $(BUILD) -j$(JOBS) --target $(LINE_PROGRAMS) | $(QUIET_BUILD)

# The Windows program and its tests, cross-built against the cached Qt for Windows.
windows-build: deps
	scripts/windows/build-qt.sh $(WIN_QT_CACHE)
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DORVANE_WINDOWS_QT=$(WIN_QT)
	cmake --build $(WIN_BUILD) -j$(JOBS)

# The suites again, as Windows programs under Wine, offscreen, in a Wine prefix of the build's own
# (nothing outside the build folder changes). The suites that need Debian's adb and the simulated
# speaker are not built for Windows (CMake says so) and run natively only. Whatever the suites'
# outcome, every Windows process left in the prefix is ended afterwards.
WINE_ENV = WINEPREFIX=$(abspath $(WIN_BUILD))/wineprefix WINEDEBUG=-all \
  WINEDLLOVERRIDES=mscoree,mshtml= ORVANE_WINEPREFIX=$(abspath $(WIN_BUILD))/wineprefix \
  ORVANE_WINDOWS_QT=$(WIN_QT)
test-windows: windows
	$(WINE_ENV) wineboot -i >/dev/null 2>&1 || true
	cd $(WIN_BUILD) && $(WINE_ENV) QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS); \
	  status=$$?; $(WINE_ENV) wineserver -k || true; exit $$status

# The Windows package: dist/orvane-win64.zip.
windows: windows-build
	scripts/windows/package.sh $(WIN_BUILD) $(WIN_QT) $(WIN_ZIP)
	scripts/windows/check-package.sh $(WIN_ZIP) $(WIN_BUILD)/bin/fake-adb.exe

station: run-programs
	@scripts/make-station.sh $(BUILD) $(STATION)

# A CJK font so that the window's texts show on a bare machine. Without a display the window is
# on an Xvfb display of its own; the script says which and how to look at it.
run: PACKAGES += fonts-wqy-zenhei
run: station
	@scripts/run-station.sh $(BUILD) $(STATION)

# The whole line on one machine: a private PostgreSQL cluster, the collector and the station
# window on the simulated speaker, forwarding to a drop folder, all in $(BUILD)/line/; the three
# views of the runs made print when the window closes or Ctrl+C is pressed.
line: PACKAGES += fonts-wqy-zenhei
line: line-programs
	@scripts/run-line.sh $(BUILD)

# Every suite twice: natively, then as Windows programs under Wine (with the package check); and
# the suites of the runs and their records once more under the thread-race checker.
test: test-native tsan test-windows

# Before the native tests, the layer check: a file includes headers of its own folder and lower
# layers; and the documentation's check: its links and pictures lead somewhere.
test-native: build multiconfig
	scripts/check-layers.sh
	scripts/check-docs.sh
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)

# The suites that run the runs and write their records, the collector's (its reader thread) and the
# log file's (its writer thread), built with the thread-race checker: a race fails them. Qt itself is not built with the checker, so what happens inside Qt is hidden
# from it through scripts/tsan.supp (Qt's own functions only, never the station's data).
TSAN_SUITES := tst_records tst_forwarder tst_runrecords tst_runs tst_runbodies tst_collector tst_logfile
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
  suppressions=$(abspath scripts/tsan.supp)"
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_SUITES)
	cd $(TSAN_BUILD) && $(TSAN_ENV) QT_QPA_PLATFORM=offscreen ctest --output-on-failure \
	  -j$(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_SUITES)))$$'

# The build files work with a multi-config generator too (Visual Studio, Ninja Multi-Config put
# generated files in folders of their own): the tool and one test, configured and built.
multiconfig: deps
	cmake -G "Ninja Multi-Config" -S . -B $(MULTI_BUILD)
	cmake --build $(MULTI_BUILD) --config Debug -j$(JOBS) --target orvane tst_layout

# How the station keeps up with a flooding device, how fast the collector loads and the line's
# database answers (on a private PostgreSQL cluster; over an hour and 15 GB of disk), and how the
# board answers under wrk, renders its pages in headless Chromium and answers as months of
# partitions are kept, in a Release build; writes
# docs/performance.md. BOARD_BENCH_CLUSTER=DIR keeps the board's database (some 20 minutes to
# make, 14 GB) in DIR for the next run. (wrk is among the bench's packages above.)
bench: PACKAGES += chromium
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target orvane-bench orvane-collector-bench \
	  orvane-board-bench
	QT_QPA_PLATFORM=offscreen $(BENCH_BUILD)/bench/orvane-bench --out docs/performance.md
	$(BENCH_BUILD)/bench/orvane-collector-bench --out docs/performance.md
	$(BENCH_BUILD)/bench/orvane-board-bench --out docs/performance.md \
	  $(if $(BOARD_BENCH_CLUSTER),--cluster $(BOARD_BENCH_CLUSTER))
	$(BENCH_BUILD)/bench/orvane-board-bench --months --out docs/performance.md

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(MULTI_BUILD) $(TSAN_BUILD) $(WIN_BUILD) dist
