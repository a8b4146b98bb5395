"""The target and demographic leakage steps."""

import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep

from _step_kit import make_dataset, make_pipeline


def leak_dataset(n=3000):
    rng = np.random.default_rng(2)
    y = rng.integers(0, 2, n)
    p = rng.integers(0, 2, n)
    x = pd.DataFrame({"noise": rng.normal(size=n), "target_copy": y + rng.normal(0, 0.01, n),
                      "gender_copy": -p + rng.normal(0, 0.01, n)})
    return make_dataset(x, pd.Series(y, name="label"), pd.Series(p, name="gender"),
                        target_name="label", protected_name="gender", name="leaky")


def masks_of(*sizes, n=3000):
    masks, start = {}, 0
    for k, size in enumerate(sizes):
        mask = np.zeros(n, bool)
        mask[start:start + size] = True
        masks[f"s{k}"], start = mask, start + size
    return masks


def test_both_steps_find_their_leak_and_summarise():
    dataset = leak_dataset()
    pipeline = make_pipeline(TargetLeakageStep(), DemographicLeakageStep(), dataset=dataset,
                             segment_masks=masks_of(1500, 900))
    pipeline.run()
    store = pipeline.store
    assert [(r[0], r[1], r[3], r[4], r[5]) for r in store.target_leakage_issues] == [
        ("s0", "target_copy", "target_leakage_issue", 1500, "no_issue"),
        ("s1", "target_copy", "target_leakage_issue", 900, "low_volume_group")]
    assert store.demographic_leakage_issues[0][2] < -0.9  # the signed measure is kept
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert len(store.target_leakage_data) == len(store.demographic_leakage_data) == 6
    # Issues only for segments of at least group_threshold rows.
    assert [(i.name, i.feature, i.segment) for i in pipeline.issues] == [
        ("target_leakage_issue", "target_copy", "s0"),
        ("demographic_leakage_issue", "gender_copy", "s0")]
    assert [(a.name, a.total_issues_tested, a.issues_found, a.threshold)
            for a in pipeline.aggregate_issues] == [("target_leakage_issue", 6, 1, (0, 0.9)),
                                                     ("demographic_leakage_issue", 6, 1, (0, 0.9))]
    assert store.tags == ["Identify Data Leakage - Target leakage",
                          "Identify Data Leakage - Demographic leakage"]
    assert store.thresholds[:3] == [("TargetLeakageStep", "group_threshold", 1000),
                                    ("TargetLeakageStep", "issue_threshold", 0.9),
                                    ("TargetLeakageStep", "issue_metric", np.corrcoef)]


@pytest.mark.parametrize("value, size, row_flags, raised", [
    (0.9, 1500, ("no_issue", "no_issue"), False),
    (-0.95, 1500, ("target_leakage_issue", "no_issue"), True),
    (0.95, 1000, ("target_leakage_issue", "low_volume_group"), True),
    (0.95, 999, ("target_leakage_issue", "low_volume_group"), False),
    (float("nan"), 1500, ("no_issue", "no_issue"), False),
], ids=["at-threshold", "negative", "exactly-group-threshold", "below-group-threshold", "nan"])
def test_threshold_boundaries(value, size, row_flags, raised):
    measure = lambda x, y: [[1.0, value], [value, 1.0]]
    pipeline = make_pipeline(TargetLeakageStep(issue_metric=measure), dataset=leak_dataset(),
                             segment_masks=masks_of(size))
    pipeline.run()
    row = pipeline.store.target_leakage_data[0]
    assert (row[3], row[5]) == row_flags and row[4] == size
    assert len(pipeline.issues) == (3 if raised else 0)
    if raised:
        assert pipeline.issues[0].measure_value == value


def test_demographic_step_needs_the_target_step_first():
    pipeline = make_pipeline(DemographicLeakageStep(), dataset=leak_dataset(),
                             segment_masks=masks_of(1500))
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        pipeline.run()
    assert len(pipeline.store.demographic_leakage_data) == 3
    assert pipeline.aggregate_issues == [] and not hasattr(pipeline.store, "issues_summary")
