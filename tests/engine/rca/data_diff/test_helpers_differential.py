"""The lineage chains of a scan's model, the flattened CV and target-correlation tables, the
moments report, and a captured script run through the whole data differential."""

import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.scanner import DataframeState, ModelState
from tamrix_helmsy.engine.rca.data_diff import helpers_differential as helpers
from tamrix_helmsy.engine.rca.data_diff.chain_differential import ChainDifferential
from tamrix_helmsy.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

ALL = ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"]


def state(name, *parents):
    made = DataframeState(value=pd.DataFrame({"a": [1.0, 2.0]}), names={name}, line_no=1,
                          func_stack=("main",))
    for parent in parents:
        made.parent.add(parent)
        parent.children.add(made)
    return made


class Fitted:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def test_gather_parent_chain():
    a = state("a")
    b = state("b", a)
    c = state("c", b)
    assert helpers.gather_parent_chain(None) == []
    assert helpers.gather_parent_chain(a) == [a]
    assert helpers.gather_parent_chain(c) == [c, b, a]
    model = ModelState(value=Fitted(), line_no=1, training_dataset=a)
    fed = state("fed", model)
    assert helpers.gather_parent_chain(fed) == [fed]
    # A loop along first parents ends at the state already passed.
    a.parent.add(c)
    assert helpers.gather_parent_chain(c) == [c, b, a]


def cv_results():
    cv = pd.DataFrame({"feature": ["x"], "p_value": [0.01], "significant_10": [1]})
    bare = pd.DataFrame({"other": [1]})
    target = pd.DataFrame({"child_corr": [0.2], "p_value": [0.3]},
                          index=pd.Index(["f"], name="feature"))
    return {"validation_dataset_chain": {0: {"child_state": None, "info": "No parent above index 0"}},
            "training_dataset_chain": {0: {"diffs": {"cv": cv, "target_corr": target}},
                                       1: {"diffs": {"cv": bare, "target_corr": "x"}},
                                       2: {"child_state": None, "info": "No parent above index 2"}}}


def test_flattened_tables():
    results = cv_results()
    cv = helpers.extract_cv_significance(results)
    assert cv.chain.tolist() == ["training_dataset_chain"] * 2 and cv.step.tolist() == [0, 1]
    assert cv.feature.tolist() == ["x", "?"] and cv.significant_10.tolist() == [1, 0]
    assert cv.p_value[0] == 0.01 and np.isnan(cv.p_value[1])
    assert list(cv.columns) == ["chain", "step", "feature", "p_value", "significant_10"]
    target = helpers.extract_target_corr_info(results)
    assert len(target) == 1 and target.iloc[0].feature == "f"
    assert target.iloc[0][["z_diff", "n_child"]].isna().all()
    single = {"training_dataset_chain": {0: {"child_state": None, "info": "x"}}}
    assert helpers.extract_cv_significance(single).shape == (0, 0)
    assert helpers.extract_target_corr_info(single).shape == (0, 0)


def test_moments_report(caplog):
    caplog.set_level(logging.INFO, logger=helpers.__name__)
    table = pd.DataFrame({"feature": ["a", "b", "c"], "mean_significant": [0, 1, 0]})
    helpers.print_moments_significance({"training_labs_chain": {0: table, 1: pd.DataFrame()}})
    assert [r.getMessage() for r in caplog.records] == [
        "\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===",
        "\nChain: training_labs_chain, Step: 0",
        "\n" + str(table),
        "Chain: training_labs_chain, Step: 1 -> No data or no parent above this step"]


SCRIPT = """
import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

rng = np.random.default_rng(0)
raw = pd.DataFrame({"income": rng.normal(50, 10, 400), "age": rng.normal(40, 8, 400),
                    "noise": rng.normal(0, 1, 400)})
raw["city"] = [None if i % 7 == 0 else ("Lyon" if i % 2 else "Oslo") for i in range(400)]
raw["target"] = raw["income"] * 0.5 + raw["age"] + rng.normal(0, 1, 400)
scaled = raw.assign(income=raw["income"] * 100)
trimmed = scaled.drop(columns=["noise"])
with_gaps = trimmed.assign(age=trimmed["age"].where(trimmed["age"] > 35))
X = with_gaps[["income", "age"]].fillna(0)
X_train = X.iloc[:300]
y_train = with_gaps["target"].iloc[:300]
model = LinearRegression()
model.fit(X_train, y_train)
"""


@pytest.mark.usefixtures("seeded_capture_targets")
def test_a_captured_script_through_the_whole_differential():
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    scan = DebuggerCodeScanner().scan_code(SCRIPT)
    assert scan.scan_errors is None
    model, *chains = helpers.get_model_chains(scan)
    assert model is not None
    training = chains[2]
    names = [next(iter(s.names)) for s in training]
    assert "scaled" in names and "raw" in names
    results = ChainDifferential(*chains, model=model).run_full_chain_analysis(metrics=ALL + ["x"])
    decisions = DetailedComparisonLogic(results).make_decisions()
    steps = {next(iter(record["child_state"].names)): (index, record)
             for index, record in results["training_dataset_chain"].items()}
    index, scaled = steps["scaled"]
    assert scaled["diffs"]["x"] == "Unknown metric 'x'"
    scaled_decision = decisions["training_dataset_chain"][index]["decisions"]
    assert scaled_decision["moments"]["triggered"]
    assert "income" in [d["feature"] for d in scaled_decision["moments"]["triggered_features"]]
    assert scaled_decision["x"]["message"] == "Metric x not evaluated"
    index, trimmed = steps["trimmed"]
    assert not np.isnan(trimmed["diffs"]["corr_avg"])
    assert trimmed["raw_child_metrics"]["mi"]["city"] != trimmed["raw_child_metrics"]["mi"]["city"]
    index, gaps = steps["with_gaps"]
    assert decisions["training_dataset_chain"][index]["decisions"]["moments"]["triggered"]
    assert isinstance(helpers.extract_cv_significance(results), pd.DataFrame)
    assert not helpers.extract_target_corr_info(results).empty


@pytest.mark.usefixtures("seeded_capture_targets")
def test_a_scan_without_a_model():
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    scan = DebuggerCodeScanner().scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n")
    with pytest.raises(IndexError, match="list index out of range"):
        helpers.get_model_chains(scan)
