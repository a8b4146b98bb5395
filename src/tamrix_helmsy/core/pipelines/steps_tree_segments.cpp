// tamrix_helmsy.core.pipelines.steps: the tree segments of the automatic bias-source search,
// found by the proxy, correlation and skew issue trees.
#include <cstddef>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "tamrix_helmsy/core/algorithms/decisiontree_internal.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;

namespace {

constexpr const char *kTreeModule = "tamrix_helmsy.core.algorithms.decisiontree";

py::object measure_name(py::handle measure) {
    py::object name = py::getattr(measure, "__name__", py::none());
    return name.is_none() ? py::str(bridge::str(measure)) : py::str(bridge::str(name));
}

// Merges a tree's segments into `labels`: a new rule goes last, a known one keeps its place and
// takes the newer mask.
void merge_segments(py::dict labels, py::handle tree) {
    labels.attr("update")(tree.attr("get_segments")());
}

} // namespace

void tree_segment_labels(py::object self, py::object log, py::object pipeline) {
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object bias_params = store.attr("bias_params");
    py::object protected_name = bias_params.attr("protected");
    // The segmented split of every segment step: the training rows, or the validation rows of
    // a dataset without training rows.
    const bool training = training_rows(dataset);
    py::object protected_values = split_part(dataset, training, "protected");
    py::object data =
        dataset.attr(training ? "features_training" : "features_validation").attr("copy")();
    bridge::set_item(data, protected_name, protected_values);
    pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

    py::object continuous = dataset.attr("continuous_features");
    py::object categorical = dataset.attr("categorical_features");
    py::dict segment_labels;
    py::dict measure_dict;
    measure_dict["proxy"] = py::dict();
    measure_dict["correlation"] = py::dict();
    py::object positive = bias_params.attr("positive_outcome_label");
    py::object negative = bias_params.attr("negative_outcome_label");
    py::object encoder = store.attr("encoder");
    auto common = [&](const char *threshold, bool measures) {
        py::dict kwargs;
        kwargs["categorical"] = categorical;
        kwargs["continuous"] = continuous;
        kwargs["threshold"] = self.attr(threshold);
        kwargs["protected"] = protected_name;
        if (measures) {
            kwargs["cont_cont_measure"] = self.attr("continuous_continuous_measure");
            kwargs["binary_cont_measure"] = self.attr("binary_continuous_measure");
            kwargs["cat_cat_measure"] = self.attr("categorical_categorical_measure");
            kwargs["cat_cont_measure"] = self.attr("categorical_continuous_measure");
        }
        kwargs["encoders"] = encoder;
        return kwargs;
    };
    auto groups = [&](py::dict kwargs) {
        kwargs["privileged"] = bias_params.attr("privileged");
        kwargs["unprivileged"] = bias_params.attr("unprivileged");
        kwargs["positive_class"] = positive;
        kwargs["negative_class"] = negative;
        return kwargs;
    };
    py::dict proxy_args = common("proxy_threshold", true);
    py::dict correlation_args = groups(common("correlation_threshold", true));
    py::object target_values = split_part(dataset, training, "target");

    py::object proxy_tree = bridge::import_attr(kTreeModule, "ProxyIssueDecisionTree");
    py::object correlation_tree = bridge::import_attr(kTreeModule, "CorrelationIssueDecisionTree");
    py::object skew_tree = bridge::import_attr(kTreeModule, "SkewIssueDecisionTree");
    {
        // Every tree reads the same table and label vectors: each column is read once.
        algorithms::decisiontree::SharedReads reads(data, {protected_values, target_values});
        auto grow = [&](py::object tree, py::object y, py::dict settings, bool depth) {
            py::dict kwargs = settings.attr("copy")();
            kwargs["x"] = data;
            kwargs["y"] = y;
            if (depth) {
                kwargs["max_depth"] = self.attr("max_tree_depth");
            }
            kwargs["min_samples"] = self.attr("group_threshold");
            return bridge::call(tree, py::tuple(), kwargs);
        };
        for (py::handle feature : data.attr("columns")) {
            if (bridge::compare(feature, protected_name, Py_EQ)) {
                continue;
            }
            proxy_args["score_feature"] = feature;
            correlation_args["score_feature"] = feature;
            log.attr("info")("Checking proxy for feature " + bridge::str(feature));
            py::object proxy = grow(proxy_tree, protected_values, proxy_args, true);
            py::object proxy_measure = proxy.attr("score_measure");
            log.attr("info")("Calculated proxy using " + bridge::str(measure_name(proxy_measure)));
            measure_dict["proxy"][feature] = proxy_measure;
            log.attr("info")("Checking correlation for feature " + bridge::str(feature));
            py::object correlation = grow(correlation_tree, target_values, correlation_args, true);
            py::object correlation_measure = correlation.attr("score_measure");
            log.attr("info")("Calculated correlation using " +
                             bridge::str(measure_name(correlation_measure)));
            measure_dict["correlation"][feature] = correlation_measure;
            merge_segments(segment_labels, proxy);
            merge_segments(segment_labels, correlation);
        }
        py::dict skew_args = groups(common("skew_threshold", false));
        log.attr("info")("Checking Skew");
        merge_segments(segment_labels, grow(skew_tree, target_values, skew_args, false));
    }
    store.attr("segmentation_function") = py::str("tree_segmentation");
    store.attr("measure_dict") = measure_dict;
    if (py::len(segment_labels) == 0) {
        segment_labels["All"] = np.attr("ones")(py::len(target_values), "dtype"_a = "bool");
    }
    py::list labels;
    py::dict masks, rules;
    std::size_t label = 0;
    for (auto item : segment_labels) {
        py::int_ key(label++);
        labels.append(key);
        masks[key] = item.second;
        rules[key] = item.first;
    }
    merge_store_segments(store, masks, rules);
    if (py::hasattr(store, "all_segment_labels")) {
        py::object stored = store.attr("all_segment_labels");
        stored.attr("extend")(labels);
        store.attr("all_segment_labels") = stored;
    } else {
        store.attr("all_segment_labels") = labels;
    }
}

} // namespace tamrix_helmsy::core::pipelines::steps
