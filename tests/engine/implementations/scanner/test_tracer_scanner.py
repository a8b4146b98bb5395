"""The trace back end: set-up and clean-up of a scan, the events it turns into states, and what
it leaves of the interpreter's trace hooks."""

import sys
import threading

import pytest


@pytest.fixture(autouse=True)
def capture_targets(seeded_capture_targets):
    return seeded_capture_targets


@pytest.fixture
def tracer():
    from tamrix_helmsy.engine.implementations.scanner.tracer_scanner import (
        TracerScannerImplementation,
    )

    return TracerScannerImplementation(skip_module_paths=_library_folders())


def _library_folders():
    import site
    import sysconfig

    folders = set(site.getsitepackages()) | {site.getusersitepackages()}
    return folders | {sysconfig.get_path(name) for name in sysconfig.get_path_names()}


def states_named(result, name):
    return [state for state in result.values if name in state.names]


def test_construction(tracer):
    from tamrix_helmsy.engine.entities.scanner import (
        AgentStateFactory,
        ClassifierProtocol,
        DataStateFactory,
    )

    data = tuple(DataStateFactory.registered_types())
    agents = tuple(AgentStateFactory.registered_types())
    assert tracer.data_types_to_capture == data
    assert tracer.agent_types_to_capture == agents
    assert tracer.types_to_capture == data + agents + (ClassifierProtocol,)
    assert tracer.return_tuple_var.name == "return_tuple_var"
    assert tracer.return_tuple_var.get() is None
    assert sorted(tracer._tracked_function_handlers) == ["evaluate", "fit", "predict"]
    assert tracer.frame_stack_builder.parsers is tracer.parser_registry
    assert tracer._default_base_frame is None


def test_types_registered_later_are_not_captured_by_an_older_scanner(tracer):
    from tamrix_helmsy.engine.entities.scanner import DataStateFactory, DataframeState

    class Rows(list):
        pass

    registry = DataStateFactory.registry
    saved = dict(registry)
    try:
        DataStateFactory.register(Rows)(DataframeState)
        assert Rows not in tracer.data_types_to_capture
        assert Rows not in tracer.types_to_capture
    finally:
        registry.clear()
        registry.update(saved)


def test_empty_source(tracer):
    before = sys.gettrace(), threading.gettrace()
    result = tracer.scan("")
    assert result.values == [] and result.scan_errors is None and result.imports == ""
    assert (sys.gettrace(), threading.gettrace()) == before


def test_source_that_does_not_parse_runs_nothing(tracer):
    previous = tracer.scan("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n")
    namespace = {}
    with pytest.raises(Exception) as raised:
        tracer.scan("ran = True\ndef broken(:\n", scan_globals=namespace)
    assert "ran" not in namespace
    assert tracer.scan_results is previous
    assert raised.value.__class__.__module__.startswith("astroid")


def test_source_that_does_not_compile(tracer):
    with pytest.raises(SyntaxError):
        tracer.scan("import pandas as pd\nreturn 1\n", scan_globals={})
    assert tracer.scan_results.values == []
    assert tracer.scan_results.imports == "import pandas as pd"
    assert sys.gettrace() is None


def test_default_namespaces(tracer):
    main = sys.modules["__main__"]
    try:
        tracer.scan("tamrix_scanned_value = 41\n")
        assert main.tamrix_scanned_value == 41
    finally:
        vars(main).pop("tamrix_scanned_value", None)
    own = {}
    tracer.scan("landed = 1\n", scan_globals=own)
    assert own["landed"] == 1


def test_each_scan_makes_a_new_result(tracer):
    first = tracer.scan("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\npass\n",
                        scan_globals={})
    first_states = list(first.values)
    second = tracer.scan("import pandas as pd\nother = pd.DataFrame({'b': [1]})\npass\n",
                         scan_globals={})
    assert first is not second
    assert first.values == first_states and [s.names for s in first_states] == [{"frame"}]
    assert [s.names for s in second.values] == [{"other"}]
    # The user-code answers of the first scan serve the second.
    assert tracer.user_code_registry._user_code_cache["<string>"] is True


def test_tracer_is_the_trace_function(tracer):
    frame = sys._getframe()
    bound = tracer.tracer(frame, "exception", None)
    assert bound == tracer.tracer
    assert tracer.tracer(frame, "line", None) == tracer.tracer


def test_generator_and_coroutine_frames(tracer):
    result = tracer.scan(
        "import asyncio\n"
        "import pandas as pd\n"
        "def chunks(frame):\n"
        "    for start in range(0, len(frame), 2):\n"
        "        yield frame.iloc[start:start + 2]\n"
        "async def load():\n"
        "    await asyncio.sleep(0)\n"
        "    return pd.DataFrame({'a': [1, 2, 3]})\n"
        "async def main():\n"
        "    loaded = await load()\n"
        "    return loaded\n"
        "base = pd.DataFrame({'a': range(6)})\n"
        "pieces = []\n"
        "for piece in chunks(base):\n"
        "    pieces.append(piece)\n"
        "final = asyncio.run(main())\n"
        "pass\n", scan_globals={})
    assert result.scan_errors is None
    assert {"base", "final", "loaded", "frame"} <= set(result.list_dataframes())
    # The yielded chunks reached the loop that consumed them.
    assert "piece" in result.list_dataframes()
    for state in result.values:
        assert state not in state.children


def test_model_methods_called_by_library_code_reach_the_handlers(tracer):
    result = tracer.scan(
        "import numpy as np\n"
        "from sklearn.linear_model import LogisticRegression\n"
        "from sklearn.pipeline import make_pipeline\n"
        "from sklearn.preprocessing import StandardScaler\n"
        "features = np.arange(40.0).reshape(20, 2)\n"
        "labels = np.arange(20) % 2\n"
        "classifier = LogisticRegression()\n"
        "pipeline = make_pipeline(StandardScaler(), classifier)\n"
        "pipeline.fit(features, labels)\n"
        "pass\n", scan_globals={})
    assert result.scan_errors is None
    models = {name: state for state in result.get_models() for name in state.names}
    # The pipeline's own fit got the user's data; the classifier's fit, called by the
    # pipeline, got the scaled data the pipeline made.
    assert models["pipeline"].training_dataset.names == {"features"}
    assert models["pipeline"].training_labels.names == {"labels"}
    assert models["classifier"].training_dataset is not None
    assert models["classifier"].training_dataset is not models["pipeline"].training_dataset


def test_call_copies_do_not_share_their_parents_containers(tracer):
    result = tracer.scan(
        "import pandas as pd\n"
        "from sklearn.linear_model import LogisticRegression\n"
        "def describe(model, data):\n"
        "    return data\n"
        "frame = pd.DataFrame({'a': [0.0, 1.0, 2.0, 3.0], 'b': [0, 1, 0, 1]})\n"
        "model = LogisticRegression()\n"
        "model.fit(frame[['a']], frame['b'])\n"
        "model.predict(frame[['a']])\n"
        "same = describe(model, frame)\n"
        "pass\n", scan_globals={})
    (outer,) = [s for s in states_named(result, "model") if s.func_stack == ("main",)]
    (inner,) = states_named(result, "model") and states_named(result, "model")[1:] or [None]
    (copy,) = [s for s in result.get_models() if s.func_stack != ("main",)]
    assert copy.names == {"model"} or copy.state_name == "model"
    assert copy.parent == {outer} and copy in outer.children
    assert copy.children == set() and copy.children is not outer.children
    assert copy.validation_dataset == outer.validation_dataset
    assert copy.validation_dataset is not outer.validation_dataset
    assert copy.parent_func_mapping.function_name == "Assign"
    assert copy.parent_func_mapping.function_arguments == {outer.state_id}


def test_call_with_a_known_key_only_adds_the_parameter_name(tracer):
    result = tracer.scan(
        "import pandas as pd\n"
        "def batches(frame):\n"
        "    for start in range(0, len(frame), 2):\n"
        "        yield frame.iloc[start:start + 2]\n"
        "data = pd.DataFrame({'a': range(6)})\n"
        "for batch in batches(data):\n"
        "    pass\n"
        "pass\n", scan_globals={})
    assert result.scan_errors is None
    inside = [s for s in states_named(result, "frame") if len(s.func_stack) == 4]
    assert len(inside) == 1
    for state in result.values:
        assert state not in state.children


def test_tuple_assignment_matches_each_return_to_its_target(tracer):
    result = tracer.scan(
        "import pandas as pd\n"
        "def left(frame):\n"
        "    return frame.head(2)\n"
        "def right(frame):\n"
        "    return frame.tail(2)\n"
        "data = pd.DataFrame({'a': range(6)})\n"
        "first, last = left(data), right(data)\n"
        "pass\n", scan_globals={})
    (first,) = [s for s in states_named(result, "first") if s.func_stack == ("main",)]
    (last,) = [s for s in states_named(result, "last") if s.func_stack == ("main",)]
    assert first.node.as_string() == "first = left(data)"
    assert last.node.as_string() == "last = right(data)"
    # Each is linked to the anonymous return state made inside its function.
    assert {p.names.pop() if len(p.names) == 1 else None for p in first.parent} == {
        "frame.head(2)"}
    # The scan ran in this thread's context, whose queue both returns emptied.
    assert len(tracer.return_tuple_var.get()) == 0


def test_marked_local_gets_an_unstructured_state(tracer):
    from tamrix_helmsy.engine.entities.scanner import UnstructuredState

    result = tracer.scan(
        "import pandas as pd\n"
        "settings = dict(a=[1, 2, 3])\n"
        "frame = pd.DataFrame(settings)\n"
        "pass\n", scan_globals={})
    (settings,) = states_named(result, "settings")
    assert isinstance(settings, UnstructuredState)
    assert settings.line_no == 2
    assert settings.parent_func_mapping.function_name == "dict(a=[1, 2, 3])"
    (frame,) = states_named(result, "frame")
    assert settings in frame.parent


def test_marked_locals_of_one_line_link_in_a_fixed_order(tracer):
    # The parameters become states at the function's first line event, one after the other,
    # each linked to the marked names stored before it: every scan of the text links them alike.
    source = (
        "import pandas as pd\n"
        "def clip(frame, columns, low=0.01, high=0.99):\n"
        "    out = frame.copy()\n"
        "    for column in columns:\n"
        "        bounds = out[column].quantile([low, high])\n"
        "        out[column] = out[column].clip(bounds.iloc[0], bounds.iloc[1])\n"
        "    return out\n"
        "data = pd.DataFrame({'a': [1.0, 2.0, 3.0], 'b': [4.0, 5.0, 6.0]})\n"
        "clipped = clip(data, ['a', 'b'])\n"
        "pass\n")
    for _ in range(3):
        result = tracer.scan(source, scan_globals={})
        parents = {state.state_name: sorted(parent.state_name for parent in state.parent)
                   for state in result.values if state.line_no == 2}
        assert parents == {"frame": ["data"], "columns": ["frame"], "high": ["columns", "frame"],
                           "low": ["columns", "frame", "high"]}


def test_a_name_given_to_a_stored_state_links_later_lines(tracer):
    # `alias` names the stored frame only after lines that already linked through other names:
    # the line that reads `alias` must still find the frame as its parent.
    source = (
        "import pandas as pd\n"
        "frame = pd.DataFrame({'a': [1.0, None, 3.0]})\n"
        "first = frame.copy()\n"
        "alias = frame\n"
        "out = alias.dropna()\n"
        "pass\n")
    result = tracer.scan(source, scan_globals={})
    (frame,) = [state for state in result.values if state.line_no == 2]
    assert {"frame", "alias"} <= frame.names
    (out,) = states_named(result, "out")
    assert frame in out.parent
