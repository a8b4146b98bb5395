import dataclasses

import pytest

import tamrix_helmsy.core.issues as issues_package
from tamrix_helmsy.core.issues.data_issues import DataIssue, DataIssueBuilder


def test_data_issue_record():
    assert [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]
    a = DataIssue("Missing feature", "age", 3.5, "all")
    assert a == DataIssue(name="Missing feature", feature="age", value=3.5, segment="all")
    assert len({a, DataIssue("Missing feature", "age", 3.5, "all")}) == 1
    assert repr(a) == "DataIssue(name='Missing feature', feature='age', value=3.5, segment='all')"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.value = 1
    with pytest.raises(TypeError):
        DataIssue("n", "f", "v")


def test_builder_builds_independent_records():
    builder = DataIssueBuilder()
    assert builder.build() == DataIssue(None, None, None, None)
    first = builder.reset().add_issue_name("Unknown category").add_feature_name("colour").add_value("teal").add_segment("all").build()
    second = builder.build()
    assert first == second and first is not second
    third = builder.add_value(-1.5).build()
    assert (first.value, third.value) == ("teal", -1.5)
    assert third == DataIssue("Unknown category", "colour", -1.5, "all")
    assert builder.reset().build() == DataIssue(None, None, None, None)


def test_add_feature_name_takes_the_issue_name_keyword():
    builder = DataIssueBuilder()
    assert builder.add_feature_name(issue_name="age").feature_name == "age"
    with pytest.raises(TypeError, match="feature_name"):
        builder.add_feature_name(feature_name="age")


def test_package_exports_exactly_the_vocabulary():
    names = ["Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder", "find_segment_parent",
             "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"]
    assert issues_package.__all__ == names
    namespace = {}
    exec("from tamrix_helmsy.core.issues import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(names)
    assert namespace["DataIssue"] is DataIssue
    assert namespace["DEFAULT_ISSUE_LIMIT"] == 10000
