"""Group resampling and the three resampling repair steps."""

import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.pipelines.steps import (
    ResampleBiasedSegmentsStep, ResampleCustomSegmentsStep, ResampleUnbiasedSegmentsStep,
    resample_group)
from tamrix_helmsy.core.store import Store

from _step_kit import make_dataset, make_pipeline

PARAMS = BiasParams("gender", 1, 0, 1, 0)


def reference(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    """The resampling written out with NumPy, draws in the fixed order."""
    groups = [np.flatnonzero(np.isin(protected, g) & (label == o))
              for o in (pos, neg) for g in (unpriv, priv)]
    rng = np.random.default_rng(seed=seed)
    samples = list(groups)
    for k in (0, 2):
        a, b = len(groups[k]), len(groups[k + 1])
        count = int(min(a, b) * (1 - ratio) + max(a, b) * ratio)
        if count > 0 and a > 0 and b > 0:
            samples[k] = rng.choice(groups[k], size=count, replace=True)
            samples[k + 1] = rng.choice(groups[k + 1], size=count, replace=True)
    join = lambda v: np.concatenate([v[s] for s in samples], axis=0)
    return join(data), join(label), join(protected), tuple(samples)


def segment(unpriv_pos=3, priv_pos=10, unpriv_neg=4, priv_neg=6, other=2):
    protected = np.array([0] * unpriv_pos + [1] * priv_pos + [0] * unpriv_neg + [1] * priv_neg
                         + [2] * other)
    label = np.array([1] * (unpriv_pos + priv_pos) + [0] * (unpriv_neg + priv_neg) + [1] * other)
    data = np.arange(len(label) * 2, dtype=float).reshape(-1, 2)
    return data, label, protected


@pytest.mark.parametrize("ratio, positives, negatives", [
    (1, 10, 6), (0, 3, 4), (0.5, 6, 5), (2, 17, 8), (-1, None, 2)],
    ids=["larger", "smaller", "midpoint-rounded-down", "beyond", "not-sampled"])
def test_group_counts_follow_the_ratio_and_draws_match_numpy(ratio, positives, negatives):
    data, label, protected = segment()
    out = resample_group(data, label, protected, 1, 0, 1, 0, ratio, 7)
    expected = reference(data, label, protected, 1, 0, 1, 0, ratio, 7)
    for got, want in zip(out[:3], expected[:3]):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(out[3], expected[3]):
        np.testing.assert_array_equal(got, want)
    sizes = [len(s) for s in out[3]]
    if positives is None:  # a target count of 0 or below keeps every row once
        assert sizes == [3, 10, negatives, negatives]
        np.testing.assert_array_equal(out[3][1], np.arange(3, 13))
    else:
        assert sizes == [positives, positives, negatives, negatives]
    assert 2 not in out[2]  # a protected value in neither group is left out


def test_edge_segments():
    empty = resample_group(np.empty((0, 3)), np.array([]), np.array([]), 1, 0, 1, 0, 1, 4)
    assert empty[0].shape == (0, 3) and all(len(s) == 0 for s in empty[3])
    data, label, protected = segment(unpriv_pos=0, unpriv_neg=0, other=0)
    rows, labels, groups, _ = resample_group(data, label, protected, 1, 0, [1], [0], 1, 4)
    np.testing.assert_array_equal(rows, data)  # privileged only: every row once, in order
    first = resample_group(*segment(), 1, 0, 1, 0, 1, 4)
    again = resample_group(*segment(), 1, 0, 1, 0, 1, 4)
    np.testing.assert_array_equal(first[0], again[0])


def repair_dataset(n=200, valid=50):
    rng = np.random.default_rng(1)

    def split(k):
        x = pd.DataFrame({"a": rng.normal(size=k), "b": rng.integers(0, 4, k)})
        return x, pd.Series(rng.integers(0, 2, k), name="label"), pd.Series(
            rng.integers(0, 2, k), name="gender")

    (xt, yt, pt), (xv, yv, pv) = split(n), split(valid)
    return make_dataset(xt, yt, pt, xv, yv, pv, cont=["a"], target_name="label",
                        protected_name="gender", name="base")


def repair_pipeline(dataset, parent=None, **store):
    masks = {k: (dataset.features_training["b"] == k).to_numpy() for k in range(4)}
    entries = dict(dataset=dataset, bias_params=PARAMS, segment_masks=masks,
                   all_segment_labels=[0, 1, 2, 3], biased_segment_labels=[1, 3])
    entries.update(store)
    pipeline = make_pipeline()
    pipeline.store = Store(parent_store=parent)
    for name, value in entries.items():
        setattr(pipeline.store, name, value)
    pipeline.random_seed = 4
    return pipeline


def test_unbiased_segments_make_a_repaired_dataset(caplog):
    dataset = repair_dataset()
    pipeline = repair_pipeline(dataset)
    step = ResampleUnbiasedSegmentsStep()
    step.execute(logging.getLogger("t"), pipeline)
    store = pipeline.store
    [repaired] = store.repaired_datasets
    assert step.feature_list == [0, 2] and list(store.resampling_indx) == [0, 2]
    x = dataset.features_training.to_numpy()
    masks = store.segment_masks
    expected = np.concatenate([
        resample_group(x[masks[k]], dataset.target_training.to_numpy()[masks[k]],
                       dataset.protected_training.to_numpy()[masks[k]], 1, 0, 1, 0, 1, 4)[0]
        for k in (0, 2)])
    np.testing.assert_array_equal(repaired.features_training.to_numpy(), expected)
    assert list(repaired.features_training.columns) == list(dataset.feature_names)
    assert repaired.target_training.name == "label"
    pd.testing.assert_frame_equal(repaired.features_validation, dataset.features_validation)
    pd.testing.assert_series_equal(repaired.target_validation, dataset.target_validation)
    assert store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags == ["Repair - Resample unbiased groups"]
    # The derived list stays on the step: a second run resamples the same segments.
    store.biased_segment_labels = [0]
    step.execute(logging.getLogger("t"), pipeline)
    assert step.feature_list == [0, 2] and len(store.repaired_datasets) == 2


def test_biased_segments_and_a_parent_store():
    dataset = repair_dataset()
    parent = Store()
    parent.repaired_datasets = []
    pipeline = repair_pipeline(dataset, parent)
    ResampleBiasedSegmentsStep(ratio_resample=0).execute(logging.getLogger("t"), pipeline)
    assert len(parent.repaired_datasets) == 1 and list(pipeline.store.resampling_indx) == [1, 3]
    assert pipeline.store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 0)]


@pytest.mark.parametrize("cls, store, message", [
    (ResampleBiasedSegmentsStep, {"biased_segment_labels": [], "repaired_datasets": []},
     "No segment to resample during ResampleBiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep, {"biased_segment_labels": [0, 1, 2, 3],
                                    "repaired_datasets": []},
     "No segment to resample during ResampleUnbiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep, {"segment_masks": None, "repaired_datasets": []},
     "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask"),
], ids=["none-biased", "all-biased", "no-masks"])
def test_nothing_to_resample_appends_nothing(cls, store, message, caplog):
    pipeline = repair_pipeline(repair_dataset(), **store)
    if store.get("segment_masks", 0) is None:
        del pipeline.store.segment_masks
    cls().execute(logging.getLogger("t"), pipeline)
    assert message in caplog.text
    assert pipeline.store.repaired_datasets == []
    assert not hasattr(pipeline.store, "resampling_indx")
    assert len(pipeline.store.tags) == 1


def test_missing_labels_are_logged_and_a_missing_mask_key_propagates(caplog):
    pipeline = repair_pipeline(repair_dataset())
    del pipeline.store.biased_segment_labels
    ResampleBiasedSegmentsStep().execute(logging.getLogger("t"), pipeline)
    assert "failed to retrieve a list of biased segments" in caplog.text
    with pytest.raises(KeyError):
        ResampleBiasedSegmentsStep(feature_list=[9]).execute(logging.getLogger("t"), pipeline)


def test_custom_segments_skip_masks_of_another_length(caplog):
    dataset = repair_dataset(n=100)
    pipeline = repair_pipeline(dataset)
    masks = {"first": np.ones(100, bool), "short": np.ones(99, bool), "long": np.ones(101, bool)}
    ResampleCustomSegmentsStep(segment_masks=masks).execute(logging.getLogger("t"), pipeline)
    assert caplog.text.count("Length of mask for segment is shorter") == 2
    assert list(pipeline.store.resampling_indx) == ["first"]
    empty = repair_pipeline(dataset)
    ResampleCustomSegmentsStep(segment_masks={}).execute(logging.getLogger("t"), empty)
    assert not hasattr(empty.store, "repaired_datasets")
    assert empty.store.tags == ["Repair - Resample user-defined groups"]
    with pytest.raises(AttributeError, match="^ResampleCustomSegmentsStep needs segment_masks"):
        ResampleCustomSegmentsStep().execute(logging.getLogger("t"), empty)
    assert len(empty.store.thresholds) == 2


def test_custom_segments_in_a_repair_pipeline_yield_a_repaired_dataset():
    from tamrix_helmsy.core.pipelines import RepairResamplePipeline

    dataset = repair_dataset(n=100)
    parent = repair_pipeline(dataset)
    masks = {"low": dataset.features_training["b"].to_numpy() < 2}
    repair = RepairResamplePipeline(
        pipeline=parent, steps=[ResampleCustomSegmentsStep(segment_masks=masks)],
        record_to_db=False)
    repair.run()
    (repaired,) = repair.store.repaired_datasets
    assert repaired.name == "ResampleCustomSegmentsStep"
    assert list(repaired.features_training.columns) == list(dataset.feature_names)
    assert list(repair.store.resampling_indx) == ["low"]
