// tamrix_helmsy.core.pipelines.pipeline: the pipeline, its run states and its results.
//
// A pipeline is a named list of steps and nested pipelines run in the caller's thread over one
// shared store. Its state lives in the instance dictionary, so a concrete pipeline (ours or a
// user's) may set `model` or `store` before it calls this constructor, and pickling or copying a
// pipeline saves its attributes by value and its classes by reference. The registry of
// pipelines by id holds them weakly; nothing here keeps a pipeline alive.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kMustDefineSteps = "Pipeline must define steps";

constexpr const char *kPipelineDoc =
    "A named, ordered list of steps and nested pipelines, run over one shared store.\n"
    "\n"
    "    Steps read and write the pipeline's `store` and record what they find through\n"
    "    `add_issue`, `add_dataissue`, `add_aggregate_issue`, `add_segment` and `add_tag`.\n"
    "    ";

void run_pipeline(py::dict g, const py::object &pipeline_class, py::object self) {
    py::object state = g["PipelineState"];
    self.attr("init_steps")();
    py::object log = self.attr("log");
    log.attr("info")("Starting pipeline");
    self.attr("start_date") =
        bridge::import_attr("datetime", "datetime")
            .attr("now")(bridge::import_attr("datetime", "timezone").attr("utc"));
    self.attr("state") = state.attr("RUNNING");
    for (const char *results : {"issues", "dataissues", "segments", "aggregate_issues"}) {
        self.attr(results).attr("clear")();
    }
    try {
        for (py::handle element : py::iter(self.attr("steps"))) {
            py::object item = py::reinterpret_borrow<py::object>(element);
            if (py::isinstance(item, pipeline_class)) {
                const std::string child_name = bridge::str(item.attr("name"));
                log.attr("info")("Start Phase " + child_name);
                if (!bridge::truthy(item.attr("parent_id"))) {
                    py::object id = self.attr("id");
                    item.attr("parent_id") = bridge::truthy(id) ? id : self.attr("parent_id");
                }
                item.attr("store") = self.attr("store");
                item.attr("run")();
                log.attr("info")("Completed Phase " + child_name);
            } else {
                item.attr("execute")(log, self);
            }
        }
        self.attr("state") = state.attr("COMPLETE");
    } catch (...) {
        // A step that set the state itself before failing keeps that state.
        if (bridge::compare(self.attr("state"), state.attr("RUNNING"), Py_EQ)) {
            self.attr("state") = state.attr("FAILED");
        }
        throw;
    }
    log.attr("info")("Completed pipeline");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pipelines: named lists of steps run over one shared store";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_module_as(m, "weakref");
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"Dict", "List", "Optional", "Union"});
    bridge::import_names(
        m, "tamrix_helmsy.core.issues",
        {"DEFAULT_ISSUE_LIMIT", "DataIssue", "Issue", "IssueAggregate", "Segment"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    py::dict g = m.attr("__dict__");

    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    // Entries vanish by themselves when their pipeline is freed.
    m.attr("_pipelines_by_id") = m.attr("weakref").attr("WeakValueDictionary")();

    ClassDef("PipelineState")
        .bases("Enum")
        .doc("The run states of a pipeline.")
        .attr("IDLE", py::int_(0))
        .attr("RUNNING", py::int_(1))
        .attr("FAILED", py::int_(2))
        .attr("COMPLETE", py::int_(3))
        .build(m);

    auto pipeline_class = std::make_shared<py::object>();

    ClassDef("Pipeline")
        .doc(kPipelineDoc)
        .attr("TYPE", py::str("base"))
        .method(Function("__init__",
                         "self, name: str = None, steps: List[Union[Step, Pipeline]] = None, "
                         "store: Store = None, inherit_store: Store = None, "
                         "parent_pipeline: Pipeline = None, record_to_db: bool = True, "
                         "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                    .impl([g](py::object self, py::object name, py::object steps, py::object store,
                              py::object inherit_store, py::object parent_pipeline,
                              py::object record_to_db, py::object issue_storage_limit, py::dict) {
                        const bool named = PyUnicode_Check(name.ptr()) && bridge::truthy(name);
                        self.attr("name") = named ? name : self.attr("default_pipeline_name")();
                        self.attr("steps") = steps;
                        if (!store.is_none()) {
                            self.attr("store") = store;
                        } else if (!inherit_store.is_none()) {
                            self.attr("store") = g["Store"]("parent_store"_a = inherit_store);
                        } else if (!py::hasattr(self, "store")) {
                            self.attr("store") = g["Store"]();
                        }
                        self.attr("store").attr("set_pipeline")(self);
                        self.attr("state") = g["PipelineState"].attr("IDLE");
                        self.attr("deleted") = py::bool_(false);
                        self.attr("child_pipelines") = py::list();
                        self.attr("id") = py::int_(-1);
                        self.attr("log") =
                            g["logging"].attr("getLogger")(bridge::str(g["logger"].attr("name")) +
                                                           "." + bridge::str(self.attr("name")));
                        self.attr("parent_id") = parent_pipeline.is_none()
                                                     ? py::object(py::none())
                                                     : py::object(parent_pipeline.attr("id"));
                        self.attr("start_date") = py::none();
                        self.attr("record_to_db") = record_to_db;
                        for (const char *results :
                             {"issues", "dataissues", "aggregate_issues", "segments"}) {
                            py::setattr(self, results, py::list());
                        }
                        self.attr("issue_storage_limit") = issue_storage_limit;
                        if (!py::hasattr(self, "model")) {
                            self.attr("model") = py::none();
                        }
                        g["_pipelines_by_id"][self.attr("id")] = self;
                    }))
        .method(Function("default_pipeline_name", "self")
                    .returns("str")
                    .doc("A new default name: the title-cased TYPE without dashes, \"Pipeline\" "
                         "and a number from 1 to 999 drawn from NumPy's global random state.")
                    .impl([](py::object self) {
                        py::object type =
                            self.attr("TYPE").attr("title")().attr("replace")("-", "");
                        py::object number =
                            bridge::import_attr("numpy", "random").attr("randint")(1, 1000);
                        return py::str(type) + py::str("Pipeline") +
                               py::str("{:04d}").format(py::int_(number));
                    }))
        .property(Function("parent", "self")
                      .returns("Optional[Pipeline]")
                      .doc("The registered pipeline under parent_id, or None.")
                      .impl([g](py::object self) -> py::object {
                          py::object parent_id = self.attr("parent_id");
                          if (parent_id.is_none()) {
                              return py::none();
                          }
                          return g["_pipelines_by_id"].attr("get")(parent_id);
                      }))
        .method(Function("init_steps", "self")
                    .returns("None")
                    .doc("Called at the start of every run; concrete pipelines build their steps "
                         "here. Raises NotImplementedError when there are no steps.")
                    .impl([](py::object self) {
                        if (!bridge::truthy(self.attr("steps"))) {
                            bridge::raise(PyExc_NotImplementedError, kMustDefineSteps);
                        }
                    }))
        .method(Function("delete", "self")
                    .returns("None")
                    .doc("Flags this pipeline and, depth first, every child pipeline as deleted; "
                         "warns naming the direct children. Nothing is removed.")
                    .impl([](py::object self) {
                        self.attr("deleted") = py::bool_(true);
                        py::object children = self.attr("child_pipelines");
                        py::list names;
                        for (py::handle child : children) {
                            child.attr("delete")();
                            names.append(child.attr("name"));
                        }
                        if (bridge::truthy(children)) {
                            self.attr("log").attr("warning")(
                                "Also deleted child pipelines: " +
                                bridge::str(py::str(", ").attr("join")(names)));
                        }
                    }))
        .method(Function("undelete", "self, data_pipeline_id: str")
                    .returns("Optional[Pipeline]")
                    .doc("Clears the deleted flag of the first pipeline of this tree (depth "
                         "first, this one first) whose id is data_pipeline_id; returns it, or "
                         "None when no pipeline has that id.")
                    .impl([g](py::object self, py::object id) -> py::object {
                        if (bridge::compare(id, self.attr("id"), Py_EQ)) {
                            self.attr("deleted") = py::bool_(false);
                            return self;
                        }
                        for (py::handle child : self.attr("child_pipelines")) {
                            py::object found = child.attr("undelete")(id);
                            if (py::isinstance(found, g["Pipeline"])) {
                                return found;
                            }
                        }
                        return py::none();
                    }))
        .method(Function("get_metrics_for_pipeline", "self")
                    .returns("Dict[str, List]")
                    .doc("The metrics computed on the pipeline's dataset (store entry "
                         "computed_metrics), or a new empty mapping.")
                    .impl([](py::object self) {
                        return self.attr("store").attr("get")("computed_metrics", py::dict());
                    }))
        .method(Function("get_diff_metrics", "self")
                    .returns("Dict[str, List]")
                    .doc("The privileged-minus-unprivileged metrics (store entry diff_metrics), or "
                         "a new empty mapping.")
                    .impl([](py::object self) {
                        return self.attr("store").attr("get")("diff_metrics", py::dict());
                    }))
        .method(Function("get_protected_metrics", "self")
                    .returns("Dict[str, List]")
                    .doc("The protected metrics (store entry protected_metrics), or a new empty "
                         "mapping.")
                    .impl([](py::object self) {
                        return self.attr("store").attr("get")("protected_metrics", py::dict());
                    }))
        .method(Function("get_algorithm_class_name", "self")
                    .returns("Optional[str]")
                    .doc("The NAME of the pipeline's model (\"Unknown\" without one), else that "
                         "of its parent pipeline, else None.")
                    .impl([](py::object self) -> py::object {
                        py::object model = self.attr("model");
                        if (!model.is_none()) {
                            return bridge::builtin("getattr")(model, "NAME", "Unknown");
                        }
                        py::object parent = self.attr("parent");
                        if (!parent.is_none() && !parent.is(self)) {
                            return parent.attr("get_algorithm_class_name")();
                        }
                        return py::none();
                    }))
        .method(Function("get_issues", "self")
                    .returns("pd.DataFrame")
                    .doc("The issues summary table: empty here; pipelines that keep one override "
                         "it.")
                    .impl([](py::object) { return bridge::import_attr("pandas", "DataFrame")(); }))
        .method(Function("get_issues_output", "self")
                    .returns("List[Issue]")
                    .doc("The pipeline's issues list itself (emptied in place by the next run).")
                    .impl([](py::object self) { return self.attr("issues"); }))
        .method(Function("get_dataissues_output", "self")
                    .returns("List[DataIssue]")
                    .doc("The pipeline's data-issues list itself.")
                    .impl([](py::object self) { return self.attr("dataissues"); }))
        .method(Function("get_segments", "self")
                    .returns("List[Segment]")
                    .doc("The pipeline's segments list itself.")
                    .impl([](py::object self) { return self.attr("segments"); }))
        .method(Function("get_aggregate_issues", "self")
                    .returns("List[IssueAggregate]")
                    .doc("The pipeline's aggregate-issues list itself.")
                    .impl([](py::object self) { return self.attr("aggregate_issues"); }))
        .method(Function("add_issue", "self, aissue: Issue")
                    .returns("None")
                    .doc("Stores the issue while fewer than issue_storage_limit are stored; "
                         "drops it otherwise.")
                    .impl([](py::object self, py::object issue) {
                        py::object issues = self.attr("issues");
                        if (bridge::compare(py::int_(py::len(issues)),
                                            self.attr("issue_storage_limit"), Py_LT)) {
                            issues.attr("append")(issue);
                        }
                    }))
        .method(Function("add_dataissue", "self, aissue: DataIssue")
                    .returns("None")
                    .doc("Stores a data issue.")
                    .impl([](py::object self, py::object issue) {
                        self.attr("dataissues").attr("append")(issue);
                    }))
        .method(Function("add_aggregate_issue", "self, aIssueAggregate: IssueAggregate")
                    .returns("None")
                    .doc("Stores an aggregate issue.")
                    .impl([](py::object self, py::object aggregate) {
                        self.attr("aggregate_issues").attr("append")(aggregate);
                    }))
        .method(Function("add_segment", "self, segment: Segment")
                    .returns("str")
                    .doc("Stores the segment, or merges its tags into the stored segment with the "
                         "same business rule; returns the name of the segment that stands for "
                         "the rule.")
                    .impl([](py::object self, py::object segment) -> py::object {
                        py::object segments = self.attr("segments");
                        py::object rule = segment.attr("business_rule");
                        for (py::handle existing : segments) {
                            if (bridge::compare(existing.attr("business_rule"), rule, Py_EQ)) {
                                py::object tags = existing.attr("tags");
                                for (py::handle tag : segment.attr("tags")) {
                                    tags.attr("add")(tag);
                                }
                                return existing.attr("name");
                            }
                        }
                        segments.attr("append")(segment);
                        return segment.attr("name");
                    }))
        .method(Function("run", "self")
                    .returns("None")
                    .doc("Runs every step and nested pipeline in order over the pipeline's store; "
                         "an error leaves the pipeline FAILED and is raised unchanged.")
                    .impl([g, pipeline_class](py::object self) {
                        run_pipeline(g, *pipeline_class, self);
                    }))
        .method(Function("__repr__", "self").returns("str").impl([](py::object self) {
            return "<" + bridge::str(self.attr("name")) + " (" + bridge::str(self.attr("id")) +
                   ")>";
        }))
        .method(Function("assign_final", "self")
                    .returns("None")
                    .doc("Marks this pipeline as its project's final pipeline (its `is_final` "
                         "becomes true): the run whose KPIs the project reports as the outcome "
                         "of its debiasing.")
                    .impl([](py::object self) { self.attr("is_final") = py::bool_(true); }))
        .method(Function("add_tag", "self, tag: str")
                    .returns("None")
                    .doc("Appends a tag to the store's tags list (made on first use; a parent "
                         "store's list is used when it has one).")
                    .impl([](py::object self, py::object tag) {
                        py::object store = self.attr("store");
                        store.attr("set_default")("tags", py::list());
                        store.attr("tags").attr("append")(tag);
                    }))
        .method(Function("__getstate__", "self")
                    .returns("dict")
                    .doc("The pipeline's attributes for pickling and copying, without its logger; "
                         "weak references (links to pipelines owned elsewhere) are saved as "
                         "None.")
                    .impl([g](py::object self) {
                        py::dict state = self.attr("__dict__").attr("copy")();
                        state.attr("pop")("log", py::none());
                        py::object weak = g["weakref"].attr("ReferenceType");
                        for (auto item : py::dict(state.attr("copy")())) {
                            if (py::isinstance(item.second, weak)) {
                                state[item.first] = py::none();
                            }
                        }
                        return state;
                    }))
        .method(Function("__setstate__", "self, state: dict")
                    .returns("None")
                    .doc("Restores pickled attributes and gives the pipeline its logger again. "
                         "Unpickling runs code named in the file: load pickled pipelines only "
                         "from files you wrote yourself.")
                    .impl([g](py::object self, py::dict state) {
                        if (state.contains("name")) {
                            state["log"] = g["logging"].attr("getLogger")(
                                bridge::str(g["logger"].attr("name")) + "." +
                                bridge::str(state["name"]));
                        }
                        self.attr("__dict__").attr("update")(state);
                    }))
        .build(m);
    *pipeline_class = m.attr("Pipeline");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::pipeline
