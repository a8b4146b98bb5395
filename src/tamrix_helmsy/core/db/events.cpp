// tamrix_helmsy.core.db.events: the in-process event bus.
//
// Raisers (projects, snapshots, scans) name an event and hand over their own objects; the
// database handlers subscribe and turn them into records, so the raisers stay free of database
// code. Dispatch is synchronous and depth-first in the raiser's thread. Per-event handlers are
// held weakly: the bus never keeps a handler alive that nothing else references.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::db::events {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    bridge::import_names(m, "collections", {"defaultdict"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"Any", "Callable"});
    bridge::import_module_as(m, "weakref");

    ClassDef("Events")
        .doc("The events of the library's event bus, by name; the database handlers record them.")
        .bases("Enum")
        .attr("PROJECT_CREATED", py::str("project-created"))
        .attr("PROJECT_UPDATED", py::str("project-updated"))
        .attr("PROJECT_KPIS_UPDATED", py::str("project-kpis-updated"))
        .attr("DB_RECORD_CREATED", py::str("db-record-created"))
        .attr("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE",
              py::str("validate-permissions-to-run-pipeline"))
        .attr("SNAPSHOT_CREATED", py::str("snapshot-created"))
        .attr("SCAN_STARTED", py::str("scan-started"))
        .attr("SCAN_FINISHED", py::str("scan-finished"))
        .attr("SCAN_EXECUTION_FINISHED", py::str("scan-execution-finished"))
        .attr("SCAN_FAILED", py::str("scan-failed"))
        .attr("SUMMARY_CREATED", py::str("summary-created"))
        .attr("DATA_PROFILE_CREATED", py::str("data-profile-created"))
        .attr("DATASET_CREATED", py::str("dataset-created"))
        .attr("_TEST", py::str("test-event"))
        .attr("_TEST2", py::str("test-event-2"))
        .build(m);

    m.attr("EVENT_HANDLERS") = bridge::eval_in(m, "defaultdict(weakref.WeakSet)");
    m.attr("GLOBAL_HANDLERS") = py::set();
    py::dict g = m.attr("__dict__");

    bridge::def(
        m, Function("register_handler", "event_type: Events, handler: Callable[..., Any]")
               .doc("Register `handler` for events of `event_type` (held weakly); returns None.")
               .returns("None")
               .impl([g](py::object event_type, py::object handler) {
                   g["EVENT_HANDLERS"][event_type].attr("add")(handler);
               }));

    bridge::def(m,
                Function("add_global_handler", "handler: Callable[..., Any]")
                    .doc("Register `handler` for every event; it is called with the event first. "
                         "Returns None.")
                    .returns("None")
                    .impl([g](py::object handler) { g["GLOBAL_HANDLERS"].attr("add")(handler); }));

    bridge::def(m, Function("remove_global_handler", "handler: Callable[..., Any]")
                       .doc("Unregister a handler added with add_global_handler; returns whether "
                            "it was registered.")
                       .returns("bool")
                       .impl([g](py::object handler) {
                           py::object handlers = g["GLOBAL_HANDLERS"];
                           if (!handlers.contains(handler)) {
                               return false;
                           }
                           handlers.attr("remove")(handler);
                           return true;
                       }));

    bridge::def(m, Function("handle_event", "event: Events, *args")
                       .doc("Raise `event`: call its registered handlers with `args`, then every "
                            "global handler with the event and `args`; returns None.")
                       .returns("None")
                       .impl([g](py::object event, py::tuple args) {
                           // Snapshots of the sets: a handler that dies while an earlier one
                           // runs must not disturb the iteration.
                           py::list handlers = py::list(g["EVENT_HANDLERS"][event]);
                           for (py::handle handler : handlers) {
                               bridge::call(handler, args);
                           }
                           py::list global_handlers = py::list(g["GLOBAL_HANDLERS"]);
                           for (py::handle handler : global_handlers) {
                               bridge::call(handler, py::make_tuple(event) + args);
                           }
                       }));

    py::list all;
    for (const char *name : {"handle_event", "register_handler", "Events", "add_global_handler",
                             "remove_global_handler"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.events",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::events
