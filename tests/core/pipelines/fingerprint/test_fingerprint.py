"""Fingerprint records, fingerprints of columns, the margin test, the comparison of two frames,
table relations and the fingerprint pipeline."""

import math

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines.fingerprint as package
from tamrix_helmsy.core.pipelines.fingerprint import fingerprint as fp
from tamrix_helmsy.core.store import Store

FeatureType, ValidationType = fp.FeatureType, fp.ValidationType


def test_package_exports_and_vocabulary():
    assert package.__all__ == ["FingerprintPipeline", "FingerprintStep", "compare_datasets",
                               "ValidationType", "guess_table_relations"]
    assert package.ValidationType is ValidationType
    assert [m.value for m in ValidationType] == ["replica", "sample", "part", "pivot"]
    assert [m.value for m in FeatureType] == [1, 2, 3, 4] and FeatureType.DATE.value == 3
    assert len(fp.ALL) == 4 and fp.NOT_CATEGORICAL == fp.ALL - {FeatureType.CATEGORICAL}
    assert [m.name for m in fp.FINGERPRINT_METRICS] == [
        "count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"]


def test_records():
    result = fp.Result("measure", True, "age")
    assert list(result.to_dict().items()) == [
        ("Description", "measure"), ("Passed", True), ("Feature", "age"), ("Group", None),
        ("Metric", None), ("Value 1", None), ("Value 2", None)]
    assert fp.Match("a, b", 0.5).to_dict() == {"grouping": "a, b", "similarity": 0.5}
    results = [fp.Result("measure", passed, "f", metric=str(i)) for i, passed in
               enumerate([True, True, False, True])]
    compared = fp.CompareResult(ValidationType.REPLICA, results)
    assert (compared.passed, compared.failed, compared.total) == (3, 1, 4)
    assert list(compared.results_df["Metric"]) == ["0", "1", "2", "3"]
    assert repr(compared) == ("CompareResult(type=<ValidationType.REPLICA: 'replica'>, "
                              "matching=[], passed=3, failed=1, total=4)")
    other = fp.CompareResult(ValidationType.REPLICA, results)
    assert other.matching is not compared.matching and compared.matching_df.shape == (0, 0)
    assert compared == other


def test_a_comparison_without_results_counts_nothing():
    empty = fp.CompareResult(ValidationType.PART, [])
    assert (empty.passed, empty.failed, empty.total) == (0, 0, 0)
    assert list(empty.results_df.columns) == ["Description", "Passed", "Feature", "Group",
                                              "Metric", "Value 1", "Value 2"]
    # Same rows, more columns, only text categories shared: no mean or sum to compare.
    first = pd.DataFrame({"city": ["a", "b"] * 5, "x": range(10)})
    second = pd.DataFrame({"city": ["a", "b"] * 5, **{f"c{i}": range(10) for i in range(4)}})
    compared = fp.compare_datasets(first, second)
    assert compared.type is ValidationType.PART and compared.total == 0


def test_notebook_view_escapes_names_and_values():
    results = [fp.Result("measure", False, "<script>alert(1)</script>", metric="mean",
                         metric_value="<b>x</b>", metric_value_other=2)] + [
        fp.Result("measure", True, f"f{i}") for i in range(24)]
    page = fp.CompareResult(ValidationType.SAMPLE, results)._repr_html_()
    assert page.startswith("<div>\n        <h4>Data is a <b>sample</b> of the first dataset</h4>"
                           "\n        <p>24 checks passed, 1 failed.</p>\n        <table")
    assert page.endswith("\n        </div>\n        ")
    assert "<script>" not in page and "&lt;script&gt;" in page and "&lt;b&gt;x" in page
    assert "25 rows × 7 columns" in page and "0 rows × 0 columns" in page


@pytest.mark.parametrize("series, kind", [
    (pd.Series(["2021-01-01", "2021-02-03"] * 30), FeatureType.DATE),
    (pd.Series(["2021-01-01", "2021-02-03"], dtype="string"), FeatureType.DATE),
    (pd.Series([], dtype=object), FeatureType.DATE),
    (pd.Series([None] * 60 + ["north"], dtype=object), FeatureType.DATE),
    (pd.Series(["north", "south"]), FeatureType.CATEGORICAL),
    (pd.Series([1.5, 2.0]), FeatureType.CONTINUOUS),
    (pd.Series([True, False]), FeatureType.CONTINUOUS),
    # Categories have no minimum unless ordered: categorical, whatever their values.
    (pd.Series(["a", "b"], dtype="category"), FeatureType.CATEGORICAL),
    (pd.Series([1, None, 3], dtype="Int64"), FeatureType.CONTINUOUS),
    (pd.Series(pd.date_range("2021-01-01", periods=2, tz="Europe/Oslo")), FeatureType.DATE),
    (pd.Series(pd.date_range("2021-01-01", periods=3)), FeatureType.DATE),
], ids=["text-dates", "string-dates", "empty", "first-50-missing", "text", "floats", "booleans",
        "category", "nullable-integers", "zoned-datetimes", "datetimes"])
def test_feature_type_detection(series, kind, recwarn):
    assert fp.identify_featuretype(series) is kind
    assert not [w for w in recwarn if "infer format" in str(w.message)]


def test_metrics_follow_the_type_and_the_table():
    series = pd.Series([1.0, 2.0, np.nan, 4.0, 4.0, np.nan, 7.0, np.nan, 9.0, 10.0])
    metrics = fp.generate_feature_metrics(FeatureType.CONTINUOUS, series)
    assert list(metrics) == ["count", "min", "max", "mean", "median", "missing", "sum", "unique",
                             "std"]
    assert (metrics["count"], metrics["missing"], metrics["unique"]) == (10, 3, 6)
    assert metrics["std"] == series.std() and metrics["median"] == series.median()
    assert list(fp.generate_feature_metrics(FeatureType.CATEGORICAL, series)) == [
        "count", "missing", "unique"]
    assert list(fp.generate_feature_metrics(FeatureType.ID, series)) == [
        "count", "min", "max", "mean", "median", "missing", "unique"]
    assert list(fp.generate_feature_metrics(FeatureType.CONTINUOUS, series,
                                            ["sum", "nothing", "mean"])) == ["mean", "sum"]
    assert fp.generate_feature_metrics(FeatureType.CATEGORICAL, series, ["mean", "sum"]) == {}
    assert fp.generate_feature_metrics(None, series) == {}
    printed = fp.fingerprint_feature(series, feature_name="x", feature_type=FeatureType.ID)
    assert (printed.feature, printed.type, printed.group) == ("x", FeatureType.ID, None)


def test_text_dates_are_converted_plain_and_grouped():
    dates = pd.Series(["2021-01-01", "2021-01-03", None, "2021-01-05"], dtype="string")
    metrics = fp.generate_feature_metrics(FeatureType.DATE, dates)
    times = pd.to_datetime(dates)
    assert metrics["min"] == times.min().to_numpy().astype("int")
    assert isinstance(metrics["mean"], np.integer) and metrics["std"] == times.std()
    assert list(metrics) == ["count", "min", "max", "mean", "median", "missing", "unique", "std"]
    frame = pd.DataFrame({"g": [1, 1, 2, 2], "d": dates})
    grouped = fp.generate_feature_metrics(FeatureType.DATE, frame.groupby("g")["d"])
    assert list(grouped["min"]) == [times[0].value, times[3].value]
    per_group = fp.create_fingerprints_per_group("d", FeatureType.DATE, grouped)
    assert list(per_group) == ["1", "2"] and per_group["2"].metrics["missing"] == 1
    assert per_group["1"].group == "1"
    with pytest.raises(ValueError):
        fp.generate_feature_metrics(FeatureType.DATE, pd.Series(["2021-01-01"] * 50 + ["north"]))


@pytest.mark.parametrize("x, y, margin, expected", [
    (10, 9, 0.9, True), (10, 11, 0.9, True), (10, 8.99, 0.9, False), (10, 11.01, 0.9, False),
    (9, 10, 0.9, False), (100, 90, 0.9, True), (90, 100, 0.9, False), (1000, 1010, 0.99, True),
    (1000, 989, 0.99, False), (0, 0, 0.9, True), (0, 0.001, 0.9, False), (5, 0, 0.9, False),
    (-10, -10, 0.9, True), (-10, -11, 0.9, True), (-10, -9, 0.9, True), (-10, -8.9, 0.9, False),
    (math.nan, math.nan, 0.9, True), (math.nan, 1.0, 0.9, False), (1.0, math.nan, 0.9, False),
    (math.inf, math.inf, 0.9, False), (pd.NA, pd.NA, 0.9, True), (pd.NA, 1, 0.9, False),
    (pd.NaT, pd.NaT, 0.9, True),
], ids=lambda v: repr(v))
def test_margin_test(x, y, margin, expected):
    assert fp.is_similar(x, y, margin) is expected


def test_similarity():
    assert [fp.similarity(10, 10), fp.similarity(10, 9), fp.similarity(4, 10)] == [1, 0.9, -0.5]


def test_feature_comparisons():
    first = pd.DataFrame({"x": [-1.0, 2.0, 3.0], "t": ["a", "b", "c"], "g": [1, 1, 2]})
    second = pd.DataFrame({"x": [-1.0, 2.0, 3.0], "t": [1, 2, 3], "g": ["1", "1", "3"]})
    same = fp.compare_feature(first, first, "x", 0.9)
    assert [r.metric for r in same] == ["count", "min", "max", "mean", "median", "missing", "sum",
                                        "unique", "std"] and all(r.passed for r in same)
    (kinds,) = fp.compare_feature(first, second, "t", 0.9)
    assert (kinds.description, kinds.passed, kinds.metric_value, kinds.metric_value_other) == (
        "Column types are different", False, FeatureType.CATEGORICAL, FeatureType.CONTINUOUS)
    (absent,) = fp.compare_feature(first, second.drop(columns="x"), "x", 0.9)
    assert (absent.description, absent.passed, absent.metric) == ("missing feature", False, None)
    with pytest.raises(KeyError):
        fp.compare_feature(first.drop(columns="x"), second, "x", 0.9)
    # Groups are matched by the text of their labels; a group of one frame only is skipped.
    grouped = fp.compare_grouped_feature(first, second, first.groupby("g"), second.groupby("g"),
                                         "x", 0.9)
    assert {r.group for r in grouped} == {"1"} and len(grouped) == 9
    assert fp.compare_features(first, second, 0.9, {}, features=[]) == []
    margins = fp.compare_features(first, second.assign(x=[-1.0, 2.0, 3.3]), 0.9, {"x": 0.99},
                                  features=["nowhere", "x"], metrics=["max"])
    assert [(r.feature, r.metric, r.passed) for r in margins] == [("x", "max", False)]


def test_shared_columns_follow_the_first_frame():
    first = pd.DataFrame({c: [1.0, 2.0] for c in "zyxw"})
    second = pd.DataFrame({c: [1.0, 2.0] for c in "wxyz"})
    assert list(dict.fromkeys(r.feature for r in fp.compare_features(first, second, 0.9, {}))) \
        == list("zyxw")
    assert fp.compare_avg_sum(first, second.assign(w=[5.0, 5.0]), 0.9) == (3, 3)
    texts = pd.DataFrame({"t": ["a", "b"], "n": [np.nan, np.nan]})
    assert fp.compare_avg_sum(texts, texts, 0.9) == (1, 1)


@pytest.mark.parametrize("second, relation, metrics", [
    (lambda f: f.copy(), ValidationType.REPLICA, None),
    (lambda f: f[["a", "b"]], ValidationType.PART, ["mean", "sum"]),
    (lambda f: f.sample(100, random_state=0), ValidationType.SAMPLE, ["mean"]),
    (lambda f: f.groupby("b", as_index=False)["a"].sum(), ValidationType.PIVOT, None),
], ids=["replica", "part", "sample", "pivot"])
def test_relations_choose_the_metrics(second, relation, metrics, rng):
    first = pd.DataFrame({"a": rng.normal(10, 1, 1000), "b": rng.choice(list("pq"), 1000),
                          **{f"n{i}": rng.normal(5, 1, 1000) for i in range(18)}})
    compared = fp.compare_datasets(first, second(first))
    assert compared.type is relation and compared.matching == []
    used = {r.metric for r in compared.results if r.metric}
    if metrics:
        assert used == set(metrics)
    else:
        assert "count" in used and "unique" in used
    assert fp.compare_datasets(first, second(first), metrics=["count"]).results[0].metric \
        in ("count", None)


def test_table_relations():
    original = pd.DataFrame({"b": [1, 2, 3, 1, 2, 3], "a": list("wxyzwz"), "c": [1] * 6})
    (match,) = fp.guess_table_relations(original[["b", "a"]], pd.DataFrame({"r": range(12)}))
    assert (match.grouping, match.similarity) == ("a, b", 1.0)
    assert fp.guess_table_relations(original, original, max_depth=0) == []
    assert fp.guess_table_relations(original, original, features=["nowhere"]) == []
    with_missing = pd.DataFrame({"k": [1.0, np.nan, 2.0, np.nan]})
    assert [m.grouping for m in fp.guess_table_relations(with_missing, with_missing[:3])] == ["k"]
    matches = fp.guess_table_relations(original, pd.DataFrame({"r": range(3)}), margin=0.5)
    assert [m.grouping for m in matches] == ["b", "a", "b, c", "a, c"]


@pytest.fixture
def frames(rng):
    first = pd.DataFrame({"x": rng.normal(10, 1, 200), "y": rng.integers(0, 5, 200),
                          "t": rng.choice(["u", "v"], 200)})
    second = first.copy()
    second["x"] = second["x"] * 1.5
    return first, second


def test_pipeline_reports_failed_checks_as_issues(frames):
    first, second = frames
    pipeline = package.FingerprintPipeline(df1=first, df2=second, margin=0.9,
                                           margin_per_field={"y": 0.5}, grouping=None)
    assert pipeline.compare_result is None and len(pipeline.steps) == 1
    pipeline.run()
    assert pipeline.compare_result.type is ValidationType.REPLICA
    issues = pipeline.get_issues_output()
    assert {(i.name, i.feature, i.segment, i.threshold) for i in issues} == {
        ("replica", "x", "all", (0.9, 0.9))}
    assert {i.metric for i in issues} == {"min", "max", "mean", "median", "sum", "std"}
    assert next(i for i in issues if i.metric == "mean").metric_value == first["x"].mean()
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.features, a.metric) for a in aggregates][:2] == [({"x"}, "count"), ({"x"}, "min")]
    y_aggregates = [a for a in aggregates if a.features == {"y"}]
    assert all(a.threshold == (0.5, 0.5) and a.issues_found == 0 and a.total_issues_tested == 1
               for a in y_aggregates)
    failed = next(a for a in aggregates if a.metric == "mean" and a.features == {"x"})
    assert (failed.issues_found, failed.total_issues_tested, failed.segments) == (1, 1, {"all"})
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples,
            segment.tags) == ("all", "all", True, 0, set())


def test_pipeline_edge_cases(frames):
    first, second = frames
    # No per-feature margins at all.
    pipeline = package.FingerprintPipeline(first, second.assign(t=range(200)), 0.9, None, "y")
    pipeline.run()
    kinds = [i for i in pipeline.get_issues_output() if i.name == "Column types are different"]
    assert kinds and all(i.metric is None and math.isnan(i.metric_value) for i in kinds)
    mean_issues = [i for i in pipeline.get_issues_output() if i.metric == "mean"]
    assert len(mean_issues) == 5  # one per group, all in one aggregate
    (aggregate,) = [a for a in pipeline.get_aggregate_issues() if a.metric == "mean"
                    and a.features == {"x"}]
    assert aggregate.issues_found == 5
    store = Store()
    store.segment_masks = {"all": [True, False]}
    store.segment_business_rules = {"all": "kept"}
    kept = package.FingerprintPipeline(first, first, 0.9, {}, None)
    kept.store = store
    kept.run()
    assert (kept.get_segments()[0].business_rule, kept.get_segments()[0].number_of_samples) == (
        "kept", 1)
    with pytest.raises(AssertionError):
        package.FingerprintPipeline(first.to_dict(), second, 0.9, {}, None)
    with pytest.raises(AssertionError):
        package.FingerprintStep().add_issues(package.FingerprintPipeline(first, second, 0.9, {},
                                                                         None))


def test_a_notebook_displays_the_comparison(frames):
    formatters = pytest.importorskip("IPython.core.formatters")
    first, second = frames
    shown, _ = formatters.DisplayFormatter().format(fp.compare_datasets(first, second))
    assert shown["text/plain"].startswith("CompareResult(type=<ValidationType.REPLICA")
    assert "<h4>Data is a <b>replica</b> of the first dataset</h4>" in shown["text/html"]


N = 70_000  # enough rows for the distinct counts to spread over threads


def distinct_cases():
    rng = np.random.default_rng(1)
    return {
        "floats": pd.Series(np.where(rng.random(N) < .1, np.nan, rng.integers(0, 5000, N) * .5)),
        "signed-zeros": pd.Series([0.0, -0.0, np.nan, 1.0] * (N // 4)),
        "integers": pd.Series(rng.integers(-5, 60000, N)),
        "booleans": pd.Series(rng.random(N) < .5),
        "nullable-floats": pd.Series(np.where(rng.random(N) < .1, np.nan,
                                              rng.integers(0, 5000, N) * .5)).convert_dtypes(),
        "nullable-integers": pd.Series(rng.integers(-1, 3, N)).astype("Int64").mask(
            rng.random(N) < .3),
        "nullable-booleans": pd.Series(rng.random(N) < .5).astype("boolean").mask(
            rng.random(N) < .2),
        "times": pd.Series(pd.to_datetime(rng.integers(0, 10 ** 6, N), unit="s")).mask(
            rng.random(N) < .1),
    }


@pytest.mark.parametrize("name", list(distinct_cases()))
def test_distinct_counts_are_pandas_own(name):
    rng = np.random.default_rng(2)
    values = distinct_cases()[name]
    kind = FeatureType.DATE if name == "times" else FeatureType.CONTINUOUS
    assert fp.generate_feature_metrics(kind, values, ["unique"])["unique"] == values.nunique()
    keys = {"text": pd.Series(rng.choice(["a", "b", None, "c"], N)),
            "categories": pd.Series(pd.Categorical(rng.choice(["x", "y"], N),
                                                   categories=["x", "y", "z"]))}
    for key in keys.values():
        grouped = pd.DataFrame({"v": values, "k": key}).groupby("k", observed=False)["v"]
        counted = fp.generate_feature_metrics(kind, grouped, ["unique"])["unique"]
        assert counted.equals(grouped.nunique())
    two = pd.DataFrame({"v": values, "a": keys["text"], "b": rng.integers(0, 50, N)})
    grouped = two.groupby(["a", "b"])["v"]
    assert fp.generate_feature_metrics(kind, grouped, ["unique"])["unique"].equals(
        grouped.nunique())
