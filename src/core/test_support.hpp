#pragma once
// Helpers shared by the C++ unit tests: what escaped a call, as one comparable string; temporary
// files; batches that exercise every schedule of the batch driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/structure_batch.hpp"

namespace orbiquant {
namespace testing_support {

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

// A batch whose arrays the test owns, built structure by structure; every cell is cubic and
// fully periodic.
struct TestBatch {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};

    std::int64_t structures() const { return static_cast<std::int64_t>(offsets.size()) - 1; }
    std::int64_t atoms() const { return offsets.back(); }

    // reps^3 sites `spacing` apart, each moved by up to 0.15 spacing along every axis (a fixed
    // pattern of `seed`), atomic numbers taken from `species` in turn.
    void add_crystal(int reps, double spacing, const std::vector<std::int32_t>& species, int seed) {
        std::int64_t site = 0;
        for (int i = 0; i < reps; ++i) {
            for (int j = 0; j < reps; ++j) {
                for (int k = 0; k < reps; ++k, ++site) {
                    numbers.push_back(species[static_cast<std::size_t>(site) % species.size()]);
                    const int grid[3] = {i, j, k};
                    for (int x = 0; x < 3; ++x) {
                        const double t = static_cast<double>(site * 3 + x + 17 * seed);
                        positions.push_back((grid[x] + 0.15 * std::sin(1.7 * t + 0.3)) * spacing);
                    }
                }
            }
        }
        add_cell(reps * spacing, site);
    }
    void add_empty(double edge) { add_cell(edge, 0); }

    // Structure s alone.
    TestBatch structure(std::int64_t s) const {
        TestBatch one;
        const std::int64_t first = offsets[s], last = offsets[s + 1];
        one.numbers.assign(numbers.begin() + first, numbers.begin() + last);
        one.positions.assign(positions.begin() + 3 * first, positions.begin() + 3 * last);
        one.add_cell(cells[9 * s], last - first);
        return one;
    }

    StructureBatch view() const {
        return {numbers.data(), positions.data(), cells.data(), pbc.data(), offsets.data(), structures(), atoms()};
    }

private:
    void add_cell(double edge, std::int64_t atoms) {
        cells.insert(cells.end(), {edge, 0.0, 0.0, 0.0, edge, 0.0, 0.0, 0.0, edge});
        pbc.insert(pbc.end(), {1, 1, 1});
        offsets.push_back(offsets.back() + atoms);
    }
};

// Batches that meet every schedule of the batch driver at 2, 3 and 8 threads: one structure of
// 216 atoms (its atoms over the team); three of unequal sizes (fewer structures than a team);
// fourteen small ones with an empty one (one region over structures); a large one among small
// ones (spread, then a region over the rest). Sites `spacing` apart.
inline std::vector<TestBatch> schedule_batches(const std::vector<std::int32_t>& species, double spacing) {
    std::vector<TestBatch> batches(4);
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
    const std::vector<TestBatch> batches = schedule_batches(species, spacing);
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const TestBatch& batch = batches[b];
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
