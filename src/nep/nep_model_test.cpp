// NEP model reader: number rules, checked sizes, read bounds, the fields and the pair
// re-layout of a parsed model.

#include "nep/nep_model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

// Each case holds one integer token, whether it should parse, and the value expected when it does.
struct IntCase {
    const char* token;
    bool ok;
    std::int32_t value;
};

TEST(NepNumbers, IntegersFollowTheWholeTokenRules) {
    // These cases cover the range edges: -2147483648 is accepted while 2147483648 and -2147483649
    // are not. A trailing space, a decimal point, an exponent or a hex prefix each leave a
    // non-digit and fail.
    const IntCase cases[] = {
        {"0", true, 0},
        {"+7", true, 7},
        {"-7", true, -7},
        {" \t12", true, 12},  // leading white space, as the standard conversion allows
        {"0012", true, 12},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<std::int32_t>::min()},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"12 ", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
        {"+-1", false, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.token);
        if (c.ok) {
            EXPECT_EQ(parse_nep_int(c.token, "count"), c.value);
        } else {
            // A failure must match both the exception type and the full message "invalid count:
            // <token>".
            EXPECT_EQ(outcome([&] { parse_nep_int(c.token, "count"); }),
                      error<std::invalid_argument>(std::string("invalid count: ") + c.token));
        }
    }
}

// what() ends at the NUL, so the message reads as if the token were cut there.
TEST(NepNumbers, EmbeddedNulIsATrailingCharacter) {
    // The token is two bytes, '5' and a NUL. The integer parser meets a non-digit, and the real
    // parser stops short of the token's end.
    const std::string token("5\0", 2);
    EXPECT_EQ(outcome([&] { parse_nep_int(token, "x"); }), error<std::invalid_argument>("invalid x: 5"));
    EXPECT_EQ(outcome([&] { parse_nep_double(token, "x"); }), error<std::invalid_argument>("invalid x: 5"));
}

struct DoubleCase {
    const char* token;
    bool ok;
    double value;
};

TEST(NepNumbers, RealsFollowTheWholeTokenRules) {
    // Hexadecimal reals are accepted because strtod_l reads them. Non-finite spellings and an
    // underflowing decimal fail, while the smallest subnormal, written exactly in hex, passes.
    const DoubleCase cases[] = {
        {"1.5", true, 1.5},
        {"-.25", true, -0.25},
        {"+3e2", true, 300.0},
        {"1E-3", true, 1e-3},
        {"0x1.8p1", true, 3.0},
        {"0X10", true, 16.0},
        {"  2", true, 2.0},
        {"2.2250738585072014e-308", true, 2.2250738585072014e-308},
        {"0x1p-1074", true, 4.9406564584124654e-324},  // exactly representable
        {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
        {"1e-310", false, 0},  // rounded into the subnormal range: an underflow
        {"1e-400", false, 0},
        {"1e309", false, 0},
        {"inf", false, 0},
        {"-Infinity", false, 0},
        {"nan", false, 0},
        {"NAN(123)", false, 0},
        {"", false, 0},
        {".", false, 0},
        {"1,5", false, 0},
        {"1.5.", false, 0},
        {"0x", false, 0},
        {"e5", false, 0},
    };
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.token);
        if (c.ok) {
            EXPECT_EQ(parse_nep_double(c.token, "value"), c.value);
        } else {
            EXPECT_EQ(outcome([&] { parse_nep_double(c.token, "value"); }),
                      error<std::invalid_argument>(std::string("invalid value: ") + c.token));
        }
    }
}

TEST(NepNumbers, CheckedProductAtThe64BitBoundary) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // (2^32 - 1)(2^32 + 1) = 2^64 - 1, the largest product that still fits.
    EXPECT_EQ(checked_nep_product(0xFFFFFFFFull, 0x100000001ull, "q"), max);
    EXPECT_EQ(checked_nep_product(max, 1, "q"), max);
    EXPECT_EQ(checked_nep_product(max, 0, "q"), 0u);
    // 2^32 * 2^32 = 2^64, the smallest product that wraps.
    EXPECT_EQ(outcome([&] { checked_nep_product(0x100000000ull, 0x100000000ull, "radial basis"); }),
              error<std::overflow_error>("NEP radial basis is too large"));
    EXPECT_EQ(outcome([&] { checked_nep_product(max, 2, "q"); }), error<std::overflow_error>("NEP q is too large"));
}

TEST(NepElements, TableEndsAtPlutonium) {
    EXPECT_EQ(nep_atomic_number("H"), 1);
    // Oganesson and americium lie past the table's end.
    EXPECT_EQ(nep_atomic_number("Og"), 0);
    EXPECT_EQ(nep_atomic_number("Pu"), 94);
    EXPECT_EQ(nep_atomic_number("Am"), 0);
    // Lower-case "si" fails because matching is exact.
    EXPECT_EQ(nep_atomic_number("si"), 0);
    EXPECT_EQ(nep_atomic_number(""), 0);
}

// A two-type file whose coefficients are their own file positions, so that every
// re-laid index can be traced back.
std::string two_type_text(int extra_values) {
    // n_max 1 2, basis 2 1, l_max 2 with the four-body flag: D = 2 + 3 * 3 = 11.
    std::string text = "nep4 2 O H\ncutoff 5 4 6 3 30 100\nn_max 1 2\nbasis_size 2 1\nl_max 2 1 0\nANN 2 0\n";
    // The version 4 network takes h1 (d + 2) T + 1 = 2 * 13 * 2 + 1 = 53 values.
    const int network = 2 * (11 + 2) * 2 + 1;
    // Radial is (1 + 1)(2 + 1) * 2^2 = 24 and angular is (2 + 1)(1 + 1) * 4 = 24, followed by 11
    // scales.
    const int radial = 2 * 3 * 4, angular = 3 * 2 * 4, scales = 11;
    const int total = network + radial + angular + scales + extra_values;
    // Values start at -53, so the first radial coefficient is 0. Three values per line make the
    // parameter block span many lines.
    for (int v = 0; v < total; ++v) text += std::to_string(v - network) + (v % 3 == 2 ? "\n" : " ");
    return text + "\n";
}

TEST(NepModelFields, PairTablesAreReLaidPerTypePair) {
    const auto model = parse_nep_model(two_type_text(2), "mem");
    const NepModel& m = *model;
    EXPECT_EQ(m.model_path, "mem");
    EXPECT_EQ(m.version, 4);
    EXPECT_EQ(m.species, (std::vector<std::int32_t>{8, 1}));
    EXPECT_EQ(m.descriptor_dimension, 11);
    EXPECT_EQ(m.angular_block_count, 3);
    EXPECT_TRUE(m.angular_flags[0]);
    EXPECT_FALSE(m.angular_flags[1]);
    EXPECT_EQ(m.radial_cutoff, 6.0);
    EXPECT_EQ(m.angular_cutoff, 4.0);
    EXPECT_EQ(m.pair_radial_cutoffs, (std::vector<double>{5.0, 5.5, 5.5, 6.0}));
    EXPECT_EQ(m.pair_angular_cutoffs, (std::vector<double>{4.0, 3.5, 3.5, 3.0}));
    // Radial value v of the file sits at (n (K + 1) + k) T^2 + p; values count from 0
    // after the network block, so the value equals its file position.
    const int T2 = 4, radial = 24;
    // Each re-laid index is checked against its file position as given by the file-order formula.
    for (int p = 0; p < T2; ++p) {
        for (int n = 0; n < 2; ++n) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(m.pair_radial_coefficients[(p * 2 + n) * 3 + k], double((n * 3 + k) * T2 + p));
            }
        }
        for (int n = 0; n < 3; ++n) {
            for (int k = 0; k < 2; ++k) {
                // Angular values follow the 24 radial ones, hence the offset.
                EXPECT_EQ(m.pair_angular_coefficients[(p * 3 + n) * 2 + k], double(radial + (n * 2 + k) * T2 + p));
            }
        }
    }
    EXPECT_EQ(m.radial_coefficients.front(), 0.0);
    EXPECT_EQ(m.angular_coefficients.front(), double(radial));
    ASSERT_EQ(m.descriptor_scales.size(), 11u);
    // The scales begin after 24 + 24 coefficients, so they run from 48 to 58.
    EXPECT_EQ(m.descriptor_scales.front(), 48.0);
    EXPECT_EQ(m.descriptor_scales.back(), 58.0);  // the two extra values are ignored
}

TEST(NepModelFields, RepeatedSymbolKeepsItsFirstType) {
    // Version 3 with D = 1 needs 1 * (1 + 2) + 1 = 4 network values, 9 + 9 coefficients for nine
    // pairs, and one scale: 23 in all. The 100 spaces only pad the first value line.
    const std::string text = "nep3 3 H O H\ncutoff 5 4 30 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n" +
                             std::string(100, ' ') + [] {
                                 std::string v;
                                 for (int i = 0; i < 4 + 9 + 9 + 1; ++i) v += "1\n";
                                 return v;
                             }();
    const auto model = parse_nep_model(text, "mem");
    EXPECT_EQ(model->species, (std::vector<std::int32_t>{1, 8, 1}));
    // H sits at types 0 and 2 and maps to 0.
    EXPECT_EQ(model->type_index_by_number.at(1), 0);
    EXPECT_EQ(model->type_index_by_number.at(8), 1);
    EXPECT_EQ(model->type_index_by_number.size(), 2u);
}

class TempFile {
public:
    // mkstemp creates a file with a unique name. Its descriptor is closed, and the contents are
    // written through a stream opened by name.
    explicit TempFile(const std::string& contents) {
        char name[] = "/tmp/nep_model_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = name;
        std::ofstream(path_, std::ios::binary) << contents;
    }
    // The destructor removes the file when the object leaves scope.
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(NepModelBounds, FileAndLineLimitsComeBeforeParsing) {
    const std::string text = two_type_text(0);
    const TempFile file(text);
    NepReadLimits limits;
    // A file exactly at the limit loads, and one byte under it is refused before parsing.
    limits.max_file_bytes = text.size();
    EXPECT_EQ(load_nep_model(file.path(), limits)->descriptor_dimension, 11);
    limits.max_file_bytes = text.size() - 1;
    EXPECT_EQ(outcome([&] { load_nep_model(file.path(), limits); }),
              error<std::overflow_error>("NEP model file is too large"));

    // The longest raw line (comments included) decides; the newline does not count.
    const TempFile commented("nep4 1 H  # a header with a long comment\n" + text);
    limits = NepReadLimits();
    limits.max_line_bytes = 39;
    EXPECT_EQ(outcome([&] { load_nep_model(commented.path(), limits); }),
              error<std::overflow_error>("NEP model line is too large"));
    limits.max_line_bytes = 40;
    EXPECT_EQ(outcome([&] { load_nep_model(commented.path(), limits); }),
              error<std::invalid_argument>("NEP model is missing cutoff"));
}

TEST(NepModelBounds, ParameterStorageFollowsTheValuesPresent) {
    // Counts near 2^62 with three values present: refused as truncated, and nothing
    // of the counts' size is reserved on the way.
    const std::string text =
        "nep4 1 H\ncutoff 5 4 30 100\nn_max 0 2147483646\nbasis_size 0 2147483646\nl_max 0 0 0\nANN 1 0\n1 2 3\n";
    EXPECT_EQ(outcome([&] { parse_nep_model(text, "mem"); }),
              error<std::invalid_argument>("NEP model parameter block is truncated"));
}

TEST(NepModelBounds, UnopenablePathsAreRuntimeErrors) {
    EXPECT_EQ(outcome([] { load_nep_model("/nonexistent/nep.txt"); }),
              error<std::runtime_error>("could not open NEP model: /nonexistent/nep.txt"));
    // A directory exists but is not read as a model, so it gets the same open error.
    EXPECT_EQ(outcome([] { load_nep_model("/tmp"); }), error<std::runtime_error>("could not open NEP model: /tmp"));
    const TempFile file(two_type_text(0));
    // Appending a NUL and 'x' gives a path that differs from the real one only after the NUL.
    const std::string with_nul = file.path() + std::string("\0x", 2);
    // Never opened as the shorter path (which exists); what() ends at the NUL.
    EXPECT_EQ(outcome([&] { load_nep_model(with_nul); }),
              error<std::runtime_error>("could not open NEP model: " + file.path()));
    // model_path records the path as given.
    EXPECT_EQ(load_nep_model(file.path())->model_path, file.path());
}

}  // namespace
}  // namespace orbiquant
