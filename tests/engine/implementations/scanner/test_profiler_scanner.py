"""The profile-hook back end: what a scan of user code captures, and what it leaves of the
interpreter's profile hook and of the user's program when its own work fails."""

import sys
import textwrap
from types import SimpleNamespace

import pytest


@pytest.fixture(autouse=True)
def capture_targets(seeded_capture_targets):
    return seeded_capture_targets


def _library_folders():
    import site
    import sysconfig

    folders = set(site.getsitepackages()) | {site.getusersitepackages()}
    return folders | {sysconfig.get_path(name) for name in sysconfig.get_path_names()}


@pytest.fixture
def profiler():
    from tamrix_helmsy.engine.implementations.scanner.profiler_scanner import (
        ProfilerScannerImplementation,
    )

    return ProfilerScannerImplementation(skip_module_paths=_library_folders())


def scan(profiler, source, **namespace):
    scan_globals = {"__name__": "__main__", **namespace}
    return profiler.scan(textwrap.dedent(source) + "\npass\n", scan_globals=scan_globals)


def named(result, name):
    return [state for state in result.values if name in state.names]


SCRIPT = """
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

def clean(frame):
    kept = frame.dropna()
    return kept

raw = pd.DataFrame({"a": [1.0, 2.0, None, 4.0, 5.0, 6.0], "c": [3.0, 1.0, 2.0, 0.0, 1.0, 2.0],
                    "b": [0, 1, 0, 1, 0, 1]})
data = clean(raw)
features = data[["a", "c"]]
labels = data["b"]
model = LogisticRegression().fit(features, labels)
predicted = model.predict(features)
"""


def test_sample_script_gives_named_frames_and_a_fitted_model(profiler):
    from tamrix_helmsy.engine.entities.scanner import DataStateType, ModelState

    result = scan(profiler, SCRIPT)
    for name in ("raw", "data", "features", "labels", "predicted"):
        assert named(result, name), name
    (model,) = [s for s in result.values if isinstance(s, ModelState) and "model" in s.names]
    assert "features" in model.training_dataset.names
    assert "labels" in model.training_labels.names
    assert model.training_dataset.datastate_type == DataStateType.DATASET
    assert model.training_labels.datastate_type == DataStateType.LABELS
    assert model.validation_dataset == [model.training_dataset]
    # The argument of the user function is a state of the callee, linked to the caller's frame.
    (argument,) = [s for s in named(result, "frame") if s.func_stack != ("main",)]
    assert argument.func_stack[0] == "main" and argument.func_stack[1].startswith("clean,")
    assert [p.names for p in argument.parent] == [{"raw"}]
    assert argument.parent_func_mapping.function_name == "Assign"
    assert "import numpy as np" in result.imports.splitlines()


def test_profile_function_of_the_caller_is_put_back(profiler):
    seen = []

    def own_profile(frame, event, arg):
        seen.append(event)

    sys.setprofile(own_profile)
    try:
        scan(profiler, "import pandas as pd\nframe = pd.DataFrame({'a': [1]})")
        assert sys.getprofile() is own_profile
    finally:
        sys.setprofile(None)


def test_errors_of_the_scanned_code_propagate_and_the_hook_is_removed(profiler):
    with pytest.raises(ZeroDivisionError):
        scan(profiler, "x = 1 / 0")
    assert sys.getprofile() is None


def test_failures_of_the_profiler_itself_never_reach_the_program(profiler):
    # A module spec without an origin makes naming the scanned frames fail inside the hook.
    namespace = {"__spec__": SimpleNamespace(origin=None)}
    result = scan(
        profiler,
        """
        import pandas as pd
        frame = pd.DataFrame({'a': [1, 2]})
        finished = True
        """,
        **namespace,
    )
    assert result is profiler.scan_results


def test_a_returned_container_holding_itself_is_walked_once(profiler):
    result = scan(
        profiler,
        """
        import pandas as pd

        def make():
            box = [pd.DataFrame({'a': [1]})]
            box.append(box)
            return box

        made = make()
        """,
    )
    # The frame inside the list reaches the module's level once.
    returned = [s for s in result.values if s.func_stack == ("main",) and s.line_no == 9]
    assert [type(s.value).__name__ for s in returned] == ["DataFrame"]


@pytest.mark.parametrize(
    "path, skip, user",
    [
        ("/opt/pkgs/a.py", {"/opt/pkgs"}, False),
        ("/opt/pkgs-extra/a.py", {"/opt/pkgs"}, True),
        ("/opt/pkgs-extra/a.py", {"/opt/pkgs/"}, True),
        ("/tmp/a.py", set(), False),
        ("/tmpdata/a.py", set(), True),
        ("<frozen abc>", set(), False),
    ],
    ids=["under-skip", "sibling-of-skip", "skip-with-slash", "tmp", "tmp-prefix-only", "frozen"],
)
def test_user_code_folders_match_whole_components(path, skip, user):
    from tamrix_helmsy.engine.implementations.scanner.profiler_scanner import (
        ProfilerScannerImplementation,
    )

    profiler = ProfilerScannerImplementation(skip_module_paths=skip)
    frame = SimpleNamespace(f_code=SimpleNamespace(co_filename=path), f_globals={})
    assert profiler.is_user_code(frame) is user
    assert profiler.user_code_cache[path] is user


def test_without_skip_paths_every_frame_is_user_code():
    from tamrix_helmsy.engine.implementations.scanner.profiler_scanner import (
        ProfilerScannerImplementation,
    )

    profiler = ProfilerScannerImplementation()
    frame = SimpleNamespace(f_code=SimpleNamespace(co_filename="/tmp/a.py"), f_globals={})
    assert profiler.is_user_code(frame) is True
    assert profiler.user_code_cache == {}


@pytest.mark.parametrize("arguments", [{}, {"skip_module_paths": set(), "user_code_cache": {}}])
def test_monitoring_back_end_needs_a_newer_interpreter(arguments):
    from tamrix_helmsy.engine.implementations.scanner.sys_monitoring_scanner import (
        MonitoringScannerImplementation,
    )

    message = "MonitoringScannerImplementation requires Python 3.12+"
    with pytest.raises(NotImplementedError, match=message.replace("+", r"\+")):
        MonitoringScannerImplementation(**arguments)
    ran = []
    with pytest.raises(NotImplementedError, match=r"3\.12\+"):
        MonitoringScannerImplementation.scan(object(), "ran.append(1)", {"ran": ran})
    assert ran == []
