
import numpy as np
import pytest

import tamrix_helmsy.core.calculation_handlers as ch


@pytest.fixture(autouse=True)
def clean_tables():
    histogram = dict(ch.HISTOGRAM_CALCULATION_HANDLERS)
    generic = {name: dict(table) for name, table in ch.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    ch.HISTOGRAM_CALCULATION_HANDLERS.clear()
    ch.HISTOGRAM_CALCULATION_HANDLERS.update(histogram)
    ch.GENERIC_CALCULATION_HANDLERS.clear()
    ch.GENERIC_CALCULATION_HANDLERS.update(generic)


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_module_surface():
    assert type(ch.HISTOGRAM_CALCULATION_HANDLERS) is dict
    assert ch.GENERIC_CALCULATION_HANDLERS.default_factory is dict
    assert ch.np is np


def test_histogram_lookup_is_by_exact_type_and_later_registration_wins():
    first, second = (lambda e, n, **kw: "first"), (lambda e, n, **kw: "second")
    assert ch.get_histogram_calculator(Frame) is ch.default_histogram_handler
    assert ch.register_histogram_handler(Frame, first) is None
    ch.register_histogram_handler(Frame, second)
    assert ch.get_histogram_calculator(Frame) is second
    assert ch.get_histogram_calculator(SubFrame) is ch.default_histogram_handler
    assert ch.get_histogram_calculator(Frame()) is ch.default_histogram_handler


def test_generic_lookup_by_name_then_exact_type():
    assert ch.get_calculation_handler("never_registered", Frame) is None
    assert ch.GENERIC_CALCULATION_HANDLERS["never_registered"] == {}

    # A name no scan looks up (a lookup leaves an empty entry behind).
    decorator = ch.proxy_calculation_for_type("never_applied", Frame)
    assert decorator.__qualname__ == "proxy_calculation_for_type.<locals>.wrapped_register"
    assert "never_applied" not in ch.GENERIC_CALCULATION_HANDLERS  # nothing until applied

    @ch.proxy_calculation_for_type("ks_2samp", SubFrame)
    @ch.proxy_calculation_for_type("ks_2samp", Frame)
    def ks(a, b):
        return 0.1, 0.9

    assert ks(1, 2) == (0.1, 0.9)  # the name stays bound to the function itself
    assert ch.get_calculation_handler("ks_2samp", Frame) is ks
    assert ch.get_calculation_handler("ks_2samp", SubFrame) is ks
    assert ch.get_calculation_handler("ks_2samp", int) is None

    def other(a, b):
        return None

    ch.proxy_calculation_for_type("ks_2samp", Frame)(other)
    assert ch.get_calculation_handler("ks_2samp", Frame) is other


def test_unhashable_types_fail_everywhere():
    for call in (lambda: ch.register_histogram_handler([], print),
                 lambda: ch.get_histogram_calculator([]),
                 lambda: ch.get_calculation_handler("x", []),
                 lambda: ch.proxy_calculation_for_type("x", [])(print)):
        with pytest.raises(TypeError):
            call()


def test_scale_range_rescales_the_same_array_in_place():
    values = np.array([2.0, 4.0, 6.0])
    assert ch.scale_range(values, 0, 1) is values
    assert values.tolist() == [0.0, 0.5, 1.0]


def test_categorical_shares_follow_first_appearance():
    expected, new = ch.default_histogram_handler(
        np.array(["a", "a", "b"]), np.array(["b", "c"]), is_categorical=True)
    assert expected == pytest.approx([2 / 3, 1 / 3, 0.0]) and type(expected) is list
    assert new == [0.0, 0.5, 0.5]


def test_categorical_nan_forms_its_own_empty_bucket():
    expected, new = ch.default_histogram_handler(
        np.array([1.0, np.nan]), np.array([1.0]), is_categorical=True)
    # Buckets 1.0 and NaN: the NaN matches no counted value, not even itself.
    assert expected == [0.5, 0.0]
    assert new == [1.0, 0.0]


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_all_equal_values_fall_in_the_last_bucket(bucket_type):
    expected, new = ch.default_histogram_handler(np.full(3, 2.0), np.full(4, 2.0),
                                                 bucket_type=bucket_type)
    assert expected.tolist() == [0.0] * 9 + [1.0]
    assert new.tolist() == [0.0] * 9 + [1.0]


@pytest.mark.parametrize("n, bins", [(30, 10), (723, 10), (724, 11), (1448, 12), (10000, 14)],
                         ids=lambda v: str(v))
def test_automatic_bin_count(n, bins):
    expected, new = ch.default_histogram_handler(np.arange(float(n - 1)), np.array([0.5]))
    assert len(expected) == bins == len(new)
    assert expected.sum() == pytest.approx(1.0)


def test_equal_width_and_quantile_edges_match_numpy():
    rng = np.random.default_rng(1)
    a, b = rng.normal(size=200), rng.normal(1, size=100)
    both = np.concatenate([a, b])
    edges = np.linspace(both.min(), both.max(), 6)
    e, n = ch.default_histogram_handler(a, b, number_of_bins=5)
    np.testing.assert_allclose(e, np.histogram(a, edges)[0] / len(a))
    np.testing.assert_allclose(n, np.histogram(b, edges)[0] / len(b))
    q_edges = np.percentile(both, np.arange(0, 6) / 5 * 100)
    e, _ = ch.default_histogram_handler(a, b, number_of_bins=5, bucket_type="quantiles")
    np.testing.assert_allclose(e, np.histogram(a, q_edges)[0] / len(a))


def test_empty_sample_and_given_breakpoints():
    expected, new = ch.default_histogram_handler(np.array([]), np.arange(10.0), number_of_bins=5)
    assert expected == [] and len(new) == 5
    # Given edges win over the bucket type; values outside them count only in the length.
    expected, new = ch.default_histogram_handler(
        np.array([0.5, 1.5, 9.0]), np.array([1.0]), breakpoints=[0, 1, 2],
        bucket_type="quantiles", some_measure_option=True)
    assert expected.tolist() == pytest.approx([1 / 3, 1 / 3])
    assert new.tolist() == [0.0, 1.0]
    with pytest.raises(ValueError):
        ch.default_histogram_handler(np.array([1.0]), np.array([1.0]), breakpoints=[2, 1])
