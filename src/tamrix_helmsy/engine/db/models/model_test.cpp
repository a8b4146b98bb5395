// tamrix_helmsy.engine.db.models.model_test: the test log, one row per logged test run.
#include "bridge/registry.hpp"
#include "records_internal.hpp"

namespace tamrix_helmsy::engine::db::models::model_test {

using bridge::ClassDef;
using bridge::Function;

constexpr const char *kToJsonDoc =
    "Return this log entry as a Python Object for JSON serialisation";

void init(bridge::Module &m) {
    m.attr("__doc__") = "Log of the test runs of the engine";
    engine_record_namespace(m);

    // A run id drawn for every row added without one: the 16 bytes of a random UUID.
    m.attr("_new_run_id") = Function("_new_run_id", "")
                                .returns("bytes")
                                .doc("The 16 bytes of a new random UUID")
                                .impl([]() -> py::object {
                                    return bridge::import_attr("uuid", "uuid4")().attr("bytes");
                                })
                                .build(m);

    ClassDef("ModelTestLogs")
        .bases("Base")
        .doc("One logged run of a configured test")
        .attr("__tablename__", py::str("test_logs"))
        .field("run_id", "Mapped[bytes]",
               expr(m, "mapped_column(BinaryId, primary_key=True, default=_new_run_id)"))
        .field("test_name", "Mapped[Optional[str]]", expr(m, "mapped_column(VARCHAR)"))
        .field("test_params", "Mapped[Optional[object]]", expr(m, "mapped_column(SQLiteJSON)"))
        .field("test_started", "Mapped[Optional[datetime]]", expr(m, "mapped_column(UTCTimestamp)"))
        .field("test_finished", "Mapped[Optional[datetime]]",
               expr(m, "mapped_column(UTCTimestamp)"))
        .field("result", "Mapped[Optional[object]]", expr(m, "mapped_column(SQLiteJSON)"))
        .field("project", "Mapped[Optional[str]]", expr(m, "mapped_column(VARCHAR)"))
        .field("pipeline", "Mapped[Optional[str]]", expr(m, "mapped_column(VARCHAR)"))
        .method(Function("to_json", "self")
                    .returns("dict[str, object]")
                    .doc(kToJsonDoc)
                    .impl([](py::object self) {
                        py::dict out;
                        out["run_id"] = ascii85_text(self.attr("run_id"));
                        out["test_name"] = self.attr("test_name");
                        out["test_params"] = self.attr("test_params");
                        out["test_started"] = iso_text(self.attr("test_started"));
                        out["test_finished"] = iso_text(self.attr("test_finished"));
                        out["result"] = self.attr("result");
                        out["project"] = self.attr("project");
                        out["pipeline"] = self.attr("pipeline");
                        return out;
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.db.models.model_test",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::db::models::model_test
