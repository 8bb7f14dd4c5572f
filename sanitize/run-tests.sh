#!/usr/bin/env bash
# Builds vesk with AddressSanitizer and UndefinedBehaviorSanitizer into a fresh
# virtual environment and runs the whole test suite against it. Any finding,
# a leak of the module's own allocations included, fails the run.
#
#     bash sanitize/run-tests.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'env -u LD_PRELOAD rm -rf "$work"' EXIT  # the sanitizer's runtime is preloaded by then
venv=$work/venv
python3 -m venv "$venv"
source "$venv/bin/activate"
pip install --quiet --upgrade pip
pip install --quiet ".[test]" -C cmake.define.VESK_SANITIZE=ON -C install.strip=false \
    -C cmake.build-type=RelWithDebInfo

# The log of the run, for telling a failure of the sanitizer's own from a finding.
log=$work/pytest.log

# The interpreter is not built with the sanitizers, so their runtime must come
# first, with the C++ runtime beside it so that ASan can intercept the C++
# exceptions of other extensions (matplotlib's); Python's own allocator is
# switched off so that ASan sees every block.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
# The readers handle a failed allocation themselves, so malloc may return null.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0
export LSAN_OPTIONS="suppressions=$root/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# No BLAS threads: fewer threads for LeakSanitizer to stop at every exit (below).
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
status=0
python -m pytest "$@" 2>&1 | env -u LD_PRELOAD tee "$log" || status=${PIPESTATUS[0]}
# LeakSanitizer's own tracer has been seen to crash now and then at a process's
# exit ("Tracer caught signal 11"), in the test process after every test had
# passed and in the child interpreters that tests start: a failure of the tool,
# not a finding. Only then are the failed tests run once more (all of them when
# none failed); a leak it does find is reported otherwise and fails the run.
if [ "$status" -ne 0 ] && env -u LD_PRELOAD grep -q "LeakSanitizer has encountered a fatal error" "$log"; then
  echo "=== LeakSanitizer itself failed; running the failed tests once more"
  status=0
  python -m pytest --last-failed "$@" || status=$?
fi
exit "$status"
