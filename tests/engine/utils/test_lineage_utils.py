"""The lineage graph of captured states in DOT and JSON form."""

import json

import astroid
import pandas as pd
import pytest

from tamrix_helmsy.engine.entities.scanner import (
    DataframeState,
    FunctionMapping,
    UnstructuredState,
)
from tamrix_helmsy.engine.utils.lineage_utils import (
    create_lineage_graph_from_nodes,
    format_func_name,
    state_get_name,
    state_to_node,
)


def state(name=None, stack=("main",), parents=(), call=None, node=None, names=None, cls=None):
    made = (cls or DataframeState)(
        value=pd.DataFrame({"x": [1]}) if cls is None else object(),
        line_no=1,
        func_stack=tuple(stack),
        state_name=name,
        names=set(names if names is not None else ([name] if name else [])),
        parent_func_mapping=call,
        node=node,
    )
    for parent in parents:
        made.parent.add(parent)
        parent.children.add(made)
    return made


def graph(states, fmt="json"):
    text = create_lineage_graph_from_nodes(states_in_lineage=states, lineage_format=fmt)
    return json.loads(text) if fmt == "json" else text


def objects_by_name(document):
    return {o["name"]: o for o in document["objects"]}


def test_an_empty_set_gives_a_bare_graph():
    assert graph(set(), "dot") == 'digraph "full-lineage" {\ncompound=true;\n}\n'
    assert graph(set()) == {"objects": [], "edges": []}


def test_states_sit_in_clusters_of_their_function_stack():
    inner = state("r", ("main", "f,17", "for r in rows:,#9"))
    outer = state("g", ("main", "f,17"))
    top = [state("a", ()), state("b", ("main",)), state("c", ("h,3",))]
    document = graph([inner, outer, *top])
    objects = objects_by_name(document)
    f_cluster, loop = objects["cluster_f,17"], objects["cluster_for r in rows:,#9"]
    assert f_cluster["label"] == "f" and loop["label"] == "for r in rows:"
    assert f_cluster["bgcolor"] == "#50E6FF"
    assert loop["_gvid"] in f_cluster["nodes"]
    assert objects[f"node_{inner.state_id.hex}"]["_gvid"] in loop["nodes"]
    assert objects[f"node_{outer.state_id.hex}"]["_gvid"] in f_cluster["nodes"]
    assert len([o for o in document["objects"] if o["name"].startswith("cluster_")]) == 2
    node = objects[f"node_{top[0].state_id.hex}"]
    assert (node["style"], node["fillcolor"], node["shape"], node["fontsize"]) == (
        "filled", "#FFE18E", "circle", 12
    )
    assert objects_by_name(graph([state("x", ("main", "for a, b in pairs:,#3"))]))[
        "cluster_for a, b in pairs:,#3"
    ]["label"] == "for a, b in pairs:"


def test_repeated_names_get_backticks_per_stack():
    states = [state("df") for _ in range(3)] + [state("df", ("main", "f,1"))]
    labels = sorted(
        o["label"] for o in graph(states)["objects"] if o["name"].startswith("node_")
    )
    assert labels == ["df", "df", "df`", "df``"]


def test_state_names():
    raw = state("raw")
    assert state_get_name(state(None, names=["x"])) == "AnonymousDFState"
    assert state_get_name(state(None, names=["raw", "y"], parents=[raw])) == "raw"
    assert state_get_name(state(None, names=["only"], parents=[state("p")])) == "only"
    assert state_get_name(state(None, names=[], parents=[state("p")])) == "p"
    assert state_get_name(state(None, cls=UnstructuredState)) == "AnonymousUnstructuredState"
    assert state_to_node(state(None, cls=UnstructuredState)).get("fillcolor") == "#DAB1DA"
    assert format_func_name(astroid.extract_node("pd.read_csv(path)")) == "pd.read_csv"
    assert format_func_name(astroid.extract_node("a + b")) == "a + b"


def test_a_call_is_a_diamond_between_parents_and_result():
    load = FunctionMapping(function_name="load")
    a, b = state("a"), state("b")
    c = state("c", parents=[a, b], call=load)
    d = state("d", parents=[a, b], call=load)  # a second result of the same call
    document = graph([a, b, c, d])
    objects = objects_by_name(document)
    diamond = objects[f"load,{load.function_id}"]
    assert (diamond["shape"], diamond["label"], diamond["fillcolor"]) == ("diamond", "load",
                                                                          "#46A0FF")
    gvid = {name: o["_gvid"] for name, o in objects.items()}
    edges = {(e["tail"], e["head"]) for e in document["edges"]}
    node = {s: gvid[f"node_{s.state_id.hex}"] for s in (a, b, c, d)}
    assert edges == {
        (node[a], diamond["_gvid"]), (node[b], diamond["_gvid"]),
        (diamond["_gvid"], node[c]), (diamond["_gvid"], node[d]),
    }
    # Without its parents in the set the call is not drawn.
    lonely = graph([c])
    assert lonely["edges"] == [] and len(lonely["objects"]) == 1


def test_a_call_leaves_the_cluster_of_the_function_that_ran():
    inside = state("rows", ("main", "load,88"))
    raw = state("raw")
    loaded = state("df", ("main",), parents=[raw], call=FunctionMapping(function_name="load"))
    text = graph([inside, raw, loaded], "dot")
    assert f'node_{inside.state_id.hex} -> node_{loaded.state_id.hex} [ltail="cluster_load,88"]' in text
    assert "diamond" not in text


def test_a_cluster_without_nodes_of_its_own_gets_a_diamond():
    deep = state("x", ("main", "load,88", "for r in rows:,#2"))
    raw = state("raw")
    loaded = state("df", ("main",), parents=[raw], call=FunctionMapping(function_name="load"))
    document = graph([deep, raw, loaded])
    assert any(o.get("shape") == "diamond" for o in document["objects"])


def test_call_text_with_colons_and_one_call_under_two_stacks_convert_to_json():
    df = state("df")
    node = astroid.extract_node("head = df.iloc[:100]")
    head = state("head", parents=[], node=node)
    document = graph([df, head])
    diamond = next(o for o in document["objects"] if o.get("shape") == "diamond")
    assert diamond["label"] == "df.iloc[:100]"
    assert diamond["name"] == f"df.iloc[:100],{head.state_id}"
    assert document["edges"][0]["head"] == objects_by_name(document)[f"node_{head.state_id.hex}"][
        "_gvid"
    ]

    call = FunctionMapping(function_name="split")
    source = state("data")
    here = state("train", ("main",), parents=[source], call=call)
    there = state("test", ("main", "g,4", "for k in ks:,#5"), parents=[source], call=call)
    document = graph([source, here, there])
    diamonds = [o for o in document["objects"] if o.get("shape") == "diamond"]
    assert len(diamonds) == 1
    heads = {e["head"] for e in document["edges"] if e["tail"] == diamonds[0]["_gvid"]}
    assert len(heads) == 2


def test_unknown_formats_are_named():
    with pytest.raises(ValueError, match="^Invalid format: svg$"):
        graph({state("a")}, "svg")
