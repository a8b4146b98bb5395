// tamrix_helmsy.engine.entities.scanner.datastate_objects: the data states of tabular containers
// (pandas, NumPy, Polars, Spark), registered with DataStateFactory as the module loads.
//
// Each class supplies the three views the abstract data state derives everything from: feature
// names, a pandas frame and a row count. Nothing is cached: a lazy Polars query or a Spark frame
// is run again by every read of `dataframe`. Polars and PySpark are optional; without them their
// classes are simply not defined.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/entities/scanner/optional_import_internal.hpp"
#include "tamrix_helmsy/engine/utils/data_utils_internal.hpp"

namespace tamrix_helmsy::engine::entities::scanner::datastate_objects {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

Function features_getter(std::function<py::object(py::object)> fn) {
    return Function("features", "self")
        .returns("list[str]")
        .doc("The feature (column) names of the captured value, in column order.")
        .impl([fn](py::object self) { return fn(self); });
}

Function dataframe_getter(std::function<py::object(py::object)> fn) {
    return Function("dataframe", "self")
        .returns("pd.DataFrame")
        .doc("The captured value as a new pandas DataFrame whose columns are the features.")
        .impl([fn](py::object self) { return fn(self); });
}

Function length(std::function<py::object(py::object)> fn) {
    return Function("__len__", "self").returns("int").impl([fn](py::object self) {
        return fn(self);
    });
}

Function lazy_flag() {
    return Function("is_lazy", "self")
        .returns("bool")
        .doc("True: the value is a deferred query, run again by every read of `dataframe`.")
        .impl([](py::object) { return true; });
}

// Registers `cls` with DataStateFactory for each of `types`, in order.
void register_for(py::object factory, py::object cls, std::initializer_list<py::object> types) {
    for (const py::object &atype : types) {
        factory.attr("register")(atype)(cls);
    }
}

bool is_series(py::handle value) {
    return py::isinstance(value, bridge::import_attr("pandas", "Series"));
}

py::object pandas_features(py::handle module, py::object self) {
    py::object value = self.attr("value");
    if (is_series(value)) {
        py::object name = value.attr("name");
        py::list names;
        names.append(name.is_none() ? py::str("0") : py::str(name));
        return names;
    }
    return module.attr("unique_cols_for_dataframe")(value);
}

py::object pandas_dataframe(py::handle module, py::object self) {
    py::object value = self.attr("value");
    if (is_series(value)) {
        py::object frame = value.attr("to_frame")();
        py::list columns;
        columns.append(py::str(frame.attr("columns")[py::int_(0)]));
        frame.attr("columns") = columns;
        return frame;
    }
    py::object frame = value.attr("copy")();
    frame.attr("columns") = module.attr("unique_cols_for_dataframe")(frame);
    return frame;
}

py::object numpy_features(py::object self) {
    py::object value = self.attr("value");
    py::object field_names = value.attr("dtype").attr("names");
    if (!field_names.is_none()) {
        return py::list(field_names);
    }
    const std::string prefix =
        "ndarray_" + bridge::str(bridge::builtin("format")(self.attr("datastate_type"), ""));
    py::tuple shape = value.attr("shape");
    py::list names;
    const std::size_t columns = shape.size() > 1 ? py::cast<std::size_t>(shape[1]) : 1;
    for (std::size_t i = 1; i <= columns; ++i) {
        names.append(py::str(prefix + "_col" + std::to_string(i)));
    }
    return names;
}

// The role text of a state: DataStateType.GENERIC, as format() writes the member.
std::string role_text(py::handle self) {
    return bridge::str(bridge::builtin("format")(self.attr("datastate_type"), ""));
}

py::list numbered(const std::string &prefix, long first, long last) {
    py::list names;
    for (long k = first; k <= last; ++k) {
        names.append(py::str(prefix + std::to_string(k)));
    }
    return names;
}

py::object tf_dataset_features(py::object tf, py::object self) {
    py::object value = self.attr("value");
    py::object spec = value.attr("element_spec");
    const std::string prefix = "tensorflow_dataset_" + role_text(self) + "_col";
    if (PyDict_Check(spec.ptr())) {
        return py::list(spec.attr("keys")());
    }
    if (PyTuple_Check(spec.ptr())) {
        py::object tensors;
        try {
            tensors = value.attr("_tensors");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) {
                throw;
            }
            return numbered(prefix, 1, static_cast<long>(py::len(spec)) - 1);
        }
        return numbered(prefix, 2, static_cast<long>(py::len(tensors)));
    }
    if (py::isinstance(spec, tf.attr("TensorSpec"))) {
        return numbered(prefix, 1, 1);
    }
    return py::list();
}

// The dataset's content as one array whose first axis counts the elements: each element's
// components (a tuple's in order, a dict's in key order) flattened and laid side by side.
py::object tf_dataset_array(py::object self) {
    py::object np = bridge::import_module("numpy");
    py::list rows;
    for (py::handle element : self.attr("value").attr("as_numpy_iterator")()) {
        py::list parts;
        if (PyDict_Check(element.ptr())) {
            for (py::handle part : element.attr("values")()) {
                parts.append(np.attr("ravel")(part));
            }
        } else if (PyTuple_Check(element.ptr())) {
            for (py::handle part : element) {
                parts.append(np.attr("ravel")(part));
            }
        } else {
            rows.append(np.attr("asarray")(element));
            continue;
        }
        rows.append(np.attr("concatenate")(parts));
    }
    return np.attr("stack")(rows);
}

py::object tf_dataset_frame(py::object self) {
    py::object array = tf_dataset_array(self);
    py::tuple shape = array.attr("shape");
    array = array.attr("reshape")(shape[0], -1);
    const long columns = py::cast<long>(py::tuple(array.attr("shape"))[1]);
    // Columns named after the features when they map one to one, else numbered.
    py::list features(self.attr("features"));
    py::object names = static_cast<long>(features.size()) == columns
                           ? py::object(features)
                           : py::object(numbered("col_", 0, columns - 1));
    return bridge::import_attr("pandas", "DataFrame")(array, "columns"_a = names);
}

py::object tf_tensor_features(py::object self) {
    py::object shape = self.attr("value").attr("shape");
    const std::string prefix = "tensor_" + role_text(self) + "_col";
    if (py::len(shape) > 1) {
        py::object columns = shape[py::int_(1)];
        if (!columns.is_none()) {
            return numbered(prefix, 0, py::cast<long>(columns) - 1);
        }
    }
    return numbered(prefix, 1, 1);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Data states of pandas, NumPy, Polars, Spark and TensorFlow containers.";
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module_as(m, "os");
    bridge::import_names(m, "typing", {"Union"});

    m.attr("pl") = optional_import("polars");
    py::object spark_frame = optional_import("pyspark.sql", "DataFrame");
    m.attr("pyspark_available") = py::bool_(!spark_frame.is_none());
    if (!spark_frame.is_none()) {
        m.attr("SparkDataFrame") = spark_frame;
    }

    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"AbstractDataState"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.datastate_factory",
                         {"DataStateFactory"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.data_utils", {"unique_cols_for_dataframe"});
    py::object factory = m.attr("DataStateFactory");
    py::handle module = m;

    py::object dataframe_state =
        ClassDef("DataframeState")
            .bases("AbstractDataState[Union[pd.Series, pd.DataFrame]]")
            .doc("A captured pandas DataFrame or Series.")
            .property(features_getter(
                [module](py::object self) { return pandas_features(module, self); }))
            .property(dataframe_getter(
                [module](py::object self) { return pandas_dataframe(module, self); }))
            .method(length([](py::object self) {
                return py::object(py::tuple(self.attr("value").attr("shape"))[0]);
            }))
            .build(m);
    register_for(
        factory, dataframe_state,
        {bridge::import_attr("pandas", "DataFrame"), bridge::import_attr("pandas", "Series")});

    py::object array_state =
        ClassDef("NumpyArrayState")
            .bases("AbstractDataState[np.ndarray]")
            .doc("A captured NumPy array; unnamed columns are named after the state's role.")
            .property(features_getter(&numpy_features))
            .property(dataframe_getter([](py::object self) {
                return bridge::import_attr("pandas", "DataFrame")(
                    self.attr("value"), "columns"_a = numpy_features(self));
            }))
            .method(length(
                [](py::object self) { return py::object(py::int_(py::len(self.attr("value")))); }))
            .build(m);
    register_for(factory, array_state, {bridge::import_attr("numpy", "ndarray")});

    py::object pl = m.attr("pl");
    if (!pl.is_none()) {
        py::object polars_state =
            ClassDef("PolarsDataFrameState")
                .bases("AbstractDataState[Union[pl.DataFrame, pl.Series]]")
                .doc("A captured Polars DataFrame or Series.")
                .property(features_getter([](py::object self) {
                    py::object value = self.attr("value");
                    if (py::isinstance(value, bridge::import_attr("polars", "Series"))) {
                        py::list names;
                        names.append(py::str(value.attr("name")));
                        return py::object(names);
                    }
                    return py::object(py::list(value.attr("columns")));
                }))
                .property(dataframe_getter([](py::object self) {
                    py::object value = self.attr("value");
                    py::object frame = value.attr("to_pandas")();
                    if (py::isinstance(value, bridge::import_attr("polars", "Series"))) {
                        return frame.attr("to_frame")();
                    }
                    return frame;
                }))
                .method(length([](py::object self) {
                    return py::object(py::int_(py::len(self.attr("value"))));
                }))
                .build(m);
        register_for(factory, polars_state, {pl.attr("Series"), pl.attr("DataFrame")});

        py::object lazy_state =
            ClassDef("PolarsLazyDataFrameState")
                .bases("AbstractDataState[pl.LazyFrame]")
                .doc("A captured Polars LazyFrame; its features come from the schema, its rows "
                     "from running the query.")
                .property(features_getter([](py::object self) {
                    return self.attr("value").attr("collect_schema")().attr("names")();
                }))
                .property(dataframe_getter([](py::object self) {
                    return self.attr("value").attr("collect")().attr("to_pandas")();
                }))
                .method(length([](py::object self) {
                    py::object count = self.attr("value")
                                           .attr("select")(bridge::import_attr("polars", "len")())
                                           .attr("collect")()
                                           .attr("item")();
                    return py::object(py::int_(count));
                }))
                .property(lazy_flag())
                .build(m);
        register_for(factory, lazy_state, {pl.attr("LazyFrame")});
    }

    if (!spark_frame.is_none()) {
        // Spark keeps repeated column names; the features give each column its own name, and
        // the pandas view carries the same names, so every feature selects one column.
        py::object spark_state =
            ClassDef("SparkDataFrameState")
                .bases("AbstractDataState[SparkDataFrame]")
                .doc("A captured Spark DataFrame; reading its rows runs a Spark job.")
                .property(features_getter([](py::object self) {
                    return py::object(
                        utils::data_utils::distinct_names(self.attr("value").attr("columns")));
                }))
                .property(dataframe_getter([](py::object self) {
                    py::object value = self.attr("value");
                    py::tuple names(utils::data_utils::distinct_names(value.attr("columns")));
                    return bridge::call(value.attr("toDF"), names).attr("toPandas")();
                }))
                .method(length([](py::object self) { return self.attr("value").attr("count")(); }))
                .property(lazy_flag())
                .build(m);
        register_for(factory, spark_state, {spark_frame});
    }

    // TensorFlow: its native logging stays quiet, whether or not it is installed.
    bridge::import_module("os").attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "3";
    py::object tf = optional_import("tensorflow");
    py::object tf_data = tf.is_none() ? py::none() : optional_import("tensorflow.data");
    m.attr("tf") = tf;
    m.attr("tf_data") = tf_data;
    if (!tf.is_none() && !tf_data.is_none()) {
        py::object dataset_state =
            ClassDef("TensorflowDatasetState")
                .bases("AbstractDataState[tf_data.Dataset]")
                .doc("Implementation of AbstractDataState for tensorflow Datasets.")
                .property(features_getter(
                    [tf](py::object self) { return tf_dataset_features(tf, self); }))
                .property(dataframe_getter(&tf_dataset_frame))
                .method(length([](py::object self) {
                    return py::object(self.attr("value").attr("cardinality")());
                }))
                .build(m);
        register_for(factory, dataset_state, {tf_data.attr("Dataset")});
        py::object tensor_state =
            ClassDef("TensorflowTensorState")
                .bases("AbstractDataState[tf.Tensor]")
                .doc("Implementation of AbstractDataState for tensorflow Tensors.")
                .property(features_getter(&tf_tensor_features))
                .property(dataframe_getter([](py::object self) {
                    py::object frame = bridge::import_attr("pandas", "DataFrame")(
                        self.attr("value").attr("numpy")());
                    frame.attr("columns") = tf_tensor_features(self);
                    return frame;
                }))
                .method(length([](py::object self) {
                    py::object first = py::tuple(self.attr("value").attr("shape"))[0];
                    return first.is_none() ? py::object(py::int_(0)) : first;
                }))
                .build(m);
        register_for(factory, tensor_state, {tf.attr("Tensor")});
    }
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.datastate_objects", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::scanner::datastate_objects
