"""The code-scanner benchmark's first, shorter workload, kept beside the grown one
(scanner_workload.py) so that figures measured on it stay comparable: synthetic shop data
(customers, products, ~200,000 orders), cleaning, joins, group-bys, features, a split, and two
scikit-learn models fitted and evaluated. The benchmark reads this file as text and runs it as
the scanner runs a user's file; `ROWS` and `SEED` may be replaced before it runs."""

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, f1_score, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

ROWS = 200_000
SEED = 7
rng = np.random.default_rng(SEED)

# --- raw tables ---------------------------------------------------------------------------------

n_customers = ROWS // 4
n_products = 400
customers = pd.DataFrame({
    "customer_id": np.arange(n_customers),
    "region": rng.choice(["north", "south", "east", "west", None], size=n_customers,
                         p=[0.3, 0.25, 0.2, 0.2, 0.05]),
    "age": rng.normal(41, 12, size=n_customers).round(),
    "signup_days": rng.integers(1, 2000, size=n_customers),
    "segment": rng.choice(["consumer", "corporate", "home office"], size=n_customers),
})
products = pd.DataFrame({
    "product_id": np.arange(n_products),
    "category": rng.choice(["books", "garden", "tech", "toys", "food"], size=n_products),
    "list_price": rng.gamma(2.0, 25.0, size=n_products).round(2),
})
orders = pd.DataFrame({
    "order_id": np.arange(ROWS),
    "customer_id": rng.integers(0, n_customers, size=ROWS),
    "product_id": rng.integers(0, n_products, size=ROWS),
    "quantity": rng.integers(1, 6, size=ROWS),
    "discount": rng.choice([0.0, 0.05, 0.1, 0.2, np.nan], size=ROWS),
    "day": rng.integers(0, 365, size=ROWS),
    "channel": rng.choice(["web", "app", "store"], size=ROWS),
})


# --- cleaning -----------------------------------------------------------------------------------

def clean_customers(frame):
    out = frame.dropna(subset=["region"])
    out = out[(out["age"] >= 18) & (out["age"] <= 90)]
    out["age"] = out["age"].astype(int)
    out["tenure_years"] = out["signup_days"] / 365.0
    return out


def clean_orders(frame, max_quantity):
    out = frame.copy()
    out["discount"] = out["discount"].fillna(0.0)
    out = out[out["quantity"] <= max_quantity]
    out = out.drop_duplicates(subset=["order_id"])
    return out


customers_clean = clean_customers(customers)
orders_clean = clean_orders(orders, max_quantity=5)
products["price_band"] = pd.cut(products["list_price"], bins=[0, 20, 50, 100, np.inf],
                                labels=["low", "mid", "high", "premium"])

# --- joins --------------------------------------------------------------------------------------

enriched = orders_clean.merge(products, on="product_id", how="left")
enriched = enriched.merge(customers_clean, on="customer_id", how="inner")
enriched["revenue"] = enriched["quantity"] * enriched["list_price"] * (1 - enriched["discount"])
enriched["month"] = enriched["day"] // 31
enriched["weekend"] = (enriched["day"] % 7).isin([5, 6])

# --- group-bys ----------------------------------------------------------------------------------

per_customer = enriched.groupby("customer_id").agg(
    orders=("order_id", "count"),
    revenue=("revenue", "sum"),
    mean_quantity=("quantity", "mean"),
    max_discount=("discount", "max"),
    categories=("category", "nunique"),
    last_day=("day", "max"),
)
per_category = enriched.groupby(["category", "month"], observed=True)["revenue"].sum().unstack(
    fill_value=0.0)
category_share = per_category.div(per_category.sum(axis=0), axis=1)
channel_mix = pd.crosstab(enriched["customer_id"], enriched["channel"], normalize="index")
channel_mix.columns = [f"share_{c}" for c in channel_mix.columns]
band_revenue = enriched.groupby(["customer_id", "price_band"], observed=True)["revenue"].sum()
band_revenue = band_revenue.unstack(fill_value=0.0)
band_revenue.columns = [f"band_{c}" for c in band_revenue.columns]
monthly = enriched.pivot_table(index="customer_id", columns="month", values="revenue",
                               aggfunc="sum", fill_value=0.0)
trend = monthly.iloc[:, 6:].sum(axis=1) - monthly.iloc[:, :6].sum(axis=1)


# --- features -----------------------------------------------------------------------------------

def add_ratios(frame):
    out = frame.copy()
    out["revenue_per_order"] = out["revenue"] / out["orders"].clip(lower=1)
    out["recency"] = 364 - out["last_day"]
    out["log_revenue"] = np.log1p(out["revenue"])
    return out


def encode(frame, columns):
    encoded = pd.get_dummies(frame, columns=columns, drop_first=True, dtype=float)
    return encoded


features = add_ratios(per_customer)
features = features.join(channel_mix, how="left").join(band_revenue, how="left")
features["trend"] = trend
features = features.fillna(0.0)
profile = customers_clean.set_index("customer_id")[["region", "segment", "age", "tenure_years"]]
table = features.join(profile, how="inner")
table = encode(table, ["region", "segment"])
for column in ["revenue", "revenue_per_order", "trend"]:
    table[f"{column}_rank"] = table[column].rank(pct=True)
table["big_spender"] = (table["revenue"] > table["revenue"].quantile(0.75)).astype(int)

target = table["recency"] < 30
inputs = table.drop(columns=["recency", "last_day"])
inputs = inputs.astype(float)

# --- split, fit, evaluate -----------------------------------------------------------------------

X_train, X_test, y_train, y_test = train_test_split(inputs, target, test_size=0.25,
                                                    random_state=SEED, stratify=target)
scaler = StandardScaler()
X_train_scaled = scaler.fit_transform(X_train)
X_test_scaled = scaler.transform(X_test)

linear = LogisticRegression(max_iter=300)
linear.fit(X_train_scaled, y_train)
linear_predictions = linear.predict(X_test_scaled)
linear_scores = linear.predict_proba(X_test_scaled)[:, 1]

forest = RandomForestClassifier(n_estimators=40, max_depth=8, random_state=SEED, n_jobs=1)
forest.fit(X_train, y_train)
forest_predictions = forest.predict(X_test)
forest_scores = forest.predict_proba(X_test)[:, 1]


def evaluate(name, truth, predicted, scores):
    return {
        "model": name,
        "accuracy": accuracy_score(truth, predicted),
        "f1": f1_score(truth, predicted),
        "auc": roc_auc_score(truth, scores),
    }


report = pd.DataFrame([
    evaluate("logistic", y_test, linear_predictions, linear_scores),
    evaluate("forest", y_test, forest_predictions, forest_scores),
])
importances = pd.Series(forest.feature_importances_, index=inputs.columns).sort_values(
    ascending=False)
top_features = importances.head(10)
best = report.sort_values("auc", ascending=False).iloc[0]["model"]
