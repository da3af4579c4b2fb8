# camcast: the two commands are `make demo` and `make test`.
#   make demo [SECONDS=N]   build, then stream the virtual camera to the receiver
#   make test               build and run every test layer
BUILD        ?= build
# Release (-O3) by default: the tests run against the programs as they are
# released, and `make release` then builds build/ once for both. For a build
# to debug: BUILD_TYPE=RelWithDebInfo (or Debug) with a BUILD of its own.
BUILD_TYPE   ?= Release
JOBS         ?= $(shell nproc)
SECONDS      ?= 0
FUZZ_SECONDS ?= 30
# Warnings are errors in every build made through this Makefile (and so in CI).
CMAKE_FLAGS  := -DCAMCAST_WERROR=ON

# Debian packages, by what needs them. Each target installs the lists it uses
# (scripts/install-deps installs only what is missing); `make deps` all of them.
# The other lists come after the build's, so that no two installs run at once
# under make -j.
# Building (make build, make install): the compiler, CMake, and the libraries
# of the programs, the tests and the benchmarks.
BUILD_PACKAGES := build-essential cmake ninja-build pkg-config libjpeg62-turbo-dev linux-libc-dev \
                  libboost1.81-dev libboost-json1.81-dev libgtest-dev libgmock-dev libbenchmark-dev
# clang with its sanitizer runtimes: the fuzz targets and the clang release build.
CLANG_PACKAGES := clang libclang-rt-14-dev
# What the test layers run beside camcast (and the benchmarks, which use the
# same peers): V4L2 tools, ffmpeg and GStreamer, network namespaces, Chromium
# with node and npm for the browser tests, nginx with openssl and htpasswd for
# the reverse proxy, haproxy for the front, prometheus (and promtool) for the
# metrics, µStreamer beside the receiver, python3 for the scripted layers,
# python3-opencv and Firefox ESR as clients of the receiver's stream and pages.
TEST_PACKAGES := v4l-utils iproute2 python3 ffmpeg chromium nginx-light openssl apache2-utils npm=npm \
                 haproxy prometheus ustreamer \
                 gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
                 python3-opencv firefox-esr
# The demo's forwarder.
DEMO_PACKAGES := python3
PACKAGES := $(BUILD_PACKAGES) $(CLANG_PACKAGES) $(TEST_PACKAGES) $(DEMO_PACKAGES)

.PHONY: all deps build-deps clang-deps test-deps demo-deps build test demo asan fuzz release packages bench install arm64 arm64-bench arm64-packages format format-check clean

all: build

deps:
	@sh scripts/install-deps $(PACKAGES)

build-deps:
	@sh scripts/install-deps $(BUILD_PACKAGES)

clang-deps: build-deps
	@sh scripts/install-deps $(CLANG_PACKAGES)

test-deps: build-deps
	@sh scripts/install-deps $(TEST_PACKAGES)

demo-deps: build-deps
	@sh scripts/install-deps $(DEMO_PACKAGES)

build: build-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test layer: unit, device (vcam), end to end, receiver, browser, and the
# real vivid driver in a small VM.
# The vivid VM harness lives beside the repo; its setup installs QEMU and a
# kernel once (the VM tests skip with a message only where that cannot be done).
VIVID_VM ?= ../shared/vivid-vm

test: build test-deps
	@if [ -f $(VIVID_VM)/setup ]; then bash $(VIVID_VM)/setup || echo "vivid VM setup failed: the vivid tests will say so"; fi
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

demo: build demo-deps
	sh scripts/demo $(BUILD) $(SECONDS)

# The tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer:
# all but the VM and browser runs, which test the same code as the plain build.
asan: build-deps test-deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCAMCAST_SANITIZE=ON -DCAMCAST_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900 -LE 'vivid|browser'

# Every libFuzzer target, each for FUZZ_SECONDS, from a fresh corpus.
fuzz: build-deps clang-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCAMCAST_FUZZ=ON -DCAMCAST_TESTS=OFF -DCAMCAST_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	bash scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# camcast, camcast-recv, vcam, the man pages, the README, the systemd units and
# the example configuration below PREFIX (DESTDIR is honoured as usual). The
# units name the programs by their installed path, so the tree is configured
# for PREFIX.
PREFIX ?= /usr/local

install: build-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD)

# Release builds (as packagers make them, -O3) with g++ and with clang++, where
# each compiler's own warnings must stay away. The g++ one is $(BUILD) itself
# when that is a Release build (the default), so that `make test` after it
# (as in CI) builds nothing again.
RELEASE_BUILD := $(if $(filter Release,$(BUILD_TYPE)),$(BUILD),build-release)

release: build-deps clang-deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	CC=clang CXX=clang++ cmake -S . -B build-release-clang -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-release-clang -j $(JOBS)

# The Debian packages, lintian, and the installed programs and units checked
# from a throw-away root (see scripts/ci-packages); the packages stay in
# build-packages/. PACKAGE_PROFILES=nocheck leaves out the package build's own
# run of the tests (CI does: its other steps run the same tests).
PACKAGE_PROFILES ?=

packages:
	bash scripts/ci-packages $(JOBS) $(PACKAGE_PROFILES)

bench: build test-deps
	sh scripts/run-benchmarks $(BUILD)

# The arm64 cross build (cmake/aarch64-linux-gnu.cmake) in its own folder, its
# tests run under qemu-user. scripts/arm64 installs the cross packages and
# registers qemu's binfmt_misc entry; where the arm64 packages cannot be
# installed it says so in one line and builds nothing.
ARM64_BUILD ?= build-arm64

arm64: build-deps test-deps
	sh scripts/arm64 test $(ARM64_BUILD) $(JOBS) $(CMAKE_FLAGS)

# The benchmarks built for arm64 and each run once: timings under emulation
# mean nothing, so they are only seen to start and finish.
arm64-bench: build-deps test-deps
	sh scripts/arm64 bench $(ARM64_BUILD) $(JOBS) $(CMAKE_FLAGS)

# The arm64 .deb packages (dpkg-buildpackage -aarm64 -Pcross,nocheck), kept in
# $(ARM64_BUILD)/packages; make arm64 runs their tests under emulation.
arm64-packages: build-deps
	sh scripts/arm64 packages $(ARM64_BUILD) $(JOBS)

# The C++ sources in the house style of .clang-format: `make format` rewrites
# them, `make format-check` (run by CI) lists the files that differ and fails.
format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@sh scripts/install-deps clang-format
	@out=$$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1); \
	  if [ -n "$$out" ]; then echo "$$out" | grep -o '^[^:]*:' | sort -u | sed 's/:$$/: not formatted (make format)/'; exit 1; fi

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-release build-release-clang build-packages $(ARM64_BUILD)
