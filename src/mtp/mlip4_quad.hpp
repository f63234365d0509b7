#pragma once
// Quad-double numbers: the unevaluated sum of four doubles (about 212 bits), for the exact
// Gram elimination of MLIP-4 bases at load time. The fast published algorithms with
// Dekker's split; every operation is written so that no multiply-add may be fused
// (the build forbids contraction), since the error-free transformations rely on it.

namespace orbiquant {

struct Mtp4Quad {
    // The value is c[0] + c[1] + c[2] + c[3]; c[4] is renormalisation scratch.
    double c[5] = {0.0, 0.0, 0.0, 0.0, 0.0};

    Mtp4Quad() = default;
    explicit Mtp4Quad(double x) : c{x, 0.0, 0.0, 0.0, 0.0} {}
};

// c[0] + ... + c[4] into non-overlapping decreasing components, in place.
void mtp4_quad_renormalize(double c[5]);

// x = x * y and x = x + y, the right operand given by its four components.
void mtp4_quad_mul(Mtp4Quad& x, double y0, double y1, double y2, double y3);
void mtp4_quad_add(Mtp4Quad& x, double y0, double y1, double y2, double y3);

inline void mtp4_quad_mul(Mtp4Quad& x, const Mtp4Quad& y) { mtp4_quad_mul(x, y.c[0], y.c[1], y.c[2], y.c[3]); }
inline void mtp4_quad_add(Mtp4Quad& x, const Mtp4Quad& y) { mtp4_quad_add(x, y.c[0], y.c[1], y.c[2], y.c[3]); }
inline void mtp4_quad_sub(Mtp4Quad& x, const Mtp4Quad& y) { mtp4_quad_add(x, -y.c[0], -y.c[1], -y.c[2], -y.c[3]); }

// x * q for a double q.
Mtp4Quad mtp4_quad_mul_double(const Mtp4Quad& x, double q);
// x / y by long division with four quotient digits.
Mtp4Quad mtp4_quad_div(const Mtp4Quad& x, const Mtp4Quad& y);

Mtp4Quad mtp4_quad_neg(const Mtp4Quad& x);
Mtp4Quad mtp4_quad_abs(const Mtp4Quad& x);

// Sign of |x| - h for a positive double h: -1, 0 or 1.
int mtp4_quad_compare_abs(const Mtp4Quad& x, double h);

}  // namespace orbiquant
