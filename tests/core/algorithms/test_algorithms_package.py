import pytest

import tamrix_helmsy.core.algorithms as algorithms


@pytest.mark.parametrize("name", [
    "TamrixDriftDecisionTreeDataset", "TamrixDriftDecisionTreePandas",
    "TamrixMetricDecisionTreeDataset", "TamrixMetricDecisionTreePandas",
    "TamrixConceptDriftDecisionTree", "TamrixCorrelationDecisionTree", "TamrixProxyDecisionTree",
    "TamrixSkewDecisionTree"])
def test_trees_resolve_when_their_module_lands(name):
    try:
        tree = getattr(algorithms, name)
    except AttributeError as error:
        assert str(error) == (f"'{name}' of tamrix_helmsy.core.algorithms is not available yet in "
                              "this version of tamrix_helmsy.")
    else:
        assert tree.__name__ in name


def test_the_tree_bases_are_not_offered():
    for name in ("TamrixDriftDecisionTree", "TamrixBaseDecisionTree", "TreeNode"):
        with pytest.raises(AttributeError):
            getattr(algorithms, name)
