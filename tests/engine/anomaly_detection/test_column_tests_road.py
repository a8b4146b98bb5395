"""A new user's road: the tests and interpreters from the package on a frame with planted
outliers, mixed types, nulls, far-off dates and a correlated pair."""

import numpy as np
import pandas as pd

from tamrix_helmsy.engine.anomaly_detection import (
    CorrelationInterpreter, CorrelationTest, DateRangeInterpreter, DateRangeTest,
    UnivariateThresholdInterpreter, ZScoreTest)
from tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests import MissingValuesTest
from tamrix_helmsy.engine.anomaly_detection.interpreters.interpreters import (
    MissingValuesInterpreter)
from tamrix_helmsy.engine.entities.test_config import EntityTest


def users_frame():
    rng = np.random.default_rng(21)
    n = 300
    income = rng.normal(50_000, 5_000, n)
    income[[17, 230]] = [400_000, -90_000]
    frame = pd.DataFrame({
        "income": income,
        "spend": income * 0.3 + rng.normal(0, 100, n),
        "age": pd.array(rng.integers(18, 90, n), dtype="Int64"),
        "notes": rng.choice(np.array(["ok", 3, None, 2.5], dtype=object), n),
        "joined": pd.Timestamp("2015-06-01") + pd.to_timedelta(rng.integers(0, 3000, n), unit="D"),
    })
    frame.loc[[5, 6], "age"] = pd.NA
    frame.loc[40, "joined"] = pd.Timestamp("1900-01-01")
    frame.loc[41, "joined"] = pd.NaT
    return frame


def test_a_new_users_road():
    frame = users_frame()

    z = ZScoreTest().run_test(frame)
    assert list(z) == ["income", "spend", "age"]
    assert z["income"]["outlier_indices"] == [17, 230]
    findings, summary = UnivariateThresholdInterpreter(frame).interpret(z)
    assert findings[0] == (True, "2 outliers detected in column 'income' using Z-Score. This "
                                 "represents 0.67% of the total data points.")
    assert summary["income"]["outlier_values"] == [400_000.0, -90_000.0]

    pairs = CorrelationTest(method="pearson").run_test(frame)["correlations"]
    assert [p["columns"] for p in pairs if p["warning"]] == [("income", "spend")]
    warnings, _ = CorrelationInterpreter().interpret({"correlations": pairs})
    assert "'income' and 'spend'" in warnings[0][1]

    dates = DateRangeTest().run_test(frame)
    assert dates["joined"]["outlier_indices"] == [40]
    (flag, text), = DateRangeInterpreter().interpret(dates)[0]
    assert flag and "Timestamp('1900-01-01 00:00:00')" in text

    missing = MissingValuesTest().run_test(frame)
    assert [missing[c]["missing_count"] for c in frame] == [0, 0, 2,
                                                            frame["notes"].isnull().sum(), 1]
    interpreter = MissingValuesInterpreter(frame)
    findings, _ = interpreter.interpret(missing)
    assert findings[2] == (False, "Column 'age' has 2 missing values.")

    for envelopes in (interpreter.expectations,
                      UnivariateThresholdInterpreter(frame).interpret(
                          z, return_expectations_only=True)):
        assert envelopes
        assert all(isinstance(EntityTest.model_validate(e), EntityTest) for e in envelopes)
