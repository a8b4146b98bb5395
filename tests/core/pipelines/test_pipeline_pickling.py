"""Soft deletion and pickling of pipelines."""
import logging
import pickle
import subprocess
import sys

from tamrix_helmsy.core.pipelines.identify_pipeline import IdentifyBiasSources
from tamrix_helmsy.core.pipelines.pipeline import Pipeline, logger
from tamrix_helmsy.core.store import Store

from _step_kit import Run


def tree():
    root = Run(steps=[], store=Store())
    child, grandchild = Run(steps=[], store=Store()), Run(steps=[], store=Store())
    root.name, child.name, grandchild.name = "root", "child", "grandchild"
    root.log, child.log = logger.getChild("root"), logger.getChild("child")
    root.child_pipelines.append(child)
    child.child_pipelines.append(grandchild)
    return root, child, grandchild


def test_delete_flags_the_subtree_and_undelete_finds_the_first_match(caplog):
    root, child, grandchild = tree()
    with caplog.at_level(logging.WARNING):
        root.delete()
    assert root.deleted and child.deleted and grandchild.deleted
    assert [r.getMessage() for r in caplog.records] == [
        "Also deleted child pipelines: grandchild", "Also deleted child pipelines: child"]
    child.id = "c"
    assert root.undelete("nobody") is None and child.deleted
    assert root.undelete("c") is child and not child.deleted
    assert root.deleted and grandchild.deleted
    assert root.undelete(-1) is root and not root.deleted


def test_pickling_leaves_out_the_logger_and_weak_links(tmp_path):
    root, child, _ = tree()
    identify = IdentifyBiasSources(pipeline=root, record_to_db=False)
    identify.link = __import__("weakref").ref(root)
    identify.delete()
    state = identify.__getstate__()
    assert "log" not in state and state["link"] is None and identify.log is not None
    path = tmp_path / "identify.pkl"
    path.write_bytes(pickle.dumps(identify))
    code = ("import pickle, sys; p = pickle.loads(open(sys.argv[1], 'rb').read()); "
            "print(p.deleted, p.link, p.log.name, type(p).__name__)")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         check=True).stdout.split()
    assert out == ["True", "None", f"{logger.name}.{identify.name}", "IdentifyBiasSources"]
    restored = Pipeline.__new__(Pipeline)
    given = {"name": "p", "deleted": True}
    restored.__setstate__(given)
    assert restored.log is logger.getChild("p") and given["log"] is restored.log
