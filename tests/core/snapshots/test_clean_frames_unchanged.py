"""Reading columns through the column reader leaves the results on the benchmarks' frames (NumPy
columns: floats with NaN, integers, text) as the library gave them before: every value, issue,
threshold and count."""

import json
import math
import re
import warnings

import pytest
from _clean_frames import REFERENCE, exact, results

FLOAT = re.compile(r"-?0x[0-9a-f.]+p[+-]\d+")


def differences(found, expected, where=""):
    """Where `found` differs from `expected`. Floats (stored as hexadecimal text) are equal when
    their bits are, or within 1e-12 of each other: NumPy rounds the last bit of `exp` and `log`
    by the SIMD routines of the processor it runs on, which no change of ours explains."""
    if isinstance(expected, dict) and isinstance(found, dict):
        if sorted(found) != sorted(expected):
            return [f"{where}: keys {sorted(found)} != {sorted(expected)}"]
        return [d for key in expected for d in differences(found[key], expected[key],
                                                           f"{where}/{key}")]
    if isinstance(expected, list) and isinstance(found, list):
        if len(found) != len(expected):
            return [f"{where}: {len(found)} items != {len(expected)}"]
        return [d for i, (f, e) in enumerate(zip(found, expected))
                for d in differences(f, e, f"{where}[{i}]")]
    if found == expected:
        return []
    if (isinstance(found, str) and isinstance(expected, str) and FLOAT.fullmatch(found)
            and FLOAT.fullmatch(expected)):
        if math.isclose(float.fromhex(found), float.fromhex(expected), rel_tol=1e-12,
                        abs_tol=1e-300):
            return []
        return [f"{where}: {float.fromhex(found)!r} != {float.fromhex(expected)!r}"]
    return [f"{where}: {found!r} != {expected!r}"]


def test_results_on_the_benchmarks_frames_are_unchanged(library_session):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = json.loads(json.dumps(results(), sort_keys=True))
    assert differences(found, json.loads(REFERENCE.read_text())) == []


@pytest.mark.parametrize(("found", "expected", "same"), [
    (exact(0.1), exact(0.1), True),
    (exact(math.nextafter(0.1, 1.0)), exact(0.1), True),
    (exact(0.1 * (1 + 1e-9)), exact(0.1), False),
    (exact(float("nan")), exact(0.1), False),
    (["word0", exact(1.0)], ["word1", exact(1.0)], False),
    ({"a": 1}, {"a": 1, "b": 2}, False),
], ids=["same-bits", "last-bit", "changed", "nan", "text", "missing-key"])
def test_the_comparison_tells_a_changed_result(found, expected, same):
    assert (differences(found, expected) == []) == same
