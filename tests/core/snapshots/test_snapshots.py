"""Snapshots: fields, creation event, identity, rebuilding, significant features, and the
manager's creation and lookups."""

import numpy as np
import pandas as pd
import pytest

import tamrix_helmsy.core.snapshots as package
from tamrix_helmsy.core.config import tamrix_pipeline_details
from tamrix_helmsy.core.datasets.backend import DataBackend
from tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tamrix_helmsy.core.db.events import Events, register_handler
from tamrix_helmsy.core.db.models.project import Project as ProjectRecord
from tamrix_helmsy.core.db.models.snapshot import Snapshot as SnapshotRecord
from tamrix_helmsy.core.models import DefaultLogisticRegression
from tamrix_helmsy.core.projects import Project
from tamrix_helmsy.core.snapshot_stage import SnapshotStage, SnapshotStatus
from tamrix_helmsy.core.snapshots.snapshots import Snapshot, SnapshotManager, output_to_dataframe
from tamrix_helmsy.core.store import Store


def created(log):
    return [args for event, args in log if event is Events.SNAPSHOT_CREATED]


def new(project=None, **fields):
    values = dict(id=None, name="s", dataset=None, model=None, project=project,
                  comparison_dataset=None)
    values.update(fields)
    return Snapshot(**values)


def frame_dataset(n_features, rows=120):
    rng = np.random.default_rng(0)
    names = [f"f{i}" for i in range(n_features)]

    def split(n):
        x = pd.DataFrame(rng.normal(size=(n, n_features)), columns=names)
        # The target leans on the first features more than on the later ones.
        score = sum(x[name] * (n_features - i) for i, name in enumerate(names))
        return x, pd.Series((score > 0).astype(int), name="y")

    (xt, yt), (xv, yv), (xs, ys) = split(rows), split(rows), split(2)
    return SimplePandasDataset(x_train=xt, y_train=yt, x_valid=xv, y_valid=yv, x_test=xs, y_test=ys,
                               feature_names=names,
                               continuous_features=names, target_name="y", name="d")


class SparkLike:
    data_backend = DataBackend.SPARK


@pytest.fixture
def project(library_session):
    record = ProjectRecord(name="credit")
    library_session.add(record)
    library_session.commit()
    return Project.from_record(record)


def store_snapshot(session, project_id, name, features="a,b"):
    record = SnapshotRecord(name=name, project_id=project_id, stage=SnapshotStage.PRODUCTION,
                            status=SnapshotStatus.FINAL, significant_features=features,
                            pipeline_id="pipe", run_id="run")
    session.add(record)
    session.commit()
    return record


def test_package_exports():
    assert package.__all__ == [
        "SnapshotStage", "SnapshotStatus", "SnapshotManager", "Snapshot",
        "RecommenderSnapshotManager", "RecommenderSnapshot", "EmbeddingsSnapshotManager",
        "EmbeddingsSnapshot", "TimeseriesSnapshotManager", "TimeseriesSnapshot", "SnapshotScanType"]
    assert package.Snapshot is Snapshot and package.SnapshotStatus is SnapshotStatus


def test_defaults_are_fresh_per_snapshot(bare_bus):
    a, b = new(), new()
    assert (a.bias_params, a.stage, a.status, a.generate_data_profiles,
            a.enable_significance_calculation, a.pipeline_id, a.run_id) == (
        None, SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL, False, False, None, None)
    assert isinstance(a.store, Store) and a.store is not b.store
    assert a.significant_features == [] and a.significant_features is not b.significant_features
    with pytest.raises(TypeError):
        Snapshot(None, "s", None, None, None)


def test_creation_event(bare_bus, raised):
    snapshot = new(significant_features=["x"])
    assert created(raised) == [(snapshot,)] and snapshot.significant_features == ["x"]
    raised.clear()
    new(id="k", enable_significance_calculation=True, dataset=SparkLike())
    assert raised == []


@pytest.mark.parametrize("left, right, equal", [
    (dict(id="k"), dict(id="k", name="other", stage=SnapshotStage.PRODUCTION), True),
    (dict(id="k"), dict(id="j"), False),
    (dict(id=None), dict(id=None), False),
], ids=["same-key", "other-key", "no-key"])
def test_identity_by_key(bare_bus, left, right, equal):
    a, b = new(**left), new(**right)
    assert (a == b) is equal and hash(a) == hash(left["id"])
    if equal:
        assert hash(a) == hash(b)


def test_identity_against_itself_and_other_kinds(bare_bus):
    unsaved = new()
    assert unsaved != unsaved
    keyed = new(id="k")

    class Other:
        id = "k"

    assert keyed != Other() and keyed != "k"


@pytest.mark.parametrize("stored, names", [
    ("a,b", ["a", "b"]),
    (None, [""]),
    ("", [""]),
    (" a,b", [" a", "b"]),
], ids=["two", "none", "empty", "leading-blank"])
def test_rebuilt_feature_lists(raised, stored, names):
    record = SnapshotRecord(id="k", name="n", stage=SnapshotStage.PRODUCTION,
                            status=SnapshotStatus.FINAL, significant_features=stored,
                            pipeline_id="p", run_id="r")
    snapshot = Snapshot.from_record(record, "proj")
    assert snapshot.significant_features == names
    assert (snapshot.id, snapshot.name, snapshot.stage, snapshot.status, snapshot.pipeline_id,
            snapshot.run_id, snapshot.project) == ("k", "n", SnapshotStage.PRODUCTION,
                                                   SnapshotStatus.FINAL, "p", "r", "proj")
    assert (snapshot.dataset, snapshot.model, snapshot.comparison_dataset,
            snapshot.bias_params) == (None, None, None, None)
    assert raised == []


def test_from_json(bare_bus, raised):
    record = {"id": "k", "name": "n", "stage": 1, "status": "x", "significant_features": "a",
              "pipeline_id": None, "run_id": None}
    snapshot = Snapshot.from_json(record, "proj")
    assert (snapshot.stage, snapshot.status, snapshot.significant_features) == (1, "x", ["a"])
    assert raised == []
    fresh = Snapshot.from_json({**record, "id": None}, "proj")
    assert created(raised) == [(fresh,)]
    with pytest.raises(KeyError):
        Snapshot.from_json({"id": "k"}, "proj")


def test_output_to_dataframe():
    empty = output_to_dataframe(([], [], [], "ignored"))
    assert isinstance(empty, tuple) and len(empty) == 3
    assert all(isinstance(f, pd.DataFrame) and f.empty for f in empty)
    segments, _, _ = output_to_dataframe(([{"name": "all", "size": 3}], [], []))
    assert segments.to_dict("records") == [{"name": "all", "size": 3}]



def test_output_to_dataframe_frames_records_as_pandas_does():
    from tamrix_helmsy.core.issues import Issue, IssueAggregate, Segment

    def accuracy(a, b):
        return 0.0

    issues = [Issue(name="drift", feature="age", segment="all", metric=accuracy,
                    metric_value=np.float64(0.5), threshold=(0.0, 1.0), value=3, record="r1"),
              Issue(name="drift", feature="age", segment="all", threshold=(0.0, 1.0),
                    potential_causes={"income": 0.7}, value=[1, 2])]
    segments = [Segment(name="all", business_rule="all", mask="", tags={"a", "b"})]
    aggregates = [IssueAggregate(name="drift", features={"age"}), IssueAggregate(name="gap")]
    mixed = [issues[0], {"name": "plain"}]
    for records in (issues, segments, aggregates):
        framed = output_to_dataframe((records, records, records))
        for frame in framed:
            pd.testing.assert_frame_equal(frame, pd.DataFrame(records))
    with pytest.raises(TypeError):
        output_to_dataframe((mixed, [], []))
    kept = output_to_dataframe(([], issues, []))[1]
    assert kept.loc[1, "potential_causes"] is not issues[1].potential_causes  # a copy

@pytest.mark.parametrize("key", [None, ""], ids=["none", "empty"])
def test_scans_of_an_unstored_snapshot(bare_bus, key):
    snapshot = new(id="k")
    snapshot.id = key
    assert snapshot.get_all_scans() == []


def test_significance_skipped_without_pandas_or_model(bare_bus):
    assert new(dataset=SparkLike(), model=DefaultLogisticRegression(),
               enable_significance_calculation=True,
               significant_features=["x"]).significant_features == ["x"]
    model = DefaultLogisticRegression()
    new(dataset=frame_dataset(3), model=None, enable_significance_calculation=True)
    assert not model.isfitted


def test_significance_ranks_before_announcing(bare_bus, raised):
    seen = []

    def at_event(snapshot):
        seen.append(list(snapshot.significant_features))

    register_handler(Events.SNAPSHOT_CREATED, at_event)
    model = DefaultLogisticRegression()
    snapshot = new(dataset=frame_dataset(5), model=model, enable_significance_calculation=True)
    assert seen == [snapshot.significant_features]
    assert model.isfitted and sorted(snapshot.significant_features) == [f"f{i}" for i in range(5)]
    assert snapshot.significant_features[0] == "f0"
    assert created(raised) == [(snapshot,)]
    again = list(snapshot.significant_features)
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == again * 2


def test_significance_keeps_twenty_given_names_first(bare_bus):
    snapshot = new(dataset=frame_dataset(25, rows=40), model=DefaultLogisticRegression(),
                   enable_significance_calculation=True, significant_features=["a", "b", "c"])
    kept = snapshot.significant_features
    assert len(kept) == 20 and kept[:3] == ["a", "b", "c"]
    # Computed names follow the given ones, each once.
    assert len(set(kept[3:])) == 17 and set(kept[3:]) < {f"f{i}" for i in range(25)}


# The manager.

def test_create_fills_run_and_passes_fields(project, bare_bus, raised):
    manager = project.snapshots
    assert isinstance(manager, SnapshotManager) and manager._project is project
    model = DefaultLogisticRegression()
    plain = manager.create(name="a", dataset="d", model=model)
    assert (plain.id, plain.project, plain.pipeline_id, plain.run_id) == (None, project, None, None)
    assert created(raised) == [(plain,)]
    with tamrix_pipeline_details("pipe", "run-1"):
        ran = manager.create(name="b", dataset="d", model=model, comparison_dataset="c",
                             pipeline_id="mine", generate_data_profiles=True,
                             enable_significance_calculation=False,
                             stage=SnapshotStage.PRODUCTION, bias_params="bias")
        both = manager.create(name="c", dataset="d", model=model, pipeline_id="p",
                              pipeline_run_id="r")
    assert (ran.pipeline_id, ran.run_id, ran.comparison_dataset, ran.generate_data_profiles,
            ran.stage, ran.bias_params) == ("mine", "run-1", "c", True, SnapshotStage.PRODUCTION,
                                            "bias")
    assert (both.pipeline_id, both.run_id) == ("p", "r")


@pytest.mark.parametrize("kwargs, error", [
    (dict(id="k"), "multiple values for keyword argument 'id'"),
    (dict(project="p"), "multiple values for keyword argument 'project'"),
    (dict(run_id="r"), "multiple values for keyword argument 'run_id'"),
    (dict(colour="red"), "colour"),
], ids=["id", "project", "run_id", "unknown-field"])
def test_create_rejects_bad_keywords(project, bare_bus, raised, kwargs, error):
    with pytest.raises(TypeError, match=error):
        project.snapshots.create(name="a", dataset="d", model="m", **kwargs)
    assert raised == []


def test_create_is_keyword_only(project):
    with pytest.raises(TypeError):
        project.snapshots.create("a", "d", "m")


@pytest.mark.parametrize("project_id, deleted, message", [
    (None, False, "has no stored record"),
    ("nowhere", False, "^Unknown project id 'nowhere'.$"),
    ("stored", True, r"^The project 'old' \(id '.+'\) was deleted.$"),
], ids=["unsaved", "unknown-id", "deleted"])
def test_create_needs_a_live_project(library_session, bare_bus, raised, project_id, deleted,
                                     message):
    if project_id == "stored":
        record = ProjectRecord(name="old", deleted=deleted)
        library_session.add(record)
        library_session.commit()
        project_id = record.id
    owner = Project("old", project_id)
    with pytest.raises(ValueError, match=message):
        owner.snapshots.create(name="a", dataset="d", model="m")
    assert created(raised) == []


def test_lookups_stay_within_the_project(project, library_session, raised):
    other = ProjectRecord(name="other")
    library_session.add(other)
    library_session.commit()
    mine = store_snapshot(library_session, project.id, "shared")
    store_snapshot(library_session, other.id, "theirs")
    theirs_shared = store_snapshot(library_session, other.id, "shared")
    manager = project.snapshots

    by_id = manager.get_by_id(mine.id)
    assert by_id.id == mine.id and by_id.project is project
    assert (by_id.dataset, by_id.model, by_id.significant_features) == (None, None, ["a", "b"])
    assert manager.get_by_id("missing") is None
    assert manager.get_by_name("shared").id == mine.id
    assert manager.get_by_name("theirs") is None and manager.get_by_name("missing") is None
    assert [s.id for s in manager.get_all()] == [mine.id]
    # A snapshot of another project can still be reached by its key.
    assert manager.get_by_id(theirs_shared.id).project is project
    assert manager.get_by_id(mine.id) == by_id and manager.get_by_id(mine.id) is not by_id
    assert raised == []


def test_get_all_of_a_project_without_snapshots(project):
    assert project.snapshots.get_all() == []
