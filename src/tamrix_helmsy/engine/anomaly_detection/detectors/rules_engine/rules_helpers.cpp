// tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_helpers: the reductions of a
// mined rule set (repeats, covered rules, redundant antecedents) and the interval-coverage tests
// they rest on. Rules and features are read by attribute only (duck-typed), compared with the
// host's equality and through their text forms, and never changed.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine::rules_helpers {

namespace py = pybind11;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_helpers";

const bridge::Name kMin{"min_val"};
const bridge::Name kMax{"max_val"};
const bridge::Name kAntecedent{"antecedent"};
const bridge::Name kConsequent{"consequent"};
const bridge::Name kConfidence{"confidence"};

std::vector<py::object> items(py::handle sequence) {
    std::vector<py::object> out;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(sequence)) {
        out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return out;
}

// A feature's bounds when it has both and neither is None.
bool bounds(py::handle feature, py::object &low, py::object &high) {
    if (!py::hasattr(feature, kMin) || !py::hasattr(feature, kMax)) {
        return false;
    }
    low = feature.attr(kMin);
    high = feature.attr(kMax);
    return !low.is_none() && !high.is_none();
}

// Pairs the features by position up to the shorter list; a pair fails when the first interval
// does not contain the second. Pairs without both bounds on both sides are skipped.
bool broader(py::handle first, py::handle second) {
    auto a = items(first);
    auto b = items(second);
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        py::object low1, high1, low2, high2;
        if (!bounds(a[i], low1, high1) || !bounds(b[i], low2, high2)) {
            continue;
        }
        if (bridge::compare(low1, low2, Py_GT) || bridge::compare(high1, high2, Py_LT)) {
            return false;
        }
    }
    return true;
}

bool rule_broader(py::handle rule1, py::handle rule2) {
    return broader(rule1.attr(kAntecedent), rule2.attr(kAntecedent)) &&
           broader(rule1.attr(kConsequent), rule2.attr(kConsequent));
}

py::list consolidate(py::object rules) {
    auto all = items(rules);
    py::list out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool dropped = false;
        for (std::size_t j = 0; j < all.size() && !dropped; ++j) {
            if (j == i || rule_broader(all[i], all[j])) {
                continue;
            }
            dropped = rule_broader(all[j], all[i]);
        }
        if (!dropped) {
            out.append(all[i]);
        }
    }
    return out;
}

py::list clean(py::object rules) {
    std::vector<py::object> kept;
    py::list out;
    for (py::handle rule : py::reinterpret_borrow<py::iterable>(rules)) {
        py::object antecedent = rule.attr(kAntecedent);
        bool repeat = false;
        for (const auto &other : kept) {
            if (bridge::compare(other.attr(kAntecedent), antecedent, Py_EQ) &&
                bridge::compare(other.attr(kConsequent), rule.attr(kConsequent), Py_EQ)) {
                repeat = true;
                break;
            }
        }
        if (!repeat) {
            kept.push_back(py::reinterpret_borrow<py::object>(rule));
            out.append(rule);
        }
    }
    return out;
}

std::set<std::string> key_set(py::handle antecedent) {
    std::set<std::string> keys;
    for (py::handle feature : py::reinterpret_borrow<py::iterable>(antecedent)) {
        keys.insert(bridge::str(feature));
    }
    return keys;
}

py::list prune(py::object rules) {
    auto all = items(rules);
    std::vector<std::size_t> lengths;
    lengths.reserve(all.size());
    for (const auto &rule : all) {
        lengths.push_back(py::len(rule.attr(kAntecedent)));
    }
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    std::vector<py::object> kept;
    py::list out;
    for (std::size_t index : order) {
        const py::object &rule = all[index];
        const auto keys = key_set(rule.attr(kAntecedent));
        py::object consequent = rule.attr(kConsequent);
        bool redundant = false;
        for (const auto &other : kept) {
            if (!bridge::compare(other.attr(kConsequent), consequent, Py_EQ)) {
                continue;
            }
            const auto other_keys = key_set(other.attr(kAntecedent));
            if (std::includes(keys.begin(), keys.end(), other_keys.begin(), other_keys.end()) &&
                bridge::compare(rule.attr(kConfidence), other.attr(kConfidence), Py_LE)) {
                redundant = true;
                break;
            }
        }
        if (!redundant) {
            kept.push_back(rule);
            out.append(rule);
        }
    }
    return out;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Reductions of a mined rule set and the coverage tests they rest on";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"List"});

    bridge::def(m, Function("clean_rules", "rules: List")
                       .returns("List")
                       .doc("A new list without repeats (equal antecedent and consequent lists), "
                            "first occurrence kept, input order")
                       .impl(&clean));
    bridge::def(m, Function("consolidate_broader_rules", "rules: List")
                       .returns("List")
                       .doc("A new list, in input order, without the rules that another entry "
                            "covers while they do not cover it")
                       .impl(&consolidate));
    bridge::def(m, Function("is_antecedent_broader", "antecedent1: List, antecedent2: List")
                       .returns("bool")
                       .doc("Whether every bounded feature of `antecedent1` contains the interval "
                            "of the feature at its position in `antecedent2`")
                       .impl([](py::object a, py::object b) { return broader(a, b); }));
    bridge::def(m, Function("is_consequent_broader", "consequent1: List, consequent2: List")
                       .returns("bool")
                       .doc("Whether every bounded feature of `consequent1` contains the interval "
                            "of the feature at its position in `consequent2`")
                       .impl([](py::object a, py::object b) { return broader(a, b); }));
    bridge::def(m, Function("is_rule_broader", "rule1, rule2")
                       .returns("bool")
                       .doc("Whether `rule1` covers `rule2` on both the antecedent and the "
                            "consequent")
                       .impl([](py::object a, py::object b) { return rule_broader(a, b); }));
    bridge::def(m, Function("prune_redundant_rules", "rules: List")
                       .returns("List")
                       .doc("The rules by antecedent length, shortest first, without those that "
                            "only extend a kept rule's antecedent (same consequent) with no "
                            "higher confidence")
                       .impl(&prune));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine::rules_helpers
