"""Comparing every state of a model's lineage chains with its parent: record shapes, lazy
states, metric lists, the target column, and one set of statistics per frame and run."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.rca.data_diff.chain_differential import (
    ChainDifferential,
    SingleChainDifferential,
)
from tamrix_helmsy.engine.rca.data_diff.data_differential import DataDifferential as DD

ALL = ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"]
CHAINS = ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain",
          "training_labs_chain"]


class Counted(SimpleNamespace):
    """A data state whose frame reads are counted."""

    reads = 0

    @property
    def dataframe(self):
        self.reads += 1
        return self.frame


def state(seed, lazy=False, label="target"):
    rng = np.random.default_rng(seed)
    x = rng.normal(seed, 1 + seed, 50)
    frame = pd.DataFrame({"x": x, "y": rng.normal(size=50), label: x + rng.normal(size=50)})
    return Counted(frame=frame, is_lazy=lazy, name=f"s{seed}")


def test_records_along_a_chain_with_a_lazy_state():
    a, b, c = state(1), state(2, lazy=True), state(3)
    result = ChainDifferential([], [], [a, b, c], [a]).run_full_chain_analysis()
    assert list(result) == CHAINS
    assert result["validation_dataset_chain"] == {}
    train = result["training_dataset_chain"]
    assert list(train) == [0, 1]
    assert list(train[0]) == ["child_state", "parent_state", "raw_child_metrics",
                              "raw_parent_metrics", "diffs"]
    assert train[0]["child_state"] is a and train[0]["parent_state"] is c
    assert list(train[0]["raw_child_metrics"]) == ["moments", "mi"]
    assert list(train[0]["diffs"]) == ["moments"]
    assert train[1] == {"child_state": c, "info": "No parent above index 1"}
    assert result["training_labs_chain"] == {0: {"child_state": a, "info": "No parent above index 0"}}


def test_metric_lists_and_unknown_names():
    a, b = state(1), state(2)
    empty = ChainDifferential([a, b], [], [], []).run_full_chain_analysis(metrics=[])
    step = empty["validation_dataset_chain"][0]
    assert step["diffs"] == {} and list(step["raw_parent_metrics"]) == ["moments", "mi"]
    result = ChainDifferential([a, b], [], [], []).run_full_chain_analysis(
        metrics=["corr", "bogus", "mi"])
    diffs = result["validation_dataset_chain"][0]["diffs"]
    assert list(diffs) == ["corr", "bogus", "mi"]
    assert diffs["bogus"] == "Unknown metric 'bogus'"


def test_every_metric_equals_the_statistic_on_its_own():
    a, b, c = state(1), state(2), state(3)
    result = ChainDifferential([a, b, c], [], [b, c], [], model=None).run_full_chain_analysis(
        metrics=ALL)
    step = result["validation_dataset_chain"][1]
    child, parent = b.frame, c.frame
    diffs = step["diffs"]
    pd.testing.assert_frame_equal(diffs["moments"], DD.diff_moments(child, parent, "target"))
    pd.testing.assert_series_equal(diffs["mi"], DD.diff_mi(child, parent, "target"))
    pd.testing.assert_frame_equal(diffs["corr"], DD.diff_corr_matrix(child, parent, "target"))
    assert diffs["corr_det"] == DD.diff_corr_det(child, parent, "target")
    assert diffs["corr_avg"] == DD.diff_corr_avg_distance(child, parent, "target")
    pd.testing.assert_frame_equal(diffs["cv"], DD.diff_cv(child, parent, "target"))
    pd.testing.assert_frame_equal(diffs["target_corr"],
                                  DD.diff_target_corr_fisher(child, parent, target="target"))
    pd.testing.assert_series_equal(step["raw_child_metrics"]["mi"], DD.calc_mi(child))
    # Each frame is read once per run, and its statistics serve both of its steps.
    assert (a.reads, b.reads, c.reads) == (1, 1, 1)
    first = result["validation_dataset_chain"][0]
    assert first["raw_parent_metrics"]["moments"] is step["raw_child_metrics"]["moments"]
    single = SingleChainDifferential.run_full_chain_analysis([a, b, c], metrics=ALL)
    pd.testing.assert_frame_equal(single[1]["diffs"]["cv"], diffs["cv"])
    assert single[2] == {"child_state": c, "info": "No parent above index 2"}


def test_the_target_column():
    a, b = state(1, label="y_true"), state(2, label="y_true")
    labels = SimpleNamespace(features=["y_true"])
    chain = ChainDifferential([], [], [a, b], [], model=SimpleNamespace(training_labels=labels))
    assert chain.target_name == "y_true"
    diffs = chain.run_full_chain_analysis(metrics=["mi", "target_corr"])[
        "training_dataset_chain"][0]["diffs"]
    assert "y_true" not in diffs["mi"].index and not diffs["target_corr"].empty
    assert ChainDifferential([], [], [], [], model=SimpleNamespace(training_labels=None)
                             ).target_name == "target"
    override = chain.run_full_chain_analysis(metrics=["mi"], exclude_col="x")
    assert "x" not in override["training_dataset_chain"][0]["diffs"]["mi"].index
    body = SingleChainDifferential._compute_for_parent_child(a.frame, b.frame, ["mi"],
                                                             target_name="y_true")
    pd.testing.assert_series_equal(body["diffs"]["mi"], diffs["mi"])
    assert SingleChainDifferential.run_full_chain_analysis([]) == {}


def test_a_state_without_is_lazy_ends_the_construction():
    with pytest.raises(AttributeError):
        ChainDifferential([object()], [], [], [])
