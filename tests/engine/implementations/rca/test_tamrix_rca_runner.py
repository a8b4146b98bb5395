"""The lineage root-cause runner: hand-built lineage walked with the built-in outlier test
(cyclic lineage included), its errors and log lines, and small real scripts scanned and
explained (missing values entering at a join, rows dropped upstream of a drift)."""

import json
import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.rca_config import RCAConfig, TamrixTestContext
from tamrix_helmsy.engine.entities.results import RCAResults
from tamrix_helmsy.engine.entities.test_config import EntityTest
from tamrix_helmsy.engine.implementations.rca import TamrixLineageRCARunner, TamrixRCARecommender
from tamrix_helmsy.engine.implementations.rca import tamrix_rca_runner
from tamrix_helmsy.engine.implementations.rca.tamrix_rca_runner import (
    InvalidRCAContextError,
    UnknownRCAEntryPointError,
    UnknownTestError,
)
from tamrix_helmsy.engine.implementations.runners import TamrixV1ContextAwareRunner
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult
from tamrix_helmsy.engine.rca import RCAConfigTestPool
from tamrix_helmsy.engine.test_pool import ConfigTestPool


@pytest.fixture(autouse=True)
def databases(fresh_engine_session, fresh_library_session):
    yield


OUTLIERS = pd.DataFrame({"v": [1.0] * 19 + [50.0], "w": np.arange(20.0)})


def pool_test(name, **parameters):
    test = next(t for t in ConfigTestPool().list_all_configs if t.alias == name)
    test = test.model_copy(deep=True)
    test.parameters.update(parameters)
    return test


def rca_config(nodes, graph, config=None, entry=None):
    return RCAConfig.model_validate({
        "tests": {"nodes": nodes, "config": config if config is not None else
                  {n: {} for n in nodes}},
        "rca": {"graph": graph, "default_entrypoint": entry or graph[0][0]}})


CLIMB = {"condition": "failure", "switch_to_parent_context": True,
         "lineage_transition_option": "BASE", "feature_filter": True}


@pytest.fixture
def lineage(make):
    """raw (line 3) <- mid (line 4) <- final (line 5), each a copy holding the outlier."""
    raw = make("data", OUTLIERS.copy(), names=("raw",), line=3)
    mid = make("data", OUTLIERS.copy(), names=("mid",), line=4, parents=[raw])
    final = make("data", OUTLIERS.copy(), names=("final",), line=5, parents=[mid])
    result = CodeScannerResult()
    for state in (raw, mid, final):
        result.add_result(state)
    return result, raw, mid, final


class Log:
    """A test-log store that keeps what it is given."""

    def __init__(self):
        self.stored = []

    def store(self, test_results):
        self.stored.append(test_results)

    def get(self, *args, **kwargs):
        return self.stored


def start(result, state, name="z_score", **parameters):
    return TamrixTestContext.from_test(pool_test(name, dataset=state.object_id, **parameters),
                                       result)


def walked(rca):
    return [(node, context.dataset.name, context.dataset.columns)
            for node, context in rca.results]


def test_packaged_outlier_configuration_climbs_to_the_oldest_frame(lineage, caplog):
    result, raw, mid, final = lineage
    context = start(result, final)
    config = RCAConfigTestPool()["z_score"].rca_config
    with caplog.at_level(logging.DEBUG, logger=tamrix_rca_runner.__name__):
        rca = TamrixLineageRCARunner.run(config, context, result)
    assert isinstance(rca, RCAResults)
    assert walked(rca) == [("outliers", "final", ["v", "w"]), ("outliers", "mid", ["v"]),
                           ("outliers", "raw", ["v"])]
    contexts = [c for _, c in rca.results]
    assert contexts[0] is context and contexts[1] in context.parent_contexts
    assert contexts[2].child_context is contexts[1]
    assert [c.dataset.name for c, _, _ in rca.get_terminal_node_context()] == ["raw"]
    assert rca.interpret_features().endswith('"v" is at Dataset with variable names "raw" '
                                             '(created on line 3)')
    # The level is set to INFO on every call, so the debug lines are filtered out.
    messages = [r.getMessage() for r in caplog.records]
    assert 'Running test at test node "outliers" for features set() for dataset "{\'final\'}"' \
        in messages
    assert "Found 1 issues at test node \"outliers\" for features {'v'} for dataset " \
        "\"{'raw'}\"" in messages
    assert not any(m.startswith("Test Parameters") for m in messages)


@pytest.mark.parametrize("cycle", ["self-parent", "two-frames"])
def test_cyclic_lineage_ends(lineage, cycle):
    result, raw, mid, final = lineage
    if cycle == "self-parent":
        final.parent.add(final)
    else:
        mid.parent.add(final)
    rca = TamrixLineageRCARunner.run(RCAConfigTestPool()["z_score"].rca_config,
                                     start(result, final), result)
    names = [name for _, name, _ in walked(rca)]
    assert names[0] == "final" and len(names) == len(set(names)) and "raw" in names
    assert rca.interpret() and json.loads(rca.get_rca_data_lineage_subgraph("json"))


def test_node_outcome_entry_holds_the_last_test_and_failure_edges_follow(lineage):
    result, raw, mid, final = lineage
    config = rca_config({"A": ["z_score", "scan_missing_data"], "B": ["z_score"]},
                        [["A", "B", {"condition": "failure"}],
                         ["A", "T", {"condition": "success"}]])
    log = Log()
    rca = TamrixLineageRCARunner.run(config, start(result, final), result, logs_storage=log)
    (first, a_result), (second, b_result) = rca.results.items()
    assert (first[0], second[0]) == ("A", "B") and first[1] is second[1]
    assert a_result.test_name == "scan_missing_data" and a_result.number_of_issues() == 0
    assert [r.test_name for r in log.stored] == ["z_score", "scan_missing_data", "z_score"]
    # The same tests finding nothing follow the success edge to the end.
    calm = CodeScannerResult()
    quiet = result.get_dataframe_state_by_object_id(raw.object_id)
    quiet.value["v"] = np.arange(20.0)
    calm.add_result(quiet)
    rca = TamrixLineageRCARunner.run(config, start(calm, quiet), calm)
    assert [node for node, _ in rca.results] == ["A"]


def test_node_parameters_override_the_context_and_pass_the_runner_checks(lineage, monkeypatch):
    result, raw, mid, final = lineage
    graph = [["A", "A", CLIMB]]
    quiet = rca_config({"A": ["z_score"]}, graph, {"A": {"z_score": {"threshold": 100.0}}})
    rca = TamrixLineageRCARunner.run(quiet, start(result, final), result)
    (only,) = rca.results.values()
    assert only.test_params["threshold"] == 100.0 and only.number_of_issues() == 0
    with pytest.raises(KeyError, match="A"):
        TamrixLineageRCARunner.run(rca_config({"A": ["z_score"]}, graph, {}),
                                   start(result, final), result)

    # A pool test outside the runner's reach stays refused, whatever the node parameters say.
    class Pool:
        list_all_configs = [
            pool_test("z_score").model_copy(update={"name": "pandas_logic_test",
                                                    "alias": "pandas_logic_test",
                                                    "category": "data_patterns"}),
            pool_test("scan_missing_data").model_copy(update={"name": "get_validator",
                                                              "alias": "sneaky"})]

    monkeypatch.setattr(tamrix_rca_runner, "ConfigTestPool", Pool)
    hostile = rca_config({"A": ["pandas_logic_test"]}, graph,
                         {"A": {"pandas_logic_test": {"rule_logic": "v.__class__ == 1"}}})
    with pytest.raises(ValueError, match="plain condition"):
        TamrixLineageRCARunner.run(hostile, start(result, final), result)
    with pytest.raises(ValueError, match='Unable to find appropriate test for "sneaky"'):
        TamrixLineageRCARunner.run(rca_config({"A": ["sneaky"]}, graph),
                                   start(result, final), result)


def test_runner_errors(lineage, monkeypatch):
    result, raw, mid, final = lineage
    config = rca_config({"A": ["z_score"], "B": ["nope"]}, [["A", "B"]])
    context = start(result, final)
    context.entrypoint = "Z"
    log = Log()
    with pytest.raises(UnknownRCAEntryPointError) as error:
        TamrixLineageRCARunner.run(config, context, result, log)
    assert str(error.value) == ('The entry point "Z" provided in the contextis not present in '
                                'the RCA graph.')
    assert log.stored == []
    with pytest.raises(UnknownTestError) as error:
        TamrixLineageRCARunner.run(config, start(result, final), result, log)
    assert str(error.value) == "Unable to find test 'nope'" and len(log.stored) == 1
    monkeypatch.setattr(tamrix_rca_runner, "get_candidate_transitions",
                        lambda **kwargs: [("B", None)])
    with pytest.raises(InvalidRCAContextError, match=r"^No valid context for node B\.$"):
        TamrixLineageRCARunner.run(rca_config({"A": ["z_score"], "B": ["z_score"]}, [["A", "B"]]),
                                   start(result, final), result)
    monkeypatch.undo()
    # An entry point named in the context starts the walk there.
    context = start(result, final)
    context.entrypoint = "B"
    config = rca_config({"A": ["nope"], "B": ["z_score"]}, [["A", "B"]])
    assert [n for n, _ in TamrixLineageRCARunner.run(config, context, result).results] == ["B"]


@pytest.mark.parametrize("issues, blamed", [
    (pd.DataFrame({"feature": [None, None], "name": ["x", "x"]}), {"v", "w"}),
    (pd.DataFrame({"name": ["x"]}), {"v", "w"}),
    (pd.DataFrame({"feature": ["v", None]}), {"v"}),
    (pd.DataFrame({"feature": []}), set()),
], ids=["only-none", "no-feature-column", "named", "no-rows"])
def test_one_node_test_blames_features_or_the_base_features(lineage, issues, blamed):
    import uuid

    from tamrix_helmsy.engine.entities.results import EntityTestResult

    result, raw, mid, final = lineage
    context = start(result, final)
    context.base_features = ["v", "w"]

    class Runner:
        def run(self, test_config, logs_storage=None):
            self.parameters = test_config.parameters
            return EntityTestResult(run_id=uuid.uuid4(), test_name="z_score", test_params={},
                                    test_started=None, result=(None, issues, None))

    runner = Runner()
    config = rca_config({"A": ["z_score"]}, [["A", "A", CLIMB]], {"A": {"z_score": {"k": 1}}})
    outcome, found, features = tamrix_rca_runner.run_test_with_context(
        test_name="z_score", test_config=pool_test("z_score"), rca_config=config,
        current_context=context, current_node="A", test_runner=runner,
        logger=logging.getLogger("t"), logs_storage=None)
    assert (found, features) == (bool(blamed), blamed)
    assert runner.parameters["k"] == 1 and runner.parameters["dataset"] == final.object_id


def test_a_pair_reached_along_two_paths_runs_twice(lineage):
    result, raw, mid, final = lineage
    config = rca_config({"A": ["z_score"], "B": ["z_score"], "C": ["z_score"]},
                        [["A", "B"], ["A", "C"], ["B", "C"]])
    log = Log()
    rca = TamrixLineageRCARunner.run(config, start(result, final), result, logs_storage=log)
    assert [n for n, _ in rca.results] == ["A", "C", "B"] and len(log.stored) == 4


# --- real scripts ----------------------------------------------------------------------------

JOIN_SCRIPT = """\
import numpy as np
import pandas as pd

rng = np.random.default_rng(0)
customers = pd.DataFrame({"id": range(40), "age": rng.normal(40, 8, 40)})
orders = pd.DataFrame({"id": range(0, 40, 4), "spend": rng.normal(100, 20, 10)})
merged = customers.merge(orders, on="id", how="left")
adults = merged[merged["age"] > 0]
ordered = adults.sort_values("id")
final = ordered.reset_index(drop=True)
"""

DRIFT_SCRIPT = """\
import numpy as np
import pandas as pd

rng = np.random.default_rng(1)
raw = pd.DataFrame({"income": rng.normal(50, 10, 400), "age": rng.normal(40, 8, 400)})
kept = raw[raw["income"] < 52]
final = kept.reset_index(drop=True)
"""


def scanned(source):
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(source)
    assert result.scan_errors is None
    return result


def recommended(result, variable, name):
    from tamrix_helmsy.engine.implementations import test_recommenders as rec

    classes = [getattr(rec, n) for n in rec.__all__ if n != "RecommenderRepository"]
    repository = rec.RecommenderRepository(recommenders=classes,
                                           test_pool_config=ConfigTestPool())
    state = next(s for s in result.candidate_test_states if variable in s.names)
    return next(t for t in repository.recommend(state) if t.name == name)


def explain(result, test):
    outcome = TamrixV1ContextAwareRunner(result, TamrixRCARecommender()).run(test)
    assert outcome.number_of_issues() > 0 and outcome.rca_config is not None
    context = TamrixTestContext.from_test(test, result)
    return TamrixLineageRCARunner.run(outcome.rca_config, context, result)


def lineage_labels(rca):
    graph = json.loads(rca.get_rca_data_lineage_subgraph(lineage_format="json"))
    return {o.get("label") for o in graph["objects"]}


@pytest.mark.usefixtures("seeded_capture_targets")
def test_missing_values_entering_at_a_join():
    result = scanned(JOIN_SCRIPT)
    rca = explain(result, recommended(result, "final", "scan_missing_data"))
    assert [c.dataset.name for _, c in rca.results] == ["final", "ordered", "adults", "merged"]
    features = rca.interpret_features()
    assert features == ("Root cause of issue {'missing_data_above_threshold'} for feature "
                        '"spend" is at Dataset with variable names "merged" (created on line 7)')
    assert 'found at: Dataset with variable names "merged" (created on line 7)' in \
        rca.interpret_base_feature_set()
    labels = lineage_labels(rca)
    assert {"final", "ordered", "adults", "merged"} <= labels
    assert not {"customers", "orders"} & labels


@pytest.mark.usefixtures("seeded_capture_targets")
def test_rows_dropped_upstream_of_a_drift():
    result = scanned(DRIFT_SCRIPT)
    test = recommended(result, "final", "scan_distribution_change")
    rca = explain(result, test)
    names = [c.dataset.name for _, c in rca.results]
    assert names[:2] == ["final", "kept"]
    assert 'for feature "income" is at Dataset with variable names "kept" (created on line 6) ' \
        'compared with Dataset with variable names "raw"' in rca.interpret_features()
