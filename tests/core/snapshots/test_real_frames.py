"""The frames users load, through the scans named with them, with the results a user expects:
text with None, nullable columns holding pd.NA, categories, text-coded binaries, undeclared
dates, pipelines that select columns by name, extreme magnitudes, and drift thresholds that
follow each measure's direction."""

import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from tamrix_helmsy.core.measures import DRIFT_MEASURES, pearsons, pointbiserial, rankbiserial
from tamrix_helmsy.core.models.model import Model
from tamrix_helmsy.core.snapshots.snapshot_scans.drift_metrics_scan import \
    calculate_drift_measures


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.fixture
def project(library_session):
    return projects.open("real frames")


def frame(rows, seed, shift=0.0):
    r = np.random.default_rng(seed)
    return pd.DataFrame({
        "income": r.normal(50, 10, rows) + shift,
        "region": r.choice(["north", "south", "east"], rows).astype(object),
        "label": r.integers(0, 2, rows),
    })


def simple(data, name, **kwargs):
    return SimpleDatasetBuilder.dataset(data, label="label", name=name, register_creation=False,
                                        **kwargs)


def pair(project, base, comparison, **kwargs):
    return project.snapshots.create(name="pair", dataset=simple(base, "base", **kwargs),
                                    comparison_dataset=simple(comparison, "comparison", **kwargs),
                                    model=None)


def issues_of(tables):
    return list(zip(tables[1]["feature"], tables[1]["measure"].map(lambda m: m.__name__),
                    tables[1]["name"]))


def test_text_with_none_runs_through_the_drift_scans(project):
    base, comparison = frame(300, 1), frame(300, 2)
    base.loc[::9, "region"] = None
    comparison.loc[::5, "region"] = None
    snapshot = pair(project, base, comparison, cat_col=["region"])
    shares = ["psi", "jensen_shannon"]
    measured = snapshot.scan_drift_metrics(features=["region"], drift_measures=shares,
                                           thresholds={"psi": (0, 0.001)})
    # None is a category of its own, counted like any other.
    named = pair(project, base.fillna({"region": "none"}), comparison.fillna({"region": "none"}),
                 cat_col=["region"]).scan_drift_metrics(features=["region"], drift_measures=shares,
                                                        thresholds={"psi": (0, 0.001)})
    assert measured[1]["measure_value"].tolist() == named[1]["measure_value"].tolist()
    assert ("region", "psi", "feature_drift_above_threshold") in issues_of(measured)
    # Values that cannot all be ordered have no KS p-value, as a float NaN gives none: tested,
    # no issue.
    _, issues, aggregates = snapshot.scan_drift_metrics(features=["region"],
                                                        drift_measures=["kolmogorov_smirnov"])
    assert issues.empty and aggregates["total_issues_tested"].tolist() == [1]
    for tables in (snapshot.scan_drift_metrics_rca(features=["region"], minimum_segment_size=60),
                   snapshot.scan_concept_drift_metrics_rca(features=["region"],
                                                           minimum_segment_size=60)):
        assert [len(table.columns) > 0 for table in tables] == [True] * 3


def test_missing_numbers_beside_text_in_the_root_cause_scans(project):
    base, comparison = frame(300, 1), frame(300, 2, shift=5)
    base.loc[::7, "income"] = np.nan
    base["label"] = base["label"].astype(float)
    base.loc[::11, "label"] = np.nan
    comparison["label"] = comparison["label"].astype(float)
    snapshot = pair(project, base, comparison, cat_col=["region"])
    _, issues, _ = snapshot.scan_drift_metrics_rca(features=["income"], minimum_segment_size=60,
                                                   drift_measures=["psi"])
    assert set(issues["feature"]) == {"income"}  # the shift is found
    snapshot.scan_target_drift_metrics_rca(minimum_segment_size=60)


def leak_frame(rows, seed):
    r = np.random.default_rng(seed)
    sex = r.choice(["female", "male"], rows)
    score = (sex == "male") * 2.0 + r.normal(0, 0.1, rows)
    return pd.DataFrame({"sex": sex, "score": score, "other": r.normal(size=rows),
                         "label": score + r.normal(0, 0.1, rows)})


def test_text_coded_binaries_leak_as_their_zero_one_codes(project):
    data = leak_frame(400, 3)
    dataset = simple(data, "leaky", cat_col=["sex"], cont_col=["score", "other"])
    snapshot = project.snapshots.create(name="leaky", dataset=dataset, model=None)
    _, issues, _ = snapshot.scan_target_leakage()
    assert sorted(issues["feature"]) == ["score", "sex"]
    # "female" < "male": male is 1.
    training = dataset.features_training
    expected = stats.pointbiserialr((training["sex"] == "male").astype(int),
                                    dataset.target_training).statistic
    (value,) = issues.loc[issues["feature"] == "sex", "measure_value"]
    assert value == pytest.approx(expected, abs=1e-12)
    # A "yes"/"no" target beside a continuous feature.
    answers = data.assign(label=np.where(data["label"] > 1, "yes", "no"))
    _, issues, _ = project.snapshots.create(
        name="answers", dataset=simple(answers, "answers", cat_col=["sex", "label"]),
        model=None).scan_target_leakage(leakage_threshold=0.5)
    assert "score" in set(issues["feature"])


def test_a_text_protected_attribute_in_the_demographic_leakage_scan(project):
    data = leak_frame(400, 4)
    params = BiasParams("sex", "male", "female", 1, 0)
    dataset = BiasDatasetBuilder.dataset(
        data.drop(columns="label"), data[["label"]], label="label", bias_params=params,
        cont_col=["score", "other"], register_creation=False, name="demographic")
    snapshot = project.snapshots.create(name="demographic", dataset=dataset, model=None,
                                        bias_params=params)
    _, issues, _ = snapshot.scan_demographic_leakage(leakage_threshold=0.8)
    assert issues["feature"].tolist() == ["score"]


def test_category_duplicate_groups_are_those_pandas_finds(project):
    r = np.random.default_rng(5)
    data = pd.DataFrame({"colour": pd.Categorical(r.choice(["red", "green", "blue"], 800),
                                                  categories=["red", "green", "blue", "grey"]),
                         "size": pd.Categorical(r.choice(["S", "M", "L", "XL"], 800)),
                         "label": r.integers(0, 2, 800)})
    snapshot = project.snapshots.create(name="dups", dataset=simple(data, "dups"), model=None)
    _, issues, aggregates = snapshot.scan_duplicate_rows()
    duplicated = data[data.duplicated(keep=False)]
    expected = duplicated.groupby(list(data.columns), observed=True).size()
    assert sorted(issues["value"]) == sorted(expected.tolist())
    assert aggregates["issues_found"].tolist() == [len(expected)]


def test_categories_in_the_fingerprint_scan(project):
    data = frame(200, 6).assign(region=lambda f: f["region"].astype("category"))
    snapshot = project.snapshots.create(name="prints", dataset=simple(data, "prints"),
                                        model=None)
    _, issues, aggregates = snapshot.scan_fingerprints(snapshot)
    assert len(aggregates) > 0 and issues.empty  # a frame matches itself


def nullable(rows, seed):
    r = np.random.default_rng(seed)
    data = pd.DataFrame({
        "count": pd.array(r.integers(0, 9, rows), dtype="Int64"),
        "level": pd.array(r.choice(["low", "high"], rows), dtype="string"),
        "flag": pd.array(r.choice([True, False], rows), dtype="boolean"),
        "label": r.integers(0, 2, rows)})
    for column in ("count", "level", "flag"):
        data.loc[data.index[::6], column] = pd.NA
    return data


def test_nullable_columns_holding_na(project):
    base, comparison = nullable(300, 7), nullable(300, 8)
    snapshot = pair(project, base, comparison, cont_col=["count"], cat_col=["level", "flag"])
    _, issues, aggregates = snapshot.scan_drift_metrics()
    assert len(aggregates) == 3
    # pd.NA is left out where a float column's NaN is: the same values as floats give the
    # same measures, bit for bit.
    floats = pair(project, base.astype({"count": "float64"}),
                  comparison.astype({"count": "float64"}), cont_col=["count"],
                  cat_col=["level", "flag"])
    log = logging.getLogger("test")
    here = calculate_drift_measures(snapshot, ["count"], list(DRIFT_MEASURES), log)["count"]
    there = calculate_drift_measures(floats, ["count"], list(DRIFT_MEASURES), log)["count"]
    assert [np.float64(m.value).tobytes() for m in here.values()] == [
        np.float64(m.value).tobytes() for m in there.values()]
    snapshot.scan_data_issues()
    snapshot.scan_target_leakage()
    snapshot.scan_drift_metrics_rca(minimum_segment_size=60)
    snapshot.scan_concept_drift_metrics_rca(minimum_segment_size=60)


def test_an_undeclared_date_column_in_the_target_leakage_scan(project):
    r = np.random.default_rng(9)
    days = pd.date_range("2024-01-01", periods=5, freq="D")
    data = pd.DataFrame({"day": days[r.integers(0, 5, 200)], "label": r.normal(size=200)})
    dataset = simple(data, "dated")
    assert "day" in dataset.categorical_features
    _, issues, aggregates = project.snapshots.create(
        name="dated", dataset=dataset, model=None).scan_target_leakage(leakage_threshold=0.0)
    (value,) = issues["measure_value"]
    expected = rankbiserial(dataset.features_training["day"].astype("int64").to_numpy(),
                            dataset.target_training.to_numpy()).value
    assert value == expected


def text_bias_frame(rows, seed):
    r = np.random.default_rng(seed)
    data = pd.DataFrame({"region": r.choice(["north", "south"], rows).astype(object),
                         "income": r.normal(size=rows), "gender": r.integers(0, 2, rows),
                         "label": r.integers(0, 2, rows)})
    data["prediction"] = np.where(r.random(rows) < 0.7, data["label"], 1 - data["label"])
    return data


def test_the_bias_search_hands_individual_fairness_the_frame(project):
    params = BiasParams("gender", 1, 0, 1, 0)
    data = text_bias_frame(200, 10)
    dataset = BiasDatasetBuilder.dataset(
        data.drop(columns="label"), data[["label"]], label="label", prediction="prediction",
        bias_params=params, register_creation=False, name="fair", cat_col=["region"])
    snapshot = project.snapshots.create(name="fair", dataset=dataset, model=None,
                                        bias_params=params)
    segments, _, aggregates = snapshot.scan_bias_metrics_rca(
        metric_filter=["individual_fairness"], minimum_segment_size=40)
    assert set(aggregates["metric"].map(lambda m: m.__name__)) == {"individual_fairness"}
    assert len(segments) >= 1


def test_the_accuracy_search_predicts_with_a_pipeline_that_selects_columns_by_name(project):
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    data = frame(400, 11)
    data["label"] = (data["income"] > 50).astype(int)
    dataset = simple(data, "named", cat_col=["region"])
    model = make_pipeline(ColumnTransformer([("codes", OneHotEncoder(), ["region"]),
                                             ("number", "passthrough", ["income"])]),
                          LogisticRegression())
    model.fit(dataset.features_training, dataset.target_training)
    snapshot = project.snapshots.create(name="named", dataset=dataset,
                                        model=Model(model_fitted=model))
    snapshot.scan_accuracy_metrics()
    _, _, aggregates = snapshot.scan_accuracy_metrics_rca(metric_filter=["accuracy"],
                                                          minimum_segment_size=20)
    assert aggregates["name"].tolist() == ["accuracy_RCA_below_threshold"]


def test_extreme_magnitudes(project):
    r = np.random.default_rng(12)
    rows = 500
    huge = np.linspace(1e300, 1.7e300, rows)
    base = pd.DataFrame({"huge": huge, "label": r.integers(0, 2, rows)})
    comparison = pd.DataFrame({"huge": r.permutation(huge), "label": r.integers(0, 2, rows)})
    snapshot = pair(project, base, comparison, cont_col=["huge"])
    _, issues, aggregates = snapshot.scan_drift_metrics()
    assert issues.empty and aggregates["total_issues_tested"].tolist() == [1, 1, 1]
    # Shares over finite edges: the same rows give the same shares, so no drift at all.
    _, issues, _ = snapshot.scan_drift_metrics(ignore_lower_threshold=False,
                                               ignore_upper_threshold=False,
                                               thresholds={"psi": (0.0, 0.0),
                                                           "jensen_shannon": (0.0, 0.0)})
    assert issues.empty

    noise = r.normal(size=rows) * 1e-300
    target = r.normal(size=rows)
    assert pearsons(noise, target).value == pytest.approx(stats.pearsonr(noise, target)[0],
                                                          abs=1e-12)
    assert pointbiserial(target * 1e300, target).value == pytest.approx(1.0)
    leaky = pd.DataFrame({"noise": noise, "label": target})
    _, issues, _ = project.snapshots.create(
        name="tiny", dataset=simple(leaky, "tiny", cont_col=["noise"]),
        model=None).scan_target_leakage()
    assert issues.empty


def test_drift_thresholds_follow_each_measure(project):
    base, shifted = frame(1000, 13), frame(1000, 14, shift=20)
    snapshot = pair(project, base, shifted, cat_col=["region"])
    found = issues_of(snapshot.scan_drift_metrics())
    assert ("income", "kolmogorov_smirnov", "feature_drift_below_threshold") in found
    assert ("income", "psi", "feature_drift_above_threshold") in found
    assert ("region", "kolmogorov_smirnov", "feature_drift_below_threshold") not in found

    # Two random halves of one frame: no p-value issue in the root-cause search.
    whole = frame(1200, 15)
    halves = pair(project, whole.iloc[::2].reset_index(drop=True),
                  whole.iloc[1::2].reset_index(drop=True), cat_col=["region"])
    _, issues, aggregates = halves.scan_drift_metrics_rca(
        drift_measures=["kolmogorov_smirnov"], minimum_segment_size=100)
    assert issues.empty
    assert set(aggregates["name"]) == {"feature_drift_RCA_below_threshold"}


def test_a_users_thresholds_and_flags_still_rule(project, caplog):
    base, shifted = frame(500, 16), frame(500, 17, shift=20)
    snapshot = pair(project, base, shifted, cat_col=["region"])
    _, issues, aggregates = snapshot.scan_drift_metrics(
        drift_measures=["kolmogorov_smirnov"], thresholds={"kolmogorov_smirnov": (0.5, 1.0)},
        ignore_lower_threshold=True, ignore_upper_threshold=False)
    assert issues.empty and set(aggregates["name"]) == {"feature_drift_above_threshold"}
    with caplog.at_level(logging.INFO):
        _, issues, _ = snapshot.scan_drift_metrics(drift_measures=["psi"],
                                                   thresholds={"psi": (0.0, 100.0)})
    assert issues.empty
