"""The protected-attribute inference step and the infer-protected pipeline."""

import logging

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.pipelines import InferProtectedDataPipeline
from tamrix_helmsy.core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from tamrix_helmsy.core.pipelines.steps import (
    BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep)

from _step_kit import make_dataset, make_pipeline

PARAMS = BiasParams("gender", 1, 0, 1, 0)
LIKELIHOODS = {0: (0.7, 0.1), 1: (0.2, 0.3), 2: (0.1, 0.6)}
NAMED = {"a": (0.7, 0.1), "b": (0.2, 0.3), "c": (0.1, 0.6)}


def part_inference(keys, linked, table, prior0=0.5, prior1=0.5):
    """The key-by-key scan as the step is defined: one decision per distinct key."""
    keys = np.asarray(keys)
    decisions = {}
    for key in np.unique(keys):
        values = [linked[i] for i in np.flatnonzero(keys == key)]
        counts = {}
        for v in values:
            counts[v] = counts.get(v, 0) + 1
        post0, post1 = np.log(prior0), np.log(prior1)
        for v, n in counts.items():
            post0 = post0 + n * np.log(table[v][0])
            post1 = post1 + n * np.log(table[v][1])
        decisions[key] = 0 if post0 >= post1 else 1
    return decisions


def linked_data(n, rng):
    """A linked feature whose values follow a hidden attribute, and a shop key."""
    hidden = rng.integers(0, 2, n)
    linked = np.where(hidden == 0, rng.choice([0, 0, 1], n), rng.choice([1, 2, 2], n))
    x = pd.DataFrame({"linked": linked, "shop": rng.integers(0, 40, n),
                      "score": rng.normal(size=n) + hidden})
    y = pd.Series((x["score"] > 0.5).astype(int), name="label")
    return x, y, hidden


def built_without_protected(rng, sizes=(300, 120, 80)):
    parts = [linked_data(n, rng) for n in sizes]
    (xt, yt, ht), (xv, yv, hv), (xs, ys, hs) = parts
    dataset = make_dataset(xt, yt, None, xv, yv, None, xs, ys, None, cont=["score"],
                           target_name="label", protected_name="gender")
    return dataset, np.concatenate([ht, hv, hs])


def test_constructor_refusals_come_first():
    dataset, _ = built_without_protected(np.random.default_rng(0))
    cases = [({}, "infer_feature must be specified."),
             ({"infer_feature": ""}, "infer_feature must be specified."),
             ({"infer_feature": "g"}, "linked_feature must be specified."),
             ({"infer_feature": "g", "linked_feature": "linked"},
              "feature_prob_lookup (linked likelihoods) must be specified."),
             ({"infer_feature": "g", "linked_feature": "linked", "feature_prob_lookup": {}},
              "feature_prob_lookup (linked likelihoods) must be specified.")]
    for arguments, message in cases:
        with pytest.raises(ValueError) as refused:
            InferProtectedDataPipeline(dataset=dataset, bias_params=PARAMS, **arguments)
        assert str(refused.value) == message
    pipeline = InferProtectedDataPipeline(dataset=dataset, bias_params=PARAMS,
                                          infer_feature="inferred", linked_feature="linked",
                                          feature_prob_lookup=LIKELIHOODS, steps=[])
    assert pipeline.TYPE == "infer-protected" and pipeline.name.startswith("InferProtected")
    store = pipeline.store
    assert (store.infer_feature, store.linked_feature, store.data_key_column) == (
        "inferred", "linked", None)
    assert store.feature_lookup_probs is LIKELIHOODS and pipeline.privileged_class == 0
    pipeline.init_steps()
    assert [type(s) for s in pipeline.steps] == [ProtectedInferenceStep, FitModelStep,
                                                 CalculateMetricsStep, DataPipelineKPIsStep,
                                                 BinningStep]
    step = pipeline.steps[0]
    assert (step.inferred_feature, step.linked_feature, step.key_feature, step.class0_prior,
            step.class1_prior, step.privileged_class, step.unprivileged_class) == (
        "inferred", "linked", None, 0.5, 0.5, 0, 1)
    assert [ProtectedInferenceStep(privileged_class=c).unprivileged_class for c in (0, 1, 2)] == \
        [1, 0, 0]


def test_a_dataset_without_protected_values_gets_the_inferred_attribute(caplog):
    # Before, every split built without protected values failed the first write.
    rng = np.random.default_rng(1)
    dataset, hidden = built_without_protected(rng)
    pipeline = InferProtectedDataPipeline(dataset=dataset, bias_params=PARAMS,
                                          infer_feature="inferred", linked_feature="linked",
                                          feature_prob_lookup=LIKELIHOODS, privileged_class=1)
    caplog.set_level(logging.INFO)
    pipeline.run()
    assert pipeline.state.name == "COMPLETE"
    inferred = np.concatenate([dataset.protected_training, dataset.protected_validation,
                               dataset.protected_testing])
    assert len(inferred) == len(hidden) and set(np.unique(inferred)) <= {0, 1}
    assert (inferred == hidden).mean() > 0.75
    assert pipeline.store.bias_params == BiasParams("inferred", 1, 0, 1, 0)
    assert not dataset.protected_training.flags.writeable
    # The metrics were computed on the inferred groups.
    (metrics,) = pipeline.store.protected_metrics[pipeline.name]
    ((privileged, rate1, unprivileged, rate0),) = metrics.values()
    assert (privileged, unprivileged) == ("privileged", "unprivileged")
    assert not np.isnan(rate1) and not np.isnan(rate0)
    messages = [r.getMessage() for r in caplog.records]
    assert 'Infering protected feature "inferred" using feature "linked"' in messages


@pytest.mark.parametrize("key", [None, "shop"], ids=["each-record", "by-shop"])
def test_grouping_in_one_pass_equals_the_key_by_key_scan(key):
    rng = np.random.default_rng(2)
    sizes = (200, 60, 50)
    parts = [linked_data(n, rng) for n in sizes]
    protected = [pd.Series(np.full(n, 7)) for n in sizes]
    (xt, yt, _), (xv, yv, _), (xs, ys, _) = parts
    dataset = make_dataset(xt, yt, protected[0], xv, yv, protected[1], xs, ys, protected[2],
                           cont=["score"], target_name="label", protected_name="gender")
    step = ProtectedInferenceStep("inferred", "linked", LIKELIHOODS, key, class0_prior=0.4,
                                  class1_prior=0.6)
    pipeline = make_pipeline(step, dataset=dataset, encoder=None, bias_params=PARAMS)
    pipeline.run()
    linked = list(np.concatenate([p[0]["linked"] for p in parts]))
    keys = (np.concatenate([p[0]["shop"] for p in parts]) if key
            else np.arange(sum(sizes)))
    decisions = part_inference(keys, linked, LIKELIHOODS, 0.4, 0.6)
    expected = [decisions[k] for k in keys]
    got = np.concatenate([dataset.protected_training, dataset.protected_validation,
                          dataset.protected_testing])
    assert got.tolist() == expected


def test_encoded_links_and_other_length_mismatches():
    rng = np.random.default_rng(3)
    x, y, _ = linked_data(100, rng)
    codes = {"a": 0, "b": 1, "c": 2}
    x["linked"] = x["linked"].astype(float)

    class Encoder:
        def inverse_transform(self, values):
            names = {v: k for k, v in codes.items()}
            return [names[v] for v in values]

    dataset = make_dataset(x, y, pd.Series(np.zeros(100, int)), cont=["score", "linked"],
                           target_name="label", protected_name="gender")
    step = ProtectedInferenceStep("inferred", "linked", NAMED)
    run = make_pipeline(step, dataset=dataset, encoder={"linked": Encoder()}, bias_params=PARAMS)
    run.run()
    decoded = x["linked"].map({v: k for k, v in codes.items()})
    assert dataset.protected_training.tolist() == [
        0 if np.log(NAMED[v][0]) >= np.log(NAMED[v][1]) else 1 for v in decoded]
    short = dataset
    short._protected_train = pd.Series(np.zeros(60, int))
    pipeline = InferProtectedDataPipeline(dataset=short, bias_params=PARAMS,
                                          infer_feature="inferred", linked_feature="linked",
                                          feature_prob_lookup=LIKELIHOODS, encoder=None)
    with pytest.raises(ValueError, match="^The protected values of the training split hold 60 "
                                         "values for its 100 records.$"):
        pipeline.run()
