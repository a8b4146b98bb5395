"""The telemetry sender against a fake dashboard, and the anonymous user id."""

import json
import logging
import uuid

import pytest

from tamrix_helmsy.engine.telemetry import Telemetry, get_anonymous_user_id
from tamrix_helmsy.engine.telemetry import utils as user_id_utils

USER = uuid.UUID("11111111-2222-3333-4444-555555555555")
SESSION = uuid.UUID("66666666-7777-8888-9999-000000000000")
TOKEN = "tok-sender-secret-55"


@pytest.fixture
def sender(fresh_engine_session):
    return Telemetry(tamrix_token=TOKEN, session_id=SESSION, user_id=USER)


def stored_rows():
    from tamrix_helmsy.engine.db.db import get_session
    from tamrix_helmsy.engine.db.models.telemetry_event import TelemetryEvent
    return get_session().query(TelemetryEvent).all()


def test_package_exports():
    import tamrix_helmsy.engine.telemetry as package
    assert package.__all__ == ["BaseTelemetry", "Event", "Metric", "Telemetry",
                               "get_anonymous_user_id"]


def test_first_event_signs_in_once_then_posts_with_the_same_key(sender, dashboard, caplog):
    caplog.set_level(logging.DEBUG)
    sender.event("scan", "")
    sender.event("test", "null_check")
    assert dashboard.paths() == ["/api/login", "/api/activities", "/api/activities"]
    first, second = dashboard.bodies("/api/activities")
    assert first["eventType"] == "scan" and first["label"] == ""
    assert second["label"] == "null_check" and second["accessToken"] == TOKEN
    assert second["userIndentifier"] == str(USER) and second["sessionID"] == str(SESSION)
    headers = [h for p, h, _ in dashboard.requests if p == "/api/activities"]
    assert {h["Authorization"] for h in headers} == {"Bearer " + dashboard.SESSION_KEY}
    assert stored_rows() == [] and sender.metrics == []
    assert "Telemetry event successfully sent to dashboard." in caplog.text
    assert dashboard.SESSION_KEY not in caplog.text and TOKEN not in caplog.text


@pytest.mark.parametrize("answers, signs_in_again", [
    ({"/api/login": (401, "")}, True),
    ({"/api/activities": (500, "")}, False),
    ({"/api/activities": (401, "")}, False),
], ids=["refused-sign-in", "server-error", "rejected-key"])
def test_undelivered_events_are_stored(sender, dashboard, answers, signs_in_again):
    dashboard.answers.update(answers)
    sender.event("scan", "")
    sender.event("scan", "")
    assert len(stored_rows()) == 2
    assert dashboard.paths().count("/api/login") == (2 if signs_in_again else 1)


def test_accepted_post_with_a_body_that_is_not_json_counts_as_delivered(sender, dashboard):
    dashboard.answers["/api/activities"] = (200, "accepted")
    sender.event("scan", "")
    assert stored_rows() == [] and sender.metrics == []


def test_unreachable_dashboard_stores_the_event(sender, unreachable_dashboard):
    sender.event("test", "t1")
    (row,) = stored_rows()
    assert row.label == "t1" and sender._session_key is None


def test_failing_database_keeps_the_event_in_memory(sender, unreachable_dashboard, monkeypatch):
    import tamrix_helmsy.engine.db.db as db

    def broken():
        raise RuntimeError("database is gone")

    monkeypatch.setattr(db, "get_session", broken)
    sender.event("scan", "")  # never fails the reporting scan
    (kept,) = sender.metrics
    assert kept.event_type == "scan"
    with pytest.raises(RuntimeError):
        sender.save_or_cache_telemetry(kept)


def test_duplicate_row_goes_to_memory(sender, unreachable_dashboard):
    from tamrix_helmsy.engine.telemetry.metrics import Event
    import datetime
    when = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    event = Event("scan", "", USER, SESSION, when, None)
    sender.save_or_cache_telemetry(event)
    sender.save_or_cache_telemetry(event)
    assert len(stored_rows()) == 1 and sender.metrics == [event]


def test_bulk_operations(sender):
    from tamrix_helmsy.engine.telemetry.metrics import Event
    import datetime
    assert sender.select_all() == []
    sender.delete_all()
    sender.save_all()  # nothing to store: no session taken
    listed = sender.metrics
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    for i in range(3):
        sender.metrics.append(Event("scan", "", USER, SESSION,
                                    base + datetime.timedelta(microseconds=i), None))
    sender.save_all()
    assert sender.metrics == [] and len(listed) == 3  # flush replaces the list
    rows = sender.select_all()
    assert len(rows) == 3 and rows[0].to_json()["eventType"] == "scan"
    sender.delete_all()
    assert sender.select_all() == []
    assert sender.user_id == USER and sender.session_id == SESSION


def test_anonymous_id_is_a_keyed_hash_of_the_node(monkeypatch):
    import hashlib
    import hmac
    monkeypatch.setattr(user_id_utils, "_get_stable_node", lambda: 0x0200_0000_0001)
    first = get_anonymous_user_id()
    assert first == get_anonymous_user_id()
    digest = hmac.new(b"tamrix-helmsy-anon-id", (0x0200_0000_0001).to_bytes(6, "big"),
                      hashlib.sha256).digest()
    assert first == uuid.UUID(bytes=digest[:16])
    monkeypatch.setenv("TAMRIX_USER_ID_KEY", "another-key-of-21-byt")
    assert get_anonymous_user_id() != first


@pytest.mark.parametrize("node, stable", [(0x0100_0000_0001, False), (0x0200_0000_0001, True),
                                          (0x0000_0000_0001, True)],
                         ids=["multicast", "local-admin", "plain"])
def test_stable_node(monkeypatch, node, stable):
    import uuid as uuid_module
    monkeypatch.setattr(uuid_module, "getnode", lambda: node)
    assert (user_id_utils._get_stable_node() == node) is stable
    assert stable or user_id_utils._get_stable_node() is None


def test_fallback_id_file(monkeypatch, isolated_user_dirs):
    monkeypatch.setattr(user_id_utils, "_get_stable_node", lambda: None)
    folder = isolated_user_dirs / "config" / "tamrix_helmsy"
    folder.mkdir(parents=True)
    first = get_anonymous_user_id()
    stored = (folder / "tamrix-userid.txt").read_text()
    assert len(stored) == 36 and get_anonymous_user_id() == first
    (folder / "tamrix-userid.txt").write_text(f"  {stored}\n")
    assert get_anonymous_user_id() == first
    (folder / "tamrix-userid.txt").write_text("not a uuid")
    with pytest.raises(ValueError):
        get_anonymous_user_id()


def test_without_a_writable_folder_each_call_draws_anew(monkeypatch):
    monkeypatch.setattr(user_id_utils, "_get_stable_node", lambda: None)
    assert get_anonymous_user_id() != get_anonymous_user_id()


# --- the background sender of the daemon ---------------------------------------------------------


@pytest.fixture
def background(fresh_engine_session):
    sender = Telemetry(tamrix_token=TOKEN, session_id=SESSION, user_id=USER, background=True)
    yield sender
    sender.close(timeout=0.1)


def test_background_sender_posts_in_order_and_close_waits_for_the_queue(background, dashboard):
    background.event("scan", "")
    background.submit(lambda: dashboard.requests.append(("/job", {}, None)))
    background.event("test", "null_check")
    background.close()
    assert dashboard.paths() == ["/api/login", "/api/activities", "/job", "/api/activities"]
    assert [b["label"] for b in dashboard.bodies("/api/activities")] == ["", "null_check"]
    assert stored_rows() == []
    background.event("scan", "late")  # after close: stored for the next start
    assert [row.label for row in stored_rows()] == ["late"]


def test_background_sender_never_makes_the_caller_wait(background, silent_dashboard):
    import time
    start = time.monotonic()
    for label in ("a", "b", "c"):
        background.event("scan", label)
    assert time.monotonic() - start < 1.0
    start = time.monotonic()
    background.close(timeout=0.3)
    assert time.monotonic() - start < 1.5
    # The event whose sign-in still waits and the queued ones are stored for the next start.
    assert sorted(row.label for row in stored_rows()) == ["a", "b", "c"]


def test_full_queue_stores_the_event_at_once(fresh_engine_session, silent_dashboard, monkeypatch):
    monkeypatch.setattr(Telemetry, "QUEUE_SIZE", 1)
    sender = Telemetry(tamrix_token=TOKEN, session_id=SESSION, user_id=USER, background=True)
    try:
        for i in range(5):
            sender.event("scan", f"l{i}")
        # At most one waits on the dashboard and one in the queue; the rest went to the database.
        assert len(stored_rows()) >= 3
    finally:
        sender.close(timeout=0.1)
    assert len(stored_rows()) == 5
