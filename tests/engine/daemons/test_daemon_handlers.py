"""The request handlers in process, with a recording publisher and stand-in engine services
where a failure must be provoked."""

import json

import pytest

from tamrix_helmsy.engine.daemons import request_handlers
from tamrix_helmsy.engine.daemons.request_handlers import (handle_run_rca, handle_run_test,
                                                            handle_scan, handle_scan_cell)
from tamrix_helmsy.engine.daemons.request_handlers import handlers as handlers_module


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj)))

    def types(self):
        return [m["type"] for m in self.sent]


class Telemetry:
    """A sink that records error reports' arguments through a broken dashboard key."""
    user_id = session_id = "id"
    _session_key = None

    def get_session_key(self):
        raise ConnectionError("dashboard down")

    def event(self, event_type, label):
        pass


def test_export_list_and_late_handlers():
    assert request_handlers.__all__ == [
        "handle_code_assessment", "handle_run_dsa", "handle_run_llm_chat", "handle_run_rca",
        "handle_run_test", "handle_scan", "handle_scan_cell", "handle_support_info",
        "handle_update_llm_config", "handle_authenticate", "handle_get_authentication_status",
        "handle_logout"]
    assert request_handlers.handle_run_dsa is handlers_module.handle_run_dsa
    assert issubclass(handlers_module.DSAAgentNotFoundError, Exception)


class Result:
    def __init__(self, lineage_error=None):
        self.values = [1, 2]
        self.scan_errors = {"type": "ValueError", "filename": None}
        self.lineage_error = lineage_error
        self.candidate_test_states = []

    def create_full_lineage_graph(self, graph_format="dot"):
        if self.lineage_error:
            raise self.lineage_error
        return "{}"


class Scanner:
    def __init__(self, result):
        self.result = result

    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        return self.result


class FailingRepository:
    def recommend(self, state, target_state=None):
        raise RuntimeError("no recommender")


def scan(tmp_path, result, repository, telemetry=None, **extra):
    script = tmp_path / "s.py"
    script.write_text("x = 1\n")
    publisher, stored = Publisher(), {}
    result.candidate_test_states = [object()] if repository else []
    handle_scan(action_json={"action": "scan", "path": {"file": str(script)}},
                code_scanner=Scanner(result), recommender_repository=repository,
                scan_results_dict=stored, publisher_socket=publisher, telemetry=telemetry,
                **extra)
    return publisher, stored, str(script)


def test_lineage_failure_keeps_the_result_and_sends_no_recommendations(tmp_path, capsys):
    result = Result(lineage_error=ValueError(""))
    publisher, stored, path = scan(tmp_path, result, FailingRepository(), telemetry=Telemetry())
    assert publisher.sent == [{"type": "lineage_failure", "result": "", "filename": path}]
    assert stored[path] is result


def test_recommendation_failure_after_the_lineage(tmp_path):
    publisher, stored, path = scan(tmp_path, Result(), FailingRepository(), telemetry=Telemetry())
    lineage, failure = publisher.sent
    assert lineage["type"] == "df_lineage" and lineage["scan_error"]["filename"] == path
    assert failure == {"type": "recommendation_failure", "result": "no recommender",
                       "filename": path}


def test_without_recommendations_the_lineage_is_last(tmp_path, capsys):
    publisher, _, _ = scan(tmp_path, Result(), None, produce_recommendations=False)
    assert publisher.types() == ["df_lineage"]
    assert "Getting recommendations" not in capsys.readouterr().out


def test_scan_cell(capsys, tmp_path):
    class Context:
        publisher = Publisher()
        code_scanner = Scanner(Result())

    handle_scan_cell({"cellId": "c", "code": "", "filename": "nb.ipynb"}, Context())
    handle_scan_cell({"cellId": "c", "code": "x = 1", "filename": "nb.ipynb"}, Context())
    bad, missing_shell = Context.publisher.sent
    assert bad == {"type": "scan_cell_failure", "result": "Bad request"}
    assert missing_shell["type"] == "scan_failure" and missing_shell["result"] == "Ipython not found"
    assert capsys.readouterr().out == "Scan Exception: nb.ipynb\n"


def test_scan_cell_runs_in_the_notebook_namespace(monkeypatch, tmp_path):
    class Shell:
        user_ns = {"a": 2}

    monkeypatch.setattr(handlers_module, "get_ipython", lambda: Shell())
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    class Context:
        publisher = Publisher()
        code_scanner = DebuggerCodeScanner()

    handle_scan_cell({"cellId": "c", "code": "b = a + 1", "filename": str(tmp_path / "n.ipynb")},
                     Context())
    assert Context.publisher.types() == ["df_lineage_cell"] and Shell.user_ns["b"] == 3


def test_failed_test_run_removes_the_stored_outcome(capsys):
    publisher, outcomes = Publisher(), {"t1": {"old": 1}}
    handle_run_test({"test_id": "t1", "path": "p.py", "test_config": {}}, {"p.py": None},
                    outcomes, None, None, publisher)
    assert publisher.sent == [] and outcomes == {"t1": {"old": 1}}
    assert capsys.readouterr().out == "Test started: t1\nUsing scan results for p.py\n"
    handle_run_test({"test_id": "t1", "path": "q.py", "test_config": {}}, {}, outcomes, None,
                    Telemetry(), publisher)
    assert publisher.sent == [{"type": "test_failure", "result": "'q.py'", "test_id": "t1",
                               "filename": "q.py"}]
    assert outcomes == {}
    handle_run_test({"test_id": ["unhashable"], "path": "q.py"}, {}, outcomes, None, None,
                    publisher)
    assert publisher.types() == ["test_failure", "test_failure"]


def test_rca_failures():
    publisher = Publisher()
    handle_run_rca({"test_id": "r", "path": "p.py"}, {}, publisher, None)
    handle_run_rca({"test_id": "r", "path": "p.py", "test_config": {}, "rca_config": {}},
                   {"p.py": Result()}, publisher, None)
    missing, invalid = publisher.sent
    assert missing == {"type": "rca_failure", "result": {"state": "error", "result": "'p.py'",
                                                         "test_id": "r", "filename": "p.py"}}
    assert invalid["type"] == "rca_failure" and invalid["result"]["result"]
