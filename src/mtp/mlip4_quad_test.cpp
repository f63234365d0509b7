/*
 * Checks quad-double arithmetic against values whose exact form is known: renormalisation of tiny
 * and overlapping parts, exact products of doubles, long division checked by multiplying back,
 * products of full four-component quads, exact cancellation to zero, NaN propagation, the
 * threshold comparison of absolute values, and long sums (the series for e and a harmonic number)
 * checked far below double precision.
 */
#include "mtp/mlip4_quad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orbiquant {
namespace {

// The components are set directly, without renormalising, so a case can differ from another only
// in its lower components.
Mtp4Quad quad(double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    Mtp4Quad q;
    q.c[0] = a;
    q.c[1] = b;
    q.c[2] = c;
    q.c[3] = d;
    return q;
}

// All four value components are compared exactly; the scratch slot c[4] is not checked.
void expect_components(const Mtp4Quad& q, double a, double b, double c, double d) {
    EXPECT_EQ(q.c[0], a);
    EXPECT_EQ(q.c[1], b);
    EXPECT_EQ(q.c[2], c);
    EXPECT_EQ(q.c[3], d);
}

TEST(Mtp4Quad, RenormalisationKeepsValuesThatAreNotDoubles) {
    // 1e-40 is far below the ulp of 1 and would vanish in a plain double; the quad keeps it as the
    // second component.
    double a[5] = {1.0, 1e-40, 0.0, 0.0, 0.0};
    mtp4_quad_renormalize(a);
    EXPECT_EQ(a[0], 1.0);
    EXPECT_EQ(a[1], 1e-40);
    EXPECT_EQ(a[2], 0.0);
    EXPECT_EQ(a[3], 0.0);
    const double half_ulp = std::ldexp(1.0, -53);
    // Exactly half an ulp of 1 is a rounding tie that a double sum would drop, but it must stay as
    // its own component.
    double b[5] = {1.0, half_ulp, 0.0, 0.0, 0.0};
    mtp4_quad_renormalize(b);
    EXPECT_EQ(b[0], 1.0);
    EXPECT_EQ(b[1], half_ulp);
    EXPECT_EQ(b[2], 0.0);
    EXPECT_EQ(b[3], 0.0);
    // Overlapping input becomes non-overlapping: 1 + 1 + 2^-60 + 2^-60.
    double c[5] = {1.0, 1.0, std::ldexp(1.0, -60), std::ldexp(1.0, -60), 0.0};
    mtp4_quad_renormalize(c);
    // 1 + 1 = 2 exactly, and 2^-60 + 2^-60 = 2^-59 merges into one component, leaving the last two
    // as zero.
    EXPECT_EQ(c[0], 2.0);
    EXPECT_EQ(c[1], std::ldexp(1.0, -59));
    EXPECT_EQ(c[2], 0.0);
}

TEST(Mtp4Quad, ExactProductsOfDoublesSplitIntoComponents) {
    // (2^53 - 1)^2 = 2^106 - 2^54 + 1 needs two doubles; only an exact two-product (no
    // rounding of the partial products, no fused multiply-add shortcuts) gets the 1.
    Mtp4Quad x(9007199254740991.0);
    mtp4_quad_mul(x, 9007199254740991.0, 0.0, 0.0, 0.0);
    expect_components(x, std::ldexp(1.0, 106) - std::ldexp(1.0, 54), 1.0, 0.0, 0.0);
    // (1 + 2^-60)^3 = 1 + 3 2^-60 + 3 2^-120 + 2^-180.
    const double e = std::ldexp(1.0, -60);
    Mtp4Quad y(1.0);
    mtp4_quad_add(y, e, 0.0, 0.0, 0.0);
    Mtp4Quad cube = y;
    mtp4_quad_mul(cube, y);
    mtp4_quad_mul(cube, y);
    // Each power of 2^-60 lies far below the ulp of the term above it, so the four terms of the
    // cube land exactly in separate components.
    expect_components(cube, 1.0, 3.0 * e, 3.0 * e * e, e * e * e);
    // The quad-by-double product of the same.
    const Mtp4Quad scaled = mtp4_quad_mul_double(cube, 3.0);
    expect_components(scaled, 3.0, 9.0 * e, 9.0 * e * e, 3.0 * e * e * e);
}

TEST(Mtp4Quad, DivisionToFarBeyondDoublePrecision) {
    struct Case {
        double x, y;
    };
    // The cases cover repeating quotients, a negative dividend, a negative divisor and far-apart
    // exponents near the ends of the double range.
    const Case cases[] = {{1.0, 3.0}, {10.0, 7.0}, {-2.0, 49.0}, {1e-150, 3e10}, {1e200, -1.1e-100}};
    for (const Case& c : cases) {
        const Mtp4Quad q = mtp4_quad_div(Mtp4Quad(c.x), Mtp4Quad(c.y));
        Mtp4Quad back = q;
        mtp4_quad_mul(back, c.y, 0.0, 0.0, 0.0);
        mtp4_quad_sub(back, Mtp4Quad(c.x));
        // The residual of y times the quotient must be below 1e-60 relative to x, about 1e44 times
        // tighter than double precision.
        EXPECT_LT(std::fabs(back.c[0]), 1e-60 * std::fabs(c.x)) << c.x << " / " << c.y;
        // The same check, multiplying back through mtp4_quad_mul_double instead.
        const Mtp4Quad via_double = mtp4_quad_mul_double(q, c.y);
        Mtp4Quad diff = via_double;
        mtp4_quad_sub(diff, Mtp4Quad(c.x));
        EXPECT_LT(std::fabs(diff.c[0]), 1e-60 * std::fabs(c.x)) << c.x << " / " << c.y;
    }
    // A quad-double divisor: (1/3) / (1/7) = 7/3.
    const Mtp4Quad third = mtp4_quad_div(Mtp4Quad(1.0), Mtp4Quad(3.0));
    const Mtp4Quad seventh = mtp4_quad_div(Mtp4Quad(1.0), Mtp4Quad(7.0));
    // Both operands have four components, so 3 * (1/3)/(1/7) - 7 leaves only the quad's own
    // rounding.
    Mtp4Quad r = mtp4_quad_div(third, seventh);
    mtp4_quad_mul(r, 3.0, 0.0, 0.0, 0.0);
    mtp4_quad_sub(r, Mtp4Quad(7.0));
    EXPECT_LT(std::fabs(r.c[0]), 1e-60);
}

TEST(Mtp4Quad, ProductOfTwoFullQuadsKeepsEveryErrorTerm) {
    // a/b and c/d have all four components; b d (a/b) (c/d) - a c cancels to the quad's own
    // rounding only when no cross term of the product is lost, down to the eps^3 ones
    // (9 (1/3)^2 - 1 among them). Unequal factors too: in a square some terms cancel in pairs.
    struct Case {
        double a, b, c, d;
    };
    const Case cases[] = {{1.0, 3.0, 1.0, 3.0}, {1.0, 3.0, 1.0, 7.0}, {2.0, 3.0, 5.0, 11.0}, {-10.0, 7.0, 1.0, 13.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.a << "/" << k.b << " * " << k.c << "/" << k.d);
        const Mtp4Quad x = mtp4_quad_div(Mtp4Quad(k.a), Mtp4Quad(k.b));
        const Mtp4Quad y = mtp4_quad_div(Mtp4Quad(k.c), Mtp4Quad(k.d));
        // Nonzero fourth components make the product use every cross term down to eps^3.
        ASSERT_NE(x.c[3], 0.0);
        ASSERT_NE(y.c[3], 0.0);
        Mtp4Quad product = x;
        mtp4_quad_mul(product, y);
        const double bound = 1e-60 * std::fabs(k.a * k.c);
        Mtp4Quad by_quad = product;
        mtp4_quad_mul(by_quad, k.b * k.d, 0.0, 0.0, 0.0);
        mtp4_quad_sub(by_quad, Mtp4Quad(k.a * k.c));
        EXPECT_LT(std::fabs(by_quad.c[0]), bound);
        Mtp4Quad by_double = mtp4_quad_mul_double(product, k.b * k.d);
        mtp4_quad_sub(by_double, Mtp4Quad(k.a * k.c));
        EXPECT_LT(std::fabs(by_double.c[0]), bound);
    }
}

TEST(Mtp4Quad, ExactCancellationGivesZeroComponents) {
    // The multiplier has two components, so x uses several; adding its negation, or subtracting x
    // from itself, must give zero in every component, not a tiny residue.
    Mtp4Quad x = mtp4_quad_div(Mtp4Quad(1.0), Mtp4Quad(3.0));
    mtp4_quad_mul(x, 1e10, 7.0, 0.0, 0.0);
    Mtp4Quad sum = x;
    mtp4_quad_add(sum, mtp4_quad_neg(x));
    expect_components(sum, 0.0, 0.0, 0.0, 0.0);
    Mtp4Quad diff = x;
    mtp4_quad_sub(diff, x);
    expect_components(diff, 0.0, 0.0, 0.0, 0.0);
}

TEST(Mtp4Quad, NaNPropagates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN sits in a lower component; the sum of the components must still be NaN after
    // renormalising.
    double c[5] = {1.0, nan, 0.0, 0.0, 0.0};
    mtp4_quad_renormalize(c);
    EXPECT_TRUE(std::isnan(c[0] + c[1] + c[2] + c[3]));
    Mtp4Quad x(2.0);
    mtp4_quad_add(x, 0.0, nan, 0.0, 0.0);
    EXPECT_TRUE(std::isnan(x.c[0]));
    Mtp4Quad y(2.0);
    mtp4_quad_mul(y, nan, 0.0, 0.0, 0.0);
    EXPECT_TRUE(std::isnan(y.c[0]));
}

TEST(Mtp4Quad, AbsoluteValueComparedWithAThreshold) {
    const double h = 1e-20;
    struct Case {
        Mtp4Quad x;
        int expected;
    };
    // 1e-20 of either sign ties with h and gives 0. For a negative leading component, taking the
    // absolute value flips the lower part too, so (-1e-20, 1e-40) lies just below h. Zero and
    // -5e-21 are below h.
    const Case cases[] = {
        {quad(1e-20), 0},          {quad(-1e-20), 0},         {quad(1e-20, -1e-40), -1}, {quad(1e-20, 1e-40), 1},
        {quad(-1e-20, 1e-40), -1}, {quad(-1e-20, -1e-40), 1}, {quad(1e-20, 0.0, 0.0, -1e-70), -1},
        {quad(2e-20), 1},          {quad(0.0), -1},           {quad(-5e-21), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(mtp4_quad_compare_abs(c.x, h), c.expected) << c.x.c[0] << " " << c.x.c[1];
}

TEST(Mtp4Quad, SumsOfManyTermsStayExact) {
    // sum of 1/k! for k = 0..30 against e to far beyond double precision, and the harmonic
    // number H_20 = 55835135 / 15519504 as an exact rational.
    Mtp4Quad term(1.0), sum(1.0);
    // Repeated division gives term = 1/k!, and 31 terms are summed. The truncation error is about
    // 1/31!, roughly 1.2e-34, well inside the 1e-31 tolerance.
    for (int k = 1; k <= 30; ++k) {
        term = mtp4_quad_div(term, Mtp4Quad(static_cast<double>(k)));
        mtp4_quad_add(sum, term);
    }
    // e = 2.71828182845904523536028747135266249775724709369995957496696762772407663...
    const Mtp4Quad e_hi(2.718281828459045);
    Mtp4Quad diff = sum;
    mtp4_quad_sub(diff, e_hi);
    // e - 2.718281828459045 (the double) = 1.4456468917292501578e-16 ...
    EXPECT_NEAR(diff.c[0], 1.4456468917292502e-16, 1e-31);
    Mtp4Quad h(0.0);
    // H_20 is built from 20 rounded quotients; multiplying by the denominator 15519504 and
    // subtracting the numerator leaves only their accumulated rounding.
    for (int k = 1; k <= 20; ++k) mtp4_quad_add(h, mtp4_quad_div(Mtp4Quad(1.0), Mtp4Quad(static_cast<double>(k))));
    mtp4_quad_mul(h, 15519504.0, 0.0, 0.0, 0.0);
    mtp4_quad_sub(h, Mtp4Quad(55835135.0));
    EXPECT_LT(std::fabs(h.c[0]), 1e-55);
}

}  // namespace
}  // namespace orbiquant
