from tamrix_helmsy.core.snapshots import SnapshotScanType as exported
from tamrix_helmsy.core.snapshots.types import SnapshotScanType


def test_scan_kinds():
    members = list(SnapshotScanType)
    assert len(members) == 18 and exported is SnapshotScanType
    assert members[0] is SnapshotScanType.ACCURACY_METRICS_RCA
    assert members[-1] is SnapshotScanType.MIXED_DATATYPES
    assert SnapshotScanType.DISTRIBUTION_CHANGE.value == "DISTRIBUTION_CHANGE"
    assert SnapshotScanType.MISSING_DATA.value == "MISSING DATA"
    assert SnapshotScanType.DUPLICATE_ROWS.value == "DUPLICATE_ROWS"
    assert SnapshotScanType.SPARSITY.value == "SPARSITY"
    assert len({m.value for m in members}) == 18
    assert SnapshotScanType.OUTLIER != "OUTLIER"
    assert SnapshotScanType("BIAS METRICS") is SnapshotScanType.BIAS_METRICS
