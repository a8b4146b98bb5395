"""A DOT graph as the JSON document of objects and edges."""

import json

import pydot
import pytest

from tamrix_helmsy.engine.utils.dot_to_json import generate_json_lineage, unquote


def test_an_empty_graph():
    graph = pydot.Dot("g", graph_type="digraph")
    assert generate_json_lineage(graph) == '{"objects": [], "edges": []}'
    assert graph.get("_gvid") == 0


def test_flat_nodes_and_an_edge():
    graph = pydot.Dot("g", graph_type="digraph")
    graph.add_node(pydot.Node("a"))
    graph.add_node(pydot.Node("b"))
    graph.add_edge(pydot.Edge("a", "b"))
    assert json.loads(generate_json_lineage(graph)) == {
        "objects": [{"_gvid": 1, "name": "a"}, {"_gvid": 2, "name": "b"}],
        "edges": [{"_gvid": 0, "tail": 1, "head": 2}],
    }


@pytest.fixture
def nested():
    graph = pydot.Dot("g", graph_type="digraph")
    c = pydot.Subgraph("C")
    d = pydot.Subgraph("D")
    graph.add_subgraph(c)
    c.add_subgraph(d)
    d.add_node(pydot.Node("y", fontsize=12))
    c.add_node(pydot.Node("x"))
    graph.add_node(pydot.Node("z"))
    d.add_edge(pydot.Edge("y", "y"))
    c.add_edge(pydot.Edge("x", "y"))
    graph.add_edge(pydot.Edge("z", "y"))
    graph.add_subgraph(pydot.Subgraph("E"))
    return graph


def test_nested_subgraphs_are_listed_in_pre_order(nested):
    text = generate_json_lineage(nested)
    document = json.loads(text)
    names = [(o["name"], o["_gvid"]) for o in document["objects"]]
    assert names == [("C", 1), ("D", 2), ("y", 3), ("x", 4), ("E", 5), ("z", 6)]
    objects = {o["name"]: o for o in document["objects"]}
    assert objects["C"]["nodes"] == [2, 4] and objects["D"]["nodes"] == [3]
    assert objects["E"]["nodes"] == [] and "nodes" not in objects["x"]
    assert objects["y"]["fontsize"] == 12
    assert [(e["_gvid"], e["tail"], e["head"]) for e in document["edges"]] == [
        (0, 3, 3), (1, 4, 3), (2, 6, 3)
    ]
    assert generate_json_lineage(nested) == text  # converting again gives the same text
    indented = generate_json_lineage(nested, indent=2)
    assert json.loads(indented) == document and "\n  " in indented


def test_quoted_names_and_values():
    graph = pydot.Dot("g", graph_type="digraph")
    graph.add_node(pydot.Node('"df.iloc[:100],1"', label='"'))
    graph.add_node(pydot.Node("b", label='""x""', note='"half'))
    graph.add_edge(pydot.Edge('"df.iloc[:100],1"', "b"))
    document = json.loads(generate_json_lineage(graph))
    first, second = document["objects"]
    assert first["name"] == "df.iloc[:100],1" and first["label"] == ""
    assert second["label"] == '"x"' and second["note"] == '"half'
    assert document["edges"][0]["tail"] == 1
    assert unquote(5) == 5 and unquote('"') == "" and unquote('a"') == 'a"'


def test_duplicate_names_and_unknown_endpoints_fail():
    graph = pydot.Dot("g", graph_type="digraph")
    for name in ("A", "B"):
        sub = pydot.Subgraph(name)
        sub.add_node(pydot.Node("same"))
        graph.add_subgraph(sub)
    with pytest.raises(AssertionError) as raised:
        generate_json_lineage(graph)
    assert str(raised.value) == ""

    graph = pydot.Dot("g", graph_type="digraph")
    graph.add_node(pydot.Node('"q"'))
    graph.add_edge(pydot.Edge("q", "missing"))
    with pytest.raises(KeyError, match="^'q'$"):
        generate_json_lineage(graph)


# --- the debug command ---------------------------------------------------------------------------


def _command():
    import shutil
    import sys
    from pathlib import Path

    found = Path(sys.executable).with_name("tamrix-dot-to-json")
    return str(found) if found.exists() else shutil.which("tamrix-dot-to-json")


def _run(*args, cwd=None):
    import subprocess

    return subprocess.run(
        [_command(), *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_command_called_bare_prints_its_usage(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    done = _run("--output-dir", str(out), cwd=out)
    assert done.returncode == 1
    assert done.stderr.startswith("Usage: ") and " script.py" in done.stderr
    assert list(out.iterdir()) == []


def test_command_writes_both_files_for_a_script(tmp_path, seeded_capture_targets):
    project = tmp_path / "project"
    (project / "pkg").mkdir(parents=True)
    script = project / "pkg" / "job.py"
    script.write_text(
        "import os\nimport pandas as pd\n"
        "where = open('where.txt', 'w').write(os.getcwd())\n"
        "values = pd.DataFrame({'a': [1, 2, 3]})\n"
        "doubled = values.mul(2)\n"
        "raise RuntimeError('part-way')\n"
    )
    out = tmp_path / "out"
    out.mkdir()
    (out / "dot_to_json.json").write_text("old")
    done = _run("pkg/job.py", "--output-dir", str(out), cwd=project)
    assert done.returncode == 0, done.stderr
    assert (project / "pkg" / "where.txt").read_text() == str(project / "pkg")
    dot = (out / "dot_to_json.dot").read_text()
    document = json.loads((out / "dot_to_json.json").read_text())
    assert "values" in dot and "doubled" in dot
    assert {"objects", "edges"} == set(document)
    assert oct((out / "dot_to_json.dot").stat().st_mode & 0o777) == oct(0o600)


def test_command_follows_no_link_at_its_file_names(tmp_path):
    script = tmp_path / "job.py"
    script.write_text("x = 1\n")
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    (out / "dot_to_json.dot").symlink_to(victim)
    done = _run(str(script), f"--output-dir={out}")
    assert done.returncode != 0
    assert victim.read_text() == "keep"
