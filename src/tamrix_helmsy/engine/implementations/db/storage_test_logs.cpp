// tamrix_helmsy.engine.implementations.db.storage_test_logs: the test log as rows of the engine
// database's table test_logs, with keyword filters for reading it back.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::db::storage_test_logs {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

const std::vector<std::string> kColumns = {"run_id",       "test_name",     "test_params",
                                           "test_started", "test_finished", "result",
                                           "project",      "pipeline"};
const std::vector<std::pair<std::string, std::string>> kOperators = {
    {"eq", "__eq__"}, {"ge", "__ge__"},       {"gt", "__gt__"}, {"le", "__le__"},
    {"lt", "__lt__"}, {"between", "between"}, {"in", "in_"}};

bool is_column(const std::string &name) {
    for (const auto &column : kColumns) {
        if (column == name) {
            return true;
        }
    }
    return false;
}

bool is_operator(const std::string &suffix) {
    for (const auto &op : kOperators) {
        if (op.first == suffix) {
            return true;
        }
    }
    return false;
}

// (column, operator) of a valid key; no column name ends in "_" and a suffix, so a key has
// at most one reading.
std::pair<std::string, std::string> read_key(const std::string &key) {
    const std::size_t cut = key.rfind('_');
    if (cut != std::string::npos && is_operator(key.substr(cut + 1))) {
        return {key.substr(0, cut), key.substr(cut + 1)};
    }
    return {key, "eq"};
}

bool valid_key(const std::string &key) {
    if (is_column(key)) {
        return true;
    }
    const std::size_t cut = key.rfind('_');
    return cut != std::string::npos && is_operator(key.substr(cut + 1)) &&
           is_column(key.substr(0, cut));
}

// One result table as JSON rows, or None for anything that is not a frame or a series.
py::object table_rows(py::object table, bool drop_mask) {
    if (!py::isinstance(table, bridge::import_attr("pandas", "DataFrame")) &&
        !py::isinstance(table, bridge::import_attr("pandas", "Series"))) {
        return py::none();
    }
    if (drop_mask) {
        table = table.attr("drop")("columns"_a = "mask");
    }
    return bridge::import_attr("json", "loads")(table.attr("to_json")("orient"_a = "records"));
}

py::object result_document(py::object result) {
    if (!py::isinstance<py::tuple>(result)) {
        return result;
    }
    py::dict document;
    document["segments"] = table_rows(result[py::int_(0)], true);
    document["issues"] = table_rows(result[py::int_(1)], false);
    document["issue_summary"] = table_rows(result[py::int_(2)], false);
    return document;
}

py::object model_from_entity(py::object entity) {
    py::object row = bridge::import_attr("tamrix_helmsy.engine.db.models", "ModelTestLogs")();
    row.attr("run_id") = entity.attr("run_id").attr("bytes");
    row.attr("test_name") = entity.attr("test_name");
    row.attr("test_params") = entity.attr("test_params");
    row.attr("test_started") = entity.attr("test_started");
    row.attr("test_finished") = entity.attr("test_finished");
    row.attr("result") = result_document(entity.attr("result"));
    row.attr("project") = entity.attr("project");
    row.attr("pipeline") = entity.attr("pipeline");
    return row;
}

py::object comparison(py::object column, const std::string &op, py::object value) {
    if (op == "between") {
        // One value carries both bounds, lower first: the form a JSON request can express.
        if (!(py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) ||
            py::len(value) != 2) {
            bridge::raise_value_error(
                "A 'between' filter takes a list of two bounds, lower bound first.");
        }
        return column.attr("between")(value[py::int_(0)], value[py::int_(1)]);
    }
    for (const auto &entry : kOperators) {
        if (entry.first == op) {
            return column.attr(entry.second.c_str())(value);
        }
    }
    return py::none(); // unreachable: the key was validated
}

constexpr const char *kStoreDoc = "Write one row per test result and commit them together";
constexpr const char *kGetDoc =
    "The logged runs that every keyword filter selects: a column name (equality) or a column "
    "name, '_' and one of eq, ge, gt, le, lt, between, in; positional arguments are ignored";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The test log on the engine database";
    bridge::import_names(m, "typing", {"List", "Union"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.db", {"StorageTestLogs"});
    bridge::import_names(m, "tamrix_helmsy.engine.db.models", {"ModelTestLogs"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results", {"EntityTestResult"});
    bridge::import_names(m, "sqlalchemy", {"ColumnElement", "Select"});
    py::object result_cls = m.attr("EntityTestResult");

    py::dict operator_map;
    for (const auto &op : kOperators) {
        operator_map[py::str(op.first)] = py::str(op.second);
    }

    ClassDef("SQLiteStorageTestLogs")
        .bases("StorageTestLogs")
        .doc("The test log on the engine database: one row of test_logs per test run")
        .attr("operator_map", operator_map)
        .method(Function("__init__", "self, db_session=None")
                    .returns("None")
                    .impl([](py::object self, py::object session) {
                        if (session.is_none() || !py::bool_(session)) {
                            session =
                                bridge::import_attr("tamrix_helmsy.engine.db.db", "get_session")();
                        }
                        self.attr("db_session") = session;
                    }))
        .method(Function("store", "self, test_results: Union[EntityTestResult, "
                                  "List[EntityTestResult]]")
                    .returns("None")
                    .doc(kStoreDoc)
                    .impl([result_cls](py::object self, py::object test_results) {
                        py::list rows;
                        if (py::isinstance(test_results, result_cls)) {
                            rows.append(self.attr("_get_model_from_entity")(test_results));
                        } else if (py::isinstance<py::list>(test_results)) {
                            for (py::handle entity : test_results) {
                                rows.append(self.attr("_get_model_from_entity")(entity));
                            }
                        } else {
                            bridge::raise_value_error("'EntityTestResult' required as input, '" +
                                                      bridge::str(py::type::of(test_results)) +
                                                      "' provided");
                        }
                        py::object session = self.attr("db_session");
                        session.attr("add_all")(rows);
                        // A failed commit leaves the session refusing all further work until
                        // it is rolled back, and stores made without a session share the
                        // thread's one: roll back so that the next run can be logged.
                        try {
                            session.attr("commit")();
                        } catch (py::error_already_set &) {
                            session.attr("rollback")();
                            throw;
                        }
                    }))
        .method(Function("get", "self, *args, **kwargs")
                    .returns("List[ModelTestLogs]")
                    .doc(kGetDoc)
                    .impl([](py::object self, py::args, py::kwargs kwargs) {
                        py::object query =
                            bridge::call(self.attr("_build_select_query"), py::tuple(), kwargs);
                        py::list rows;
                        for (py::handle row : self.attr("db_session").attr("execute")(query)) {
                            rows.append(row[py::int_(0)]);
                        }
                        return rows;
                    }))
        .method(Function("_get_model_from_entity", "self, entity: EntityTestResult")
                    .returns("ModelTestLogs")
                    .doc("The log row of one test result")
                    .impl([](py::object, py::object entity) { return model_from_entity(entity); }))
        .method(Function("_build_select_query", "self, **kwargs")
                    .returns("Select")
                    .doc("The select of the rows that every filter holds for")
                    .impl([](py::object self, py::kwargs kwargs) {
                        py::object select = bridge::import_attr("sqlalchemy", "select")(
                            bridge::import_attr("tamrix_helmsy.engine.db.models", "ModelTestLogs"));
                        if (py::len(kwargs) == 0) {
                            return select;
                        }
                        py::object conditions =
                            bridge::call(self.attr("_kwargs_to_operators"), py::tuple(), kwargs);
                        return bridge::call(select.attr("where"), py::tuple(conditions),
                                            py::dict());
                    }))
        .method(Function("_kwargs_to_operators", "self, **kwargs")
                    .returns("List[ColumnElement]")
                    .doc("One column comparison per filter, in keyword order")
                    .impl([](py::object self, py::kwargs kwargs) {
                        py::object model =
                            bridge::import_attr("tamrix_helmsy.engine.db.models", "ModelTestLogs");
                        py::list conditions;
                        for (auto item : kwargs) {
                            self.attr("_validate_query_kwarg")(item.first);
                            auto [column, op] = read_key(py::cast<std::string>(item.first));
                            conditions.append(
                                comparison(model.attr(column.c_str()), op,
                                           py::reinterpret_borrow<py::object>(item.second)));
                        }
                        return conditions;
                    }))
        .method(Function("_validate_query_kwarg", "self, arg: str")
                    .returns("None")
                    .doc("Refuse a filter key that names no column and operator")
                    .impl([](py::object, py::object arg) {
                        const std::string key = py::cast<std::string>(arg);
                        if (!valid_key(key)) {
                            bridge::raise_type_error("get() got unexpected keyword argument '" +
                                                     key + "'");
                        }
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.db.storage_test_logs", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::db::storage_test_logs
