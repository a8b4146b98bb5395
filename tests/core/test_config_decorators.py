import functools
import inspect
import json

import pytest

import tamrix_helmsy.core.config as config
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.config import (
    _build_actual_config,
    get_function_config,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)

BIAS = {
    "protected": "sex",
    "privileged": "m",
    "unprivileged": "f",
    "positive_outcome_label": 1,
    "negative_outcome_label": 0,
}


@pytest.fixture
def use_document(tmp_path):
    def use(document):
        path = tmp_path / "config.json"
        path.write_text(json.dumps(document))
        return load_config(path)

    return use


class Scanner:
    seen = []

    @use_config_for_missing_args
    def scan_x(self, snapshot, thresholds=None, bias_params=None, seed=2, **kwargs):
        Scanner.seen.append(
            dict(snapshot=snapshot, thresholds=thresholds, bias_params=bias_params, seed=seed,
                 kwargs=kwargs, record=get_function_config())
        )
        return "result"


@pytest.fixture(autouse=True)
def clear_seen():
    Scanner.seen.clear()


def last_call():
    return Scanner.seen[-1]


def test_wrapper_surface():
    method = Scanner.scan_x
    assert method.__name__ == "scan_x" and method.__qualname__ == "Scanner.scan_x"
    assert str(inspect.signature(method)) == (
        "(self, snapshot, thresholds=None, bias_params=None, seed=2, **kwargs)")
    assert inspect.isfunction(method.__wrapped__)
    assert inspect.ismethod(Scanner().scan_x)


def test_worked_example(use_document):
    use_document({"scan_x": {"bias_params": BIAS, "extras": {"note": "hello"}}})
    snapshot = object()
    assert Scanner().scan_x(snapshot) == "result"
    call = last_call()
    assert call["snapshot"] is snapshot
    assert call["bias_params"] == BiasParams(**BIAS)
    assert call["kwargs"] == {"note": "hello"}
    record = call["record"]["scan_x"]
    assert list(record) == ["bias_params", "seed", "extras"]
    assert record["seed"] == 2 and record["extras"] == {"note": "hello"}
    assert list(call["record"]) == ["scan_x"]
    assert config._current_overriden_config["scan_x"] is record
    assert config._current_scan_names == []


def test_every_argument_given_reads_no_section(use_document):
    @use_config_for_missing_args
    def scan_y(snapshot, thresholds=None, seed=2):
        return seed, get_function_config()

    use_document({"scan_y": {"seed": 99, "thresholds": 1, "extras": {"note": "x"}}})
    seed, record = scan_y("s", None, 5)
    assert seed == 5
    # default_params stays None, so an explicit None is kept
    assert record == {"scan_y": {"snapshot": "s", "thresholds": None, "seed": 5}}


def test_kwargs_parameter_counts_as_missing_so_section_is_read(use_document):
    use_document({"scan_x": {"seed": 99}})
    Scanner().scan_x("s", thresholds=None, bias_params=None, seed=1)
    # seed given; kwargs missing -> the section is used and thresholds (None, unlisted) dropped
    assert last_call()["record"]["scan_x"] == {"snapshot": "s", "seed": 1}


def test_default_used_when_section_lacks_the_parameter(use_document):
    use_document({"scan_x": {"thresholds": {"a": 1}}})
    Scanner().scan_x("s")
    call = last_call()
    assert call["thresholds"] == {"a": 1} and call["seed"] == 2
    assert call["record"]["scan_x"] == {"snapshot": "s", "thresholds": {"a": 1}, "seed": 2}


def test_keyword_wins_over_positional_and_surplus_positionals_are_dropped():
    @use_config_for_missing_args
    def f(a, b=1):
        return (a, b)

    assert f(1, 2, 3, 4) == (1, 2)
    assert f(1, a=5) == (5, 1)


def test_caller_mapping_stays_a_mapping(use_document):
    use_document({"scan_x": {"bias_params": BIAS}})
    Scanner().scan_x("s", bias_params=dict(BIAS))
    assert last_call()["bias_params"] == BIAS


def test_varargs_surplus_is_passed_by_keyword_and_rejected():
    @use_config_for_missing_args
    def f(a, *args):
        return a

    with pytest.raises(TypeError):
        f(1, 2)
    assert f(1) == 1


def test_extras_parameter_receives_whole_dict(use_document):
    @use_config_for_missing_args
    def g(a, extras=None, **kw):
        return extras, kw

    use_document({"g": {"extras": {"k": 1}}})
    assert g(1) == ({"k": 1}, {})
    assert g(1, extras="mine") == ("mine", {"k": 1})  # spread as keywords in addition
    assert config._current_overriden_config["g"] == {"a": 1, "extras": "mine", "k": 1}


def test_missing_required_argument_pops_the_name():
    @use_config_for_missing_args
    def h(a, b):
        return a

    with pytest.raises(TypeError):
        h(1)
    assert config._current_scan_names == []
    assert config._current_overriden_config["h"] == {"a": 1}


def test_unknown_keywords_are_named_with_the_accepted_ones_before_the_section_is_read(
        use_document):
    @use_config_for_missing_args
    def scan_x(self, snapshot, thresholds=None, *, seed=0):
        return thresholds

    use_document({"scan_x": {"thresholds": {"a": 1}}})
    with pytest.raises(TypeError, match=r"^.*scan_x\(\) got an unexpected keyword argument "
                                        r"'treshold'\. It takes snapshot, thresholds, seed\.$"):
        scan_x(None, "s", treshold=0.5)
    assert "scan_x" not in config._current_overriden_config and config._current_scan_names == []

    @use_config_for_missing_args
    def open_ended(a, **kw):
        return kw

    assert open_ended(1, anything=2) == {"anything": 2}


@pytest.mark.parametrize(
    "section_value, error",
    [([1, 2], TypeError), ({"protected": "a"}, TypeError), ({**BIAS, "x": 1}, TypeError)],
    ids=["not-a-mapping", "missing-field", "extra-key"],
)
def test_bad_bias_params_fail_before_anything_is_written(use_document, section_value, error):
    use_document({"scan_x": {"bias_params": section_value}})
    config._current_overriden_config["scan_x"] = "previous"
    with pytest.raises(error) as expected:
        BiasParams(**section_value)
    with pytest.raises(error) as raised:
        Scanner().scan_x("s")
    assert str(raised.value) == str(expected.value)
    assert Scanner.seen == []
    assert config._current_overriden_config["scan_x"] == "previous"
    assert config._current_scan_names == []


def test_circular_value_fails_before_the_call():
    @use_config_for_missing_args
    def k(a):
        pytest.fail("must not run")

    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        k(loop)
    assert config._current_scan_names == []


def test_function_exception_propagates_after_pop():
    @use_config_for_missing_args
    def boom(a):
        assert config._current_scan_names == ["boom"]
        raise LookupError("boom")

    with pytest.raises(LookupError, match="boom"):
        boom(1)
    assert config._current_scan_names == []


def test_nested_calls_report_innermost_record():
    records = []

    @use_config_for_missing_args
    def inner(x):
        records.append(("inner", get_function_config()))

    @use_config_for_missing_args
    def outer(y):
        inner(1)
        records.append(("outer", get_function_config()))

    @use_config_for_missing_args
    def same(x, depth=0):
        if depth == 0:
            same(x + 1, depth=1)
        records.append(("same", get_function_config()))

    outer(2)
    assert records == [("inner", {"inner": {"x": 1}}), ("outer", {"outer": {"y": 2}})]
    records.clear()
    same(1)
    # the inner call replaced the record under the shared key; nothing restores it
    assert records == [("same", {"same": {"x": 2, "depth": 1}})] * 2


def test_section_decorator(use_document):
    class Scan:
        @use_config_section_for_missing_args("scan_accuracy_metrics")
        def execute(self, data, threshold=0.5, **kwargs):
            return threshold, kwargs, get_function_config()

    use_document({"scan_accuracy_metrics": {"threshold": 0.9, "extras": {"z": 1}},
                  "execute": {"threshold": 0.1}})
    threshold, kwargs, record = Scan().execute([1])
    assert threshold == 0.9 and kwargs == {}  # no section extras for sections
    assert record == {"scan_accuracy_metrics": {"data": [1], "threshold": 0.9}}
    assert Scan.execute.__name__ == "execute"
    inner = use_config_section_for_missing_args("s")
    assert inner.__name__ == "inner" and inner.__doc__ is None
    assert str(inspect.signature(inner)) == "(fn: ~FuncT) -> ~FuncT"


def test_section_name_is_any_key_as_given():
    @use_config_section_for_missing_args(7)
    def run(a, b=None):
        return get_function_config()

    config._current_config.append({7: {"b": "from section"}})
    assert run(1) == {7: {"a": 1, "b": "from section"}}
    assert config._current_scan_names == []


def test_works_under_classmethod(use_document):
    class Builder:
        @classmethod
        @use_config_section_for_missing_args("dataset")
        def dataset(cls, features, label=None):
            return cls, label

    use_document({"dataset": {"label": "y"}})
    assert Builder.dataset("f") == (Builder, "y")
    assert config._current_overriden_config["dataset"] == {"features": "f", "label": "y"}


def test_decorating_a_callable_without_signature_fails():
    with pytest.raises((ValueError, TypeError)):
        use_config_for_missing_args(type)


# -- record builder --------------------------------------------------------------------------


def sample(self, a, b=None, c=3, *args, **kwargs):
    pass


SIG = inspect.signature(sample)
NAMES = SIG.parameters.keys()


@pytest.mark.parametrize(
    "args, default_params, expected",
    [
        ({"self": 1, "a": 1}, None, {"a": 1, "b": None, "c": 3}),
        ({"self": 1, "a": 1}, {"c": 4}, {"a": 1, "c": 3}),
        ({"a": 1, "b": None}, {"b": None}, {"a": 1, "b": None, "c": 3}),
        ({"a": object(), "cls": 1}, None, {"b": None, "c": 3}),
        ({"a": 10**400}, None, {"a": 10**400, "b": None, "c": 3}),
        ({"a": float("inf"), "x": 1, "y": {1}}, None,
         {"a": float("inf"), "b": None, "c": 3, "extras": {"x": 1, "y": {1}}}),
        ({"a": {1, 2}, "extras": 1, "x": 2}, None, {"extras": 1, "x": 2, "b": None, "c": 3}),
    ],
    ids=["defaults", "null-not-in-section", "null-in-section", "unencodable", "big-int",
         "extras", "extras-key-present"],
)
def test_build_actual_config(args, default_params, expected):
    record = _build_actual_config(function_sig=SIG, arg_names=NAMES, current_wrapped_args=args,
                                  default_params=default_params)
    assert record == expected
    assert list(record) == list(expected)
    assert record is not args



def test_decorators_work_on_native_functions_and_methods(use_document):
    samples = pytest.importorskip("tamrix_helmsy._toolkit_samples")
    square = use_config_for_missing_args(samples.square.__wrapped__)
    scale = use_config_section_for_missing_args("scaling")(samples.Square.scale)

    class Scaled(samples.Square):
        pass

    Scaled.scale = scale
    use_document({"square": {"x": 4}, "scaling": {"factor": 3}})
    assert square() == 16
    shape = Scaled(2)
    assert shape.scale() is None and shape.side == 6
    assert config._current_overriden_config["scaling"] == {"factor": 3}
    assert str(inspect.signature(scale)) == "(self, factor: float)"


def test_recording_arguments_never_copies_dataclass_values():
    import dataclasses

    from tamrix_helmsy.core.config import get_function_config, use_config_for_missing_args

    class Uncopyable:
        def __deepcopy__(self, memo):
            raise AssertionError("argument values must not be copied")

    @dataclasses.dataclass
    class Holder:
        name: str
        payload: object

    @use_config_for_missing_args
    def configured(plain, heavy):
        return get_function_config()["configured"]

    record = configured(Holder("a", [1, {"b": 2}]), Holder("h", Uncopyable()))
    assert record == {"plain": Holder("a", [1, {"b": 2}])}
