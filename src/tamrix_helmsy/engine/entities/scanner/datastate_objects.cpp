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

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Data states of pandas, NumPy, Polars and Spark containers.";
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
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.datastate_objects", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::scanner::datastate_objects
