# Thin wrapper around CMake. `make demo` and `make test` work on a fresh machine.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 600
# `make install`: into PREFIX (bin/, share/applications, share/icons,
# share/systemd/user); DESTDIR for staging.
PREFIX    ?= $(HOME)/.local
# `make test` ends with the sanitizer run; SANITIZE=0 leaves it out.
SANITIZE  ?= 1
SAN_BUILD ?= build-asan

.PHONY: all deps configure build test bench demo fuzz test-sanitize install clean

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
ifneq ($(SANITIZE),0)
	@$(MAKE) --no-print-directory test-sanitize
endif

# The unit and integration tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in $(SAN_BUILD)/ (no benchmarks, no fuzz smoke,
# no storm). Leak checks are on; tests/reliability/lsan.supp lists the only
# leaks let through (in system libraries, not ours). Warnings stay warnings
# here: GCC 12 reports false maybe-uninitialized in <regex> and <functional>
# under -fsanitize; the normal build keeps -Werror.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          LSAN_OPTIONS=suppressions=$(CURDIR)/tests/reliability/lsan.supp:print_suppressions=0 \
          QT_QPA_PLATFORM=offscreen
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDRELAY_SANITIZE=ON -DORDRELAY_BENCH=OFF -DORDRELAY_WERROR=OFF $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) dbus-run-session -- ctest --output-on-failure -j $(JOBS) -LE 'fuzz|storm'

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

demo: build
	@bash scripts/demo.sh

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Fuzz the message decoder for FUZZ_SECONDS with clang, ASan and UBSan in build-fuzz/,
# with inputs up to 1 MiB (the short run in `make test` keeps to 4 KiB).
fuzz: deps
	@bash scripts/fuzz-smoke.sh $(CURDIR)/build-fuzz $(FUZZ_SECONDS) -max_len=1048576

clean:
	rm -rf $(BUILD)
