# Two entry points: `make test` (install what is missing, build, run every test) and `make demo`.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo sanitize clean

all: build

deps:
	@tools/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of their own.
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DZK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

demo: build
	tools/demo $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
