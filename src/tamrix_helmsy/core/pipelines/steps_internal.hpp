// The parts of tamrix_helmsy.core.pipelines.steps, one file per subject: the class table
// (steps.cpp), the model steps (steps_models.cpp), the KPIs (steps_kpis.cpp), binning
// (steps_binning.cpp), what the segment steps share (steps_views.cpp), segmentation
// (steps_segments.cpp), profiling (steps_profiles.cpp), protected statistics
// (steps_protected_stats.cpp), resampling (steps_resampling.cpp), leakage (steps_leakage.cpp) and
// the tree segments (steps_tree_segments.cpp).
// What one part uses of another is declared here; each step's work is `execute`'s body.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "kernels/segment_stats.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
namespace seg = kernels::segment_stats;

// Messages of the model steps ------------------------------------------------------------------

inline constexpr const char *kFitting = "Fitting model";
inline constexpr const char *kRefitting = "Refitting model";
inline constexpr const char *kNoRepairedInStore =
    "No repaired datasets are available in the          "
    "      pipeline store for the FitRepairedModelStep";
inline constexpr const char *kNoRepairedForFit = "There were no repaired datasets available";
inline constexpr const char *kNoRepairedForMetrics =
    " There is no repaired dataset available for CalculateRepairedMetricsStep";
inline constexpr const char *kNoRepairedToCompare =
    "There are no repaired datasets to compare to the initial dataset";
inline constexpr const char *kFittingRepaired = "Fitting model on the repaired dataset";
inline constexpr const char *kNoPipelineModel = "The pipeline does not have an available model";
inline constexpr const char *kNoBaselineDataset =
    "There is no dataset available for the baseline pipeline";
inline constexpr const char *kFittingBaseline = "Fitting model on the baseline pipeline dataset";
inline constexpr const char *kNoBaselineModel =
    "There is no model available for the baseline pipeline";
inline constexpr const char *kLengthsDiffer =
    "The length of the array with model predictions for the baseline pipeline validation dataset "
    "is different than the length of the array with model predictions for the pipeline "
    "validation dataset. The two arrays with predictions cannot be compared";
inline constexpr const char *kComparePredictions = "Compare pipeline predictions";
inline constexpr const char *kComputedInitial = "Computed metrics for the initial dataset";
inline constexpr const char *kComputedRepaired = "Computed metrics for the repaired dataset";

// Tolerated inputs -----------------------------------------------------------------------------

// Logs `message` through the logger's `exception`, with the type, value and traceback of
// `error`: the record is made outside the handler of the error, so they are handed over.
void log_exception(py::handle log, const char *message, const py::error_already_set &error);

// Runs `body`; an error of kind `kind` raised by it is logged through `exception` with `message`
// and gives nothing, any other propagates.
template <class Body>
std::optional<py::object> tolerating(PyObject *kind, py::handle log, const char *message,
                                     Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(kind)) {
            throw;
        }
        log_exception(log, message, e);
        return std::nullopt;
    }
}

// The model of `pipeline`, fitted first on `dataset`'s training split (as NumPy arrays) when it
// is not fitted yet; an AttributeError on the way (no model, no split) is logged with `missing`.
std::optional<py::object> fitted_model(py::handle log, py::handle pipeline, py::handle dataset,
                                       const char *fitting, const char *missing);

// The split the segment steps work on ----------------------------------------------------------

// The training rows, or the validation rows when there are none; the segment masks have one
// entry per row of it.
bool training_rows(py::handle dataset);
// `part` ("features", "target", "protected") of that split as a NumPy array.
py::object split_part(py::handle dataset, bool training, const char *part);

// Appends (step name, setting, value) triples to the store's `thresholds`, made empty first when
// no store in the chain holds one (a parent's list is then extended in place).
void record_thresholds(py::handle self, py::handle store, const char *step,
                       std::initializer_list<const char *> settings);

// Native views of the segment steps' arrays ----------------------------------------------------

// The feature table of a split (rows x features) as float64 columns.
struct NativeTable {
    py::object array;
    std::unique_ptr<bridge::ArrayBuffer> buffer;
    std::vector<seg::Column> columns;
    bool integral = false;
};
std::optional<NativeTable> native_table(py::object matrix, std::size_t width);

// One variable of a split (the target or the protected attribute) as a float64 column.
struct NativeVector {
    py::object array;
    std::unique_ptr<bridge::ArrayBuffer> buffer;
    seg::Column column;
};
std::optional<NativeVector> native_vector(py::object values, std::size_t rows);

// Boolean row masks with one entry per row, read in place; any other mask (a list, another
// length) leaves the whole computation to NumPy's indexing and its errors.
struct NativeMasks {
    std::vector<py::object> arrays;
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> buffers;
    std::vector<seg::Mask> masks;
};
std::optional<NativeMasks> native_masks(const std::vector<py::object> &masks, std::size_t rows);

// The segments of the store: labels and masks in the mapping's order.
struct Segments {
    std::vector<py::object> labels, masks;
};
Segments segments_of(py::handle segment_masks);

// The rows a mask selects, as NumPy selects the rows of an array by it.
py::object selected_rows(py::handle mask, std::size_t rows);
// Column `j` of a table's rows.
py::object column_values(py::handle rows_of_segment, std::size_t j);

// Tables and results -------------------------------------------------------------------------

// A table of `rows` under `columns`; with no row, its columns take the given types (a table made
// of nothing would hold objects, which pandas cannot merge with whole numbers).
py::object make_table(py::list rows,
                      std::initializer_list<std::pair<const char *, const char *>> columns);
// The rows of a table whose column `column` is at least `threshold` (a missing value is not).
py::object at_least(py::object table, const char *column, py::handle threshold);
// table[name] = values, through the table's bound method (see steps_views.cpp).
void set_column(py::handle table, const char *name, py::handle values);
py::list names_of(std::initializer_list<const char *> names);
py::list flags(bool first, bool second);
py::object split_json(py::handle table);
py::object records_json(py::handle table);

// A result of a step for the store; `if_any`: written only when it is not empty, so that a value
// of an earlier run stays visible.
struct StoreEntry {
    const char *key;
    py::object value;
    bool if_any;
};
// The step's results, written in order after all its work is done.
void write_entries(py::handle store, std::initializer_list<StoreEntry> entries);

// The per-segment bias values as a table: the values in column 0, the labels in "segment".
// None or an empty mapping (no segment could be evaluated) gives the same columns without rows.
py::object bias_value_table(py::handle values, py::handle segment_type);

// The steps' work ------------------------------------------------------------------------------

// Model steps (steps_models.cpp).
void fit_model(py::object self, py::object log, py::object pipeline);
void fit_repaired_model(py::object self, py::object log, py::object pipeline);
void calculate_metrics(py::object self, py::object log, py::object pipeline);
void calculate_repaired_metrics(py::object self, py::object log, py::object pipeline);
void calculate_change_stats(py::object self, py::object log, py::object pipeline);

// KPIs (steps_kpis.cpp).
void data_pipeline_kpis(py::object log, py::object pipeline);
void debias_pipeline_kpis(py::object log, py::object pipeline);

// Binning (steps_binning.cpp): the binned dataset is made by `make_binned_dataset`.
void bin_dataset(py::object self, py::object log, py::object pipeline,
                 py::object make_binned_dataset);

// Segmentation (steps_segments.cpp); `g` is the module's namespace.
void group_labels(py::dict g, py::object self, py::object, py::object pipeline);
py::object cluster_labels_of(py::object data, py::object seed, py::dict kwargs);
void fit_segments(py::object self, py::object log, py::object pipeline);
void rank_biased_segments(py::object self, py::object log, py::object pipeline);
void nearest_neighbors(py::object self, py::object log, py::object pipeline);

// Profiling and protected statistics (steps_profiles.cpp, steps_protected_stats.cpp).
void profile_segments(py::object self, py::object, py::object pipeline);
void protected_stats(py::object self, py::object, py::object pipeline);

// Resampling (steps_resampling.cpp): which segments a resampling step takes.
enum class Resampled { Biased, Unbiased, Custom };
py::object resample_group(py::object data, py::object label, py::object protected_values,
                          py::object positive, py::object negative, py::object privileged,
                          py::object unprivileged, py::object ratio, py::object random_seed);
void resample_segments(py::object self, py::object log, py::object pipeline, Resampled kind,
                       py::object make_repaired);

// Leakage (steps_leakage.cpp); `g` is the module's namespace.
void find_leakage(py::object self, py::object pipeline, bool demographic, py::dict g);

// Tree segments (steps_tree_segments.cpp).
void tree_segment_labels(py::object self, py::object log, py::object pipeline);

} // namespace tamrix_helmsy::core::pipelines::steps
