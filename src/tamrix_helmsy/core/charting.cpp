// tamrix_helmsy.core.charting: the data profile and the histogram summary of a dataset, stored
// once per dataset content.
//
// A dataset's overall checksum identifies its content, so whatever object, snapshot or project
// brings the same data, it is summarised once. The presence of rows with that checksum is the
// only "done" marker.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::charting {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

// Says which column has no summary histogram, and why (the first line of the error: pandas may
// append whole lists of bin edges).
void warn_skipped(py::object logger, py::handle name, py::handle error) {
    py::list lines = py::str(error).attr("splitlines")();
    logger.attr("warning")("No summary histogram of column %r: %s: %s", name,
                           py::type::of(error).attr("__name__"),
                           py::len(lines) > 0 ? py::object(lines[0]) : py::object(py::str()));
}

// The histogram of every summarised column, in summary order. The library's pandas datasets
// count all of them in one pass over their data, its Spark datasets in a few Spark jobs; any
// other dataset is asked column by column.
// A column whose histogram cannot be computed is left out with a warning naming it: one odd
// column must not cost the whole summary, nor the snapshot that records it.
py::dict summary_histograms(py::object logger, py::object dataset, py::object bins) {
    py::list candidates = py::list(dataset.attr("all_feature_names"));
    candidates.append(dataset.attr("target_name"));
    if (py::bool_(dataset.attr("has_predictions"))) {
        candidates.append(dataset.attr("prediction_name"));
    }
    py::object dates = dataset.attr("date_feature_names");
    py::object ids = dataset.attr("id_feature_names");
    py::list names;
    for (py::handle name : candidates) {
        if (!dates.contains(name) && !ids.contains(name)) {
            names.append(name);
        }
    }
    py::object together =
        bridge::import_attr("tamrix_helmsy.core.datasets.pandas.base_pandas_dataset",
                            "_summary_histograms")(dataset, names, bins);
    // A Spark dataset's module is loaded whenever such a dataset exists; looking it up (rather
    // than importing it) keeps PySpark out of every other summary.
    py::object spark = bridge::import_attr("sys", "modules")
                           .attr("get")("tamrix_helmsy.spark.datasets.base_spark_dataset");
    if (together.is_none() && !spark.is_none()) {
        together = spark.attr("_summary_histograms")(dataset, names, bins);
    }
    py::dict summary;
    py::object base_exception = bridge::builtin("BaseException");
    for (std::size_t i = 0; i < py::len(names); ++i) {
        py::object name = names[i];
        if (!together.is_none()) {
            py::object result = together[py::int_(i)];
            if (py::isinstance(result, base_exception)) {
                warn_skipped(logger, name, result);
            } else {
                summary[name] = result;
            }
            continue;
        }
        try {
            summary[name] = dataset.attr("histogram")(name, bins);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            warn_skipped(logger, name, e.value());
        }
    }
    return summary;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Data profiles and histogram summaries of datasets";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.session", {"get_session"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.base",
                         {"add_unless_taken", "lock_for_write"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.charting",
                         {"ChartSubmission", "DataFeatureProfile"});
    m.attr("logger") = bridge::import_attr("logging", "getLogger")("tamrix_helmsy.core.charting");

    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("create_data_profile_records", "adata_profile")
                       .returns("List[DataFeatureProfile]")
                       .doc("One new profile record per feature profile, not added to any session.")
                       .impl([g](py::object profile) {
                           py::list records;
                           py::object hash = profile.attr("hash");
                           for (py::handle entry : profile.attr("feature_profiles")) {
                               records.append(g["DataFeatureProfile"](
                                   "hash"_a = hash, "feature"_a = entry.attr("feature"),
                                   "condition"_a = entry.attr("condition"),
                                   "type"_a = entry.attr("type").attr("value"),
                                   "distinct_values"_a = entry.attr("distinct_values"),
                                   "maximum_value"_a = entry.attr("maximum"),
                                   "minimum_value"_a = entry.attr("minimum"),
                                   "num_missing_values"_a = entry.attr("missing_values"),
                                   "percentage_missing_values"_a =
                                       entry.attr("missing_values_percentage")));
                           }
                           return records;
                       }));

    bridge::def(m, Function("generate_data_profile", "dataset, group_by: Optional[str] = None")
                       .returns("None")
                       .doc("Store the data profile of a dataset, once per content.")
                       .impl([g](py::object dataset, py::object group_by) {
                           py::object checksum = dataset.attr("overall_checksum");
                           py::object session = g["get_session"]();
                           auto stored = [&]() {
                               return !session.attr("query")(g["DataFeatureProfile"])
                                           .attr("filter_by")("hash"_a = checksum)
                                           .attr("first")()
                                           .is_none();
                           };
                           py::object logger = g["logger"];
                           if (stored()) {
                               logger.attr("info")("Data Profile already created for dataset");
                               return;
                           }
                           py::object profile =
                               dataset.attr("generate_data_profile")("group_by"_a = group_by);
                           logger.attr("info")(
                               py::str("Generated data profile for dataset with hash ") +
                               py::str(checksum));
                           py::list records = g["create_data_profile_records"](profile);
                           // A profile is many rows, so no unique key can stop two writers of
                           // the same content from both storing theirs: the second look-up and
                           // the insert run under the database's write lock.
                           g["lock_for_write"](session, "tamrix_helmsy.profiles");
                           bool written = false;
                           try {
                               if (!stored()) {
                                   session.attr("add_all")(records);
                                   written = true;
                               }
                               session.attr("commit")();
                           } catch (py::error_already_set &) {
                               session.attr("rollback")();
                               throw;
                           }
                           if (!written) {
                               logger.attr("info")("Data Profile already created for dataset");
                               return;
                           }
                           for (py::handle record : records) {
                               g["handle_event"](g["Events"].attr("DATA_PROFILE_CREATED"), record);
                           }
                       }));

    bridge::def(m,
                Function("generate_summary_histograms", "dataset, bins: int = 15")
                    .returns("Dict[str, Any]")
                    .doc("Store the histogram of every summarised column of a dataset, once per "
                         "content, and return the summary.")
                    .impl([g](py::object dataset, py::object bins) -> py::object {
                        py::object checksum = dataset.attr("overall_checksum");
                        py::object session = g["get_session"]();
                        py::object record_cls = g["ChartSubmission"];
                        // The oldest row: a database written before summaries had a unique key may
                        // hold several rows of one checksum.
                        auto stored = [&]() {
                            return session.attr("query")(record_cls)
                                .attr("filter_by")("hash"_a = checksum)
                                .attr("order_by")(record_cls.attr("id"))
                                .attr("first")();
                        };
                        py::object logger = g["logger"];
                        py::object summary_created = g["Events"].attr("SUMMARY_CREATED");
                        auto announce_stored = [&](py::object existing) {
                            logger.attr("info")("Histogram summary already created for this data.");
                            g["handle_event"](summary_created, existing);
                            return existing.attr("summary");
                        };
                        py::object existing = stored();
                        if (!existing.is_none()) {
                            return announce_stored(existing);
                        }
                        py::dict summary = summary_histograms(logger, dataset, bins);
                        py::object record = record_cls("hash"_a = checksum, "summary"_a = summary);
                        py::object kept = py::none();
                        try {
                            // Another writer of the same content may have stored its summary since
                            // the look-up: the unique key refuses the second row and the first one
                            // is used.
                            kept = g["add_unless_taken"](session, record, bridge::native(stored));
                            session.attr("commit")();
                        } catch (py::error_already_set &) {
                            session.attr("rollback")();
                            throw;
                        }
                        if (!kept.is(record)) {
                            return announce_stored(kept);
                        }
                        logger.attr("info")("Created histogram summary of data (" +
                                            std::to_string(py::len(summary)) + " fields)");
                        g["handle_event"](summary_created, record);
                        return summary;
                    }));

    bridge::def(m, Function("str_index", "index, use_int_bins: bool")
                       .returns("str")
                       .doc("Text label of a histogram bin.")
                       .impl([](py::object index, py::object use_int_bins) -> py::object {
                           py::object interval = bridge::import_attr("pandas", "Interval");
                           if (!py::isinstance(index, interval)) {
                               return py::str(index);
                           }
                           py::object round = bridge::builtin("round");
                           py::object left = index.attr("left");
                           if (py::bool_(use_int_bins)) {
                               py::object right = index.attr("right");
                               py::object mid = left + (right - left) / py::int_(2);
                               // Python's own rounding: ties go to the even integer.
                               return py::str(round(bridge::builtin("float")(mid)));
                           }
                           if (py::isinstance(left, bridge::import_attr("numbers", "Integral"))) {
                               return py::str(round(left, 2));
                           }
                           return py::str(round(bridge::builtin("float")(left), 2));
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.charting",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::charting
