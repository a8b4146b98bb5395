import dataclasses
from datetime import datetime
from types import SimpleNamespace

import pytest

from tamrix_helmsy.core.db.models import (Issue as IssueRecord, IssueAggregate as AggregateRecord,
                                          Scan as ScanRecord, ScanStatus, ScanType,
                                          Segment as SegmentRecord)
from tamrix_helmsy.core.scans import Aggregate, Issue, Scan, Segment, populate_record


def test_view_fields_and_frozen_records():
    assert [f.name for f in dataclasses.fields(Scan)] == [
        "id", "name", "created", "modified", "start_time", "end_time", "status", "log", "meta",
        "type", "segments", "issues", "aggregates"]
    assert [(f.name, f.type) for f in dataclasses.fields(Segment)] == [
        ("name", str), ("business_rule", str), ("volume", float),
        ("volume_percent_total", float), ("metric_tag", str)]
    assert dataclasses.fields(Scan)[6].type is ScanStatus
    assert len(dataclasses.fields(Issue)) == 10 and len(dataclasses.fields(Aggregate)) == 9

    one = Segment("all", "all", 3.0, 0.5, ":t:")
    assert one == Segment(name="all", business_rule="all", volume=3.0,
                          volume_percent_total=0.5, metric_tag=":t:")
    assert hash(one) == hash(Segment("all", "all", 3.0, 0.5, ":t:"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        one.name = "other"
    with pytest.raises(TypeError):
        Segment("all", "all", 3.0, 0.5)  # every field is required


class Exploding:
    name = "n"
    business_rule = "r"
    volume = 1.0
    volume_percent_total = 0.1

    @property
    def metric_tag(self):
        raise AssertionError("must not be read")


def test_populate_record_reads_fields_and_extras_win():
    record = SimpleNamespace(name="n", business_rule="r", volume=1, volume_percent_total=None,
                             metric_tag="::", unrelated=object())
    assert populate_record(Segment, record) == Segment("n", "r", 1, None, "::")
    assert populate_record(Segment, Exploding(), metric_tag="x").metric_tag == "x"
    with pytest.raises(AttributeError):
        populate_record(Segment, SimpleNamespace(name="n"))
    with pytest.raises(TypeError):
        populate_record(Segment, record, colour="red")
    with pytest.raises(TypeError):
        populate_record(dict, record)


@pytest.fixture
def stored_scan(library_session):
    db = library_session
    kind = ScanType(name="MISSING DATA")
    scan = ScanRecord(name="Scan 1", start_time=datetime(2024, 1, 2), status=ScanStatus.STARTED,
                      type=kind, meta={"k": [1]})
    db.add(scan)
    db.commit()
    return scan


def test_from_record_of_a_bare_running_scan(stored_scan):
    view = Scan.from_record(stored_scan)
    assert (view.name, view.type, view.status) == ("Scan 1", "MISSING DATA", ScanStatus.STARTED)
    assert view.status is ScanStatus.STARTED and view.status != "started"
    assert view.end_time is None and view.modified is None
    assert (view.segments, view.issues, view.aggregates) == ([], [], [])
    assert view.meta is stored_scan.meta
    view.segments.append("anything")  # the containers stay ordinary lists
    with pytest.raises(TypeError):
        hash(view)


def test_from_record_copies_children_and_keeps_subclass(library_session, stored_scan):
    db = library_session
    segment = SegmentRecord(name="all", business_rule="all", volume=4.0,
                            volume_percent_total=1.0, metric_tag=":m:", scan=stored_scan)
    db.add_all([segment,
                IssueRecord(issue="i", feature="f", metric="", metric_value=None, measure="",
                            measure_value=0.7, lower_threshold=0.0, upper_threshold=0.5,
                            value="", record="", scan=stored_scan, segment=segment),
                AggregateRecord(issue_name="i", feature_count=1.0, segment_count=1.0,
                                issues_tested_count=3.0, issues_found_count=1.0, metric="",
                                measure="", lower_threshold=0.0, upper_threshold=0.5,
                                scan=stored_scan)])
    db.commit()

    class MyScan(Scan):
        pass

    view = MyScan.from_record(stored_scan)
    assert type(view) is MyScan
    assert view.segments == [Segment("all", "all", 4.0, 1.0, ":m:")]
    assert view.issues == [Issue("i", "f", "", None, "", 0.7, 0.0, 0.5, "", "")]
    assert view.aggregates == [Aggregate("i", 1.0, 1.0, 3.0, 1.0, "", "", 0.0, 0.5)]
    # A later change of the stored scan does not reach the view.
    segment.name = "renamed"
    db.commit()
    assert view.segments[0].name == "all"
