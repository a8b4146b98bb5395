// The constructor parameters shared by the pandas datasets: the base class takes exactly these,
// the simple dataset adds its own after them and hands these on.
#pragma once

namespace tamrix_helmsy::core::datasets::pandas {

inline constexpr const char *kFrameDatasetParams =
    "self, x_train: Optional[pd.DataFrame] = None, "
    "y_train: Optional[pd.Series] = None, "
    "prediction_train: Optional[pd.Series] = None, "
    "x_valid: Optional[pd.DataFrame] = None, "
    "y_valid: Optional[pd.Series] = None, "
    "prediction_valid: Optional[pd.Series] = None, "
    "x_test: Optional[pd.DataFrame] = None, "
    "y_test: Optional[pd.Series] = None, "
    "prediction_test: Optional[pd.Series] = None, "
    "feature_names: Optional[Sequence[str]] = None, "
    "categorical_features: Optional[Sequence[str]] = None, "
    "continuous_features: Optional[Sequence[str]] = None, "
    "date_features: Optional[Sequence[str]] = None, "
    "id_features: Optional[Sequence[str]] = None, "
    "history: Optional[List[Tuple[str, str, dict]]] = None, "
    "target_name: Optional[str] = None, "
    "prediction_name: Optional[str] = None, "
    "name: Optional[str] = None, "
    "target_categorical: bool = True, "
    "prediction_categorical: bool = True";

// The names of those parameters after `self`, in order.
inline constexpr const char *kFrameDatasetParamNames[] = {"x_train",
                                                          "y_train",
                                                          "prediction_train",
                                                          "x_valid",
                                                          "y_valid",
                                                          "prediction_valid",
                                                          "x_test",
                                                          "y_test",
                                                          "prediction_test",
                                                          "feature_names",
                                                          "categorical_features",
                                                          "continuous_features",
                                                          "date_features",
                                                          "id_features",
                                                          "history",
                                                          "target_name",
                                                          "prediction_name",
                                                          "name",
                                                          "target_categorical",
                                                          "prediction_categorical"};

} // namespace tamrix_helmsy::core::datasets::pandas
