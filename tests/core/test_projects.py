"""Projects: construction and its event, properties, identity, display, KPIs and lookup."""

import json

import pandas as pd
import pytest

import tamrix_helmsy.core.projects as projects
from tamrix_helmsy.core.db.events import Events
from tamrix_helmsy.core.db.models.project import Project as ProjectRecord
from tamrix_helmsy.core.projects import Project
from tamrix_helmsy.core.snapshots import (EmbeddingsSnapshotManager, RecommenderSnapshotManager,
                                          SnapshotManager, TimeseriesSnapshotManager)

DEFAULT_KPIS = {
    "nr_issues_found": 0, "nr_issues_tested": 0, "nr_pipelines_run": 0,
    "types_pipeline_run": [], "data_pipeline_kpis": [], "debias_pipeline_kpis": [],
    "percentage_fn_privileged": 0, "percentage_fn_unprivileged": 0,
    "diff_priv_unpriv_due_mislabel": 0, "additional_good_customers_potential_gain": 0,
    "decrease_in_diff_priv_unpriv_due_mislabel": 0,
    "decrease_in_nr_customers_mislabeled_due_bias": 0,
    "percentage_capture_additional_good_customers": 0,
}
DATA_RUN = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.3,
            "diff_priv_unpriv_due_mislabel": 0.2, "additional_good_customers_potential_gain": 5}
DEBIAS_RUN = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.05,
              "decrease_in_nr_customers_mislabeled_due_bias": 3,
              "percentage_capture_additional_good_customers": 0.4, "extra": "x"}


def names(log):
    return [event for event, _ in log]


def add_record(session, name, deleted=False, criteria=None):
    record = ProjectRecord(name=name, deleted=deleted, selection_criteria=criteria)
    session.add(record)
    session.commit()
    return record


class Final:
    def __init__(self):
        self.calls = 0

    def assign_final(self):
        self.calls += 1


def test_module_surface():
    assert projects.__all__ == ["open", "get_all_projects"]
    assert projects.ProjectRecord is ProjectRecord


def test_new_project_announces_itself_once(bare_bus, raised):
    project = Project("credit", selection_criteria="age > 30")
    assert names(raised) == [Events.PROJECT_CREATED]
    assert raised[0][1] == (project,)
    assert (project.name, project.selection_criteria, project.run_validated) == ("credit", "age > 30",
                                                                                 False)
    managers = [(project.snapshots, SnapshotManager),
                (project.recommender_snapshots, RecommenderSnapshotManager),
                (project.embeddings_snapshots, EmbeddingsSnapshotManager),
                (project.timeseries_snapshots, TimeseriesSnapshotManager)]
    for manager, kind in managers:
        assert type(manager) is kind and manager._project is project


def test_new_project_is_stored_inside_its_own_event(library_session, raised):
    project = Project("credit", selection_criteria="age > 30")
    # The record event of the creation handler is dispatched before the creation event ends.
    assert names(raised) == [Events.DB_RECORD_CREATED, Events.PROJECT_CREATED]
    record = library_session.query(ProjectRecord).one()
    assert raised[0][1] == (record,) and project.id == record.id
    assert (record.name, record.selection_criteria, record.owner.username) == \
        ("credit", "age > 30", "demo")
    raised.clear()
    project.name = "credit"
    assert raised == []
    project.name = "loans"
    assert names(raised) == [Events.DB_RECORD_CREATED, Events.PROJECT_UPDATED]
    library_session.expire_all()
    assert library_session.query(ProjectRecord).one().name == "loans"


def test_project_with_key_raises_nothing(raised):
    project = Project("credit", "k1")
    assert raised == [] and project.id == "k1"
    assert repr(project) == '<TAMRIX:Project [k1] "credit">'


@pytest.mark.parametrize("attribute", ["name", "selection_criteria"])
def test_property_change_announced_only_when_it_differs(bare_bus, raised, attribute):
    project = Project("credit", "k1", selection_criteria="crit")
    setattr(project, attribute, getattr(project, attribute))
    assert raised == []
    setattr(project, attribute, "other")
    assert names(raised) == [Events.PROJECT_UPDATED] and raised[0][1] == (project,)
    assert getattr(project, attribute) == "other"


def test_identity_by_name(bare_bus):
    a, b = Project("p", "k1"), Project("p", "k2")
    assert a == b and hash(a) == hash(b) == hash("p")
    assert a != "p" and Project("P", "k1") != a
    b.name = "q"
    assert hash(b) == hash("q") and a != b


@pytest.mark.parametrize("name, shown", [
    ("plain", "plain"),
    ("<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"),
    ('a & "b"', "a &amp; &quot;b&quot;"),
], ids=["plain", "markup", "ampersand-quote"])
def test_html_form_shows_the_name_as_text(name, shown):
    assert Project(name, "k1")._repr_html_() == f"\n<h3>{shown}</h3>\n<p>Project ID: k1</p>\n"


def test_factories(raised):
    record = ProjectRecord(id="k9", name="n", selection_criteria="s")
    project = Project.from_record(record)
    assert (project.id, project.name, project.selection_criteria) == ("k9", "n", "s")
    project = Project.from_json({"name": "n", "id": "k1", "selection_criteria": "s"})
    assert (project.id, project.name, project.selection_criteria) == ("k1", "n", None)
    assert project.kpis == DEFAULT_KPIS and raised == []
    with pytest.raises(KeyError):
        Project.from_json({"name": "n"})


def test_kpi_defaults_fill_the_callers_dictionary():
    mine = {"nr_pipelines_run": 3}
    project = Project("p", "k", mine)
    assert project.kpis is mine and mine == {**DEFAULT_KPIS, "nr_pipelines_run": 3}
    assert list(mine) == ["nr_pipelines_run"] + [k for k in DEFAULT_KPIS if k != "nr_pipelines_run"]
    empty = {}
    other = Project("p", "k", empty)
    assert empty == {} and other.kpis == DEFAULT_KPIS
    assert other.kpis["data_pipeline_kpis"] is not Project("q", "k").kpis["data_pipeline_kpis"]
    assert other.get_initial_pipeline() is None and other.get_final_pipeline() is None


def test_update_kpis_counts_types_and_runs(bare_bus, raised):
    project = Project("p", "k")
    project.update_kpis()
    assert project.kpis == DEFAULT_KPIS
    assert names(raised) == [Events.PROJECT_KPIS_UPDATED]
    assert raised[0][1][0] is project and raised[0][1][1] is project.kpis
    final = Final()
    project.update_kpis(["debias", "data", "debias"], 2, 4, 10, DATA_RUN, DEBIAS_RUN, final)
    project.update_kpis(types_pipeline_run=["data"], nr_pipelines_run=2, nr_issues_found=0,
                        data_pipeline_kpis={**DATA_RUN, "diff_priv_unpriv_due_mislabel": 0.01})
    kpis = project.kpis
    # Each type once, in the order first seen: the JSON text reads alike in every run.
    assert kpis["types_pipeline_run"] == ["debias", "data"]
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (4, 4, 10)
    assert len(kpis["data_pipeline_kpis"]) == 2 and kpis["debias_pipeline_kpis"] == [DEBIAS_RUN]
    # The latest data run replaces the headline values even when it is smaller.
    assert kpis["diff_priv_unpriv_due_mislabel"] == 0.01
    assert kpis["percentage_capture_additional_good_customers"] == 0.4 and final.calls == 1


def test_update_kpis_failures_keep_earlier_steps(bare_bus, raised):
    project = Project("p", "k")
    with pytest.raises(AttributeError):
        project.update_kpis(debias_pipeline_kpis=DEBIAS_RUN)
    assert project.kpis["debias_pipeline_kpis"] == [DEBIAS_RUN]
    assert project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0
    with pytest.raises(KeyError):
        project.update_kpis(data_pipeline_kpis={"percentage_fn_privileged": 1})
    assert project.kpis["percentage_fn_privileged"] == 1 and raised == []


def test_kpis_as_json_and_table(bare_bus):
    project = Project("p", "k")
    text = project.get_kpis()
    assert json.loads(text) == DEFAULT_KPIS and text.startswith('{\n  "nr_issues_found": 0,')
    assert '"types_pipeline_run": [],' in text and not text.endswith("\n")
    assert project.get_kpis_dataframe().empty
    project.update_kpis(data_pipeline_kpis=DATA_RUN, debias_pipeline_kpis=DEBIAS_RUN,
                        pipeline_object=Final())
    table = project.get_kpis_dataframe()
    assert table.index.tolist() == [0, 1]
    assert list(table.columns) == list(DATA_RUN) + list(DEBIAS_RUN)
    assert table.loc[0, "percentage_fn_privileged"] == 0.1 and pd.isna(table.loc[0, "extra"])


def test_project_record_lookup(library_session):
    record = add_record(library_session, "p")
    assert Project.from_record(record)._get_project_record(library_session) is record
    assert Project("p", "unknown")._get_project_record(library_session) is None


def test_lookup_collapses_names_and_ignores_letter_case(library_session, raised):
    assert projects.get_all_projects() == []
    first = add_record(library_session, "credit", criteria="one")
    add_record(library_session, "credit", criteria="two")
    add_record(library_session, "Credit")
    listed = projects.get_all_projects()
    assert sorted(p.name for p in listed) == ["Credit", "credit"]
    opened = projects.open("credit")
    assert (opened.id, opened.selection_criteria) == (first.id, "one")
    assert opened.kpis == DEFAULT_KPIS and raised == []


def test_open_missing_project(library_session, bare_bus, raised):
    with pytest.raises(FileNotFoundError, match="^No existing project 'nope'$"):
        projects.open("nope", create_if_missing=False)
    assert library_session.query(ProjectRecord).count() == 0 and raised == []
    created = projects.open(name="nope")
    assert created.name == "nope" and names(raised) == [Events.PROJECT_CREATED]


def test_deleted_project_is_not_handed_back_as_live(library_session, raised):
    add_record(library_session, "gone", deleted=True)
    for create in (True, False):
        with pytest.raises(FileNotFoundError, match="^Project 'gone' was deleted$"):
            projects.open("gone", create_if_missing=create)
    assert projects.get_all_projects() == [] and raised == []
    # A live record of the same name is the one handed out.
    live = add_record(library_session, "gone")
    assert projects.open("gone").id == live.id
    assert library_session.query(ProjectRecord).count() == 2
