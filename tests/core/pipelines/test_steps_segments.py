"""Segment steps: group labels and k-means clusters, per-segment fits, biased-segment ranking."""

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

import tamrix_helmsy.core.pipelines.steps as steps
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.metrics.accuracy import accuracy, true_pos_rate
from tamrix_helmsy.core.metrics.metrics import metric_diff, metric_protected
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.store import Store
from tamrix_helmsy.core.utils import split_dataset

from _step_kit import Fixed, Identify, make_dataset, run_on, segment_store

BIAS = BiasParams("gender", 1, 0, 1, 0)


def frame_dataset(x, n_valid=0, cont=None, seed=0):
    """A dataset whose training split is `x` (and `n_valid` random validation rows)."""
    rng = np.random.default_rng(seed)
    n = len(x)
    y = pd.Series(rng.integers(0, 2, n), name="label")
    p = pd.Series(rng.integers(0, 2, n), name="gender")
    valid = {}
    if n_valid:
        xv = x.sample(n_valid, replace=True, random_state=seed).reset_index(drop=True)
        valid = dict(x_valid=xv, y_valid=pd.Series(rng.integers(0, 2, n_valid), name="label"),
                     p_valid=pd.Series(rng.integers(0, 2, n_valid), name="gender"))
    return make_dataset(x, y, p, cont=cont, target_name="label", protected_name="gender",
                        name="base", **valid)


def group_store(dataset, **entries):
    store = Store()
    store.dataset = dataset
    for name, value in entries.items():
        setattr(store, name, value)
    return store


def points(n=100, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})


# Cluster labels ---------------------------------------------------------------------------


def test_cluster_labels_are_seeded_k_means_labels():
    data = points(60).to_numpy()
    labels = steps.generate_cluster_labels(data, seed=3, nr_groups=4, other="ignored")
    assert isinstance(labels, np.ndarray) and sorted(set(labels)) == [0, 1, 2, 3]
    np.testing.assert_array_equal(labels, steps.generate_cluster_labels(data, 3, nr_groups=4))
    assert len(set(steps.generate_cluster_labels(data))) == 10
    assert len(set(steps.generate_cluster_labels(data, nr_groups=None))) == 10


# Group labels -----------------------------------------------------------------------------


def test_k_means_segments_on_a_fresh_store_then_continued_on_it():
    store = group_store(frame_dataset(points()))
    step = steps.GetGroupLabelStep(group_def=["unsupervised"])
    pipeline = run_on(store, step)
    assert list(store.segment_masks) == list(range(10)) == store.all_segment_labels
    assert store.segment_business_rules == {i: f"kmeans segment {i}" for i in range(10)}
    assert store.segmentation_function == "kmeans"
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels"]
    masks = np.array(list(store.segment_masks.values()))
    assert masks.shape == (10, 100) and (masks.sum(axis=0) == 1).all()
    np.testing.assert_array_equal(
        masks.argmax(axis=0), steps.generate_cluster_labels(points().to_numpy(), seed=4))

    labels = store.all_segment_labels
    first_masks = dict(store.segment_masks)
    step.execute(logging.getLogger(), pipeline)
    assert store.all_segment_labels is labels and labels == list(range(20))
    assert [store.segment_business_rules[i] for i in (10, 19)] == ["kmeans segment 0",
                                                                   "kmeans segment 9"]
    assert all(store.segment_masks[i] is first_masks[i] for i in range(10))
    assert len(store.tags) == 2


def test_user_labels_make_one_segment_per_distinct_label():
    store = group_store(frame_dataset(points(5)))
    run_on(store, steps.GetGroupLabelStep(nr_groups=0, cluster_labels=[1, 1, 2, 2, 5],
                                          group_def=["unsupervised"]))
    assert store.segment_business_rules == {0: "user_provided segment 1",
                                            1: "user_provided segment 2",
                                            2: "user_provided segment 5"}
    assert [m.tolist() for m in store.segment_masks.values()] == [
        [True, True, False, False, False], [False, False, True, True, False],
        [False, False, False, False, True]]
    assert store.all_segment_labels == [0, 1, 2]
    assert store.segmentation_function == "user_provided"


def levels_dataset(colour_type=int, validation_only=False):
    x = pd.DataFrame({"size": [1.5, 2.0, 0.5, 3.0, 1.0, 2.5],
                      "colour": pd.Series([2, 0, 1, 2, 0, 2]).astype(colour_type),
                      "shape": [1, 1, 0, 0, 1, 1]})
    if validation_only:
        rng = np.random.default_rng(0)
        return make_dataset(x.iloc[:0], pd.Series([], dtype=int, name="label"),
                            pd.Series([], dtype=int, name="gender"), x,
                            pd.Series(rng.integers(0, 2, 6), name="label"),
                            pd.Series(rng.integers(0, 2, 6), name="gender"), cont=["size"],
                            target_name="label", protected_name="gender", name="v")
    return frame_dataset(x, cont=["size"])


@pytest.mark.parametrize(
    "group_def, rules, tags",
    [(["unsupervised", "feature_level"],
      ["kmeans segment 0", "kmeans segment 1", "`colour` == 0.0", "`colour` == 1.0",
       "`colour` == 2.0", "`shape` == 0.0", "`shape` == 1.0"], ["unsupervised", "feature levels"]),
     ("feature_level", ["`colour` == 0.0", "`colour` == 1.0", "`colour` == 2.0",
                        "`shape` == 0.0", "`shape` == 1.0"], ["feature levels"]),
     (["cluster_level", "feature_level"], ["`colour` == 0.0", "`colour` == 1.0",
                                           "`colour` == 2.0", "`shape` == 0.0",
                                           "`shape` == 1.0"], ["feature levels"])],
    ids=["both-modes", "text", "leakage-default"])
def test_modes_and_their_order(group_def, rules, tags):
    store = group_store(levels_dataset())
    run_on(store, steps.GetGroupLabelStep(nr_groups=2, group_def=group_def))
    assert list(store.segment_business_rules.values()) == rules
    assert list(store.segment_business_rules) == list(range(len(rules)))
    assert store.tags == [f"IdentifyBiasSources - groups by {tag} labels" if tag == "unsupervised"
                          else f"IdentifyBiasSources - groups by {tag}" for tag in tags]
    assert ("segmentation_function" in store._db) == ("unsupervised" in group_def)
    np.testing.assert_array_equal(store.segment_masks[len(rules) - 3],
                                  [True, False, False, True, False, True])


def test_feature_level_rules_with_and_without_an_encoder():
    encoder = LabelEncoder().fit(["red", "green", "blue"])  # blue 0, green 1, red 2
    fractional = group_store(levels_dataset(), encoder={"colour": encoder})
    run_on(fractional, steps.GetGroupLabelStep(group_def=["feature_level"]))
    assert list(fractional.segment_business_rules.values()) == [
        '`colour` == "blue"', '`colour` == "green"', '`colour` == "red"', "`shape` == 0.0",
        "`shape` == 1.0"]
    whole = frame_dataset(pd.DataFrame({"colour": [2, 0, 1, 2]}), cont=[])
    plain = group_store(whole, encoder={"other": encoder})
    run_on(plain, steps.GetGroupLabelStep(group_def=["feature_level"]))
    assert list(plain.segment_business_rules.values()) == ["`colour` == 0", "`colour` == 1",
                                                           "`colour` == 2"]


def test_levels_of_validation_rows_and_a_missing_level():
    store = group_store(levels_dataset(validation_only=True))
    run_on(store, steps.GetGroupLabelStep(group_def=["feature_level"]))
    assert all(len(m) == 6 for m in store.segment_masks.values())
    x = pd.DataFrame({"v": [1.0, np.nan, 1.0, 0.5]})
    missing = group_store(frame_dataset(x, cont=[]))
    run_on(missing, steps.GetGroupLabelStep(group_def=["feature_level"]))
    assert list(missing.segment_business_rules.values()) == ["`v` == 0.5", "`v` == 1.0",
                                                             "`v` == nan"]
    assert not missing.segment_masks[2].any()


def test_nothing_to_segment_leaves_the_store_alone():
    store = group_store(frame_dataset(points(10), cont=["a", "b"]))
    run_on(store, steps.GetGroupLabelStep(group_def=["feature_level"]))
    assert store.tags == ["IdentifyBiasSources - groups by feature levels"]
    for name in ("segment_masks", "segment_business_rules", "all_segment_labels"):
        assert not hasattr(store, name)


@pytest.mark.parametrize(
    "kwargs, message",
    [({}, "group_def: the segmentation modes to run.*\"unsupervised\".*\"feature_level\".*"
          r"\(got None\)"),
     ({"group_def": 5}, r"group_def.*\(got 5\)"),
     ({"group_def": ["unsupervised"], "nr_groups": 0},
      r"nr_groups as a positive number of clusters, or None for 10 clusters \(got 0\)"),
     ({"group_def": ["unsupervised"], "cluster_labels": [1, 2, 3]},
      "got 3 cluster_labels for the 10 rows of the segmented split")],
    ids=["defaults", "not-a-collection", "zero-groups", "labels-of-another-length"])
def test_settings_that_cannot_segment_are_refused(kwargs, message):
    store = group_store(frame_dataset(points(10)))
    with pytest.raises(ValueError, match=message):
        run_on(store, steps.GetGroupLabelStep(**kwargs))
    assert not hasattr(store, "segment_masks")


# Per-segment fits -------------------------------------------------------------------------


class Wrapper:
    """A model wrapper around a scikit-learn estimator, fitted once on all training rows."""

    def __init__(self, estimator):
        self.model_architecture = estimator
        self.model_fitted = None
        self.fits = 0

    def fit(self, x, y):
        self.model_fitted = self.model_architecture.fit(x, y)
        self.fits += 1
        return self

    def predict(self, x):
        return self.model_fitted.predict(x)


def fit_dataset(n=200, seed=2):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    y = pd.Series((x["a"] + rng.normal(scale=0.7, size=n) > 0).astype(int), name="label")
    p = pd.Series(rng.integers(0, 2, n), name="gender")
    return make_dataset(x, y, p, target_name="label", protected_name="gender", name="fit")


def test_segments_are_split_seventy_thirty_and_scored_as_the_metric_functions_score():
    dataset = fit_dataset()
    rng = np.random.default_rng(0)
    masks = {"none": np.zeros(200, bool), "one": np.eye(1, 200, 3, dtype=bool)[0],
             "two": np.isin(np.arange(200), [5, 9]), "ten": np.isin(np.arange(200), range(10)),
             "big": rng.random(200) < 0.6}
    store = segment_store(dataset, masks, BIAS)
    model = Wrapper(LogisticRegression())

    def user_metric(pred, label, **kwargs):
        return accuracy(pred=pred, label=label)

    step = steps.FitSegmentStep(model, fit_metrics=[accuracy, user_metric])
    run_on(store, step)
    assert model.fits == 1
    assert store.failed_fit_segment_labels == ["none", "one"]
    assert list(store.segment_data) == ["two", "ten", "big"]
    x, y = dataset.features_training.to_numpy(), dataset.target_training.to_numpy()
    p = dataset.protected_training.to_numpy()
    for label in ("two", "ten", "big"):
        rows = np.flatnonzero(masks[label])
        train, valid, pred = store.segment_data[label]
        assert (train, valid, ()) == split_dataset(rows, [0.7, 0.3, 0.0], 4)
        assert all(type(i) is int for i in train + valid)
        v = rows[list(valid)]
        np.testing.assert_array_equal(pred, model.predict(x[v]))
        kw = dict(pred=pred, label=y[v], protected=p[v], data=x[v], positive_outcome_label=1,
                  negative_outcome_label=0, privileged=1, unprivileged=0)
        fits = store.segment_fit_metrics[label]
        assert list(fits) == ["accuracy", "user_metric"]
        for name, metric in (("accuracy", accuracy), ("user_metric", user_metric)):
            np.testing.assert_equal(fits[name], (metric(**kw).value,
                                                 metric_protected(metric=metric, **kw)[name]))
        np.testing.assert_equal(
            [store.segment_bias_metrics[label], store.segment_bias_metrics_segment[label],
             store.segment_bias_metrics_protected[label]],
            [metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"], true_pos_rate(**kw).value,
             metric_protected(metric=true_pos_rate, **kw)["true_pos_rate"]])
    assert [len(store.segment_data[k][i]) for k in ("two", "ten") for i in (0, 1)] == [1, 1, 7, 3]


def test_per_segment_fits_leave_the_shared_model_alone():
    dataset = fit_dataset()
    labels = dataset.target_training.to_numpy()
    single_class = labels == 1
    masks = {0: np.arange(200) < 120, 1: single_class, 2: np.arange(200) >= 80}
    store = segment_store(dataset, masks, BIAS)
    shared = Wrapper(LogisticRegression()).fit(dataset.features_training.to_numpy(), labels)
    fitted = shared.model_fitted
    coefficients = fitted.coef_.copy()
    run_on(store, steps.FitSegmentStep(Model(model_architecture=shared.model_architecture,
                                             model_fitted=fitted), train_model_segment=True))
    assert shared.model_fitted is fitted
    np.testing.assert_array_equal(fitted.coef_, coefficients)
    # A segment holding one class cannot be fitted: failed, not scored with another fit.
    assert store.failed_fit_segment_labels == [1]
    assert list(store.segment_data) == list(store.segment_bias_metrics) == [0, 2]
    x = dataset.features_training.to_numpy()
    rows = np.flatnonzero(masks[0])
    train, valid, pred = store.segment_data[0]
    own = LogisticRegression().fit(x[rows[list(train)]], labels[rows[list(train)]])
    np.testing.assert_array_equal(pred, own.predict(x[rows[list(valid)]]))


def test_a_wrapper_without_architecture_is_copied_whole():
    dataset = fit_dataset()
    from _step_kit import Recording

    model = Recording(predictions=np.zeros(18, int), fitted="given")
    store = segment_store(dataset, {0: np.arange(200) < 60}, BIAS)
    run_on(store, steps.FitSegmentStep(model, train_model_segment=True))
    assert model.fits == [] and model.model_fitted == "given"
    assert list(store.segment_data) == [0]


def test_without_bias_parameters_every_segment_is_logged(records):
    dataset = fit_dataset()
    store = segment_store(dataset, {0: np.arange(200) < 50, 1: np.arange(200) >= 50})
    model = Model(model_fitted=Fixed(np.zeros(200, int)))
    model.predict = lambda x: np.zeros(len(x), int)
    run_on(store, steps.FitSegmentStep(model))
    assert records() == [("ERROR", "Failed to calculate failed_fit_segment_labels")] * 2
    assert list(store.segment_data) == [0, 1] and store.failed_fit_segment_labels == [0, 1]
    assert store.segment_fit_metrics == {0: {}, 1: {}}
    assert not hasattr(store, "segment_bias_metrics")


def test_no_segments_write_nothing_but_fit_an_unfitted_model():
    dataset = fit_dataset()
    store = segment_store(dataset, {}, BIAS)
    model = Wrapper(LogisticRegression())
    run_on(store, steps.FitSegmentStep(model))
    assert model.fits == 1
    assert not any(hasattr(store, k) for k in ("segment_data", "failed_fit_segment_labels"))


def test_split_positions_are_those_of_the_splitter_on_a_list():
    for n in (2, 10, 101):
        train, valid = train_test_split(list(range(n)), test_size=0.3, random_state=4)
        assert split_dataset(np.zeros(n), [0.7, 0.3, 0.0], 4) == (tuple(train), tuple(valid), ())
    with pytest.raises(ValueError):
        split_dataset([0], [0.7, 0.3, 0.0], 4)


# Ranking ----------------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    "values, cutoff, flagged",
    [({"A": 3, "B": -1, "C": 5, "D": NAN, "E": 2}, 0.4, ["C"]),
     ({"A": 0, "B": -2, "C": 0.0}, 1, []),
     ({"A": 2, "B": 2}, 0.5, ["A"]),
     ({"A": 1, "B": 3, "C": -1}, 1, ["B", "A"]),
     ({"A": 1, "B": 3}, 5, ["B", "A"]),
     ({"A": 1, "B": 3}, 0, []),
     ({"A": 1, "B": 3}, 0.4, []),
     ({}, 0.4, [])],
    ids=["spec-example", "none-positive", "tie-keeps-order", "all", "above-one", "zero",
         "two-segments", "empty"])
def test_ranking_flags_the_most_biased_positive_segments(values, cutoff, flagged):
    store = Store()
    store.segment_bias_metrics = values
    run_on(store, steps.RankBiasedSegmentsStep(cutoff))
    assert store.biased_segment_labels == flagged
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_ranking_without_bias_values_logs_and_keeps_the_stored_list(records):
    parent = Store()
    parent.thresholds = []
    store = Store(parent_store=parent)
    store.biased_segment_labels = ["kept"]
    pipeline = Identify(steps=[steps.RankBiasedSegmentsStep(), steps.RankBiasedSegmentsStep()],
                        store=store)
    pipeline.run()
    assert store.biased_segment_labels == ["kept"]
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)] * 2
    assert records() == [("ERROR", "There is no segment_bias_metrics in pipeline.store during "
                                   "the execution of the RankBiasedSegmentsStep")] * 2


# Nearest neighbours ------------------------------------------------------------------------


def neighbours_pipeline(dataset):
    from types import SimpleNamespace

    return SimpleNamespace(store=Store() if dataset is None else _store_with(dataset))


def _store_with(dataset):
    store = Store()
    store.dataset = dataset
    return store


@pytest.mark.parametrize("scale, k", [(True, 10), (False, 3)], ids=["scaled", "raw-three"])
def test_nearest_neighbours_of_the_training_rows(scale, k):
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    rng = np.random.default_rng(2)
    x = pd.DataFrame({"a": rng.normal(size=50), "b": rng.normal(scale=1000, size=50)})
    dataset = make_dataset(x, pd.Series(rng.integers(0, 2, 50)), pd.Series(np.zeros(50)),
                           x[:5], pd.Series(np.zeros(5)), pd.Series(np.zeros(5)))
    pipeline = neighbours_pipeline(dataset)
    steps.NearestNeighborsStep(n_neighbors=k, scale_data=scale).execute(
        logging.getLogger("t"), pipeline)
    found = pipeline.store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    assert found["indxs"].shape == found["distances"].shape == (50, k)
    assert (found["indxs"][:, 0] == np.arange(50)).all() and (found["distances"][:, 0] == 0).all()
    matrix = StandardScaler().fit_transform(x) if scale else x.to_numpy()
    distances, positions = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(
        matrix).kneighbors(matrix)
    assert (positions == found["indxs"]).all() and np.allclose(distances, found["distances"])
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", scale)]


def test_nearest_neighbours_without_a_dataset(caplog):
    pipeline = neighbours_pipeline(None)
    pipeline.store.dataset = None
    pipeline.store.nearest_neighbors = "earlier"
    step = steps.NearestNeighborsStep()
    step.execute(logging.getLogger("t"), pipeline)
    assert "No dataset available at pipeline.store.dataset                for " \
           "NearestNeighborsStep" in caplog.text
    assert pipeline.store.nearest_neighbors == "earlier"
    assert len(pipeline.store.thresholds) == 1
    with pytest.raises(AttributeError):
        step.execute(logging.getLogger("t"), neighbours_pipeline(None))
