"""Arguments for exp_array's check of the C library (src/core/exp_array.cpp).

The vector paths return the C library's bits only while that library's exp is within about
0.52 ulp of exp(x). A library that is less accurate differs from them first where exp(x) lies
close to a midpoint between two doubles, yet not so close that the vector paths hand the lane to
std::exp themselves (they do within 0.025 ulp of a midpoint, their own error being under 0.003
ulp). This prints doubles x, spread over the ranges the kernels use, whose exact exp(x) (from
mpmath at 200 bits) lies between 0.03 and 0.05 ulp of a midpoint: lanes the vector paths always
keep, and where a library off by more than 0.53 ulp returns the other neighbour.

    .venv/bin/python tools/gen_exp_check_arguments.py > arguments.txt
"""

import random

import mpmath

mpmath.mp.prec = 200

RANGES = [(-708.0, -350.0), (-350.0, -20.0), (-20.0, 0.0), (0.0, 20.0), (20.0, 709.0)]
PER_RANGE = 12
LOW, HIGH = 0.03, 0.05  # ulp from the nearest midpoint


def distance_to_midpoint(x):
    """Distance of exp(x) from the nearest midpoint between doubles, in ulp, for normal results."""
    value = mpmath.exp(mpmath.mpf(x))
    mantissa, exponent = mpmath.frexp(value)  # value = mantissa 2^exponent, mantissa in [0.5, 1)
    if exponent - 1 < -1022:
        return None  # subnormal: the vector paths hand those lanes on
    scaled = mantissa * mpmath.mpf(2) ** 53  # in units of the spacing of doubles
    frac = scaled - mpmath.floor(scaled)
    return float(abs(frac - mpmath.mpf(0.5)))


def main():
    rng = random.Random(20260505)
    for low, high in RANGES:
        found = 0
        while found < PER_RANGE:
            x = rng.uniform(low, high)
            d = distance_to_midpoint(x)
            if d is not None and LOW <= d <= HIGH:
                print(f"    {x.hex()},  // {d:.4f} ulp")
                found += 1


if __name__ == "__main__":
    main()
