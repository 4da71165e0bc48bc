# Two entry points for a fresh machine: `make run` and `make test`.
BUILD   ?= build/debug
ASAN    ?= build/asan
JOBS    ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/kova-ccache

.PHONY: run test deps build build-asan clean

deps:
	@tools/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_UBSAN=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_ASAN=ON -DKOVA_UBSAN=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

run: build
	@tools/kova-demo $(BUILD)

test: build build-asan
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS) -L unit
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
