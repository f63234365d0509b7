#!/usr/bin/env bash
# Fresh machine to a first result: set up, build, install, and run a small example.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
"$root/.venv/bin/python" "$root/examples/silicon_soap.py"
"$root/.venv/bin/python" "$root/examples/silicon_neighbors.py"
