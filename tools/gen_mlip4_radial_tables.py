#!/usr/bin/env python3
"""Generates src/mtp/mlip4_cinf_tables.inc: the even Chebyshev series, in x = 1.25 Z
(Z = min_dist / max_dist, 0 <= Z <= 0.8), of the normaliser and the three-term recurrence
rows of the RadialBasisCinf family, and checks the built-in RadialBasisVdw rows against
their defining rule.

Needs mpmath. Run from the repository root:  python3 tools/gen_mlip4_radial_tables.py

Cinf family: with t = u^2 and e = -2 (1 - Z^2), h_0 = N exp(e / (1 - t)) and
h_(k+1) = a_k ((t + b_k) h_k + c_k h_(k-1)) are orthonormal on 0 <= u <= 1 under du.
Vdw family: g_1 = C t^3 exp(1 / (t - 1)) and the same recurrence are orthonormal on
0 <= t <= 1 under dt.  Row k holds a_k = 1 / alpha_(k+1), b_k = -beta_k, c_k = -alpha_k of
t h_k = alpha_(k+1) h_(k+1) + beta_k h_k + alpha_k h_(k-1).

The recurrence comes from the discretised Stieltjes procedure on a tanh-sinh rule (exact
to far beyond double precision for these weights, which vanish to all orders at the
upper end); the series coefficients come from Gauss-Chebyshev projection of the exact
functions onto T_0, T_2, ..., T_50.
"""

import os
import sys

import mpmath as mp

mp.mp.dps = 50

ROWS = 21          # Cinf recurrence rows 0 .. 20
TERMS = 26         # even Chebyshev terms T_0 .. T_50
PROJECTION = 160   # Gauss-Chebyshev nodes of the projection


def tanh_sinh_rule(h, s_max=mp.mpf(4.5)):
    """Nodes u in (0, 1), 1 - u (without cancellation) and weights of a tanh-sinh rule."""
    rule = []
    j_max = int(s_max / h)
    half_pi = mp.pi / 2
    for j in range(-j_max, j_max + 1):
        s = j * h
        q = half_pi * mp.sinh(s)
        u = 1 / (1 + mp.exp(-2 * q))
        one_minus_u = 1 / (1 + mp.exp(2 * q))
        w = h * half_pi * mp.cosh(s) / (2 * mp.cosh(q) ** 2)
        rule.append((u, one_minus_u, w))
    return rule


def stieltjes(ts, ws, count):
    """Orthonormal recurrence of the discrete measure sum w delta(t): lists alpha (alpha[0] = 0,
    alpha[k] for k = 1 .. count) and beta (0 .. count - 1), and the total mass."""
    n = len(ts)
    p_prev = [mp.mpf(0)] * n
    p = [mp.mpf(1)] * n
    norm_prev = None
    alpha, beta = [mp.mpf(0)], []
    mass = mp.fsum(ws)
    norm = mass
    for k in range(count):
        b = mp.fsum(w * t * x * x for w, t, x in zip(ws, ts, p)) / norm
        beta.append(b)
        coupling = norm / norm_prev if norm_prev is not None else mp.mpf(0)
        p_next = [(t - b) * x - coupling * y for t, x, y in zip(ts, p, p_prev)]
        norm_prev, norm = norm, mp.fsum(w * x * x for w, x in zip(ws, p_next))
        alpha.append(mp.sqrt(norm / norm_prev))
        p_prev, p = p, p_next
    return alpha, beta, mass


def rows_from(alpha, beta, count):
    return [(1 / alpha[k + 1], -beta[k], -alpha[k]) for k in range(count)]


RULE = tanh_sinh_rule(mp.mpf(1) / 48)


def cinf_exact(z):
    """N(Z) and the ROWS recurrence rows of the Cinf family at ratio z."""
    e = -2 * (1 - z * z)
    ts, ws = [], []
    for u, one_minus_u, w in RULE:
        one_minus_t = one_minus_u * (1 + u)
        ts.append(u * u)
        ws.append(w * mp.exp(2 * e / one_minus_t))
    alpha, beta, mass = stieltjes(ts, ws, ROWS)
    return 1 / mp.sqrt(mass), rows_from(alpha, beta, ROWS)


def vdw_exact(count):
    """C and the Vdw rows 1 .. count (row k of the table), from the rule on t in [0, 1]."""
    ts, ws = [], []
    for u, one_minus_u, w in RULE:
        t = u
        ws.append(w * t ** 6 * mp.exp(-2 / one_minus_u))
        ts.append(t)
    alpha, beta, mass = stieltjes(ts, ws, count)
    return 1 / mp.sqrt(mass), rows_from(alpha, beta, count)


VDW_TABLE = [  # rows 1 .. 21 as built into the loader
    (8.872487187883284, -0.5422673965908963, 0.0),
    (6.792512682983876, -0.5091137723402054, -0.11270796776868278),
    (5.972002400505755, -0.49087114241565555, -0.14722092496126352),
    (5.530598320075912, -0.48035575337826497, -0.16744802378433613),
    (5.255319423424717, -0.4740985766689242, -0.1808122633621807),
    (5.067596302630623, -0.47032060045247903, -0.19028339087109822),
    (4.9315709616362255, -0.46805169339824887, -0.19733221438355172),
    (4.82855147527615, -0.46673400566672774, -0.2027751415885972),
    (4.74785129937756, -0.4660322465482525, -0.2071014475294185),
    (4.682927545738707, -0.46573736030877994, -0.21062159215708787),
    (4.629555818318056, -0.4657149683071808, -0.21354163399558965),
    (4.584890170484104, -0.46587647915647734, -0.21600344379545805),
    (4.546945216517202, -0.4661622475210167, -0.2181077327517342),
    (4.514294869328139, -0.4665314145160493, -0.21992787517373352),
    (4.4858890321049545, -0.466955593424251, -0.22151853809869307),
    (4.460937755716289, -0.46741484165219815, -0.22292125214046166),
    (4.438835621855327, -0.4678950315618141, -0.22416811324448324),
    (4.419110980184993, -0.46838609928224884, -0.22528430543278916),
    (4.401391023970225, -0.4688808571975269, -0.2262898588616433),
    (4.385377236254711, -0.4693741757292287, -0.2272008995687825),
    (4.370827791102051, -0.46986241150681984, -0.2280305538444488),
]


def check_vdw():
    c, rows = vdw_exact(len(VDW_TABLE))
    worst = max(abs(mp.mpf(v) - r[i]) / max(abs(r[i]), 1) for row_v, r in zip(VDW_TABLE, rows)
                for i, v in enumerate(row_v))
    print(f"Vdw: C = {mp.nstr(c, 17)}, largest deviation of the built-in rows {mp.nstr(worst, 3)}")
    if abs(c - mp.mpf("102.29506754983308")) > 1e-12 or worst > 1e-14:
        sys.exit("built-in Vdw rows disagree with their rule")


def project():
    """Even Chebyshev coefficients of N and every row entry, by Gauss-Chebyshev projection."""
    m = PROJECTION
    thetas = [mp.pi * (i + mp.mpf(1) / 2) / m for i in range(m)]
    samples = {}
    for i, theta in enumerate(thetas):
        z = abs(mp.cos(theta)) / mp.mpf("1.25")
        key = mp.nstr(z, 40)
        if key not in samples:
            samples[key] = cinf_exact(z)
        if i % 20 == 0:
            print(f"  node {i}/{m}", file=sys.stderr)
    values = [samples[mp.nstr(abs(mp.cos(theta)) / mp.mpf("1.25"), 40)] for theta in thetas]

    def coefficients(f):
        out = []
        for l in range(TERMS):
            j = 2 * l
            s = mp.fsum(f(v) * mp.cos(j * th) for v, th in zip(values, thetas)) * 2 / m
            out.append(s / 2 if j == 0 else s)
        return out

    u_series = coefficients(lambda v: v[0])
    t_series = [[coefficients(lambda v, k=k, c=c: v[1][k][c]) for c in range(3)] for k in range(ROWS)]
    return u_series, t_series


def fmt(x):
    return repr(float(x))


def main():
    check_vdw()
    u_series, t_series = project()
    for z, expect_n in ((mp.mpf(0), "11.926876195261517"), (mp.mpf("0.5"), "6.854997920306045")):
        n, rows = cinf_exact(z)
        print(f"Z = {z}: N = {mp.nstr(n, 17)} (expected {expect_n}); row 0 = "
              f"{[mp.nstr(x, 15) for x in rows[0]]}; row 1 = {[mp.nstr(x, 15) for x in rows[1]]}")
    tail = max(abs(x) for x in u_series[-3:])
    print(f"size of the last U terms: {mp.nstr(tail, 3)}")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, "src", "mtp", "mlip4_cinf_tables.inc")
    with open(path, "w") as f:
        f.write("// Generated by tools/gen_mlip4_radial_tables.py; do not edit.\n")
        f.write("// Even Chebyshev series in 1.25 Z of the RadialBasisCinf normaliser (U) and of its\n")
        f.write("// recurrence rows (T[row][a, b, c][term]).\n")
        f.write(f"static const double mtp4_cinf_U[{TERMS}] = {{\n")
        for x in u_series:
            f.write(f"    {fmt(x)},\n")
        f.write("};\n")
        f.write(f"static const double mtp4_cinf_T[{ROWS}][3][{TERMS}] = {{\n")
        for k in range(ROWS):
            f.write("    {\n")
            for c in range(3):
                f.write("        {" + ", ".join(fmt(x) for x in t_series[k][c]) + "},\n")
            f.write("    },\n")
        f.write("};\n")
    print("wrote", path)


if __name__ == "__main__":
    main()
