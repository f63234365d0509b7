/*
 * Quad-double arithmetic built from error-free transformations: two_sum and two_prod return a
 * rounded result together with its exact error, and the three-term helpers fold such errors
 * together. Addition and multiplication combine components by order of magnitude into five
 * doubles, which mtp4_quad_renormalize turns into non-overlapping components of decreasing size.
 * Division computes one quotient digit at a time, using the multiply-by-double and subtraction
 * routines.
 */
#include "mtp/mlip4_quad.hpp"

namespace orbiquant {
namespace {

// s is the rounded sum and e its exact error, for operands of any size; v is the part of s that
// came from b.
inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double v = s - a;
    e = (a - (s - v)) + (b - v);
}

// For |a| >= |b|.
inline void quick_two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    e = b - (s - a);
}

// Multiplying by 2^27 + 1 leaves hi and lo with at most 26 significant bits each, so every partial
// product in two_prod is exact.
inline void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

inline void two_prod(double a, double b, double& p, double& e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    // The error of p is found by subtracting p from the four exact partial products, largest
    // first.
    e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

// On return, a holds the rounded sum of the three inputs and b, c hold its two error terms.
inline void three_sum(double& a, double& b, double& c) {
    double t1, t2, t3;
    two_sum(a, b, t1, t2);
    two_sum(c, t1, a, t3);
    two_sum(t2, t3, b, c);
}

// This is the same as three_sum, but the two lowest errors are merged into b with one plain
// addition.
inline void three_sum2(double& a, double& b, double c) {
    double t1, t2, t3;
    two_sum(a, b, t1, t2);
    two_sum(c, t1, a, t3);
    b = t2 + t3;
}

inline Mtp4Quad from_five(double c0, double c1, double c2, double c3, double c4) {
    Mtp4Quad q;
    q.c[0] = c0;
    q.c[1] = c1;
    q.c[2] = c2;
    q.c[3] = c3;
    q.c[4] = c4;
    mtp4_quad_renormalize(q.c);
    return q;
}

}  // namespace

void mtp4_quad_renormalize(double c[5]) {
    double s, e1, e2, e3, e4, s0;
    // The first pass goes from the bottom up: s0 ends up with almost the whole value, and e1..e4
    // hold the error at each level.
    quick_two_sum(c[3], c[4], s, e4);
    quick_two_sum(c[2], s, s, e3);
    quick_two_sum(c[1], s, s, e2);
    quick_two_sum(c[0], s, s0, e1);

    double out[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    int k = 0;
    double u, v, acc;
    // The second pass goes from the top down. A component is written out only when a nonzero
    // residue remains, so zero gaps are squeezed out; for example, 1 + 1 + 2^-60 + 2^-60 becomes
    // 2, 2^-59, 0, 0.
    quick_two_sum(s0, e1, u, v);
    if (v != 0.0) {  // a NaN residue counts as non-zero
        out[k++] = u;
        acc = v;
    } else {
        acc = u;
    }
    const double terms[3] = {e2, e3, e4};
    for (double term : terms) {
        quick_two_sum(acc, term, u, v);
        if (v != 0.0) {
            out[k++] = u;
            acc = v;
        } else {
            acc = u;
        }
    }
    out[k] = acc;  // k = 4 only when every test fired: the last residue is the scratch
    for (int i = 0; i < 5; ++i) c[i] = out[i];
}

void mtp4_quad_add(Mtp4Quad& x, double y0, double y1, double y2, double y3) {
    double s0, s1, s2, s3, t0, t1, t2, t3;
    two_sum(x.c[0], y0, s0, t0);
    two_sum(x.c[1], y1, s1, t1);
    two_sum(x.c[2], y2, s2, t2);
    two_sum(x.c[3], y3, s3, t3);
    // The error terms are grouped by order: t0 joins level 1, and the remaining errors are folded
    // into levels 2 and 3 and then into the fifth term.
    two_sum(s1, t0, s1, t0);
    three_sum(s2, t0, t1);
    three_sum2(s3, t0, t2);
    t0 = (t0 + t1) + t3;
    x = from_five(s0, s1, s2, s3, t0);
}

void mtp4_quad_mul(Mtp4Quad& x, double y0, double y1, double y2, double y3) {
    const double x0 = x.c[0], x1 = x.c[1], x2 = x.c[2], x3 = x.c[3];
    double p0, p1, p2, p3, p4, p5, q0, q1, q2, q3, q4, q5;
    two_prod(x0, y0, p0, q0);
    two_prod(x0, y1, p1, q1);
    two_prod(x1, y0, p2, q2);
    two_prod(x0, y2, p3, q3);
    two_prod(x1, y1, p4, q4);
    two_prod(x2, y0, p5, q5);

    // Terms of order 1 are p0; terms of order eps are p1, p2 and q0; terms of order eps^2 are p3,
    // p4, p5, q1 and q2. Each three_sum keeps a level's sum together with its errors.
    three_sum(p1, p2, q0);
    three_sum(p2, q1, q2);
    three_sum(p3, p4, p5);
    double s0, s1, s2, t0, t1;
    two_sum(p2, p3, s0, t0);
    two_sum(q1, p4, s1, t1);
    s2 = q2 + p5;
    two_sum(s1, t0, s1, t0);
    s2 = s2 + (t0 + t1);

    // Terms of order eps^3, in plain double products.
    const double small = ((((((x0 * y3 + x1 * y2) + x2 * y1) + x3 * y0) + q0) + q3) + q4) + q5;
    s1 = s1 + small;
    x = from_five(p0, p1, s0, s1, s2);
}

Mtp4Quad mtp4_quad_mul_double(const Mtp4Quad& x, double q) {
    double p0, p1, p2, q0, q1, q2;
    two_prod(x.c[0], q, p0, q0);
    two_prod(x.c[1], q, p1, q1);
    two_prod(x.c[2], q, p2, q2);
    double p3 = x.c[3] * q;
    double s1, s2;
    two_sum(q0, p1, s1, s2);
    three_sum(s2, q1, p2);
    three_sum2(q1, q2, p3);
    const double s3 = q1;
    const double s4 = q2 + p2;
    return from_five(p0, s1, s2, s3, s4);
}

Mtp4Quad mtp4_quad_div(const Mtp4Quad& x, const Mtp4Quad& y) {
    // Each quotient digit comes from dividing the remainder's leading component by y's leading
    // component; y times that digit is then subtracted exactly. For example, 1/3 gives q0 of about
    // 0.333 and a remainder near 1.85e-17, from which q1 follows.
    const double q0 = x.c[0] / y.c[0];
    Mtp4Quad r = x;
    mtp4_quad_sub(r, mtp4_quad_mul_double(y, q0));
    const double q1 = r.c[0] / y.c[0];
    mtp4_quad_sub(r, mtp4_quad_mul_double(y, q1));
    const double q2 = r.c[0] / y.c[0];
    mtp4_quad_sub(r, mtp4_quad_mul_double(y, q2));
    const double q3 = r.c[0] / y.c[0];
    // Four digits are enough for the four value components, so the fifth slot is 0.
    return from_five(q0, q1, q2, q3, 0.0);
}

Mtp4Quad mtp4_quad_neg(const Mtp4Quad& x) {
    Mtp4Quad r;
    for (int i = 0; i < 5; ++i) r.c[i] = -x.c[i];
    return r;
}

// The sign is taken from the leading component.
Mtp4Quad mtp4_quad_abs(const Mtp4Quad& x) { return x.c[0] < 0.0 ? mtp4_quad_neg(x) : x; }

int mtp4_quad_compare_abs(const Mtp4Quad& x, double h) {
    const Mtp4Quad a = mtp4_quad_abs(x);
    // The leading component decides unless it equals h; on a tie, the first nonzero lower
    // component of |x| gives the sign of |x| - h.
    if (a.c[0] < h) return -1;
    if (a.c[0] > h) return 1;
    for (int i = 1; i < 4; ++i) {
        if (a.c[i] < 0.0) return -1;
        if (a.c[i] > 0.0) return 1;
    }
    return 0;
}

}  // namespace orbiquant
