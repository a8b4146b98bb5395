"""The engine database migrates from the scripts packaged in engine/db/migrations."""

import pytest
from sqlalchemy import inspect, text

import tamrix_helmsy.engine.db.migrate as migrate
import tamrix_helmsy.engine.db.models as models
from tamrix_helmsy.engine.utils.get_sample_data_path import _get_sample_data_path


def recorded(session):
    return {name for (name,) in session.query(models.Migration.name).all()}


def test_the_packaged_scripts_are_found_and_recorded_on_a_new_database(fresh_engine_session):
    folder = _get_sample_data_path("engine/db/migrations")
    packaged = {p.name for p in folder.glob("*.sql")}
    assert "0001_initial.sql" in packaged
    session = fresh_engine_session.get_session()
    assert recorded(session) == packaged
    tables = set(inspect(fresh_engine_session.get_engine()).get_table_names())
    assert tables == {"config", "migration", "schema_version", "test_logs", "telemetry_event"}


def test_a_later_script_runs_from_the_folder_that_was_listed(fresh_engine_session, tmp_path):
    session = fresh_engine_session.get_session()
    folder = tmp_path / "scripts"
    folder.mkdir()
    (folder / "0002_index.sql").write_text(
        "CREATE INDEX ix_test_logs_name ON test_logs (test_name);\n", encoding="utf-8")
    migrate.apply_migrations_in_folder(session, folder)
    assert "0002_index.sql" in recorded(session)
    indexes = inspect(fresh_engine_session.get_engine()).get_indexes("test_logs")
    assert [ix["name"] for ix in indexes] == ["ix_test_logs_name"]


def test_a_script_without_version_stops_the_run(fresh_engine_session, tmp_path):
    session = fresh_engine_session.get_session()
    (tmp_path / "0003_x.sql").write_text("CREATE TABLE x (a INTEGER);", encoding="utf-8")
    (tmp_path / "readme.sql").write_text("", encoding="utf-8")
    with pytest.raises(migrate.MigrationVersionError,
                       match="^No matching version found for readme.sql$"):
        migrate.apply_migrations_in_folder(session, tmp_path)
    assert "x" not in inspect(fresh_engine_session.get_engine()).get_table_names()


def test_the_identifier_is_written_once(fresh_engine_session):
    session = fresh_engine_session.get_session()
    ident = models.Config.get(session, models.Config.UUID)
    migrate.migrate(fresh_engine_session.get_engine(), fresh_engine_session.get_scoped_session())
    session = fresh_engine_session.get_session()
    assert models.Config.get(session, models.Config.UUID) == ident
    assert session.execute(text("select count(*) from migration")).scalar() == len(recorded(session))
