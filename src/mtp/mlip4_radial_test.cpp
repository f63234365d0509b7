/*
 * Checks the radial bases against their construction messages, closed-form values and
 * orthonormality. build parses a JSON literal and runs build_mtp4_radial_basis; values evaluates
 * at r squared. The case table pins the order in which the builder reads keys and reports faults,
 * and the value tests recompute each class's formula by hand. The integral tests use a 20-node
 * Gauss-Legendre rule to check that the Vdw and Cinf families are orthonormal. Midpoint averages
 * over the angle recover leading coefficients of the Cinf series.
 */
#include "mtp/mlip4_radial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

Mtp4RadialBasis build(const std::string& class_name, int basis_size, const std::string& params_json) {
    Mtp4RadialBasis basis;
    build_mtp4_radial_basis(class_name, basis_size, json_parse_document(params_json), basis);
    return basis;
}

std::vector<double> values(const Mtp4RadialBasis& basis, double r, int i = 0, int j = 0) {
    // Prefilled with -1.0 so that any entry evaluate leaves unwritten shows up in a comparison.
    std::vector<double> out(static_cast<std::size_t>(basis.basis_size), -1.0);
    // evaluate takes a squared distance, so the helper squares r.
    basis.evaluate(i, j, out.data(), r * r);
    return out;
}

// Composite Gauss-Legendre rule on [a, b]: panels x 20 nodes.
double integrate(const std::function<double(double)>& f, double a, double b, int panels) {
    // Nodes and weights are computed on the first call and reused by every later one.
    static std::vector<double> nodes, weights;
    const int n = 20;
    if (nodes.empty()) {
        for (int i = 0; i < n; ++i) {
            // Newton's method starts from a cosine estimate of the i-th root of P_20; the inner
            // loop builds P_20(x) and P_19(x) with the three-term Legendre recurrence.
            double x = std::cos(M_PI * (i + 0.75) / (n + 0.5));
            for (int iter = 0; iter < 100; ++iter) {
                double p0 = 1.0, p1 = x;
                for (int k = 2; k <= n; ++k) {
                    const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                // This is P_20'(x) from P_20 and P_19. A root is kept once the Newton step drops
                // below 1e-16, with weight 2 / ((1 - x^2) P_20'(x)^2).
                const double dp = n * (x * p1 - p0) / (x * x - 1.0);
                const double dx = p1 / dp;
                x -= dx;
                if (std::fabs(dx) < 1e-16) {
                    nodes.push_back(x);
                    weights.push_back(2.0 / ((1.0 - x * x) * dp * dp));
                    break;
                }
            }
        }
    }
    double total = 0.0;
    // Each panel of width h is mapped onto [-1, 1] about its midpoint, hence the factor h / 2.
    const double h = (b - a) / panels;
    for (int p = 0; p < panels; ++p) {
        const double mid = a + (p + 0.5) * h;
        for (int i = 0; i < n; ++i) total += weights[i] * f(mid + 0.5 * h * nodes[i]) * 0.5 * h;
    }
    return total;
}

TEST(Mtp4RadialBasis, ConstructionMessages) {
    struct Case {
        std::string class_name;
        int basis_size;
        std::string params, expected;
    };
    const std::string bad = "invalid MLIP-4 radial basis parameters: ";
    const std::string bad_damped = "invalid MLIP-4 RadialBasisVdwDamped parameters: ";
    const std::string size = bad + "size must be in 1..21", ordered = bad + "maxdist must be greater than mindist";
    const std::string damped_size = bad_damped + "size must be 1 or 2";
    const std::string damped_params = bad_damped + "params must hold at least 2 values";
    // An empty expectation marks a case that must build without error. The others pin which
    // message wins when faults meet: size 0 with negative distances reports the size, and
    // RadialBasisGauss without mindist reports the key, since distances are read before the class
    // is checked.
    const Case cases[] = {
        {"RadialBasisChebyshev", 8, R"({"mindist": 1, "maxdist": 5})", ""},
        {"RadialBasisChebyshev", 0, R"({"mindist": 1, "maxdist": 5})", size},
        {"RadialBasisChebyshev", 21, R"({"mindist": 1, "maxdist": 5})", ""},
        {"RadialBasisChebyshev", 22, R"({"mindist": 1, "maxdist": 5})", size},
        {"RadialBasisChebyshev", 4, R"({"mindist": 5, "maxdist": 5})", ordered},
        {"RadialBasisChebyshev", 4, R"({"mindist": -0.5, "maxdist": 5})", bad + "mindist must not be negative"},
        {"RadialBasisChebyshev", 0, R"({"mindist": -0.5, "maxdist": -1})", size},
        {"RadialBasisChebyshev", 4, R"({"mindist": 0, "maxdist": 5})", ""},
        {"RadialBasisChebyshev", 4, R"({"maxdist": 5})", "MLIP-4 JSON is missing key 'mindist'"},
        {"RadialBasisChebyshev", 4, R"({"mindist": 1})", "MLIP-4 JSON is missing key 'maxdist'"},
        {"RadialBasisChebyshev", 4, R"({"mindist": "1", "maxdist": 5})", "MLIP-4 JSON value is not a finite number"},
        {"RadialBasisVdw", 4, R"({"mindist": 0, "maxdist": 5})", "RadialBasisVdw requires mindist > 0"},
        {"RadialBasisVdw", 22, R"({"mindist": 0, "maxdist": 5})", size},
        {"RadialBasisVdw", 21, R"({"mindist": 1, "maxdist": 5})", ""},
        {"RadialBasisCinf", 21, R"({"mindist": 0, "maxdist": 5})", ""},
        {"RadialBasisCinf", 4, R"({"mindist": 4, "maxdist": 5})", ""},
        // beyond the series' range
        {"RadialBasisCinf", 4, R"({"mindist": 4.01, "maxdist": 5})",
         bad + "RadialBasisCinf needs mindist <= 0.8 maxdist"},
        {"RadialBasisGauss", 4, R"({"mindist": 1, "maxdist": 5})", "unsupported native MLIP-4 radial basis JSON class"},
        {"RadialBasisGauss", 4, R"({"maxdist": 5})", "MLIP-4 JSON is missing key 'mindist'"},
        {"radialbasisvdwdamped", 1, R"({"cutoff": 5})", "MLIP-4 JSON is missing key 'mindist'"},
        {"RadialBasisVdwDamped", 1, R"({"cutoff": 5})", ""},
        {"RadialBasisVdwDamped", 2, R"({"cutoff": 5, "params": [1, 2]})", ""},
        {"RadialBasisVdwDamped", 3, R"({"cutoff": 5})", damped_size},
        {"RadialBasisVdwDamped", 0, R"({"cutoff": 0, "params": [1]})", damped_size},
        {"RadialBasisVdwDamped", 1, R"({"cutoff": 0})", bad_damped + "cutoff must be positive"},
        {"RadialBasisVdwDamped", 1, R"({"cutoff": 0, "params": [1]})", bad_damped + "cutoff must be positive"},
        {"RadialBasisVdwDamped", 1, R"({"cutoff": 5, "params": [1]})", damped_params},
        {"RadialBasisVdwDamped", 1, R"({"cutoff": 5, "params": 7})", damped_params},  // not an array: no entries
        {"RadialBasisVdwDamped", 1, R"({"cutoff": 5, "params": [1, null]})", "MLIP-4 JSON value is not a finite number"},
        {"RadialBasisVdwDamped", 1, R"({"mindist": 1})", "MLIP-4 JSON is missing key 'cutoff'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(invalid_argument_message([&] { build(c.class_name, c.basis_size, c.params); }), c.expected)
            << c.class_name << " " << c.basis_size << " " << c.params;
    }
}

TEST(Mtp4RadialBasis, ChebyshevValues) {
    const Mtp4RadialBasis basis = build("RadialBasisChebyshev", 3, R"({"mindist": 1, "maxdist": 5})");
    // With min 1, max 5 and r = 3, d = -2 and s = 0, so the values are d^2 = 4, 0 and -d^2 = -4; r
    // = 5 and r = 6 lie at or beyond max_dist.
    EXPECT_EQ(values(basis, 3.0), (std::vector<double>{4.0, 0.0, -4.0}));
    EXPECT_EQ(values(basis, 5.0), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(values(basis, 6.0), (std::vector<double>{0.0, 0.0, 0.0}));
    // T_k(s) (r - max)^2, also below min_dist (no clamping).
    const Mtp4RadialBasis wide = build("RadialBasisChebyshev", 9, R"({"mindist": 1.5, "maxdist": 4.5})");
    for (double r : {0.7, 1.5, 2.2, 3.9, 4.49}) {
        // s maps [1.5, 4.5] onto [-1, 1]; r = 0.7 gives s of about -1.53, outside that range.
        const double s = (2.0 * r - 6.0) / 3.0;
        const std::vector<double> v = values(wide, r);
        for (int k = 0; k < 9; ++k) {
            // Outside [-1, 1] the Chebyshev polynomial is cosh(k acosh |s|), negated for odd k
            // when s < 0.
            const double t = std::fabs(s) <= 1.0 ? std::cos(k * std::acos(s)) : std::cosh(k * std::acosh(std::fabs(s))) * (s < 0 && k % 2 ? -1.0 : 1.0);
            EXPECT_NEAR(v[k], t * (r - 4.5) * (r - 4.5), 1e-12 * (1.0 + std::fabs(t))) << r << " " << k;
        }
    }
}

TEST(Mtp4RadialBasis, VdwCoreShellAndOrthonormalFamily) {
    const Mtp4RadialBasis basis = build("RadialBasisVdw", 4, R"({"mindist": 1, "maxdist": 5})");
    // 1.005^2 = 1.010025 lies within the core bound 1.02 min_dist^2, and r = 5 sits exactly at the
    // cutoff.
    EXPECT_EQ(values(basis, 1.005), (std::vector<double>{2.5, 0.0, 0.0, 0.0}));
    EXPECT_EQ(values(basis, 5.0), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
    // Just outside the core: t = 1 / r^2, the repulsive term and g_1 = C t^3 exp(1 / (t - 1)).
    const double r = 1.3, t = 1.0 / (r * r), g = std::exp(1.0 / (t - 1.0));
    const std::vector<double> v = values(basis, r);
    EXPECT_NEAR(v[0], 2.5 * std::pow(1.0 - M_E * g, 3), 1e-14);
    EXPECT_NEAR(v[1], 102.29506754983308 * t * t * t * g, 1e-13);

    // g_1 .. g_20 orthonormal on 0 <= t <= 1 under dt (r = min_dist / sqrt(t)); a far
    // cutoff keeps the whole range, the core cut at t = 1 / 1.02 loses under 1e-20.
    const int b = 21;
    // The far cutoff keeps r = 1.7 / sqrt(1e-12) = 1.7e6 inside the basis over the whole
    // integration range.
    const Mtp4RadialBasis full = build("RadialBasisVdw", b, R"({"mindist": 1.7, "maxdist": 1e7})");
    std::vector<std::vector<double>> at;
    std::vector<double> gram((b - 1) * (b - 1), 0.0);
    // Only pairs with k >= j are integrated, and both indices run over values 1..20, so the core
    // term out[0] is left out.
    for (int jk = 0; jk < (b - 1) * (b - 1); ++jk) {
        const int j = jk / (b - 1) + 1, k = jk % (b - 1) + 1;
        if (k < j) continue;
        gram[jk] = integrate(
            [&](double tt) {
                if (tt <= 0.0) return 0.0;
                // r = 1.7 / sqrt(t) makes min_dist^2 / r^2 equal t, the variable the Vdw family is
                // defined in.
                const std::vector<double> w = values(full, 1.7 / std::sqrt(tt));
                return w[j] * w[k];
            },
            1e-12, 1.0 / 1.02, 60);
        EXPECT_NEAR(gram[jk], j == k ? 1.0 : 0.0, 1e-11) << j << " " << k;
    }
}

TEST(Mtp4RadialBasis, CinfNormaliserAndRowsAtTellingRatios) {
    const Mtp4RadialBasis z0 = build("RadialBasisCinf", 2, R"({"mindist": 0, "maxdist": 5})");
    // z = 0 gives theta = pi / 2, an exponent factor of -2, and an inner cutoff of 49/50 of 25.
    EXPECT_NEAR(z0.normaliser, 11.926876195261517, 2e-14 * 12);
    EXPECT_NEAR(z0.recurrence[0][0], 10.9503363198632, 1e-13);
    EXPECT_NEAR(z0.recurrence[0][1], -0.0764969200554938, 1e-14);
    EXPECT_EQ(z0.recurrence[0][2], 0.0);
    EXPECT_NEAR(z0.recurrence[1][0], 7.37396517832395, 1e-13);
    EXPECT_NEAR(z0.recurrence[1][1], -0.237921045038613, 1e-14);
    EXPECT_NEAR(z0.recurrence[1][2], -0.0913213960548464, 1e-14);
    EXPECT_EQ(z0.exponent_factor, -2.0);
    EXPECT_EQ(z0.inner_cutoff_sq, 49.0 * 25.0 / 50.0);
    // z = 0.5 gives an exponent factor of (1 - 0.25)(-2) = -1.5.
    const Mtp4RadialBasis half = build("RadialBasisCinf", 1, R"({"mindist": 2, "maxdist": 4})");
    EXPECT_NEAR(half.normaliser, 6.854997920306045, 1e-13);
    EXPECT_NEAR(half.recurrence[0][0], 9.3831189019278, 1e-13);
    EXPECT_NEAR(half.recurrence[0][1], -0.0915587957261004, 1e-14);
    EXPECT_EQ(half.exponent_factor, -1.5);
    // The series' leading terms themselves: at theta = 0 every cos(2 l theta) is 1, and the
    // even-index sums follow from theta = pi / 2 and pi / 4 combinations; U[0] is the mean
    // over theta of N, the projection's defining property.
    double mean = 0.0;
    const int m = 64;
    // Over 64 midpoint angles the average of cos(2 l theta) vanishes for each l from 1 to 25,
    // because only multiples of 64 survive. This mean is therefore the constant coefficient, and
    // twice the cos(2 theta) average below is the next one.
    for (int i = 0; i < m; ++i) mean += mtp4_cinf_normaliser(M_PI * (i + 0.5) / m) / m;
    EXPECT_NEAR(mean, 6.5984751303174836, 1e-14);
    double first = 0.0;
    for (int i = 0; i < m; ++i) {
        const double th = M_PI * (i + 0.5) / m;
        first += 2.0 * std::cos(2.0 * th) * mtp4_cinf_normaliser(th) / m;
    }
    EXPECT_NEAR(first, -4.4869251131191747, 1e-14);
    double a00 = 0.0, b01 = 0.0;
    for (int i = 0; i < m; ++i) {
        const double th = M_PI * (i + 0.5) / m;
        a00 += mtp4_cinf_row(0, th)[0] / m;
        b01 += 2.0 * std::cos(2.0 * th) * mtp4_cinf_row(0, th)[1] / m;
        // The third entry of row 0 is zero at every angle, which matches the exact zero checked
        // for z0.
        EXPECT_EQ(mtp4_cinf_row(0, th)[2], 0.0);
    }
    EXPECT_NEAR(a00, 8.90185639857484, 1e-13);
    EXPECT_NEAR(b01, -0.0285586929443533, 1e-14);
}

TEST(Mtp4RadialBasis, CinfFamilyIsOrthonormalUnderDu) {
    const int b = 21;
    // z = 0.8 is the end of the series' range, where theta = 0.
    for (const double z : {0.0, 0.25, 0.5, 0.8}) {
        const double max_dist = 6.0;
        const std::string params =
            "{\"mindist\": " + std::to_string(z * max_dist) + ", \"maxdist\": " + std::to_string(max_dist) + "}";
        const Mtp4RadialBasis basis = build("RadialBasisCinf", b, params);
        const double zz = basis.min_dist / basis.max_dist;
        // With u = r / max_dist the values vanish from u^2 = (49 + z) / 50 on, so the integral
        // stops there.
        const double u_end = std::sqrt((49.0 + zz) / 50.0);
        for (int j = 0; j < b; ++j) {
            // Past the first three rows k steps by 5 to keep the number of integrals down.
            for (int k = j; k < b; k += (j < 3 ? 1 : 5)) {
                const double g = integrate(
                    [&](double u) {
                        const std::vector<double> w = values(basis, u * max_dist);
                        return w[j] * w[k];
                    },
                    0.0, u_end, 40);
                EXPECT_NEAR(g, j == k ? 1.0 : 0.0, 1e-11) << "Z=" << z << " " << j << " " << k;
            }
        }
        // Zero from the inner cutoff on, slightly inside max_dist.
        std::vector<double> w(b);
        // Exactly at the inner cutoff the >= test gives zero, while a point a relative 1e-6 inside
        // gives a positive first value.
        basis.evaluate(0, 0, w.data(), basis.inner_cutoff_sq);
        EXPECT_EQ(w[0], 0.0);
        basis.evaluate(0, 0, w.data(), basis.inner_cutoff_sq * (1.0 - 1e-6));
        EXPECT_GT(w[0], 0.0);
        EXPECT_EQ(basis.inner_cutoff_sq, (zz + 49.0) * (max_dist * max_dist) / 50.0);
    }
}

TEST(Mtp4RadialBasis, VdwDampedValuesAndSpeciesCoverage) {
    // Without params the four built-in values apply: p0, p1 and the radii of species 0 and 1.
    const Mtp4RadialBasis basis = build("RadialBasisVdwDamped", 2, R"({"cutoff": 6})");
    EXPECT_EQ(basis.max_dist, 6.0);
    EXPECT_EQ(basis.min_dist, 0.0);
    const double p0 = -0.33528, p1 = 2.86229, rho[2] = {1.001, 1.452};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const double radius = (rho[i] + rho[j]) * p0 + p1, q = radius * radius, x = 2.3 * 2.3;
            const std::vector<double> v = values(basis, 2.3, i, j);
            EXPECT_NEAR(v[0], 100.0 / (x * x * x + q * q * q), 1e-13);
            EXPECT_NEAR(v[1], 100.0 / (x * x * x * x + q * q * q * q), 1e-13);
        }
    }
    // No cutoff test in the damped class itself.
    EXPECT_GT(values(basis, 9.0)[0], 0.0);
    const std::string coverage = "RadialBasisVdwDamped params do not cover MLIP-4 species";
    // Species 2 would need index 4 of four params. A two-value params array covers no species at
    // all, not even species 0.
    EXPECT_EQ(invalid_argument_message([&] { values(basis, 2.0, 2, 0); }), coverage);
    EXPECT_EQ(invalid_argument_message([&] { values(basis, 2.0, 1, 2); }), coverage);
    const Mtp4RadialBasis bare = build("RadialBasisVdwDamped", 1, R"({"cutoff": 6, "params": [1, 2]})");
    EXPECT_EQ(invalid_argument_message([&] { values(bare, 2.0, 0, 0); }), coverage);
}

}  // namespace
}  // namespace orbiquant
