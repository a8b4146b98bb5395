"""A pipeline whose missing values enter at a merge, three steps above the frame it reports."""
import numpy as np
import pandas as pd

rng = np.random.default_rng(0)
customers = pd.DataFrame({"customer": np.arange(200), "age": rng.normal(40, 8, 200)})
orders = pd.DataFrame({"customer": np.arange(0, 200, 4), "spend": rng.normal(80, 15, 50)})
merged = customers.merge(orders, on="customer", how="left")
adults = merged[merged["age"] >= 18]
ordered = adults.sort_values("customer")
report = ordered.reset_index(drop=True)
