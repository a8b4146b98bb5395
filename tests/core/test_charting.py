"""Data profiles and histogram summaries: stored once per dataset content, announced after the
commit, and the bin labels."""

import logging

import pandas as pd
import pytest
import sqlalchemy

from tamrix_helmsy.core import charting
from tamrix_helmsy.core.charting import (create_data_profile_records, generate_data_profile,
                                         generate_summary_histograms, str_index)
from tamrix_helmsy.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from tamrix_helmsy.core.db.events import Events
from tamrix_helmsy.core.db.models.charting import ChartSubmission, DataFeatureProfile
from tamrix_helmsy.core.db.models.session import get_session_factory


class Data:
    """The members of a dataset that the summaries read; counts every histogram asked for."""

    def __init__(self, checksum="c1", predictions=False):
        self.overall_checksum = checksum
        self.all_feature_names = ("uid", "day", "age", "city")
        self.id_feature_names = ("uid",)
        self.date_feature_names = ("day",)
        self.target_name = "label"
        self.prediction_name = "pred"
        self.has_predictions = predictions
        self.histograms = []
        self.profile_calls = []

    def histogram(self, feature_name, bins=15):
        self.histograms.append((feature_name, bins))
        return [[f"{feature_name}-bin"], [bins]]

    def generate_data_profile(self, group_by=None):
        self.profile_calls.append(group_by)
        profile = DataProfile(name="d", hash=self.overall_checksum)
        for condition in ([None] if group_by is None else ["city == 'A'", "city == 'B'"]):
            profile.add_feature_profile(FeatureDataProfile(
                feature="age", condition=condition, type=FeatureType.Categorical,
                distinct_values=3, minimum=1.0, maximum=9.0, missing_values=2,
                missing_values_percentage=0.25))
        return profile


def events_of(log, kind):
    return [args for event, args in log if event is kind]


@pytest.mark.parametrize("predictions, members", [
    (False, ["age", "city", "label"]),
    (True, ["age", "city", "label", "pred"]),
], ids=["without-predictions", "with-predictions"])
def test_summary_leaves_out_ids_and_dates(library_session, raised, predictions, members):
    data = Data(predictions=predictions)
    summary = generate_summary_histograms(data, bins=5)
    assert list(summary) == members and summary["age"] == [["age-bin"], [5]]
    stored = library_session.query(ChartSubmission).one()
    assert stored.hash == "c1" and list(stored.summary) == members
    assert events_of(raised, Events.SUMMARY_CREATED) == [(stored,)]


def test_summary_is_made_once_per_content(library_session, raised, caplog):
    first = generate_summary_histograms(Data())
    same_content = Data()
    with caplog.at_level(logging.INFO, logger="tamrix_helmsy.core.charting"):
        again = generate_summary_histograms(same_content)
    assert again == first and list(again) == list(first) and same_content.histograms == []
    assert "Histogram summary already created for this data." in caplog.messages
    assert library_session.query(ChartSubmission).count() == 1
    stored = library_session.query(ChartSubmission).one()
    assert events_of(raised, Events.SUMMARY_CREATED) == [(stored,), (stored,)]
    generate_summary_histograms(Data(checksum="c2"))
    assert library_session.query(ChartSubmission).count() == 2


def test_a_column_without_histogram_is_left_out_with_a_warning(library_session, raised, caplog):
    data = Data()
    real = data.histogram

    def broken_for_age(feature_name, bins=15):
        if feature_name == "age":
            raise ValueError("Bin edges must be unique")
        return real(feature_name, bins)

    data.histogram = broken_for_age
    with caplog.at_level(logging.WARNING, logger="tamrix_helmsy.core.charting"):
        summary = generate_summary_histograms(data)
    assert list(summary) == ["city", "label"]
    assert "No summary histogram of column 'age': ValueError: Bin edges must be unique" in \
        caplog.messages
    assert list(library_session.query(ChartSubmission).one().summary) == ["city", "label"]


OLD_CHART_TABLE = ("CREATE TABLE chartsubmission (id INTEGER NOT NULL PRIMARY KEY, hash VARCHAR, "
                   "created TIMESTAMP, summary JSON)")


def test_summaries_stored_twice_by_an_earlier_version_are_read_oldest_first(library_session):
    # The table as an earlier version made it, without a unique key, holding two rows of one
    # checksum.
    library_session.execute(sqlalchemy.text("DROP TABLE chartsubmission"))
    library_session.execute(sqlalchemy.text(OLD_CHART_TABLE))
    library_session.add_all([ChartSubmission(hash="c1", summary={"first": [[], []]}),
                             ChartSubmission(hash="c1", summary={"second": [[], []]})])
    library_session.commit()
    data = Data()
    assert generate_summary_histograms(data) == {"first": [[], []]} and data.histograms == []


def test_summary_stored_meanwhile_by_another_writer_is_used(library_session, raised, caplog):
    # Another writer stores the summary of the same content between the look-up and the insert:
    # the unique key refuses the second row and the stored one is returned.
    data = Data()
    real = data.histogram

    def slow_histogram(feature_name, bins=15):
        if feature_name == "label":
            other = get_session_factory().session_factory()
            other.add(ChartSubmission(hash="c1", summary={"theirs": [[], []]}))
            other.commit()
            other.close()
        return real(feature_name, bins)

    data.histogram = slow_histogram
    with caplog.at_level(logging.INFO, logger="tamrix_helmsy.core.charting"):
        assert generate_summary_histograms(data) == {"theirs": [[], []]}
    assert "Histogram summary already created for this data." in caplog.messages
    stored = library_session.query(ChartSubmission).one()
    assert events_of(raised, Events.SUMMARY_CREATED) == [(stored,)]


def test_profile_records_follow_the_profile():
    profile = Data().generate_data_profile(group_by="city")
    records = create_data_profile_records(profile)
    assert [r.condition for r in records] == ["city == 'A'", "city == 'B'"]
    row = records[0]
    assert (row.hash, row.feature, row.type, row.distinct_values, row.minimum_value,
            row.maximum_value, row.num_missing_values, row.percentage_missing_values) == (
        "c1", "age", 1, 3, 1.0, 9.0, 2, 0.25)
    assert row.id is None


def test_profile_is_stored_once_per_content(library_session, raised, caplog):
    data = Data()
    generate_data_profile(data, group_by="city")
    rows = library_session.query(DataFeatureProfile).all()
    assert [r.condition for r in rows] == ["city == 'A'", "city == 'B'"]
    assert events_of(raised, Events.DATA_PROFILE_CREATED) == [(rows[0],), (rows[1],)]
    assert data.profile_calls == ["city"]
    raised.clear()
    other = Data()
    with caplog.at_level(logging.INFO, logger="tamrix_helmsy.core.charting"):
        generate_data_profile(other)
    assert "Data Profile already created for dataset" in caplog.messages
    assert other.profile_calls == [] and raised == []
    assert library_session.query(DataFeatureProfile).count() == 2


def test_failed_commit_is_rolled_back(library_session, monkeypatch):
    def refuse():
        raise RuntimeError("disk full")

    monkeypatch.setattr(library_session, "commit", refuse)
    with pytest.raises(RuntimeError, match="disk full"):
        generate_summary_histograms(Data())
    monkeypatch.undo()
    # The session is usable again and holds nothing of the failed attempt.
    assert library_session.query(ChartSubmission).count() == 0
    assert generate_summary_histograms(Data())["label"] == [["label-bin"], [15]]


@pytest.mark.parametrize("index, use_int_bins, text", [
    (pd.Interval(1.0, 2.0), True, "2"),
    (pd.Interval(0.0, 1.0), True, "0"),
    (pd.Interval(2.0, 3.0), True, "2"),
    (pd.Interval(0.126, 0.5), False, "0.13"),
    (pd.Interval(5.0, 6.0), False, "5.0"),
    (pd.Interval(5, 6), False, "5"),
    (7, True, "7"),
    (7, False, "7"),
    ("red", False, "red"),
], ids=["mid-int", "tie-even-down", "tie-even-up", "left-rounded", "float-keeps-point",
        "int-bound", "value-int-bins", "value", "text"])
def test_bin_labels(index, use_int_bins, text):
    assert str_index(index, use_int_bins) == text


def test_module_logger():
    assert charting.logger.name == "tamrix_helmsy.core.charting"


def test_threads_profiling_one_content_at_once_store_it_once(library_session, at_once):
    from tamrix_helmsy.core.db.models.session import get_session

    def profile():
        try:
            generate_data_profile(Data(), group_by="city")
        finally:
            get_session().remove()

    at_once(profile)
    rows = library_session.query(DataFeatureProfile).all()
    assert sorted(r.condition for r in rows) == ["city == 'A'", "city == 'B'"]
