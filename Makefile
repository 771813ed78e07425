# Set-up and everyday commands. `make run` builds the interpreter and runs the
# tour; `make test` builds everything and runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 600

.PHONY: all tools build run test test-sanitize bench fuzz clean

all: build

# Build tools: installed with apt-get when running as root, otherwise named.
tools:
	@missing=""; \
	command -v cmake   >/dev/null 2>&1 || missing="$$missing cmake"; \
	command -v g++     >/dev/null 2>&1 || missing="$$missing g++"; \
	command -v bison   >/dev/null 2>&1 || missing="$$missing bison"; \
	command -v python3 >/dev/null 2>&1 || missing="$$missing python3"; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing build tools:$$missing"; \
	    echo "Install them with: sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	fi

build: tools
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/zot examples/tour.zot

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: tools
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZOT_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

BENCHES = $(basename $(notdir $(wildcard bench/*_bench.cpp)))

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target $(BENCHES)
	bash bench/run.sh $(BUILD)
	bash bench/run_text.sh $(BUILD)
	sh bench/run_print.sh $(BUILD)/zot
	@for b in $(BENCHES); do echo "== $$b"; ./$(BUILD)/$$b || exit 1; done

# Fuzz targets (clang, libFuzzer, sanitizers) run for FUZZ_SECONDS each, in
# parallel; findings land in build-fuzz/findings (tests/fuzz/run.sh).
fuzz: tools
	bash tests/fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
