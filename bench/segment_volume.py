"""Segment volumes over a large boolean mask, against the plain element-by-element sum.

Run with: .venv/bin/python bench/segment_volume.py
"""

import time

import numpy as np

from tamrix_helmsy.core.issues import Segment

ROWS = 1_000_000
REPEATS = 5


def best_of(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    mask = np.random.default_rng(0).random(ROWS) > 0.5
    segment = Segment("s", "rule", mask, frozenset(), total_number_of_samples=ROWS)
    baseline = best_of(lambda: (sum(mask), sum(mask) / len(mask)))
    native = best_of(lambda: (segment.volume, segment.volume_percent_total))
    assert segment.volume == sum(mask)
    print(f"plain sum: {baseline * 1e3:.2f} ms  segment: {native * 1e3:.2f} ms  "
          f"speed-up: {baseline / native:.0f}x")


if __name__ == "__main__":
    main()
