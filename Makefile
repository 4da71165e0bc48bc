# Two entry points for a fresh machine: `make run` and `make test`.
BUILD   ?= build/debug
ASAN    ?= build/asan
JOBS    ?= $(shell nproc)
export CCACHE_DIR ?= /var/cache/kova-ccache
# Paths below the tree are hashed relative to it, so that clones and work
# trees in other folders share one compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
CTEST   = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: run test check check-asan check-unit check-e2e test-one test-scale deps build build-asan clean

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
	@$(MAKE) --no-print-directory check

# Every test of both built trees, the quick ones first: a failing unit test
# stops the run before the whole-system tests start.
check:
	@$(MAKE) --no-print-directory check-asan
	@$(MAKE) --no-print-directory check-unit
	@$(MAKE) --no-print-directory check-e2e

check-asan:
	@echo "== unit tests (ASan)"; cd $(ASAN) && $(CTEST) -L unit
check-unit:
	@echo "== unit and daemon tests"; cd $(BUILD) && $(CTEST) -L 'unit|daemon'
check-e2e:
	@echo "== whole-system tests"; cd $(BUILD) && $(CTEST) -L e2e

# One test, or the tests whose names match T (a CTest regular expression):
#   make test-one T=SynchTest.ConditionWakeCodes
test-one: build
	@test -n "$(T)" || { echo "usage: make test-one T=Suite.Test" >&2; exit 2; }
	@cd $(BUILD) && $(CTEST) -R '$(T)'

# Membership at scale (not part of `make test`): 32 nodes by default,
#   make test-scale KOVA_SCALE_NODES=64
test-scale: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -L scale -V

clean:
	rm -rf build
