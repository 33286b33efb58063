"""Writes fingerprints.hpp beside this file: fingerprints whose every float32 bit
is fixed in advance, which test_golden.cpp asks the engine to reproduce on
every processor it is built for.

The values are not taken from the engine.  They come from a single-precision
model of the fingerprint written here from its order of operations: NumPy
float32 arithmetic, each operation rounded once, never fused, and the library
functions (expf, powf, sincosf, sqrtf, cabsf) correctly rounded, computed in
exact rational or 80-digit decimal arithmetic and rounded once to float32.
Every finite result is also checked against the float64 model of
tests/python/reference.py within that model's error budget, so that the table
holds the fingerprint and not merely some float32 computation.

A NaN is stored as 0x7fc00000: the sign and payload of a NaN that arithmetic
creates are the processor's own (x86-64 makes them negative, ARM positive), so
the test counts any NaN as a match for a NaN.

Run it again after changing a case, with NumPy at hand (the project's .venv
has it); it takes a second or two:

    .venv/bin/python tests/cpp/golden/make_golden.py
"""

import decimal
import math
import pathlib
import sys
from fractions import Fraction
from typing import NamedTuple

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "python"))

import reference  # noqa: E402

F32 = np.float32
U32 = np.uint32
DIGITS = decimal.Context(prec=80, Emin=-(10**6), Emax=10**6)


def from_bits(b):
    return np.array([b], U32).view(F32)[0]


def bits_of(v):
    return int(np.array([v], F32).view(U32)[0])


# The constants of the fingerprint, by their bit patterns.
PI = from_bits(0x40490FDB)  # 3.1415927
TWO_PI = from_bits(0x40C90FDB)  # 6.2831855
WIDTH = from_bits(0x3F4CCCCD)  # 0.8
THRESHOLD = from_bits(0x2B8CBCCC)  # 1e-12
PEAK = from_bits(0x3F7AE148)  # 0.98
CANONICAL_NAN = 0x7FC00000
SMALLEST_NORMAL = F32(2.0**-126)


# --- Correct rounding -------------------------------------------------------


def nearest_f32(q):
    """The float32 nearest to the rational q, ties to even, beyond the largest
    float to infinity."""
    if q < 0:
        return -nearest_f32(-q)
    if q >= 2**128 - 2**103:
        return F32(np.inf)
    guess = F32(float(q))  # at most one step off: float() and F32() each round
    candidates = [np.nextafter(guess, F32(0)), guess, np.nextafter(guess, F32(np.inf))]
    candidates = [c for c in candidates if np.isfinite(c)]
    best = min(candidates, key=lambda c: (abs(Fraction(float(c)) - q), bits_of(c) & 1))
    return F32(best)


def rounded_decimal(value):
    """Rounds an 80-digit approximation of an irrational number, refusing one
    so close to a rounding boundary that the digits cannot decide."""
    q = Fraction(value)
    f = nearest_f32(q)
    for neighbour in (np.nextafter(f, F32(0)), np.nextafter(f, F32(np.inf))):
        if np.isfinite(neighbour):
            boundary = (Fraction(float(f)) + Fraction(float(neighbour))) / 2
            if abs(q - boundary) <= abs(q) * Fraction(1, 10**70):
                raise ArithmeticError(f"{value} lies on a float32 rounding boundary")
    return f


def sqrt_f32(q):
    """The float32 nearest to the square root of the non-negative rational q."""
    f = F32(math.sqrt(float(q)))
    while True:
        up = np.nextafter(f, F32(np.inf))
        mid = (Fraction(float(f)) + Fraction(float(up))) / 2
        if q > mid * mid or (q == mid * mid and bits_of(up) & 1 == 0):
            f = up
            continue
        down = np.nextafter(f, F32(0))
        mid = (Fraction(float(down)) + Fraction(float(f))) / 2
        if f > 0 and (q < mid * mid or (q == mid * mid and bits_of(down) & 1 == 0)):
            f = down
            continue
        return F32(f)


def expf(x):
    if np.isnan(x):
        return x
    if x < -110:  # e^-110 < 2^-150, half the smallest subnormal
        return F32(0.0)
    if x == 0:
        return F32(1.0)
    return rounded_decimal(DIGITS.exp(decimal.Decimal(float(x))))


def exp2f(t):
    """powf(2, t)."""
    if float(t).is_integer():
        return nearest_f32(Fraction(2) ** int(t))
    ln2 = DIGITS.ln(decimal.Decimal(2))
    return rounded_decimal(DIGITS.exp(DIGITS.multiply(decimal.Decimal(float(t)), ln2)))


def sincosf(theta):
    """Sine and cosine of a float32 angle in [-pi, pi], by their Taylor series."""
    x = decimal.Decimal(float(theta))
    sine, cosine = decimal.Decimal(0), decimal.Decimal(0)
    term, k = decimal.Decimal(1), 0  # x^k / k!
    while k < 200:
        if k % 4 == 0:
            cosine = DIGITS.add(cosine, term)
        elif k % 4 == 1:
            sine = DIGITS.add(sine, term)
        elif k % 4 == 2:
            cosine = DIGITS.subtract(cosine, term)
        else:
            sine = DIGITS.subtract(sine, term)
        k += 1
        term = DIGITS.divide(DIGITS.multiply(term, x), k)
    return rounded_decimal(sine), rounded_decimal(cosine)


def cabsf(re, im):
    """|re + i im| with C99's rules: an infinite part wins over a NaN one."""
    if np.isinf(re) or np.isinf(im):
        return F32(np.inf)
    if np.isnan(re) or np.isnan(im):
        return F32(np.nan)
    return sqrt_f32(Fraction(float(re)) ** 2 + Fraction(float(im)) ** 2)


# --- The fingerprint in single precision ------------------------------------


def scalar_product(a, b, c, d):
    """(a + ib)(c + id) with C99's recovery of infinities from a NaN pair."""
    x, y = a * c - b * d, a * d + b * c
    if not (np.isnan(x) and np.isnan(y)):
        return x, y
    one, zero = F32(1), F32(0)
    recalc = False
    if np.isinf(a) or np.isinf(b):
        a = np.copysign(one if np.isinf(a) else zero, a)
        b = np.copysign(one if np.isinf(b) else zero, b)
        c = np.copysign(zero, c) if np.isnan(c) else c
        d = np.copysign(zero, d) if np.isnan(d) else d
        recalc = True
    if np.isinf(c) or np.isinf(d):
        c = np.copysign(one if np.isinf(c) else zero, c)
        d = np.copysign(one if np.isinf(d) else zero, d)
        a = np.copysign(zero, a) if np.isnan(a) else a
        b = np.copysign(zero, b) if np.isnan(b) else b
        recalc = True
    if not recalc and any(np.isinf(p) for p in (a * c, b * d, a * d, b * c)):
        a, b, c, d = (np.copysign(zero, v) if np.isnan(v) else v for v in (a, b, c, d))
        recalc = True
    if recalc:
        inf = F32(np.inf)
        x, y = inf * (a * c - b * d), inf * (a * d + b * c)
    return x, y


def product(a, b, c, d):
    """Elementwise complex product of float32 arrays (broadcast), each of the
    four products rounded before the sum."""
    a, b, c, d = np.broadcast_arrays(a, b, c, d)
    x = a * c - b * d
    y = a * d + b * c
    for i in zip(*np.nonzero(np.isnan(x) & np.isnan(y))):
        x[i], y[i] = scalar_product(a[i], b[i], c[i], d[i])
    return x, y


def stage_root(length, inverse):
    theta = (TWO_PI if inverse else -TWO_PI) / F32(length)
    sine, cosine = sincosf(theta)
    return cosine, sine


def bit_reversed(n):
    bits = n.bit_length() - 1
    return np.array([int(format(i, f"0{bits}b")[::-1], 2) if bits else 0 for i in range(n)])


def fft(re, im, inverse):
    """In-place radix-2 transform of float32 arrays, scaled by 1/sqrt(n), the
    twiddle advanced by recurrence from 1 in every block."""
    n = len(re)
    if n > 1:
        order = bit_reversed(n)
        re, im = re[order].copy(), im[order].copy()
        length = 2
        while length <= n:
            root_re, root_im = stage_root(length, inverse)
            half = length // 2
            w_re, w_im = np.empty(half, F32), np.empty(half, F32)
            w = (F32(1), F32(0))
            for q in range(half):
                w_re[q], w_im[q] = w
                w = scalar_product(w[0], w[1], root_re, root_im)
            blocks_re, blocks_im = re.reshape(-1, length), im.reshape(-1, length)
            u_re, u_im = blocks_re[:, :half].copy(), blocks_im[:, :half].copy()
            t_re, t_im = product(blocks_re[:, half:], blocks_im[:, half:], w_re, w_im)
            blocks_re[:, :half], blocks_im[:, :half] = u_re + t_re, u_im + t_im
            blocks_re[:, half:], blocks_im[:, half:] = u_re - t_re, u_im - t_im
            length *= 2
    scale = F32(1) / sqrt_f32(Fraction(n))
    return re * scale, im * scale


def response(n, j, Q):
    t = F32(j) / F32(Q)
    centre = exp2f(-t) * PI
    inverse_width = exp2f(t) * WIDTH
    omega = (np.arange(n).astype(F32) * TWO_PI) / F32(n)
    omega = np.where(omega > PI, omega - TWO_PI, omega)
    x = (omega - centre) * inverse_width
    gains = np.array([expf(v) for v in (x * F32(-0.5)) * x], F32)
    peak = max(F32(0), gains.max())
    if peak > THRESHOLD:
        gains = (PEAK / peak) * gains
    return gains


def fingerprint_row(row, J, Q, depth, responses):
    n = len(row)
    p = reference.padded_length(n)
    re, im = np.zeros(p, F32), np.zeros(p, F32)
    re[:n] = row
    for j in reference.selection(J * Q, depth) if depth >= 1 else []:
        if j not in responses:
            responses[j] = response(n, j, Q)
        h = responses[j]
        re, im = fft(re, im, False)
        re[:n], im[:n] = re[:n] * h, h * im[:n]
        re[n:], im[n:] = re[n:] * F32(0), im[n:] * F32(0)
        re, im = fft(re, im, True)
        re = np.array([cabsf(a, b) for a, b in zip(re, im)], F32)
        im = np.zeros(p, F32)
    return re[:n]


# --- The cases --------------------------------------------------------------

RNG = np.random.default_rng(20240521)


def normal(n, scale=1.0):
    return (RNG.standard_normal(n) * scale).astype(F32)


def with_values(row, places):
    row = row.copy()
    for i, v in places.items():
        row[i] = v
    return row


INF, NAN = F32(np.inf), from_bits(0x7FC01234)


class Case(NamedTuple):
    name: str
    J: int
    Q: int
    depth: int
    rows: list
    purpose: str


CASES = [
    Case("single_sample", 1, 1, 2, [[2.0], [-1e-40], [INF], [NAN]], "N = P = 1: one gain a layer"),
    Case("power_of_two", 4, 2, 2, [normal(64), normal(64, 1e3)], "N = P = 64"),
    Case(
        "not_a_power_of_two", 3, 4, 3, [normal(100), np.sin(np.arange(100) / 3).astype(F32)],
        "N = 100 in P = 128: padding bins weighted by zero, their moduli carried on",
    ),
    Case("long_row", 5, 3, 2, [normal(1000)], "N = 1000 in P = 1024"),
    Case(
        "subnormal_tails", 8, 1, 3, [normal(512), normal(512, 1e-30)],
        "narrow responses (j = 2, 4, 6) whose tails are subnormal gains; a row of tiny "
        "values whose weighted spectrum is subnormal in places too",
    ),
    Case(
        "non_finite", 2, 2, 2,
        [
            normal(8),
            with_values(normal(8), {3: NAN}),
            with_values(normal(8), {0: INF}),
            with_values(normal(8), {5: -INF}),
            with_values(normal(8), {1: INF, 6: -INF}),
            with_values(normal(8), {2: INF, 7: NAN}),
            with_values(normal(8), {0: 1e30, 4: -2.5e30}),
            with_values(normal(8), {2: -1e-45, 3: 1e-38}),
        ],
        "NaN and infinities (C99 product recovery, cabsf's infinity over NaN); magnitudes "
        "whose squares overflow or underflow",
    ),
    Case(
        "infinities_kept", 1, 1, 1,
        [[INF, 1, 2, 3], [1, 2, -INF, 0], [0, INF, 0, 0], [INF, 0, INF, 0]],
        "one layer on infinities: moduli of an infinite part beside a NaN one are +inf",
    ),
    Case(
        "non_finite_padded", 1, 3, 1,
        [
            with_values(normal(5), {4: INF}),
            with_values(normal(5), {0: -INF}),
            with_values(normal(5), {2: NAN}),
        ],
        "an infinity in N = 5 of P = 8: its spectrum times the padding's zero gains",
    ),
]  # fmt: skip


def subnormal_gains(n, J, Q, depth):
    used = set(reference.selection(J * Q, depth))
    gains = np.concatenate([response(n, j, Q) for j in used])
    return int(np.count_nonzero((gains != 0) & (np.abs(gains) < SMALLEST_NORMAL)))


def check_against_float64_model(name, rows, out, J, Q, depth):
    n = rows.shape[1]
    for row, got in zip(rows, out):
        if not np.all(np.isfinite(row)):
            continue
        expected = reference.fingerprint(row, J, Q, depth)
        budget = reference.tolerance(n, depth, np.abs(expected).max())
        error = np.abs(got.astype(np.float64) - expected).max()
        if not error <= budget:
            raise AssertionError(f"{name}: {error} from the float64 model, budget {budget}")


def hex_lines(values, per_line=8, nan=None):
    """The bit patterns of values, eight to a line; NaN as `nan` where given."""
    words = [f"0x{nan if nan is not None and np.isnan(v) else bits_of(v):08x}u" for v in values]
    return [
        "    " + ", ".join(words[i : i + per_line]) + "," for i in range(0, len(words), per_line)
    ]


def main():
    out_lines = [
        "// Generated by make_golden.py beside this file, which says where the",
        "// values come from; do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace quorvel::golden {",
        "",
        "struct fingerprint_case {",
        "    const char* name;",
        "    int J, Q, depth;",
        "    int rows, n;",
        "    const std::uint32_t* input;     // rows * n float32 bit patterns",
        "    const std::uint32_t* expected;  // rows * n; 0x7fc00000 stands for any NaN",
        "};",
        "",
        "// clang-format off",
    ]
    entries = []
    for name, J, Q, depth, rows, purpose in CASES:
        rows = np.array(rows, F32)
        responses = {}
        with np.errstate(all="ignore"):
            out = np.array([fingerprint_row(r, J, Q, depth, responses) for r in rows], F32)
        check_against_float64_model(name, rows, out, J, Q, depth)
        if name == "subnormal_tails":
            count = subnormal_gains(rows.shape[1], J, Q, depth)
            assert count > 0, "the subnormal case's responses have no subnormal gain"
            purpose += f" ({count} subnormal gains)"
        out_lines += [f"// {name}: {purpose}"]
        out_lines += [f"inline constexpr std::uint32_t {name}_input[] = {{"]
        out_lines += hex_lines(rows.ravel()) + ["};"]
        out_lines += [f"inline constexpr std::uint32_t {name}_expected[] = {{"]
        out_lines += hex_lines(out.ravel(), nan=CANONICAL_NAN) + ["};", ""]
        entries.append(
            f'    {{"{name}", {J}, {Q}, {depth}, {rows.shape[0]}, {rows.shape[1]}, '
            f"{name}_input, {name}_expected}},"
        )
        print(f"{name}: {rows.shape[0]} x {rows.shape[1]}, J {J}, Q {Q}, depth {depth}")
    out_lines += ["inline constexpr fingerprint_case cases[] = {", *entries, "};", ""]
    out_lines += ["// clang-format on", "", "}  // namespace quorvel::golden", ""]
    (HERE / "fingerprints.hpp").write_text("\n".join(out_lines))


if __name__ == "__main__":
    main()
