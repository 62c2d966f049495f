BUILD ?= build
JOBS ?= $(shell nproc)
# CI sets WERROR=ON so that any compiler warning fails the build.
WERROR ?= OFF

# `make install` puts the stripped program in $(PREFIX)/bin (DESTDIR honoured); `make deb` builds
# $(BUILD)/korvid_<version>_<arch>.deb.
PREFIX ?= /usr/local

# The fuzz targets build with clang in a directory of their own, each run for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 25
FUZZ_CXX ?= clang++-14

.PHONY: all build test demo bench fuzz clean deps layers format install deb package-check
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
# every catch (...) follows its fail-open rule.
# The C++ files are as clang-format writes them (`make format` rewrites them).
layers:
	python3 scripts/check-layers
	python3 scripts/check-catch
	bash scripts/check-format

format:
	bash scripts/format

test: deps layers build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

# Builds the package and checks it as installed from a scratch folder.
package-check: deb
	bash scripts/check-package $(BUILD)

demo: deps build
	bash scripts/demo $(BUILD)

bench: build
	bash bench/startup.sh $(BUILD)/korvid
	bash bench/post_commit_record.sh $(BUILD)
	bash bench/sync_session_start.sh $(BUILD)/korvid
	$(BUILD)/bench/korvid_bench

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKORVID_FUZZ=ON \
		-DKORVID_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_run

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
