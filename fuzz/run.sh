#!/usr/bin/env bash
# Builds the readers' fuzz target with clang (ASan + UBSan + libFuzzer) and runs
# it from the seed corpus for a bounded time. Any finding fails the run.
#
#     bash fuzz/run.sh [seconds]      # default 120
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer -x c++ - -o /dev/null <<<'
  #include <cstdint>
  #include <cstddef>
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' 2>/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -G Ninja -DVESK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" >/dev/null
python3 fuzz/make_corpus.py "$work/corpus"
# Declared record sizes reach 2 GiB. Inputs are at most 64 KiB, so allocations past 64 MiB fail instead, which
# the readers must handle too; that keeps every execution fast.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
"$work/build/fuzz_readers" "$work/corpus" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -malloc_limit_mb=4096 -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/" \
    >"$work/fuzz.log" 2>&1 || status=$?
grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/fuzz.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/fuzz.log"
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$artifact" ] && { echo "input: $artifact"; od -A d -t x1 "$artifact" | head -n 20; }
  done
  exit "$status"
fi
