import copy
import gc
import logging
import pickle
import re
import subprocess
import sys
import textwrap
from datetime import timezone

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.pipelines.pipeline as pipeline_module
from tamrix_helmsy.core.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate, IssueBuilder, Segment
from tamrix_helmsy.core.pipelines.pipeline import Pipeline, PipelineState
from tamrix_helmsy.core.pipelines.step import Step
from tamrix_helmsy.core.store import Store

LOGGER = "tamrix_helmsy.core.pipelines.pipeline"


class Record(Step):
    """Appends its label to the store's `trail` and tags the pipeline."""

    def __init__(self, label):
        self.label = label

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("trail", [])
        pipeline.store.trail.append((self.label, log.name))
        pipeline.add_tag(self.label)


class Fail(Step):
    def __init__(self, error, state=None):
        self.error, self.state = error, state

    def execute(self, log, pipeline, **kwargs):
        if self.state is not None:
            pipeline.state = self.state
        raise self.error


class Report(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(issue("found"))
        pipeline.add_segment(Segment("s", "`a` == 1", None, {"t"}))


def issue(name, segment="all"):
    return IssueBuilder().add_issue_name(name).add_segment(segment).build()


def messages(caplog):
    return [(r.name, r.getMessage()) for r in caplog.records if r.name.startswith(LOGGER)]


# Run states and the step contract ---------------------------------------------------------


def test_states_are_a_plain_enumeration():
    assert [(s.name, s.value) for s in PipelineState] == [
        ("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]
    assert PipelineState.COMPLETE != 3
    assert Pipeline(steps=[Record("a")]).state is PipelineState.IDLE


def test_step_is_abstract_and_represents_its_class():
    with pytest.raises(TypeError, match="abstract"):
        Step()

    class NoExecute(Step):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoExecute()

    class Deeper(Record):
        pass

    assert repr(Record("a")) == "<Step: Record>"
    assert repr(Deeper("a")) == "<Step: Deeper>"
    assert type(Step).__name__ == "ABCMeta" and Step.__bases__ == (object,)


def test_execute_gets_the_log_and_the_pipeline_by_position_and_keeps_its_defaults():
    seen = []

    class WithOptions(Step):
        def execute(self, log, pipeline, factor=3, **kwargs):
            seen.append((log, pipeline, factor, kwargs))

    p = Pipeline("p", steps=[WithOptions()])
    p.run()
    assert seen == [(p.log, p, 3, {})]


# Construction ------------------------------------------------------------------------------


def test_constructor_fields_in_order():
    p = Pipeline("Demo", steps=[Record("a")])
    assert list(vars(p)) == [
        "name", "steps", "store", "state", "deleted", "child_pipelines", "id", "log", "parent_id",
        "start_date", "record_to_db", "issues", "dataissues", "aggregate_issues", "segments",
        "issue_storage_limit", "model"]
    assert (p.deleted, p.child_pipelines, p.id, p.parent_id, p.start_date) == (
        False, [], -1, None, None)
    assert p.record_to_db is True and p.issue_storage_limit == DEFAULT_ISSUE_LIMIT == 10000
    assert p.model is None and p.log.name == f"{LOGGER}.Demo"
    assert p.store._pipeline_name == "demo" and p.store.demo is p.store
    assert repr(p) == "<Demo (-1)>"
    assert Pipeline.TYPE == "base"


@pytest.mark.parametrize("type_, prefix", [
    ("base", "BasePipeline"),
    ("identify-feature-leak", "IdentifyFeatureLeakPipeline"),
    ("EDA", "EdaPipeline"),
    ("x2y-z", "X2YZPipeline"),
], ids=["base", "dashes", "upper", "digits-split-words"])
def test_default_names_come_from_the_type_and_numpys_random_state(type_, prefix):
    class Typed(Pipeline):
        TYPE = type_

    np.random.seed(7)
    first = Typed(name="", steps=[]).name
    assert re.fullmatch(re.escape(prefix) + r"\d{4}", first)
    assert 1 <= int(first[-4:]) <= 999
    np.random.seed(7)
    again = Typed(steps=[])
    assert again.name == first and again.default_pipeline_name() != first


def test_store_choice():
    given, inherited = Store(), Store()
    inherited.shared = 1
    assert Pipeline("a", store=given, inherit_store=inherited).store is given
    child = Pipeline("b", inherit_store=inherited).store
    assert child._parent_store is inherited and child.shared == 1
    child.own = 2
    assert "own" not in inherited._db
    assert Pipeline("c").store._parent_store is None
    # A store handed from pipeline to pipeline answers to the newest name.
    Pipeline("Second", store=given)
    assert given._pipeline_name == "second"


def test_a_subclass_may_set_model_and_store_before_the_base_constructor():
    preset = Store()

    class Preset(Pipeline):
        TYPE = "preset"

        def __init__(self, **kwargs):
            self.model = "model"
            self.store = preset
            super().__init__(**kwargs)

    p = Preset(name="P", steps=[Record("a")], anything="ignored")
    assert p.model == "model" and p.store is preset and preset._pipeline_name == "p"
    assert Preset(name="Q", store=Store()).store is not preset


def test_registry_holds_pipelines_weakly_and_parent_reads_it():
    registry = pipeline_module._pipelines_by_id
    orphan = Pipeline("orphan")
    assert orphan.parent is None
    parent = Pipeline("parent")
    child = Pipeline("child", parent_pipeline=parent)
    assert child.parent_id == -1 and registry[-1] is child
    assert child.parent is child  # every id is -1: the newest pipeline answers
    assert child.get_algorithm_class_name() is None
    del child
    gc.collect()
    assert -1 not in registry
    assert Pipeline("late", parent_pipeline=parent).parent is not parent


def test_algorithm_class_name():
    class Named:
        NAME = "Forest"

    p = Pipeline("p")
    p.model = Named()
    assert p.get_algorithm_class_name() == "Forest"
    p.model = object()
    assert p.get_algorithm_class_name() == "Unknown"
    child = Pipeline("child", parent_pipeline=Pipeline("first"))
    newest = Pipeline("newest")  # every id is -1: the newest pipeline is everyone's parent
    newest.model = Named()
    assert child.parent is newest and child.get_algorithm_class_name() == "Forest"


# Runs --------------------------------------------------------------------------------------


def test_run_without_steps_changes_nothing(caplog):
    caplog.set_level(logging.INFO)
    p = Pipeline("empty", steps=[])
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None
    assert messages(caplog) == []


def test_nested_run_shares_the_store_and_logs_each_level(caplog):
    caplog.set_level(logging.INFO)
    child = Pipeline("Child", steps=[Record("inner")], store=Store())
    parent = Pipeline("Parent", steps=[Record("outer"), child, Record("last")])
    parent.run()
    assert parent.state is child.state is PipelineState.COMPLETE
    assert child.store is parent.store and child.parent_id == -1
    assert parent.store.trail == [("outer", f"{LOGGER}.Parent"), ("inner", f"{LOGGER}.Child"),
                                  ("last", f"{LOGGER}.Parent")]
    assert parent.store.tags == ["outer", "inner", "last"]
    assert parent.store._pipeline_name == "parent"
    assert messages(caplog) == [
        (f"{LOGGER}.Parent", "Starting pipeline"),
        (f"{LOGGER}.Parent", "Start Phase Child"),
        (f"{LOGGER}.Child", "Starting pipeline"),
        (f"{LOGGER}.Child", "Completed pipeline"),
        (f"{LOGGER}.Parent", "Completed Phase Child"),
        (f"{LOGGER}.Parent", "Completed pipeline")]
    assert parent.start_date.tzinfo is timezone.utc


@pytest.mark.parametrize("given, expected", [(None, -1), (0, -1), (5, 5)],
                         ids=["none", "zero", "kept"])
def test_a_phase_gets_a_parent_id_only_when_it_has_none(given, expected):
    child = Pipeline("child", steps=[Record("a")])
    child.parent_id = given
    Pipeline("parent", steps=[child]).run()
    assert child.parent_id == expected


def test_a_failing_step_fails_every_level_and_the_error_passes_unchanged(caplog):
    caplog.set_level(logging.INFO)
    error = KeyError("boom")
    child = Pipeline("child", steps=[Report(), Fail(error), Record("never")])
    parent = Pipeline("parent", steps=[child, Record("never")])
    with pytest.raises(KeyError) as raised:
        parent.run()
    assert raised.value is error
    assert parent.state is child.state is PipelineState.FAILED
    assert len(child.issues) == 1 and "trail" not in parent.store._db
    assert "Completed pipeline" not in [m for _, m in messages(caplog)]


def test_a_phase_whose_init_steps_fails_keeps_its_state():
    child = Pipeline("child", steps=[])
    parent = Pipeline("parent", steps=[child])
    with pytest.raises(NotImplementedError):
        parent.run()
    assert child.state is PipelineState.IDLE and parent.state is PipelineState.FAILED


def test_a_step_that_sets_the_state_before_failing_keeps_it():
    p = Pipeline("p", steps=[Fail(ValueError("x"), state=PipelineState.COMPLETE)])
    with pytest.raises(ValueError):
        p.run()
    assert p.state is PipelineState.COMPLETE


def test_results_are_handed_out_by_reference_and_emptied_in_place_by_the_next_run():
    p = Pipeline("p", steps=[Report()])
    p.run()
    issues, segments = p.get_issues_output(), p.get_segments()
    first_start = p.start_date
    assert len(issues) == 1 and segments[0].name == "s"
    p.steps = [Record("a")]
    p.run()
    assert issues == [] and segments == [] and p.get_issues_output() is issues
    assert p.start_date >= first_start and p.state is PipelineState.COMPLETE


# Results ----------------------------------------------------------------------------------


def test_issue_storage_limit():
    p = Pipeline("p", issue_storage_limit=2)
    for name in "abc":
        p.add_issue(issue(name))
    assert [i.name for i in p.issues] == ["a", "b"]
    p.issue_storage_limit = 1
    p.add_issue(issue("d"))
    assert len(p.issues) == 2
    p.issue_storage_limit = 0
    for _ in range(3):
        p.add_dataissue("d")
        p.add_aggregate_issue("g")
    assert p.get_dataissues_output() == ["d"] * 3 and p.get_aggregate_issues() == ["g"] * 3
    p.issue_storage_limit = None
    with pytest.raises(TypeError):
        p.add_issue(issue("e"))


def test_add_segment_merges_tags_of_equal_rules():
    p = Pipeline("p")
    assert p.add_segment(Segment(1, "A", None, {"x"})) == 1
    assert p.add_segment(Segment(2, "A", None, {"y"})) == 1
    assert p.add_segment(Segment(3, "B", None, set())) == 3
    assert p.add_segment(Segment(4, None, None, {"u"})) == 4
    assert p.add_segment(Segment(5, None, None, {"v"})) == 4
    assert [(s.name, s.tags) for s in p.segments] == [(1, {"x", "y"}), (3, set()),
                                                       (4, {"u", "v"})]


def test_tags_and_metrics_live_in_the_store():
    parent_store = Store()
    parent_store.tags = ["p"]
    p = Pipeline("p", inherit_store=parent_store)
    p.add_tag("c")
    assert parent_store.tags == ["p", "c"] and "tags" not in p.store._db
    q = Pipeline("q")
    q.add_tag("t")
    q.add_tag("t")
    assert q.store.tags == ["t", "t"]
    metrics = q.get_metrics_for_pipeline()
    metrics["x"] = [1]
    assert q.get_metrics_for_pipeline() == {} and q.get_diff_metrics() == {}
    q.store.protected_metrics = {"tpr": [0.5]}
    assert q.get_protected_metrics() == {"tpr": [0.5]}
    table = q.get_issues()
    assert isinstance(table, pd.DataFrame) and table.shape == (0, 0)


# Pickling and copying ---------------------------------------------------------------------

USER_MODULE = '''
from tamrix_helmsy.core.pipelines.pipeline import Pipeline
from tamrix_helmsy.core.pipelines.step import Step


class Count(Step):
    def __init__(self, by):
        self.by = by

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("total", 0)
        pipeline.store.total += self.by
        pipeline.add_tag(f"by{self.by}")


class Counting(Pipeline):
    TYPE = "counting"

    def init_steps(self):
        if not self.steps:
            self.steps = [Count(1), Count(2)]
'''


def test_a_pipeline_round_trips_through_pickle_in_a_fresh_interpreter(tmp_path, monkeypatch):
    (tmp_path / "user_pipelines.py").write_text(USER_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    import user_pipelines

    p = user_pipelines.Counting(name="Counter")
    p.store.model = object()  # models are never pickled with a store
    p.run()
    payload = tmp_path / "pipeline.pickle"
    payload.write_bytes(pickle.dumps(p))
    script = textwrap.dedent(f"""
        import pickle, sys
        sys.path.insert(0, {str(tmp_path)!r})
        p = pickle.loads(open({str(payload)!r}, "rb").read())
        assert type(p).__module__ == "user_pipelines", type(p)
        assert p.state.name == "COMPLETE" and p.store.total == 3, p.store.total
        assert "model" not in p.store._db and p.log.name.endswith(".Counter")
        p.run()
        print(p.store.total, p.store.tags, p.state.name, [repr(s) for s in p.steps])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == (
        "6 ['by1', 'by2', 'by1', 'by2'] COMPLETE ['<Step: Count>', '<Step: Count>']")


def test_copies_share_or_copy_the_state_as_asked():
    p = Pipeline("p", steps=[Record("a")])
    p.run()
    shallow, deep = copy.copy(p), copy.deepcopy(p)
    assert shallow.store is p.store and shallow.steps is p.steps
    assert deep.store is not p.store and deep.store.tags == ["a"]
    assert deep.state is PipelineState.COMPLETE and deep.log is p.log
