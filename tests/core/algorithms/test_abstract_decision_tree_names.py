"""Value texts, condition strings and their simplification, and a whole search recorded on a
pipeline."""

import operator

import numpy as np
import pandas as pd
import pytest
from tree_samples import Accuracy

from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode, split_not_equal
from tamrix_helmsy.core.issues import IssueAggregate
from tamrix_helmsy.core.pipelines.pipeline import Pipeline
from tamrix_helmsy.core.pipelines.pipeline_steps.utils import update_segments


class Encoder:
    def inverse_transform(self, codes):
        return np.array(["no", 'y"es'])[np.asarray(codes)]


@pytest.fixture
def tree():
    x = pd.DataFrame({"age": [20.0, 35.0, 50.0, 65.0], "city": ["x", "y", "z", "x"],
                      "grade": [1, 2, 3, 1], "flag": [0, 1, 1, 0], "size": [1, 2, 3, 4]})
    y = pd.DataFrame({"label": [0, 1, 0, 1], "prediction": [0, 1, 1, 1]})
    return Accuracy(x, y, categorical=["city", "grade", "flag"], continuous=["age", "size"],
                    encoders={"flag": Encoder()})


@pytest.mark.parametrize("feature, value, text", [
    ("age", 3.5, "3.5"),
    ("city", "abc", '"abc"'),
    ("city", 'say "hi" \\ bye', '"say \\"hi\\" \\\\ bye"'),
    ("flag", 1, '"y\\"es"'),
    ("flag", 0.9, '"no"'),
    ("grade", 2, "2"),
], ids=["number", "text", "escaped", "decoded-escaped", "decoded-truncated", "numeric-category"])
def test_value_texts(tree, feature, value, text):
    assert tree.get_real_name(feature, value) == text


@pytest.mark.parametrize("raw, simplified", [
    ("", ""),
    ("`age` <= 3", "`age` <= 3.0"),
    ("`age` <= 50 and `age` <= 40 and `age` > 1e-05 and `age` > -2", "1e-05 < `age` <= 40.0"),
    ("`age` > 20 and `city` != \"x\" and `age` <= 50 and `age` > 30 and `city` != \"y\"",
     '30.0 < `age` <= 50.0 and not `city` in ["x", "y"]'),
    ('`city` != "y" and `city` == "x"', '`city`  == "x"'),
    ("`grade` != 1 and `grade` != 2", "`grade` == 3"),
    ("`grade` != 1", "`grade` != 1"),
    ("`grade` != 1 and `grade` != 2 and `grade` != 3", "`grade` in []"),
    ("`grade` != 9 and `grade` != 10 and `grade` != 11", "not `grade` in [10, 11, 9]"),
    ("`other` == 1 and `size` > 2", "`size` > 2.0"),
    ('`city` != "a and b" and `size` <= 1e16', '`city` != "a and b" and `size` <= 1e+16'),
], ids=["root", "bound", "tightest", "worked-example", "equality-wins", "one-remaining",
        "complement-not-smaller", "nothing-remaining", "text-order", "unknown-feature",
        "joiner-inside-quotes"])
def test_simplification(tree, raw, simplified):
    assert tree.simplify_segment_name(raw) == simplified
    assert tree.simplify_segment_name(raw, quote_cat=True) == simplified


def test_a_feature_of_both_kinds_gets_both_clauses(tree):
    tree.continuous = ["grade"]
    assert tree.simplify_segment_name("`grade` != 1 and `grade` <= 2") == (
        "`grade` != 1 and `grade` <= 2.0")
    assert tree.simplify_segment_name("`grade` != 1 and `grade` == 1") == "`grade`  == 1"


@pytest.mark.parametrize("raw, error", [
    ('`age` <= "3"', ValueError),
    ("`age`", IndexError),
    ("`city` !=", IndexError),
], ids=["quoted-number", "no-operator", "no-value"])
def test_malformed_names_fail(tree, raw, error):
    with pytest.raises(error):
        tree.simplify_segment_name(raw)


def test_names_and_values_from_the_data_cannot_end_their_literals():
    """A category holding a quote, a backslash and the word and, a feature name holding a
    backtick: the raw condition escapes them, and simplification keeps each clause whole."""
    x = pd.DataFrame({"we`ird and": ['a" and `b', "c\\", 'a" and `b', "c\\"],
                      "v": [1.0, 2.0, 3.0, 4.0]})
    y = pd.DataFrame({"label": [0, 1, 0, 1], "prediction": [0, 1, 1, 1]})
    tree = Accuracy(x, y, categorical=["we`ird and"], continuous=["v"])
    parent = TreeNode(np.ones(4, dtype=bool))
    for splitfunc in (split_not_equal, operator.ne):  # the kernel's road and the interpreter's
        child = tree.create_split_node(anode=parent, splitfunc=splitfunc, split_value='a" and `b',
                                       split_symbol="!=", column_name="we`ird and")
        assert child.segment_name == '`we\\`ird and` != "a\\" and `b"'
        assert child.x_int_mask == [1, 3]
    grandchild = tree.create_split_node(anode=child, splitfunc=operator.le, split_value=3.0,
                                        split_symbol="<=", column_name="v")
    assert tree.simplify_segment_name(grandchild.segment_name) == (
        '`v` <= 3.0 and `we\\`ird and` != "a\\" and `b"')


def test_a_column_with_missing_values_keeps_its_exclusions(tree):
    x = pd.DataFrame({"grade": [1.0, 2.0, np.nan, 1.0]})
    y = pd.DataFrame({"label": [0, 1, 0, 1], "prediction": [0, 1, 1, 1]})
    with_missing = Accuracy(x, y, categorical=["grade"], continuous=[])
    assert with_missing.simplify_segment_name("`grade` != 1.0") == "`grade` != 1.0"
    assert with_missing.simplify_segment_name("`grade` != 1.0 and `grade` != 2.0") == (
        "not `grade` in [1.0, 2.0]")


# A whole search, recorded on a pipeline -------------------------------------------------------


def test_a_python_tree_finds_and_names_segments_on_a_mixed_frame(mixed):
    x, y = mixed
    tree = Accuracy(x, y, categorical=["colour", "grade"], continuous=["size"], threshold=0.6,
                    maximize=False, min_samples=10)
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`colour`  == "red"']
    red = segments['`colour`  == "red"']
    assert red.score == 0.0 and red.raw_business_rule == '`colour` == "red"'
    assert red.parent_business_rule == "" and red.number_of_samples == (x["colour"] == "red").sum()
    assert red.total_number_of_samples == len(x)
    everything = tree.get_all_segments()
    assert list(everything)[0] == "all" and '`colour`  == "red"' in everything
    # Rows with a missing colour went to the "!=" side.
    other = tree.nodes[2]
    assert other.segment_name == '`colour` != "red"'
    assert other.number_of_samples == len(x) - red.number_of_samples

    pipeline = Pipeline("rca")
    labels = {k: rule for k, rule in enumerate(everything)}
    aggregate = IssueAggregate(name="accuracy_RCA_lower", threshold=(0.6, 1.0))
    update_segments(segment_masks=labels, segment_business_rules=labels,
                    all_segments=everything, critical_segments=segments, pipeline=pipeline,
                    issue_name="accuracy_RCA_lower", athreshold_interval=(0.6, 1.0),
                    feature="colour", issue_aggregate=aggregate)
    assert len(pipeline.segments) == len(everything)
    assert [i.segment for i in pipeline.issues] == [list(everything).index('`colour`  == "red"')]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (len(everything), 1)
    stored = pipeline.segments[0]
    assert stored.number_of_samples == len(x) and stored.total_number_of_samples == len(x)
