"""The proxy, correlation and skew trees over pandas frames."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from tamrix_helmsy.core.algorithms import (
    TamrixCorrelationDecisionTree, TamrixProxyDecisionTree, TamrixSkewDecisionTree)
from tamrix_helmsy.core.algorithms.abstract_decision_tree import TreeNode
from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.measures import cramersv, pearsons, pointbiserial, rankbiserial

QUOTED = 'say "hi" and bye'
PARAMS = BiasParams(protected="gender", privileged=["male"], unprivileged=["female"],
                    positive_outcome_label=1, negative_outcome_label=0)
CATEGORICAL = ["region", "colour", "gender", "postcode"]


@pytest.fixture(scope="module")
def planted():
    """Skewed outcomes where region is the quoted value, postcode standing in for gender in the
    north, and income following the label for men only in the west."""
    rng = np.random.default_rng(0)
    n = 3000
    region = rng.choice(["north", QUOTED, "west"], n)
    gender = rng.choice(["female", "male"], n)
    label = rng.integers(0, 2, n)
    skewed = region == QUOTED
    label[skewed] = np.where(gender[skewed] == "male", rng.random(skewed.sum()) < 0.9,
                             rng.random(skewed.sum()) < 0.1)
    postcode = rng.choice(["A", "B"], n)
    north = region == "north"
    postcode[north] = np.where(gender[north] == "male", "A", "B")
    income = pd.Series(rng.normal(size=n))
    west_men = (region == "west") & (gender == "male")
    income[west_men] += 3 * label[west_men]
    x = pd.DataFrame({"region": pd.Categorical(region), "colour": rng.choice(list("rgb"), n),
                      "gender": gender, "postcode": postcode, "income": income})
    return x, pd.DataFrame({"label": label}), pd.DataFrame({"gender": gender})


def parsed(dot):
    import pydot

    # The parser's own use of an older pyparsing spelling is no concern of ours.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        (graph,) = pydot.graph_from_dot_data(dot)
    return graph


def grown(tree):
    tree.build_decision_tree()
    return tree


def test_the_three_trees_find_their_planted_segments_and_draw_valid_dot(planted):
    x, y, protected = planted
    skew = grown(TamrixSkewDecisionTree(x, y, "label", PARAMS, categorical=CATEGORICAL,
                                        max_depth=2))
    rules = list(skew.get_segments())
    assert any(rule.endswith('"say \\"hi\\" and bye"') for rule in rules)
    proxy = grown(TamrixProxyDecisionTree(x, protected, "postcode", PARAMS,
                                          categorical=CATEGORICAL, max_depth=2))
    assert proxy.measure is cramersv
    assert [s.score for s in proxy.get_segments().values()] == [1.0]
    assert '"north"' in next(iter(proxy.get_segments()))
    corr = grown(TamrixCorrelationDecisionTree(x, y, "income", PARAMS, categorical=CATEGORICAL,
                                               threshold=0.6, max_depth=1))
    assert corr.measure is pointbiserial
    assert all('"west"' in rule for rule in corr.get_segments())
    for tree in (skew, proxy, corr):
        graph = parsed(tree.as_dot())
        labels = [e.get_label() for e in graph.get_edges()]
        assert len(labels) == len(tree.nodes) - 1
    edges = [e.get_label() for e in parsed(skew.as_dot()).get_edges()]
    # The whole clause, cut only at joiners outside quotes, its quotes escaped.
    assert '"`region` == \\"say \\\\\\"hi\\\\\\" and bye\\""' in edges
    assert skew.get_title() == "Skew RCA Decision Tree label"
    assert proxy.get_title() == "Proxy RCA Decision Tree gender/postcode"
    assert corr.get_title() == "Correlation RCA Decision Tree income"


def test_counted_split_scores_equal_the_per_call_scores(planted, caplog):
    x, y, protected = planted
    built = {}
    for debug in (False, True):
        trees = [TamrixSkewDecisionTree(x, y, "label", PARAMS, categorical=CATEGORICAL,
                                        threshold=0.3, max_depth=3, find_most_granular=True),
                 TamrixProxyDecisionTree(x, protected, "postcode", PARAMS,
                                         categorical=CATEGORICAL, threshold=0.3, max_depth=3),
                 TamrixCorrelationDecisionTree(x, y, "postcode", PARAMS,
                                               categorical=CATEGORICAL, threshold=0.05,
                                               max_depth=3)]
        # A debug logger takes every split through score_split and its records.
        with caplog.at_level(logging.DEBUG if debug else logging.WARNING):
            for tree in trees:
                assert (tree.split_histogram_codes() is None) == debug
                grown(tree)
        built[debug] = [[(n.segment_name, n.score) for n in t.nodes] for t in trees]
    assert built[False] == built[True]
    assert any("members ,                          not " in r.getMessage()
               for r in caplog.records)


@pytest.mark.parametrize("score_cat, protected_values, expected", [
    (["a", "b"] * 3, ["m", "f", "m", "f", "m", "f"], cramersv),
    (["a", "b"] * 3, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], pointbiserial),
    (["a", "b", "c"] * 2, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], rankbiserial),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], ["m", "f"] * 3, pointbiserial),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], list("abcdef"), rankbiserial),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [1.0, 5.0, 2.0, 3.0, 4.0, 6.0], pearsons),
], ids=["cat-cat", "binary-cont", "cat-cont", "cont-binary", "cont-cat", "cont-cont"])
def test_proxy_measure_selection(score_cat, protected_values, expected):
    x = pd.DataFrame({"s": score_cat, "gender": protected_values, "z": list("uvuvuv")})
    categorical = [c for c in ("s", "gender") if isinstance(x[c][0], str)] + ["z"]
    params = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"],
                        positive_outcome_label=1, negative_outcome_label=0)
    tree = TamrixProxyDecisionTree(x, x[["gender"]], "s", params, categorical=categorical)
    assert tree.measure is expected
    assert not tree.is_split_feature("s") and not tree.is_split_feature("gender")
    assert tree.is_split_feature("z")


@pytest.mark.parametrize("target, expected", [
    ([0, 1, 0, 1, 0, 1], pointbiserial),
    ([0, 1, 2, 0, 1, 2], rankbiserial),
    ([0, 1, np.nan, 1, 0, 1], pointbiserial),
], ids=["two-values", "three-values", "missing-not-counted"])
def test_correlation_measure_counts_present_target_values(target, expected):
    x = pd.DataFrame({"income": np.arange(6.0), "gender": ["m", "f"] * 3})
    tree = TamrixCorrelationDecisionTree(x, pd.DataFrame({"y": target}), "income", PARAMS,
                                         categorical=["gender"])
    assert tree.measure is expected and tree.is_split_feature("gender")


def test_skew_of_a_node_and_of_unusual_columns():
    # 4 privileged rows, 3 positive; 5 unprivileged, 1 positive: |0.2 - 0.75| = 0.55.
    gender = ["male"] * 4 + ["female"] * 5
    label = [1, 1, 1, 0] + [1, 0, 0, 0, 0]
    x = pd.DataFrame({"gender": gender, "z": list("abababab") + ["a"]})
    tree = TamrixSkewDecisionTree(x, pd.DataFrame({"y": label}), "y", PARAMS,
                                  categorical=["gender", "z"])
    root = TreeNode(x_mask=np.ones(9, dtype=bool))
    root.x_int_mask = np.arange(9)
    root.y_int_mask = np.arange(9)
    assert tree.calculate_score(root) == pytest.approx(0.55)
    # Nullable and category columns with missing values: a missing value is in no group and no
    # positive outcome.
    odd = pd.DataFrame({"gender": pd.Categorical(gender[:-1] + [None]), "z": x["z"]})
    labels = pd.DataFrame({"y": label[:-2] + [np.nan, 0.0]})
    nullable = TamrixSkewDecisionTree(odd, labels, "y", PARAMS, categorical=["gender", "z"])
    assert nullable.calculate_score(root) == pytest.approx(abs(1 / 4 - 3 / 4))
    assert tree.skew_calculation(y_mask=np.array(["a", "b"]), mask_priv=np.array([True, False]),
                                 mask_unpriv=np.array([False, True])) == 0.0


def test_a_nan_side_never_wins_a_split():
    gender = ["male", "male", "female", "female", "male", "female"]
    x = pd.DataFrame({"s": ["a", "a", "a", "b", "a", "b"], "gender": gender,
                      "z": ["l", "l", "l", "r", "r", "r"]})
    tree = TamrixProxyDecisionTree(x, x[["gender"]], "s", PARAMS, categorical=["s", "gender", "z"])
    root = TreeNode()
    root.x_int_mask = np.arange(6)
    root.y_int_mask = np.arange(6)
    # The left side holds one value of s (Cramér's V is NaN); the right side scores.
    left_nan = tree.score_split(root, split_feature="z", split_function=np.equal,
                                split_value="l", split_symbol="==")
    assert left_nan == pytest.approx(1.0)
    both = pd.DataFrame({"s": ["a"] * 6, "gender": gender, "z": x["z"]})
    flat = TamrixProxyDecisionTree(both, both[["gender"]], "s", PARAMS,
                                   categorical=["s", "gender", "z"])
    assert flat.score_split(root, split_feature="z", split_function=np.equal, split_value="l",
                            split_symbol="==") is None
