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


@pytest.mark.parametrize("name, module, cls", [
    ("TamrixDriftDecisionTreeDataset", "drift_dataset_decision_tree", "TamrixDriftDecisionTree"),
    ("TamrixDriftDecisionTreePandas", "drift_decision_tree", "TamrixDriftDecisionTree"),
    ("TamrixMetricDecisionTreeDataset", "metric_dataset_decision_tree",
     "TamrixMetricDecisionTree"),
    ("TamrixMetricDecisionTreePandas", "metric_decision_tree", "TamrixMetricDecisionTree"),
    ("TamrixConceptDriftDecisionTree", "concept_drift_decision_tree",
     "TamrixConceptDriftDecisionTree")])
def test_the_trees_are_the_very_classes_of_their_modules(name, module, cls):
    import importlib

    defining = importlib.import_module(f"tamrix_helmsy.core.algorithms.{module}")
    assert getattr(algorithms, name) is getattr(defining, cls)
    assert getattr(defining, cls).__module__ == defining.__name__


def test_the_export_list_is_bound_on_import():
    assert algorithms.__all__ == [
        "TamrixDriftDecisionTreeDataset", "TamrixDriftDecisionTreePandas",
        "TamrixMetricDecisionTreeDataset", "TamrixMetricDecisionTreePandas",
        "TamrixConceptDriftDecisionTree", "TamrixCorrelationDecisionTree",
        "TamrixProxyDecisionTree", "TamrixSkewDecisionTree"]
    from tamrix_helmsy.core.algorithms import bias_decision_trees

    assert vars(algorithms)["TamrixSkewDecisionTree"] is bias_decision_trees.TamrixSkewDecisionTree
