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

# Fuzz targets of the file readers, each for a bounded time (FUZZ_SECONDS), seeded from
# tests/fuzz/<target>/ when that folder exists.
if compgen -G "src/*/*_fuzz.cpp" >/dev/null; then
    cmake -S . -B build-fuzz -G Ninja -DORBIQUANT_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build-fuzz -j "$jobs"
    for source in src/*/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        target="build-fuzz/$name"
        corpus="build-fuzz/corpus/$name"
        mkdir -p "$corpus"
        seeds=()
        [ -d "tests/fuzz/$name" ] && seeds=("tests/fuzz/$name")
        echo "fuzzing $name for ${FUZZ_SECONDS:-20} s"
        "$target" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
            "$corpus" "${seeds[@]}" 2>"build-fuzz/$name.log" || { tail -n 40 "build-fuzz/$name.log"; exit 1; }
    done
fi

python -m pytest -q tests
