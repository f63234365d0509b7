#pragma once
// Helpers shared by the C++ unit tests: what escaped a call, as one comparable string; temporary
// files; batches the tests own, among them batches that exercise every schedule of the batch driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {
namespace testing_support {

// Every SIMD path this processor runs, narrowest first: tests force each in turn
// (ScopedSimdPath), so that every copy of every kernel runs on every machine.
inline std::vector<SimdPath> simd_paths() {
    std::vector<SimdPath> paths;
    for (SimdPath p : {SimdPath::generic, SimdPath::avx, SimdPath::avx2, SimdPath::avx512})
        if (simd_path_supported(p)) paths.push_back(p);
    return paths;
}

// "<dynamic type>: <message>" of an exception.
inline std::string describe(const std::exception& e) { return std::string(typeid(e).name()) + ": " + e.what(); }

// The same text for an exception of type E with message `what`.
template <class E>
std::string error(const std::string& what) {
    return std::string(typeid(E).name()) + ": " + what;
}

// What escaped fn: "" when it returned normally, else describe() of the exception.
template <class F>
std::string outcome(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "non-standard exception";
    }
    return "";
}

// The message of the std::invalid_argument thrown by fn; "" when fn returns normally.
// Any other exception is reported as a mismatch.
template <class F>
std::string invalid_argument_message(F&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::exception& e) {
        return "unexpected " + describe(e);
    }
    return "";
}

// A file with the given contents, removed when the object dies.
class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        char name[] = "/tmp/orbiquant_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
        ::close(fd);
        path_ = name;
        if (!written) throw std::runtime_error("temporary file not written");
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A batch whose arrays the test owns, built structure by structure, every structure fully
// periodic. Empty arrays still give non-null pointers, as the data pointer of an empty NumPy
// array does; null pointers and counts that the arrays do not describe are asked for explicitly.
struct OwnedBatch {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};
    // The counts view() reports; unset: those of the offsets and of the numbers.
    std::optional<std::int64_t> n_structures, n_atoms;
    bool null_numbers = false, null_positions = false, null_cells = false, null_pbc = false, null_offsets = false;

    std::int64_t structures() const { return static_cast<std::int64_t>(offsets.size()) - 1; }
    std::int64_t atoms() const { return static_cast<std::int64_t>(numbers.size()); }
    std::array<double, 3> position(std::int64_t i) const {
        const double* p = positions.data() + 3 * i;
        return {p[0], p[1], p[2]};
    }
    const double* cell(std::int64_t s) const { return cells.data() + 9 * s; }

    // One structure: its cell (rows a, b, c), x, y, z of each atom and the atomic numbers.
    void add_structure(const std::array<double, 9>& cell, const std::vector<double>& xyz,
                       const std::vector<std::int32_t>& atomic_numbers) {
        if (xyz.size() != 3 * atomic_numbers.size()) throw std::logic_error("three coordinates per atom");
        numbers.insert(numbers.end(), atomic_numbers.begin(), atomic_numbers.end());
        positions.insert(positions.end(), xyz.begin(), xyz.end());
        cells.insert(cells.end(), cell.begin(), cell.end());
        pbc.insert(pbc.end(), {1, 1, 1});
        offsets.push_back(offsets.back() + static_cast<std::int64_t>(atomic_numbers.size()));
    }

    // In a cubic cell of edge reps * spacing: reps^3 sites `spacing` apart, each moved by up to
    // 0.15 spacing along every axis (a fixed pattern of `seed`), atomic numbers taken from
    // `species` in turn.
    void add_crystal(int reps, double spacing, const std::vector<std::int32_t>& species, int seed) {
        std::vector<double> xyz;
        std::vector<std::int32_t> z;
        std::int64_t site = 0;
        for (int i = 0; i < reps; ++i) {
            for (int j = 0; j < reps; ++j) {
                for (int k = 0; k < reps; ++k, ++site) {
                    z.push_back(species[static_cast<std::size_t>(site) % species.size()]);
                    const int grid[3] = {i, j, k};
                    for (int x = 0; x < 3; ++x) {
                        const double t = static_cast<double>(site * 3 + x + 17 * seed);
                        xyz.push_back((grid[x] + 0.15 * std::sin(1.7 * t + 0.3)) * spacing);
                    }
                }
            }
        }
        add_structure(cubic(reps * spacing), xyz, z);
    }
    void add_empty(double edge) { add_structure(cubic(edge), {}, {}); }

    // Every structure of `other` after those of this batch.
    void append(const OwnedBatch& other) {
        for (std::int64_t s = 0; s < other.structures(); ++s) {
            const OwnedBatch one = other.structure(s);
            add_structure(one.cell_array(0), one.positions, one.numbers);
        }
    }

    std::array<double, 9> cell_array(std::int64_t s) const {
        std::array<double, 9> c;
        std::copy(cell(s), cell(s) + 9, c.begin());
        return c;
    }

    // Structure s alone.
    OwnedBatch structure(std::int64_t s) const {
        OwnedBatch one;
        const std::int64_t first = offsets[s], last = offsets[s + 1];
        one.add_structure(cell_array(s),
                          std::vector<double>(positions.begin() + 3 * first, positions.begin() + 3 * last),
                          std::vector<std::int32_t>(numbers.begin() + first, numbers.begin() + last));
        return one;
    }

    StructureBatch view() const {
        return {pointer(numbers, null_numbers),
                pointer(positions, null_positions),
                pointer(cells, null_cells),
                pointer(pbc, null_pbc),
                pointer(offsets, null_offsets),
                n_structures.value_or(structures()),
                n_atoms.value_or(atoms())};
    }

    static std::array<double, 9> cubic(double edge) { return {edge, 0, 0, 0, edge, 0, 0, 0, edge}; }

private:
    template <class T>
    static const T* pointer(const std::vector<T>& v, bool null) {
        static const T dummy[9] = {};
        if (null) return nullptr;
        return v.empty() ? dummy : v.data();
    }
};

// Structures of the given sizes, each in its own skewed cell of edge `edge`, with atoms on a
// slightly irregular grid so that every atom has a different environment; atomic numbers taken
// from `species` in turn.
inline OwnedBatch grid_batch(const std::vector<std::int64_t>& sizes, double edge = 6.0,
                             const std::vector<std::int32_t>& species = {6}) {
    OwnedBatch b;
    for (const std::int64_t n : sizes) {
        std::vector<double> xyz;
        std::vector<std::int32_t> z;
        for (std::int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i);
            z.push_back(species[static_cast<std::size_t>(i) % species.size()]);
            xyz.insert(xyz.end(), {std::fmod(0.37 * t, 1.0) * edge, std::fmod(0.61 * t + 0.1, 1.0) * edge,
                                   std::fmod(0.83 * t + 0.2, 1.0) * edge});
        }
        b.add_structure({edge, 0, 0, 0.3, edge, 0, -0.2, 0.4, edge}, xyz, z);
    }
    return b;
}

// Batches that meet every schedule of the batch driver at 2, 3 and 8 threads: one structure of
// 216 atoms (its atoms over the team); three of unequal sizes (fewer structures than a team);
// fourteen small ones with an empty one (one region over structures); a large one among small
// ones (spread, then a region over the rest). Sites `spacing` apart.
inline std::vector<OwnedBatch> schedule_batches(const std::vector<std::int32_t>& species, double spacing) {
    std::vector<OwnedBatch> batches(4);
    batches[0].add_crystal(6, spacing, species, 0);
    batches[1].add_crystal(5, spacing, species, 1);
    batches[1].add_crystal(2, spacing, species, 2);
    batches[1].add_crystal(4, spacing, species, 3);
    for (int s = 0; s < 14; ++s) {
        if (s == 5) batches[2].add_empty(3.0 * spacing);
        batches[2].add_crystal(2 + s % 2, spacing, species, 4 + s);
    }
    for (int s = 0; s < 10; ++s) batches[3].add_crystal(s == 4 ? 6 : 2, spacing, species, 20 + s);
    return batches;
}

// rows(batch, threads) returns the rows of one call (one row per atom). For every batch of
// schedule_batches and 1, 2, 3 and 8 threads they must be bitwise the rows of its structures
// computed one by one on one thread: no schedule, team or batch neighbour changes a bit.
template <class Rows>
void expect_rows_independent_of_schedule(const std::vector<std::int32_t>& species, double spacing, Rows&& rows) {
    const std::vector<OwnedBatch> batches = schedule_batches(species, spacing);
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const OwnedBatch& batch = batches[b];
        std::vector<double> alone;
        for (std::int64_t s = 0; s < batch.structures(); ++s) {
            if (batch.offsets[s + 1] == batch.offsets[s]) continue;  // no rows (and no arrays alone)
            const std::vector<double> one = rows(batch.structure(s), 1);
            alone.insert(alone.end(), one.begin(), one.end());
        }
        ASSERT_FALSE(alone.empty());
        double norm = 0.0;
        for (const double v : alone) norm += v * v;
        EXPECT_GT(norm, 0.0) << "batch " << b << " has only zero rows";
        for (const int threads : {1, 2, 3, 8}) {
            const std::vector<double> got = rows(batch, threads);
            EXPECT_TRUE(got.size() == alone.size() &&
                        std::memcmp(got.data(), alone.data(), got.size() * sizeof(double)) == 0)
                << "batch " << b << " at " << threads << " threads";
        }
    }
}

}  // namespace testing_support
}  // namespace orbiquant
