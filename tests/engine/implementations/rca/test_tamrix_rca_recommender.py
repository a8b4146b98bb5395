"""The root-cause recommender: when it recommends, and that every recommendation is a copy of
its own."""

import json
import uuid

import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.results import EntityTestResult
from tamrix_helmsy.engine.implementations.rca import TamrixRCARecommender
from tamrix_helmsy.engine.interfaces.rca import AbstractRCARecommender
from tamrix_helmsy.engine.rca import RCAConfigTestPool


def pool_json(overrides=True):
    tests = {"nodes": {"n": ["z_score"]},
             "config": {"n": {"z_score": {"threshold": 3.0, "other": 1}}}}
    if overrides:
        tests["config_overrides"] = {"n": {"z_score": {"threshold": "threshold"}}}
    return json.dumps([{"test_name": "z_score", "test_version": "9.9.9", "rca_config": {
        "tests": tests, "rca": {"graph": [["n", "T"]], "default_entrypoint": "n"}}}])


def result(issues, params=None, name="z_score"):
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params=params or {},
                            test_started=None,
                            result=None if issues is None else (None, issues, pd.DataFrame()))


ONE_ISSUE = pd.DataFrame([{"name": "z score outlier", "feature": "x", "value": [9]}])


@pytest.mark.parametrize("case", [
    result(None),
    result([1]),
    EntityTestResult(run_id=uuid.uuid4(), test_name="z_score", test_params={},
                     test_started=None, result=(None, None, None)),
    result(pd.DataFrame(columns=["name"])),
    result(ONE_ISSUE, name="Z_SCORE"),
], ids=["no-result", "list", "none-issues", "no-rows", "other-case"])
def test_no_recommendation(case):
    recommender = TamrixRCARecommender(RCAConfigTestPool(pool_json()))
    assert isinstance(recommender, AbstractRCARecommender)
    assert recommender.recommend(case) is None


def test_each_recommendation_is_a_copy_with_the_tests_parameters():
    pool = RCAConfigTestPool(pool_json())
    recommender = TamrixRCARecommender(pool)
    assert recommender.rca_config_pool is pool
    first = recommender.recommend(result(ONE_ISSUE, {"threshold": 2.0}))
    second = recommender.recommend(result(ONE_ISSUE, {"threshold": 5.0}))
    kept = recommender.recommend(result(ONE_ISSUE, {"unrelated": 1}))
    assert first.tests.config["n"]["z_score"] == {"threshold": 2.0, "other": 1}
    assert second.tests.config["n"]["z_score"]["threshold"] == 5.0
    assert kept.tests.config["n"]["z_score"]["threshold"] == 3.0
    assert pool["z_score"].rca_config.tests.config["n"]["z_score"]["threshold"] == 3.0
    assert first is not pool["z_score"].rca_config


def test_without_overrides_and_the_packaged_pool():
    pool = RCAConfigTestPool(pool_json(overrides=False))
    config = TamrixRCARecommender(pool).recommend(result(ONE_ISSUE, {"threshold": 1.0}))
    assert config == pool["z_score"].rca_config and config is not pool["z_score"].rca_config
    assert "z_score" in TamrixRCARecommender().rca_config_pool
