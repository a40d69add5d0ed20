# The front door: make demo, make test. Everything else is CMake presets.
PRESET ?= dev
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-windows demo bench bench-update bench-builds fuzz format-check tidy clean lib package docs

all: build

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# make test-windows: the cross build for Windows (MinGW-w64) and its tests
# under Wine, with one wine server kept for the run and its prefix under build/.
# A test that fails runs once more (the windows test preset): Wine now and
# then fails to start a process, which then exits at once with no output.
WINE_PREFIX := $(CURDIR)/build/windows/wineprefix
test-windows:
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	mkdir -p $(WINE_PREFIX)
	WINEPREFIX=$(WINE_PREFIX) wineserver -p 300 2>/dev/null || true # or one runs already
	WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
	WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all ctest --preset windows -j $(JOBS); \
	  status=$$?; WINEPREFIX=$(WINE_PREFIX) wineserver -k || true; exit $$status

lib:
	cmake --preset lib
	cmake --build --preset lib -j $(JOBS)

# make docs: the HTML reference of the public headers (Doxygen, warnings as
# errors) in build/lib/docs/html.
docs:
	cmake --preset lib
	cmake --build --preset lib --target docs

# make package: build/package/packages/ gets libvemi1, libvemi-dev and vemi
# (.deb, native host profile, installed under /usr) and a tarball of all three.
package:
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cd build/package && cpack

demo:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target plugin-host demo-plugins
	cmake --build --preset release --target run-demo

# make bench: every benchmark in bench/ on the release build, the median of
# BENCH_REPETITIONS runs of each; the results, the table of figures and
# ratios (results.md) and, with gnuplot, the plot go to BENCH_OUT under build/.
# It installs nothing: it needs Google Benchmark (libbenchmark-dev), python3,
# and gnuplot for the plot. make bench-update runs them and brings
# BENCHMARKS.md and its plot (bench/benchmarks.png) up to date.
BENCH_REPETITIONS ?= 10
BENCH_MIN_TIME    ?= 0.05
BENCH_OUT         ?= build/release/bench-results
bench:
	cmake --preset release -DVEMI_BUILD_BENCHMARKS=ON
	cmake --build --preset release -j $(JOBS) --target vemi_benchmarks
	@mkdir -p $(BENCH_OUT) && rm -f $(BENCH_OUT)/*.json
	@for b in build/release/bench/*_bench; do \
	  name=$$(basename $$b); echo "== $$name"; \
	  $$b --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_min_time=$(BENCH_MIN_TIME) \
	    --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
	    --benchmark_out=$(BENCH_OUT)/$$name.json --benchmark_out_format=json \
	    > $(BENCH_OUT)/$$name.txt 2>&1 || { cat $(BENCH_OUT)/$$name.txt; exit 1; }; \
	done
	python3 bench/report.py $(BENCH_OUT) --plot $(BENCH_OUT)/benchmarks.png \
	  --markdown $(BENCH_OUT)/results.md

bench-update: bench
	python3 bench/report.py $(BENCH_OUT) --plot bench/benchmarks.png --update BENCHMARKS.md

# make bench-builds: the paired benchmarks (each call beside the host's raw
# calls in the same run) of the default, thread-safe build (release) and of
# the single-threaded one (release-single), one after the other.
bench-builds:
	@for p in release release-single; do \
	  cmake --preset $$p -DVEMI_BUILD_BENCHMARKS=ON >/dev/null && \
	  cmake --build --preset $$p -j $(JOBS) --target paired_bench >/dev/null || exit 1; \
	done
	@for p in release release-single; do \
	  echo "== $$p"; \
	  build/$$p/bench/paired_bench --benchmark_repetitions=$(BENCH_REPETITIONS) \
	    --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_report_aggregates_only=true \
	    | grep -E '_median' || exit 1; \
	done

# make fuzz FUZZ_SECONDS=60 runs every fuzz target (the list is in
# tests/fuzz/CMakeLists.txt) for that long.
FUZZ_SECONDS ?= 60
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target vemi_fuzz_targets vemi_fixtures
	tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# make format-check: every C and C++ file against .clang-format (clang-format);
# make tidy: clang-tidy with .clang-tidy over src/ and tools/ (clang-tidy; it
# configures the clang preset for its compile commands).
format-check:
	.ci/format-check

tidy:
	JOBS=$(JOBS) .ci/tidy

clean:
	rm -rf build
