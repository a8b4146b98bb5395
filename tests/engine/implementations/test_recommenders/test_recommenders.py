"""The test recommenders and their repository, over hand-built states and a pool of the test's
own."""

import json
import logging

import pandas as pd
import pytest

import tamrix_helmsy.engine.test_pool.config_test_pool as pool_module
from tamrix_helmsy.engine.entities.test_config import Category
from tamrix_helmsy.engine.implementations import test_recommenders as rec
from tamrix_helmsy.engine.interfaces.test_recommenders import BaseTestRecommender
from tamrix_helmsy.engine.test_pool import ConfigTestPool


def entry(name, category, parameters=None, datasets=1, models=0, condition=None, **extra):
    test = {"name": name, "category": category,
            "parameters": {"dataset": None} if parameters is None else parameters,
            "number_of_datasets_required": datasets, "number_of_models_required": models,
            "description": "d", "feature_type": extra.pop("feature_type", ["numerical"]),
            "version": "1.0.0", "active": extra.pop("active", True), **extra}
    if condition:
        test["condition"] = {"number_of_datasets_required": datasets,
                             "number_of_models_required": models,
                             "minimum_number_of_dataset_features": 0, **condition}
    return test


@pytest.fixture
def pool(tmp_path, monkeypatch):
    """pool(*tests): a new pool reading only these tests."""
    monkeypatch.setattr(pool_module, "__file__", str(tmp_path / "config_test_pool.py"))
    (tmp_path / "config").mkdir()

    def build(*tests):
        (tmp_path / "config" / "tests.json").write_text(json.dumps({"tests": list(tests)}))
        return ConfigTestPool()

    return build


def reference(state):
    return {"names": sorted(state.names), "line_no": state.line_no,
            "state_id": str(state.state_id)}


def bound(test, name):
    ref = dict(test.metadata["parameters"][name])
    ref["names"] = sorted(ref["names"])
    return test.parameters[name], ref


# --- contract and repository ----------------------------------------------------------------


def test_the_contract(pool):
    with pytest.raises(TypeError):
        BaseTestRecommender(pool())

    class NoRecommend(BaseTestRecommender):
        input_state_type = object

    with pytest.raises(TypeError):
        NoRecommend(pool())
    own = logging.getLogger("own")
    own.setLevel(logging.WARNING)
    made = rec.UnivariateTestRecommender(pool(), own)
    assert made.logger is own and own.level == logging.WARNING
    default = rec.UnivariateTestRecommender(pool())
    assert default.logger.name == (
        "tamrix_helmsy.engine.interfaces.test_recommenders.base_test_recommender")
    assert default.logger.level == logging.INFO


def daemon_repository(test_pool):
    classes = [getattr(rec, name) for name in rec.__all__ if name != "RecommenderRepository"]
    return rec.RecommenderRepository(recommenders=classes, test_pool_config=test_pool)


def test_repository_asks_the_recommenders_of_the_state_kind_in_order(pool, make_state):
    test_pool = pool(
        entry("general", "general"), entry("uni", "univariate"),
        entry("dist", "distribution_differences", datasets=2),
        entry("cat", "categorical_data", datasets=2),
        entry("mixed", "mixed_datatypes", {"dataset": None, "metric_filter": ["check_utf_8_encoding"]}),
        entry("model", "model", {"model": None}, models=1))
    repository = daemon_repository(test_pool)
    assert [type(r).__name__ for r in repository.recommender_instances] == [
        "DistributionChangesTestRecommender", "GenericDatasetTestRecommender",
        "MixedDatatypesTestRecommender", "ModelTestRecommender", "UnivariateTestRecommender",
        "CategoricalDataTestRecommender"]
    assert {r.logger.name for r in repository.recommender_instances} == {
        "tamrix_helmsy.engine.implementations.test_recommenders.recommender_repository"}
    # Two categories over 50 rows: categorical by the states' own judgement.
    parent = make_state(pd.DataFrame({"n": [1.0] * 50, "c": ["a", "b"] * 25}), names=["raw"])
    child = make_state(pd.DataFrame({"n": [2.0] * 50, "c": ["b", "a"] * 25}), parents=[parent])
    names = [t.name for t in repository.recommend(child)]
    assert names == ["dist", "general", "mixed", "uni", "cat"]
    model = make_state(kind="model", names=["clf"], validation_dataset=[child],
                       validation_labels=[parent])
    assert [t.name for t in repository.recommend(model)] == ["model"]
    assert repository.recommend(make_state(kind="other")) == []
    assert rec.RecommenderRepository([], test_pool).recommend(child) == []


def test_a_failing_recommender_hides_the_others_for_that_state(pool, make_state):
    class Failing(BaseTestRecommender):
        input_state_type = object

        def recommend(self, state, target_state=None):
            if state.names == {"bad"}:
                raise RuntimeError("broken")
            return []

    repository = rec.RecommenderRepository(
        [rec.UnivariateTestRecommender, Failing], pool(entry("uni", "univariate")))
    with pytest.raises(RuntimeError):
        repository.recommend(make_state(names=["bad"]))
    assert len(repository.recommend(make_state())) == 1


# --- general dataset ------------------------------------------------------------------------


def test_general_tests_for_one_dataset(pool, make_state):
    test_pool = pool(
        entry("plain", "general", metadata={"parameters": {"other": 1}, "note": "kept"}),
        entry("two", "general", datasets=2), entry("with_model", "general", models=1),
        entry("wide", "general", condition={"minimum_number_of_dataset_features": 3}),
        entry("ids", "general", {"dataset": None, "features": None},
              condition={"minimum_number_of_dataset_id_features": 3}),
        entry("unbound", "general", {"threshold": 1}, active=False),
        entry("plain", "general", metadata={"parameters": {"other": 1}, "note": "kept"}))
    recommender = rec.GenericDatasetTestRecommender(test_pool)
    state = make_state(pd.DataFrame({"user_id": [1, 1, 2], "v": [0.5, 0.5, 0.5]}))
    found = {t.name: t for t in recommender.recommend(state)}
    assert set(found) == {"plain", "ids", "unbound"}  # the duplicate "plain" comes once
    plain = found["plain"]
    assert bound(plain, "dataset") == (state.object_id, reference(state))
    assert plain.metadata["parameters"]["other"] == 1 and plain.metadata["note"] == "kept"
    assert found["ids"].parameters["features"] == ["user_id"]
    assert found["unbound"].parameters == {"threshold": 1} and found["unbound"].metadata == {}
    no_ids = make_state(pd.DataFrame({"v": [0.1, 0.1, 0.1]}))
    assert {t.name for t in recommender.recommend(no_ids)} == {"plain", "unbound"}
    assert recommender.recommend(None) == []
    assert test_pool.lookup_dict[Category.GENERAL][0].metadata == {
        "parameters": {"other": 1}, "note": "kept"}


# --- categorical data -----------------------------------------------------------------------


def test_categorical_tests_pair_the_state_with_parents_that_share_a_category(pool, make_state):
    test_pool = pool(entry("cat1", "categorical_data", {"dataset": 1, "comparison_dataset": 2,
                                                        "keep": True}, datasets=2,
                           metadata={"x": 1}),
                     entry("cat2", "categorical_data", {"other": 1}, datasets=2))
    recommender = rec.CategoricalDataTestRecommender(test_pool)
    shared = make_state(pd.DataFrame({"c": ["a", "b"] * 25}), names=["shared"])
    unrelated = make_state(pd.DataFrame({"d": ["x", "y"] * 25}), names=["unrelated"])
    state = make_state(pd.DataFrame({"c": ["a", "b"] * 25}), parents=[shared, unrelated])
    first, second = recommender.recommend(state)
    assert first.parameters == {"dataset": state.object_id,
                                "comparison_dataset": shared.object_id, "keep": True}
    assert list(first.metadata) == ["parameters"]
    assert list(first.metadata["parameters"]) == ["dataset", "comparison_dataset"]
    assert second.parameters == {"other": 1} and second.metadata == {}
    assert recommender.recommend(make_state(pd.DataFrame({"c": ["a", "b"] * 25}))) == []


# --- distribution change --------------------------------------------------------------------


def test_the_oldest_ancestors_that_hold_the_numerical_features(pool, make_state):
    test_pool = pool(entry("dist", "distribution_differences", datasets=2),
                     entry("unbound", "distribution_differences", {"x": 1}, datasets=2))
    recommender = rec.DistributionChangesTestRecommender(test_pool)
    c = make_state(pd.DataFrame({"x": [1.0, 2.0]}), names=["c"])
    b = make_state(pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0]}), names=["b"], parents=[c])
    s = make_state(pd.DataFrame({"x": [1.0], "y": [2.0]}), names=["s"], parents=[b])
    assert recommender._get_all_grandparents_with_shared_features(s) == [c, b]
    tests = recommender.recommend(s)
    assert [(t.name, t.parameters.get("comparison_dataset")) for t in tests] == [
        ("dist", c.object_id), ("unbound", None), ("dist", b.object_id), ("unbound", None)]
    assert tests[0].parameters["features"] == ["x"]
    assert sorted(tests[2].parameters["features"]) == ["x", "y"]
    assert bound(tests[2], "dataset") == (s.object_id, reference(s))


def test_the_walk_ends_on_a_lineage_that_loops_and_on_empty_ancestors(pool, make_state):
    recommender = rec.DistributionChangesTestRecommender(
        pool(entry("dist", "distribution_differences", datasets=2)))
    a = make_state(pd.DataFrame({"x": [1.0]}), names=["a"])
    b = make_state(pd.DataFrame({"x": [1.0]}), names=["b"], parents=[a])
    a.parent.add(b)
    assert len(recommender.recommend(b)) == 1
    empty = make_state(pd.DataFrame({"x": pd.Series([], dtype=float)}), names=["e"])
    child = make_state(pd.DataFrame({"x": [1.0]}), parents=[empty])
    assert recommender.recommend(child) == []


# --- univariate ------------------------------------------------------------------------------


def test_univariate_tests_for_data_with_a_numeric_column(pool, make_state):
    test_pool = pool(entry("z", "univariate", {"threshold": 3.0},
                           metadata={"parameters": {"other": {}}}),
                     entry("z", "univariate", {"threshold": 3.0},
                           metadata={"parameters": {"other": {}}}),
                     entry("two", "univariate", datasets=2))
    recommender = rec.UnivariateTestRecommender(test_pool)
    state = make_state(pd.DataFrame({"t": ["a"], "flag": [True]}))
    (test,) = recommender.recommend(state, target_state=[state])
    assert test.parameters == {"threshold": 3.0, "dataset": state.object_id}
    assert set(test.metadata["parameters"]) == {"other", "dataset"}
    test.parameters["threshold"] = 9
    assert test_pool.lookup_dict[Category.UNIVARIATE][0].parameters == {"threshold": 3.0}
    assert recommender.recommend(make_state(pd.DataFrame({"t": ["a"]}))) == []
    assert recommender.recommend(None) == []


# --- model ------------------------------------------------------------------------------------


def test_model_tests_per_validation_pair(pool, make_state):
    test_pool = pool(entry("one", "model", {"model": None}, models=1),
                     entry("two", "model", {}, datasets=2, models=1),
                     entry("no_model", "model", {}, models=0),
                     entry("no_data", "model", {}, datasets=0, models=1))
    recommender = rec.ModelTestRecommender(test_pool)
    train, labels = make_state(names=["xt"]), make_state(names=["yt"])
    v1, v2, v3, l1, l2 = (make_state(names=[n]) for n in ["v1", "v2", "v3", "l1", "l2"])
    model = make_state(kind="model", names=["clf"], training_dataset=train,
                       training_labels=labels, validation_dataset=[v1, v2, v3],
                       validation_labels=[l1, l2])
    tests = recommender.recommend(model)
    assert [t.name for t in tests] == ["one", "one", "two", "two"]
    assert [t.parameters["dataset"] for t in tests[:2]] == [v1.object_id, v2.object_id]
    assert tests[1].parameters["dataset_label"] == l2.object_id
    assert list(tests[2].metadata["parameters"]) == [
        "model", "dataset", "dataset_label", "comparison_dataset", "comparison_dataset_label"]
    assert tests[3].parameters["comparison_dataset"] == v2.object_id
    assert tests[3].parameters["dataset"] == train.object_id
    no_labels = make_state(kind="model", names=["m"], training_dataset=train,
                           validation_dataset=[v1], validation_labels=[l1])
    assert [t.name for t in recommender.recommend(no_labels)] == ["one"]
    assert recommender.recommend(make_state()) == []


# --- mixed data types --------------------------------------------------------------------------


MIXED_POOL = [
    entry("dates", "mixed_datatypes", {"dataset": None, "metric_filter": []},
          feature_type=["datetime"]),
    entry("uuid", "mixed_datatypes", {"dataset": None, "metric_filter": ["check_valid_uuid"]}),
    entry("uuid2", "mixed_datatypes", {"dataset": None, "metric_filter": ["check_valid_uuid"]}),
    entry("numbers", "mixed_datatypes",
          {"dataset": None, "metric_filter": ["check_mixed_numbers_characters"]}),
    entry("unique", "mixed_datatypes",
          {"dataset": None, "metric_filter": ["check_unique_integers"]}),
    entry("case", "mixed_datatypes",
          {"dataset": None, "metric_filter": ["check_mixed_capitalisation"]}),
    entry("separators", "mixed_datatypes",
          {"dataset": None, "metric_filter": ["different_separators_count"]}),
    entry("utf8", "mixed_datatypes", {"metric_filter": ["check_utf_8_encoding"]}),
    entry("emails", "mixed_datatypes", {"dataset": None, "metric_filter": ["check_unique_emails"]}),
]


def test_column_detectors(pool, make_state):
    recommender = rec.MixedDatatypesTestRecommender(pool(*MIXED_POOL))
    frame = pd.DataFrame({
        "when": ["2021-03-04", "soon", "later"],
        "uid": ["6f1b0c1e-8a4e-4e3a-9c71-2b0e1b1f0a11"] * 3,
        "num": ["1", "2.5", "3"],
        "upper": ["ABC", "DEF", "GHI"],
        "sales": ["yes", "sales", "s"],
        "mail": ["a@b.co", "c.d@e.org", "x+y@z.io"],
        "ints": [1, 2, 3],
    })
    state = make_state(frame)
    tests = recommender.recommend(state)
    found = [(t.name, t.parameters.get("features")) for t in tests]
    assert found == [
        ("dates", ["when"]),
        ("uuid", ["uid"]),
        ("numbers", ["num"]),
        ("unique", ["when", "num", "upper", "sales", "mail", "ints"]),
        ("case", ["uid", "upper", "sales", "mail"]),
        ("separators", ["uid", "sales", "mail"]),
        ("utf8", None),
        ("emails", ["mail"]),
    ]
    assert list(tests[0].metadata) == ["parameters"]
    assert bound(tests[0], "dataset") == (state.object_id, reference(state))
    assert tests[-2].metadata == {}  # no "dataset" parameter: the pool test unchanged
    assert [t.parameters for t in recommender.recommend(state)] == [t.parameters for t in tests]


def test_the_sample_is_seeded_and_bounded(pool, make_state):
    recommender = rec.MixedDatatypesTestRecommender(pool(*MIXED_POOL))
    small = make_state(pd.DataFrame({"a": range(999)}))
    assert recommender._get_sample(small).index.tolist() == list(range(999))
    big = make_state(pd.DataFrame({"a": range(5000)}))
    first = recommender._get_sample(big)
    assert len(first) == 1000 and first.index.equals(recommender._get_sample(big).index)


def test_a_missing_metric_filter_stops_the_recommendation(pool, make_state):
    recommender = rec.MixedDatatypesTestRecommender(
        pool(entry("bad", "mixed_datatypes", {"dataset": None})))
    with pytest.raises(KeyError):
        recommender.recommend(make_state(pd.DataFrame({"t": ["a"]})))
