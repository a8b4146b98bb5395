import math

import numpy as np
import pytest

from tamrix_helmsy.core.algorithms.segment_types import SegmentSummary
from tamrix_helmsy.core.issues import IssueAggregate
from tamrix_helmsy.core.pipelines.pipeline import Pipeline
from tamrix_helmsy.core.pipelines.pipeline_steps.utils import update_segments


def accuracy(*args):
    return 0.0


def summary(rule, score, rows=2, parent=""):
    mask = np.zeros(5, dtype=bool)
    mask[:rows] = True
    return SegmentSummary(business_rule_or_mask=mask, score=score, number_of_samples=rows,
                          total_number_of_samples=5, raw_business_rule=rule + " raw",
                          parent_business_rule=parent)


@pytest.fixture
def search():
    """Three labels with their rules and summaries; the second one is critical."""
    rules = {1: "`a` == 1", 2: "`a` != 1", 3: "`b` <= 2.0"}
    summaries = {rule: summary(rule, 0.1 * label, rows=label) for label, rule in rules.items()}
    critical = {rules[2]: summaries[rules[2]]}
    return rules, summaries, critical


def run(search, pipeline, **kwargs):
    rules, summaries, critical = search
    arguments = dict(segment_masks=dict.fromkeys(rules), segment_business_rules=rules,
                     all_segments=summaries, critical_segments=critical, pipeline=pipeline,
                     issue_name="accuracy_RCA_lower", athreshold_interval=(0.2, 1.0))
    arguments.update(kwargs)
    update_segments(**arguments)


def test_segments_issues_and_counts(search):
    p = Pipeline("p")
    aggregate = IssueAggregate(name="accuracy_RCA_lower", threshold=(0.2, 1.0))
    run(search, p, metric=accuracy, feature="a", issue_aggregate=aggregate)
    first = p.segments[0]
    assert [s.name for s in p.segments] == [1, 2, 3]
    assert (first.business_rule, first.raw_business_rule, first.parent_segment_business_rule,
            first.number_of_samples, first.total_number_of_samples, first.tags,
            first.is_global) == ("`a` == 1", "`a` == 1 raw", "", 1, 5, {"accuracy"}, False)
    assert first.mask is search[1]["`a` == 1"].business_rule_or_mask
    (issue,) = p.issues
    assert (issue.name, issue.segment, issue.threshold, issue.metric, issue.feature) == (
        "accuracy_RCA_lower", 2, (0.2, 1.0), accuracy, "a")
    assert issue.metric_value == 0.2 and math.isnan(issue.measure_value)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 1)
    assert aggregate.features == {"a"} and aggregate.segments == {2}


def test_an_aggregate_of_another_name_counts_only_the_tested(search):
    aggregate = IssueAggregate(name="other", threshold=(0.2, 1.0))
    run(search, Pipeline("p"), issue_aggregate=aggregate)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (2, 0)


def test_equal_rules_merge_into_the_first_label():
    rule = "`a` == 1"
    p = Pipeline("p")
    update_segments({1: None, 2: None}, {1: rule, 2: rule}, {rule: summary(rule, 0.5)},
                    {rule: None}, p, "m", (0.0, 1.0), measure=accuracy)
    assert [s.name for s in p.segments] == [1]
    assert [i.segment for i in p.issues] == [1, 1]
    assert p.issues[0].measure_value == 0.5 and math.isnan(p.issues[0].metric_value)


def test_without_metric_or_measure_segments_are_untagged_and_values_nan(search):
    p = Pipeline("p")
    run(search, p)
    assert all(s.tags == set() for s in p.segments)
    assert math.isnan(p.issues[0].metric_value) and p.issues[0].feature is None


def test_the_storage_limit_drops_issues_but_the_aggregate_counts_them(search):
    p = Pipeline("p", issue_storage_limit=0)
    aggregate = IssueAggregate(name="accuracy_RCA_lower", threshold=(0.2, 1.0))
    run(search, p, issue_aggregate=aggregate)
    assert len(p.segments) == 3 and p.issues == [] and aggregate.issues_found == 1


def test_nothing_to_record_leaves_everything_alone(search):
    p = Pipeline("p")
    aggregate = IssueAggregate(name="accuracy_RCA_lower", threshold=(0.2, 1.0))
    run(search, p, segment_masks={}, issue_aggregate=aggregate)
    assert p.segments == [] and aggregate.total_issues_tested == 0


@pytest.mark.parametrize("kwargs, error", [
    (dict(issue_name=""), "The issue must have an non-empty name."),
    (dict(athreshold_interval=()), "The issue must have a threshold."),
    (dict(athreshold_interval=(0.9, 0.1)), "The lower threshold cannot be greater than the upper"),
], ids=["empty-name", "no-threshold", "reversed"])
def test_issue_checks_fail_after_the_segment_is_added(search, kwargs, error):
    p = Pipeline("p")
    with pytest.raises(ValueError, match=error):
        run(search, p, **kwargs)
    assert [s.name for s in p.segments] == [1, 2]


def test_a_metric_without_name_fails_before_anything_is_recorded(search):
    p = Pipeline("p")
    with pytest.raises(AttributeError):
        run(search, p, metric=object())
    assert p.segments == []
