// Text potential reader: the fields of an accepted file, counts that the file cannot back
// up, dense moment slots, and the file checks before any parsing.

#include "mtp/mlip2_potential.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include "core/test_support.hpp"
#include "mtp/mtp_kernels.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

// The smallest text these tests accept: one species, a single 0-0 block of two radial
// coefficients, one basic moment with all-zero indices, no products and one scalar moment. Every
// variant below is this text with one substring swapped.
const std::string kLayout =
    "MTP\nversion = 1.1.0\npotential_name = pot\nspecies_count = 1\npotential_tag = \n"
    "radial_basis_type = RBChebyshev\nmin_dist = 2\nmax_dist = 5\nradial_basis_size = 2\n"
    "radial_funcs_count = 1\nradial_coeffs\n0-0\n{0.1, 0.2}\nalpha_moments_count = 1\n"
    "alpha_index_basic_count = 1\nalpha_index_basic = {{0, 0, 0, 0}}\nalpha_index_times_count = 0\n"
    "alpha_index_times = {}\nalpha_scalar_moments = 1\nalpha_moment_mapping = {0}\n";

// Swaps only the first occurrence of `from`. The EXPECT_NE marks the test failed when a case names
// text that kLayout does not contain.
std::string replaced(const std::string& from, const std::string& to) {
    std::string text = kLayout;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// An empty string means the parse succeeded. The model is filled in place, so a caller can still
// inspect how far its vectors grew after a failure.
std::string parse_message(const std::string& text, OfficialMtpModel& model) {
    return invalid_argument_message([&] { parse_mlip2_potential(model, "p.mtp", text.data(), text.size()); });
}

TEST(Mlip2Reader, ReadsTheLayoutExample) {
    OfficialMtpModel m;
    ASSERT_EQ(parse_message(kLayout, m), "");
    EXPECT_FALSE(m.is_mlip4);
    EXPECT_EQ(m.species_count, 1);
    // kLayout has no scaling line, and the model still ends with scaling 1.0.
    EXPECT_EQ(m.scaling, 1.0);
    EXPECT_EQ(m.radial_basis_type, "RBChebyshev");
    EXPECT_EQ(m.min_dist, 2.0);
    EXPECT_EQ(m.max_dist, 5.0);
    EXPECT_EQ(m.radial_basis_size, 2);
    EXPECT_EQ(m.radial_funcs_count, 1);
    EXPECT_EQ(m.radial_coeffs, (std::vector<double>{0.1, 0.2}));
    EXPECT_EQ(m.alpha_moments_count, 1);
    EXPECT_EQ(m.alpha_index_basic, (std::vector<std::array<std::int32_t, 4>>{{0, 0, 0, 0}}));
    EXPECT_TRUE(m.alpha_index_times.empty());
    EXPECT_EQ(m.alpha_moment_mapping, (std::vector<std::int32_t>{0}));
}

// Each claim is far beyond what the bytes hold: the read fails where the values run out,
// and nothing the size of the claim was ever allocated.
TEST(Mlip2Reader, CountsAreBackedByValuesBeforeStorageGrows) {
    // Each message names the first spot where the real data runs out. With species_count raised,
    // the reader expects a second radial block after 0-0 and meets alpha_moments_count instead.
    // The other claims fail on the first missing value of their list.
    const struct {
        std::string from, to, message;
    } cases[] = {
        {"species_count = 1", "species_count = 2147483647", "unexpected radial coefficient block alpha_moments_count"},
        {"radial_basis_size = 2", "radial_basis_size = 2147483647", "could not read radial coefficients value"},
        {"alpha_moments_count = 1\nalpha_index_basic_count = 1",
         "alpha_moments_count = 2147483647\nalpha_index_basic_count = 2147483647", "could not read alpha_index_basic value"},
        {"alpha_scalar_moments = 1", "alpha_scalar_moments = 2147483647", "could not read alpha_moment_mapping value"},
    };
    for (const auto& c : cases) {
        OfficialMtpModel m;
        EXPECT_EQ(parse_message(replaced(c.from, c.to), m), "invalid MLIP-2 MTP potential 'p.mtp': " + c.message);
        // A bound of 16 is far below any claimed count, so storage must grow with the values
        // actually read, not with a reserve of the declared size.
        EXPECT_LE(m.radial_coeffs.capacity(), 16u);
        EXPECT_LE(m.alpha_index_basic.capacity(), 16u);
        EXPECT_LE(m.alpha_moment_mapping.capacity(), 16u);
    }
}

// Numbers keep the '.' decimal point whatever locale the process has made global.
TEST(Mlip2Reader, NumbersUseTheClassicLocale) {
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The global locale gets a ',' decimal point, under which '0.1' would not read as 0.1. The old
    // locale is restored straight after the parse so no other check runs under the comma.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    OfficialMtpModel m;
    const std::string message = parse_message(kLayout, m);
    std::locale::global(previous);
    EXPECT_EQ(message, "");
    EXPECT_EQ(m.radial_coeffs, (std::vector<double>{0.1, 0.2}));
}

TEST(Mlip2Reader, ExponentSumsAreBoundedWithout32BitOverflow) {
    OfficialMtpModel m;
    // 2147483647 + 2147483647 + 2 wraps to 0 in 32-bit arithmetic and would slip under the limit.
    // The expected error shows the sum is taken without that wrap.
    EXPECT_EQ(parse_message(replaced("{{0, 0, 0, 0}}", "{{0, 2147483647, 2147483647, 2}}"), m),
              "invalid MLIP-2 MTP potential 'p.mtp': alpha_index_basic exponents must not sum to more than 64");
    OfficialMtpModel ok;
    // 20 + 20 + 24 = 64 sits exactly on mlip2_max_exponent_sum, so the bound is inclusive and the
    // plan's max_degree reaches it.
    EXPECT_EQ(parse_message(replaced("{{0, 0, 0, 0}}", "{{0, 20, 20, 24}}"), ok), "");
    EXPECT_EQ(make_mlip2_plan(ok).max_degree, 64);
}

TEST(Mlip2Plan, RenumbersNamedSlotsDensely) {
    OfficialMtpModel m;
    m.species_count = 1;
    m.radial_funcs_count = 1;
    m.radial_basis_size = 1;
    // The declared count is huge, but the plan sizes its slots from the names actually used, not
    // from this field.
    m.alpha_moments_count = 2147483647;
    m.alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}};
    m.alpha_index_times = {{0, 1, 1, 2000000000}, {2000000000, 1, 2, 7}, {9, 9, 1, 1}};
    m.alpha_moment_mapping = {7, 2000000000, 2147483646, 1};
    const Mlip2Plan plan = make_mlip2_plan(m);
    // Basic slots keep 0 and 1; 7, 9, 2000000000 and 2147483646 become 2, 3, 4 and 5.
    EXPECT_EQ(plan.moment_slots, 6);
    // Only the first, second and fourth entries of a product are slot names and get renumbered.
    // The third entry, for example the 2 in the second product, is left as it was.
    EXPECT_EQ(plan.times, (std::vector<std::array<std::int32_t, 4>>{{0, 1, 1, 4}, {4, 1, 2, 2}, {3, 3, 1, 1}}));
    EXPECT_EQ(plan.mapping, (std::vector<std::int32_t>{2, 4, 5, 1}));
    // features is one more than the four mapped moments. The fuzz target's row[0] == 1.0 check
    // shows the extra leading entry.
    EXPECT_EQ(plan.features, 5);
}

TEST(Mlip2Loader, RefusesWhatIsNotARegularFile) {
    OfficialMtpModel m;
    // /dev/zero opens but never ends, so the file-type check must come before any read. A missing
    // path fails at open instead.
    EXPECT_EQ(invalid_argument_message([&] { load_mtp_potential(m, "/dev/zero"); }),
              "invalid MLIP-2 MTP potential '/dev/zero': not a regular file");
    EXPECT_EQ(invalid_argument_message([&] { load_mtp_potential(m, "/nonexistent/x.mtp"); }),
              "invalid MLIP-2 MTP potential '/nonexistent/x.mtp': cannot open file");
}

}  // namespace
}  // namespace orbiquant
