"""The custom-measure leakage steps and the target and demographic leakage pipelines."""

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.datasets.builders import SimpleDatasetBuilder
from tamrix_helmsy.core.measures import Measure, pearsons
from tamrix_helmsy.core.pipelines import (IdentifyDemographicLeakagePipeline,
                                          IdentifyTargetLeakagePipeline)
from tamrix_helmsy.core.pipelines.pipeline_steps import (DemographicCustomMetricLeakageStep,
                                                         TargetCustomMetricLeakageStep)
from tamrix_helmsy.core.pipelines.pipeline_steps.leakage_steps import (
    AbstractCustomMetricLeakageStep, LeakageIssueParams)
from tamrix_helmsy.core.pipelines.steps import GetGroupLabelStep

from _step_kit import make_dataset, run_on, segment_store


def fixed(name, value, calls=None):
    """A measure that returns `value` and records its arguments' first values."""

    def measure(x, y):
        if calls is not None:
            calls.append((name, np.asarray(x)[:1].tolist(), np.asarray(y)[:1].tolist()))
        return Measure(name, value)

    measure.__name__ = name
    return measure


def dataset(n=10, target=None, protected=None, cat=("c",), target_categorical=None):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"f": np.arange(n, dtype=float) + 100, "c": np.arange(n) % 2})
    y = pd.Series(target if target is not None else np.arange(n) % 3, name="label")
    p = pd.Series(protected if protected is not None else rng.integers(0, 2, n), name="gender")
    kwargs = {} if target_categorical is None else {"target_categorical": target_categorical}
    return make_dataset(x, y, p, cont=[n_ for n_ in x.columns if n_ not in cat],
                        target_name="label", protected_name="gender", name="d", **kwargs)


def measures(calls):
    return dict(cont_cont_measure=fixed("cc", 0.1, calls), cat_cat_measure=fixed("kk", 0.1, calls),
                cat_cont_measure=fixed("kc", 0.1, calls),
                binary_cont_measure=fixed("bc", 0.1, calls))


@pytest.mark.parametrize("target, target_categorical, expected", [
    (np.arange(10) % 3, True, [("kc", [0], [100.0]), ("kk", [0], [0])]),
    (np.arange(10) % 2, True, [("bc", [0], [100.0]), ("kk", [0], [0])]),
    (np.arange(10) * 1.5, False, [("cc", [0.0], [100.0]), ("bc", [0], [0.0])]),
], ids=["three-classes", "binary-target", "continuous-target"])
def test_measure_choice_and_argument_order(target, target_categorical, expected):
    calls = []
    step = TargetCustomMetricLeakageStep(**measures(calls))
    data = dataset(target=target, target_categorical=target_categorical)
    run_on(segment_store(data, {0: np.ones(10, bool)}), step)
    assert calls == expected
    assert step.issue_measure_used.__name__ == expected[-1][0]


def test_rows_issues_volumes_and_separate_summary_lists():
    values = iter([0.95, 0.9, -0.95, 0.95])
    step = TargetCustomMetricLeakageStep(
        cont_cont_measure=lambda x, y: Measure("m", next(values)),
        cat_cont_measure=lambda x, y: Measure("m", next(values)),
        cat_cat_measure=lambda x, y: Measure("m", next(values)), group_threshold=4)
    data = dataset(n=10)
    store = segment_store(data, {"big": np.arange(10) < 4, "small": np.arange(10) >= 7})
    pipeline = run_on(store, step)
    assert store.target_leakage_data == [
        LeakageIssueParams("big", "f", 0.95, "target_leakage_issue", 4, "low_volume_group"),
        LeakageIssueParams("big", "c", 0.9, "no_issue", 4, "low_volume_group"),
        LeakageIssueParams("small", "f", -0.95, "target_leakage_issue", 3, "low_volume_group"),
        LeakageIssueParams("small", "c", 0.95, "target_leakage_issue", 3, "low_volume_group")]
    # Only the segment of at least group_threshold rows raises an issue.
    assert [(i.feature, i.segment, i.measure_value, i.threshold)
            for i in pipeline.get_issues_output()] == [("f", "big", 0.95, (0.0, 0.9))]
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (4, 1)
    assert store.target_leakage_issues == store.issues_summary
    # A later step adding to the summary leaves this step's issue rows alone.
    store.issues_summary += ["later"]
    assert len(store.target_leakage_issues) == 3
    assert store.thresholds[0] == ("TargetLeakageStep", "group_threshold", 4)
    assert store.tags == ["Identify Data Leakage - Target leakage"]


def test_the_summary_grows_with_each_run_and_the_template_is_abstract():
    step = TargetCustomMetricLeakageStep(cont_cont_measure=fixed("m", 1.0),
                                         cat_cont_measure=fixed("m", 1.0),
                                         cat_cat_measure=fixed("m", 1.0), group_threshold=1)
    store = segment_store(dataset(), {0: np.ones(10, bool)})
    run_on(store, step)
    run_on(store, step)
    assert len(store.issues_summary) == 4 and len(store.target_leakage_issues) == 2
    assert len(store.thresholds) == 6
    with pytest.raises(TypeError):
        AbstractCustomMetricLeakageStep()


def test_demographic_step_needs_a_protected_attribute():
    frame = pd.DataFrame({"f": np.arange(10.0), "label": np.arange(10) % 2})
    simple = SimpleDatasetBuilder.dataset(frame, label="label", name="s")
    store = segment_store(simple, {0: np.ones(10, bool)})
    with pytest.raises(ValueError, match='^Unable to run "DemographicLeakageStep" analysis on '
                                         'pipeline dataset.$'):
        run_on(store, DemographicCustomMetricLeakageStep())
    assert store.tags == ["Identify Data Leakage - Demographic leakage"]
    calls = []
    run_on(segment_store(dataset(protected=np.arange(10) % 2), {0: np.ones(10, bool)}),
           DemographicCustomMetricLeakageStep(**measures(calls)))
    assert calls[0][0] == "bc"  # two protected values: binary against a continuous feature


def test_pipelines_thresholds_tags_and_caller_steps():
    target = IdentifyTargetLeakagePipeline(leak_threshold=0.5)
    demographic = IdentifyDemographicLeakagePipeline(issue_threshold=0.5)
    for pipeline in (target, demographic):
        assert pipeline.issue_threshold == 0.5 and pipeline.leakage_step.issue_threshold == 0.5
        assert pipeline.TYPE == "identify-feature-leak"
    assert isinstance(demographic.leakage_step, DemographicCustomMetricLeakageStep)
    assert IdentifyTargetLeakagePipeline(issue_threshold=0.5).issue_threshold == 0.9

    pipeline = IdentifyTargetLeakagePipeline(nr_groups=1, group_def=["unsupervised"],
                                             group_threshold=1)
    pipeline.store.dataset = dataset(n=40, target=np.arange(40) * 1.0, target_categorical=False)
    pipeline.run()
    assert [s.tags for s in pipeline.get_segments()] == [{"pointbiserial"}]
    assert pipeline.get_issues_all() is pipeline.store.target_leakage_data

    # Caller-supplied steps: the tag comes from the last step that measured.
    own = IdentifyTargetLeakagePipeline(
        steps=[GetGroupLabelStep(group_def=["unsupervised"], nr_groups=1),
               TargetCustomMetricLeakageStep(cont_cont_measure=pearsons, group_threshold=1)])
    own.store.dataset = dataset(n=40, target=np.arange(40) * 1.0, target_categorical=False)
    own.run()
    assert not hasattr(own, "leakage_step")
    assert [s.tags for s in own.get_segments()] == [{"pointbiserial"}]
