// NepCalculator on the kernel side: every element of the (uninitialised) result is
// written in both execution forms, including rows that belong to no structure.

#include "nep/nep_calculator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

// Writes a temporary NEP text model on construction and deletes it on destruction, so each test
// gets its own file.
class ModelFile {
public:
    ModelFile() {
        char name[] = "/tmp/nep_calculator_test_XXXXXX";
        // mkstemp fills in the XXXXXX suffix in place, so name holds the created path afterwards.
        // The descriptor is closed at once because the content is written through an ofstream.
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = name;
        // Two types, l_max 2 with the four- and five-body blocks: D = 3 + 4 * 2 = 11.
        std::string text = "nep4 2 Si O\ncutoff 4 3.5 30 100\nn_max 2 1\nbasis_size 3 2\nl_max 2 1 1\nANN 2 0\n";
        // Count of parameter lines after the header. Each value is 0.3 + 0.05 * (v % 11), so the
        // values cycle through eleven numbers from 0.3 to 0.8 and none is zero.
        const int total = (2 * 13 * 2 + 1) + 3 * 4 * 4 + 2 * 3 * 4 + 11;
        for (int v = 0; v < total; ++v) text += std::to_string(0.3 + 0.05 * (v % 11)) + "\n";
        std::ofstream(path_) << text;
    }
    ~ModelFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

NepOptions options_for(const std::string& path, int threads) {
    NepOptions o;
    o.model_path = path;
    o.num_threads = threads;
    return o;
}

// Three atoms but no structures, so no kernel runs and every element must come from the driver
// clearing rows outside all structures. Thread requests 1, 0 and 2 cover the per-structure form
// and the batch-list form.
TEST(NepCalculator, RowsOutsideEveryStructureAreWrittenAsZeros) {
    const ModelFile file;
    const std::vector<std::int32_t> numbers{14, 8, 14};
    const std::vector<double> positions(9, 0.5);
    // With zero structures only the leading offset is given.
    const std::int64_t offsets[1] = {0};
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.offsets = offsets;
    batch.n_structures = 0;
    batch.n_atoms = 3;
    for (const int threads : {1, 0, 2}) {
        SCOPED_TRACE(threads);
        const NepCalculator calc(options_for(file.path(), threads));
        // Prefilled with NaN so that any element left unwritten fails the comparison with 0.0.
        std::vector<double> out(3 * 11, std::numeric_limits<double>::quiet_NaN());
        calc.compute(batch, out.data(), std::make_shared<ComputeControl>());
        for (const double v : out) EXPECT_EQ(v, 0.0);
    }
}

TEST(NepCalculator, EveryElementIsWrittenAndBothFormsAgreeBitwise) {
    const ModelFile file;
    // Three structures, the middle one empty; an isolated atom gives a zero row.
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    for (int i = 0; i < 40; ++i) {
        numbers.push_back(i % 3 == 0 ? 8 : 14);
        positions.insert(positions.end(), {0.37 * i, std::fmod(1.3 * i, 6.0), std::fmod(2.1 * i, 5.5)});
    }
    numbers.push_back(14);
    positions.insert(positions.end(), {1.0, 1.0, 1.0});
    // Nine values per structure: a skewed cell for the 40 atoms, a unit cell for the empty
    // structure and a 20-wide cube for the lone atom.
    const std::vector<double> cells{15, 0, 0, 0.5, 6, 0, -0.4, 0.3, 5.5, 1, 0, 0, 0, 1, 0, 0, 0, 1,
                                    20, 0, 0, 0, 20, 0, 0, 0, 20};
    const std::vector<std::int32_t> pbc(9, 1);
    // Structure 0 holds atoms 0 .. 39, structure 1 holds none (40 to 40) and structure 2 holds
    // atom 40.
    const std::vector<std::int64_t> offsets{0, 40, 40, 41};
    const StructureBatch batch{numbers.data(), positions.data(), cells.data(), pbc.data(), offsets.data(), 3, 41};
    std::vector<double> reference;
    for (const int threads : {1, 0, 2, 5}) {
        SCOPED_TRACE(threads);
        const NepCalculator calc(options_for(file.path(), threads));
        std::vector<double> out(41 * 11, std::numeric_limits<double>::quiet_NaN());
        calc.compute(batch, out.data(), std::make_shared<ComputeControl>());
        for (const double v : out) ASSERT_TRUE(std::isfinite(v));
        // Atom 40 is alone in its cube and its periodic images are 20 away, beyond both cutoffs,
        // so its row is all zeros.
        for (int c = 0; c < 11; ++c) EXPECT_EQ(out[40 * 11 + c], 0.0);
        // The one-thread run is the reference and every other run must match it exactly. The
        // finiteness check above matters because a NaN would never compare equal.
        if (reference.empty()) reference = out;
        EXPECT_EQ(out, reference);
    }
}

// With a negative thread count, a readable file gives the thread error and a missing file gives
// the file error, which shows that the file is read first.
TEST(NepCalculator, ConstructionReadsTheFileBeforeTheThreadCount) {
    const ModelFile file;
    EXPECT_EQ(outcome([&] { NepCalculator calc(options_for(file.path(), -1)); }),
              error<std::invalid_argument>("NEP num_threads must be non-negative"));
    EXPECT_EQ(outcome([&] { NepCalculator calc(options_for("/nonexistent/nep.txt", -1)); }),
              error<std::runtime_error>("could not open NEP model: /nonexistent/nep.txt"));
    const NepCalculator calc(options_for(file.path(), 3));
    EXPECT_EQ(calc.feature_count(), 11);
    // Species follow the header's element order, Si then O.
    EXPECT_EQ(calc.species(), (std::vector<int>{14, 8}));
    EXPECT_EQ(calc.radial_cutoff(), 4.0);
    EXPECT_EQ(calc.angular_cutoff(), 3.5);
}

// Both forms under every schedule the driver gives (a thread request of 1 is the form that
// searches each structure alone).
TEST(NepCalculator, RowsAreTheSameUnderEverySchedule) {
    const ModelFile file;
    testing_support::expect_rows_independent_of_schedule(
        {14, 8}, 1.7, [&](const testing_support::OwnedBatch& batch, int threads) {
            const NepCalculator calc(options_for(file.path(), threads));
            std::vector<double> out(static_cast<std::size_t>(batch.atoms() * 11),
                                    std::numeric_limits<double>::quiet_NaN());
            calc.compute(batch.view(), out.data(), std::make_shared<ComputeControl>());
            return out;
        });
}

}  // namespace
}  // namespace orbiquant
