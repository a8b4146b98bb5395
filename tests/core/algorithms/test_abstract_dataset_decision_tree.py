"""The tree over datasets: construction, nodes, growth, split search, names, listings, DOT."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from dataset_samples import Share, people, simple

from tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree import (BaseDecisionTree,
                                                                           SplitMode,
                                                                           TamrixBaseDecisionTree,
                                                                           TreeNode)
from tamrix_helmsy.core.datasets.abstract_dataset import DatasetSegment


@pytest.fixture(scope="module")
def dataset():
    return simple(people(), train_valid_test_splits=(0.5, 0.5, 0))


class Plain(BaseDecisionTree):
    """The base's hooks as they stand, the abstract ones through super()."""

    def calculate_score(self, anode):
        return super().calculate_score(anode)

    def better_split_score(self, ascore1, ascore2, split1=None, split2=None):
        return super().better_split_score(ascore1, ascore2, split1, split2)

    def score_split_categorical(self, anode, split_value, split_feature):
        return super().score_split_categorical(anode, split_value, split_feature)

    def score_split_continuous(self, anode, split_value, split_feature):
        return super().score_split_continuous(anode, split_value, split_feature)

    def get_real_name(self, afeature, avalue):
        return super().get_real_name(afeature, avalue)

    def is_node_segment_valid(self, anode):
        return super().is_node_segment_valid(anode)

    def exceeds_threshold(self, anode):
        return super().exceeds_threshold(anode)


class Scripted(TamrixBaseDecisionTree):
    """Split scores from a table keyed by (feature, value), counting the sides on the dataset
    with the tree's own conditions; the root scores `root_score`."""

    def __init__(self, x, table=None, root_score=0.1, default=(None, None, None), **kwargs):
        super().__init__(x, **kwargs)
        self.table, self.root_score, self.calls = table or {}, root_score, []
        self.default = default

    def calculate_score(self, anode):
        self.calls.append(anode.x_mask)
        return self.root_score

    def score_split(self, anode, split_value, split_feature, split_symbol):
        left = self.create_split_node(anode, split_value, split_symbol, split_feature)
        rows = (left.number_of_samples, anode.number_of_samples - left.number_of_samples)
        scores = self.table.get((split_feature, split_value), self.default)
        return rows, None, scores[:2], scores[2]


# ---------------------------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("segment, count", [
    (DatasetSegment.ALL, "number_of_samples"),
    (DatasetSegment.VALIDATION, "number_of_validation_samples"),
    (DatasetSegment.TRAINING, "number_of_training_samples"),
    (DatasetSegment.TESTING, "number_of_testing_samples")], ids=lambda v: str(v))
def test_the_sample_count_is_that_of_the_segment(dataset, segment, count):
    assert Share(dataset, dataset_segment=segment).number_of_samples == getattr(dataset, count)


@pytest.mark.parametrize("segment", [2, "validation"])
def test_an_unknown_segment_is_refused(dataset, segment):
    with pytest.raises(ValueError, match=f"^Unknown segment {segment}$"):
        Share(dataset, dataset_segment=segment)


def test_construction_fields(dataset):
    tree = Share(dataset, split_on_features=None, disjoint_mask=True, colour="red")
    assert tree.config == {"disjoint_mask": True, "colour": "red"} and tree.disjoint_mask
    assert tree.split_on_features == dataset.feature_names and tree.cat_sets == {}
    assert tree.num_dtypes == ["age", "income", "flag"]
    assert (tree.y, tree.nodes, tree.min_samples, tree.max_depth) == (None, [], 2, -1)
    assert tree.continuous_split_mode is SplitMode.PERCENTILES and tree.logger.name == "Share"
    assert (tree.threshold, tree.maximize, tree.find_most_granular) == (0.5, True, False)
    assert tree.and_splitter.pattern.startswith(r"\s*and\s*(?=")
    assert not Share(dataset).disjoint_mask and [m.value for m in SplitMode] == [0, 1]


class Encoder:
    def __init__(self, labels):
        self.labels = labels

    def inverse_transform(self, codes):
        return [self.labels[c] for c in codes]


def test_category_sets_decode_only_encoded_features():
    frame = people(200).assign(grade=lambda f: f.age % 3)
    data = simple(frame, cat_col=["city", "grade"])
    tree = Share(data, encoders={"grade": Encoder(["low", "mid", "high"])})
    assert tree.cat_sets == {"grade": {"low", "mid", "high"}, "city": {"Paris", "Rome", "O'Hare"}}
    assert Share(data, encoders={}).cat_sets["grade"] == {0, 1, 2}


def test_the_abstract_classes_cannot_be_made(dataset):
    for cls in (BaseDecisionTree, TamrixBaseDecisionTree):
        with pytest.raises(TypeError, match="abstract"):
            cls(dataset)


def test_the_base_defaults(dataset):
    tree = Plain(dataset, min_samples=5, unknown_option=1)
    leaf = TreeNode(dataset, number_of_samples=5)
    assert tree.is_split_feature("anything") and tree.get_title() == "Abstract Decision Tree"
    assert tree.stop_split(leaf) and not tree.stop_split(TreeNode(dataset, number_of_samples=6))
    assert tree.better_split_score(2, 1) and not tree.better_split_score(1, 1)
    assert tree.get_real_name("age", 3) == "3" and tree.exceeds_threshold(leaf)
    assert tree.is_node_segment_valid(leaf) and tree.simplify_segment_name("`a` > 1") == "`a` > 1"
    assert tree.calculate_score(leaf) is None


def test_a_node_counts_its_rows(dataset):
    node = TreeNode(dataset, "`age` <= 40", dataset_segment=DatasetSegment.VALIDATION)
    assert node.number_of_samples == dataset.filter_count("`age` <= 40", DatasetSegment.VALIDATION)
    assert TreeNode(dataset, "`age` <= 40", number_of_samples=7).number_of_samples == 7
    assert (node.parent_index, node.child_indices, node.score, node.y_mask) == (-1, [], None, None)
    assert node.isleaf() and node.depth == 0 and node.segment_name == ""


# ---------------------------------------------------------------------------------------------
# Stop rules, threshold and score comparison

@pytest.mark.parametrize("score, settings, stops", [
    (None, {}, True), (0.3, {"stop_max_threshold": 0.3}, True),
    (0.3, {"stop_min_threshold": 0.3}, True), (math.inf, {}, True), (math.nan, {}, True),
    (0.7, {}, True), (0.7, {"find_most_granular": True}, False), (0.5, {}, False),
    (0.3, {"maximize": False}, True), (0.7, {"maximize": False}, False),
    (0.1, {"min_samples": 11}, True), (0.1, {"min_samples": 10}, False),
    (0.1, {"max_depth": 2}, True), (0.1, {"max_depth": 3}, False), (0.1, {"max_depth": -1}, False),
], ids=lambda v: str(v))
def test_stop_rules(dataset, score, settings, stops):
    tree = Share(dataset, **settings)
    node = TreeNode(dataset, number_of_samples=10, depth=2)
    node.score = score
    assert tree.stop_split(node) is stops


@pytest.mark.parametrize("score, rows, maximize, passes", [
    (0.7, 2, True, True), (0.5, 5, True, False), (0.7, 1, True, False), (None, 5, True, False),
    (math.nan, 5, True, False), (0.3, 2, False, True), (0.7, 5, False, False)])
def test_exceeds_threshold(dataset, score, rows, maximize, passes):
    tree = Share(dataset, maximize=maximize)
    node = TreeNode(dataset, number_of_samples=rows)
    node.score = score
    assert tree.exceeds_threshold(node) is passes and tree.is_node_segment_valid(node) is passes


@pytest.mark.parametrize("a, b, split1, split2, maximize, better", [
    (None, 0.1, (5, 5), None, True, False), (0.1, None, (5, 5), None, True, True),
    (0.4, 0.4, (4, 6), (3, 7), True, True), (0.4, 0.4, (3, 7), (3, 7), True, False),
    (0.4, 0.4, (4, 6), None, True, False), (0.5, 0.4, None, None, True, True),
    (0.3, 0.4, None, None, False, True), (math.nan, 0.4, None, None, True, False)])
def test_better_split_score(dataset, a, b, split1, split2, maximize, better):
    assert Share(dataset, maximize=maximize).better_split_score(a, b, split1, split2) is better


# ---------------------------------------------------------------------------------------------
# Growth

def test_growth_order_child_scores_and_links(dataset, caplog):
    tree = Scripted(dataset, table={("city", "Paris"): (0.2, 0.3, 0.3)}, default=(0.1, 0.25, 0.25),
                    split_on_features=["city", "age"], cont_split_mode=SplitMode.MEDIAN,
                    max_depth=2)
    caplog.set_level(logging.DEBUG, logger="Scripted")
    tree.build_decision_tree()
    assert tree.calls == [""]  # the children take the winning split's side scores
    root, left, right = tree.nodes[:3]
    assert [n.depth for n in tree.nodes] == [0, 1, 1, 2, 2, 2, 2]
    assert root.child_indices == [1, 2] and left.child_indices == [3, 4]
    assert right.child_indices == [5, 6] and [n.parent_index for n in tree.nodes] == [
        -1, 0, 0, 1, 1, 2, 2]
    assert (left.score, right.score, tree.nodes[3].score, tree.nodes[4].score) == (
        0.2, 0.3, 0.1, 0.25)
    assert left.x_mask == "`city` == 'Paris'" and right.x_mask == "`city` != 'Paris'"
    assert tree.nodes[3].x_mask.startswith("`city` == 'Paris' and `age` <= ")
    assert tree.nodes[4].segment_name.startswith('`city` == "Paris" and `age` > ')
    assert left.y_mask is None and left.y_dataset is tree.y is None and root.y_dataset is None
    assert left.number_of_samples + right.number_of_samples == 600
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Expanding node root with 600 samples and score = 0.1"
    assert "Best split is for feature city for value Paris with score 0.3" in messages
    assert f"Expanding node {left.segment_name} with {left.number_of_samples} samples and " \
           "score = 0.2" in messages
    assert 'Creating split `city` != "Paris"' in messages


def test_a_root_without_score_is_a_leaf(dataset, caplog):
    tree = Scripted(dataset, root_score=None)
    caplog.set_level(logging.DEBUG, logger="Scripted")
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and not caplog.records


def test_disjoint_trees_carry_the_condition_on_both_datasets(dataset):
    tree = Scripted(dataset, y=dataset, disjoint_mask=True, max_depth=1, default=(0.2, 0.3, 0.3),
                    split_on_features=["age"], cont_split_mode=SplitMode.MEDIAN)
    tree.build_decision_tree()
    root, left, right = tree.nodes
    median = dataset.median("age")
    assert root.y_dataset is dataset and root.y_mask is None
    assert (left.x_mask, left.y_mask, right.y_mask) == (f"`age` <= {median}", f"`age` <= {median}",
                                                        f"`age` > {median}")


@pytest.mark.parametrize("value, condition, name", [
    (30, "`f` == 30", "`f` == 30"), (np.int64(3), "`f` == 3", "`f` == 3"),
    (2.5, "`f` == 2.5", "`f` == 2.5"), (True, "`f` == True", "`f` == True"),
    (np.True_, "`f` == True", "`f` == True"), ("Paris", "`f` == 'Paris'", '`f` == "Paris"'),
    ("O'Hare", r"`f` == 'O\'Hare'", '`f` == "O\'Hare"'),
    ("a\\b", r"`f` == 'a\\b'", r'`f` == "a\\b"'), ('say "hi"', "`f` == 'say \"hi\"'",
                                                    r'`f` == "say \"hi\""')])
def test_child_conditions_and_names(value, condition, name):
    frame = pd.DataFrame({"f": ["x", "y"] * 5, "g": range(10), "y": [0, 1] * 5})
    tree = Share(simple(frame))
    tree.num_dtypes = ["f"] if isinstance(value, (int, float, np.number, np.bool_)) else []
    child = tree.create_split_node(TreeNode(tree.x, number_of_samples=10), value, "==", "f")
    assert (child.x_mask, child.segment_name) == (condition, name)


def test_a_quoted_text_counts_its_rows():
    frame = pd.DataFrame({"city": ["O'Hare", "a\\b", "Rome", "O'Hare"] * 5, "y": [0, 1] * 10})
    tree = Share(simple(frame))
    for value, rows in (("O'Hare", 10), ("a\\b", 5)):
        child = tree.create_split_node(TreeNode(tree.x, number_of_samples=20), value, "==",
                                       "city")
        assert child.number_of_samples == rows


def test_an_encoded_feature_reads_as_its_label():
    frame = people(100).assign(grade=lambda f: f.age % 3)
    tree = Share(simple(frame, cat_col=["city", "grade"]),
                 encoders={"grade": Encoder(["low", "mid", "high"])})
    child = tree.create_split_node(TreeNode(tree.x, number_of_samples=100), 2, "!=", "grade")
    assert (child.x_mask, child.segment_name) == ("`grade` != 2", '`grade` != "high"')


def test_a_name_that_a_condition_cannot_quote_is_refused():
    frame = pd.DataFrame({"a`b": [1, 2] * 5, "c\\d": [1, 2] * 5, "y": [0, 1] * 5})
    tree = Share(simple(frame))
    for feature in ("a`b", "c\\d"):
        with pytest.raises(ValueError, match="cannot be written in a condition"):
            tree.create_split_node(TreeNode(tree.x, number_of_samples=10), 1, "<=", feature)


# ---------------------------------------------------------------------------------------------
# Split search

def test_the_search_finds_the_planted_segment():
    frame = people(400)
    frame.loc[(frame.city == "Rome") & (frame.age > 50), "flag"] = 1
    tree = Share(simple(frame), threshold=0.9, min_samples=40, max_depth=3)
    tree.build_decision_tree()
    found = tree.get_segments()
    assert "50.0 < `age` <= 79.0" not in found  # simplification keeps one condition per feature
    best = max(found.values(), key=lambda s: s.number_of_samples)
    assert best.score == 1.0 and "Rome" in best.raw_business_rule and "`age` >" in \
        best.raw_business_rule


def test_search_messages_and_candidates(dataset, caplog):
    tree = Share(dataset, split_on_features=["city", "age"], min_samples=100)
    caplog.set_level(logging.DEBUG, logger="Share")
    best = tree.find_best_split(TreeNode(dataset, number_of_samples=600))
    messages = [r.getMessage() for r in caplog.records]
    assert messages[:2] == ['Testing split on categorical column "city"',
                            "'city' split values = (\"O'Hare\", 'Paris', 'Rome')"]
    assert "Testing split on continuous column age using SplitMode.PERCENTILES" in messages
    assert "Quantile Step = 0.16666666666666666" in messages
    assert "Quantiles = [0.16666666666666666, 0.3333333333333333, 0.5, 0.6666666666666666, " \
           "0.8333333333333333]" in messages
    assert messages[-1] == f"Best Split '{best}'"
    assert [v for f, s, v in tree.scored if f == "city"] == ["O'Hare", "Paris", "Rome"]
    ages = [v for f, s, v in tree.scored if f == "age"]
    assert ages == sorted(set(ages)) and len(ages) == 5
    assert best[2] in ("city", "age") and len(best) == 6


@pytest.mark.parametrize("values, rows, expected", [
    ([0, 5, 5, 5], 4, [3.75]), ([1, 2, 3, 4], 4, [2.5]), ([7, 7, 7, 9], 4, [7.0])])
def test_median_mode_cuts_at_the_median_or_the_mean(values, rows, expected, caplog):
    frame = pd.DataFrame({"v": values, "flag": [0, 1, 0, 1], "y": [0, 1, 0, 1]})
    tree = Share(simple(frame, cont_col=["v"]), cont_split_mode=SplitMode.MEDIAN, min_samples=1)
    caplog.set_level(logging.DEBUG, logger="Share")
    tree.find_best_split(TreeNode(tree.x, number_of_samples=rows))
    assert [v for f, s, v in tree.scored] == expected
    assert "Quantiles = [0.5]" in [r.getMessage() for r in caplog.records]


def test_skipped_features_and_single_values(caplog):
    frame = pd.DataFrame({"one": ["a"] * 10, "same": [3.0] * 10, "off": ["x", "y"] * 5,
                          "flag": [0, 1] * 5, "y": [0, 1] * 5})
    data = simple(frame, cat_col=["one", "off"], cont_col=["same"])
    tree = Share(data, split_on_features=["one", "same"])
    caplog.set_level(logging.DEBUG, logger="Share")
    assert tree.find_best_split(TreeNode(data, number_of_samples=10)) is None
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ['Testing split on categorical column "one"', "'one' split values = ('a',)",
                        "No split", "Best Split 'None'",
                        "Testing split on continuous column same using SplitMode.PERCENTILES",
                        "No split", "Best Split 'None'"]
    assert tree.scored == []


def test_a_missing_category_is_no_candidate():
    frame = pd.DataFrame({"c": ["a", None, "b", "a"] * 5, "flag": [0, 1] * 10, "y": [0, 1] * 10})
    tree = Share(simple(frame, cat_col=["c"]))
    tree.find_best_split(TreeNode(tree.x, number_of_samples=20))
    assert [v for f, s, v in tree.scored] == ["a", "b"]


@pytest.mark.parametrize("sizes, winner", [((2, 5, 3), "b"), ((3, 4, 3), "b"),
                                           ((3, 1, 3), "a")])
def test_equal_scores_go_to_the_more_even_split(sizes, winner):
    values = [c for c, k in zip("abc", sizes) for _ in range(k)]
    frame = pd.DataFrame({"c": values, "y": [0, 1] * (len(values) // 2) + [0] * (len(values) % 2)})
    tree = Scripted(simple(frame, cat_col=["c"]), default=(0.5, 0.5, 0.5))
    assert tree.find_best_split(TreeNode(tree.x, number_of_samples=len(values)))[3] == winner


def test_a_split_score_tuple_of_the_wrong_shape_fails(dataset):
    class Wrong(Share):
        def score_split(self, anode, split_value, split_feature, split_symbol):
            return (1, 2), None, 0.5

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Wrong(dataset).find_best_split(TreeNode(dataset, number_of_samples=600))


# ---------------------------------------------------------------------------------------------
# Segment names

CATEGORIES = {"grade": {1, 2, 3}}


@pytest.mark.parametrize("raw, cat_sets, expected", [
    ("", {}, ""),
    ("`age` > 30 and `age` <= 50 and `age` <= 40", {}, "30.0 < `age` <= 40.0"),
    ("`age` > 30 and `age` > 20", {}, "`age` > 30.0"),
    ("`grade` != 3 and `grade` != 1", {}, "not `grade` in [1, 3]"),
    ("`grade` != 1 and `grade` != 2", CATEGORIES, "`grade` == 3"),
    ("`grade` != 1 and `grade` != 2 and `grade` != 3", {"grade": {1, 2, 3, 4, 5}},
     "`grade` in [4, 5]"),
    ("`grade` != 1 and `grade` != 2", {"grade": {1, 2, 3, 4, 5}}, "not `grade` in [1, 2]"),
    ("`grade` != 10 and `grade` != 9", {}, "not `grade` in [10, 9]"),
    ('`city` != "Rome" and `city` == "Paris"', {}, '`city`  == "Paris"'),
    ('`city` != "Rome" and `city` != "O\'Hare"', {}, 'not `city` in ["O\'Hare", "Rome"]'),
    ("`grade` != 2 and `age` <= 40", {}, "`age` <= 40.0 and `grade` != 2"),
    ("`nowhere` == 2", {}, ""),
], ids=lambda v: str(v)[:40])
def test_simplified_names(raw, cat_sets, expected):
    frame = pd.DataFrame({"grade": [1, 2, 3] * 4, "age": range(12),
                          "city": ["Paris", "Rome", "O'Hare"] * 4, "y": [0, 1] * 6})
    tree = Share(simple(frame, cat_col=["grade", "city"], cont_col=["age"]))
    tree.cat_sets = cat_sets
    assert tree.simplify_segment_name(raw) == expected
    assert tree.simplify_segment_name(raw, quote_cat=True) == expected


# ---------------------------------------------------------------------------------------------
# Listings and DOT text

@pytest.fixture
def grown(dataset):
    tree = Scripted(dataset, table={("city", "Paris"): (0.7, 0.3, 0.7)}, default=(0.2, 0.45, 0.45),
                    split_on_features=["city", "age"], max_depth=2,
                    cont_split_mode=SplitMode.MEDIAN, min_samples=150)
    tree.build_decision_tree()
    return tree


def test_segment_listings(grown, dataset):
    cut = dataset.filter_count  # the right child is cut at its median age
    names = [n.segment_name for n in grown.nodes]
    assert names[:3] == ["", '`city` == "Paris"', '`city` != "Paris"'] and len(names) == 5
    assert names[3].startswith('`city` != "Paris" and `age` <= ') and cut(grown.nodes[3].x_mask)
    found = grown.get_segments()
    assert list(found) == ['`city`  == "Paris"']
    entry = found['`city`  == "Paris"']
    assert (entry.business_rule_or_mask, entry.raw_business_rule, entry.score,
            entry.parent_business_rule, entry.total_number_of_samples) == (
        None, '`city` == "Paris"', 0.7, "", 600)
    everything = grown.get_all_segments(simplify=False, include_segments_below_min=True)
    assert list(everything) == ["all", names[2], names[4], names[3], names[1]]
    assert everything["all"].parent_business_rule is None
    assert everything[names[3]].parent_business_rule == names[2]
    sized = grown.get_all_segments()
    assert [s.number_of_samples for s in sized.values()] == [
        n.number_of_samples for n in (grown.nodes[i] for i in (0, 2, 4, 3, 1))
        if n.number_of_samples > 150]


def test_a_node_of_exactly_min_samples_is_not_listed(grown):
    grown.min_samples = grown.nodes[2].number_of_samples
    assert list(grown.get_all_segments(simplify=False)) == ["all"]


def test_dot_text(grown):
    nodes = grown.nodes
    rows = [n.number_of_samples for n in nodes]
    shapes = ["square" if r < 150 else "circle" for r in rows]
    rule = nodes[3].segment_name.split(" and ")[-1]
    assert grown.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        f'0 [label = "score = 0.1000\nsize = {rows[0]}", color = blue, shape={shapes[0]}]\n'
        '0 -> 1 [label = "`city` == \\"Paris\\""]\n0 -> 2 [label = "`city` != \\"Paris\\""]\n'
        f'2 [label = "score = 0.3000\nsize = {rows[2]}", color = blue, shape={shapes[2]}]\n'
        f'2 -> 3 [label = "{rule}"]\n2 -> 4 [label = "{rule.replace("<=", ">")}"]\n'
        f'4 [label = "score = 0.4500\nsize = {rows[4]}", color = blue, shape={shapes[4]}]\n'
        f'3 [label = "score = 0.2000\nsize = {rows[3]}", color = blue, shape={shapes[3]}]\n'
        f'1 [label = "score = 0.7000\nsize = {rows[1]}", color = red, shape={shapes[1]}]\n\n}}')


def test_an_empty_tree_lists_nothing(dataset):
    tree = Share(dataset)
    assert tree.get_segments() == {} and tree.get_all_segments() == {}
    assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_has_valid_children(grown):
    root, left, right = grown.nodes[:3]
    assert grown.has_valid_children(root) and not grown.has_valid_children(left)
    assert not grown.has_valid_children(right)
