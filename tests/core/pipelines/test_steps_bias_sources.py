"""The five bias-source steps in the identify order, over a data pipeline's store."""

import numpy as np
import pandas as pd
from sklearn.preprocessing import LabelEncoder

import tamrix_helmsy.core.pipelines.steps as steps
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.pipelines.data_pipeline import DataPipeline

from _step_kit import Identify, make_dataset


class HintModel:
    """Predicts the "hint" feature: the label, except for most unprivileged positives of the
    planted cluster."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return (np.asarray(x)[:, 3] > 0.5).astype(int)


def planted(n, rng):
    cluster = rng.random(n) < 0.15
    a = np.where(cluster, rng.normal(8, 0.5, n), rng.normal(0, 1, n))
    b = np.where(cluster, rng.normal(8, 0.5, n), rng.normal(0, 1, n))
    p = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    hint = y.astype(float)
    hint[cluster & (p == 0) & (y == 1) & (rng.random(n) < 0.7)] = 0
    x = pd.DataFrame({"a": a, "b": b, "colour": rng.integers(0, 3, n), "hint": hint})
    return x, pd.Series(y, name="label"), pd.Series(p, name="gender"), cluster


def test_a_planted_cluster_is_ranked_first_and_named_in_the_summary():
    rng = np.random.default_rng(0)
    (xt, yt, pt, cluster), (xv, yv, pv, _) = planted(10_000, rng), planted(2_000, rng)
    dataset = make_dataset(xt, yt, pt, xv, yv, pv, cont=["a", "b", "hint"], target_name="label",
                           protected_name="gender", name="planted")
    model = Model(model_fitted=HintModel())
    encoder = {"colour": LabelEncoder().fit(["red", "green", "blue"])}
    data = DataPipeline(dataset=dataset, bias_params=BiasParams("gender", 1, 0, 1, 0),
                        encoder=encoder, model=model)
    identify = Identify(steps=[
        steps.GetGroupLabelStep(nr_groups=5, group_def=["unsupervised", "feature_level"]),
        steps.FitSegmentStep(model), steps.RankBiasedSegmentsStep(), steps.ProfilerStep(),
        steps.ProtectedStatsStep()], inherit_store=data.store)
    identify.run()
    store = identify.store

    rules = store.segment_business_rules
    assert list(rules.values())[5:] == ['`colour` == "blue"', '`colour` == "green"',
                                        '`colour` == "red"']
    planted_label = max(range(5), key=lambda k: (store.segment_masks[k] & cluster).sum())
    assert (store.segment_masks[planted_label] == cluster).mean() > 0.99
    assert store.biased_segment_labels[0] == planted_label
    privileged, unprivileged = store.segment_bias_metrics_protected[planted_label][1::2]
    assert privileged == 1.0 and 0.1 < unprivileged < 0.5
    assert [s.name for s in identify.segments] == list(rules)

    summary = store.issues_summary.set_index(["issue", "features"])["segments"]
    assert planted_label in summary[("limited_features_issue", "N/A")]
    assert planted_label in summary[("correlation_issue", "hint")]
    assert planted_label in store.profiler_dataframe_top5["segment"].tolist()

    counts = {}
    for aggregate in identify.aggregate_issues:
        tested, found = counts.get(aggregate.name, (0, 0))
        counts[aggregate.name] = (tested + aggregate.total_issues_tested,
                                  found + aggregate.issues_found)
    segments, features = len(rules), 4
    assert counts["low_volume_group"][0] == counts["missing_sample"][0] == segments
    assert counts["proxy_issue"][0] == counts["correlation_issue"][0] == segments * features
    assert counts["limited_features_issue"][0] == len(store.segment_bias_metrics) == segments
    assert counts["limited_features_issue"][1] == len(
        [v for v in store.segment_bias_metrics.values() if v > 0.2])
    assert len(identify.issues) == sum(found for _, found in counts.values())
    assert not hasattr(data.store, "segment_masks")  # the data pipeline's store stays as it was
