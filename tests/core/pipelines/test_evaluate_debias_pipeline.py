"""The evaluate-debias pipeline and its evaluate-sources-bias step."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.pipelines import (
    DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, EvaluateSourcesBiasStep,
    IdentifyBiasSources, RepairResamplePipeline)
from tamrix_helmsy.core.store import Store

from _step_kit import make_dataset

PARAMS = BiasParams("gender", 1, 0, 1, 0)

LISTS = ["segment_masks", "segment_business_rules", "all_segment_labels", "repaired_datasets",
         "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
         "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
         "issues_summary"]
MAPPINGS = ["computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"]
PAIRS = [("issues_dataframe_final", "issues_list"), ("corr_dataframe_clean", "corr_summary"),
         ("proxy_dataframe_clean", "proxy_summary"), ("profiler_dataframe_clean", "profiler"),
         ("profiler_dataframe_top5", "profiler_top5"), ("issues_summary", "issues_summary")]


def planted(n, rng):
    cluster = rng.random(n) < 0.2
    a = np.where(cluster, rng.normal(6, 0.5, n), rng.normal(0, 1, n))
    p = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    hint = y + rng.normal(0, 0.3, n)
    hint[cluster & (p == 0) & (y == 1) & (rng.random(n) < 0.7)] = -1
    x = pd.DataFrame({"a": a, "hint": hint})
    return x, pd.Series(y, name="label"), pd.Series(p, name="gender")


@pytest.fixture(scope="module")
def runs():
    rng = np.random.default_rng(1)
    (xt, yt, pt), (xv, yv, pv) = planted(2400, rng), planted(800, rng)
    dataset = make_dataset(xt, yt, pt, xv, yv, pv, target_name="label", protected_name="gender")
    data = DataPipeline(dataset=dataset, bias_params=PARAMS,
                        model=Model(model_architecture=LogisticRegression()))
    data.run()
    identify = IdentifyBiasSources(data, nr_groups=3, group_def=["unsupervised"])
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=identify,
                            repair_pipeline=RepairResamplePipeline())
    debias.run()
    return data, identify, debias


def test_construction_defaults_and_refusals(runs):
    data, identify, debias = runs
    for arguments in ({}, {"debias_pipeline": None}):
        with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
            EvaluateDebiasPipeline(**arguments)
    with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline(debias)  # lands in data_pipeline
    evaluate = EvaluateDebiasPipeline(debias_pipeline=debias, model="ignored", metrics=[])
    assert evaluate.TYPE == "evaluate-debias"
    assert evaluate.name.startswith("EvaluateDebiasPipeline") and len(evaluate.name) == 26
    assert evaluate.data_pipeline is data and evaluate.identify_pipeline is identify
    assert evaluate.random_seed == 4 and evaluate.parent_id == debias.id
    (step,) = evaluate.steps
    assert type(step) is EvaluateSourcesBiasStep
    assert EvaluateDebiasPipeline(debias_pipeline=debias, steps=[]).steps[0] is not step
    lists = [getattr(evaluate.store, name) for name in LISTS]
    mappings = [getattr(evaluate.store, name) for name in MAPPINGS]
    assert all(v == [] for v in lists) and all(v == {} for v in mappings)
    assert len({id(v) for v in lists + mappings}) == len(LISTS) + len(MAPPINGS)
    for entry, stem in PAIRS:
        assert getattr(evaluate, f"get_{stem}_after_repair")() == []
        assert getattr(evaluate, f"get_{stem}_before_repair")() is getattr(debias.store, entry)
    assert evaluate.get_identify_segment_labels() is evaluate.store.segment_masks
    with pytest.raises(ValueError) as refused:
        evaluate.get_identify_segment_by_label(3)
    assert refused.value.args == ("3", " not in the segments definedby the identify method")
    assert evaluate.init_steps() is None and evaluate.auto_debias() is None
    given = Store()
    given.issues_summary = "kept"
    assert EvaluateDebiasPipeline(debias_pipeline=debias, store=given).store.issues_summary == \
        "kept"
    with pytest.raises(TypeError):
        EvaluateDebiasPipeline(debias_pipeline=debias, parent_pipeline=data)


def test_a_run_fills_the_after_repair_getters_from_the_repaired_model(runs, caplog):
    data, identify, debias = runs
    evaluate = EvaluateDebiasPipeline(debias_pipeline=debias, name="evaluation")
    before = debias.get_issues_summary()
    seen_models = []
    original_run = type(identify).run

    def spying(pipeline):
        original_run(pipeline)
        seen_models.append(pipeline.model)

    type(identify).run = spying
    try:
        evaluate.run()
    finally:
        type(identify).run = original_run
    assert evaluate.state.name == "COMPLETE"
    # The re-run examined the model the debias run fitted on the repaired data.
    assert seen_models == [debias.get_model()] and debias.get_model() is not data.model
    assert identify.model is debias.get_model()
    store = evaluate.store
    for entry, stem in PAIRS:
        assert getattr(evaluate, f"get_{stem}_after_repair")() is getattr(store, entry)
    assert evaluate.get_issues_summary_before_repair() is before
    assert store.repaired_datasets == []
    for mapping in ("computed_metrics", "diff_metrics", "protected_metrics"):
        names = set(getattr(store, mapping))
        assert "evaluation" in names and len(names) == 2  # and the new data pipeline's
    assert evaluate.get_identify_segment_all_labels() is store.all_segment_labels
    assert store.segment_business_rules == [] and store.compared_pred_metrics == {}
    assert evaluate.get_issues_output() == [] and evaluate.get_segments() == []
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        evaluate.get_identify_segment_by_label(store.all_segment_labels[0])
    store.dataset = debias.get_repaired_dataset()
    x, y, p = evaluate.get_identify_segment_by_label(store.all_segment_labels[0])
    assert len(x) == len(y) == len(p) == store.segment_masks[store.all_segment_labels[0]].sum()
    # The identify pipeline examines the pipeline it was built on again.
    from tamrix_helmsy.core.pipelines import identify_pipeline
    assert identify_pipeline._given_parents[identify]() is data


def test_a_debias_run_without_repair_fails_with_the_index_error(runs):
    data = DataPipeline(dataset=runs[0].get_dataset(), bias_params=PARAMS,
                        model=Model(model_architecture=LogisticRegression()))
    identify = IdentifyBiasSources(data, nr_groups=3, group_def=["unsupervised"])
    identify_only = DebiasPipeline(data_pipeline=data, identify_pipeline=identify)
    evaluate = EvaluateDebiasPipeline(debias_pipeline=identify_only)
    with pytest.raises(IndexError):
        evaluate.run()
    assert evaluate.state.name == "FAILED"
