import pytest

from tamrix_helmsy.core.snapshot_stage import SnapshotStage, SnapshotStatus


def test_members_in_order_with_their_values():
    assert [(m.name, m.value) for m in SnapshotStage] == [("PRE_PRODUCTION", 0), ("PRODUCTION", 1)]
    assert [(m.name, m.value) for m in SnapshotStatus] == [("INITIAL", 0), ("FINAL", 1)]
    assert SnapshotStage(1) is SnapshotStage.PRODUCTION
    assert SnapshotStatus["FINAL"] is SnapshotStatus.FINAL


def test_members_compare_only_to_themselves():
    assert SnapshotStage.PRE_PRODUCTION != 0
    assert SnapshotStatus.FINAL != 1
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL
    assert SnapshotStage.PRE_PRODUCTION == SnapshotStage(0)


@pytest.mark.parametrize(
    "cls, value", [(SnapshotStage, 2), (SnapshotStatus, "INITIAL")], ids=["unknown-value", "name-as-value"]
)
def test_unknown_values_are_refused(cls, value):
    with pytest.raises(ValueError, match="is not a valid"):
        cls(value)
