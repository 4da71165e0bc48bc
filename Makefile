# Two entry points for a fresh machine: `make run` and `make test`.
BUILD   ?= build/debug
ASAN    ?= build/asan
# The tree `make run` uses: optimised, assertions kept, no sanitizers.
RELEASE ?= build/release
# The tree of the benchmarks: optimised as RELEASE, with the test hooks
# the benchmarks drive.
BENCH   ?= build/bench
# The programs the demo runs (tools/kova-demo, tools/kovanode; qxrelay
# makes qxctl).
DEMO_TARGETS = cxihost brix cxiadm brixd segtool msgtool qxrelay mount.brix brixadm
JOBS    ?= $(shell nproc)
# Test programs of several sources and the libraries compiled in unity
# batches (CMakeLists.txt); passed to every tree, with the batching rules,
# so that a clash between two sources breaks everyone's build, not only a
# fresh clone's.
UNITY   ?= ON
UNITY_FLAGS = -DKOVA_UNITY=$(UNITY) -DKOVA_UNITY_LIBRARIES=$(UNITY) -DKOVA_UNITY_MIN_SOURCES=2 \
  -DKOVA_UNITY_BATCH=8 -DKOVA_UNITY_LIBRARY_BATCH=8
# DEBUG_LEVEL: the debug information of the debug tree's libraries and
# programs (KOVA_DEBUG_LEVEL; test programs' sources have line tables
# only either way).  2, full, to debug a daemon or a tool; .ci/run builds
# with 1, line tables: what a failing run's reports and backtraces need,
# for about a tenth less CPU time in a cold build.
DEBUG_LEVEL ?= 2
export CCACHE_DIR ?= /var/cache/kova-ccache
# Paths below the tree are hashed relative to it, so that clones and work
# trees in other folders share one compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
CTEST_BASE = ctest --output-on-failure --no-tests=error
CTEST   = $(CTEST_BASE) -j $(JOBS)
# Whole-system tests spend most of their time waiting for nodes and states:
# on a machine with few cores they still run at least eight at a time (on
# 2 cores, side by side: 4 at a time 686 s, 8 361 s, 16 381 s).
E2E_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? n : 8 )))

.PHONY: run test check check-standins check-sizes check-asan check-unit check-release-unit check-e2e check-release test-one test-scale leader-freeze-stress stress crash-stress load-stress deps build build-asan release-tree build-release build-release-all bench clean

deps:
	@tools/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_UBSAN=ON -DKOVA_TEST_HOOKS=ON \
	  -DKOVA_DEBUG_LEVEL=$(DEBUG_LEVEL) $(UNITY_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Address checks only: every test of this tree also runs in build/debug
# under UBSan, and the undefined-behaviour checks cost this tree about a
# quarter of its compile time (CPU 474-506 s with them, 356-359 without).
build-asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_ASAN=ON -DKOVA_UBSAN=OFF -DKOVA_TEST_HOOKS=ON $(UNITY_FLAGS) >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

# Optimised with debug information; NDEBUG is never defined (CMakeLists.txt).
# Every other option at its default: no test hooks, no sanitizers.
release-tree: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TEST_HOOKS=OFF >/dev/null
build-release: release-tree
	@cmake --build $(RELEASE) -j $(JOBS) --target $(DEMO_TARGETS)
# The same tree whole: every target a tree without test hooks has, among
# them the whole-system tests that need no hook (check-release).
build-release-all: release-tree
	@cmake --build $(RELEASE) -j $(JOBS)

# The hot paths against their floors, one table (tools/bench).
bench: deps
	@cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TEST_HOOKS=ON >/dev/null
	@cmake --build $(BENCH) -j $(JOBS) --target llcomm_bench mailbox_bench disk_bench bufcache_bench blockmap_bench alloc_bench ialloc_bench bufwrite_bench flushfile_bench fetch_bench data_bench mnread_bench san_bench multimount_bench nodefail_bench lookup_bench listing_bench create_bench namespace_bench replay_bench placement_bench restripe_bench pit_bench fsck_bench pfsck_bench defrag_bench qxmigrate_bench acl_bench quota_bench quotanodes_bench dmread_bench dminvis_bench snapshot_bench pmonhist_bench workload_bench fuse_passthrough_ll
	@tools/bench $(BENCH)

run: build-release
	@tools/kova-demo $(RELEASE)

test: build build-asan build-release-all
	@$(MAKE) --no-print-directory check

# Every test of the two test trees and the unit tests of the optimised
# one, the quick ones first: a failing unit test stops the run before the
# whole-system tests start.  First the table of stand-ins, the layers of
# the includes and the sizes of files and functions (tools/code-sizes) are
# checked against the tree.
check:
	@$(MAKE) --no-print-directory check-standins
	@tools/check-library-layers --includes
	@$(MAKE) --no-print-directory check-sizes
	@$(MAKE) --no-print-directory check-asan
	@$(MAKE) --no-print-directory check-unit
	@$(MAKE) --no-print-directory check-release-unit
	@$(MAKE) --no-print-directory check-e2e

check-standins:
	@tools/check-standins
# No product file over 1,500 lines, no function over 300, but those
# tools/code-sizes.exceptions names (a list that only shrinks).
check-sizes:
	@tools/code-sizes
check-asan:
	@echo "== unit tests (ASan)"; cd $(ASAN) && $(CTEST) -L unit
# UNIT_LABELS: the labels check-unit and check-release-unit run (.ci/run
# times each on its own).
UNIT_LABELS ?= unit|daemon
# The daemon-label tests mostly wait for their threads too, and run as
# many at a time as the whole-system ones (on 2 cores 78-97 s two at a
# time, 52-59 s four, 47 s eight); the other unit tests keep the CPU busy
# (26-28 s two or four at a time).
UNIT_CTEST = $(CTEST_BASE) -j $(if $(findstring daemon,$(UNIT_LABELS)),$(E2E_JOBS),$(JOBS)) -L '$(UNIT_LABELS)'
check-unit:
	@echo "== $(subst |, and ,$(UNIT_LABELS)) tests"; cd $(BUILD) && $(UNIT_CTEST)
# The same tests in the optimised tree (build-release-all builds them),
# where those that need a test hook skip: what only the optimisation
# shows, a value left uninitialised or an order of evaluation, shows here.
check-release-unit:
	@echo "== $(subst |, and ,$(UNIT_LABELS)) tests (optimised tree)"; cd $(RELEASE) && $(UNIT_CTEST)
check-e2e:
	@echo "== whole-system tests"; cd $(BUILD) && $(CTEST_BASE) -j $(E2E_JOBS) -L e2e
# The whole-system tests that need no test hook, in the optimised tree
# that users run (build-release-all builds them).
check-release:
	@echo "== whole-system tests (optimised tree)"; cd $(RELEASE) && $(CTEST_BASE) -j $(E2E_JOBS) -L e2e

# One test, or the tests whose names match T (a CTest regular expression):
#   make test-one T=SynchTest.ConditionWakeCodes
test-one: build
	@test -n "$(T)" || { echo "usage: make test-one T=Suite.Test" >&2; exit 2; }
	@cd $(BUILD) && $(CTEST) -R '$(T)'

# Membership at scale (not part of `make test`): 32 nodes by default,
#   make test-scale KOVA_SCALE_NODES=64
test-scale: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -L scale -V

# The frozen-leader sequence of tests/leaderfreeze_e2e_test.C 50 times
# (ROUNDS) on one cluster of five nodes (not part of `make test`, which runs
# it twice): prints every ballot's leader actions and fails when two
# ballots' actions overlap in time.  About 40 seconds a round.
ROUNDS ?= 50
leader-freeze-stress: build
	@cd $(BUILD)/tests && KOVA_FREEZE_ROUNDS=$(ROUNDS) \
	  ./leaderfreeze_e2e_test --gtest_filter=LeaderFreezeTest.AResumedLeaderNeverActsBesideItsSuccessor

# Tests that fail now and then (not part of `make test`): the tests whose
# names match T, run N times under `stress-ng --cpu LOAD`, optionally pinned
# to CPUS with the load, LANES runs at a time; prints how many runs passed
# and failed, and which tests failed.  TREE: the built tree.
#   make stress T=SynchTest.ContendedAcquire N=500 LOAD=8 CPUS=0,1
#   make stress T=BrixdSignalsTest N=100 LOAD=2 CPUS=0,1 LANES=4
N     ?= 100
LOAD  ?= 8
LANES ?= 1
TREE  ?= $(BUILD)
stress: deps
	@test -n "$(T)" || { echo "usage: make stress T=<ctest regex> [N=100] [LOAD=8] [CPUS=0,1] [LANES=1] [TREE=build/asan]" >&2; exit 2; }
	@tools/stress-test $(TREE) '$(T)' $(N) $(LOAD) '$(CPUS)' $(LANES)

# The kill -9 crash test run long (not part of `make test`): N kills of
# brixd (500 unless N is given) at random moments under the four
# workloads of tests/crash_e2e_test.C, on one file system of two disks of
# DISK_MB MiB, the daemon started again each time; prints what it found
# as it goes and at the end (file systems lost, acknowledged records
# missing, unremovable entries, the emptied file system's used figure
# against a fresh one's) and keeps the whole output and each failing
# cycle's logs and disk images in KEEP.  TREE: a configured tree with the
# test hooks (build/debug; build/bench, which `make bench` configures,
# runs the optimised daemon).
#   make crash-stress N=500 SEED=7
#   make crash-stress N=200 TREE=build/bench
CRASH_N  = $(if $(filter command line environment,$(origin N)),$(N),500)
DISK_MB ?= 1024
ifeq ($(origin SEED),undefined)
SEED    := $(shell date +%s)
endif
ifeq ($(origin KEEP),undefined)
KEEP    := $(abspath $(TREE))/crash-stress/$(shell date +%Y%m%d-%H%M%S)
endif
crash-stress: deps
	@test -f $(TREE)/CMakeCache.txt || $(MAKE) --no-print-directory build
	@cmake --build $(TREE) -j $(JOBS) --target crash_e2e_test
	@mkdir -p $(KEEP) && echo "crash-stress: $(CRASH_N) kills, seed $(SEED), output in $(KEEP)/output.log"
	@{ KOVA_CRASH_CYCLES=$(CRASH_N) KOVA_CRASH_SEED=$(SEED) KOVA_CRASH_DISK_MB=$(DISK_MB) KOVA_CRASH_KEEP=$(KEEP) \
	  $(TREE)/tests/crash_e2e_test --gtest_also_run_disabled_tests \
	  --gtest_filter='CrashTest.KillsOfTheDaemonLoseNothingAcknowledgedAndLeaveNoSpaceOwnedByNoFile' 2>&1; echo "exit $$?" >$(KEEP)/rc; } | \
	  tee $(KEEP)/output.log | grep --line-buffered '^crash:'
	@test "$$(cat $(KEEP)/rc)" = "exit 0"

# Eight processes mixing create, writes at random offsets, truncate,
# rename, link, unlink, mkdir, rmdir and fsync on fs1 of one node for
# MINUTES minutes (10 unless given; tests/loadmix_e2e_test.C), then an
# unmount, a mount and rm -rf of every directory; fails on any daemon
# assertion, any error the processes' races or a full file system do not
# explain, and anything rm -rf leaves.  The daemon's output of a failing
# run goes to KEEP (default TREE/load-stress/DATE/).
#   make load-stress MINUTES=30 SEED=7
#   make load-stress TREE=build/bench
MINUTES ?= 10
LOAD_KEEP = $(if $(filter command line environment,$(origin KEEP)),$(KEEP),$(abspath $(TREE))/load-stress/$(shell date +%Y%m%d-%H%M%S))
load-stress: deps
	@test -f $(TREE)/CMakeCache.txt || $(MAKE) --no-print-directory build
	@cmake --build $(TREE) -j $(JOBS) --target loadmix_e2e_test
	@echo "load-stress: $(MINUTES) minutes, seed $(SEED), evidence of a failing run in $(LOAD_KEEP)"
	@KOVA_LOADMIX_SECONDS=$$(( $(MINUTES) * 60 )) KOVA_LOADMIX_SEED=$(SEED) KOVA_LOADMIX_DISK_MB=$(DISK_MB) \
	  KOVA_LOADMIX_KEEP=$(LOAD_KEEP) $(TREE)/tests/loadmix_e2e_test \
	  --gtest_filter='LoadMixTest.EightProcessesMixingNamespaceAndDataOperations'

clean:
	rm -rf build
