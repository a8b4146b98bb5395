"""Isolates every test from the user's real files and databases."""

import os

import pytest


@pytest.fixture(autouse=True)
def isolated_user_dirs(tmp_path, monkeypatch):
    """Per-user data and configuration folders and both database URLs point into tmp_path."""
    home = tmp_path / "home"
    for sub in ("data", "config", "cache", "state"):
        (home / sub).mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_DATA_HOME", str(home / "data"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / "config"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(home / "cache"))
    monkeypatch.setenv("XDG_STATE_HOME", str(home / "state"))
    monkeypatch.setenv("TAMRIX_HELMSY_DSN", f"sqlite:///{tmp_path / 'library.db'}")
    monkeypatch.setenv("TAMRIX_DSN", f"sqlite:///{tmp_path / 'engine.db'}")
    yield home


@pytest.fixture(autouse=True)
def fresh_argument_configuration():
    """Empties the process-wide configuration stacks around each test."""
    import tamrix_helmsy.core.config as config

    def clear():
        del config._current_config[:]
        del config._current_scan_names[:]
        config._current_overriden_config.clear()
        del config._current_pipeline_and_run_ids[:]

    clear()
    yield
    clear()


@pytest.fixture
def fresh_library_session():
    """The library session module with nothing built yet, pointed at the test's own database;
    reset again afterwards."""
    import tamrix_helmsy.core.db.models.session as session

    def reset():
        if session._Session is not None:
            session._Session.remove()
        if session._engine is not None:
            session._engine.dispose()
        session._engine = None
        session._Session = None
        setattr(session, "__migrated", False)
        session._migrated_url = None

    reset()
    session._dsn = os.environ["TAMRIX_HELMSY_DSN"]
    yield session
    reset()
