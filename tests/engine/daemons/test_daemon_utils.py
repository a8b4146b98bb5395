"""The daemon's shared utilities in process: context, console and publishing, source loading
and workspace switching, recommendations, result shaping, the .env file and the reports."""

import io
import json
import os
import stat
import sys
import uuid
from pathlib import Path

import pytest

from tamrix_helmsy.engine.daemons import utils
from tamrix_helmsy.engine.daemons.utils import (DaemonContext, chdir_project_workspace,
                                                 format_rca_results, generate_recommendations,
                                                 get_file_source, get_value_from_json, run_tests,
                                                 working_directory)


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj)))


def test_protocols_accept_the_sockets():
    import zmq
    context = zmq.Context()
    try:
        pub, sub = context.socket(zmq.XPUB), context.socket(zmq.SUB)
        assert isinstance(pub, utils.SendJsonProtocol) and isinstance(sub, utils.ReceiveJsonProtocol)
        assert isinstance(Publisher(), utils.SendJsonProtocol)
        pub.close(linger=0)
        sub.close(linger=0)
    finally:
        context.term()


def test_context_builds_each_service_once_and_retries_a_failed_build():
    calls = []

    def scanner_factory(telemetry):
        calls.append(telemetry)
        return object()

    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) == 1:
            raise RuntimeError("first build fails")
        return "repository"

    context = DaemonContext(publisher=Publisher(), telemetry="sink",
                            code_scanner_factory=scanner_factory, test_recommender_factory=flaky,
                            rca_recommender_factory=lambda: "rca")
    assert context.code_scanner is context.code_scanner and calls == ["sink"]
    with pytest.raises(RuntimeError):
        context.recommender_repository
    assert context.recommender_repository == "repository" == context.recommender_repository
    assert len(attempts) == 2 and context.rca_recommender == "rca"
    assert context.scan_results is context.scan_results
    assert context.test_results is context.test_results
    assert context.llm_agent is None


def test_polling_callbacks_run_over_a_copy():
    context = DaemonContext(publisher=Publisher(), telemetry=None)
    ran = []

    def c(ctx):
        ran.append("c")

    def b(ctx):
        ran.append("b")

    def a(ctx):
        ran.append("a")
        ctx.remove_polling_callback(b)
        ctx.add_polling_callback(c)

    context.run_polling_callbacks()
    for callback in (a, b):
        context.add_polling_callback(callback)
    context.run_polling_callbacks()
    assert ran == ["a", "b"]
    context.remove_polling_callback(a)
    context.remove_polling_callback(lambda ctx: None)
    context.run_polling_callbacks()
    assert ran == ["a", "b", "c"]


def test_all_recommenders_in_export_order():
    names = [cls.__name__ for cls in utils.get_all_recommenders()]
    assert names == ["DistributionChangesTestRecommender", "GenericDatasetTestRecommender",
                     "MixedDatatypesTestRecommender", "ModelTestRecommender",
                     "UnivariateTestRecommender", "CategoricalDataTestRecommender"]


def test_output_writes_and_flushes_each_line(monkeypatch):
    class Stream(io.StringIO):
        flushed = 0

        def flush(self):
            Stream.flushed += 1

    stream = Stream()
    monkeypatch.setattr(sys, "stdout", stream)
    utils.output("")
    utils.output("line")
    with pytest.raises(TypeError):
        utils.output(5)
    assert stream.getvalue() == "\nline\n" and Stream.flushed == 2


@pytest.mark.parametrize("payload, key, expected", [
    ({"path": {"file": "a.py"}}, "file", "a.py"),
    ({"path": {"file": "a.py"}}, "workspace", None),
    ({"path": None}, "file", None),
    ({"path": ["a"]}, "file", None),
    ({"path": "a.py"}, "file", None),
    ({}, "file", None),
], ids=["present", "missing-key", "null", "list", "text", "absent"])
def test_get_value_from_json(payload, key, expected):
    assert get_value_from_json(payload, "path", key) == expected


def test_pong_and_llm_status_replies(monkeypatch):
    publisher = Publisher()
    utils.publish_pong_message(publisher)
    monkeypatch.setenv("TAMRIX_LLM_ENABLED", "0")
    utils.publish_llm_info(publisher)
    assert publisher.sent == [{"type": "pong", "result": None},
                              {"type": "llm_enabled", "llm_enabled": False,
                               "llm_provider": False, "llm_key": False}]


def write_notebook(path, cells):
    path.write_text(json.dumps({"cells": cells, "metadata": {}}))


def test_notebook_source_joins_code_cells(tmp_path):
    notebook = tmp_path / "Model.IPYNB"
    write_notebook(notebook, [{"cell_type": "code", "source": ["a = 1\n", "b = 2"]},
                              {"cell_type": "markdown", "source": "# title"},
                              {"cell_type": "code", "source": ["c = 3"]}])
    assert get_file_source(str(notebook)) == "a = 1\nb = 2\nc = 3"
    write_notebook(notebook, [{"cell_type": "markdown", "source": ["x"]}])
    assert get_file_source(str(notebook)) == ""
    write_notebook(notebook, [{"cell_type": "code", "source": "a = 1"}])
    with pytest.raises(AssertionError):
        get_file_source(str(notebook))


def test_plain_source_is_read_from_exactly_the_given_regular_file(tmp_path, monkeypatch):
    script = tmp_path / "model.py"
    script.write_text("x = 1")
    assert get_file_source(str(script)) == "x = 1\n"
    (tmp_path / "notebook.ipynb.bak").write_text("y = 2\n")
    assert get_file_source(str(tmp_path / "notebook.ipynb.bak")) == "y = 2\n"
    # A missing file is an error, not an empty script; no search along the module path.
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.chdir(tmp_path.parent)
    with pytest.raises(FileNotFoundError):
        get_file_source("model.py")
    with pytest.raises(OSError, match="Not a regular file"):
        get_file_source("/dev/null")
    with pytest.raises(OSError):
        get_file_source(str(tmp_path))
    (tmp_path / "latin.py").write_bytes(b"s = '\xff'\n")
    with pytest.raises((SyntaxError, UnicodeDecodeError)):
        get_file_source(str(tmp_path / "latin.py"))


def test_scan_file_passes_the_path_as_file(tmp_path):
    script = tmp_path / "a.py"
    script.write_text("x = 1\n")
    seen = {}

    class Scanner:
        def scan_code(self, code_str, scan_globals=None, scan_locals=None):
            seen.update(code=code_str, globals=scan_globals, locals=scan_locals)
            return "result"

    assert utils.scan_file(Scanner(), str(script)) == "result"
    assert seen == {"code": "x = 1\n", "globals": {"__file__": str(script)}, "locals": None}


@pytest.mark.parametrize("layout, expected", [
    (("p/src/a.py", "p"), "p"),
    (("q/a.py", "p"), "q"),
    (("q/a.py", None), "q"),
    (("q/a.py", ""), "q"),
    (("p/a.py", "nope"), "p"),
    (("p/src/a.py", Path("p")), "p"),
], ids=["inside-workspace", "outside", "no-workspace", "empty-workspace", "missing-workspace",
        "path-workspace"])
def test_chdir_project_workspace(tmp_path, monkeypatch, layout, expected):
    for folder in ("p/src", "q"):
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(tmp_path)
    filename, workspace = layout
    filename = str(tmp_path / filename)
    if isinstance(workspace, Path):  # the daemon's own default: its working folder as a Path
        workspace = tmp_path / workspace
    elif workspace is not None:
        workspace = workspace and str(tmp_path / workspace)
    before = list(sys.path)
    with chdir_project_workspace(filename, workspace):
        assert Path.cwd() == tmp_path / expected
        assert sys.path[-1] == str(tmp_path / expected) and isinstance(sys.path[-1], str)
    assert Path.cwd() == tmp_path and sys.path == before


@pytest.mark.parametrize("name", ["big.py", "big.ipynb"])
def test_source_over_the_size_limit_is_refused_before_it_is_read(tmp_path, monkeypatch, name):
    source = tmp_path / name
    source.write_text("x = 1\n" * 100)
    monkeypatch.setenv("TAMRIX_MAX_SOURCE_MB", "0.0001")
    with pytest.raises(ValueError) as refused:
        utils.get_file_source(str(source))
    assert str(refused.value) == ("source file is too large to scan: 600 bytes; the limit is "
                                  "0.0001 MB (setting TAMRIX_MAX_SOURCE_MB)")
    monkeypatch.setenv("TAMRIX_MAX_SOURCE_MB", "1")
    if name.endswith(".py"):
        assert utils.get_file_source(str(source)) == "x = 1\n" * 100


def test_workspace_as_a_path_object_goes_on_the_search_path_as_text(tmp_path, monkeypatch):
    (tmp_path / "w").mkdir()
    monkeypatch.chdir(tmp_path)
    with chdir_project_workspace(str(tmp_path / "w" / "a.py"), tmp_path / "w"):
        assert sys.path[-1] == str(tmp_path / "w")


def test_workspace_switches_restore_after_an_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = list(sys.path)
    with pytest.raises(KeyError):
        with chdir_project_workspace(str(tmp_path / "gone" / "a.py")):
            # Text, as every entry the daemon adds: the import machinery refuses other kinds.
            assert sys.path[-1] == str(Path.cwd())
            raise KeyError("inside")
    (tmp_path / "w").mkdir()
    with pytest.raises(KeyError):
        with working_directory(tmp_path / "w"):
            assert sys.path[0] == str(tmp_path / "w") and Path.cwd() == tmp_path / "w"
            raise KeyError("inside")
    assert Path.cwd() == tmp_path and sys.path == before


class Node:
    def __init__(self, text):
        self.text = text

    def as_string(self):
        return self.text


class State:
    def __init__(self, line_no, text):
        self.line_no, self.node = line_no, (Node(text) if text else None)


class FakeTest:
    def __init__(self, alias, rank):
        self.alias, self.description, self.rank = alias, f"{alias} test", rank

    def to_dict(self):
        return {"alias": self.alias}

    def get_test_rank(self, scan_result):
        return self.rank


class Repository:
    def __init__(self, by_line):
        self.by_line = by_line

    def recommend(self, state, target_state=None):
        return list(self.by_line[state.line_no])


class ScanResult:
    def __init__(self, states):
        self.candidate_test_states = states


def test_recommendations_are_ranked_stably():
    states = [State(12, "df = load()"), State(14, "x = df.a")]
    repository = Repository({12: [FakeTest("a", 3), FakeTest("null_check", 1)],
                             14: [FakeTest("c", 2), FakeTest("null_check", 1)]})
    records = generate_recommendations(recommender_repository=repository,
                                       scan_results=ScanResult(states))
    assert [(r["tamrix_api"], r["line_no"]) for r in records] == [
        ("tamrix.null_check", 12), ("tamrix.null_check", 14), ("tamrix.c", 14), ("tamrix.a", 12)]
    first = records[0]
    assert first["code_line"] == "Line 12: df = load()" and first["content"] == {"alias": "null_check"}
    assert first["test_id"].startswith("null_check__")
    uuid.UUID(first["test_id"][len("null_check__"):])
    assert first["test_id"] != records[1]["test_id"]
    assert generate_recommendations(repository, ScanResult([])) == []
    with pytest.raises(AttributeError):
        generate_recommendations(repository, ScanResult([State(12, None)]))


class Outcome:
    def __init__(self, name):
        self.name = name

    def to_json(self):
        return json.dumps({"test_name": self.name})


def test_format_rca_results():
    class Results:
        results = {("alpha", "ctx"): Outcome("one"), ("beta", "ctx2"): Outcome("two")}

        def interpret(self):
            return "because"

    formatted, text = format_rca_results(Results())
    assert formatted == {"result": {"alpha - ctx": {"test_name": "one"},
                                    "beta - ctx2": {"test_name": "two"}}}
    assert text == "because"


def test_run_tests_limits_per_state_and_drops_failures():
    states = [State(1, "a"), State(2, "b")]
    repository = Repository({1: [FakeTest(f"t{i}", 1) for i in range(20)],
                             2: [FakeTest(f"u{i}", 1) for i in range(20)]})

    class Runner:
        def run(self, test):
            if test.alias == "t2":
                raise ValueError("cannot run")
            return test.alias

    results = run_tests(ScanResult(states), repository, Runner(), rca_repo="rca")
    assert len(results) == 29 and "t2" not in results and results[0] == "t0"
    assert run_tests(ScanResult(states), repository, Runner(), rca_repo="rca", max_tests=0) == []


def test_dotenv_is_created_once_for_its_owner(isolated_user_dirs, capsys):
    first = Path(utils.get_or_create_dotenv())
    assert first.name == ".env" and stat.S_IMODE(first.stat().st_mode) == 0o600
    assert capsys.readouterr().out == f".env file created at {first}\n"
    assert Path(utils.get_or_create_dotenv()) == first
    assert capsys.readouterr().out == ""


def test_dotenv_folder_that_is_a_file(isolated_user_dirs):
    (isolated_user_dirs / "data" / "tamrix_helmsy").write_text("in the way")
    with pytest.raises(Exception, match="Please try creating a .env file at location: .*"
                                        "tamrix_helmsy$"):
        utils.get_or_create_dotenv()


@pytest.fixture
def sender(fresh_engine_session):
    from tamrix_helmsy.engine.telemetry import Telemetry
    return Telemetry(tamrix_token="tok-now", session_id=uuid.uuid4(), user_id=uuid.uuid4())


def store_events(sender, count):
    import datetime
    from tamrix_helmsy.engine.telemetry.metrics import Event
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    for i in range(count):
        sender.save_or_cache_telemetry(Event("scan", f"l{i}", sender.user_id, sender.session_id,
                                             base + datetime.timedelta(seconds=i), "tok-old"))


def test_stored_events_are_posted_once_with_the_current_token(sender, dashboard):
    utils.send_stored_telemetry_to_dashboard(sender)
    assert dashboard.requests == []  # nothing stored: no sign-in, no post
    store_events(sender, 3)
    utils.send_stored_telemetry_to_dashboard(sender)
    (posted,) = dashboard.bodies("/api/activities")
    assert [e["label"] for e in posted] == ["l0", "l1", "l2"]
    assert {e["accessToken"] for e in posted} == {"tok-now"}
    assert sender.select_all() == []


@pytest.mark.parametrize("answer", [(401, ""), (500, "")], ids=["401", "500"])
def test_refused_upload_keeps_the_events(sender, dashboard, answer):
    store_events(sender, 3)
    dashboard.answers["/api/activities"] = answer
    utils.send_stored_telemetry_to_dashboard(sender)
    assert len(sender.select_all()) == 3


def test_error_report_is_best_effort(sender, dashboard, unreachable_dashboard):
    assert utils.log_error_to_dashboard(sender, "KeyError: 'x'", "test", None) is None


def test_error_report_form(sender, dashboard):
    sender._session_key = "held-key"
    utils.log_error_to_dashboard(telemetry=sender, error_msg="E: m", event_type="scan",
                                 label="lineage")
    (path, headers, body), = dashboard.requests
    assert headers["Authorization"] == "Bearer held-key"
    assert body == {"userId": str(sender.user_id), "sessionId": str(sender.session_id),
                    "errorMessage": "E: m", "eventType": "scan", "label": "lineage"}
