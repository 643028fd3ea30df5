# Set-up, build and tests in one place. `make test` is what CI runs.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE ?= cmake

.PHONY: all deps build run soak test test-main test-asan test-tsan bench fuzz clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# Without ARGS: a demonstration (a generated 20 s FLAC stream served on
# 127.0.0.1 and played by the client on the default ALSA device, or with
# --player null when there is none). With ARGS: the client with those
# options, e.g. make run ARGS="tcp://192.0.2.10:1704 --logfilter *:debug".
run: build
	@if [ -n "$(ARGS)" ]; then $(BUILD)/app/morvane-client $(ARGS); \
	else $(BUILD)/tests/morvane-demo-server $(BUILD)/app/morvane-client; fi

# The long tier (not part of make test): ten minutes of restarts and codec
# changes, checking memory, descriptors and cover files.
soak: build
	cd $(BUILD) && MORVANE_SOAK=1 ctest --output-on-failure -R SoakE2E --timeout 900

test: deps test-main test-asan test-tsan

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(CMAKE) -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=address -DMORVANE_TESTS=unit -DMORVANE_BENCH=OFF
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L 'unit|threads'

# Concurrency tests under ThreadSanitizer.
test-tsan: deps
	$(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=thread -DMORVANE_TESTS=threads -DMORVANE_BENCH=OFF
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L threads --no-tests=ignore

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

# Each libFuzzer target for FUZZ_SECONDS seconds (not part of make test).
# clang 16 with ASan and UBSan; only the fuzzers and the libraries they use
# are built. Seeds in fuzz/corpus/<target> and, made from real encoded
# streams by make_seeds, in $(FUZZ_BUILD)/seeds/<target>; a dictionary in
# fuzz/<target>.dict and extra libFuzzer options in fuzz/<target>.options
# when present. What the run finds goes to $(FUZZ_BUILD)/corpus/<target>.
FUZZ_CXX ?= clang++-16
FUZZ_CC ?= clang-16
fuzz: deps
	$(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DMORVANE_FUZZ=ON -DMORVANE_SANITIZE=address -DMORVANE_TESTS=threads -DMORVANE_BENCH=OFF
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target morvane_fuzzers
	ASAN_OPTIONS=detect_leaks=0 $(FUZZ_BUILD)/fuzz/make_seeds $(FUZZ_BUILD)/seeds
	@for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  name=$$(basename $$f); echo "== $$name ($(FUZZ_SECONDS) s)"; mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  seeds=""; for d in fuzz/corpus/$$name $(FUZZ_BUILD)/seeds/$$name; do if [ -d $$d ]; then seeds="$$seeds $$d"; fi; done; \
	  extra=""; if [ -f fuzz/$$name.dict ]; then extra="-dict=fuzz/$$name.dict"; fi; \
	  if [ -f fuzz/$$name.options ]; then extra="$$extra $$(cat fuzz/$$name.options)"; fi; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 $$extra \
	    $(FUZZ_BUILD)/corpus/$$name $$seeds || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
