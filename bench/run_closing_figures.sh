#!/usr/bin/env bash
# The figures of this round's closing notes, in one run on one build: the process life (binding,
# masks, fork, exit, shared controls, thread count), contention beside busy processes and in
# spawn and fork pools, the far atoms and thin cells, cancel latencies, SOAP against an older
# build, the neighbour graph against vesin and matscipy on one pinned thread, and the graph's
# 8-thread speed-up. Each benchmark prints its own arguments, the 1-minute load and the widest
# SIMD path. Needs bench/requirements.txt installed.
#
#     bash bench/run_closing_figures.sh OLD_DIR NEW_DIR SOAP_OLD_DIR > figures.txt
set -euo pipefail
old=$1 new=$2 soap_old=$3
py=${PYTHON:-.venv/bin/python}
cd "$(dirname "$0")/.."
$py bench/bench_process_life.py --build "$new" --runs 20 --rounds 200 --repeat 5
$py bench/bench_contention.py --old "$old" --new "$new" --mode busy,saturated,pool,forkpool,idle,efficiency \
    --cases graph,soap1,soap64,acsf64,graph64,soap8,acsf8 --processes 1 --repeat 4
$py bench/bench_neighbor_edges.py --path "$new"
$py bench/bench_cancel_latency.py --case mbtr_k1,sorted_clearing --threads 8 --trials 20
$py bench/bench_soap.py --compare --old "$soap_old" --new "$new" --cpu 2
$py bench/bench_neighbor_compare.py --table --cpu 2
$py bench/bench_neighbor_compare.py --skip compare,small,scale --threads 1,8 --threads-cases 12:6 --repeat 200 --threads-rounds 5
