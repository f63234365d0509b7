// build_neighbor_list on a rattled silicon supercell (one structure, parallel over centres;
// 12^3 cells = 13,824 atoms and 6 angstrom by default), on a batch of 2,000 small cells of 2 to
// 8 atoms at 6 angstrom and on 2,000 rattled 8-atom silicon cells at 5 angstrom (parallel over
// structures), then the same cells searched one by one into a reused list, as a calculator's
// worker does.
//   neighbor_list_bench THREADS [REPEAT [REPS [CUTOFF]]]
// With REPS given only the supercell runs; REPS 0 runs only the small cells.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/neighbor_list.hpp"

using namespace orbiquant;

namespace {

// Flat arrays of several structures: offsets starts at 0 and gains each structure's end, so
// structure s owns atoms [offsets[s], offsets[s+1]), with nine cell values and three pbc flags per
// structure.
struct Batch {
    std::vector<int> numbers;
    std::vector<double> positions, cells;
    std::vector<int> pbc;
    std::vector<std::int64_t> offsets{0};
    // The view points into these vectors, so the Batch must outlive it and must not grow while the
    // view is in use.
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

// One periodic cubic supercell of reps^3 diamond cells with eight atoms each (reps 12 gives 1,728
// cells and 13,824 atoms), every coordinate moved by a normal draw of spread 0.05; a fixed seed
// gives the same positions on every run.
Batch silicon(int reps, unsigned seed = 0) {
    const double a = 5.431;
    const double basis[8][3] = {{0, 0, 0},          {0, .5, .5},        {.5, 0, .5},        {.5, .5, 0},
                                {.25, .25, .25},    {.25, .75, .75},    {.75, .25, .75},    {.75, .75, .25}};
    std::mt19937 gen(seed);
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
    // Row-major 3x3 cell whose side is a times reps along each axis, matching the positions laid
    // out above.
    b.cells = {a * reps, 0, 0, 0, a * reps, 0, 0, 0, a * reps};
    b.pbc = {1, 1, 1};
    // A single structure, so offsets becomes {0, atom count}.
    b.offsets.push_back(static_cast<std::int64_t>(b.numbers.size()));
    return b;
}

// `count` copies of the 8-atom cell, each rattled on its own.
Batch silicon_cells(int count) {
    Batch b;
    for (int s = 0; s < count; ++s) {
        // The seed is the copy's index, so each cell gets its own rattle while the batch stays the
        // same from run to run.
        const Batch one = silicon(1, static_cast<unsigned>(s));
        b.numbers.insert(b.numbers.end(), one.numbers.begin(), one.numbers.end());
        b.positions.insert(b.positions.end(), one.positions.begin(), one.positions.end());
        b.cells.insert(b.cells.end(), one.cells.begin(), one.cells.end());
        b.pbc.insert(b.pbc.end(), one.pbc.begin(), one.pbc.end());
        // Each copy holds eight atoms, so structure s spans atoms [8s, 8s+8).
        b.offsets.push_back(b.offsets.back() + static_cast<std::int64_t>(one.numbers.size()));
    }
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
            // Cartesian position as the fractional draw u times the cell rows (u0 row0 + u1 row1 +
            // u2 row2), so each atom lies inside its own cell.
            for (int c = 0; c < 3; ++c) b.positions.push_back(u[0] * cell[c] + u[1] * cell[3 + c] + u[2] * cell[6 + c]);
            b.numbers.push_back(14);
        }
        b.cells.insert(b.cells.end(), cell, cell + 9);
        b.pbc.insert(b.pbc.end(), {1, 1, 1});
        b.offsets.push_back(b.offsets.back() + n);
    }
    return b;
}

// Times the batch as one search, with the cutoff, the thread request, no image pruning and shifts
// kept, and prints the best of `repeat` rounds.
void run(const char* label, const Batch& batch, int threads, int repeat, double cutoff) {
    const StructureBatch view = batch.view();
    NeighborList list;
    // An untimed first call sizes the list's storage, so the timed calls reuse it.
    build_neighbor_list_into(list, view, nullptr, NeighborRequest{cutoff, threads, false, true});
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        build_neighbor_list_into(list, view, nullptr, NeighborRequest{cutoff, threads, false, true});
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s threads=%d seconds=%.6f atoms=%lld entries=%zu\n", label, threads, best,
                static_cast<long long>(view.n_atoms), list.neighbors.size());
}

// Searches the structures one at a time on one thread into one reused list, the way a worker of
// the driver does.
void run_each(const char* label, const Batch& batch, int repeat, double cutoff) {
    const StructureBatch view = batch.view();
    NeighborList list;
    double best = 1e30;
    std::size_t entries = 0;
    // Round 0 is an untimed warm-up, so the loop runs repeat + 1 times and only rounds from 1 on
    // count toward the best.
    for (int r = 0; r <= repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        entries = 0;
        for (std::int64_t s = 0; s < view.n_structures; ++s) {
            std::int64_t local[2];
            // local receives the structure's own offsets, so the one-structure view numbers its
            // atoms from 0.
            const StructureBatch one = structure_view(view, s, local);
            build_neighbor_list_into(list, one, nullptr, NeighborRequest{cutoff, 1, false, true});
            // The list is overwritten per structure, so entries sums each structure's list size.
            entries += list.neighbors.size();
        }
        if (r > 0) best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s threads=1 seconds=%.6f atoms=%lld entries=%zu\n", label, best,
                static_cast<long long>(view.n_atoms), entries);
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 20;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 12;
    const double cutoff = argc > 4 ? std::atof(argv[4]) : 6.0;
    // The label names the default size only when REPS was not given.
    if (reps > 0) run(argc > 3 ? "silicon" : "silicon_13824", silicon(reps), threads, repeat, cutoff);
    // The small-cell runs use fixed cutoffs of 6 and 5 angstrom, whatever CUTOFF says.
    if (argc <= 3 || reps == 0) {
        const Batch cells = small_cells(2000);
        run("small_cells_2000", cells, threads, repeat, 6.0);
        run_each("small_cells_2000_each", cells, repeat, 6.0);
        const Batch si = silicon_cells(2000);
        run("si8_cells_2000", si, threads, repeat, 5.0);
        run_each("si8_cells_2000_each", si, repeat, 5.0);
    }
    return 0;
}
