#!/usr/bin/env bash
# The type stub as a user's type checker meets it: builds a wheel of the module, installs it into
# a fresh venv beside a pinned mypy (requirements-typing.txt), and runs `mypy --strict` on
# tests/typing/check_stub.py, which must pass, and on tests/typing/check_stub_refusals.py, which
# must give exactly one error on each line marked "# E:". Run by tools/test.sh after setup.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
work="$root/build-typing"
rm -rf "$work/wheel" "$work/venv"
mkdir -p "$work"

# The build reuses setup.sh's build folder (pyproject.toml's build-dir), so this is mostly a pack.
jobs=${JOBS:-$(nproc)}
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" .venv/bin/python -m pip wheel -q --disable-pip-version-check \
    --no-build-isolation --no-deps --config-settings=cmake.define.ORBIQUANT_LTO_JOBS="$jobs" -w "$work/wheel" .
wheel=("$work"/wheel/orbiquant_core-*.whl)
.venv/bin/python - "${wheel[0]}" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert "_orbiquant_core-stubs/__init__.pyi" in names, names
PY

"${PYTHON:-python3.11}" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-typing.txt "${wheel[0]}"

# From a folder outside the checkout, so that only the installed distribution can be found.
cd "$work"
unset MYPYPATH
mypy=("$work/venv/bin/python" -m mypy --strict --no-incremental --python-executable "$work/venv/bin/python")
"${mypy[@]}" "$root/tests/typing/check_stub.py"
set +e
"${mypy[@]}" "$root/tests/typing/check_stub_refusals.py" > "$work/refusals.txt"
code=$?
set -e
expected=$(grep -n '# E:' "$root/tests/typing/check_stub_refusals.py" | cut -d: -f1 | sort -n | tr '\n' ' ')
found=$(sed -n 's/^[^:]*check_stub_refusals\.py:\([0-9]*\): error:.*/\1/p' "$work/refusals.txt" | sort -n | tr '\n' ' ')
if [ "$code" -ne 1 ] || [ "$expected" != "$found" ]; then
    cat "$work/refusals.txt"
    echo "stub check: mypy errors on lines [$found], expected exactly on [$expected]" >&2
    exit 1
fi
# The typed script also runs against the installed module.
"$work/venv/bin/python" "$root/tests/typing/check_stub.py"
echo "stub check: mypy --strict finds the installed stub; $(echo $expected | wc -w) refusals as marked"
