"""Multi-run rule mining in a process pool, beside the same runs one after another in the caller.

A generated 100,000 x 20 mixed frame (numbers with planted relations, low-cardinality integers, a
quarter text with missing values, nullable integer, float and boolean columns holding pd.NA, a
category with missing values) goes through
`MultiFractionRuleEngine(df, frac_rows=0.5, frac_columns=0.8, n_runs=4)` to its expectations. The
baseline mines the same four seeded samples one after another in the calling process and merges
them the same way (consolidation, support and confidence filter, fitness order, interpreter);
both must give the same rules and expectations. Reports the time of both roads, the speed-up
against the goal 0.6 x min(4, cores), the bytes each task sends to its worker and each run sends
back, peak resident memory and the load average. The runs' own times in the caller show the
best speed-up the pool can reach: the sum of the runs over the slowest of them.

    .venv/bin/python bench/multi_fraction.py [rows]
"""

import contextlib
import functools
import io
import os
import resource
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from rule_mining import make_frame  # noqa: E402

RUNS = 4
MIN_SUPPORT = 0.1
MIN_CONFIDENCE = 0.5


def mixed_frame(rows, seed=0):
    """The rule-mining frame (20 columns, five of them text) with nullable columns and gaps."""
    frame = make_frame(rows, seed)
    rng = np.random.default_rng(seed + 1)
    gaps = lambda share: rng.random(rows) < share  # noqa: E731
    count = pd.array(frame["count"], dtype="Int64")
    count[gaps(0.03)] = pd.NA
    grade = pd.array(frame["grade"].astype(float), dtype="Float64")
    grade[gaps(0.05)] = pd.NA
    flag = pd.array(frame["flag"].astype(bool), dtype="boolean")
    flag[gaps(0.02)] = pd.NA
    city = frame["city"].to_numpy(dtype=object)
    city[gaps(0.04)] = np.nan
    return frame.assign(count=count, grade=grade, flag=flag, city=city)


def max_rss(who):
    return resource.getrusage(who).ru_maxrss * 1024  # kilobytes on Linux


def texts(rules):
    return [(str(r), r.fitness, r.support, r.confidence) for r in rules]


def main(rows=100_000):
    from multiprocessing.reduction import ForkingPickler

    from tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes import (
        MultiFractionRuleEngine)
    from tamrix_helmsy.engine.anomaly_detection.detectors import consolidate_broader_rules
    from tamrix_helmsy.engine.anomaly_detection.interpreters import RuleInterpreter

    frame = mixed_frame(rows)
    engine = MultiFractionRuleEngine(frame, frac_rows=0.5, frac_columns=0.8, n_runs=RUNS)
    options = {"min_support_threshold": MIN_SUPPORT, "min_confidence_threshold": MIN_CONFIDENCE}

    def pool_road():
        with contextlib.redirect_stdout(io.StringIO()):  # NiaARM prints its improvements
            return engine.generate_aggregated_expectations(**options)

    run_times = []

    def caller_road():
        with contextlib.redirect_stdout(io.StringIO()):
            runs = []
            for i in range(RUNS):
                start = time.perf_counter()
                runs.append(engine._run_single(i, True, MIN_SUPPORT, MIN_CONFIDENCE, None))
                run_times.append(time.perf_counter() - start)
            all_rules = [rule for rules in runs for rule in rules]
            kept = [r for r in consolidate_broader_rules(all_rules)
                    if r.support >= MIN_SUPPORT and r.confidence >= MIN_CONFIDENCE]
            filtered = sorted(kept, key=lambda r: r.fitness, reverse=True)
            tests = RuleInterpreter().interpret(filtered, min_support=MIN_SUPPORT,
                                                min_fitness=engine.min_fitness)
        return (tests, all_rules, filtered), runs

    rss_start = max_rss(resource.RUSAGE_SELF)
    start = time.perf_counter()
    pooled = pool_road()
    pool_time = time.perf_counter() - start
    rss_pool_caller = max_rss(resource.RUSAGE_SELF)
    rss_worker = max_rss(resource.RUSAGE_CHILDREN)

    start = time.perf_counter()
    in_caller, runs = caller_road()
    caller_time = time.perf_counter() - start
    rss_caller = max_rss(resource.RUSAGE_SELF)

    for name, a, b in zip(("all rules", "filtered rules"), pooled[1:], in_caller[1:]):
        assert texts(a) == texts(b), f"{name} differ between the pool and the caller"
    assert [t.model_dump() for t in pooled[0]] == [t.model_dump() for t in in_caller[0]], \
        "expectations differ between the pool and the caller"

    task = functools.partial(engine._run_single, smart_adjustment=True, top_k=None, **options)
    sent = len(ForkingPickler.dumps(task))
    back = [len(ForkingPickler.dumps(rules)) for rules in runs]
    cores = os.cpu_count() or 1
    goal = 0.6 * min(RUNS, cores)
    speed_up = caller_time / pool_time
    mib = 2.0**20
    print(f"frame {frame.shape[0]:,} x {frame.shape[1]} "
          f"({frame.memory_usage(deep=True).sum() / mib:.1f} MiB); {cores} cores; load average "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"pool, {RUNS} runs:           {pool_time:8.2f} s  caller peak RSS "
          f"{rss_pool_caller / mib:7.1f} MiB (before {rss_start / mib:.1f}), largest worker "
          f"{rss_worker / mib:7.1f} MiB")
    print(f"same runs in the caller:  {caller_time:8.2f} s  caller peak RSS "
          f"{rss_caller / mib:7.1f} MiB")
    print(f"runs in the caller: {', '.join(f'{t:.2f}' for t in run_times)} s; the pool can at "
          f"best take the slowest, a speed-up of {sum(run_times) / max(run_times):.2f}")
    print(f"bytes sent per task: {sent:,}; rules sent back per run: "
          f"{', '.join(f'{b:,}' for b in back)}")
    print(f"rules per run {[len(r) for r in runs]}, all {len(pooled[1])}, filtered "
          f"{len(pooled[2])}, expectations {len(pooled[0])}; equal results: True")
    print(f"speed-up {speed_up:.2f} (goal >= 0.6 x min({RUNS}, cores) = {goal:.1f}): "
          f"{'met' if speed_up >= goal else 'not met'}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
