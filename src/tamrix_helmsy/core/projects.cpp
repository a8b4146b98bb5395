// tamrix_helmsy.core.projects: the project a user opens first.
//
// A project holds no database code of its own: it raises the project events and the database
// handlers keep its record in step (and write the record's key back into the object). Lookups
// re-instantiate projects from their records.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::projects {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

const char *const kCountKpis[] = {"nr_issues_found", "nr_issues_tested", "nr_pipelines_run"};
const char *const kListKpis[] = {"types_pipeline_run", "data_pipeline_kpis",
                                 "debias_pipeline_kpis"};
const char *const kDataHeadlines[] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                      "diff_priv_unpriv_due_mislabel",
                                      "additional_good_customers_potential_gain"};
const char *const kDebiasHeadlines[] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                        "decrease_in_nr_customers_mislabeled_due_bias",
                                        "percentage_capture_additional_good_customers"};

void add_missing(py::dict kpis, const char *key, py::object value) {
    if (!kpis.contains(key)) {
        kpis[key] = value;
    }
}

void fill_default_kpis(py::dict kpis) {
    for (const char *key : kCountKpis) {
        add_missing(kpis, key, py::int_(0));
    }
    for (const char *key : kListKpis) {
        add_missing(kpis, key, py::list());
    }
    for (const char *key : kDataHeadlines) {
        add_missing(kpis, key, py::int_(0));
    }
    for (const char *key : kDebiasHeadlines) {
        add_missing(kpis, key, py::int_(0));
    }
}

template <std::size_t N>
void copy_keys(py::object target, py::object source, const char *const (&keys)[N]) {
    for (const char *key : keys) {
        target[key] = source[key];
    }
}

// Assigns a property's backing field and announces the change, only when the value differs.
void assign_and_announce(py::object self, const char *field, py::object value, py::dict g) {
    if (py::object(self.attr(field)).not_equal(value)) {
        self.attr(field) = value;
        g["handle_event"](g["Events"].attr("PROJECT_UPDATED"), self);
    }
}

bool is_deleted(py::handle record) { return py::bool_(record.attr("deleted")); }

} // namespace

// The user's entry point: help(projects.open) explains it.
constexpr const char *kOpenDoc = R"(The project with this name, created when missing if asked.

Parameters
----------
name : str
    The project's name. Names may repeat in the database; the first live project of the name
    is opened.
create_if_missing : bool, default True
    Create and store a new project when no live project has this name; when false, a missing
    project raises FileNotFoundError.

Returns
-------
Project
    The project, stored in the library database. Take snapshots with
    ``project.snapshots.create(...)`` and scan them.
)";

void init(bridge::Module &m) {
    m.attr("__doc__") = "Define user facing project API";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    // Importing the database package puts its event handlers in place before any project is
    // built.
    bridge::import_module("tamrix_helmsy.core.db");
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.session", {"get_session"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.base", {"lock_for_write"});
    bridge::import_names(m, "tamrix_helmsy.core.db.models.user", {"User"});
    m.attr("ProjectRecord") =
        bridge::import_attr("tamrix_helmsy.core.db.models.project", "Project");
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshots", {"SnapshotManager"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.recommender_snapshots",
                         {"RecommenderSnapshotManager"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.embeddings_snapshots",
                         {"EmbeddingsSnapshotManager"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.timeseries_snapshot",
                         {"TimeseriesSnapshotManager"});

    py::dict g = m.attr("__dict__");

    py::object project_cls =
        ClassDef("Project")
            .doc("A named container of snapshots with its key performance indicators.")
            .method(
                Function("__init__", "self, name: str, _id: Optional[str] = None, "
                                     "_kpis: Optional[Dict[str, Any]] = None, "
                                     "selection_criteria: Optional[str] = None")
                    .returns("None")
                    .impl([g](py::object self, py::object name, py::object id, py::object kpis,
                              py::object selection_criteria) {
                        self.attr("_name") = name;
                        self.attr("id") = id;
                        self.attr("snapshots") = g["SnapshotManager"](self);
                        self.attr("recommender_snapshots") = g["RecommenderSnapshotManager"](self);
                        self.attr("embeddings_snapshots") = g["EmbeddingsSnapshotManager"](self);
                        self.attr("timeseries_snapshots") = g["TimeseriesSnapshotManager"](self);
                        self.attr("run_validated") = false;
                        py::object own = py::bool_(kpis) ? kpis : py::object(py::dict());
                        fill_default_kpis(own);
                        self.attr("kpis") = own;
                        self.attr("_selection_criteria") = selection_criteria;
                        if (id.is_none()) {
                            g["handle_event"](g["Events"].attr("PROJECT_CREATED"), self);
                        }
                    }))
            .property(
                Function("name", "self")
                    .doc("The project's name; setting it stores the new name.")
                    .returns("str")
                    .impl([](py::object self) { return self.attr("_name"); }),
                Function("name", "self, value: str").impl([g](py::object self, py::object value) {
                    assign_and_announce(self, "_name", value, g);
                }))
            .property(Function("selection_criteria", "self")
                          .doc("The project's selection criteria as text, or None; setting it "
                               "stores the new criteria.")
                          .returns("Optional[str]")
                          .impl([](py::object self) { return self.attr("_selection_criteria"); }),
                      Function("selection_criteria", "self, value: Optional[str]")
                          .impl([g](py::object self, py::object value) {
                              assign_and_announce(self, "_selection_criteria", value, g);
                          }))
            .method(Function("__repr__", "self").returns("str").impl([](py::object self) {
                return "<TAMRIX:Project [" + bridge::str(self.attr("id")) + "] \"" +
                       bridge::str(self.attr("_name")) + "\">";
            }))
            .method(Function("_repr_html_", "self").returns("str").impl([](py::object self) {
                // The name is the user's free text: escape it so a notebook shows it as text
                // and never runs it as markup.
                py::object escape = bridge::import_attr("html", "escape");
                return "\n<h3>" + bridge::str(escape(py::str(self.attr("_name")))) + "</h3>\n" +
                       "<p>Project ID: " + bridge::str(escape(py::str(self.attr("id")))) + "</p>\n";
            }))
            .classmethod(Function("from_record", "cls, record: ProjectRecord")
                             .doc("The project of a stored project record.")
                             .returns("Project")
                             .impl([](py::object cls, py::object record) {
                                 return cls(record.attr("name"), "_id"_a = record.attr("id"),
                                            "selection_criteria"_a =
                                                record.attr("selection_criteria"));
                             }))
            .classmethod(Function("from_json", "cls, record: Dict[str, Any]")
                             .doc("The project described by a mapping with its 'name' and 'id'.")
                             .returns("Project")
                             .impl([](py::object cls, py::object record) {
                                 py::object name = record["name"];
                                 py::object id = record["id"];
                                 return cls(name, "_id"_a = id);
                             }))
            .method(Function("__hash__", "self").returns("int").impl([](py::object self) {
                return py::hash(self.attr("_name"));
            }))
            .method(Function("__eq__", "self, o: object")
                        .returns("bool")
                        .impl([g](py::object self, py::object other) {
                            if (!py::isinstance(other, g["Project"])) {
                                return false;
                            }
                            return py::object(self.attr("_name")).equal(other.attr("_name"));
                        }))
            .method(Function("_get_project_record", "self, session")
                        .returns("Optional[ProjectRecord]")
                        .impl([g](py::object self, py::object session) {
                            return session.attr("query")(g["ProjectRecord"])
                                .attr("filter_by")("id"_a = self.attr("id"))
                                .attr("one_or_none")();
                        }))
            .method(Function("get_initial_pipeline", "self")
                        .doc("The project's initial pipeline; none is kept, so this returns None.")
                        .impl([](py::object) {}))
            .method(Function("get_final_pipeline", "self")
                        .doc("The project's final pipeline; none is kept, so this returns None.")
                        .impl([](py::object) {}))
            .method(
                Function("update_kpis", "self, types_pipeline_run=None, nr_pipelines_run=None, "
                                        "nr_issues_found=None, nr_issues_tested=None, "
                                        "data_pipeline_kpis=None, debias_pipeline_kpis=None, "
                                        "pipeline_object=None")
                    .returns("None")
                    .doc("Record one or more pipeline runs in the project's KPIs.")
                    .impl([g](py::object self, py::object types, py::object nr_pipelines,
                              py::object nr_found, py::object nr_tested, py::object data_kpis,
                              py::object debias_kpis, py::object pipeline_object) {
                        py::object kpis = self.attr("kpis");
                        if (py::bool_(types)) {
                            kpis["types_pipeline_run"].attr("extend")(types);
                        }
                        // Each type once, in the order first seen, so the stored KPIs read the
                        // same in every run.
                        kpis["types_pipeline_run"] = bridge::builtin("list")(
                            bridge::builtin("dict").attr("fromkeys")(kpis["types_pipeline_run"]));
                        const std::pair<const char *, py::object> counts[] = {
                            {"nr_pipelines_run", nr_pipelines},
                            {"nr_issues_found", nr_found},
                            {"nr_issues_tested", nr_tested}};
                        for (const auto &[key, count] : counts) {
                            if (py::bool_(count)) {
                                kpis[key] = py::object(kpis[key]) + count;
                            }
                        }
                        const bool has_data = py::bool_(data_kpis);
                        const bool has_debias = py::bool_(debias_kpis);
                        if (has_data) {
                            kpis["data_pipeline_kpis"].attr("append")(data_kpis);
                        }
                        if (has_debias) {
                            kpis["debias_pipeline_kpis"].attr("append")(debias_kpis);
                        }
                        const char *debias_key = kDebiasHeadlines[0];
                        if (has_debias && !py::bool_(self.attr("get_final_pipeline")())) {
                            pipeline_object.attr("assign_final")();
                            copy_keys(kpis, debias_kpis, kDebiasHeadlines);
                        }
                        if (has_debias && py::bool_(self.attr("get_final_pipeline")()) &&
                            py::object(kpis[debias_key]) <= py::object(debias_kpis[debias_key])) {
                            pipeline_object.attr("assign_final")();
                            copy_keys(kpis, debias_kpis, kDebiasHeadlines);
                        }
                        const char *data_key = kDataHeadlines[2];
                        if (has_data && !py::bool_(self.attr("get_initial_pipeline")())) {
                            copy_keys(kpis, data_kpis, kDataHeadlines);
                        }
                        if (has_data && py::bool_(self.attr("get_initial_pipeline")()) &&
                            py::object(kpis[data_key]) <= py::object(data_kpis[data_key])) {
                            copy_keys(kpis, data_kpis, kDataHeadlines);
                        }
                        g["handle_event"](g["Events"].attr("PROJECT_KPIS_UPDATED"), self, kpis);
                    }))
            .method(Function("get_kpis", "self")
                        .doc("The project's KPIs as indented JSON text.")
                        .returns("str")
                        .impl([](py::object self) {
                            return bridge::import_attr("json", "dumps")(self.attr("kpis"),
                                                                        "indent"_a = 2);
                        }))
            .method(Function("get_kpis_dataframe", "self")
                        .doc("The pipeline runs recorded in the project's KPIs (data and debias "
                             "pipelines) as one data frame.")
                        .impl([](py::object self) {
                            py::object frame = bridge::import_attr("pandas", "DataFrame");
                            py::object kpis = self.attr("kpis");
                            auto table = [&](const char *key) {
                                py::object runs = kpis.attr("get")(key);
                                return frame.attr("from_dict")(
                                    py::bool_(runs) ? runs : py::object(py::list()));
                            };
                            py::object result =
                                bridge::import_attr("pandas", "concat")(py::make_tuple(
                                    table("data_pipeline_kpis"), table("debias_pipeline_kpis")));
                            result.attr("reset_index")("drop"_a = true, "inplace"_a = true);
                            return result;
                        }))
            .method(Function("submit_data_summary", "self, data")
                        .returns("None")
                        .doc("Store the histogram summary of a dataset.")
                        .impl([](py::object, py::object data) {
                            bridge::import_attr("tamrix_helmsy.core.charting",
                                                "generate_summary_histograms")(data);
                        }))
            .build(m);
    (void)project_cls;

    bridge::def(m, Function("get_all_projects", "")
                       .returns("List[Project]")
                       .doc("Every live project of the library database, one per name.")
                       .impl([g]() {
                           py::object rows =
                               g["get_session"]().attr("query")(g["ProjectRecord"]).attr("all")();
                           // One project per name, the first live record of that name winning.
                           // A deleted project is not handed out as a live one.
                           py::dict by_name;
                           for (py::handle row : rows) {
                               if (is_deleted(row)) {
                                   continue;
                               }
                               py::object project = g["Project"].attr("from_record")(row);
                               if (!by_name.contains(project)) {
                                   by_name[project] = project;
                               }
                           }
                           return py::list(by_name.attr("values")());
                       }));

    bridge::def(m, Function("open", "name: str, create_if_missing: bool = True")
                       .returns("Project")
                       .doc(kOpenDoc)
                       .impl([g](py::object name, py::object create_if_missing) -> py::object {
                           py::object session = g["get_session"]();
                           // Creating the first project also creates the current user, with a
                           // commit of its own; done first, it cannot end the lock below early.
                           g["User"].attr("get_current_user")(session);
                           // Names may repeat, so no unique key can keep processes opening one new
                           // name at the same moment from each creating it: the look-up and the
                           // creation run under the database's write lock, which the creation's
                           // commit releases.
                           g["lock_for_write"](session, "tamrix_helmsy.projects");
                           try {
                               py::object rows = session.attr("query")(g["ProjectRecord"])
                                                     .attr("filter_by")("name"_a = name)
                                                     .attr("all")();
                               // The first live record of the name in row order; a name whose only
                               // records are deleted is not revived or started again.
                               for (py::handle row : rows) {
                                   if (!is_deleted(row)) {
                                       py::object found = g["Project"].attr("from_record")(row);
                                       session.attr("commit")();
                                       return found;
                                   }
                               }
                               if (py::len(rows) != 0) {
                                   bridge::raise(PyExc_FileNotFoundError,
                                                 "Project '" + bridge::str(name) + "' was deleted");
                               }
                               if (py::bool_(create_if_missing)) {
                                   return g["Project"](name);
                               }
                               bridge::raise(PyExc_FileNotFoundError,
                                             "No existing project '" + bridge::str(name) + "'");
                           } catch (...) {
                               session.attr("rollback")();
                               throw;
                           }
                       }));

    py::list all;
    all.append("open");
    all.append("get_all_projects");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.projects",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::projects
