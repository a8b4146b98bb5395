import dataclasses
import math

import numpy as np
import pytest

from tamrix_helmsy.core.issues.issues import (
    DEFAULT_ISSUE_LIMIT,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

NAME_ERROR = "The issue must have an non-empty name."
THRESHOLD_ERROR = "The issue must have a threshold."
ORDER_ERROR = "The lower threshold cannot be greater than the upper threshold."

ISSUE_FIELDS = [
    "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
    "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes",
]


def metric(*args):
    return 0.5


# Issue ------------------------------------------------------------------------------------


def test_issue_fields_and_defaults():
    assert [f.name for f in dataclasses.fields(Issue)] == ISSUE_FIELDS
    issue = Issue("acc", "age", "all", threshold=(0.0, 1.0))
    assert issue.measure_value is issue.metric_value is math.nan
    assert all(getattr(issue, f) is None for f in ISSUE_FIELDS if f not in {"name", "feature", "segment", "threshold", "measure_value", "metric_value"})
    assert DEFAULT_ISSUE_LIMIT == 10000


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("acc", None, THRESHOLD_ERROR),
        ("", None, NAME_ERROR),
        (None, (0.0, 1.0), NAME_ERROR),
        ("acc", (), THRESHOLD_ERROR),
        ("acc", (0.9, 0.1), ORDER_ERROR),
        ("acc", (0.5, 0.0), ORDER_ERROR),
    ],
    ids=["no-threshold", "empty-name-first", "none-name", "empty-threshold", "reversed", "reversed-zero"],
)
def test_issue_validation(name, threshold, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Issue(name, "f", "all", threshold=threshold)


@pytest.mark.parametrize(
    "threshold",
    [(0.0, 1.0), (0.5, 0.5), (0, 1), (None, 0.9), (0.9, None), (math.nan, 0.0), [0.1, 0.2]],
    ids=["unit", "equal", "ints", "no-lower", "no-upper", "nan", "list-kept"],
)
def test_issue_accepted_thresholds_are_kept_unchanged(threshold):
    assert Issue("acc", "f", "all", threshold=threshold).threshold is threshold


def test_issue_unorderable_bounds_raise_type_error():
    with pytest.raises(TypeError):
        Issue("acc", "f", "all", threshold=("a", 1))


def test_issue_is_frozen_equal_and_hashable_by_all_fields():
    a = Issue("acc", "f", "all", threshold=(0.0, 1.0))
    b = Issue("acc", "f", "all", threshold=(0.0, 1.0))
    assert a == b and hash(a) == hash(b)
    assert a != Issue("acc", "f", "other", threshold=(0.0, 1.0))
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "x"
    causes = Issue("acc", "f", "all", threshold=(0.0, 1.0), potential_causes={"x": 1.0})
    with pytest.raises(TypeError, match="unhashable"):
        hash(causes)
    assert repr(a).startswith("Issue(name='acc', feature='f', segment='all', measure=None, measure_value=nan")


# IssueBuilder -----------------------------------------------------------------------------


def test_builder_minimal_issue_gets_the_default_threshold():
    issue = IssueBuilder().add_issue_name("acc").add_feature_name("f").add_segment("all").build()
    assert issue == Issue("acc", "f", "all", threshold=(0.0, 1.0))
    assert issue.metric_value is math.nan


@pytest.mark.parametrize(
    "calls, expected",
    [
        ([("add_upper_threshold", 0.9)], (0.0, 0.9)),
        ([("add_upper_threshold", 0.9), ("add_lower_threshold", 0.2)], (0.2, 0.9)),
        ([("add_lower_threshold", 0.3)], (0.3, 1.0)),
        ([("add_threshold", [0.1, 0.5])], [0.1, 0.5]),
        ([("add_threshold", [0.1, 0.5]), ("add_upper_threshold", 0.7)], (0.1, 0.7)),
    ],
    ids=["upper", "upper-then-lower", "lower", "list-kept", "list-becomes-pair"],
)
def test_builder_thresholds(calls, expected):
    builder = IssueBuilder()
    for method, value in calls:
        assert getattr(builder, method)(value) is builder
    assert builder.threshold == expected and type(builder.threshold) is type(expected)


@pytest.mark.parametrize(
    "threshold, method, error",
    [(None, "add_upper_threshold", TypeError), ((), "add_upper_threshold", IndexError), ((1.0,), "add_lower_threshold", IndexError)],
    ids=["none", "empty-upper", "short-lower"],
)
def test_builder_bound_setters_on_unusable_threshold(threshold, method, error):
    builder = IssueBuilder().add_threshold(threshold)
    with pytest.raises(error):
        getattr(builder, method)(0.5)
    assert builder.threshold == threshold


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda b: b, NAME_ERROR),
        (lambda b: b.add_issue_name("acc").add_lower_threshold(2.0), ORDER_ERROR),
        (lambda b: b.add_issue_name("acc").add_threshold(None), THRESHOLD_ERROR),
    ],
    ids=["after-reset", "lower-above-default-upper", "no-threshold"],
)
def test_builder_build_errors_leave_the_builder_as_it_was(setup, message):
    builder = setup(IssueBuilder())
    before = dict(vars(builder))
    with pytest.raises(ValueError, match=f"^{message}$"):
        builder.build()
    assert vars(builder) == before


def test_builder_pairs_reuse_and_reset():
    def measure(a, b):
        return 0.0

    builder = IssueBuilder().add_issue_name("n").add_feature_name("f").add_segment("s")
    builder.add_measure(measure, 0.3)
    assert (builder.measure, builder.measure_value, builder.metric) == (measure, 0.3, None)
    builder.add_metric(metric, 0.7)
    assert (builder.metric, builder.metric_value, builder.measure_value) == (metric, 0.7, 0.3)
    first, second = builder.build(), builder.build()
    assert first == second and first is not second
    builder.add_value("changed")
    assert first.value is None
    assert builder.reset() is builder and builder.issue_name is None and builder.threshold == (0.0, 1.0)
    assert list(vars(builder)) == [
        "issue_name", "feature_name", "segment", "measure", "measure_value", "metric", "metric_value",
        "threshold", "value", "record", "error_overview", "impact_analysis", "recommended_actions",
        "potential_causes",
    ]
    assert IssueBuilder().add_feature_name(issue_name="kw").feature_name == "kw"


def test_from_issue_loads_only_the_identifying_fields():
    issue = Issue("acc", "f", "seg", metric=metric, metric_value=0.2, threshold=(0.1, 0.9), value=3, record={"r": 1},
                  error_overview="e", potential_causes={"c": 1.0})
    builder = IssueBuilder.from_issue(issue)
    assert isinstance(builder, IssueBuilder)
    rebuilt = builder.build()
    assert rebuilt == Issue("acc", "f", "seg", metric=metric, metric_value=0.2, threshold=(0.1, 0.9))


# Segment ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mask, is_global, samples, total, volume, share",
    [
        ([], False, 0, 0, 0, 0.0),
        ([True, False, True, True], False, 3, 1000, 3, 0.75),
        ([True, False, True, True], True, 3, 1000, 3, 1.0),
        ([True, False, True, True], True, 7, 1000, 7, 1.0),
        (None, False, 25, 100, 25, 0.25),
        ("a > 1", False, 25, 100, 25, 0.25),
        (None, False, 0, 0, 0, 0.0),
        (None, False, 5, 0, 5, 0.0),
        ([], True, 10, 10, 10, 1.0),
        (np.array([True, False]), False, 1, 5, 1, 0.5),
    ],
    ids=["empty-list", "list-share-of-its-length", "global", "global-uses-count", "none-mask", "text-mask",
         "empty-dataset", "zero-total", "global-empty", "numpy-mask"],
)
def test_segment_volumes(mask, is_global, samples, total, volume, share):
    segment = Segment("s", "rule", mask, set(), is_global, samples, total)
    assert segment.volume == volume
    assert segment.volume_percent_total == share
    assert isinstance(segment.volume_percent_total, float)


def test_segment_record_properties():
    assert [f.name for f in dataclasses.fields(Segment)] == [
        "name", "business_rule", "mask", "tags", "is_global", "number_of_samples", "total_number_of_samples",
        "raw_business_rule", "parent_segment_business_rule",
    ]
    a = Segment("s", "r", None, frozenset({"t"}))
    assert (a.raw_business_rule, a.parent_segment_business_rule, a.is_global) == ("", None, False)
    assert a == Segment("s", "r", None, frozenset({"t"})) and hash(a) == hash(Segment("s", "r", None, frozenset({"t"})))
    with pytest.raises(TypeError, match="unhashable"):
        hash(Segment("s", "r", [True], set()))
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "x"
    with pytest.raises(TypeError):
        Segment("s", "r", ["a", "b"], set()).volume


def test_segment_builder():
    builder = SegmentBuilder()
    built = builder.add_name("all").add_business_rule("all").add_mask([]).build()
    assert (built.number_of_samples, built.volume, built.volume_percent_total) == (0, 0, 0.0)
    assert built.raw_business_rule is None

    builder.reset().add_mask([True, False, True, True])
    assert builder.number_of_samples == 3
    builder.add_number_of_samples(10).add_mask(None)
    assert builder.number_of_samples == 10 and builder.mask is None
    mask = [True]
    builder.add_mask(mask)
    with pytest.raises(TypeError):
        builder.add_mask("xy")
    assert builder.mask is mask and builder.number_of_samples == 1

    builder.add_tag({"a"}).add_tag({"b"}).add_parent_business_rule("p").add_raw_business_rule("raw")
    segment = builder.add_global_tag(True).add_total_number_of_samples(4).build()
    assert segment.tags == {"b"} and segment.mask is mask
    assert (segment.parent_segment_business_rule, segment.raw_business_rule, segment.is_global) == ("p", "raw", True)

    first_tags = builder.tags
    builder.reset()
    assert builder.tags == set() and builder.tags is not first_tags and builder.mask == []


def test_find_segment_parent():
    def seg(raw, parent=None, name="s"):
        return Segment(name, "r", None, frozenset(), raw_business_rule=raw, parent_segment_business_rule=parent)

    first, second = seg("a > 1", name="first"), seg("a > 1", name="second")
    child = seg("b", parent="a > 1")
    assert find_segment_parent(child, [seg("x"), first, second]) is first
    assert find_segment_parent(child, [seg("x")]) is None
    assert find_segment_parent(seg("r", parent=None), [seg(None)]) is None
    assert find_segment_parent(seg("r", parent=None), None) is None
    with pytest.raises(TypeError):
        find_segment_parent(child, None)


# IssueAggregate ---------------------------------------------------------------------------


def issue(name="acc", feature="f", segment="all", metric_fn=metric):
    return Issue(name, feature, segment, metric=metric_fn, threshold=(0.0, 1.0))


def test_aggregate_defaults_are_fresh():
    a, b = IssueAggregate("acc"), IssueAggregate("acc")
    assert (a.metric, a.measure, a.features, a.segments, a.total_issues_tested, a.issues_found, a.threshold) == (
        None, None, set(), set(), 0, 0, (0.0, 1.0))
    assert a.features is not b.features and a.segments is not b.segments


def test_aggregate_counts():
    aggregate = IssueAggregate("acc")
    for _ in range(3):
        aggregate.add_issue_tested()
    aggregate.add_issue_found(issue())
    aggregate.add_issue_found(issue())
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (5, 2)
    assert (aggregate.features, aggregate.segments, aggregate.metric) == ({"f"}, {"all"}, metric)
    aggregate.add_issue_found(issue(metric_fn=None, feature=None, segment=None))
    assert aggregate.metric is None and aggregate.features == {"f"}

    before = dataclasses.replace(aggregate, features=set(aggregate.features), segments=set(aggregate.segments))
    aggregate.add_issue_found(issue(name="other", feature="g"))
    assert aggregate == before


def test_aggregate_hash_by_name_and_equality_by_fields():
    a, b = IssueAggregate("acc"), IssueAggregate("acc")
    assert a == b and hash(a) == hash(b) == hash("acc")
    b.add_issue_tested()
    assert a != b and hash(a) == hash(b)
    assert len({a, IssueAggregate("other")}) == 2


@pytest.mark.parametrize(
    "mask",
    [np.array([True, False, True]), np.array([], dtype=bool), np.array([1, 0, 1]), np.array([[True, False]])],
    ids=["bool", "empty-bool", "int", "two-dimensional"],
)
def test_numpy_masks_count_like_the_builtin_sum(mask):
    expected = sum(mask)
    counted = SegmentBuilder().add_mask(mask).number_of_samples
    assert type(counted) is type(expected)
    assert np.all(counted == expected)
