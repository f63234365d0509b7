#!/usr/bin/env bash
# Installs everything the build and the tests need, then builds and installs the module
# into ./.venv. Safe to run again: each step is skipped or cheap when already done.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# g++ and GoogleTest for the build and the C++ tests; clang with its sanitizer and fuzzer
# runtimes for the fuzz targets of the file readers.
if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v g++ >/dev/null || ! command -v clang++-14 >/dev/null \
    || [ ! -d /usr/lib/llvm-14/lib/clang ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq g++ libgtest-dev clang-14 libclang-rt-14-dev >/dev/null
fi

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# JOBS bounds the compiler jobs and the link-time optimiser's alike (default: one per core).
jobs=${JOBS:-$(nproc)}
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" .venv/bin/python -m pip install -q --disable-pip-version-check \
    --no-build-isolation --config-settings=cmake.define.ORBIQUANT_LTO_JOBS="$jobs" .
