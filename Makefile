# camcast: the two commands are `make demo` and `make test`.
#   make demo [SECONDS=N]   build, then stream the virtual camera to the receiver
#   make test               build and run every test layer
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
SECONDS    ?= 0

# Debian packages the build, the tests and the demo need.
PACKAGES := build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
            libjpeg62-turbo-dev linux-libc-dev libboost-dev libgtest-dev libgmock-dev \
            libbenchmark-dev v4l-utils python3 ffmpeg chromium nodejs npm

.PHONY: all deps build test demo clean asan fuzz

all: build

deps:
	@./scripts/install-deps $(PACKAGES)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo $(BUILD) $(SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
