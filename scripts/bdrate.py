#!/usr/bin/env python3
"""Bjontegaard delta rate of a test rate-distortion curve against an anchor.

Each curve is fitted as log10(rate) = cubic polynomial of PSNR (least squares
over its points, at least four); both fits are integrated over the PSNR
interval the two curves share, and the mean log-rate difference is turned
into a percentage: negative means the test needs fewer bits than the anchor
for the same quality.

  bdrate.py ANCHOR TEST     each a file of "rate psnr" lines ('#' comments)
  bdrate.py --self-test     checks the computation against known cases
Prints the BD-rate in percent with two decimals; exit 1 on bad input.
"""
import math
import sys


def solve(a, b):
    """Solves the square system a x = b by Gaussian elimination with pivoting."""
    n = len(b)
    m = [list(a[i]) + [b[i]] for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        if abs(m[p][c]) < 1e-300:
            raise ValueError("singular fit: the PSNR values must be distinct")
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                for k in range(c, n + 1):
                    m[r][k] -= f * m[c][k]
    return [m[i][n] / m[i][i] for i in range(n)]


def cubic_fit(xs, ys):
    """Least-squares coefficients c0..c3 of y = sum c_k x^k."""
    a = [[sum(x ** (i + j) for x in xs) for j in range(4)] for i in range(4)]
    b = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(4)]
    return solve(a, b)


def integral(c, lo, hi):
    return sum(ck * (hi ** (k + 1) - lo ** (k + 1)) / (k + 1) for k, ck in enumerate(c))


def bd_rate(anchor, test):
    """anchor, test: lists of (rate, psnr); the BD-rate of test in percent."""
    for name, curve in (("anchor", anchor), ("test", test)):
        if len(curve) < 4:
            raise ValueError(f"{name}: at least four points are needed, got {len(curve)}")
        if any(r <= 0 or not math.isfinite(r) or not math.isfinite(p) for r, p in curve):
            raise ValueError(f"{name}: rates must be positive and values finite")
    lo = max(min(p for _, p in anchor), min(p for _, p in test))
    hi = min(max(p for _, p in anchor), max(p for _, p in test))
    if hi <= lo:
        raise ValueError("the curves share no PSNR interval")
    # PSNR is centred on the shared interval to keep the fit well conditioned.
    mid = (lo + hi) / 2
    fits = [cubic_fit([p - mid for _, p in c], [math.log10(r) for r, _ in c]) for c in (anchor, test)]
    diff = (integral(fits[1], lo - mid, hi - mid) - integral(fits[0], lo - mid, hi - mid)) / (hi - lo)
    return (10 ** diff - 1) * 100


def self_test():
    anchor = [(100.0, 30.0), (180.0, 33.0), (330.0, 36.5), (600.0, 40.0)]
    cases = []
    # The same curve at 90% of the rate: exactly -10%.
    cases.append(("constant ratio", anchor, [(0.9 * r, p) for r, p in anchor], -10.0))
    # log-rates differing by 0.001 (p - 30)^2 over [30, 40]: the mean
    # difference is 0.1 / 3, so 10^(1/30) - 1.
    quad = [(r * 10 ** (0.001 * (p - 30) ** 2), p) for r, p in anchor]
    cases.append(("quadratic difference", anchor, quad, (10 ** (1 / 30) - 1) * 100))
    # Exact cubic curves (the fit reproduces them) over partly overlapping
    # ranges: anchor log10 r = 2 + 0.05 (p - 30), test the same plus
    # 0.0001 (p - 30)^3, both over their own points; shared [32, 40]:
    # mean of 0.0001 (p - 30)^3 over [32, 40] = 0.0001 (10^4 - 2^4) / 4 / 8.
    lin = lambda p: 2 + 0.05 * (p - 30)
    a2 = [(10 ** lin(p), p) for p in (30.0, 33.0, 36.0, 40.0)]
    t2 = [(10 ** (lin(p) + 0.0001 * (p - 30) ** 3), p) for p in (32.0, 35.0, 38.0, 41.0, 43.0)]
    cases.append(("partial overlap", a2, t2, (10 ** (0.0001 * (10 ** 4 - 2 ** 4) / 32) - 1) * 100))
    # Swapping the curves inverts the ratio.
    cases.append(("swapped", [(0.9 * r, p) for r, p in anchor], anchor, (1 / 0.9 - 1) * 100))
    ok = True
    for name, a, t, want in cases:
        got = bd_rate(a, t)
        good = abs(got - want) < 1e-6
        ok &= good
        print(f"{'ok  ' if good else 'FAIL'} {name}: {got:.6f} (expected {want:.6f})")
    for name, a, t in (("three points", anchor[:3], anchor), ("disjoint", anchor, [(r, p + 20) for r, p in anchor])):
        try:
            bd_rate(a, t)
            print(f"FAIL {name}: accepted")
            ok = False
        except ValueError:
            print(f"ok   {name}: refused")
    return 0 if ok else 1


def read_curve(path):
    points = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 2:
                raise ValueError(f"{path}:{n}: expected 'rate psnr'")
            points.append((float(line[0]), float(line[1])))
    return points


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 1
    try:
        print(f"{bd_rate(read_curve(argv[0]), read_curve(argv[1])):.2f}")
    except (OSError, ValueError) as e:
        print(f"bdrate.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
