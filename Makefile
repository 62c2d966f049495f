BUILD ?= build
JOBS ?= $(shell nproc)
# CI sets WERROR=ON so that any compiler warning fails the build.
WERROR ?= OFF

# `make install` puts the stripped program in $(PREFIX)/bin (DESTDIR honoured); `make deb` builds
# $(BUILD)/korvid_<version>_<arch>.deb.
PREFIX ?= /usr/local

# The fuzz targets build with clang in a directory of their own, then each runs for
# FUZZ_SECONDS, FUZZ_PARALLEL at a time, from libFuzzer's seed FUZZ_SEED (0 draws a new one each
# run; a fixed one has CI repeat the runs made before a change landed). scripts/fuzz-run says more.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 25
FUZZ_SEED ?= 1
FUZZ_PARALLEL ?= 4
FUZZ_CXX ?= clang++-14

.PHONY: all build test test-sanitize demo bench fuzz clean deps check layers format tidy install deb package-check
# The packages must be in place before cmake configures, even under `make -j`; the build and
# the tests run in parallel on their own (ninja, ctest).
.NOTPARALLEL:

all: build

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Includes between the folders of src/korvid/ follow the layers of docs/ARCHITECTURE.md, and
# every catch follows the fail-open rule.
# The C++ files are as clang-format writes them (`make format` rewrites them).
check:
	python3 scripts/check-layers
	python3 scripts/check-catch
	bash scripts/check-format

# The checks' earlier name.
layers: check

format:
	bash scripts/format

# clang-tidy with the checks of .clang-tidy over the sources of src/, from the compile commands
# of $(BUILD) (any finding fails), then shellcheck over the shell scripts.
# The files and headers are chosen by their place in this repository, never by a bare `/src/`,
# which a clone at ~/src/korvid matches everywhere. The tests and benchmarks are left out on
# purpose: they ship to nobody, and what the checks flag there (a benchmark's sink, a fixed seed,
# a case table passed by value) is what a test means to do.
TIDY ?= run-clang-tidy-14
REPO_RE := $(shell printf '%s' '$(CURDIR)' | sed 's/[][\\.*^$$+?(){}|]/\\&/g')
SHELL_SCRIPTS = .ci/run bench/*.sh $(shell grep -l '^\#!.*\bbash' scripts/*)

tidy: deps $(BUILD)/build.ninja
	$(TIDY) -p $(BUILD) -j $(JOBS) -quiet -header-filter='^$(REPO_RE)/src/korvid/' '^$(REPO_RE)/src/'
	shellcheck $(SHELL_SCRIPTS)

test: deps check build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

# Builds the package and checks it as installed from a scratch folder.
package-check: deb
	bash scripts/check-package $(BUILD)

# The unit and end-to-end suites again, every program built with AddressSanitizer (leaks
# included) and UndefinedBehaviorSanitizer, in a build directory of its own. Unoptimised, the
# instrumented build costs what the normal one does (at -O1 half as much again); line tables are
# enough for the stacks of a finding; NDEBUG keeps the code checked the code that ships. The
# environment reaches the korvid processes and git-hook probes the tests start, so their
# findings fail the test too. Reports go to files, shown at the end: a test keeps its child's
# standard error to itself, and a hook's failure is one the test may rightly not see; any report
# fails the run.
SANITIZE_BUILD ?= build-asan
SANITIZE_REPORTS = $(abspath $(SANITIZE_BUILD))/sanitizer-reports
SANITIZE_ENV = \
	ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SANITIZE_REPORTS)/ubsan

# Left out: a test whose interrupt must land within 0.8 s of the start, while the instrumented
# program is still starting (it takes most of that before its handlers are in place).
# The instrumented programs run several times slower, so a test whose steps race real time
# (a key pressed on a terminal, a signal) may fail on its timing alone: a failed test runs once
# more. `make test` has no second run, and a sanitizer's report fails this run whatever the
# test's outcome, since each report is a file.
SANITIZE_SKIP = StateCommand.CtrlCWhileSeedingAndSigtermStopInOrder

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKORVID_SANITIZE=ON -DKORVID_BUILD_BENCH=OFF \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) \
		--repeat until-pass:2 -E '^($(SANITIZE_SKIP))$$'; status=$$?; \
	if ls $(SANITIZE_REPORTS)/* >/dev/null 2>&1; then tail -n +1 $(SANITIZE_REPORTS)/*; exit 1; fi; \
	exit $$status

demo: deps build
	bash scripts/demo $(BUILD)

bench: build
	bash bench/startup.sh $(BUILD)/korvid
	bash bench/post_commit_record.sh $(BUILD)
	bash bench/sync_session_start.sh $(BUILD)/korvid
	$(BUILD)/bench/korvid_bench

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKORVID_FUZZ=ON \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/fuzz-run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_SEED) $(FUZZ_PARALLEL)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
