# Set-up and everyday commands. `make run` builds the interpreter and runs the
# tour; `make test` builds everything and runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 600
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all tools build run test test-sanitize bench fuzz install clean

all: build

# Build tools: installed with apt-get when running as root, otherwise named.
# libedit (the session's line editor) is optional: without it, and without
# root, the build goes on with the line it would take named.
tools:
	@missing=""; optional=""; \
	command -v cmake   >/dev/null 2>&1 || missing="$$missing cmake"; \
	command -v g++     >/dev/null 2>&1 || missing="$$missing g++"; \
	command -v bison   >/dev/null 2>&1 || missing="$$missing bison"; \
	command -v python3 >/dev/null 2>&1 || missing="$$missing python3"; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	[ -f /usr/include/histedit.h ] || optional=" libedit-dev"; \
	if [ -n "$$missing$$optional" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing$$optional"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing$$optional >/dev/null || exit 1; \
	  elif [ -n "$$missing" ]; then \
	    echo "Missing build tools:$$missing$$optional"; \
	    echo "Install them with: sudo apt-get install$$missing$$optional"; \
	    exit 1; \
	  else \
	    echo "Building without the line editor; for it: sudo apt-get install$$optional"; \
	  fi; \
	fi

build: tools
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The interpreter, its manual page, the guide and reference, the examples
# and the extension kit (headers under include/zot, a CMake package and a
# pkg-config file) into $(DESTDIR)$(PREFIX).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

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
	bash bench/run_pattern.sh $(BUILD)
	bash bench/run_try.sh $(BUILD)/zot
	sh bench/run_containers.sh $(BUILD)/zot
	@for b in $(BENCHES); do echo "== $$b"; ./$(BUILD)/$$b || exit 1; done

# Fuzz targets (clang, libFuzzer, sanitizers) run for FUZZ_SECONDS each, in
# parallel; findings land in build-fuzz/findings (tests/fuzz/run.sh).
fuzz: tools
	bash tests/fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
