"""Small trees shared by the decision-tree tests."""

import numpy as np

from tamrix_helmsy.core.algorithms.abstract_decision_tree import (BaseDecisionTree,
                                                                   TamrixBaseDecisionTree)


class Minimal(BaseDecisionTree):
    """Supplies the ten abstract hooks by delegating to the base defaults."""

    def is_categorical(self, acolumn):
        return super().is_categorical(acolumn)

    def is_continuous(self, acolumn):
        return super().is_continuous(acolumn)

    def calculate_score(self, anode):
        return super().calculate_score(anode)

    def better_split_score(self, ascore1, ascore2):
        return super().better_split_score(ascore1, ascore2)

    def score_split_categorical(self, anode, split_value, split_feature):
        return super().score_split_categorical(anode, split_value, split_feature)

    def score_split_continuous(self, anode, split_value, split_feature):
        return super().score_split_continuous(anode, split_value, split_feature)

    def stop_split(self, anode):
        return True

    def get_real_name(self, afeature, avalue):
        return super().get_real_name(afeature, avalue)

    def is_node_segment_valid(self, anode):
        return super().is_node_segment_valid(anode)

    def exceeds_threshold(self, anode):
        return super().exceeds_threshold(anode)


class Accuracy(TamrixBaseDecisionTree):
    """Scores a node by the accuracy of `y`'s prediction column against its label column, a split
    by its lower side (None when a side has fewer than 2 rows); records every scored candidate."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.scored = []

    def calculate_score(self, anode):
        y = self.get_y_masked(anode)
        return float(np.mean(y[:, 0] == y[:, 1])) if len(y) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.scored.append((split_feature, split_symbol, split_value))
        left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature),
                                         split_value), dtype=bool)
        y = self.get_y_masked(anode)
        correct = y[:, 0] == y[:, 1]
        if left.sum() < 2 or (~left).sum() < 2:
            return None
        return float(min(correct[left].mean(), correct[~left].mean()))


class HistogramAccuracy(Accuracy):
    """The same scores from the sides' histograms of label * 2 + prediction."""

    def split_histogram_codes(self):
        self.histograms = []
        return self.y[:, 0].astype(int) * 2 + self.y[:, 1].astype(int), None, 4

    def score_split_histograms(self, anode, split_feature, split_symbol, split_values,
                               histograms):
        self.histograms.append((split_feature, split_symbol, list(split_values), histograms))
        scores = []
        for k in range(len(split_values)):
            left_rows, right_rows = histograms.left_rows[k], histograms.right_rows[k]
            if left_rows < 2 or right_rows < 2:
                scores.append(None)
                continue
            left = (histograms.left[k, 0] + histograms.left[k, 3]) / left_rows
            right = (histograms.right[k, 0] + histograms.right[k, 3]) / right_rows
            scores.append(float(min(left, right)))
        return scores
