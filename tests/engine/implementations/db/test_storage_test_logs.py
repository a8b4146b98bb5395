"""The test log on the engine database: rows written from test results, keyword filters, and
the session after a failed commit."""

import uuid
from datetime import datetime, timedelta, timezone

import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.results import EntityTestResult
from tamrix_helmsy.engine.implementations.db import SQLiteStorageTestLogs
from tamrix_helmsy.engine.interfaces.db import StorageTestLogs

T0 = datetime(2026, 1, 1, tzinfo=timezone.utc)


@pytest.fixture(autouse=True)
def engine_db(fresh_engine_session):
    yield fresh_engine_session


def result(name="t", project=None, started=T0, tables=None, run_id=None):
    return EntityTestResult(run_id=run_id or uuid.uuid4(), test_name=name,
                            test_params={"threshold": 0.5}, test_started=started,
                            test_finished=started + timedelta(seconds=1), result=tables,
                            project=project)


def tables():
    segments = pd.DataFrame([{"name": "global", "mask": [True], "is_global": True}])
    issues = pd.DataFrame([{"name": "i", "feature": "a", "value": float("nan")}])
    summary = pd.DataFrame([{"name": "s", "metric": "m", "issues_found": 1}])
    return (segments, issues, summary)


def test_rows_hold_the_result_fields_and_tables():
    store = SQLiteStorageTestLogs()
    assert isinstance(store, StorageTestLogs)
    first = result(tables=tables(), project="p")
    store.store(first)
    (row,) = store.get()
    assert row.run_id == first.run_id.bytes and row.test_name == "t"
    assert row.test_params == {"threshold": 0.5} and row.project == "p"
    assert row.test_started == T0.replace(tzinfo=None)  # stored as naive UTC
    assert row.result == {
        "segments": [{"name": "global", "is_global": True}],
        "issues": [{"name": "i", "feature": "a", "value": None}],
        "issue_summary": [{"name": "s", "metric": "m", "issues_found": 1}],
    }
    assert row.to_json()["test_name"] == "t"


def test_null_results_and_elements_that_are_not_tables():
    store = SQLiteStorageTestLogs()
    segments, _, summary = tables()
    store.store([result(name="none"), result(name="partial", tables=(segments, None, summary))])
    rows = {row.test_name: row for row in store.get()}
    assert rows["none"].result is None
    assert rows["partial"].result["issues"] is None
    assert rows["partial"].result["issue_summary"] == [{"name": "s", "metric": "m",
                                                        "issues_found": 1}]


@pytest.mark.parametrize("value", [{"run_id": 1}, (1, 2)], ids=["dict", "tuple"])
def test_store_refuses_anything_but_results(value):
    with pytest.raises(ValueError) as error:
        SQLiteStorageTestLogs().store(value)
    assert str(error.value) == (
        f"'EntityTestResult' required as input, '{type(value)}' provided")


def test_an_empty_list_commits_nothing_and_a_list_is_one_transaction():
    store = SQLiteStorageTestLogs()
    store.store([])
    assert store.get() == []
    same = uuid.uuid4()
    with pytest.raises(Exception):
        store.store([result(run_id=same), result(run_id=same)])
    assert store.get() == []


def test_the_shared_session_serves_again_after_a_failed_commit():
    store = SQLiteStorageTestLogs()
    first = result()
    store.store(first)
    with pytest.raises(Exception):
        store.store(first)
    # A new store without a session takes the thread's same session.
    other = SQLiteStorageTestLogs()
    assert other.db_session is store.db_session
    other.store(result(name="next"))
    assert sorted(row.test_name for row in other.get()) == ["next", "t"]


@pytest.fixture
def logged():
    store = SQLiteStorageTestLogs()
    store.store([result("a", "p", T0), result("b", None, T0 + timedelta(days=1)),
                 result("c", "p", T0 + timedelta(days=2))])
    return store


@pytest.mark.parametrize("filters, expected", [
    ({}, ["a", "b", "c"]),
    ({"test_name": "a"}, ["a"]),
    ({"test_name_eq": "a"}, ["a"]),
    ({"project": None}, ["b"]),
    ({"project": "p", "test_name": "c"}, ["c"]),
    ({"test_started_ge": T0 + timedelta(days=1)}, ["b", "c"]),
    ({"test_started_gt": T0 + timedelta(days=1)}, ["c"]),
    ({"test_started_lt": T0 + timedelta(days=1)}, ["a"]),
    ({"test_started_le": T0 + timedelta(days=1)}, ["a", "b"]),
    ({"test_started_between": [T0, T0 + timedelta(days=1)]}, ["a", "b"]),
    ({"test_name_in": ["a", "c"]}, ["a", "c"]),
    ({"run_id_in": []}, []),
], ids=["all", "column", "eq", "null", "both", "ge", "gt", "lt", "le", "between", "in",
        "empty-in"])
def test_filters(logged, filters, expected):
    assert sorted(row.test_name for row in logged.get("ignored", **filters)) == expected


@pytest.mark.parametrize("key", ["colour", "test_name_like", "eq", "Test_Name", "test_name_",
                                 "project_eq_in"])
def test_unknown_keys_are_refused_before_any_statement(logged, key, monkeypatch):
    executed = []
    monkeypatch.setattr(type(logged.db_session), "execute", lambda *a, **k: executed.append(a))
    with pytest.raises(TypeError) as error:
        logged.get(**{key: 1})
    assert str(error.value) == f"get() got unexpected keyword argument '{key}'"
    assert executed == []


def test_a_between_filter_needs_two_bounds(logged):
    with pytest.raises(ValueError, match="two bounds"):
        logged.get(test_started_between=T0)
