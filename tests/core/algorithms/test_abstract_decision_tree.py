"""Nodes, the tree contract, the threshold base, tree growing and segment extraction."""

import copy
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from tree_samples import Accuracy, Minimal

from tamrix_helmsy.core.algorithms.abstract_decision_tree import (BaseDecisionTree,
                                                                   TamrixBaseDecisionTree,
                                                                   TreeNode)
from tamrix_helmsy.core.algorithms.segment_types import SegmentSummary


def frames(n=5):
    x = pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.arange(n) * 10,
                      "c": np.arange(n) % 2})
    return x, pd.DataFrame({"t": np.arange(n) % 2})


class Fixed(Accuracy):
    """A threshold tree whose node scores are given per condition string."""

    def __init__(self, *args, scores=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.scores = scores or {}

    def calculate_score(self, anode):
        return self.scores.get(anode.segment_name, 0.0)


# Nodes -------------------------------------------------------------------------------------


def test_node_defaults():
    node = TreeNode()
    assert node.x_mask == [] and node.y_mask is node.x_mask
    assert (node.x_int_mask, node.y_int_mask, node.child_indices) == ([], [], [])
    assert (node.parent_index, node.score, node.segment_name, node.number_of_samples,
            node.depth) == (-1, None, "", 0, 0)
    assert node.isleaf()
    assert list(vars(node)) == ["x_mask", "y_mask", "x_int_mask", "y_int_mask", "child_indices",
                                "parent_index", "score", "segment_name", "number_of_samples",
                                "depth"]


@pytest.mark.parametrize("x_mask, y_mask, x_positions, y_positions", [
    (np.array([True, False, True]), None, [0, 2], [0, 2]),
    ([True, True], np.array([False, True, True]), [0, 1], [1, 2]),
    ([0, 3, 0, 1], None, [1, 3], [1, 3]),
    (np.array([], dtype=bool), None, [], []),
], ids=["shared-mask", "own-companion-mask", "numbers", "empty-array"])
def test_node_positions(x_mask, y_mask, x_positions, y_positions):
    node = TreeNode(x_mask, y_mask, depth=2, segment_name="s", unknown=1)
    # Copies and pickles made before the positions are first read give the same positions.
    for twin in (copy.deepcopy(node), pickle.loads(pickle.dumps(node))):
        assert twin.x_int_mask == x_positions and twin.y_int_mask == y_positions
    assert node.x_int_mask == x_positions and node.y_int_mask == y_positions
    assert (node.y_int_mask is node.x_int_mask) == (y_mask is None)
    assert node.number_of_samples == len(x_positions) and node.depth == 2
    assert (node.y_mask is node.x_mask) == (y_mask is None) and not hasattr(node, "unknown")
    node.child_indices.append(1)
    assert not node.isleaf()


# Contract ----------------------------------------------------------------------------------


def test_base_fields():
    x, y = frames()
    tree = Minimal(x, y, anything=1)
    assert (tree.number_of_samples, tree.number_of_features, tree.x_columns, tree.y_columns,
            tree.nodes, tree.min_samples, tree.max_depth, tree.disjoint_mask) == (
        5, 3, ["a", "b", "c"], ["t"], [], 2, -1, False)
    assert tree.logger is logging.getLogger("Minimal") and not hasattr(tree, "anything")
    assert isinstance(tree.x, np.ndarray) and tree.x.shape == (5, 3)


def test_abstract_hooks_must_be_supplied():
    x, y = frames()
    with pytest.raises(TypeError, match="abstract"):
        TamrixBaseDecisionTree(x, y)

    hooks = {k: v for k, v in vars(Minimal).items() if k != "exceeds_threshold"}
    with pytest.raises(TypeError, match="abstract"):
        type("Partial", (BaseDecisionTree,), hooks)(x, y)
    assert len(BaseDecisionTree.__abstractmethods__) == 10
    assert TamrixBaseDecisionTree.__abstractmethods__ == {"calculate_score", "score_split"}


def test_base_defaults_reached_through_the_hooks():
    x, y = frames()
    tree = Minimal(x, y)
    name = "`a` <= 1.0"
    leaf, parent = TreeNode(), TreeNode()
    parent.child_indices.append(1)
    assert tree.get_title() == "Abstract Decision Tree"
    assert tree.simplify_segment_name(name) is name and tree.get_real_name("a", 3) == "3"
    assert tree.better_split_score(2, 1) and not tree.better_split_score(1, 1)
    assert tree.is_node_segment_valid(leaf) and not tree.is_node_segment_valid(parent)
    assert tree.is_split_feature("z") and tree.exceeds_threshold(leaf) and tree.is_continuous("z")
    assert not tree.is_categorical("z")
    assert tree.calculate_score(leaf) is None
    assert tree.score_split_categorical(leaf, 1, "a") is None
    assert tree.score_split_continuous(leaf, 1.0, "a") is None
    assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_masked_accessors_gather_by_position_and_cache_by_identity():
    x, y = frames()
    tree, twin = Minimal(x, y), Minimal(x, y)
    node = TreeNode(np.array([True, False, True, False, True]))
    first = tree.get_x_masked_feature(node)
    assert first.tolist() == [0.0, 2.0, 4.0]
    assert tree.get_x_masked_feature(node, "b").tolist() == [0, 20, 40]
    assert tree.get_x_masked_feature(node) is first
    assert twin.get_x_masked_feature(node) is not first
    assert tree.get_x_masked(node).shape == (3, 3) and tree.get_y_masked(node).shape == (3, 1)
    assert tree.get_y_masked_feature(node, "t").tolist() == [0, 0, 0]
    for _ in range(2):
        with pytest.raises(ValueError, match="'z' is not in list"):
            tree.get_x_masked_feature(node, "z")
    for k in range(32):
        tree.get_x_masked_feature(TreeNode([True] * 5), "a")
    assert tree.get_x_masked_feature(node) is not first  # evicted after 32 newer keys
    empty = TreeNode(np.zeros(5, dtype=bool))
    assert tree.get_x_masked(empty).shape == (0, 3)
    assert tree.get_x_masked_feature(empty).shape == (0,)
    assert BaseDecisionTree.get_x_masked.cache_info().maxsize == 32


def test_disjoint_companion_rows():
    x, y = frames()
    tree = Minimal(x, pd.DataFrame({"t": [7, 8]}), disjoint_mask=True)
    node = TreeNode(np.ones(5, dtype=bool), np.array([False, True]))
    assert tree.get_y_masked(node).tolist() == [[8]] and tree.disjoint_mask is True


# Threshold base ----------------------------------------------------------------------------


def test_threshold_tree_defaults_and_guessed_kinds():
    x, y = frames()
    tree = Accuracy(x, y)
    assert (tree.threshold, tree.min_samples, tree.max_depth, tree.maximize,
            tree.find_most_granular, tree.config) == (0.5, 2, -1, True, False, {})
    assert tree.split_on_features == ["a", "b", "c"] and tree.num_dtypes == ["a", "b", "c"]
    assert isinstance(tree.categorical, np.ndarray) and isinstance(tree.continuous, np.ndarray)
    assert tree.and_splitter.pattern.startswith(r"\s*and\s*")
    assert list(vars(tree))[:11] == ["config", "continuous", "categorical", "maximize",
                                     "find_most_granular", "num_dtypes", "split_on_features",
                                     "threshold", "cat_sets", "and_splitter",
                                     "whitespace_splitter"]


def test_guessing_on_a_larger_frame():
    n = 3000
    x = pd.DataFrame({"two": np.arange(n) % 2, "five": np.arange(n) % 5,
                      "real": np.linspace(0, 1, n), "text": ["a"] * n,
                      "flag": np.arange(n) % 2 == 0, "small": (np.arange(n) % 100).astype("int8")})
    cats, conts = Accuracy.guess_categorical_continuous(x, list(x.columns))
    assert sorted(cats) == ["flag", "small", "text", "two"] and sorted(conts) == ["five", "real"]
    numbered = pd.DataFrame({0: ["a"] * 4, 1: [1.0, 2.0, 3.0, 4.0]})
    tree = Accuracy(numbered, numbered)
    assert list(tree.categorical) == ["0"] and tree.cat_sets == {}


@pytest.mark.parametrize("given, categorical, continuous", [
    (dict(continuous=["a"]), ["b", "c"], ["a"]),
    (dict(categorical=["b"]), ["b"], ["a", "c"]),
    (dict(categorical=["a", "z"], continuous=["a"]), ["a", "z"], ["a"]),
    (dict(categorical=[""], continuous=[]), ["c"], ["a", "b"]),
], ids=["continuous-given", "categorical-given", "both-kept", "blank-names-guess"])
def test_kind_lists_are_completed(given, categorical, continuous):
    x, y = frames()
    x["c"] = ["u", "v", "u", "v", "u"]
    tree = Accuracy(x, y, **given)
    assert sorted(tree.categorical) == categorical and sorted(tree.continuous) == continuous
    assert set(tree.cat_sets) == {c for c in categorical if c in x.columns}


def test_category_sets_decode_through_encoders():
    class Encoder:
        def inverse_transform(self, codes):
            return np.array(["no", "yes"])[np.asarray(codes)]

    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 1, 0]})
    y = pd.DataFrame({"t": [0, 1, 0, 1]})
    coded = Accuracy(x, y, categorical=["b"], encoders={"b": Encoder()}, disjoint_mask=True)
    assert coded.cat_sets == {"b": {"no", "yes"}} and coded.disjoint_mask is True
    assert set(coded.config) == {"encoders", "disjoint_mask"}
    assert Accuracy(x, y, categorical=["b"], encoders=None).cat_sets == {"b": {0, 1}}
    assert Accuracy(x, y, split_on_features=[]).split_on_features == []


def scored(score, samples=10, depth=0):
    node = TreeNode([True] * samples, depth=depth)
    node.score = score
    return node


@pytest.mark.parametrize("maximize, score, samples, expected", [
    (True, 0.6, 10, True), (True, 0.5, 10, False), (True, 0.6, 1, False),
    (True, None, 10, False), (True, float("nan"), 10, False),
    (False, 0.4, 10, True), (False, 0.5, 10, False),
], ids=["above", "equal", "too-small", "none", "nan", "below", "equal-minimising"])
def test_exceeds_threshold(maximize, score, samples, expected):
    x, y = frames()
    tree = Accuracy(x, y, maximize=maximize)
    assert tree.exceeds_threshold(scored(score, samples)) is expected
    assert tree.is_node_segment_valid(scored(score, samples)) is expected


@pytest.mark.parametrize("options, score, samples, depth, expected", [
    ({}, None, 10, 0, True),
    ({"min_samples": 5}, 0.1, 4, 0, True),
    ({"min_samples": 0}, 0.1, 1, 0, False),
    ({"max_depth": 3}, 0.1, 10, 3, True),
    ({"max_depth": -1}, 0.1, 10, 30, False),
    ({}, float("inf"), 10, 0, True),
    ({"maximize": False}, float("inf"), 10, 0, True),
    ({}, float("nan"), 10, 0, True),
    ({}, float("-inf"), 10, 0, False),
    ({"maximize": False}, float("-inf"), 10, 0, True),
    ({"maximize": False, "find_most_granular": True}, float("-inf"), 10, 0, False),
    ({}, 0.7, 10, 0, True),
    ({"find_most_granular": True}, 0.7, 10, 0, False),
], ids=["no-score", "few-rows", "no-row-limit", "deep", "no-depth-limit", "inf", "inf-min",
        "nan", "minus-inf-max", "minus-inf-min", "minus-inf-granular", "beyond", "granular"])
def test_stop_split(options, score, samples, depth, expected):
    x, y = frames()
    tree = Accuracy(x, y, **options)
    assert tree.stop_split(scored(score, samples, depth)) is expected


def test_valid_children_look_below_the_node_only():
    x, y = frames()
    tree = Accuracy(x, y)
    nodes = [scored(0.9), scored(0.1), scored(0.1), scored(0.9)]
    nodes[0].child_indices.extend([1, 2])
    nodes[1].child_indices.append(3)
    tree.nodes = nodes
    assert tree.has_valid_children(nodes[0]) and not tree.has_valid_children(nodes[3])
    assert not tree.has_valid_children(nodes[2])


# Growth ------------------------------------------------------------------------------------


def grow_frames():
    x = pd.DataFrame({"colour": ["red", "blue", "red", "green", "blue", "red", None, "green"],
                      "size": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0, 7.0, 8.0]})
    y = pd.DataFrame({"label": [1, 0, 1, 0, 1, 0, 1, 0], "prediction": [1, 0, 1, 0, 1, 0, 1, 0]})
    return x, y


def test_a_stopped_root_stays_alone(caplog):
    caplog.set_level(logging.DEBUG)
    x, y = grow_frames()
    tree = Fixed(x, y, scores={"": 0.9})
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 0.9 and caplog.records == []


def test_a_root_without_split_logs_only_its_expansion(caplog):
    x, y = grow_frames()
    tree = Fixed(x, y, split_on_features=[])
    caplog.set_level(logging.DEBUG, logger="Fixed")
    tree.build_decision_tree()
    assert [r.getMessage() for r in caplog.records] == [
        "Expanding node root with 8 samples and score = 0.0"]


def test_one_categorical_split_and_the_missing_rows():
    x, y = grow_frames()

    class Once(Fixed):
        def find_best_split(self, anode):
            return ("colour", "red", 0.1) if anode.depth == 0 else None

    tree = Once(x, y, categorical=["colour"], continuous=["size"])
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert root.child_indices == [1, 2] and (left.parent_index, right.parent_index) == (0, 0)
    assert (left.depth, right.depth) == (1, 1)
    assert left.x_int_mask == [0, 2, 5] and right.x_int_mask == [1, 3, 4, 6, 7]
    assert (left.segment_name, right.segment_name) == ('`colour` == "red"', '`colour` != "red"')
    assert right.y_mask is right.x_mask


def test_continuous_children_leave_missing_rows_out_and_grow_depth_first():
    x, y = grow_frames()
    splits = {"": ("size", 4.0, 0.1), "`size` <= 4.0": ("size", 2.0, 0.1)}

    class Planned(Fixed):
        def find_best_split(self, anode):
            return splits.get(anode.segment_name)

    tree = Planned(x, y, categorical=["colour"], continuous=["size"])
    tree.build_decision_tree()
    names = [n.segment_name for n in tree.nodes]
    assert names == ["", "`size` <= 4.0", "`size` > 4.0", "`size` <= 4.0 and `size` <= 2.0",
                     "`size` <= 4.0 and `size` > 2.0"]
    assert tree.nodes[1].x_int_mask == [0, 1, 3] and tree.nodes[2].x_int_mask == [4, 5, 6, 7]
    assert all(n.score is not None for n in tree.nodes)
    rebuilt = [n.segment_name for n in (tree.build_decision_tree() or tree.nodes)]
    assert rebuilt == names


def test_disjoint_children_split_the_companion_rows_by_name():
    x, _ = grow_frames()
    y = pd.DataFrame({"size": [3.0, 9.0, np.nan], "label": [1, 0, 1], "prediction": [1, 1, 1]})

    class Once(Fixed):
        def find_best_split(self, anode):
            return ("size", 4.0, 0.1) if anode.depth == 0 else None

    tree = Once(x, y, categorical=["colour"], continuous=["size"], disjoint_mask=True)
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert root.y_int_mask == [0, 1, 2] and left.y_int_mask == [0] and right.y_int_mask == [1]
    missing = Once(x, y.drop(columns="size"), categorical=["colour"], continuous=["size"],
                   disjoint_mask=True)
    with pytest.raises(ValueError, match="'size' is not in list"):
        missing.build_decision_tree()


def test_a_split_that_is_not_a_triple_fails_with_the_unpacking_error():
    x, y = grow_frames()

    class Pair(Fixed):
        def find_best_split(self, anode):
            return ("size", 4.0)

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        Pair(x, y).build_decision_tree()


# Extraction --------------------------------------------------------------------------------


def planned_tree(**kwargs):
    """Root 0 with children 1, 2; node 1 with children 3, 4 (a tree of the base class)."""
    x, y = frames(6)
    tree = Minimal(x, y, **kwargs)
    masks = [[1, 1, 1, 1, 1, 1], [1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1], [1, 1, 0, 0, 0, 0],
             [0, 0, 1, 0, 0, 0]]
    names = ["", "`a` <= 2.0", "`a` > 2.0", "`a` <= 2.0 and `a` <= 1.0",
             "`a` <= 2.0 and `a` > 1.0"]
    tree.nodes = [TreeNode(np.array(m, dtype=bool), segment_name=s) for m, s in zip(masks, names)]
    for child, parent in ((1, 0), (2, 0), (3, 1), (4, 1)):
        tree.nodes[child].parent_index = parent
        tree.nodes[parent].child_indices.append(child)
    for score, node in enumerate(tree.nodes):
        node.score = score
    return tree


def test_leaves_are_the_segments_of_the_base_tree_right_side_first():
    tree = planned_tree()
    segments = tree.get_segments()
    assert list(segments) == ["`a` > 2.0", "`a` <= 2.0 and `a` > 1.0", "`a` <= 2.0 and `a` <= 1.0"]
    grandchild = segments["`a` <= 2.0 and `a` > 1.0"]
    assert grandchild == SegmentSummary(tree.nodes[4].x_mask, 4, 1, 6,
                                        "`a` <= 2.0 and `a` > 1.0", "`a` <= 2.0")
    assert grandchild.business_rule_or_mask is tree.nodes[4].x_mask
    assert segments["`a` > 2.0"].parent_business_rule == ""
    assert Minimal(*frames()).get_segments() == {} == Minimal(*frames()).get_all_segments()


def test_all_segments_by_size():
    tree = planned_tree(min_samples=2)
    assert list(tree.get_all_segments()) == ["all", "`a` > 2.0", "`a` <= 2.0"]
    root = tree.get_all_segments(simplify=False)["all"]
    assert (root.raw_business_rule, root.parent_business_rule) == ("", None)
    assert len(tree.get_all_segments(include_segments_below_min=True)) == 5


def test_equal_keys_keep_the_first_place_and_the_last_summary():
    class Merging(Minimal):
        def simplify_segment_name(self, asegment_name):
            return "same"

    tree = planned_tree()
    tree.__class__ = Merging
    segments = tree.get_segments()
    assert list(segments) == ["same"] and segments["same"].score == 3


@pytest.mark.parametrize("column, value", [
    ("colour", "red"), ("colour", "purple"), ("grade", 2), ("grade", 2.5), ("size", 0.25),
    ("size", np.float64(-1.0))], ids=["text", "unknown-text", "whole", "whole-by-real", "real",
                                      "numpy-real"])
@pytest.mark.parametrize("generic", [True, False], ids=["generic-table", "numeric-table"])
def test_children_from_typed_columns_equal_the_split_functions_results(mixed, column, value,
                                                                       generic):
    from tamrix_helmsy.core.algorithms import abstract_decision_tree as module

    x, y = mixed
    if not generic:
        codes = {"red": 1.0, "green": 2.0, "blue": 3.0, "purple": 9.0}
        x = x.assign(colour=x["colour"].map(codes)).astype(float)
        value = codes.get(value, value) if isinstance(value, str) else value
    tree = Accuracy(x, y, categorical=["colour", "grade"], continuous=["size", "grade"])
    parent = TreeNode(np.arange(len(x)) % 3 != 0)
    values = tree.x[:, tree.x_columns.index(column)]
    for function, symbol in ((module.split_equal, "=="), (module.split_not_equal, "!="),
                             (module.split_less_equal, "<="), (module.split_greater, ">")):
        if symbol in ("<=", ">") and isinstance(value, str):
            continue
        child = tree.create_split_node(anode=parent, splitfunc=function, split_value=value,
                                       split_symbol=symbol, column_name=column)
        expected = np.logical_and(parent.x_mask, function(values, value))
        assert child.x_mask.dtype == bool and child.x_mask.tolist() == expected.tolist(), symbol
