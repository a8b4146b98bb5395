"""Timing helpers shared by the benchmarks: best time of several rounds, peak traced memory."""

import time
import tracemalloc


def best_time(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def peak_memory(fn):
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


class Phases:
    """Time spent per phase of a run, summed over the calls of the functions `timed` wraps."""

    def __init__(self, names):
        self.times = dict.fromkeys(names, 0.0)
        self.captured = {}  # key -> the store of the pipeline a kept step ran in

    def timed(self, phase, fn, keep=None):
        """`fn` counting its time under `phase`; with `keep`, a step's `execute` whose
        pipeline's store is kept in `captured[keep]`."""
        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.times[phase] += time.perf_counter() - start
                if keep is not None:
                    self.captured[keep] = args[2].store  # execute(self, log, pipeline)
        return wrapper
