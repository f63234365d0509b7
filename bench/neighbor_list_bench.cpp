// build_neighbor_list on a rattled 13,824-atom silicon supercell (one structure, parallel
// over centres) and on a batch of 2,000 small cells (parallel over structures).
//   neighbor_list_bench THREADS [REPEAT]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/neighbor_list.hpp"

using namespace orbiquant;

namespace {

struct Batch {
    std::vector<int> numbers;
    std::vector<double> positions, cells;
    std::vector<int> pbc;
    std::vector<std::int64_t> offsets{0};
    StructureBatch view() const {
        StructureBatch b;
        b.numbers = numbers.data();
        b.positions = positions.data();
        b.cells = cells.data();
        b.pbc = pbc.data();
        b.offsets = offsets.data();
        b.n_structures = static_cast<std::int64_t>(offsets.size()) - 1;
        b.n_atoms = static_cast<std::int64_t>(numbers.size());
        return b;
    }
};

Batch silicon(int reps) {
    const double a = 5.431;
    const double basis[8][3] = {{0, 0, 0},          {0, .5, .5},        {.5, 0, .5},        {.5, .5, 0},
                                {.25, .25, .25},    {.25, .75, .75},    {.75, .25, .75},    {.75, .75, .25}};
    std::mt19937 gen(0);
    std::normal_distribution<double> rattle(0.0, 0.05);
    Batch b;
    for (int i = 0; i < reps; ++i)
        for (int j = 0; j < reps; ++j)
            for (int k = 0; k < reps; ++k)
                for (const auto& f : basis) {
                    b.positions.push_back((i + f[0]) * a + rattle(gen));
                    b.positions.push_back((j + f[1]) * a + rattle(gen));
                    b.positions.push_back((k + f[2]) * a + rattle(gen));
                    b.numbers.push_back(14);
                }
    b.cells = {a * reps, 0, 0, 0, a * reps, 0, 0, 0, a * reps};
    b.pbc = {1, 1, 1};
    b.offsets.push_back(static_cast<std::int64_t>(b.numbers.size()));
    return b;
}

Batch small_cells(int count) {
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> atoms(2, 8);
    std::uniform_real_distribution<double> length(3.0, 6.0), tilt(-0.3, 0.3), unit(0.0, 1.0);
    Batch b;
    for (int s = 0; s < count; ++s) {
        double cell[9];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) cell[3 * r + c] = (r == c ? length(gen) : 0.0) + tilt(gen);
        const int n = atoms(gen);
        for (int j = 0; j < n; ++j) {
            const double u[3] = {unit(gen), unit(gen), unit(gen)};
            for (int c = 0; c < 3; ++c) b.positions.push_back(u[0] * cell[c] + u[1] * cell[3 + c] + u[2] * cell[6 + c]);
            b.numbers.push_back(14);
        }
        b.cells.insert(b.cells.end(), cell, cell + 9);
        b.pbc.insert(b.pbc.end(), {1, 1, 1});
        b.offsets.push_back(b.offsets.back() + n);
    }
    return b;
}

void run(const char* label, const Batch& batch, int threads, int repeat) {
    const StructureBatch view = batch.view();
    NeighborList list;
    build_neighbor_list_into(list, view, nullptr, NeighborRequest{6.0, threads, false, true});
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        build_neighbor_list_into(list, view, nullptr, NeighborRequest{6.0, threads, false, true});
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s threads=%d seconds=%.6f atoms=%lld entries=%zu\n", label, threads, best,
                static_cast<long long>(view.n_atoms), list.neighbors.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 20;
    run("silicon_13824", silicon(12), threads, repeat);
    run("small_cells_2000", small_cells(2000), threads, repeat);
    return 0;
}
