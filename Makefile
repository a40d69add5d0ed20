# The front door: make demo, make test. Everything else is CMake presets.
PRESET ?= dev
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo bench fuzz clean lib

all: build

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

lib:
	cmake --preset lib
	cmake --build --preset lib -j $(JOBS)

demo:
	@if [ -f examples/plugin-host/CMakeLists.txt ]; then \
	  cmake --preset release && cmake --build --preset release -j $(JOBS) --target plugin-host demo-plugins && \
	  cmake --build --preset release --target run-demo; \
	else echo "the demo is not there yet"; exit 1; fi

# make fuzz FUZZ_SECONDS=60 runs every fuzz target for that long.
FUZZ_SECONDS ?= 60
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_descriptor fuzz_path_list fuzz_dependencies fuzz_stem vemi_fixtures
	tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
