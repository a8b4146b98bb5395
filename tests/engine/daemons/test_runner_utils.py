"""Batch test runs over a scan's candidate states and the root-cause analyses of the failed
tests: limits, order, and failures that are logged and skipped rather than ending the batch."""

import logging
from types import SimpleNamespace

import astroid
import pandas as pd
import pytest

from tamrix_helmsy.engine.daemons.runner_utils import run_rca_on_test_results, run_tests


class State:
    def __init__(self, name, line_no=1):
        self.names, self.line_no = {name}, line_no


class Repository:
    def __init__(self, counts):
        self.counts, self.asked = counts, []

    def recommend(self, state):
        self.asked.append(state)
        name = next(iter(state.names))
        return [SimpleNamespace(name=f"{name}-{i}") for i in range(self.counts[name])]


class Runner:
    def run(self, test):
        if test.name.startswith("bad"):
            raise ValueError(f"cannot run {test.name}")
        return SimpleNamespace(test_name=test.name)


@pytest.mark.parametrize("max_tests, expected", [(15, 15), (0, 0), (-2, 18), (30, 20)],
                         ids=["default", "none", "negative", "more-than-offered"])
def test_each_state_runs_its_first_tests_and_failures_are_logged(caplog, max_tests, expected):
    good, bad, idle = State("good"), State("bad"), State("idle")
    repository = Repository({"good": 20, "bad": 2, "idle": 0})
    scan = SimpleNamespace(debug_candidate_test_states=[good, bad, idle])
    with caplog.at_level(logging.WARNING, logger="tamrix_helmsy.engine.daemons.runner_utils"):
        outcomes = run_tests(scan_results=scan, test_recommender_repository=repository,
                             test_runner=Runner(), max_tests=max_tests)
    assert repository.asked == [good, bad, idle]
    assert [o.test_name for o in outcomes.get(good, [])] == [f"good-{i}" for i in range(expected)]
    assert bad not in outcomes and idle not in outcomes
    logged = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert logged == [f"Unhandled exception while running bad-{i} on variable with names "
                      f"{{'bad'}}: cannot run bad-{i}" for i in [0, 1][:max_tests]]


def test_no_candidate_states_asks_no_recommender():
    repository = Repository({})
    assert dict(run_tests(scan_results=SimpleNamespace(debug_candidate_test_states=[]),
                          test_recommender_repository=repository, test_runner=Runner())) == {}
    assert repository.asked == []


@pytest.mark.usefixtures("isolated_user_dirs", "fresh_engine_session", "fresh_library_session")
def test_a_failing_analysis_is_logged_and_the_others_kept(caplog):
    from tamrix_helmsy.engine.entities.results import RCAResults
    from tamrix_helmsy.engine.entities.scanner import DataframeState
    from tamrix_helmsy.engine.implementations.rca import TamrixRCARecommender
    from tamrix_helmsy.engine.implementations.runners import TamrixV1ContextAwareRunner
    from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult
    from tamrix_helmsy.engine.test_pool import ConfigTestPool

    nodes = astroid.parse("first = load()\nsecond = first.copy()\n").body
    frame = pd.DataFrame({"v": [None] * 16 + [1.0] * 4}, dtype="Float64")
    first = DataframeState(value=frame, names={"first"}, line_no=1, func_stack=("main",),
                           node=nodes[0].value)
    second = DataframeState(value=frame.copy(), names={"second"}, line_no=2,
                            func_stack=("main",), parent={first}, node=nodes[1].value)
    scan = CodeScannerResult()
    scan.add_result(first)
    scan.add_result(second)
    missing = next(t for t in ConfigTestPool().list_all_configs if t.alias == "scan_missing_data")
    test = missing.model_copy(update={"parameters": {
        "dataset": second.object_id, "threshold": 0.6, "features": None}})
    failed = TamrixV1ContextAwareRunner(code_scan_results=scan,
                                        rca_recommender=TamrixRCARecommender()).run(test)
    assert failed.number_of_issues() > 0 and failed.rca_config is not None
    # the dataset it names was never captured: the analysis cannot start
    lost = SimpleNamespace(rca_config=failed.rca_config, number_of_issues=lambda: 1,
                           test_name="scan_missing_data", test=missing.model_copy(update={
                               "parameters": {"dataset": 1, "threshold": 0.6,
                                              "features": None}}))
    skipped = [SimpleNamespace(rca_config=None, number_of_issues=lambda: 1, test=test),
               SimpleNamespace(rca_config=failed.rca_config, number_of_issues=lambda: 0,
                               test=test),
               SimpleNamespace(rca_config=failed.rca_config, number_of_issues=lambda: 1,
                               test=None)]
    with caplog.at_level(logging.WARNING, logger="tamrix_helmsy.engine.daemons.runner_utils"):
        found = run_rca_on_test_results(test_results_dict={second: [failed], first: [lost]},
                                        scan_results=scan)
    assert list(found) == [second]
    outcome, analysis = found[second]
    assert outcome is failed and isinstance(analysis, RCAResults)
    warning, = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.startswith(
        "Root-cause analysis of scan_missing_data on variable with names {'first'} failed: ")
    assert run_rca_on_test_results(test_results_dict={first: skipped}, scan_results=scan) == {}
