"""Cutting a source into batches of whole lines for the assessment agents."""

import pytest

from tamrix_helmsy.agent.implementations.code_assessment_agents.utils import batch_code


def statements(count, indent=0, start=0):
    return [" " * indent + f"x{start + i} = {start + i}" for i in range(count)]


def sizes(batches):
    return [len(batch.split("\n")) for batch in batches]


def function(body):
    return ["def f():", *body]


WORKED = {
    "plain": (statements(120), [50, 50, 20], [1, 51, 101]),
    "long-body": (function(statements(79, 4)) + [""] + statements(19), [81, 19], [1, 82]),
    "blank-lines-in-body": (
        function(statements(28, 4) + [""] + statements(29, 4, 28) + [""] + statements(20, 4, 57))
        + [""] + statements(19),
        [60, 40], [1, 61]),
    "header-ends-batch": (statements(49) + function(statements(10, 4)), [50, 10], [1, 51]),
    "open-bracket": (statements(48) + ["call(", "    a,", "    b,", ")", "y = 1", "z = 2"],
                     [53, 1], [1, 54]),
    "backslash-never-closed": (statements(48) + ["x = 1 + \\"] + statements(51, 0, 48),
                               [100], [1]),
    "for-reference": (
        function(statements(28, 4) + ["    for i in range(3):"] + statements(29, 8)
                 + statements(10, 4, 60)),
        [60, 9], [1, 61]),
}


@pytest.mark.parametrize("lines, batch_sizes, line_numbers", WORKED.values(), ids=WORKED.keys())
def test_worked_examples(lines, batch_sizes, line_numbers):
    code = "\n".join(lines)
    batches, numbers = batch_code(code=code, batch_size=50)
    assert (sizes(batches), numbers) == (batch_sizes, line_numbers)
    assert "\n".join(batches) == code


@pytest.mark.parametrize("code, batch_size, expected", [
    ("a\nb", 2, (["a\nb"], [1, 3])),
    ("a\nb\n", 2, (["a\nb", ""], [1, 3])),
    ("", 50, ([""], [1])),
    ("", 1, ([""], [1, 2])),
    ("", 0, ([""], [1, 2])),
    ("a\nb\nc", 3, (["a\nb\nc"], [1, 4])),
    ("a\nb\nc", 4, (["a\nb\nc"], [1])),
    # a blank line of two spaces is cut only under a reference of at least two
    ("def f():\n  a\n  \n  b", 2, (["def f():\n  a\n  \n  b"], [1])),
    ("  def f():\n    a\n  \n  b", 3, (["  def f():\n    a\n  ", "  b"], [1, 4])),
    # the empty line of CRLF source is "\r": indent 1, no cut under reference 0, but it resets
    ("def f():\r\n a\r\n\r\n b\r", 3, (["def f():\r\n a\r\n\r\n b\r"], [1])),
    ("x = f(\r\ny\r\nz", 1, (["x = f(\r", "y\r", "z"], [1, 2, 3, 4])),
    ("a\tb\n\tc\nd", 1, (["a\tb", "\tc\nd"], [1, 2, 4])),
    ("    a\n    b\n    c", 1, (["    a\n    b\n    c"], [1])),
    ("# note (\nb\nc)\nd", 1, (["# note (\nb\nc)\nd"], [1, 5])),
    ("format(1)\n  a\nb", 1, (["format(1)", "  a\nb"], [1, 2, 4])),
], ids=["two-lines-surplus", "trailing-newline", "empty", "empty-size-1", "empty-size-0",
        "size-equals-lines", "size-beyond-lines", "whitespace-line-deep", "whitespace-line-cut",
        "crlf-blank", "crlf-hides-opener", "tab-is-one-column", "all-indented-never-cut",
        "comment-opens", "for-prefix-word"])
def test_edge_cases(code, batch_size, expected):
    assert batch_code(code, batch_size) == expected
    assert "\n".join(expected[0]) == code


def test_a_batch_size_that_is_no_number_fails_as_comparison_does():
    with pytest.raises(TypeError):
        batch_code("a", "50")
