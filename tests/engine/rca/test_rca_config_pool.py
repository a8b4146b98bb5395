"""The pool of root-cause configurations: sources, lookups and the packaged files."""

import json

import pytest
from pydantic import ValidationError

from tamrix_helmsy.engine.rca import RCAConfigTestPool


def entry(name, threshold=1.0, graph=None, version="1.0.0"):
    return {"test_name": name, "test_version": version, "rca_config": {
        "tests": {"nodes": {"a": [name], "b": [name]},
                  "config": {"a": {name: {"threshold": threshold}}},
                  "config_overrides": {"a": {name: {"threshold": "threshold"}}}},
        "rca": {"graph": graph or [["a", "b"]], "default_entrypoint": "a"}}}


def test_the_packaged_pool_loads():
    pool = RCAConfigTestPool()
    assert "z_score" in pool and "scan_missing_data" in pool
    assert len(pool) == len(pool.cfgs_lookup)


@pytest.mark.parametrize("name", sorted(RCAConfigTestPool().cfgs_lookup))
def test_packaged_configurations_climb_the_lineage(name):
    """A failing node climbs to the parents holding the failing features (or, for a model's
    accuracy, hands its context to the data checks), and otherwise ends; every test named is in
    the test catalogue."""
    from tamrix_helmsy.engine.test_pool import ConfigTestPool

    catalogue = {t.alias for t in ConfigTestPool().list_all_configs}
    config = RCAConfigTestPool()[name].rca_config
    assert name in catalogue
    assert {test for tests in config.tests.nodes.values() for test in tests} <= catalogue
    graph = config.rca_networkx_graph
    for node in config.tests.nodes:
        assert graph.edges[node, "T"]["condition"] == "success"
        failing = [target for target in graph.successors(node)
                   if graph.edges[node, target]["condition"] == "failure"]
        assert failing == [node] or node not in failing
        if node in failing:
            loop = graph.edges[node, node]
            assert loop["switch_to_parent_context"] and loop["feature_filter"]
        else:
            assert all(not graph.edges[node, target]["switch_to_parent_context"] and
                       graph.edges[target, target]["switch_to_parent_context"]
                       for target in failing) and failing


def test_text_source_and_lookups():
    pool = RCAConfigTestPool(json.dumps([entry("t", 1.0), entry("t", 2.0), entry("T2")]))
    assert len(pool.cfgs) == 3 and len(pool) == 2
    assert pool["t"].rca_config.tests.config["a"]["t"]["threshold"] == 2.0
    assert "t" in pool and "T" not in pool
    with pytest.raises(KeyError, match="missing"):
        pool["missing"]
    graph = pool["t"].rca_config.rca_networkx_graph
    assert ("b", "T") in graph.edges


def test_folders(tmp_path):
    (tmp_path / "one.json").write_text(json.dumps([entry("x")]))
    (tmp_path / "two.JSON").write_text(json.dumps([entry("y")]))
    (tmp_path / "empty.json").write_text("[]")
    pool = RCAConfigTestPool(tmp_path)
    assert "x" in pool and "y" not in pool
    assert len(RCAConfigTestPool(tmp_path / "one.json")) == 0
    assert len(RCAConfigTestPool(tmp_path / "absent")) == 0
    assert len(RCAConfigTestPool("[]")) == 0


@pytest.mark.parametrize("source", [
    lambda tmp: str(tmp),
    lambda tmp: json.dumps([entry("x", version="1.0")]),
    lambda tmp: json.dumps([entry("x", graph=[["a", "c"]])]),
    lambda tmp: json.dumps([entry("x", graph=[["a", "b"], ["b", "a"]])]),
], ids=["folder-as-text", "two-part-version", "unknown-node", "cycle"])
def test_invalid_sources_are_refused(tmp_path, source):
    with pytest.raises(ValidationError):
        RCAConfigTestPool(source(tmp_path))
