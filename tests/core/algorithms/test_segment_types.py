import typing

import numpy as np

from tamrix_helmsy.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict


def test_summary_fields_and_defaults():
    assert SegmentSummary._fields == ("business_rule_or_mask", "score", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule",
                                      "parent_business_rule")
    mask = np.array([True, False])
    summary = SegmentSummary(mask, 0.5, 1, 2)
    assert summary.business_rule_or_mask is mask
    assert (summary.raw_business_rule, summary.parent_business_rule) == ("", None)
    assert summary._replace(score=None).score is None and summary.score == 0.5


def test_the_dictionary_type_maps_condition_strings_to_summaries():
    assert typing.get_origin(SegmentSummaryDict) is dict
    assert typing.get_args(SegmentSummaryDict) == (str, SegmentSummary)
