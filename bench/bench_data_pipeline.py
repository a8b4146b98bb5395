"""The data pipeline on the user's road against plain NumPy and pandas, in one run.

A bias dataset of 100,000 training and 1,000,000 validation rows (30 numeric features, 8 of them
coded categories, a binary protected attribute and a binary label) is built with
`BiasDatasetBuilder.datasets`; a logistic regression is fitted on the training split
beforehand. A `DataPipeline` with six metrics (accuracy, true positive rate, demographic parity,
equal opportunity and both equal odds) then runs its four steps (fit, metrics, KPIs, binning),
and its results are read back from the store.

Baseline, in the same run: one prediction of the validation split; a pandas `groupby` on the
protected groups giving the overall, per-group and difference values of the six metrics and the
false-negative counts of the KPIs; `numpy.quantile` and `numpy.digitize` of the continuous
columns into one float frame. Both give the same metric values, KPIs, thresholds and bins
(checked).

Reported: each step's time (the dataset build included), the metric and KPI steps without their
predictions against the groupby part, the run against the whole baseline, and the peak traced
memory of the run and of the baseline.

    .venv/bin/python bench/bench_data_pipeline.py [validation rows]
"""

import logging
import os
import sys
import tempfile
import time

from _timing import peak_memory

VALID = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
TRAIN = max(VALID // 10, 1000)
CONTINUOUS, CODED = 22, 8
ROUNDS = 5
QUANTILES = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
METRICS = ("accuracy", "true_pos_rate", "demographic_parity", "equal_opportunity",
           "equal_odds_tpr", "equal_odds_tnr")

_folder = tempfile.TemporaryDirectory()
os.environ["TAMRIX_HELMSY_DSN"] = f"sqlite:///{_folder.name}/bench.db"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

from tamrix_helmsy.core.biasparams import BiasParams  # noqa: E402
from tamrix_helmsy.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from tamrix_helmsy.core.metrics.accuracy import accuracy, true_pos_rate  # noqa: E402
from tamrix_helmsy.core.metrics.bias import (demographic_parity, equal_odds_tnr,  # noqa: E402
                                             equal_odds_tpr, equal_opportunity)
from tamrix_helmsy.core.models.model import Model  # noqa: E402
from tamrix_helmsy.core.pipelines.data_pipeline import DataPipeline  # noqa: E402
from tamrix_helmsy.core.pipelines.step import Step  # noqa: E402

# The pipelines' warnings (a fitted model, the protected column left out) are expected here.
logging.getLogger("tamrix_helmsy").setLevel(logging.ERROR)

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)


def make_split(rows, seed):
    rng = np.random.default_rng(seed)
    columns = {f"x{i:02d}": rng.normal(size=rows) * (i + 1) for i in range(CONTINUOUS)}
    for i in range(CODED):
        columns[f"code{i}"] = rng.integers(0, 3 + i, rows)
    gender = rng.integers(0, 2, rows)
    score = columns["x00"] + 0.5 * columns["x01"] / 2 - 0.4 * gender + rng.normal(size=rows)
    columns["gender"] = gender
    features = pd.DataFrame(columns)
    target = pd.DataFrame({"label": (score > 0).astype(np.int64)})
    return features, target


class Clock:
    """Time spent predicting: in the model's predict and reading the rows it predicts on."""

    def __init__(self):
        self.predicting = 0.0

    def timed(self, fn, *args):
        start = time.perf_counter()
        try:
            return fn(*args)
        finally:
            self.predicting += time.perf_counter() - start


class TimedModel(Model):
    """The user's fitted regression, counting the time its predictions take; it keeps the rows
    it predicted on until `release`, so that freeing them counts as predicting too."""

    def __init__(self, fitted, clock):
        super().__init__(model_fitted=fitted)
        self.clock = clock
        self.rows = None

    def predict(self, X):
        self.rows = X
        return self.clock.timed(super().predict, X)

    def release(self):
        self.clock.timed(setattr, self, "rows", None)


def timed_reads(dataset, clock):
    """The dataset, its validation features read on the clock (the rows predicted on)."""
    plain = type(dataset)
    read = plain.features_validation.fget
    dataset.__class__ = type("Timed" + plain.__name__, (plain,), {
        "features_validation": property(lambda self: clock.timed(read, self))})
    return dataset


class Timed(Step):
    """A step of the pipeline, timed, with the predictions it made apart."""

    def __init__(self, step, clock, times):
        self.step, self.clock, self.times = step, clock, times

    def execute(self, log, pipeline, **kwargs):
        name = type(self.step).__name__
        before = self.clock.predicting
        start = time.perf_counter()
        self.step.execute(log, pipeline)
        pipeline.get_model().release()
        total = time.perf_counter() - start
        # The binning step reads the features as its own input, not to predict on them.
        predicting = 0.0 if name == "BinningStep" else self.clock.predicting - before
        self.times.append((name, total, predicting))


def build(train, valid):
    return BiasDatasetBuilder.datasets(
        training_features=train[0], training_target=train[1], validation_features=valid[0],
        validation_target=valid[1], label="label",
        cat_col=[f"code{i}" for i in range(CODED)],
        cont_col=[f"x{i:02d}" for i in range(CONTINUOUS)], bias_params=PARAMS, name="bench")


def pipeline_road(dataset, fitted, times):
    clock = Clock()
    model = TimedModel(fitted, clock)
    metrics = [accuracy, true_pos_rate, demographic_parity, equal_opportunity, equal_odds_tpr,
               equal_odds_tnr]
    dataset = timed_reads(dataset, clock)
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, model=model, metrics=metrics)
    pipeline.init_steps()
    pipeline.steps = [Timed(step, clock, times) for step in pipeline.steps]
    pipeline.run()
    store, name = pipeline.store, pipeline.name
    values = {}
    for entry in store.computed_metrics[name]:
        values.update({("overall", k): v for k, v in entry.items()})
    for entry in store.protected_metrics[name]:
        for k, (_, privileged, _, unprivileged) in entry.items():
            values[("privileged", k)], values[("unprivileged", k)] = privileged, unprivileged
    for entry in store.diff_metrics[name]:
        values.update({("difference", k): v for k, v in entry.items()})
    binned = store.binned_dataset.features_validation
    return values, dict(store.kpis), store.feature_thresholds, binned


def predict_baseline(fitted, dataset):
    return fitted.predict(dataset.features_validation)


def groupby_baseline(pred, label, protected):
    frame = pd.DataFrame({"group": protected, "pred": pred, "label": label})
    frame["correct"] = frame.pred == frame.label
    frame["pp"] = frame.pred == 1
    frame["pos"] = frame.label == 1
    frame["tp"] = frame.correct & frame.pos
    frame["neg"] = frame.label == 0
    frame["tn"] = frame.correct & frame.neg
    frame["fn"] = frame.pos & (frame.pred == 0)
    sums = frame.groupby("group")[["correct", "pp", "pos", "tp", "neg", "tn", "fn"]].sum()
    sums["rows"] = frame.groupby("group").size()
    sums.loc["all"] = sums.sum()

    def rates(s):
        return {"accuracy": s.correct / s.rows, "true_pos_rate": s.tp / s.pos,
                "demographic_parity": s.pp / s.rows, "equal_opportunity": s.tp / s.pos,
                "equal_odds_tpr": s.tp / s.pos, "equal_odds_tnr": s.tn / s.neg}

    overall, privileged, unprivileged = rates(sums.loc["all"]), rates(sums.loc[1]), rates(sums.loc[0])
    values = {}
    for name in METRICS:
        if name not in ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"):
            values[("overall", name)] = overall[name]
        values[("privileged", name)] = privileged[name]
        values[("unprivileged", name)] = unprivileged[name]
        if name not in ("accuracy", "true_pos_rate"):
            values[("difference", name)] = privileged[name] - unprivileged[name]
    counts = (int(sums.loc[1, "fn"]), int(sums.loc[1, "pos"]), int(sums.loc[0, "fn"]),
              int(sums.loc[0, "pos"]))
    return values, counts


def binning_baseline(dataset, names):
    train, valid = dataset.features_training, dataset.features_validation
    thresholds = {n: np.quantile(train[n].to_numpy(), QUANTILES) for n in names}
    frames = [pd.DataFrame({n: np.digitize(split[n].to_numpy(), thresholds[n], right=True)
                            .astype(float) for n in names}) for split in (train, valid)]
    return thresholds, frames[1]


def best(fn, rounds=ROUNDS):
    """The result of the fastest of several rounds, with its time."""
    best_time, result = float("inf"), None
    for _ in range(rounds):
        start = time.perf_counter()
        out = fn()
        elapsed = time.perf_counter() - start
        if elapsed < best_time:
            best_time, result = elapsed, out
    return best_time, result


def main():
    train, valid = make_split(TRAIN, 1), make_split(VALID, 2)
    print(f"{TRAIN:,} training and {VALID:,} validation rows, {CONTINUOUS + CODED} features "
          f"({CODED} coded categories), binary protected attribute and label")
    build_time, dataset = best(lambda: build(train, valid))
    fitted = LogisticRegression(max_iter=200).fit(dataset.features_training,
                                                  dataset.target_training)
    del train, valid

    rounds = []

    def run():
        times = []
        rounds.append(times)
        return pipeline_road(dataset, fitted, times)

    run_time, (values, kpis, thresholds, binned) = best(run)
    # Each step's best round: its whole time, and its time without predicting.
    steps = {}
    for times in rounds:
        for name, total, predicting in times:
            whole, own, pred_part = steps.get(name, (float("inf"), float("inf"), 0.0))
            steps[name] = (min(whole, total), min(own, total - predicting),
                           predicting if total < whole else pred_part)
    continuous = [f"x{i:02d}" for i in range(CONTINUOUS)]
    label, protected = dataset.target_validation, dataset.protected_validation
    predict_time, pred = best(lambda: predict_baseline(fitted, dataset))
    groupby_time, (base_values, counts) = best(lambda: groupby_baseline(pred, label, protected))
    binning_time, (base_thresholds, base_binned) = best(
        lambda: binning_baseline(dataset, continuous))
    baseline_time = predict_time + groupby_time + binning_time

    # Same results on both roads.
    assert values.keys() == base_values.keys(), (values.keys(), base_values.keys())
    assert all(values[k] == base_values[k] for k in values), "metric values differ"
    fn_p, pos_p, fn_u, pos_u = counts
    assert kpis["percentage_fn_privileged"] == 100 * fn_p / pos_p
    assert kpis["percentage_fn_unprivileged"] == 100 * fn_u / pos_u
    for name in continuous:
        assert thresholds[name].tobytes() == base_thresholds[name].tobytes()
    assert binned[continuous].equals(base_binned)

    print(f"\n  best of {ROUNDS} rounds")
    print(f"  {'step':34s} {'time':>9s} {'of it predicting':>17s} {'without':>9s}")
    print(f"  {'BiasDatasetBuilder.datasets':34s} {build_time * 1000:7.0f}ms")
    for name, (total, own, predicting) in steps.items():
        print(f"  {name:34s} {total * 1000:7.0f}ms {predicting * 1000:15.0f}ms "
              f"{own * 1000:7.1f}ms")
    print(f"  {'run and read back':34s} {run_time * 1000:7.0f}ms")
    print(f"\n  {'baseline part':34s} {'time':>9s}")
    for name, seconds in (("prediction (rows read, predicted)", predict_time),
                          ("pandas groupby", groupby_time),
                          ("numpy quantile/digitize", binning_time),
                          ("whole baseline", baseline_time)):
        print(f"  {name:34s} {seconds * 1000:7.0f}ms")

    metric_kpi = steps["CalculateMetricsStep"][1] + steps["DataPipelineKPIsStep"][1]
    print(f"\n  metric + KPI steps without predictions: {metric_kpi * 1000:.1f}ms, "
          f"{groupby_time / metric_kpi:.1f}x faster than the groupby (goal: 3x)")
    print(f"  run: {run_time / baseline_time:.2f}x the whole baseline (goal: within 2x)")

    run_peak = peak_memory(lambda: pipeline_road(dataset, fitted, []))

    def baseline():
        p = predict_baseline(fitted, dataset)
        groupby_baseline(p, label, protected)
        binning_baseline(dataset, continuous)

    base_peak = peak_memory(baseline)
    print(f"  peak traced memory: run {run_peak / 2**20:.0f}MB, baseline "
          f"{base_peak / 2**20:.0f}MB ({run_peak / base_peak:.2f}x)")


if __name__ == "__main__":
    main()
