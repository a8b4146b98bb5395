// What the Spark simple and bias datasets share: their checksum texts, the splits and roles of a
// dataset derived by a row condition, the comparison of one column of two datasets and the
// frame a prediction cache keeps.
//
// Every function runs with the interpreter lock held; Spark's errors pass unchanged.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets::tabular {

namespace py = pybind11;
using namespace pybind11::literals;

// The leading parameters of the Spark datasets' constructors: the splits and the roles, as the
// mixin takes them.
inline const std::string kSplitAndRoleParams =
    "self, training_data: Optional[SparkDataFrame] = None, "
    "validation_data: Optional[SparkDataFrame] = None, "
    "testing_data: Optional[SparkDataFrame] = None, "
    "feature_names: Optional[Sequence[str]] = None, "
    "categorical_features: Optional[Sequence[str]] = None, "
    "continuous_features: Optional[Sequence[str]] = None, "
    "date_features: Optional[Sequence[str]] = None, "
    "id_features: Optional[Sequence[str]] = None, "
    "history: Optional[List[Tuple[str, str, dict]]] = None, ";

// Runs the mixin's constructor on `self` with the mixin's own parameters from `a`.
inline void construct_mixin(py::handle module, py::object self, const bridge::NamedArgs &a) {
    py::dict kwargs;
    for (const char *name :
         {"training_data", "validation_data", "testing_data", "feature_names",
          "categorical_features", "continuous_features", "id_features", "date_features", "history",
          "target_name", "prediction_name", "target_categorical", "name"}) {
        kwargs[name] = a[name];
    }
    bridge::call(module.attr("BaseSparkDatasetMixin").attr("__init__"), py::make_tuple(self),
                 kwargs);
}

// Holds the split frames given to a new dataset in Spark's cache while the dataset is made: the
// checksums read each split once and fill its cache, and `fill` then fills the dataset's
// persisted union from those caches. A split is thus computed once, not once for its checksum
// and again for the union (a random split sorts the rows of its whole source each time it is
// read). A frame whose plan Spark caches already is left as it is; the frames held are released
// when the hold ends. Made before the mixin's constructor persists the union, so that the union
// reads the caches.
class SplitHold {
public:
    explicit SplitHold(const bridge::NamedArgs &a) {
        py::object frame_cls = bridge::import_attr("pyspark.sql", "DataFrame");
        py::object not_cached =
            bridge::import_attr("pyspark.storagelevel", "StorageLevel").attr("NONE");
        for (const char *name : {"training_data", "validation_data", "testing_data"}) {
            py::object frame = a[name];
            if (!py::isinstance(frame, frame_cls) ||
                !py::object(frame.attr("storageLevel")).equal(not_cached)) {
                continue;
            }
            frame.attr("persist")();
            held_.push_back(frame);
        }
    }
    SplitHold(const SplitHold &) = delete;
    SplitHold &operator=(const SplitHold &) = delete;

    // Fills the persisted union of `self` while the splits are held (one job reading them).
    void fill(py::object self) const {
        if (!held_.empty()) {
            self.attr("_all_data").attr("count")();
        }
    }

    ~SplitHold() {
        for (py::object &frame : held_) {
            try {
                frame.attr("unpersist")("blocking"_a = false);
            } catch (...) {
                // The session may be gone: nothing is cached any more.
            }
        }
    }

private:
    std::vector<py::object> held_;
};

// A split hash (a signed 64-bit integer) or a sum of them, as 16 lowercase hexadecimal digits
// of its value modulo 2^64.
inline std::string checksum_text(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// The value of a Python integer modulo 2^64.
inline std::uint64_t wrapped(py::handle number) {
    py::object mask = py::int_(
        py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(0xffffffffffffffffULL)));
    return py::int_(number.attr("__and__")(mask)).cast<std::uint64_t>();
}

// The checksums of a new dataset: `_checksum` (the three split keys, in split order) and
// `_overall_checksum`. A dataset derived by the library itself (`is_algorithmic`) is not hashed:
// all its texts are zeros. `hash_df` is looked up in the dataset's module at every construction.
//
// With the library's own `hash_df`, each split's hash is taken while the persisted union is
// first filled: the observations handed to the mixin (`_split_observations`, made before the
// mixin's constructor) sum every split's row hashes as the one job that fills the union reads
// the split, so each split is read once and cached once, in the union. With another `hash_df`
// (one put in the dataset's module) the splits are held in Spark's cache while it reads them.
class SplitChecksums {
public:
    SplitChecksums(py::object self, const bridge::NamedArgs &a, bool is_algorithmic,
                   py::handle module)
        : module_(py::reinterpret_borrow<py::object>(module)), is_algorithmic_(is_algorithmic) {
        if (is_algorithmic) {
            return;
        }
        py::object own = bridge::import_attr("tamrix_helmsy.spark.datasets.utils", "hash_df");
        if (py::object(module_.attr("hash_df")).is(own)) {
            py::object observation = bridge::import_attr("pyspark.sql", "Observation");
            py::list observations;
            for (int i = 0; i < 3; ++i) {
                observations.append(observation());
            }
            self.attr("_split_observations") = observations;
            observations_ = observations;
        } else {
            hold_ = std::make_unique<SplitHold>(a);
        }
    }
    SplitChecksums(const SplitChecksums &) = delete;
    SplitChecksums &operator=(const SplitChecksums &) = delete;

    // Writes the checksums of `self` (made by the mixin's constructor) and leaves its union
    // filled.
    void write(py::object self) {
        const std::pair<const char *, const char *> splits[] = {
            {"training_data", "_training_data"},
            {"validation_data", "_validation_data"},
            {"testing_data", "_testing_data"}};
        std::vector<py::object> hashes(3, py::int_(0));
        if (!observations_.is_none()) {
            py::delattr(self, "_split_observations");
            self.attr("_all_data").attr("count")();
            for (std::size_t i = 0; i < 3; ++i) {
                hashes[i] = observed(observations_[py::int_(i)], self.attr(splits[i].second));
            }
        } else if (!is_algorithmic_) {
            for (std::size_t i = 0; i < 3; ++i) {
                py::object frame = self.attr(splits[i].second);
                if (!frame.is_none()) {
                    hashes[i] = module_.attr("hash_df")(frame);
                }
            }
            hold_->fill(self);
        }
        py::dict checksums;
        std::uint64_t total = 0; // wraps around as the sum modulo 2^64 does
        for (std::size_t i = 0; i < 3; ++i) {
            const std::uint64_t h = wrapped(hashes[i]);
            total += h;
            checksums[splits[i].first] = py::str(checksum_text(h));
        }
        self.attr("_checksum") = checksums;
        self.attr("_overall_checksum") = py::str(checksum_text(total));
    }

private:
    // The hash a split's observation summed. Spark hands the sum over once its listener has seen
    // the filling job end, which may lag the job a little: it is asked without blocking for a
    // while, and a split whose sum does not come (or a session without such observations) is
    // hashed on its own.
    py::object observed(py::object observation, py::object frame) const {
        try {
            py::object future = observation.attr("_jo").attr("future")();
            py::object sleep = bridge::import_attr("time", "sleep");
            double waited = 0.0, pause = 0.001;
            while (!bridge::truthy(future.attr("isCompleted")())) {
                if (waited > 30.0) {
                    return module_.attr("hash_df")(frame);
                }
                sleep(pause);
                waited += pause;
                pause = std::min(pause * 2, 0.1);
            }
            py::dict values = observation.attr("get");
            return frames::wrapped_hash(values[py::str("hash")]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            return module_.attr("hash_df")(frame);
        }
    }

    py::object module_;
    bool is_algorithmic_;
    py::object observations_ = py::none();
    std::unique_ptr<SplitHold> hold_;
};

// The column names of `frame` without `dropped` (None drops nothing), as a selection.
inline py::object without_column(py::object frame, py::handle dropped) {
    if (dropped.is_none() || !py::list(frame.attr("columns")).contains(dropped)) {
        return frame;
    }
    py::list kept;
    for (py::handle name : frame.attr("columns")) {
        if (!py::reinterpret_borrow<py::object>(name).equal(dropped)) {
            kept.append(frames::column(name));
        }
    }
    return frame.attr("select")(kept);
}

// A role list without `dropped`.
inline py::list role_without(py::handle names, py::handle dropped) {
    py::list kept;
    for (py::handle name : names) {
        if (dropped.is_none() || !py::reinterpret_borrow<py::object>(name).equal(dropped)) {
            kept.append(name);
        }
    }
    return kept;
}

// The keyword arguments of a dataset derived from `self` by `condition` over the chosen
// segment: the chosen splits filtered (the others left to the constructor, which puts empty
// frames with the same columns in their place), the roles, the shared history and the name
// "<name>|<condition>". The derived dataset has no prediction role, so the prediction column
// leaves its frames and role lists too: the constructor counts every column but the target
// as a feature.
inline py::dict derived_arguments(py::object self, py::object condition, py::object segment,
                                  py::object segment_cls) {
    py::object prediction = self.attr("prediction_name");
    py::dict kwargs;
    const std::pair<const char *, const char *> splits[] = {{"training_data", "TRAINING"},
                                                            {"validation_data", "VALIDATION"},
                                                            {"testing_data", "TESTING"}};
    const bool all = segment.equal(segment_cls.attr("ALL"));
    for (const auto &[key, member] : splits) {
        py::object frame = py::none();
        if (all || segment.equal(segment_cls.attr(member))) {
            frame = without_column(
                self.attr((std::string("_") + key).c_str()).attr("filter")(condition), prediction);
        }
        kwargs[key] = frame;
    }
    kwargs["feature_names"] = bridge::builtin("list")(self.attr("all_feature_names"));
    kwargs["categorical_features"] = role_without(self.attr("categorical_features"), prediction);
    kwargs["continuous_features"] = role_without(self.attr("continuous_features"), prediction);
    kwargs["date_features"] = role_without(self.attr("date_feature_names"), prediction);
    kwargs["id_features"] = role_without(self.attr("id_feature_names"), prediction);
    kwargs["history"] = self.attr("history");
    kwargs["target_name"] = self.attr("target_name");
    kwargs["name"] = py::str(bridge::str(self.attr("name")) + "|" + bridge::str(condition));
    kwargs["target_categorical"] = self.attr("target_categorical");
    kwargs["is_algorithmic"] = py::bool_(true);
    return kwargs;
}

// Whether two one-column frames hold the same values as often, in any order, given that both
// datasets have as many rows: one row of the difference is enough to tell.
inline bool same_values(py::object mine, py::object theirs) {
    py::list rows = mine.attr("exceptAll")(theirs).attr("limit")(1).attr("collect")();
    return py::len(rows) == 0;
}

// Whether `other` has as many rows as `self`: the first test of every comparison.
inline bool same_size(py::object self, py::object other) {
    return py::object(self.attr("number_of_samples")).equal(other.attr("number_of_samples"));
}

// The predictions frame a cache keeps: the rows that meet `condition` ('' for all).
inline py::object predictions_to_cache(py::object predictions, py::object condition) {
    if (condition.equal(py::str(""))) {
        return predictions;
    }
    return predictions.attr("filter")(condition);
}

// Marks a new predictions frame for Spark's cache and releases the one it replaces (unless both
// are one plan, which Spark caches once).
inline py::object cache_replacing(py::object self, py::object df) {
    py::object cached = df.attr("cache")();
    if (py::hasattr(self, "_cache")) {
        py::object old = self.attr("_cache");
        if (!old.is(cached) && !bridge::truthy(old.attr("sameSemantics")(cached))) {
            old.attr("unpersist")("blocking"_a = false);
        }
    }
    return cached;
}

} // namespace tamrix_helmsy::spark::datasets::tabular
