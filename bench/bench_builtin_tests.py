"""Built-in tests against plain pandas implementations of the same rules, in the same run:

- the data-pattern test on a frame where half the rows break the rule: the test keeps at most
  DEFAULT_ISSUE_LIMIT issue rows, the baseline builds one issue per violating row;
- the z-score test over every numeric column (booleans included, as pandas counts them).

The frame holds the kinds users load: nullable `Int64`, `Float64`, `boolean` and `string`
columns, a `category` and an object text column with missing values.

Reports time and peak traced memory of each, and checks that both sides agree (the counts, and
the issue rows the test keeps).

    .venv/bin/python bench/bench_builtin_tests.py [rows]     (default 200,000)
"""

import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from tamrix_helmsy.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate
from tamrix_helmsy.engine.entities.scanner import DataframeState
from tamrix_helmsy.engine.implementations.tamrix_tests import TAMRIX_TEST_MAPPING

from _frames import describe, mixed

RULE = "not (age >= 30) or (income > 50)"


def logic_baseline(frame, rule):
    """Every violating row as an issue, then the summary."""
    violating = frame.query("not (" + rule + ")")
    issues = [Issue(name="Data Pattern Violation", feature="all", segment="global",
                    threshold=(1.0, 1.0), record=str(item)) for item in violating.iterrows()]
    summary = IssueAggregate(name="Data Pattern Violation", total_issues_tested=len(frame),
                             issues_found=len(issues), threshold=(1.0, 1.0))
    return pd.DataFrame(issues), pd.DataFrame([summary])


def zscore_baseline(frame, threshold=3.0):
    counts = {}
    # Every numeric column as pandas counts them: booleans too.
    for column in [c for c in frame.columns if pd.api.types.is_numeric_dtype(frame[c])]:
        z = (frame[column] - frame[column].mean()) / frame[column].std()
        counts[column] = int((np.abs(z) > threshold).sum())
    return counts


def measure(fn):
    start = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - start
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return out, seconds, peak


def report(title, base, test):
    (_, base_s, base_peak), (_, test_s, test_peak) = base, test
    print(title)
    print(f"  baseline : {base_s:8.2f} s  peak {base_peak / 2**20:8.1f} MiB")
    print(f"  test     : {test_s:8.2f} s  peak {test_peak / 2**20:8.1f} MiB")
    print(f"  ratio    : {base_s / test_s:8.2f}x time, {base_peak / max(test_peak, 1):6.2f}x memory")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"age": rng.integers(18, 80, rows), "income": rng.normal(50, 10, rows),
                          "score": rng.standard_normal(rows), "city": rng.choice(["a", "b"], rows),
                          "tenure": rng.integers(0, 40, rows), "member": rng.integers(0, 2, rows),
                          "plan": rng.integers(0, 4, rows), "notes": rng.integers(0, 6, rows)})
    frame = mixed(frame, {"age": "Int64", "income": "Float64", "member": "boolean",
                          "plan": "category", "notes": "object", "city": "string"})
    state = DataframeState(value=frame, func_stack=("main",), names={"frame"}, line_no=1,
                           state_name="frame")
    print(f"frame: {rows} rows x {frame.shape[1]} columns ({describe(frame)})")

    logic = TAMRIX_TEST_MAPPING["pandas_logic_test"]
    base = measure(lambda: logic_baseline(frame, RULE))
    test = measure(lambda: logic(dataset=state, rule_logic=RULE))
    base_issues, base_summary = base[0]
    _, issues, summary = test[0]
    assert summary.iloc[0]["issues_found"] == base_summary.iloc[0]["issues_found"]
    assert len(issues) == min(len(base_issues), DEFAULT_ISSUE_LIMIT)
    assert issues["record"].tolist() == base_issues["record"].head(len(issues)).tolist()
    report(f"data-pattern test ({base_summary.iloc[0]['issues_found']} violating rows)", base,
           test)

    zscore = TAMRIX_TEST_MAPPING["z_score"]
    base = measure(lambda: zscore_baseline(frame))
    test = measure(lambda: zscore(dataset=state))
    counts = dict(zip([next(iter(f)) for f in test[0][2]["features"]],
                      test[0][2]["issues_found"]))
    assert counts == base[0], (counts, base[0])
    report("z-score test", base, test)


if __name__ == "__main__":
    main()
