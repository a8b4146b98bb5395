"""Rule mining from a user's frame to data-pattern tests run on it, beside a plain NiaARM search.

A generated 100,000 x 20 frame (numbers with planted relations, low-cardinality integers, a
quarter text categories with missing values, a category column) goes through
`RuleEngine(df).generate_expectations()`; each stored expectation is then run by the built-in
data-pattern test on a data state of the frame. The baseline is plain NiaARM on the same prepared
frame, searched by EvolutionStrategyMpL with the keywords and seed the engine passes; both must
find the same rules. Reports time per stage, tests made, peak memory and the ratio.

    .venv/bin/python bench/rule_mining.py [rows]
"""

import contextlib
import io
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import peak_memory  # noqa: E402


def make_frame(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(50, 10, n)
    level = rng.integers(0, 5, n)
    cols = {
        "x": x,
        "y": 2 * x + rng.normal(0, 2, n),
        "z": rng.uniform(0, 1, n),
        "w": np.where(x > 55, rng.uniform(100, 200, n), rng.uniform(0, 50, n)),
    }
    for i in range(6):
        cols[f"f{i}"] = rng.normal(i, 1 + i, n)
    cols["level"] = level
    cols["grade"] = rng.integers(1, 4, n)
    cols["flag"] = rng.integers(0, 2, n)
    cols["count"] = rng.integers(0, 30, n)
    colour = np.array(["red", "green", "blue"], dtype=object)[level % 3]
    colour[rng.random(n) < 0.02] = None
    cols["colour"] = colour
    cols["size"] = np.where(x > 50, "large", "small").astype(object)
    cols["city"] = rng.choice(["Oslo", "Rome", "Lima", "Kyiv"], n).astype(object)
    cols["sex"] = rng.choice(["female", "male"], n).astype(object)
    cols["shop"] = pd.Categorical(rng.choice(["a", "b", "c", "d", None], n))
    cols["tier"] = np.where(level > 2, "gold", "basic").astype(object)
    return pd.DataFrame(cols)


class Stages:
    """Wall time of the parts of a run, by wrapping the library classes the engine calls."""

    def __init__(self):
        self.times = {}
        self.problems = []
        self._undo = []

    def wrap(self, cls, name, stage, keep_problem=False):
        original = getattr(cls, name)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.times[stage] = self.times.get(stage, 0.0) + time.perf_counter() - start
                if keep_problem:
                    self.problems.append(list(args[1].problem.rules))

        setattr(cls, name, timed)
        self._undo.append((cls, name, original))

    def undo(self):
        for cls, name, original in reversed(self._undo):
            setattr(cls, name, original)


def main(rows=100_000):
    from niaarm import Dataset, NiaARM
    from niapy.algorithms.basic import EvolutionStrategyMpL
    from niapy.task import OptimizationType, Task

    from tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    from tamrix_helmsy.engine.anomaly_detection.interpreters import RuleInterpreter
    from tamrix_helmsy.engine.entities.scanner import DataframeState
    from tamrix_helmsy.engine.implementations.tamrix_tests import TAMRIX_TEST_MAPPING

    frame = make_frame(rows)
    state = DataframeState(value=frame, func_stack=("main",), names={"df"}, line_no=1,
                           state_name="df")
    data_pattern = TAMRIX_TEST_MAPPING["pandas_logic_test"]

    def engine_road():
        engine = RuleEngine(frame)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):  # NiaARM prints its improvements
            tests = engine.generate_expectations()
        mined = time.perf_counter() - start
        start = time.perf_counter()
        found = []
        for test in engine.expectations:
            _, _, summary = data_pattern(dataset=state, rule_logic=test.parameters["rule_logic"])
            found.append(int(summary.iloc[0]["issues_found"]))
        return engine, tests, mined, time.perf_counter() - start, found

    def plain_road():
        engine = RuleEngine(frame)  # only for the prepared frame and the keywords it passes
        prepared = engine.remap_categorical_columns(frame.reset_index(drop=True))
        dataset = Dataset(prepared)
        problem = NiaARM(dataset.dimension, dataset.features, dataset.transactions,
                         engine.metrics, logging=True)
        params = engine.algorithm_params
        algorithm = EvolutionStrategyMpL(lam=params["lam"], mu=params["mu"], k=params["k"],
                                         c_r=params["c_r"], c_a=params["c_a"],
                                         seed=engine.random_seed)
        with contextlib.redirect_stdout(io.StringIO()):
            algorithm.run(Task(problem=problem, max_iters=params["max_iters"],
                               optimization_type=OptimizationType.MAXIMIZATION,
                               cutoff_value=None))
        return problem

    start = time.perf_counter()
    problem = plain_road()
    plain_time = time.perf_counter() - start

    stages = Stages()
    stages.wrap(EvolutionStrategyMpL, "run", "search", keep_problem=True)
    stages.wrap(Dataset, "__init__", "NiaARM datasets")
    stages.wrap(RuleInterpreter, "interpret", "interpreter")
    engine, tests, mined_time, tests_time, found = engine_road()
    stages.undo()
    road_time = mined_time + tests_time

    same = [(str(r), r.fitness) for r in problem.rules] == [
        (str(r), r.fitness) for r in stages.problems[0]]
    assert same, "the engine's search found other rules than the plain search"
    assert len(tests) <= 9

    plain_peak = peak_memory(plain_road)
    road_peak = peak_memory(lambda: engine_road())

    other = mined_time - sum(stages.times.values())
    print(f"frame {frame.shape[0]:,} x {frame.shape[1]}; load average "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"plain NiaARM + EvolutionStrategyMpL search: {plain_time:8.2f} s  "
          f"({len(problem.rules)} rules), peak {plain_peak / 2**20:7.1f} MiB")
    print(f"engine road:                                {road_time:8.2f} s  "
          f"peak {road_peak / 2**20:7.1f} MiB")
    for stage in ("search", "NiaARM datasets", "interpreter"):
        print(f"  {stage:<40} {stages.times.get(stage, 0.0):8.2f} s")
    print(f"  {'recoding, cutoff, reductions, final filter':<40} {other:8.2f} s")
    print(f"  {'data-pattern tests run':<40} {tests_time:8.2f} s")
    print(f"tests made: {len(tests)} (rules kept {len(engine.rules)}); violating rows: {found}")
    print(f"same mined rules as the plain search: {same}")
    print(f"ratio engine road / plain search: {road_time / plain_time:.3f} (goal <= 1.2)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
