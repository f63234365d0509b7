#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer), then the Python tests against the installed module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
export PATH="$root/.venv/bin:$PATH"
jobs=$(nproc)

cmake -S . -B build-tests -G Ninja -DORBIQUANT_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-tests -j "$jobs"
ctest --test-dir build-tests --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DORBIQUANT_BUILD_TESTS=ON -DORBIQUANT_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

python -m pytest -q tests
