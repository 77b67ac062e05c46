# Thin wrapper around CMake. `make demo` and `make test` work on a fresh machine.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build test bench demo fuzz test-sanitize clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen dbus-run-session -- ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

demo: build
	@bash scripts/demo.sh

# Fuzz the message decoder for FUZZ_SECONDS with clang, ASan and UBSan in build-fuzz/.
fuzz: deps
	@bash scripts/fuzz-smoke.sh $(CURDIR)/build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
