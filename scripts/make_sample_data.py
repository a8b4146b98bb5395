"""Writes the sample table shipped with the package (core/sample_data/credit_sample.csv).

A synthetic credit-approval table: categorical and continuous features, a binary target,
a model's predictions and scores, and a protected attribute whose group has a slightly lower
approval rate. Deterministic: run again to get the same file.

    python scripts/make_sample_data.py
"""

from pathlib import Path

import numpy as np
import pandas as pd

ROWS = 3000
SEED = 20240611
OUT = Path(__file__).resolve().parent.parent / "data/tamrix_helmsy/core/sample_data/credit_sample.csv"


def make(rows: int = ROWS, seed: int = SEED) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    gender = rng.choice(["female", "male"], size=rows, p=[0.48, 0.52])
    age = rng.integers(18, 76, size=rows)
    income = np.round(rng.lognormal(mean=10.4, sigma=0.45, size=rows), -1)
    debt_ratio = np.round(rng.beta(2.0, 5.0, size=rows), 3)
    years_employed = np.clip(np.round(rng.gamma(2.0, 3.0, size=rows), 1), 0, age - 16)
    education = rng.choice(["primary", "secondary", "bachelor", "master"], size=rows,
                           p=[0.15, 0.45, 0.28, 0.12])
    region = rng.choice(["north", "south", "east", "west"], size=rows)
    purpose = rng.choice(["car", "home", "education", "business", "other"], size=rows)

    edu_bonus = pd.Series(education).map(
        {"primary": -0.6, "secondary": 0.0, "bachelor": 0.4, "master": 0.7}).to_numpy()
    logit = (
        0.9 * (np.log(income) - 10.4) / 0.45
        - 3.0 * (debt_ratio - 0.28)
        + 0.08 * (years_employed - 6)
        + edu_bonus
        - 0.35 * (gender == "female")
        + rng.normal(0.0, 0.8, size=rows)
    )
    target = (logit > 0).astype(int)
    # A reasonable but imperfect model: sees most of the signal plus its own noise.
    score = 1.0 / (1.0 + np.exp(-(0.85 * logit + rng.normal(0.0, 0.6, size=rows))))
    prediction = (score >= 0.5).astype(int)

    return pd.DataFrame({
        "age": age,
        "income": income,
        "debt_ratio": debt_ratio,
        "years_employed": years_employed,
        "education": education,
        "region": region,
        "purpose": purpose,
        "gender": gender,
        "approved": target,
        "prediction": prediction,
        "score": np.round(score, 4),
    })


def main() -> None:
    OUT.parent.mkdir(parents=True, exist_ok=True)
    make().to_csv(OUT, index=False)
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
