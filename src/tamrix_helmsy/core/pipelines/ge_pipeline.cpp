// tamrix_helmsy.core.pipelines.ge_pipeline: an experimental pipeline that validates a dataset
// against a suite of Great Expectations expectations and reports every unexpected element.
//
// The suite comes from a validator, from a data context and a suite name, from a JSON suite
// (applied to the dataset's own validator), or as the results of a checkpoint run made by the
// caller. The library itself is reached only through those objects and the expectations module,
// so this module loads without it.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/issue_reporter_internal.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"

namespace tamrix_helmsy::core::pipelines::ge_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNoSource =
    "Scan requires either a validator, context and suite name, checkpoint results or json suite";
constexpr const char *kSources[] = {"validator", "context", "suite_name", "results", "json_suite"};

// A source counts as given when it is present and not empty. Library objects are taken as they
// are: their truth value is not asked.
bool supplied(py::handle value) {
    if (value.is_none() || value.ptr() == Py_False) {
        return false;
    }
    if (PyUnicode_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
        PyDict_Check(value.ptr())) {
        return py::len(value) > 0;
    }
    return true;
}

py::object expectations(const char *name) {
    return bridge::import_attr("tamrix_helmsy.core.expectations", name);
}

// The checkpoint of one run: made in `context`, run, and removed again whatever the run gave.
py::object run_checkpoint(py::object context, py::object checkpoint, const std::string &name,
                          py::object log) {
    log.attr("info")("Running Great Expectation scans");
    py::object results;
    try {
        py::object run = checkpoint.attr("run")("result_format"_a = "COMPLETE");
        results = expectations("get_expectation_results")(run);
    } catch (py::error_already_set &error) {
        // The failed run's error is the one that matters; a checkpoint that cannot be removed
        // on the way out is only logged.
        try {
            context.attr("checkpoint_store").attr("delete_checkpoint")(name);
        } catch (py::error_already_set &cleanup) {
            log.attr("warning")("Could not remove the checkpoint %r: %s", name, cleanup.value());
        }
        throw;
    }
    context.attr("checkpoint_store").attr("delete_checkpoint")(name);
    return results;
}

void execute(py::object self, py::object log, py::object pipeline) {
    const std::string name = bridge::str(pipeline.attr("name")) + " checkpoint";
    py::object dataset = self.attr("dataset");
    py::object results = self.attr("results");
    py::object found;
    if (results.is_none()) {
        if (!self.attr("json_suite").is_none()) {
            self.attr("validator") = expectations("get_validator")(dataset);
            expectations("add_json_suite_to_validator")(self.attr("validator"),
                                                        self.attr("json_suite"));
        }
        py::object validator = self.attr("validator");
        py::object runtime = py::dict("result_format"_a = "COMPLETE");
        py::object context;
        py::object checkpoint;
        if (!validator.is_none()) {
            validator.attr("save_expectation_suite")("discard_failed_expectations"_a = false);
            context = validator.attr("data_context");
            checkpoint = context.attr("add_or_update_checkpoint")(
                "name"_a = name, "validator"_a = validator,
                "expectation_suite_name"_a = expectations("EXPECTATION_SUITE_NAME"),
                "runtime_configuration"_a = runtime);
        } else {
            context = self.attr("context");
            py::object batch_request = expectations("_get_batch_request")(dataset, context);
            checkpoint = context.attr("add_or_update_checkpoint")(
                "name"_a = name, "batch_request"_a = batch_request,
                "expectation_suite_name"_a = self.attr("suite_name"),
                "runtime_configuration"_a = runtime);
        }
        found = run_checkpoint(context, checkpoint, name, log);
    } else {
        found = expectations("get_expectation_results")(results);
    }

    py::object store = pipeline.attr("store");
    ensure_segment_all(store);
    pipeline.attr("add_segment")(segment_all(store, dataset.attr("number_of_samples"), false));

    py::object aggregate_cls = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate");
    py::dict aggregate_dict;
    for (py::handle result : found) {
        py::object count = result.attr("count");
        py::object failed = result.attr("failed");
        py::object tested =
            (count.is_none() ? py::int_(0) : count) - (failed.is_none() ? py::int_(0) : failed);
        py::object column = result.attr("column");
        py::object key = py::make_tuple(result.attr("name"), column);
        py::object aggregate;
        if (!aggregate_dict.contains(key)) {
            py::set features;
            features.add(column);
            aggregate = aggregate_cls("name"_a = result.attr("name"), "features"_a = features,
                                      "total_issues_tested"_a = tested,
                                      "threshold"_a = result.attr("threshold"));
            aggregate_dict[key] = aggregate;
            pipeline.attr("add_aggregate_issue")(aggregate);
        } else {
            aggregate = aggregate_dict[key];
        }
        IssueReporter reporter(pipeline, aggregate, result.attr("threshold"));
        // The issues carry the result's own name (the aggregate's, for the first result of a key).
        std::size_t unexpected = 0;
        if (failed.is_none()) {
            // A table-level expectation reports no element count: when it fails, that failure
            // is its one issue.
            if (bridge::truthy(result.attr("success"))) {
                continue;
            }
            unexpected = 1;
        } else {
            unexpected = py::int_(failed).cast<std::size_t>();
        }
        const std::size_t kept = std::min(unexpected, reporter.room());
        for (std::size_t i = 0; i < kept; ++i) {
            reporter.report(column, py::none(), py::none());
        }
        reporter.count(unexpected - kept, column);
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Experimental pipeline running Great Expectations suites on a dataset";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "List", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    py::dict g = m.attr("__dict__");

    ClassDef("ArgumentError")
        .bases("Exception")
        .doc("The arguments of an expectation scan name no source of expectations.")
        .build(m);

    ClassDef("GEStep")
        .bases("Step")
        .doc("Runs an expectation suite on a dataset and reports each unexpected element.")
        .method(Function("__init__", "self, *, dataset, validator, context, suite_name, results, "
                                     "json_suite")
                    .impl([g](py::args a) {
                        py::object self = a[0];
                        self.attr("dataset") = a[1];
                        const bool has_source = supplied(a[2]) ||
                                                (supplied(a[3]) && supplied(a[4])) ||
                                                supplied(a[5]) || supplied(a[6]);
                        if (!has_source) {
                            bridge::raise(g["ArgumentError"], kNoSource);
                        }
                        // A suite that names anything but expectations is refused before
                        // anything runs.
                        if (!a[6].is_none()) {
                            expectations("_check_json_suite")(a[6]);
                        }
                        for (std::size_t i = 0; i < std::size(kSources); ++i) {
                            self.attr(kSources[i]) = a[i + 2];
                        }
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([](py::object self, py::object log, py::object pipeline, py::dict) {
                        execute(self, log, pipeline);
                    }))
        .build(m);

    auto pipeline_cls = std::make_shared<py::object>();
    *pipeline_cls =
        ClassDef("GEPipeline")
            .bases("Pipeline")
            .doc("Validates a dataset against Great Expectations expectations: one aggregate "
                 "issue per expectation and column, one issue per unexpected element.")
            .attr("TYPE", py::str("data"))
            .method(Function("__init__", "self, dataset, *, validator=None, context=None, "
                                         "suite_name: Optional[str] = None, results=None, "
                                         "json_suite: Optional[List[Any]] = None")
                        .impl([g, pipeline_cls](py::args a) {
                            py::object self = a[0];
                            py::dict options("dataset"_a = a[1]);
                            for (std::size_t i = 0; i < std::size(kSources); ++i) {
                                options[kSources[i]] = a[i + 2];
                            }
                            py::list steps;
                            steps.append(bridge::call(g["GEStep"], py::tuple(), options));
                            bridge::super_attr(*pipeline_cls, self, "__init__")("steps"_a = steps);
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.ge_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::ge_pipeline
