"""Splicing code fixes into source text, and checking the result."""

import dataclasses

import pytest

from tamrix_helmsy.engine.utils.code_utils import (
    CodeFixRegion,
    apply_code_fix,
    apply_multiline_code_fix,
    verify_code,
)


def region(line, start, end, end_line=None, code=""):
    return CodeFixRegion(
        code=code, start_line=line, start_column=start, end_line=end_line or line, end_column=end
    )


def both(text, fix, line, start, end, end_line=None):
    """The fix through the one-region and the many-region operation."""
    single = apply_code_fix(
        full_original_code=text,
        code_fix=fix,
        start_line=line,
        start_column=start,
        end_line=end_line or line,
        end_column=end,
    )
    many = apply_multiline_code_fix(
        full_original_code=text,
        code_fixes={1: fix},
        code_fix_regions={1: region(line, start, end, end_line)},
    )
    return single, many


@pytest.mark.parametrize(
    "text, fix, place, expected",
    [
        pytest.param("x = foo(a)\ny = 2\n", "bar(a, b)", (1, 4, 10), "x = bar(a, b)\ny = 2\n",
                     id="inside-a-line"),
        pytest.param(
            "def f():\n    df = load()\n    return df\n", "df = load()\ndf = df.dropna()",
            (2, 4, 15), "def f():\n    df = load()\n    df = df.dropna()\n    return df\n",
            id="blank-prefix-before-every-line",
        ),
        # Code before the region is not repeated before the later lines of the fix.
        pytest.param("result = compute(x)\n", "compute(\n    x,\n)", (1, 9, 19),
                     "result = compute(\n    x,\n)\n", id="code-prefix-first-line-only"),
        pytest.param("def f():\n    df = load()\n    return df\n", "", (2, 4, 15),
                     "def f():\n    \n    return df\n", id="empty-fix"),
        pytest.param("if x:\n\ty = 1\n", "y = 1\nz = 2", (2, 1, 6), "if x:\n\ty = 1\n\tz = 2\n",
                     id="tab-is-blank"),
        pytest.param("x = 1", "2", (1, 4, 5), "x = 2", id="no-final-line-feed"),
        pytest.param("a = 1\r\nb = 2\r\n", "a = 1\nc = 3", (1, 0, 5), "a = 1\nc = 3\r\nb = 2\r\n",
                     id="mixed-line-boundaries"),
    ],
)
def test_one_region(text, fix, place, expected):
    assert both(text, fix, *place) == (expected, expected)


def test_many_regions_shift_later_ones():
    text = "a = 1\nb = 2\nc = 3\n"
    fixes = {2: "c = 30", 1: "a = 1\na2 = 10"}
    regions = {1: region(1, 0, 5), 2: region(3, 0, 5)}
    assert apply_multiline_code_fix(
        full_original_code=text, code_fixes=fixes, code_fix_regions=regions
    ) == "a = 1\na2 = 10\nb = 2\nc = 30\n"

    text = "x = f(\n    1,\n    2,\n)\ny = x\n"
    regions = {1: region(1, 4, 1, end_line=4), 2: region(5, 0, 5)}
    assert apply_multiline_code_fix(
        full_original_code=text, code_fixes={1: "f(1, 2)", 2: "y = x + 1"}, code_fix_regions=regions
    ) == "x = f(1, 2)\ny = x + 1\n"


def test_a_fix_ending_in_a_line_break_counts_the_line_it_adds():
    # The first fix ends with a line break before the rest of its line: that rest becomes a line
    # of its own, and the second region must still land on the line it named.
    text = "a = f(x)  # keep\nb = 2\nc = 3\n"
    fixes = {1: "g(x)\n", 2: "c = 30"}
    regions = {1: region(1, 4, 8), 2: region(3, 0, 5)}
    result = apply_multiline_code_fix(full_original_code=text, code_fixes=fixes,
                                      code_fix_regions=regions)
    assert result == "a = g(x)\n  # keep\nb = 2\nc = 30\n"


@pytest.mark.parametrize("order, expected", [((7, 9), "v = B\n"), ((9, 7), "v = A\n")])
def test_equal_regions_keep_the_last_id(order, expected):
    regions = {i: region(1, 4, 10, code="load()") for i in order}
    assert apply_multiline_code_fix(
        full_original_code="v = load()\n", code_fixes={7: "A", 9: "B"}, code_fix_regions=regions
    ) == expected


def test_mismatches_and_bounds():
    assert apply_multiline_code_fix(
        full_original_code="v = 1\n", code_fixes={5: "x"}, code_fix_regions={6: region(1, 0, 1)}
    ) == "v = 1\n"
    with pytest.raises(ValueError, match="^Line numbers out of bounds: 3-4$"):
        apply_multiline_code_fix(full_original_code="a\nb\nc\n", code_fixes={1: "x"},
                                 code_fix_regions={1: region(3, 0, 1, end_line=4)})
    with pytest.raises(ValueError, match="^Line numbers out of bounds: 0-0$"):
        apply_multiline_code_fix(full_original_code="a\n", code_fixes={1: "x"},
                                 code_fix_regions={1: region(0, 0, 1)})
    with pytest.raises(ValueError, match="^code_fix_list and code_fix_regions must have same length$"):
        apply_multiline_code_fix(full_original_code="a\n", code_fixes={1: "x", 2: "y", 3: "z"},
                                 code_fix_regions={1: region(1, 0, 1), 2: region(1, 0, 1)})
    with pytest.raises(IndexError):
        apply_code_fix(full_original_code="a\n", code_fix="x", start_line=2, start_column=0,
                       end_line=2, end_column=1)


def test_region_identity():
    a, b = region(1, 0, 5, code="x"), region(1, 0, 5, code="y")
    assert hash(a) == hash(b) and a != b and a == region(1, 0, 5, code="x")
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.start_line = 2
    assert [f.name for f in dataclasses.fields(CodeFixRegion)] == [
        "code", "start_line", "start_column", "end_line", "end_column"
    ]


def test_verify_code_reports_errors_and_warnings():
    count, errors, warnings = verify_code("import os\nx = undefined_name\n")
    assert count == 2 and errors == ""
    assert "<code string>:1:1: 'os' imported but unused" in warnings
    assert "undefined name 'undefined_name'" in warnings
    count, errors, warnings = verify_code("def f(:\n")
    assert count == 1 and "<code string>" in errors and warnings == ""
    assert verify_code("x = 1\n") == (0, "", "")
