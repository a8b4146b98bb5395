"""The dashboard client against a fake dashboard on loopback."""

import json

import pytest
import requests

from tamrix_helmsy.engine.client import http_client
from tamrix_helmsy.engine.client.http_client import (login_to_dashboard, send_error_to_dashboard,
                                                      send_user_telemetry_to_dashboard)


def test_constants_and_exports():
    import tamrix_helmsy.engine.client as client
    assert client.__all__ == ["send_user_telemetry_to_dashboard"]
    assert client.send_user_telemetry_to_dashboard is send_user_telemetry_to_dashboard
    assert http_client.HTTP_OK == 200
    assert http_client.SUCCESSFUL_RESPONSE_CODES == {200, 201}
    assert http_client.TIMEOUT == 5


def test_sign_in_posts_the_service_account_from_the_settings(dashboard, monkeypatch):
    monkeypatch.setenv("TAMRIX_DASHBOARD_EMAIL", "svc@example.org")
    monkeypatch.setenv("TAMRIX_DASHBOARD_PASSWORD", "pw-secret-91")
    assert login_to_dashboard() == dashboard.SESSION_KEY
    (path, _, body), = dashboard.requests
    assert path == "/api/login"
    assert body == {"email": "svc@example.org", "password": "pw-secret-91"}
    # The account is read when signing in, never kept by the module.
    assert "pw-secret-91" not in repr(vars(http_client))


@pytest.mark.parametrize("status, body, expected", [
    (201, json.dumps({"accessToken": "k"}), None),
    (200, "", None),
    (200, "not json", None),
    (200, json.dumps({"accessToken": None}), None),
    (401, json.dumps({"accessToken": "k"}), None),
], ids=["created-refused", "empty", "not-json", "null-key", "unauthorised"])
def test_sign_in_answers_without_a_key(dashboard, status, body, expected):
    dashboard.answers["/api/login"] = (status, body)
    assert login_to_dashboard() is expected


@pytest.mark.parametrize("body, error", [(json.dumps({"other": 1}), KeyError),
                                         (json.dumps([1, 2]), TypeError)],
                         ids=["no-key", "array"])
def test_sign_in_with_a_malformed_answer_raises(dashboard, body, error):
    dashboard.answers["/api/login"] = (200, body)
    with pytest.raises(error):
        login_to_dashboard()


def test_sign_in_at_another_address(dashboard, monkeypatch):
    monkeypatch.setattr(http_client, "DASHBOARD_BASE_URL", "http://127.0.0.1:9")
    assert login_to_dashboard(dashboard.url) == dashboard.SESSION_KEY
    assert dashboard.paths() == ["/api/login"]


def test_activity_post_sends_the_key_and_a_list_as_one_array(dashboard):
    response = send_user_telemetry_to_dashboard(metrics=[{"a": 1}, {"b": 2}], session_key="K1")
    assert response.status_code == 201
    send_user_telemetry_to_dashboard(metrics=[], session_key="K1")
    (path, headers, body), (_, _, empty) = dashboard.requests
    assert path == "/api/activities" and headers["Authorization"] == "Bearer K1"
    assert body == [{"a": 1}, {"b": 2}] and empty == []


@pytest.mark.parametrize("status", [204, 401, 500])
def test_activity_post_refused_raises_http_error(dashboard, status):
    dashboard.answers["/api/activities"] = (status, "")
    with pytest.raises(requests.exceptions.HTTPError) as caught:
        send_user_telemetry_to_dashboard(metrics={"x": 1}, session_key="K")
    assert caught.value.args[0].status_code == status


def test_error_report_returns_any_status(dashboard):
    dashboard.answers["/api/daemon_errors"] = (500, "")
    response = send_error_to_dashboard(error_data={"e": 1}, session_key="K")
    assert response.status_code == 500
    assert dashboard.bodies("/api/daemon_errors") == [{"e": 1}]


def test_unreachable_dashboard_raises_transport_errors(unreachable_dashboard):
    with pytest.raises(requests.exceptions.ConnectionError):
        send_error_to_dashboard(error_data={}, session_key="K")
    with pytest.raises(requests.exceptions.ConnectionError):
        login_to_dashboard()
