"""The column kinds users' frames hold, shared by the benchmarks.

A benchmark builds its frame as NumPy columns (its planted structure in them), then `mixed`
turns chosen columns into the kinds people load, keeping the values and setting a share of the
rows missing:

- "Int64", "Float64": pandas nullable numbers holding `pd.NA`;
- "boolean": pandas nullable booleans (from booleans, floats above 0, odd whole numbers, or
  the larger of two texts);
- "string", "category": pandas text and categories (whole numbers become "v<n>" labels);
- "object": object text with both `None` and `NaN` for the missing values;
- "text": object text without missing values (whole numbers become labels as above).

`numeric_only=True` gives the same values as NumPy numbers instead (text as integer codes, the
missing values as NaN), the all-numeric twin of the frame.
"""

import numpy as np
import pandas as pd

LABELS = np.array(["north", "south", "east", "west", "centre", "islands"], dtype=object)
NULLABLE = ("Int64", "Float64", "boolean", "string", "category")
TEXT_KINDS = ("string", "category", "object", "text")


def labels_of(values):
    """Text for a column: text stays, whole numbers become "v<n>"."""
    values = np.asarray(values)
    if values.dtype == object:
        return values
    gaps = pd.isna(values)
    text = np.char.add("v", np.where(gaps, 0, values).astype(np.int64).astype(str)).astype(object)
    text[gaps] = None
    return text


def prepared(values, kind):
    """The values a column of `kind` holds: whole numbers for "Int64" (floats rounded down),
    booleans for "boolean" (floats above 0, odd whole numbers), labels for the text kinds."""
    values = np.asarray(values)
    if kind == "Int64" and values.dtype.kind == "f":
        return np.floor(values)
    if kind == "boolean" and values.dtype == object:  # two-valued text: the larger is True
        return values == max(v for v in values if not pd.isna(v))
    if kind == "boolean" and values.dtype.kind != "b":
        return values > 0 if values.dtype.kind == "f" else values % 2 == 1
    if kind in TEXT_KINDS:
        return labels_of(values)
    return values


def as_kind(values, kind, missing=None):
    """`values` (a NumPy column) as a column of `kind`, None where `missing` is True."""
    values = prepared(values, kind)
    missing = np.zeros(len(values), dtype=bool) if missing is None else missing
    if kind in ("Int64", "Float64", "boolean"):
        return pd.array(np.where(missing, None, values.astype(object)), dtype=kind)
    if kind in ("string", "category"):
        return pd.Series(np.where(missing, None, values), dtype=kind).array
    if kind == "object":
        values = values.copy()
        where = np.flatnonzero(missing)
        values[where[::2]] = None
        values[where[1::2]] = np.nan
        return values
    if kind == "text":
        return values
    raise ValueError(f"unknown column kind {kind!r}")


def numeric_twin(values, kind, missing=None):
    """The values of `kind` as NumPy float64 numbers (text as codes), NaN where `missing`."""
    values = prepared(values, kind)
    if values.dtype == object:
        values = pd.factorize(values)[0]
    values = values.astype(float)
    return values if missing is None else np.where(missing, np.nan, values)


def mixed(frame, kinds, seed=0, missing=0.05, numeric_only=False):
    """`frame` with the columns named in `kinds` ({name: kind}) turned into those kinds; "text"
    columns keep every value, the others lose a share `missing` of them (drawn per column)."""
    rng = np.random.default_rng(seed)
    out = frame.copy(deep=False)
    for name, kind in kinds.items():
        values = frame[name].to_numpy()
        gaps = rng.random(len(frame)) < (0.0 if kind == "text" else missing)
        out[name] = numeric_twin(values, kind, gaps) if numeric_only else as_kind(values, kind, gaps)
    return out


def user_kinds(names, text=0.25, nullable=NULLABLE + ("object",)):
    """Kinds for a frame like users': every fourth of `names` (a share `text`) as text, then
    one each of the `nullable` kinds for the next names left."""
    step = max(1, round(1 / text)) if text else len(names) + 1
    kinds = {name: "text" for name in names[step - 1::step]}
    rest = [name for name in names if name not in kinds]
    kinds.update(zip(rest, nullable))
    return kinds


def describe(frame):
    """"Int64 x2, object x5, ..." for a benchmark's header."""
    counts = frame.dtypes.astype(str).value_counts()
    return ", ".join(f"{kind} x{count}" for kind, count in counts.items())

