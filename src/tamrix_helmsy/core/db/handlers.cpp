// tamrix_helmsy.core.db.handlers: turns the library's events into records of the library
// database, so projects, snapshots, scans and dataset builders stay free of database code.
//
// Every storing handler works on the calling thread's session and commits it itself. A handler
// that fails before its commit has finished rolls that session back before the error goes on:
// otherwise the half-built scan, data or snapshot records would stay pending in the thread's
// session and be written by whatever commits it next.
#include <algorithm>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::db::handlers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
using bridge::truthy;

namespace {

// A module-level name looked up at call time, like a Python global.
struct Globals {
    py::dict g;
    py::object operator()(const char *name) const { return g[name]; }
};

// A module imported on each use: the modules named here import the database package
// themselves, so they cannot be imported while that package is being initialised.
py::object late_module(const char *name) {
    return bridge::import_attr("importlib", "import_module")(name);
}

py::object utc_now() {
    return bridge::import_attr("datetime", "datetime")
        .attr("now")(bridge::import_attr("datetime", "timezone").attr("utc"));
}

// Runs `body` (which ends with the commit); any failure rolls the session back first, so no
// pending change of the failed store survives in the thread's session.
template <class F> void store_or_roll_back(py::object session, F &&body) {
    try {
        body();
    } catch (...) {
        try {
            session.attr("rollback")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("rolling back the library database session");
        }
        throw;
    }
}

void record_created(const Globals &G, py::handle record) {
    G("handle_event")(G("Events").attr("DB_RECORD_CREATED"), record);
}

// The project record behind a project object; an object never stored, or stored in another
// database, has none, and changing "nothing" would only hide the mistake.
py::object stored_project(const Globals &G, py::object session, py::object project_id) {
    py::object record = py::none();
    if (!project_id.is_none()) {
        record = session.attr("get")(G("ProjectRecord"), project_id);
    }
    if (record.is_none()) {
        bridge::raise_value_error("No project with id " + bridge::repr(project_id) +
                                  " is stored in the library database");
    }
    return record;
}

// The name a dataset is stored under: its name, or its id when the name is the empty text.
py::object data_name(py::handle dataset) {
    py::object name = dataset.attr("name");
    if (py::isinstance<py::str>(name) && bridge::str(name).empty()) {
        return dataset.attr("id");
    }
    return name;
}

// What identifies a dataset's data record: its data name and overall checksum.
py::dict data_key(py::handle dataset) {
    py::dict key;
    key["name"] = data_name(dataset);
    key["hash"] = dataset.attr("overall_checksum");
    return key;
}

// The stored data record of a dataset, inserted when missing. Two look-ups of the same
// dataset in one store (a snapshot compared with its own data) meet on one row.
py::object data_record(const Globals &G, py::object session, py::dict key) {
    return G("find_or_create")(session, G("Data"), **key);
}

// The argument configuration a run used: that of the innermost decorated call, else the
// configuration on top of the stack, else None.
py::object running_config(const Globals &G, bool function_first) {
    py::object config = py::none();
    if (function_first) {
        config = G("get_function_config")();
    }
    if (config.is_none()) {
        config = G("get_config")();
    }
    return config;
}

// The arguments a scan ran with, as its JSON column can hold them: a value that strict JSON
// cannot write (a function, a model, an encoder, a set) is kept as its text, so an unusual
// argument never fails the scan's record. Mappings and sequences are kept, walked item by item.
py::object storable(py::handle value, py::handle serializer, std::vector<PyObject *> &path) {
    PyObject *raw = value.ptr();
    const bool mapping = PyDict_Check(raw);
    if ((mapping || PyList_Check(raw) || PyTuple_Check(raw)) &&
        std::find(path.begin(), path.end(), raw) == path.end()) {
        path.push_back(raw);
        py::object out;
        if (mapping) {
            py::dict items;
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                items[item.first] = storable(item.second, serializer, path);
            }
            out = items;
        } else {
            py::list items;
            for (py::handle item : value) {
                items.append(storable(item, serializer, path));
            }
            out = items;
        }
        path.pop_back();
        return out;
    }
    try {
        serializer(value);
        return py::reinterpret_borrow<py::object>(value);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) {
            throw;
        }
        return py::str(value);
    }
}

py::object scan_config_record(const Globals &G, py::object scan_function) {
    py::object config = running_config(G, !scan_function.is_none());
    py::object serializer =
        bridge::import_attr("tamrix_helmsy.core.db.serializer", "json_serializer");
    try {
        serializer(config);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) {
            throw;
        }
        std::vector<PyObject *> path;
        config = storable(config, serializer, path);
    }
    return G("ScanConfig")("config"_a = config);
}

// The text a metric is stored under: empty for no metric, the text itself, else the callable's
// name.
py::object metric_name_of(py::handle metric) {
    if (!truthy(metric)) {
        return py::str("");
    }
    if (py::isinstance<py::str>(metric)) {
        return py::reinterpret_borrow<py::object>(metric);
    }
    return metric.attr("__name__");
}

py::object measure_name_of(py::handle measure) {
    return truthy(measure) ? py::object(measure.attr("__name__")) : py::object(py::str(""));
}

py::object text_or_empty(py::handle value) {
    return value.is_none() ? py::object(py::str("")) : py::object(py::str(value));
}

// The column values of the records a finished scan stores. The record builders and the bulk
// store of the finishing handlers share them, so a stored row holds what the record would.

py::dict segment_fields(py::handle asegment) {
    py::dict fields;
    fields["name"] = py::str(asegment.attr("name"));
    fields["business_rule"] = py::str(asegment.attr("business_rule"));
    fields["volume"] = asegment.attr("volume");
    fields["volume_percent_total"] = asegment.attr("volume_percent_total");
    py::object tags = py::str(":").attr("join")(asegment.attr("tags"));
    fields["metric_tag"] = py::str(":") + tags + py::str(":");
    return fields;
}

// A metric value is stored as a number: a float as it is, any other real number (an integer
// count, a NumPy integer) converted to float. Booleans are no metric values. Every field is
// present, None where the value's kind does not fill it.
py::dict metric_fields(py::dict metric_dict) {
    if (py::len(metric_dict) == 0) {
        bridge::raise_value_error("Empty Metric: " + bridge::str(metric_dict));
    }
    py::tuple entry = bridge::builtin("next")(bridge::builtin("iter")(metric_dict.attr("items")()));
    py::object name = entry[0];
    py::object value = entry[1];
    py::dict fields;
    fields["name"] = name;
    fields["value"] = py::none();
    fields["privileged"] = py::none();
    fields["unprivileged"] = py::none();
    const bool is_bool = py::isinstance<py::bool_>(value) ||
                         py::isinstance(value, bridge::import_attr("numpy", "bool_"));
    if (py::isinstance<py::float_>(value)) {
        fields["value"] = value;
    } else if (py::isinstance<py::tuple>(value) && py::len(value) == 4) {
        fields["privileged"] = value[py::int_(1)];
        fields["unprivileged"] = value[py::int_(3)];
    } else if (!is_bool && py::isinstance(value, bridge::import_attr("numbers", "Real"))) {
        fields["value"] = py::float_(value);
    } else {
        bridge::raise_value_error("Metric " + bridge::str(name) + " has unknown value: " +
                                  bridge::repr(value) + " (expected float or tuple)");
    }
    return fields;
}

// Every field of an issue record but its segment, which the caller ties by the issue's
// segment name.
py::dict issue_fields(py::handle aissue) {
    py::object feature = aissue.attr("feature");
    py::object measure = aissue.attr("measure");
    py::object threshold = aissue.attr("threshold");
    py::object value = aissue.attr("value");
    py::object rec = aissue.attr("record");
    py::dict fields;
    fields["issue"] = py::str(aissue.attr("name"));
    // A column label need not be text (integer labels, the tuples of MultiIndex columns): the
    // record keeps its text.
    fields["feature"] = truthy(feature) ? py::object(py::str(feature)) : py::object(py::str(""));
    fields["metric"] = metric_name_of(aissue.attr("metric"));
    fields["metric_value"] = aissue.attr("metric_value");
    fields["measure"] = measure_name_of(measure);
    fields["measure_value"] = aissue.attr("measure_value");
    fields["lower_threshold"] = threshold[py::int_(0)];
    fields["upper_threshold"] = threshold[py::int_(1)];
    fields["value"] = text_or_empty(value);
    fields["record"] = text_or_empty(rec);
    return fields;
}

py::dict aggregate_fields(py::handle aggregate) {
    py::object features = aggregate.attr("features");
    py::object threshold = aggregate.attr("threshold");
    py::dict fields;
    fields["issue_name"] = py::str(aggregate.attr("name"));
    fields["feature_count"] = py::len(features);
    fields["segment_count"] = py::len(aggregate.attr("segments"));
    fields["issues_tested_count"] = aggregate.attr("total_issues_tested");
    fields["issues_found_count"] = aggregate.attr("issues_found");
    fields["metric"] = metric_name_of(aggregate.attr("metric"));
    fields["measure"] = measure_name_of(aggregate.attr("measure"));
    fields["lower_threshold"] = threshold[py::int_(0)];
    fields["upper_threshold"] = threshold[py::int_(1)];
    fields["params"] = py::list(features);
    return fields;
}

// The rows of one finished scan, written in bulk: one executemany insert per table inside the
// session's transaction instead of one mapped object per row, which costs seconds for the ten
// thousand issues a scan may keep. Every row is built before the first is written, so results
// that cannot be stored (a metric of unknown kind, an issue without a threshold) write nothing.
// The rows are new, with fresh ids, so writers of other processes never meet on them.
class ScanRows {
public:
    explicit ScanRows(Globals G) : G_(std::move(G)) {}

    // The segment rows of one pipeline or scan result, in order. With `link_parents`, a segment
    // whose parent rule names another segment of the same group gets that segment as parent.
    // Two segments with one business rule: the later one stands for the rule.
    void add_segments(py::object group, bool link_parents) {
        py::list segments = py::list(group);
        py::dict by_rule;
        py::list rows;
        for (py::handle segment : segments) {
            py::dict row = segment_fields(segment);
            row["id"] = G_("_new_short_id")();
            row["parent_id"] = py::none();
            by_rule[segment.attr("business_rule")] = row;
            rows.append(row);
            // An issue names its segment: the first segment of the scan with that name.
            if (!segment_ids_.contains(row["name"])) {
                segment_ids_[row["name"]] = row["id"];
            }
        }
        if (link_parents) {
            for (py::handle segment : segments) {
                py::object parent = G_("find_segment_parent")(segment, segments);
                py::object row = by_rule[segment.attr("business_rule")];
                row[py::str("parent_id")] =
                    parent.is_none()
                        ? py::object(py::none())
                        : py::object(by_rule[parent.attr("business_rule")][py::str("id")]);
            }
        }
        // A row refers only to rows written before it (a database that checks the reference on
        // each row refuses the others): a parent listed after its child is linked once both
        // rows are in.
        for (py::handle item : rows) {
            py::dict row = py::reinterpret_borrow<py::dict>(item);
            py::object parent = row["parent_id"];
            if (!parent.is_none() && !written_.contains(parent)) {
                later_links_.append(py::dict("row_id"_a = row["id"], "parent"_a = parent));
                row["parent_id"] = py::none();
            }
            written_.add(row["id"]);
            segments_.append(row);
        }
    }

    // `fields` as `metric_fields` gives them.
    void add_metric(py::dict fields) { metrics_.append(fields); }

    void add_issue(py::handle aissue) {
        py::dict row = issue_fields(aissue);
        row["segment_id"] = segment_ids_.attr("get")(py::str(aissue.attr("segment")));
        issues_.append(row);
    }

    void add_aggregate(py::handle aggregate) { aggregates_.append(aggregate_fields(aggregate)); }

    // Writes the scan record's own changes, then the rows for it, through the session's
    // connection and in its transaction: its commit writes them with the scan, its rollback
    // drops them with it.
    void store(py::object session, py::object scan_record) const {
        session.attr("add")(scan_record);
        session.attr("flush")();
        py::object scan_id = scan_record.attr("id");
        py::object insert = bridge::import_attr("sqlalchemy", "insert");
        auto write = [&](const char *record, const py::list &rows) {
            if (py::len(rows) == 0) {
                return;
            }
            for (py::handle row : rows) {
                row[py::str("scan_id")] = scan_id;
            }
            session.attr("execute")(insert(G_(record).attr("__table__")), rows);
        };
        write("Segment", segments_);
        if (py::len(later_links_) > 0) {
            py::object table = G_("Segment").attr("__table__");
            py::object bindparam = bridge::import_attr("sqlalchemy", "bindparam");
            py::object link =
                bridge::import_attr("sqlalchemy", "update")(table)
                    .attr("where")(table.attr("c").attr("id").attr("__eq__")(bindparam("row_id")))
                    .attr("values")("parent_id"_a = bindparam("parent"));
            session.attr("execute")(link, later_links_);
        }
        write("Metric", metrics_);
        write("Issue", issues_);
        write("IssueAggregate", aggregates_);
        // Collections of the scan read before this store would not show the rows written
        // around the mapper: they are read again on next use.
        session.attr("expire")(scan_record);
    }

private:
    Globals G_;
    py::list segments_, later_links_, metrics_, issues_, aggregates_;
    py::set written_;      // ids of the segment rows added so far
    py::dict segment_ids_; // segment name -> id of the first segment row with that name
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Event handlers which write the library database";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Callable", "Dict", "List", "Optional", "Union"});
    m.attr("log") = bridge::import_attr("logging", "getLogger")("tamrix_helmsy.core.db.handlers");
    bridge::import_names(m, "sqlalchemy", {"select"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.base",
                         {"Base", "_new_short_id", "find_or_create"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.session", {"get_session"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.scan",
                         {"Scan", "ScanConfig", "ScanStatus", "ScanType", "Segment", "Metric",
                          "Issue", "IssueAggregate"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.user", {"User"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.contributor", {"Contributor"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.data", {"Data", "DataConfig"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.model", {"Model"});
    m.attr("ProjectRecord") =
        bridge::import_attr("tamrix_helmsy.core.db.models.project", "Project");
    m.attr("SnapshotRecord") =
        bridge::import_attr("tamrix_helmsy.core.db.models.snapshot", "Snapshot");
    bridge::import_names(m, "tamrix_helmsy.core.db.events",
                         {"Events", "handle_event", "register_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.config", {"get_config", "get_function_config"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"find_segment_parent"});

    const Globals G{m.attr("__dict__")};

    // Record lookup and metric naming -----------------------------------------------------

    bridge::def(
        m,
        Function("get_record", "session, record_type: Base, **kwargs")
            .doc("The one record of `record_type` whose fields equal the keyword values, or None.")
            .impl([](py::object session, py::object record_type, py::dict kwargs) {
                return session.attr("query")(record_type)
                    .attr("filter_by")(**kwargs)
                    .attr("one_or_none")();
            }));

    bridge::def(m, Function("get_or_create", "session, record_type: Base, **kwargs")
                       .doc("The one record of `record_type` whose fields equal the keyword "
                            "values, or a new unsaved record made from them.")
                       .impl([](py::object session, py::object record_type, py::dict kwargs) {
                           py::object found = session.attr("query")(record_type)
                                                  .attr("filter_by")(**kwargs)
                                                  .attr("one_or_none")();
                           if (!found.is_none()) {
                               return found;
                           }
                           return record_type(**kwargs);
                       }));

    bridge::def(m, Function("metric_name", "issue_metric: Union[Callable, str, None]")
                       .doc("The stored name of an issue's metric: a function's name, a text as it "
                            "is, or the empty text for None.")
                       .returns("str")
                       .impl([](py::object issue_metric) { return metric_name_of(issue_metric); }));

    // Segment, metric, issue and aggregate records ----------------------------------------

    bridge::def(m, Function("create_segment_record", "asegment")
                       .returns("Segment")
                       .doc("Create an segment record from a given segment")
                       .impl([G](py::object asegment) {
                           return bridge::call(G("Segment"), py::tuple(), segment_fields(asegment));
                       }));

    bridge::def(m, Function("create_metric_record", "metric_dict: Dict[str, Union[float, tuple]]")
                       .returns("Metric")
                       .doc("Create a metric db record")
                       .impl([G](py::dict metric_dict) {
                           return bridge::call(G("Metric"), py::tuple(),
                                               metric_fields(metric_dict));
                       }));

    bridge::def(m, Function("create_issue_record", "segments: List[Segment], aissue")
                       .doc("A new Issue record for an issue, linked to the record among "
                            "`segments` that carries its segment's name.")
                       .returns("Issue")
                       .impl([G](py::list segments, py::object aissue) {
                           py::object match = py::none();
                           const std::string wanted = bridge::str(aissue.attr("segment"));
                           for (py::handle record : segments) {
                               if (bridge::str(record.attr("name")) == wanted) {
                                   match = py::reinterpret_borrow<py::object>(record);
                                   break;
                               }
                           }
                           py::dict fields = issue_fields(aissue);
                           fields["segment"] = match;
                           return bridge::call(G("Issue"), py::tuple(), fields);
                       }));

    bridge::def(m, Function("create_issueaggregate_record", "aissue_aggregate")
                       .doc("A new IssueAggregate record of an aggregate issue.")
                       .returns("IssueAggregate")
                       .impl([G](py::object aggregate) {
                           return bridge::call(G("IssueAggregate"), py::tuple(),
                                               aggregate_fields(aggregate));
                       }));

    bridge::def(
        m, Function("get_metric_from_pipeline", "pipeline: Optional[Pipeline], metric_type: str")
               .doc("The metrics of type `metric_type` that a pipeline stored under its name, or "
                    "an empty list.")
               .returns("List[Dict]")
               .impl([](py::object pipeline, py::object metric_type) -> py::object {
                   if (pipeline.is_none()) {
                       return py::list();
                   }
                   py::object metrics = pipeline.attr("store").attr("get")(
                       py::str(metric_type) + py::str("_metrics"), py::dict());
                   py::object name = pipeline.attr("name");
                   if (metrics.contains(name)) {
                       return metrics[name];
                   }
                   return py::list();
               }));

    // Scan lifecycle ----------------------------------------------------------------------

    bridge::def(
        m, Function("scan_started", "snapshot: Snapshot, scan_ref: Dict[str, Scan], "
                                    "scan_type: SnapshotScanType")
               .doc("Create a scan record for a starting pipeline")
               .impl([G](py::object snapshot, py::object scan_ref, py::object scan_type) {
                   py::object kind_name = scan_type.attr("value");
                   py::object snapshot_id = snapshot.attr("id");
                   py::object session = G("get_session")();
                   py::object record = py::none();
                   store_or_roll_back(session, [&] {
                       py::object kind =
                           G("find_or_create")(session, G("ScanType"), "name"_a = kind_name);
                       py::int_ number = session.attr("query")(G("Scan"))
                                             .attr("filter_by")("snapshot_id"_a = snapshot_id)
                                             .attr("count")() +
                                         py::int_(1);
                       record =
                           G("Scan")("name"_a = py::str("Scan ") + py::str(number),
                                     "snapshot_id"_a = snapshot_id, "start_time"_a = utc_now(),
                                     "status"_a = G("ScanStatus").attr("STARTED"), "type"_a = kind);
                       session.attr("add")(record);
                       session.attr("commit")();
                   });
                   scan_ref[py::str("scan")] = record;
                   record_created(G, record);
               }));

    bridge::def(
        m, Function("scan_finished", "_, scan_record: Scan, pipelines: List[Pipeline], "
                                     "scan_function: Optional[str] = None")
               .doc("A scan has finished. Record the results")
               .impl([G](py::object, py::object scan_record, py::list pipelines,
                         py::object scan_function) {
                   py::object session = G("get_session")();
                   store_or_roll_back(session, [&] {
                       py::object complete = late_module("tamrix_helmsy.core.pipelines.pipeline")
                                                 .attr("PipelineState")
                                                 .attr("COMPLETE");
                       py::object status = G("ScanStatus").attr("COMPLETED");
                       for (py::handle pipeline : pipelines) {
                           if (!py::object(pipeline.attr("state")).equal(complete)) {
                               status = G("ScanStatus").attr("FAILED");
                           }
                       }
                       ScanRows rows(G);
                       // Every segment is in before the first issue: an issue names the first
                       // segment of the whole scan with its segment's name.
                       for (py::handle pipeline : pipelines) {
                           rows.add_segments(pipeline.attr("get_segments")(), true);
                       }
                       for (py::handle pipeline : pipelines) {
                           py::object stored =
                               pipeline.attr("store").attr("get")("metrics", py::dict());
                           for (py::handle item : stored.attr("items")()) {
                               rows.add_metric(py::dict(
                                   "name"_a = item[py::int_(0)], "value"_a = item[py::int_(1)],
                                   "privileged"_a = py::none(), "unprivileged"_a = py::none()));
                           }
                           for (const char *kind : {"computed", "diff", "protected"}) {
                               for (py::handle metric :
                                    G("get_metric_from_pipeline")(pipeline, kind)) {
                                   if (!py::isinstance<py::dict>(metric)) {
                                       bridge::raise_type_error("A metric is a dict, not " +
                                                                bridge::repr(metric));
                                   }
                                   rows.add_metric(
                                       metric_fields(py::reinterpret_borrow<py::dict>(metric)));
                               }
                           }
                           for (py::handle issue : pipeline.attr("get_issues_output")()) {
                               rows.add_issue(issue);
                           }
                           for (py::handle aggregate : pipeline.attr("get_aggregate_issues")()) {
                               rows.add_aggregate(aggregate);
                           }
                       }
                       scan_record.attr("end_time") = utc_now();
                       scan_record.attr("status") = status;
                       scan_record.attr("config") = scan_config_record(G, scan_function);
                       rows.store(session, scan_record);
                       session.attr("commit")();
                   });
                   record_created(G, scan_record);
               }));

    // A scan run through a scan class has finished once its results arrive here: it is
    // marked completed, like a scan whose pipelines all completed.
    bridge::def(m, Function("scan_execution_finished",
                            "_, scan_record: Scan, scan_result: ScanResult, "
                            "scan_function: Optional[str] = None")
                       .doc("A scan has finished. Record the results")
                       .impl([G](py::object, py::object scan_record, py::object scan_result,
                                 py::object scan_function) {
                           py::object session = G("get_session")();
                           store_or_roll_back(session, [&] {
                               ScanRows rows(G);
                               rows.add_segments(scan_result.attr("segments"), false);
                               for (py::handle item : scan_result.attr("metrics").attr("items")()) {
                                   py::dict one;
                                   one[item[py::int_(0)]] = item[py::int_(1)];
                                   rows.add_metric(metric_fields(one));
                               }
                               for (py::handle issue : scan_result.attr("issues")) {
                                   rows.add_issue(issue);
                               }
                               for (py::handle aggregate : scan_result.attr("aggregate_issues")) {
                                   rows.add_aggregate(aggregate);
                               }
                               scan_record.attr("end_time") = utc_now();
                               scan_record.attr("config") = scan_config_record(G, scan_function);
                               scan_record.attr("status") = G("ScanStatus").attr("COMPLETED");
                               rows.store(session, scan_record);
                               session.attr("commit")();
                           });
                           record_created(G, scan_record);
                       }));

    // A scan whose computation raised is marked failed with its end time, so it is never taken
    // for one still running; the error's type and message go to its log.
    bridge::def(m, Function("scan_failed", "_, scan_record: Scan, error: BaseException, "
                                           "scan_function: Optional[str] = None")
                       .doc("A scan has failed. Record its end")
                       .impl([G](py::object, py::object scan_record, py::object error,
                                 py::object scan_function) {
                           py::object session = G("get_session")();
                           store_or_roll_back(session, [&] {
                               scan_record.attr("end_time") = utc_now();
                               scan_record.attr("status") = G("ScanStatus").attr("FAILED");
                               scan_record.attr("log") =
                                   py::str(py::type::of(error).attr("__name__")) + py::str(": ") +
                                   py::str(error);
                               scan_record.attr("config") = scan_config_record(G, scan_function);
                               session.attr("add")(scan_record);
                               session.attr("commit")();
                           });
                           record_created(G, scan_record);
                       }));

    // Projects ----------------------------------------------------------------------------

    bridge::def(m, Function("store_created_project", "project: Project")
                       .impl([G](py::object project) {
                           py::object session = G("get_session")();
                           py::object record = py::none();
                           store_or_roll_back(session, [&] {
                               record = G("ProjectRecord").attr("to_db")(session, project);
                               session.attr("add")(record);
                               session.attr("commit")();
                           });
                           project.attr("id") = record.attr("id");
                           record_created(G, record);
                       })
                       .doc("Event handler: store a newly created project and give it its record's "
                            "id; returns None."));

    bridge::def(
        m,
        Function("store_updated_project", "project: Project")
            .impl([G](py::object project) {
                py::object session = G("get_session")();
                py::object record = stored_project(G, session, project.attr("id"));
                store_or_roll_back(session, [&] {
                    record.attr("name") = project.attr("name");
                    record.attr("selection_criteria") = project.attr("_selection_criteria");
                    session.attr("commit")();
                });
                record_created(G, record);
            })
            .doc(
                "Event handler: store a project's new name and selection criteria; returns None."));

    bridge::def(m, Function("store_updated_kpis", "project: Project, kpis: Dict")
                       .doc("Event handler: store a project's KPIs; returns None.")
                       .impl([G](py::object project, py::object kpis) {
                           py::object session = G("get_session")();
                           py::object record = stored_project(G, session, project.attr("id"));
                           store_or_roll_back(session, [&] {
                               // Not a column: read by the subscribers of the record event.
                               record.attr("kpis") = kpis;
                               session.attr("commit")();
                           });
                           record_created(G, record);
                       }));

    bridge::def(
        m,
        Function("assign_final_pipeline", "pipeline: Pipeline")
            .impl([G](py::object pipeline) {
                py::object session = G("get_session")();
                py::object record = stored_project(G, session, pipeline.attr("project_id"));
                store_or_roll_back(session, [&] {
                    record.attr("final_pipeline_id") = pipeline.attr("id");
                    session.attr("commit")();
                });
                record_created(G, record);
            })
            .doc(
                "Event handler: record a pipeline as its project's final pipeline; returns None."));

    // Datasets and snapshots --------------------------------------------------------------

    // The stored configuration is a copy: the label filled in for the record must not change
    // the configuration the user's code is still running with.
    bridge::def(m, Function("store_created_dataset", "adataset: AbstractDataset")
                       .doc("Event handler: store a new dataset's data record with the "
                            "configuration it was built with; returns None.")
                       .impl([G](py::object adataset) {
                           // Everything the store needs is read before the first row is
                           // written: a keyed row, once inserted, is kept for later stores.
                           py::dict key = data_key(adataset);
                           py::object config =
                               bridge::import_attr("copy", "deepcopy")(running_config(G, true));
                           if (!config.is_none()) {
                               py::object section = config.attr("get")("dataset", py::none());
                               if (py::isinstance<py::dict>(section) &&
                                   section.attr("get")("label", py::none()).is_none()) {
                                   section[py::str("label")] = adataset.attr("target_name");
                               }
                           }
                           py::object session = G("get_session")();
                           py::object record = py::none();
                           store_or_roll_back(session, [&] {
                               record = data_record(G, session, key);
                               record.attr("config") = G("DataConfig")("config_details"_a = config);
                               session.attr("add")(record);
                               session.attr("commit")();
                           });
                           record_created(G, record);
                       }));

    bridge::def(m, Function("store_created_snapshot", "snapshot: Snapshot")
                       .impl([G](py::object snapshot) {
                           py::object dataset = snapshot.attr("dataset");
                           if (!truthy(dataset)) {
                               bridge::raise_value_error(
                                   "Snapshot " + bridge::repr(snapshot.attr("name")) +
                                   " has no dataset: a snapshot is stored with the dataset it "
                                   "was taken of");
                           }
                           // Read every input first, so a snapshot that cannot be stored leaves no
                           // rows behind.
                           py::dict data = data_key(dataset);
                           py::object comparison = snapshot.attr("comparison_dataset");
                           py::object comparison_data = truthy(comparison)
                                                            ? py::object(data_key(comparison))
                                                            : py::object(py::none());
                           py::object model = snapshot.attr("model");
                           py::object model_key = py::none();
                           if (truthy(model)) {
                               model_key = py::dict("architecture"_a = model.attr("NAME"),
                                                    "label"_a = model.attr("model_label"));
                           }
                           py::dict fields("name"_a = snapshot.attr("name"),
                                           "pipeline_id"_a = snapshot.attr("pipeline_id"),
                                           "run_id"_a = snapshot.attr("run_id"),
                                           "project_id"_a = snapshot.attr("project").attr("id"),
                                           "stage"_a = snapshot.attr("stage"),
                                           "status"_a = snapshot.attr("status"),
                                           "significant_features"_a = py::str(",").attr("join")(
                                               snapshot.attr("significant_features")));
                           py::object session = G("get_session")();
                           py::object record = py::none();
                           store_or_roll_back(session, [&] {
                               fields["data"] = data_record(G, session, data);
                               fields["comparison_data"] =
                                   comparison_data.is_none()
                                       ? py::object(py::none())
                                       : data_record(G, session, comparison_data);
                               fields["model"] =
                                   model_key.is_none()
                                       ? py::object(py::none())
                                       : G("find_or_create")(session, G("Model"), **model_key);
                               record = G("SnapshotRecord")(**fields);
                               session.attr("add")(record);
                               session.attr("commit")();
                           });
                           snapshot.attr("id") = record.attr("id");
                           record_created(G, record);
                       })
                       .doc("Event handler: store a new snapshot with its data, comparison data "
                            "and model, and give it its record's id; returns None."));

    bridge::def(m, Function("record_distributions", "snapshot: Snapshot")
                       .impl([G](py::object snapshot) {
                           py::object dataset = snapshot.attr("dataset");
                           if (!truthy(dataset)) {
                               G("log").attr("warning")("Dataset has no snapshot");
                               return;
                           }
                           py::object charting = late_module("tamrix_helmsy.core.charting");
                           charting.attr("generate_summary_histograms")(dataset);
                           py::object comparison = snapshot.attr("comparison_dataset");
                           if (truthy(comparison)) {
                               charting.attr("generate_summary_histograms")(comparison);
                           }
                       })
                       .doc("Event handler: make the summary histograms of a new snapshot's "
                            "datasets; returns None."));

    bridge::def(m, Function("record_dataprofile", "snapshot: Snapshot")
                       .impl([G](py::object snapshot) {
                           if (!truthy(snapshot.attr("generate_data_profiles"))) {
                               return;
                           }
                           py::object dataset = snapshot.attr("dataset");
                           if (!truthy(dataset)) {
                               G("log").attr("warning")("Snapshot has no base dataset");
                               return;
                           }
                           py::object charting = late_module("tamrix_helmsy.core.charting");
                           charting.attr("generate_data_profile")(dataset);
                           py::object comparison = snapshot.attr("comparison_dataset");
                           if (truthy(comparison)) {
                               G("log").attr("info")("Generating profile for comparison dataset");
                               charting.attr("generate_data_profile")(comparison);
                           }
                       })
                       .doc("Event handler: make the data profiles of a new snapshot's datasets "
                            "when it asks for them; returns None."));

    // Run permission ----------------------------------------------------------------------

    // The owner of the stored project may run pipelines, and so may a contributor without
    // read-only access. A project id that matches no stored project grants nothing.
    bridge::def(
        m, Function("validate_permissions_to_run_pipeline", "project: Project")
               .doc("Event handler: set the project's `run_validated` to whether the current user "
                    "may run pipelines in it; returns None.")
               .impl([G](py::object project) {
                   py::object session = G("get_session")();
                   py::object user = G("User").attr("get_current_user")(session);
                   py::object project_id = project.attr("id");
                   if (!truthy(project_id)) {
                       return;
                   }
                   project.attr("run_validated") = false;
                   py::object record_class = G("ProjectRecord");
                   py::object query =
                       G("select")(record_class).attr("filter_by")("id"_a = project_id);
                   py::object record = session.attr("scalars")(query).attr("first")();
                   if (record.is_none()) {
                       return;
                   }
                   const bool is_owner = py::object(record.attr("owner_id")).equal(user.attr("id"));
                   py::object writers =
                       session.attr("query")(G("Contributor"))
                           .attr("filter_by")("project_id"_a = record.attr("id"),
                                              "user_id"_a = user.attr("id"), "read_only"_a = false)
                           .attr("count")();
                   project.attr("run_validated") = is_owner ? py::object(py::bool_(true)) : writers;
               }));

    // Registration ------------------------------------------------------------------------

    bridge::def(m, Function("push_content_to_dashboard", "record: Base, /")
                       .doc("Event handler for new records meant for the dashboard; the library "
                            "sends nothing. Returns None.")
                       .returns("None")
                       .impl([](py::object) {}));

    bridge::def(m,
                Function("register_db_handlers")
                    .returns("None")
                    .impl([G]() {
                        const std::pair<const char *, const char *> table[] = {
                            {"PROJECT_CREATED", "store_created_project"},
                            {"PROJECT_UPDATED", "store_updated_project"},
                            {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
                            {"DB_RECORD_CREATED", "push_content_to_dashboard"},
                            {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE",
                             "validate_permissions_to_run_pipeline"},
                            {"SNAPSHOT_CREATED", "store_created_snapshot"},
                            {"SNAPSHOT_CREATED", "record_distributions"},
                            {"SNAPSHOT_CREATED", "record_dataprofile"},
                            {"SCAN_STARTED", "scan_started"},
                            {"SCAN_FINISHED", "scan_finished"},
                            {"SCAN_EXECUTION_FINISHED", "scan_execution_finished"},
                            {"SCAN_FAILED", "scan_failed"},
                            {"SUMMARY_CREATED", "push_content_to_dashboard"},
                            {"DATA_PROFILE_CREATED", "push_content_to_dashboard"},
                            {"DATASET_CREATED", "store_created_dataset"},
                        };
                        py::object events = G("Events");
                        for (const auto &[event, handler] : table) {
                            G("register_handler")(events.attr(event), G(handler));
                        }
                    })
                    .doc("Register the database handlers for the library's events; returns None."));

    py::list all;
    all.append("register_db_handlers");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.handlers",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::handlers
