"""A small pipeline for the daemon to scan: load, clean, split, fit."""
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(0)
customers = pd.DataFrame({
    "age": rng.normal(40, 8, 300),
    "income": rng.normal(50, 12, 300),
    "city": rng.choice(["north", "south", "east"], 300),
    "churned": rng.integers(0, 2, 300),
})
customers.loc[::7, "income"] = np.nan
clean = customers.dropna(subset=["income"])
features = clean[["age", "income"]]
labels = clean["churned"]
X_train, X_valid, y_train, y_valid = train_test_split(features, labels, test_size=0.3,
                                                      random_state=0)
model = LogisticRegression()
model.fit(X_train, y_train)
predictions = model.predict(X_valid)
