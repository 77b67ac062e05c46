#!/usr/bin/env bash
# Builds a fuzz target with clang (ASan + UBSan) in BUILD_DIR and runs it for
# SECONDS (default 20) from its seed corpus: FUZZ_TARGET names it (default
# decoder_fuzz; gateway_parsers_fuzz reads fuzz/corpus/gateway). New inputs go to
# BUILD_DIR/corpus, never into the source tree. Exit status is the fuzzer's.
#   scripts/fuzz-smoke.sh BUILD_DIR [SECONDS] [extra libFuzzer options...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: fuzz-smoke.sh BUILD_DIR [SECONDS] [options...]}"
seconds="${2:-20}"
shift $(( $# >= 2 ? 2 : 1 ))

mkdir -p "$build"
log="$build/fuzz-build.log"
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDRELAY_FUZZ=ON >"$log" 2>&1 || { cat "$log"; exit 1; }
fi
target="${FUZZ_TARGET:-decoder_fuzz}"
seeds="$root/fuzz/corpus/${target%%_*}"
cmake --build "$build" --target "$target" -j "$(nproc)" >"$log" 2>&1 || { cat "$log"; exit 1; }

mkdir -p "$build/corpus" "$build/artifacts"
exec "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$@" \
    "$build/corpus" "$seeds"
