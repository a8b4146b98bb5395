"""A new user's road: a small pipeline script is scanned, tests are recommended for what it
captured, two of them run (a built-in test on a captured frame and a library scan through a
project), and both are read back from the test log."""

import numpy as np
import pandas as pd
import pytest

SCRIPT = """
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

raw = pd.read_csv(DATA)
clean = raw.dropna(subset=["age"])
X = clean[["age", "income", "city"]]
y = clean["label"]
X_train, X_valid, y_train, y_valid = train_test_split(X, y, test_size=0.3, random_state=0)
model = LogisticRegression()
model.fit(X_train[["age"]], y_train)
predictions = model.predict(X_valid[["age"]])
"""


@pytest.fixture(autouse=True)
def setting(seeded_capture_targets, fresh_engine_session, fresh_library_session):
    yield


@pytest.fixture
def data_file(tmp_path):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"age": rng.normal(40, 5, 200), "income": rng.normal(50, 10, 200),
                          "city": rng.choice(["north", "south", "east"], 200),
                          "label": rng.integers(0, 2, 200)})
    frame.loc[3, "age"] = 400.0        # one outlier
    frame.loc[::2, "income"] = np.nan  # half of a column missing
    path = tmp_path / "customers.csv"
    frame.to_csv(path, index=False)
    return path


def test_scan_recommend_run_and_read_back(data_file, telemetry):
    from tamrix_helmsy.core.db.models import Project, Scan, Snapshot
    from tamrix_helmsy.core.db.models.session import get_session
    from tamrix_helmsy.engine.entities.test_config import Category
    from tamrix_helmsy.engine.implementations import test_recommenders as rec
    from tamrix_helmsy.engine.implementations.db import SQLiteStorageTestLogs
    from tamrix_helmsy.engine.implementations.rca import TamrixRCARecommender
    from tamrix_helmsy.engine.implementations.runners import TamrixV1ContextAwareRunner
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner
    from tamrix_helmsy.engine.rca import RCAConfigTestPool
    from tamrix_helmsy.engine.test_pool import ConfigTestPool

    result = DebuggerCodeScanner().scan_code(SCRIPT, scan_globals={"DATA": str(data_file)})
    assert result.scan_errors is None

    classes = [getattr(rec, name) for name in rec.__all__ if name != "RecommenderRepository"]
    repository = rec.RecommenderRepository(recommenders=classes,
                                           test_pool_config=ConfigTestPool())
    recommended = [(state, test) for state in result.candidate_test_states
                   for test in repository.recommend(state)]
    assert {test.category for _, test in recommended} >= {
        Category.GENERAL, Category.UNIVARIATE, Category.CATEGORICAL_DATA,
        Category.DISTRIBUTION_DIFFERENCES, Category.MODEL, Category.MIXED_DATATYPES}

    def pick(name, variable):
        return next(test for state, test in recommended
                    if test.name == name and variable in state.names)

    runner = TamrixV1ContextAwareRunner(result, TamrixRCARecommender(), telemetry)
    outliers = runner.run(pick("z_score", "X"), logs_storage=SQLiteStorageTestLogs())
    missing = runner.run(pick("scan_missing_data", "X_train"), logs_storage=SQLiteStorageTestLogs())

    assert "age" in outliers.get_results_features()
    assert missing.number_of_issues() == 0  # half missing stays under the 0.6 threshold
    assert telemetry.events == [("test", "z_score"), ("test", "scan_missing_data")]

    # The library recorded the project named after the alias, its snapshot and the scan.
    session = get_session()
    (project,) = session.query(Project).filter_by(name="scan_missing_data").all()
    (snapshot,) = session.query(Snapshot).filter_by(project_id=project.id).all()
    assert session.query(Scan).filter_by(snapshot_id=snapshot.id).count() == 1

    log = SQLiteStorageTestLogs()
    (z_row,) = log.get(test_name="z_score")
    (m_row,) = log.get(test_name="scan_missing_data")
    outlier = {"feature": "age", "name": "z score outlier", "value": [400.0]}
    assert outlier in z_row.result["issues"]
    assert m_row.result["issue_summary"] is not None

    packaged = RCAConfigTestPool()["z_score"].rca_config
    assert outliers.rca_config is not None and outliers.rca_config is not packaged
    assert outliers.rca_config.tests.nodes == packaged.tests.nodes
    assert missing.rca_config is None
