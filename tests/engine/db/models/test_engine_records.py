"""The engine tables: configuration, migrations, schema version and the test log."""

import datetime
import uuid

import pytest
import sqlalchemy

import tamrix_helmsy.engine.db.models as models

UTC = datetime.timezone.utc


@pytest.fixture
def session(fresh_engine_session):
    return fresh_engine_session.get_session()


def test_the_package_lists_its_records_on_its_own_base():
    import tamrix_helmsy.core.db.models as library

    assert models.__all__ == ["Base", "Config", "Migration", "ModelTestLogs", "SchemaVersion",
                              "TelemetryEvent"]
    assert set(models.Base.metadata.tables) == {"config", "migration", "schema_version",
                                                "test_logs", "telemetry_event"}
    assert models.Base is not library.Base and models.Config is not library.Config


def test_config_values(session):
    assert models.Config.get(session, "nothing") is None
    assert models.Config.get_current_project_id(session) is None
    models.Config.set(session, models.Config.CURRENT_PROJECT, 7)
    models.Config.set(session, "k", [1, {"a": float("nan")}])
    models.Config.set(session, "k", "second")
    assert models.Config.get_current_project_id(session) == 7
    assert session.query(models.Config).filter_by(key="k").count() == 1
    row = session.get(models.Config, "k")
    assert str(row) == "<TAMRIX:Config k=second>"
    assert repr(row).startswith("<tamrix_helmsy.engine.db.models.config.Config object at")
    models.Config.set(session, "none", None)
    assert models.Config.get(session, "none") is None and session.get(models.Config, "none")


def test_migration_dates_and_schema_version_text(session):
    before = datetime.datetime.now(UTC).replace(tzinfo=None)
    session.add_all([models.Migration(name="a.sql"),
                     models.Migration(name="b.sql", date=datetime.datetime(2020, 1, 1))])
    session.commit()
    assert session.get(models.Migration, "a.sql").date >= before
    assert session.get(models.Migration, "b.sql").date == datetime.datetime(2020, 1, 1)
    assert str(models.SchemaVersion(version=2)) == "<TAMRIX:Schema version 2>"


def log(**values):
    values.setdefault("test_started", datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC))
    values.setdefault("test_finished", datetime.datetime(2024, 5, 6, 7, 8, 9, 250000, tzinfo=UTC))
    return models.ModelTestLogs(**values)


def test_a_test_log_row_round_trips_in_its_json_form(session):
    run_id = uuid.UUID("00000000-0123-4567-0000-000000000000")
    session.add(log(run_id=run_id.bytes, test_name="z_score", project="p", pipeline=None,
                    test_params={"dataset": 140, "threshold": float("inf")},
                    result={"issues": [{"value": float("nan")}], "none": None}))
    session.commit()
    session.expire_all()
    assert session.get(models.ModelTestLogs, run_id.bytes).to_json() == {
        "run_id": "z!@($Gzz",
        "test_name": "z_score",
        "test_params": {"dataset": 140, "threshold": "inf"},
        "test_started": "2024-05-06T07:08:09",
        "test_finished": "2024-05-06T07:08:09.250000",
        "result": {"issues": [{"value": "nan"}], "none": None},
        "project": "p",
        "pipeline": None,
    }


def test_test_log_run_ids(session):
    first, second = log(test_name="a"), log(test_name="b")
    session.add_all([first, second])
    session.commit()
    assert len(first.run_id) == 16 and first.run_id != second.run_id
    assert len(first.to_json()["run_id"]) == 20
    session.expunge_all()
    session.add(log(run_id=first.run_id))
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        session.commit()
    session.rollback()
