import logging
import sys
import types

import pytest
from sqlalchemy import create_engine, inspect, text
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import scoped_session, sessionmaker

import tamrix_helmsy.core.db.migrate as migrate
import tamrix_helmsy.core.db.models as models
from tamrix_helmsy.core.utils import _get_sample_data_path


@pytest.fixture
def engine(tmp_path):
    eng = create_engine(f"sqlite:///{tmp_path / 'migrate.db'}")
    yield eng
    eng.dispose()


@pytest.fixture
def factory(engine):
    maker = scoped_session(sessionmaker(bind=engine))
    yield maker
    maker.remove()


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "scripts"
    path.mkdir()
    return path


@pytest.fixture
def web_api(monkeypatch):
    monkeypatch.setitem(sys.modules, "tamrix_web_api", types.ModuleType("tamrix_web_api"))


def write(folder, name, content="select 1;"):
    (folder / name).write_text(content, encoding="utf-8")


def recorded(session):
    return {name for (name,) in session.query(models.Migration.name).all()}


def test_scripts_are_ordered_by_version_then_kind(folder):
    for name in ["0010_x.sql", "9_y.sql", "step4.webapi.sql", "step4.sql", "add_col_v12_2024.sql"]:
        write(folder, name)
    (folder / "notes.txt").write_text("no")
    found = migrate.get_available_migrations(folder)
    assert [(m.name, m.version, m.webapi) for m in found] == [
        ("step4.sql", 4, False),
        ("step4.webapi.sql", 4, True),
        ("9_y.sql", 9, False),
        ("0010_x.sql", 10, False),
        ("add_col_v12_2024.sql", 12, False),
    ]
    assert migrate.get_available_migrations(folder / "missing") == []


def test_a_script_name_without_version_is_refused(folder):
    write(folder, "readme.sql")
    with pytest.raises(migrate.MigrationVersionError, match="No matching version found for readme.sql"):
        migrate.get_available_migrations(folder)
    assert issubclass(migrate.MigrationVersionError, ValueError)


def test_a_new_database_records_every_script_without_running_it(engine, factory, folder, monkeypatch, caplog):
    write(folder, "version1.sql", "create table one (x int);")
    write(folder, "version2.sql", "create table two (x int);")
    write(folder, "3_add.webapi.sql", "create table three (x int);")
    monkeypatch.setattr(migrate, "_get_sample_data_path", lambda name: folder, raising=False)
    models.Base.metadata.create_all(engine)
    session = factory()
    with caplog.at_level(logging.INFO, logger="tamrix_helmsy.core.db.migrate"):
        migrate.apply_migrations_in_folder(session, folder)
    assert recorded(session) == {"version1.sql", "version2.sql"}
    assert not {"one", "two", "three"} & set(inspect(engine).get_table_names())
    assert caplog.records == []


def test_web_api_mode_runs_and_logs_its_scripts(engine, factory, folder, web_api, caplog):
    write(folder, "version1.sql", "create table one (x int);")
    models.Base.metadata.create_all(engine)
    session = factory()
    migrate.apply_migrations_in_folder(session, folder)
    write(folder, "3_add.webapi.sql", "create table three (x int);")
    with caplog.at_level(logging.INFO, logger="tamrix_helmsy.core.db.migrate"):
        migrate.apply_migrations_in_folder(session, folder)
    assert "three" in inspect(engine).get_table_names()
    assert [r.getMessage() for r in caplog.records] == ["Applying 3_add.webapi.sql"]
    assert "3_add.webapi.sql" in recorded(session)


def test_the_schema_version_counts_numbered_scripts_as_applied(engine, factory, folder):
    for n in range(1, 7):
        write(folder, f"version{n}.sql", f"create table v{n} (x int);")
    write(folder, "0003_fix.sql", "create table fix (x int);")
    models.Base.metadata.create_all(engine)
    session = factory()
    session.add(models.SchemaVersion(version=5))
    session.commit()
    migrate.apply_migrations_in_folder(session, folder)
    tables = set(inspect(engine).get_table_names())
    assert {"v6", "fix"} <= tables and not {"v1", "v5"} & tables
    assert recorded(session) == {"version6.sql", "0003_fix.sql"}


def test_a_schema_version_below_every_numbered_script_counts_as_a_new_install(engine, factory, folder):
    for n in (3, 4):
        write(folder, f"version{n}.sql", f"create table v{n} (x int);")
    models.Base.metadata.create_all(engine)
    session = factory()
    session.add(models.SchemaVersion(version=2))
    session.commit()
    migrate.apply_migrations_in_folder(session, folder)
    assert recorded(session) == {"version3.sql", "version4.sql"}
    assert not {"v3", "v4"} & set(inspect(engine).get_table_names())


def test_statements_are_split_only_at_statement_ends(engine, factory, folder):
    write(
        folder,
        "0002_tricky.sql",
        "create table t (a text, b text);\n\n;\n"
        "-- a comment; with a semicolon\n"
        "insert into t values ('x;y', 'it''s; fine');\n"
        "/* block; comment */\n"
        'insert into t values ("é;ü", \'naïve\')\n',
    )
    session = factory()
    migrate.execute_sql_file(session, "0002_tricky.sql", folder)
    rows = session.execute(text("select a, b from t")).all()
    assert rows == [("x;y", "it's; fine"), ("é;ü", "naïve")]


def test_scripts_are_read_from_the_folder_that_was_listed(engine, factory, folder):
    models.Base.metadata.create_all(engine)
    session = factory()
    session.add(models.Migration(name="old.sql"))
    session.commit()
    write(folder, "0042_mine.sql", "create table mine (x int);")
    migrate.apply_migrations_in_folder(session, folder)
    assert "mine" in inspect(engine).get_table_names()


def test_a_failing_script_is_not_recorded_and_runs_again(engine, factory, folder):
    models.Base.metadata.create_all(engine)
    session = factory()
    session.add(models.Migration(name="old.sql"))
    session.commit()
    write(folder, "0001_ok.sql", "create table ok (x int);")
    write(folder, "0002_bad.sql", "insert into ok values (1); select * from nowhere;")
    with pytest.raises(Exception, match="nowhere"):
        migrate.apply_migrations_in_folder(session, folder)
    session.rollback()
    assert recorded(session) == {"old.sql", "0001_ok.sql"}
    assert session.execute(text("select count(*) from ok")).scalar() == 0
    write(folder, "0002_bad.sql", "insert into ok values (1);")
    migrate.apply_migrations_in_folder(session, folder)
    assert "0002_bad.sql" in recorded(session)
    assert session.execute(text("select count(*) from ok")).scalar() == 1


def test_migrate_creates_tables_identifies_the_database_and_is_idempotent(engine, factory):
    migrate.migrate(engine, factory)
    tables = set(inspect(engine).get_table_names())
    assert tables == set(models.Base.metadata.tables) and "template" not in tables
    session = factory()
    ident = models.Config.get(session, models.Config.UUID)
    assert len(ident) == 36 and ident.count("-") == 4
    packaged = {p.name for p in _get_sample_data_path("db/migrations").glob("*.sql")}
    assert packaged and recorded(session) == packaged
    dates = dict(session.query(models.Migration.name, models.Migration.date).all())
    session.close()
    migrate.migrate(engine, factory)
    session = factory()
    assert models.Config.get(session, models.Config.UUID) == ident
    assert dict(session.query(models.Migration.name, models.Migration.date).all()) == dates


def test_an_earlier_database_keeps_one_summary_per_checksum(engine, factory):
    # As an earlier version left it: summaries without a unique key, two of them for "c1".
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE chartsubmission (id INTEGER NOT NULL PRIMARY KEY, "
                                "hash VARCHAR, created TIMESTAMP, summary JSON)"))
        for row, (checksum, name) in enumerate([("c1", "old"), ("c2", "x"), ("c1", "new"),
                                                (None, "a"), (None, "b")], start=1):
            connection.execute(text("INSERT INTO chartsubmission (id, hash, summary) "
                                    "VALUES (:id, :hash, :summary)"),
                               {"id": row, "hash": checksum, "summary": f'{{"{name}": 1}}'})
    models.Base.metadata.create_all(engine)
    session = factory()
    session.add(models.Migration(name="0001_initial.sql"))
    session.commit()
    session.close()
    migrate.migrate(engine, factory)
    session = factory()
    rows = session.query(models.ChartSubmission).order_by(models.ChartSubmission.id).all()
    assert [(r.hash, r.summary) for r in rows] == [("c1", {"old": 1}), ("c2", {"x": 1}),
                                                   (None, {"a": 1}), (None, {"b": 1})]
    session.add(models.ChartSubmission(hash="c2", summary={}))
    with pytest.raises(IntegrityError):
        session.commit()
    session.rollback()
