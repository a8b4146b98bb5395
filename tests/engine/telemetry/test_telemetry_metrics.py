"""Telemetry records: the live JSON form, the stored row and its cached JSON form."""

import dataclasses
import datetime
import json
import uuid

import pytest
import sqlalchemy

from tamrix_helmsy.engine.telemetry.base_telemetry import BaseTelemetry
from tamrix_helmsy.engine.telemetry.metrics import Event, Metric

UTC = datetime.timezone.utc
USER = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
SESSION = uuid.UUID(int=0)


def event(label="", when=datetime.datetime(2024, 3, 4, 5, 6, 7, 890123, tzinfo=UTC),
          token="tok-123"):
    return Event("scan", label, USER, SESSION, when, token)


def test_the_sink_is_abstract():
    with pytest.raises(TypeError):
        BaseTelemetry()

    class Recorder(BaseTelemetry):
        def event(self, event_type, label):
            return super().event(event_type, label)

    assert Recorder().event("scan", "") is None
    assert issubclass(Event, Metric)


def test_live_form():
    e = event()
    assert list(e.to_json_dict().items()) == [
        ("userIndentifier", "12345678-9abc-def0-1234-56789abcdef0"),
        ("timestamp", "2024-03-04T05:06:07.890123+00:00"),
        ("sessionID", "00000000-0000-0000-0000-000000000000"),
        ("accessToken", "tok-123"),
        ("eventType", "scan"),
        ("label", ""),
    ]
    assert e.to_json() == json.dumps(e.to_json_dict())
    assert e.to_dict() == {"event_type": "scan", "label": "", "user_id": USER,
                           "session_id": SESSION, "timestamp": e.timestamp,
                           "tamrix_token": "tok-123"}
    assert event(token=None).to_json_dict()["accessToken"] is None
    # The token is a credential: logging an event must not show it.
    assert "tok-123" not in repr(e) and dataclasses.fields(Event)[5].name == "tamrix_token"


@pytest.mark.parametrize("microsecond, text", [(0, "2024-03-04T05:06:07"),
                                                (5, "2024-03-04T05:06:07.000005")],
                         ids=["whole-second", "fraction"])
def test_a_stored_event_comes_back_in_its_cached_form(fresh_engine_session, microsecond, text):
    session = fresh_engine_session.get_session()
    e = event(label="z_score",
              when=datetime.datetime(2024, 3, 4, 5, 6, 7, microsecond, tzinfo=UTC))
    assert e.to_json_dict()["timestamp"] == text + "+00:00"
    row = e.to_model()
    assert row.user_id == USER.bytes and not hasattr(row, "tamrix_token")
    session.add(row)
    session.commit()
    session.expire_all()
    import tamrix_helmsy.engine.db.models as models

    cached = session.query(models.TelemetryEvent).one().to_json()
    assert list(cached) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp",
                            "accessToken"]
    assert cached["sessionID"] == "zzzz"
    assert cached["userIndentifier"] == __import__("base64").a85encode(USER.bytes).decode()
    assert (cached["eventType"], cached["label"], cached["timestamp"]) == ("scan", "z_score", text)
    # The token stays out of the stored row; the sender attaches the current one.
    assert cached["accessToken"] is None
    raw = session.execute(sqlalchemy.text("select * from telemetry_event")).all()
    assert "tok-123" not in repr(raw)
    assert json.loads(json.dumps([cached])) == [cached]


def test_two_events_of_one_run_need_distinct_times(fresh_engine_session):
    session = fresh_engine_session.get_session()
    first = event()
    later = event(when=first.timestamp + datetime.timedelta(microseconds=1))
    session.add_all([first.to_model(), later.to_model()])
    session.commit()
    session.add(event().to_model())
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        session.commit()
    session.rollback()
