import dataclasses
import json
import re
import typing

import pytest

import tamrix_helmsy.core.config as config
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.config import (
    DataclassEnhancedJSONEncoder,
    PipelineDetails,
    _build_actual_config,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    tamrix_config,
    tamrix_pipeline_details,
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
def write_json(tmp_path):
    counter = iter(range(1000))

    def write(document, raw=None, encoding="utf-8"):
        path = tmp_path / f"config{next(counter)}.json"
        path.write_bytes(raw if raw is not None else json.dumps(document).encode(encoding))
        return path

    return write


# -- module surface -------------------------------------------------------------------------


def test_module_surface():
    assert not hasattr(config, "__all__")
    for name in ["contextlib", "dataclasses", "json", "uuid", "dataclass", "wraps", "Signature",
                 "signature", "Path", "Any", "Callable", "Dict", "Generator", "List", "Optional",
                 "TypeVar", "Union", "BiasParams"]:
        assert hasattr(config, name), name
    assert config.INSTANCE_MAPPINGS == {"bias_params": BiasParams}
    assert config.FuncT.__name__ == "FuncT"
    assert config.FuncT.__bound__ == typing.Callable[..., typing.Any]
    assert config.__annotations__ == {"_current_pipeline_and_run_ids": typing.List[PipelineDetails]}


@pytest.mark.parametrize(
    "fn",
    [load_config, get_config, get_function_config, get_pipeline_details, clear_config,
     tamrix_config, tamrix_pipeline_details, use_config_for_missing_args,
     use_config_section_for_missing_args, _build_actual_config],
    ids=lambda v: getattr(v, "__name__", "")[:30],
)
def test_functions_report_their_module(fn):
    assert fn.__module__ == "tamrix_helmsy.core.config"


# -- configuration stack --------------------------------------------------------------------


def test_fresh_state_is_empty():
    assert get_config() is None and get_function_config() is None and get_pipeline_details() is None
    clear_config()


def test_load_config_returns_the_pushed_object(write_json):
    path = write_json({"a": {"x": 1}})
    document = load_config(path)
    assert document == {"a": {"x": 1}} and get_config() is document
    assert load_config(str(write_json([1, 2]))) == [1, 2]  # not validated
    assert get_config() == [1, 2]


@pytest.mark.parametrize(
    "raw",
    [
        b'\xef\xbb\xbf{"k": 1}',
        '{"k": 1}'.encode("utf-16"),
        '{"k": 1}'.encode("utf-32"),
    ],
    ids=["utf8-bom", "utf16", "utf32"],
)
def test_encodings_are_detected(write_json, raw):
    assert load_config(write_json(None, raw=raw)) == {"k": 1}


def test_nan_and_infinity_are_accepted(write_json):
    document = load_config(write_json(None, raw=b'{"a": NaN, "b": -Infinity}'))
    assert document["a"] != document["a"] and document["b"] == float("-inf")


def test_tamrix_config_block_pushes_and_pops(write_json):
    outer, inner = write_json({"outer": 1}), write_json({"inner": 1})
    with tamrix_config(outer) as bound:
        assert bound is None and get_config() == {"outer": 1}
        with tamrix_config(inner):
            assert get_config() == {"inner": 1}  # never merged with the outer one
        assert get_config() == {"outer": 1}
    assert get_config() is None


def test_tamrix_config_exit_pops_whatever_is_last(write_json):
    with tamrix_config(write_json({"block": 1})):
        load_config(write_json({"loaded": 1}))
    assert get_config() == {"block": 1}


def test_tamrix_config_exception_propagates_after_pop(write_json):
    with pytest.raises(KeyError):
        with tamrix_config(write_json({})):
            raise KeyError("inside")
    assert get_config() is None


def test_clear_config_inside_block_makes_exit_raise(write_json):
    with pytest.raises(IndexError):
        with tamrix_config(write_json({})):
            clear_config()


@pytest.mark.parametrize(
    "content, error",
    [(None, FileNotFoundError), (b"{not json", json.JSONDecodeError)],
    ids=["missing-file", "invalid-json"],
)
def test_unreadable_documents_push_nothing(tmp_path, content, error):
    path = tmp_path / "c.json"
    if content is not None:
        path.write_bytes(content)
    load_config  # the call itself does no work:
    manager = tamrix_config(path)
    with pytest.raises(error):
        with manager:
            pytest.fail("body must not run")
    with pytest.raises(error):
        load_config(path)
    assert config._current_config == []


def test_clear_config_leaves_other_state(write_json):
    load_config(write_json({}))
    config._current_scan_names.append("k")
    config._current_overriden_config["k"] = {}
    stack = config._current_config
    with tamrix_pipeline_details("p"):
        clear_config()
        assert config._current_config is stack and stack == []
        assert get_pipeline_details().name == "p"
    assert config._current_scan_names == ["k"] and config._current_overriden_config == {"k": {}}


# -- pipeline details -----------------------------------------------------------------------


def test_pipeline_details_blocks():
    with tamrix_pipeline_details("p") as first:
        with tamrix_pipeline_details("p") as second:
            assert get_pipeline_details() is second
        assert get_pipeline_details() is first
    assert get_pipeline_details() is None
    pattern = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")
    assert pattern.match(first.run_id) and pattern.match(second.run_id)
    assert first.run_id != second.run_id
    with tamrix_pipeline_details("q", "") as given:
        assert given.run_id == ""


def test_pipeline_details_pop_on_error():
    with pytest.raises(RuntimeError):
        with tamrix_pipeline_details("p"):
            raise RuntimeError
    assert get_pipeline_details() is None


def test_pipeline_details_record():
    a, b = PipelineDetails("n", "r"), PipelineDetails(name="n", run_id="r")
    assert a == b and hash(a) == hash(b)
    assert [f.name for f in dataclasses.fields(PipelineDetails)] == ["name", "run_id"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "x"


def test_json_encoder():
    @dataclasses.dataclass
    class Outer:
        params: BiasParams

    text = json.dumps(Outer(BiasParams(**BIAS)), cls=DataclassEnhancedJSONEncoder)
    assert json.loads(text) == {"params": BIAS}
    with pytest.raises(TypeError):
        json.dumps({1}, cls=DataclassEnhancedJSONEncoder)
    with pytest.raises(TypeError):
        json.dumps(BiasParams, cls=DataclassEnhancedJSONEncoder)  # a class, not an instance
