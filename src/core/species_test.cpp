/*
 * Tests the species map and the batch species checks, comparing exact messages. The map tests
 * cover positions in list order, the load factor, unrestricted key values and a duplicate anywhere
 * in the list. The table test fixes the order of the checks: duplicates first, then for each atom
 * the sign, then membership, with the structure named in the message. The last test covers slices,
 * the -1 marker, the throwing overload and empty batches.
 */
#include "core/species.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

// Exact messages the tests compare against.
const char* const kDuplicates = "species must not contain duplicates";
const char* const kPositive = "atomic numbers must be positive";

TEST(SpeciesIndex, MapsEachEntryToItsPosition) {
    const SpeciesIndex two = build_species_index({14, 8});
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two.at(14), 0);
    EXPECT_EQ(two.at(8), 1);
    EXPECT_EQ(two.count(1), 0u);
    // build_species_index sets this maximum, and its reserve relies on it to avoid a rehash.
    EXPECT_EQ(two.max_load_factor(), 1.0f);

    EXPECT_TRUE(build_species_index({}).empty());

    // Values are not restricted: zero, negative and very large numbers are keys like any other.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const std::int32_t small = std::numeric_limits<std::int32_t>::min();
    const SpeciesIndex odd = build_species_index({0, -7, big, small, 1});
    ASSERT_EQ(odd.size(), 5u);
    EXPECT_EQ(odd.at(0), 0);
    EXPECT_EQ(odd.at(-7), 1);
    EXPECT_EQ(odd.at(big), 2);
    EXPECT_EQ(odd.at(small), 3);
    EXPECT_EQ(odd.at(1), 4);

    // 1000 descending numbers show that positions follow list order, not key order, and that the
    // load factor stays within the maximum.
    std::vector<int> many;
    for (int z = 1000; z > 0; --z) many.push_back(z);
    const SpeciesIndex index = build_species_index(many);
    ASSERT_EQ(index.size(), many.size());
    for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(index.at(many[i]), static_cast<std::int32_t>(i));
    EXPECT_LE(index.load_factor(), 1.0f);
}

TEST(SpeciesIndex, RejectsDuplicates) {
    std::vector<int> repeated_last;
    for (int z = 1; z <= 200; ++z) repeated_last.push_back(z);
    // The repeat comes after 200 distinct entries, so only the last insertion finds it.
    repeated_last.push_back(1);
    // Duplicate zeros and negatives are refused as well, since keys are not restricted.
    const std::vector<std::vector<int>> lists = {{6, 1, 6}, {5, 5}, {0, 0}, {-1, 3, -1}, repeated_last};
    for (const std::vector<int>& species : lists) {
        SCOPED_TRACE(::testing::PrintToString(species));
        EXPECT_THROW(build_species_index(species), std::invalid_argument);
        EXPECT_EQ(invalid_argument_message([&] { build_species_index(species); }), kDuplicates);
    }
}

struct SpeciesCase {
    const char* description;
    std::vector<int> species;
    std::vector<std::int32_t> numbers;
    bool in_structure;  // false: the atoms belong to no structure (zero structures)
    const char* expected;
};

TEST(SpeciesIndex, ValidateBatchSpecies) {
    // Duplicates in species throw before any atom is read, even an unknown or non-positive one.
    // For each atom the sign test precedes the lookup, and the first bad atom in order decides the
    // message. Rows that pass every check expect an empty message.
    const std::vector<SpeciesCase> table = {
        {"duplicates with an empty batch", {6, 1, 6}, {}, true, kDuplicates},
        {"duplicates before an unknown atom", {6, 1, 6}, {7}, true, kDuplicates},
        {"duplicates before a non-positive atom", {6, 6}, {0}, true, kDuplicates},
        {"empty species, no atoms", {}, {}, true, ""},
        {"empty species, one atom", {}, {1}, true,
         "batch contains an atomic number outside calculator species: 1 (atom 0 in structure 0)"},
        {"sign test before lookup", {0}, {0}, true, kPositive},
        {"negative species entry cannot admit a negative atom", {-1}, {-1}, true, kPositive},
        {"the second atom decides: negative", {8}, {8, -1, 99}, true, kPositive},
        {"the second atom decides: unknown", {8}, {8, 99, -1}, true,
         "batch contains an atomic number outside calculator species: 99 (atom 1 in structure 0)"},
        {"all atoms known", {8, 1}, {1, 8, 8, 1}, true, ""},
        {"large atomic numbers", {1000000, -5, 0}, {1000000}, true, ""},
        {"atoms outside every structure are checked too", {1}, {1, 99}, false,
         "batch contains an atomic number outside calculator species: 99 (atom 1, in no structure)"},
    };
    for (const SpeciesCase& row : table) {
        SCOPED_TRACE(row.description);
        // Only numbers and n_atoms are read: the other arrays stay null.
        const std::int64_t zero_structures[1] = {0};
        // One structure spans every atom, so the messages name structure 0.
        const std::int64_t one_structure[2] = {0, static_cast<std::int64_t>(row.numbers.size())};
        const std::int32_t dummy = 0;
        StructureBatch batch;
        // data() of an empty vector may be null; dummy keeps numbers non-null, and with n_atoms of
        // 0 it is never read.
        batch.numbers = row.numbers.empty() ? &dummy : row.numbers.data();
        batch.offsets = row.in_structure ? one_structure : zero_structures;
        batch.n_structures = row.in_structure ? 1 : 0;
        batch.n_atoms = static_cast<std::int64_t>(row.numbers.size());
        EXPECT_EQ(invalid_argument_message([&] { validate_batch_species(batch, row.species); }), row.expected);
    }
}

TEST(SpeciesIndex, SpeciesOfEveryAtom) {
    const std::vector<std::int32_t> numbers = {14, 8, 26, 8, 14};
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.n_atoms = static_cast<std::int64_t>(numbers.size());
    const SpeciesIndex index = build_species_index({8, 14});
    // out starts at 7, so entries that are left unwritten stay visible.
    std::vector<std::int32_t> out(3, 7);
    // A slice of the atoms; an unknown atomic number is marked -1 and reported.
    EXPECT_FALSE(find_atom_species(batch, index, 1, 3, out.data()));
    EXPECT_EQ(out, (std::vector<std::int32_t>{0, -1, 0}));
    // Atoms 3 and 4 are 8 and 14, written to out[0] and out[1]; out[2] keeps the 0 from the
    // previous call.
    EXPECT_TRUE(find_atom_species(batch, index, 3, 2, out.data()));
    EXPECT_EQ(out, (std::vector<std::int32_t>{0, 1, 0}));  // only `count` entries are written
    // Over all five atoms, the 26 makes the whole-batch overload throw.
    EXPECT_EQ(invalid_argument_message([&] { atom_species_indices(batch, index); }),
              "batch contains an atomic number outside calculator species");
    // Only atoms 14 and 8 remain, which map to positions 1 and 0.
    batch.n_atoms = 2;
    EXPECT_EQ(atom_species_indices(batch, index), (std::vector<std::int32_t>{1, 0}));
    batch.n_atoms = 0;
    EXPECT_TRUE(atom_species_indices(batch, index).empty());
}

}  // namespace
}  // namespace orbiquant
