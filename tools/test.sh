#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer), the fuzz targets of the file readers for a bounded time, the
# Python tests against the installed module, mypy on the stub of the module installed from a
# wheel, the Python tests again against the sanitizer build of the module, the C++ tests and the
# Python thread tests under ThreadSanitizer, and the Python tests once more under the oldest
# NumPy that pyproject.toml admits.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
export PATH="$root/.venv/bin:$PATH"
jobs=${JOBS:-$(nproc)}
# What a slow or failing run is to be read against.
echo "test machine: $(nproc) CPUs for this process, 1-minute load $(cut -d' ' -f1 /proc/loadavg)," \
    "$(grep -m1 -c ' avx512f' /proc/cpuinfo >/dev/null && echo AVX-512 || (grep -q ' avx2' /proc/cpuinfo && echo AVX2 || echo no AVX2))"

cmake -S . -B build-tests -G Ninja -DORBIQUANT_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-tests -j "$jobs"
ctest --test-dir build-tests --output-on-failure -j "$jobs"

# One sanitizer build for the C++ tests and for a module the Python suite runs against below.
cmake -S . -B build-sanitize -G Ninja -DORBIQUANT_BUILD_TESTS=ON -DORBIQUANT_SANITIZE=ON \
    -DORBIQUANT_BUILD_PYTHON=ON -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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

# The stub as type checkers find it: mypy --strict on a typed script, the module installed from a
# wheel into a fresh venv (a few tens of seconds; bounded all the same).
timeout 300 bash tools/check_stub.sh

# The Python suite against the sanitizer build of the module: the binding code and the lock
# handling checked too. The uninstrumented interpreter needs the sanitizer runtime loaded first,
# and the C++ runtime with it, or the runtime's interception of C++ throws aborts; the
# interpreter's own allocations are not leak-checked.
sanitizer_preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$sanitizer_preload" PYTHONPATH="$root/build-sanitize" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    python -m pytest -q -p no:cacheprovider tests

# ThreadSanitizer: every C++ test, then the Python tests marked `threads` against a module built
# with it (preloaded as for AddressSanitizer above). The first report ends the process; reports of
# other libraries that are not races are suppressed in tools/tsan.supp, each with its reason. A
# child forked from a process with threads may start threads of its own (TSan's default would
# end it there). RelWithDebInfo: the module unstripped, so that reports name its frames.
cmake -S . -B build-tsan -G Ninja -DORBIQUANT_BUILD_TESTS=ON -DORBIQUANT_TSAN=ON \
    -DORBIQUANT_BUILD_PYTHON=ON -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs"
tsan_options="halt_on_error=1:die_after_fork=0:suppressions=$root/tools/tsan.supp"
TSAN_OPTIONS="$tsan_options" ctest --test-dir build-tsan --output-on-failure -j "$jobs"
tsan_preload="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$tsan_preload" PYTHONPATH="$root/build-tsan" TSAN_OPTIONS="$tsan_options" \
    python -m pytest -q -p no:cacheprovider -m threads tests

# The Python suite against the oldest NumPy that pyproject.toml admits, in a venv of its own
# (the same module binary: it links no NumPy).
numpy_floor=$(sed -n 's/.*"numpy>=\([0-9.]*\)".*/\1/p' pyproject.toml)
[ -x .venv-numpy-floor/bin/python ] || "${PYTHON:-python3.11}" -m venv .venv-numpy-floor
.venv-numpy-floor/bin/python -m pip install -q --disable-pip-version-check "numpy==$numpy_floor" \
    -r requirements-numpy-floor.txt
mkdir -p build-numpy-floor
cp "$(python -c 'import _orbiquant_core; print(_orbiquant_core.__file__)')" build-numpy-floor/
PYTHONPATH="$root/build-numpy-floor" .venv-numpy-floor/bin/python -c \
    "import numpy; assert numpy.__version__ == '$numpy_floor', numpy.__version__"
PYTHONPATH="$root/build-numpy-floor" .venv-numpy-floor/bin/python -m pytest -q -p no:cacheprovider tests
