"""The code scanner from the outside: scripts and notebook cells scanned into named, linked
states, the scan-error record, the telemetry event, and the trace hooks left as they were."""

import logging
import signal
import sys
import threading
import time

import pytest

from tamrix_helmsy.engine.telemetry.base_telemetry import BaseTelemetry


class RecordingTelemetry(BaseTelemetry):
    def __init__(self):
        self.events = []

    def event(self, event_type, label):
        self.events.append((event_type, label))


class FailingTelemetry(BaseTelemetry):
    def event(self, event_type, label):
        raise ConnectionError("dashboard unreachable")


@pytest.fixture(autouse=True)
def capture_targets(seeded_capture_targets):
    """Every scan reads the default capture targets from the per-user file."""
    return seeded_capture_targets


@pytest.fixture(scope="module")
def scanner():
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    return DebuggerCodeScanner()


@pytest.fixture
def recorded():
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    sink = RecordingTelemetry()
    return DebuggerCodeScanner(telemetry=sink), sink


def by_name(result, name):
    return [state for state in result.values if name in state.names]


def names_of(states):
    return {name for state in states for name in state.names}


SCRIPT = """
import threading
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

def add_ratio(frame):
    out = frame.assign(ratio=frame["a"] / (frame["b"] + 1))
    return out

raw = pd.DataFrame({"a": np.arange(60.0), "b": np.arange(60) % 4, "label": np.arange(60) % 2})
features = add_ratio(raw)
X, y = features[["a", "ratio"]], features["label"]
X_train, X_valid, y_train, y_valid = train_test_split(X, y, test_size=0.25, random_state=0)

counted = {}
def count_rows(frame):
    doubled = frame * 2
    counted["rows"] = len(doubled)

worker = threading.Thread(target=count_rows, args=(X_train,))
worker.start()
worker.join()

model = LogisticRegression()
model.fit(X_train, y_train)
predictions = model.predict(X_valid)
"""


def test_script_scans_into_named_linked_states(recorded):
    scanner, sink = recorded
    result = scanner.scan_code(SCRIPT)

    assert result.scan_errors is None
    assert sink.events == [("scan", "")]
    assert {"raw", "features", "X", "y", "X_train", "X_valid", "y_train", "y_valid",
            "predictions", "frame", "out"} <= set(result.list_dataframes())
    assert "import pandas as pd" in result.imports

    # Lineage through the user function and the tuple assignment.
    (raw,) = [s for s in by_name(result, "raw") if s.func_stack == ("main",)]
    (features,) = [s for s in by_name(result, "features") if s.func_stack == ("main",)]
    (inner,) = by_name(result, "out")
    assert inner.func_stack[0] == "main" and inner.func_stack[1].startswith("add_ratio,")
    assert inner in features.parent
    assert features.parent_func_mapping.function_name == "Assign"
    (x,) = by_name(result, "X")
    (labels,) = by_name(result, "y")
    assert features in x.parent and features in labels.parent
    assert x.node.as_string().startswith("X = ") and labels.node.as_string().startswith("y = ")

    # The thread's frames were traced: its local has a state under the thread's function.
    (doubled,) = by_name(result, "doubled")
    assert doubled.func_stack[1].startswith("count_rows,")

    # The fitted model with its training and validation data.
    (model,) = result.get_models()
    assert model.names == {"model"}
    assert model.training_dataset.names == {"X_train"}
    assert model.training_labels.names == {"y_train"}
    assert [state.names for state in model.validation_dataset] == [{"X_valid"}]
    assert model.training_dataset.datastate_type == "dataset"
    assert model.training_labels.datastate_type == "labels"
    (predictions,) = by_name(result, "predictions")
    assert model in predictions.parent


def lineage_by_names(result):
    """Each state as its kind, names and stack (per-call ids dropped), with its parents alike."""
    def key(state):
        stack = tuple(entry.split(",")[0] for entry in state.func_stack)
        return type(state).__name__, tuple(sorted(state.names)), stack

    return sorted((key(state), tuple(sorted(key(parent) for parent in state.parent)))
                  for state in result.values)


def test_scanning_a_text_again_captures_the_same(scanner):
    """The analysis of a text is kept for its next scan; what a scan adds to the capture
    targets (a user function's parameters, once it is called with a frame) stays its own."""
    first = scanner.scan_code(SCRIPT)
    parser = scanner.tracer_scanner.parser_registry["<string>"]
    grown = {scope: set(pairs) for scope, pairs in parser.locals_to_capture.items()}

    again = scanner.scan_code(SCRIPT)
    kept = scanner.tracer_scanner.parser_registry["<string>"]
    assert kept is not parser and kept.base_module is parser.base_module
    assert all(kept.locals_to_capture[scope] is not parser.locals_to_capture[scope]
               for scope in grown)
    assert {scope: set(pairs) for scope, pairs in kept.locals_to_capture.items()} == grown
    assert again.scan_errors is None
    assert lineage_by_names(again) == lineage_by_names(first)
    assert set(again.list_states()) == set(first.list_states())


def test_notebook_cell_with_magics(recorded, user_code_dir):
    scanner, sink = recorded
    cell = ("%%time\n"
            "import pandas as pd\n"
            "%matplotlib inline\n"
            "from sklearn.tree import DecisionTreeClassifier\n"
            "frame = pd.DataFrame({'a': [1, 2, 3, 4], 'b': [3, 2, 1, 0]})\n"
            "summary = frame.describe()\n"
            "%time frame.sum()\n"
            "inputs, labels = frame[['a']], frame['b'] % 2\n"
            "tree = DecisionTreeClassifier().fit(inputs, labels)\n"
            "fresh = pd.DataFrame({'a': [5, 6]})\n"
            "guess = tree.predict(fresh)\n")
    notebook = {"previous": 41}
    scan_globals = {"__file__": str(user_code_dir / "analysis.ipynb")}
    result = scanner.scan_code(cell, scan_globals=scan_globals, scan_locals=notebook)

    assert result.scan_errors is None
    assert scan_globals["__name__"] == "__main__"
    assert {"frame", "summary"} <= set(result.list_dataframes())
    (summary,) = by_name(result, "summary")
    assert names_of(summary.parent) == {"frame"}
    assert isinstance(notebook["summary"], type(notebook["frame"]))
    (tree,) = result.get_models()
    assert tree.names == {"tree"}
    assert (tree.training_dataset.names, tree.training_labels.names) == ({"inputs"}, {"labels"})
    assert [state.names for state in tree.validation_dataset] == [{"fresh"}]
    assert sink.events == [("scan", "")]


@pytest.mark.parametrize(
    "source, error_type, message, line",
    [
        ("import pandas as pd\ndf = pd.DataFrame({'a': [1]})\nratio = 1 / 0\n",
         "ZeroDivisionError", "division by zero", 3),
        ("import sys\nimport pandas as pd\ndf = pd.DataFrame({'a': [1]})\nsys.exit(3)\n",
         "SystemExit", "3", 4),
        ("import pandas as pd\ndf = pd.DataFrame({'a': [1]})\ndf.merge(df, on='missing')\n",
         "KeyError", "'missing'", 3),
    ],
    ids=["divide-by-zero", "sys-exit", "library-raises"],
)
def test_failing_script_gives_its_error_record(recorded, source, error_type, message, line):
    scanner, sink = recorded
    result = scanner.scan_code(source)

    error = result.scan_errors
    assert (error["type"], error["message"]) == (error_type, message)
    # The user's line that led into the failure, not the library's.
    assert (error["filename"], error["line_number"]) == ("<string>", line)
    assert error_type in error["traceback"]
    # The states captured before the failure survive, and the clean-ups ran.
    assert result.list_dataframes() == ["df"]
    assert sink.events == [("scan", "")]


def test_script_that_returns_a_list_holding_itself(scanner):
    result = scanner.scan_code(
        "import pandas as pd\n"
        "def build():\n"
        "    items = [pd.DataFrame({'a': [1, 2]})]\n"
        "    items.append(items)\n"
        "    return items\n"
        "box = build()\n"
        "first = box[0]\n")
    assert result.scan_errors is None
    assert "first" in result.list_dataframes()


@pytest.mark.parametrize("opening, closing", [("[", "]"), ("(", ")")], ids=["list", "tuple"])
def test_frames_returned_among_numbers_are_captured(scanner, opening, closing):
    # The copies are made in library code and reach the script only inside the container.
    result = scanner.scan_code(
        "import copy\n"
        "import pandas as pd\n"
        "frame = pd.DataFrame({'a': [1, 2]})\n"
        f"box = copy.deepcopy({opening}1, 2, 3.5, None, 4, frame, 5, 6{closing})\n"
        "copied = box[5]\n"
        f"more = copy.deepcopy({opening}frame, 1, 2, frame{closing})\n"
        "first, last = more[0], more[3]\n"
        "done = True\n")
    assert result.scan_errors is None
    assert {"copied", "first", "last"} <= set(result.list_dataframes())


@pytest.mark.parametrize(
    "source",
    [
        # The predict handler refuses a list of rows.
        "from sklearn.linear_model import LinearRegression\n"
        "import numpy as np\n"
        "model = LinearRegression().fit(np.ones((4, 1)), np.arange(4.0))\n"
        "predicted = model.predict([[1.0], [2.0]])\n"
        "done = True\n",
        # A fit without a "y" parameter.
        "import pandas as pd\n"
        "class Centroid:\n"
        "    def __init__(self):\n"
        "        self.center = None\n"
        "    def fit(self, X):\n"
        "        self.center = X.mean()\n"
        "        return self\n"
        "    def predict(self, X):\n"
        "        return X - self.center\n"
        "frame = pd.DataFrame({'a': [1.0, 3.0]})\n"
        "model = Centroid()\n"
        "model.fit(frame)\n"
        "done = True\n",
        # A value returned to a line for which the analysis records no statement.
        "import pandas as pd\n"
        "total = pd.DataFrame({'a': [1]})\n"
        "total += pd.DataFrame({'a': [2]})\n"
        "done = True\n",
    ],
    ids=["predict-on-a-list", "fit-without-y", "line-without-statement"],
)
def test_scanner_errors_stay_out_of_the_users_program(scanner, caplog, source):
    namespace = {}
    with caplog.at_level(logging.DEBUG,
                         logger="tamrix_helmsy.engine.implementations.scanner.tracer_scanner"):
        result = scanner.scan_code(source, scan_globals=namespace)
    assert result.scan_errors is None
    assert namespace["done"] is True
    assert any(record.message.startswith("Skipped the") for record in caplog.records)


def test_trace_hooks_set_before_the_scan_are_put_back(scanner):
    def debugger(frame, event, arg):
        return None

    def new_threads(frame, event, arg):
        return None

    before = sys.gettrace(), threading.gettrace()
    sys.settrace(debugger)
    threading.settrace(new_threads)
    try:
        result = scanner.scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n")
        assert (sys.gettrace(), threading.gettrace()) == (debugger, new_threads)
        result = scanner.scan_code("raise ValueError('boom')\n")
        assert (sys.gettrace(), threading.gettrace()) == (debugger, new_threads)
    finally:
        sys.settrace(before[0])
        threading.settrace(before[1])
    assert result.scan_errors["type"] == "ValueError"


def test_interruption_stops_the_caller_after_the_hooks_are_restored(recorded):
    scanner, sink = recorded
    before = sys.gettrace(), threading.gettrace()
    with pytest.raises(KeyboardInterrupt):
        scanner.scan_code("raise KeyboardInterrupt\n")
    assert (sys.gettrace(), threading.gettrace()) == before
    assert sink.events == []


def test_interruption_stops_the_caller_whatever_the_sigint_disposition(recorded):
    """A process may inherit SIGINT ignored (a job started in the background): the caller is
    still stopped. Only the supervised daemon, which declares it at start-up, makes a
    KeyboardInterrupt the script's error (tests/engine/daemons/test_daemon_supervisor.py)."""
    scanner, sink = recorded
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with pytest.raises(KeyboardInterrupt):
            scanner.scan_code("raise KeyboardInterrupt\n")
    finally:
        signal.signal(signal.SIGINT, previous)
    assert sink.events == []


def test_failing_telemetry_sink_keeps_the_result(caplog):
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    scanner = DebuggerCodeScanner(telemetry=FailingTelemetry())
    with caplog.at_level(logging.ERROR):
        result = scanner.scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n")
    assert result.list_dataframes() == ["frame"]
    assert [record.getMessage() for record in caplog.records
            if record.name.endswith("code_scanner")] == [
        "Reporting the scan to telemetry failed: ConnectionError('dashboard unreachable')"]


def test_errors_preparing_the_source_reach_the_caller(recorded):
    scanner, sink = recorded
    with pytest.raises(TypeError):
        scanner.scan_code(b"x = 1")
    with pytest.raises(Exception, match="invalid syntax|Parsing"):
        scanner.scan_code("def broken(:\n")
    assert sink.events == []


@pytest.mark.parametrize(
    "code, prepared",
    [
        ("", " \npass"),
        ("x = 1", "x = 1 \npass"),
        ("x = 1\n", "x = 1\n \npass"),
        ("%matplotlib inline\n%%time\nx = 5 % 3\n  %skip\n",
         "#%matplotlib inline\n#%%time\nx = 5 % 3\n  %skip\n \npass"),
        ('s = """\n%inside\n"""\n', 's = """\n#%inside\n"""\n \npass'),
    ],
    ids=["empty", "one-line", "line-break", "magics", "inside-a-string"],
)
def test_source_preparation(scanner, monkeypatch, code, prepared):
    seen = {}

    def scan(cmd, scan_globals=None, scan_locals=None):
        seen.update(cmd=cmd, scan_globals=scan_globals, scan_locals=scan_locals)
        return "result"

    monkeypatch.setattr(scanner.tracer_scanner, "scan", scan)
    assert scanner.scan_code(code) == "result"
    assert seen["cmd"] == prepared
    assert seen["scan_globals"] == {"__name__": "__main__"}
    assert seen["scan_locals"] is None


def test_globals_of_the_caller(scanner):
    first = scanner.scan_code("defined_here = 1\n")
    second_globals = {}
    scanner.scan_code("seen = 'defined_here' in globals()\n", scan_globals=second_globals)
    assert first.scan_errors is None and second_globals["seen"] is False
    own_name = {"__name__": "notebook_module"}
    scanner.scan_code("module_name = __name__\n", scan_globals=own_name)
    assert own_name["module_name"] == "notebook_module"


def test_library_folders_are_not_user_code(scanner):
    import site
    import sysconfig

    import pandas

    skip = scanner.MODULE_PATHS_TO_SKIP
    assert set(site.getsitepackages()) <= skip and site.getusersitepackages() in skip
    assert {sysconfig.get_path(name) for name in sysconfig.get_path_names()} <= skip
    assert scanner.user_code_cache[pandas.__file__] is False
    assert scanner.user_code_cache["<frozen importlib._bootstrap>"] is False
    assert scanner.import_lib_names[-1] == "<attrs generated methods jsonschema._types.TypeChecker>"
    assert set(scanner.user_code_cache.values()) == {False}

    # The back end took its own copy when it was built.
    registry = scanner.tracer_scanner.user_code_registry
    scanner.user_code_cache["/var/tmp/added-later.py"] = False
    assert registry.is_user_code_file("/var/tmp/added-later.py") is True
    del scanner.user_code_cache["/var/tmp/added-later.py"]


def test_library_walk_is_made_once_per_folder(tmp_path):
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    folder = tmp_path / "lib"
    (folder / "pkg" / "sub").mkdir(parents=True)
    (folder / "pkg" / "sub" / "mod.py").write_text("")
    (folder / "top.py").write_text("")
    (folder / "notes.txt").write_text("")

    def skip_paths():
        return {str(folder), str(tmp_path / "missing")}

    first = DebuggerCodeScanner()
    first.MODULE_PATHS_TO_SKIP = skip_paths()
    first.user_code_cache = {}
    first.populate_user_code_cache()
    assert {name for name in first.user_code_cache if not name.startswith("<")} == {
        str(folder / "pkg" / "sub" / "mod.py"), str(folder / "top.py")}

    # A file added later is not seen: the folder was walked once for the process.
    (folder / "late.py").write_text("")
    first.user_code_cache = {}
    first.populate_user_code_cache()
    assert str(folder / "late.py") not in first.user_code_cache


def test_package_exports():
    import tamrix_helmsy.engine.implementations.scanner as package

    assert package.__all__ == ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]
    for name in package.__all__:
        assert getattr(package, name).__module__.startswith(package.__name__)


@pytest.mark.parametrize("start", ["thread", "bare-thread"])
def test_module_states_carry_main_from_any_thread(scanner, start):
    """Module-level states sit under ("main",) even when the caller's thread has no Python frame
    of its own above the scan."""
    import _thread

    source = "import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\nfinished.set()\n"
    finished = threading.Event()
    running = _thread._count()
    if start == "thread":
        threading.Thread(target=scanner.scan_code, args=(source, {"finished": finished})).start()
    else:
        # The scan is the thread's first and only callable: no Python frame stands above it.
        _thread.start_new_thread(scanner.scan_code, (source, {"finished": finished}))
    assert finished.wait(30)
    while _thread._count() > running:  # the scan's clean-ups end with its thread
        time.sleep(0.01)
    result = scanner.tracer_scanner.scan_results
    (frame,) = by_name(result, "frame")
    assert frame.func_stack == ("main",)
