import collections
import types

import pandas as pd
import pytest

from tamrix_helmsy.core.metrics.utils import _verify_kwargs_type, _verify_type, with_handler


class Frame:
    pass


class SubFrame(Frame):
    pass


class Lookup:
    """A family's handler lookup that records its calls."""

    def __init__(self):
        self.handlers = {}
        self.calls = []

    def __call__(self, name, atype):
        self.calls.append((name, atype))
        return self.handlers.get((name, atype))


def metric(*args, **kwargs):
    """Own body."""
    return ("own", args, kwargs)


@pytest.fixture
def lookup():
    return Lookup()


def test_wrapper_keeps_the_metric_identity(lookup):
    wrapped = with_handler(lookup)(metric)
    assert wrapped.__name__ == "metric" and wrapped.__doc__ == "Own body."
    assert wrapped.__wrapped__ is metric and wrapped is not metric


@pytest.mark.parametrize("args, kwargs, decides", [
    ((), {"data": None, "pred": SubFrame()}, SubFrame),
    ((Frame(),), {"pred": SubFrame()}, SubFrame),
    ((SubFrame(),), {"data": None}, SubFrame),
    ((), {"data": Frame(), "pred": SubFrame()}, Frame),
], ids=["none-counts-as-absent", "keyword-beats-positional", "positional-fallback",
        "first-name-wins"])
def test_dispatch_type(lookup, args, kwargs, decides):
    with_handler(lookup)(metric)(*args, **kwargs)
    assert lookup.calls == [("metric", decides)]


def test_no_deciding_argument(lookup):
    wrapped = with_handler(lookup)(metric)
    with pytest.raises(ValueError) as info:
        wrapped(data=None, label=[1])
    assert str(info.value) == (
        "None of the specified argument names ('data', 'pred') were found in kwargs.")
    assert lookup.calls == []
    with pytest.raises(ValueError, match=r"\['dataset'\] were found"):
        with_handler(lookup, arg_names=["dataset"])(metric)()


def test_handler_found_at_call_time_gets_all_arguments(lookup):
    wrapped = with_handler(lookup, metric_name="", enforce_type=pd.DataFrame)(metric)
    frame = Frame()
    lookup.handlers[("metric", Frame)] = lambda *a, **k: ("handler", a, k)
    # Registered after decoration, not an instance of the enforced type: still used.
    assert wrapped(1, data=frame, x=2) == ("handler", (1,), {"data": frame, "x": 2})
    # A subclass of the registered type finds no handler, so the type check applies.
    with pytest.raises(TypeError, match="^First positional argument"):
        wrapped(SubFrame())
    lookup.calls.clear()
    with_handler(lookup, metric_name="other")(metric)(data=frame)
    assert lookup.calls == [("other", Frame)]


def test_enforced_type(lookup):
    class SubDataFrame(pd.DataFrame):
        pass

    wrapped = with_handler(lookup, enforce_type=pd.DataFrame)(metric)
    sub = SubDataFrame({"a": [1]})
    assert wrapped(data=sub)[0] == "own"
    with pytest.raises(TypeError) as info:
        wrapped(pred=[1, 2])
    assert str(info.value) == (
        "Argument pred must be of type <class 'pandas.core.frame.DataFrame'>.")
    with pytest.raises(TypeError) as info:
        wrapped([1, 2], data=None)
    assert str(info.value) == (
        "First positional argument must be of type <class 'pandas.core.frame.DataFrame'>.")
    # Without an enforced type the own body runs for anything.
    assert with_handler(lookup)(metric)(data=3)[0] == "own"


@pytest.mark.parametrize("mapping", [dict, types.MappingProxyType, collections.UserDict],
                         ids=["dict", "mappingproxy", "userdict"])
def test_verify_helpers(mapping):
    assert _verify_type(True, int) is None
    assert _verify_kwargs_type("x", mapping({"x": 1}), int) is None
    with pytest.raises(TypeError, match="^Argument x must be of type <class 'int'>.$"):
        _verify_kwargs_type("x", mapping({}), int)
