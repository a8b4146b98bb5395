// tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes: the association-rule miner.
//
// `RuleEngine` prepares a user's frame (optional feature reduction, recoding of low-cardinality
// integer columns), mines rules with a NiaARM problem searched by a NiaPy optimiser, reduces the
// rule set and hands the best rules to the rule interpreter, which makes data-pattern tests.
// NiaARM and NiaPy do the mining; the rules stay their objects from search to interpreter.
// `MultiFractionRuleEngine` mines seeded row and column samples in worker processes and merges
// their rules in the calling process.
#include "bridge/columns_internal.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/sources.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/anomaly_detection/records_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tamrix_helmsy::engine::anomaly_detection::core::wrapper_classes {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes";
constexpr const char *kOverBudget = "Time threshold exceeded; returning empty.";

const std::vector<std::string> kAlgorithms{
    "ArtificialBeeColonyAlgorithm",
    "BatAlgorithm",
    "BeesAlgorithm",
    "BacterialForagingOptimization",
    "CamelAlgorithm",
    "CoralReefsOptimization",
    "CuckooSearch",
    "CatSwarmOptimization",
    "DifferentialEvolution",
    "MultiStrategyDifferentialEvolution",
    "DynNpDifferentialEvolution",
    "AgingNpDifferentialEvolution",
    "DynNpMultiStrategyDifferentialEvolution",
    "EvolutionStrategy1p1",
    "EvolutionStrategyMp1",
    "EvolutionStrategyMpL",
    "EvolutionStrategyML",
    "FireflyAlgorithm",
    "ForestOptimizationAlgorithm",
    "FlowerPollinationAlgorithm",
    "FishSchoolSearch",
    "FireworksAlgorithm",
    "EnhancedFireworksAlgorithm",
    "DynamicFireworksAlgorithm",
    "DynamicFireworksAlgorithmGauss",
    "BareBonesFireworksAlgorithm",
    "GeneticAlgorithm",
    "GravitationalSearchAlgorithm",
    "GlowwormSwarmOptimization",
    "GlowwormSwarmOptimizationV1",
    "GlowwormSwarmOptimizationV2",
    "GlowwormSwarmOptimizationV3",
    "GreyWolfOptimizer",
    "HarrisHawksOptimization",
    "HarmonySearch",
    "HarmonySearchV1",
    "KrillHerd",
    "LionOptimizationAlgorithm",
    "MonarchButterflyOptimization",
    "MothFlameOptimizer",
    "MonkeyKingEvolutionV1",
    "MonkeyKingEvolutionV2",
    "MonkeyKingEvolutionV3",
    "ParticleSwarmAlgorithm",
    "ParticleSwarmOptimization",
    "CenterParticleSwarmOptimization",
    "ComprehensiveLearningParticleSwarmOptimizer",
    "OppositionVelocityClampingParticleSwarmOptimization",
    "MutatedCenterParticleSwarmOptimization",
    "MutatedCenterUnifiedParticleSwarmOptimization",
    "MutatedParticleSwarmOptimization",
    "SineCosineAlgorithm",
    "ClonalSelectionAlgorithm",
};

// The run-time model: (attribute, parameter it multiplies, coefficient), in summation order.
struct Coefficient {
    const char *attribute;
    const char *parameter;
    double value;
};
constexpr Coefficient kCoefficients[] = {
    {"n_samples_coefficient", "num_samples", 8.964049515011809e-06},
    {"population_size_coefficient", "mu", -0.006306010596848766},
    {"max_iters_coefficient", "max_iters", 0.0817230249541186},
    {"num_features_coefficient", "num_features", 0.20892530833716727},
    {"lam_coefficient", "lam", 0.005},
    {"k_coefficient", "k", 0.003},
    {"c_r_coefficient", "c_r", 0.002},
    {"c_a_coefficient", "c_a", 0.004},
};
constexpr double kIntercept = -4.591155824247615;

constexpr const char *kReduceDoc =
    "Reduces features by Spearman, Kruskal-Wallis, and Cramer's V, with a coverage\u2010fallback.";

py::object module_attr(const char *name) { return bridge::import_attr(kModule, name); }

py::object logger_of(py::handle self) { return self.attr("logger"); }

std::string formatted(py::handle value, const char *spec) {
    return bridge::str(bridge::builtin("format")(value, spec));
}

bool is_cat(py::handle feature) {
    return bridge::compare(feature.attr("dtype"), py::str("cat"), Py_EQ);
}

py::list list_of(py::handle iterable) { return py::list(bridge::builtin("list")(iterable)); }

// --- coverage filter and simplification

py::object estimate_coverage(py::object) {
    // The proxy sums the supports of the rules a freshly built NiaARM problem holds, and such a
    // problem holds none until it is searched: building it would only convert the caller's text
    // columns in place (NiaARM's Dataset writes its conversions into the frame it is given).
    return py::int_(0);
}

py::list filter_complete_coverage(py::object feature_list, py::object dataset) {
    py::object deepcopy = bridge::import_attr("copy", "deepcopy");
    if (py::len(feature_list) <= 1) {
        return deepcopy(feature_list);
    }
    py::object np = bridge::numpy();
    py::object transactions = dataset.attr("transactions");
    const std::size_t rows = py::len(transactions);
    py::list out;
    for (py::handle feature : py::reinterpret_borrow<py::iterable>(feature_list)) {
        py::object column = transactions[feature.attr("name")];
        py::object count;
        py::object categories = feature.attr("categories");
        if (is_cat(feature) && py::isinstance<py::list>(categories)) {
            count = np.attr("isin")(column, categories).attr("sum")();
        } else {
            py::object values = bridge::pandas().attr("Series")(column).attr("to_numpy")();
            py::object above = rich_compare(values, feature.attr("min_val"), Py_GE);
            py::object below = rich_compare(values, feature.attr("max_val"), Py_LE);
            count = np.attr("sum")(np.attr("logical_and")(above, below));
        }
        if (!bridge::compare(count, py::int_(rows), Py_EQ)) {
            out.append(deepcopy(feature));
        }
    }
    return out;
}

py::object simplify(py::object dataset, py::object arule) {
    py::object filter = module_attr("filter_complete_coverage_attributes");
    return module_attr("Rule")("antecedent"_a = filter(arule.attr("antecedent"), dataset),
                               "consequent"_a = filter(arule.attr("consequent"), dataset),
                               "fitness"_a = arule.attr("fitness"),
                               "transactions"_a = dataset.attr("transactions"));
}

// --- construction

py::dict presets() {
    auto weights = [](double s, double c, double a, double k) {
        py::dict d;
        d["support"] = s;
        d["confidence"] = c;
        d["amplitude"] = a;
        d["comprehensibility"] = k;
        return d;
    };
    py::dict out;
    out["high_support_high_amplitude"] = weights(0.5, 0.1, 0.4, 0.0);
    out["high_confidence_comprehensibility"] = weights(0.1, 0.6, 0.0, 0.3);
    out["balanced"] = weights(0.25, 0.25, 0.25, 0.25);
    out["custom"] = weights(0.16129, 0.16129, 0.16129, 0.51613);
    return out;
}

py::dict chosen_metrics(py::handle self, py::object metrics, py::object mode) {
    py::dict source;
    if (bridge::truthy(mode)) {
        py::object table = self.attr("METRIC_PRESETS");
        if (!bridge::truthy(table.attr("__contains__")(mode))) {
            bridge::raise_value_error("Unknown metrics_mode '" + bridge::str(mode) + "'");
        }
        source = py::dict(table[mode].attr("copy")());
    } else if (bridge::truthy(metrics)) {
        source = py::dict(bridge::builtin("dict")(metrics));
    } else {
        source["support"] = 0.7;
        source["comprehensibility"] = 0.15;
        source["amplitude"] = 0.15;
    }
    py::object total = bridge::builtin("sum")(source.attr("values")());
    if (!bridge::compare(total, py::int_(0), Py_GT)) {
        return source;
    }
    py::dict normalised;
    for (auto item : source) {
        PyObject *weight = PyNumber_TrueDivide(item.second.ptr(), total.ptr());
        if (weight == nullptr) {
            throw py::error_already_set();
        }
        normalised[item.first] = py::reinterpret_steal<py::object>(weight);
    }
    return normalised;
}

void construct(NamedArgs a) {
    py::object self = a["self"];
    self.attr("dataframe") = a["dataframe"];
    self.attr("algorithm_name") = a["algorithm_name"];
    self.attr("min_support") = a["min_support"];
    self.attr("min_fitness") = a["min_fitness"];
    self.attr("decimal_places") = a["decimal_places"];
    self.attr("random_seed") = a["random_seed"];
    self.attr("population") = a["population_size"];
    self.attr("max_iters") = a["max_iters"];
    self.attr("estimated_time") = a["estimated_time"];
    self.attr("optimizer") = a["optimizer"];
    self.attr("logger") = bridge::import_attr("logging", "getLogger")(kModule);
    self.attr("allow_exceptions") = a["allow_exceptions"];
    self.attr("exception_support_threshold") = a["exception_support_threshold"];
    self.attr("exception_conf_threshold") = a["exception_conf_threshold"];
    self.attr("exception_rules") = py::list();
    self.attr("metrics") = chosen_metrics(self, a["metrics"], a["metrics_mode"]);
    py::object params = a["algorithm_params"];
    if (bridge::truthy(params)) {
        self.attr("algorithm_params") = params.attr("copy")();
    } else {
        py::object population = a["population_size"];
        py::dict defaults;
        defaults["population_size"] = population;
        defaults["differential_weight"] = 0.5;
        defaults["crossover_probability"] = 0.9;
        defaults["max_iters"] = a["max_iters"];
        defaults["lam"] = population;
        defaults["mu"] = 30;
        defaults["k"] = 10;
        defaults["c_r"] = 0.85;
        defaults["c_a"] = 1.2;
        self.attr("algorithm_params") = defaults;
    }
    self.attr("rules") = py::none();
    self.attr("expectations") = py::none();
    self.attr("cat_col_mappings") = py::dict();
}

py::object predict_execution_time(py::object self, py::object params) {
    py::object total = py::int_(0);
    for (const auto &c : kCoefficients) {
        self.attr(c.attribute) = c.value;
        py::object term = py::reinterpret_steal<py::object>(PyNumber_Multiply(
            self.attr(c.attribute).ptr(), params.attr("get")(c.parameter, 0).ptr()));
        if (!term) {
            throw py::error_already_set();
        }
        total = py::reinterpret_steal<py::object>(PyNumber_Add(total.ptr(), term.ptr()));
        if (!total) {
            throw py::error_already_set();
        }
    }
    self.attr("intercept") = kIntercept;
    total =
        py::reinterpret_steal<py::object>(PyNumber_Add(total.ptr(), self.attr("intercept").ptr()));
    if (!total) {
        throw py::error_already_set();
    }
    return bridge::builtin("max")(total, 0.1);
}

// --- recoding

py::object remap_categorical_columns(py::object self, py::object df) {
    py::object out = df.attr("copy")();
    py::dict mappings = self.attr("cat_col_mappings");
    mappings.attr("clear")();
    const std::size_t rows = py::len(df);
    for (auto item : py::reinterpret_borrow<py::iterable>(df.attr("dtypes").attr("items")())) {
        auto pair = bridge::unpack(item, 2);
        const std::string dtype = bridge::str(pair[1]);
        if (dtype != "int16" && dtype != "int32" && dtype != "int64") {
            continue;
        }
        py::object column = df[pair[0]];
        py::list distinct = column.attr("unique")().attr("tolist")();
        if (rows == 0) {
            bridge::raise(PyExc_ZeroDivisionError, "division by zero");
        }
        if (!(static_cast<double>(py::len(distinct)) / static_cast<double>(rows) < 0.001)) {
            continue;
        }
        py::dict mapping;
        for (py::handle value : distinct) {
            mapping[py::str(value)] = value;
        }
        mappings[pair[0]] = mapping;
        bridge::set_item(out, pair[0], out[pair[0]].attr("astype")("string"));
    }
    return out;
}

void remap_rules(py::object self, py::object rules) {
    py::dict mappings = self.attr("cat_col_mappings");
    py::object feature_cls = module_attr("Feature");
    for (py::handle rule : py::reinterpret_borrow<py::iterable>(rules)) {
        for (const char *side : {"antecedent", "consequent"}) {
            for (py::handle feature : py::reinterpret_borrow<py::iterable>(rule.attr(side))) {
                if (!py::isinstance(feature, feature_cls) || !is_cat(feature) ||
                    !mappings.contains(feature.attr("name"))) {
                    continue;
                }
                py::object mapping = mappings[feature.attr("name")];
                py::list values;
                for (py::handle category :
                     py::reinterpret_borrow<py::iterable>(feature.attr("categories"))) {
                    values.append(mapping[category]);
                }
                feature.attr("categories") = values;
            }
        }
    }
}

py::object auto_categorize(py::object, py::object df) {
    py::object np = bridge::numpy();
    py::object text_columns = df.attr("select_dtypes")("include"_a = "object").attr("columns");
    for (py::handle column : text_columns) {
        bridge::set_item(df, column, df[column].attr("astype")("category"));
    }
    py::object numeric_columns =
        df.attr("select_dtypes")("include"_a = np.attr("number")).attr("columns");
    py::list two_valued;
    for (py::handle column : numeric_columns) {
        if (df[column].attr("nunique")("dropna"_a = false).cast<long long>() == 2) {
            two_valued.append(column);
        }
    }
    for (py::handle column : two_valued) {
        bridge::set_item(df, column, df[column].attr("astype")("category"));
    }
    return df;
}

// --- feature reduction

// Column labels of `frame` in its order.
std::vector<py::object> labels(py::handle frame) {
    std::vector<py::object> out;
    for (py::handle label : frame.attr("columns")) {
        out.push_back(py::reinterpret_borrow<py::object>(label));
    }
    return out;
}

bool contains(const std::vector<py::object> &names, py::handle name) {
    for (const auto &n : names) {
        if (bridge::compare(n, name, Py_EQ)) {
            return true;
        }
    }
    return false;
}

py::list as_list(const std::vector<py::object> &names) {
    py::list out;
    for (const auto &n : names) {
        out.append(n);
    }
    return out;
}

// A column's values as codes in order of first appearance, -1 at a missing value. Unlike sorted
// categories, codes take text mixed with numbers.
py::object codes_of(py::handle column) {
    return bridge::pandas().attr("factorize")(column)[py::int_(0)];
}

// Cramér's V of two columns, from their codes over one row sample, reaches the threshold. The
// table counts the observed pairs of present values, as a cross tabulation of the values does.
bool associated(py::handle codes1, py::handle codes2, py::handle threshold) {
    py::object np = bridge::numpy();
    py::object present = np.attr("logical_and")(rich_compare(codes1, py::int_(0), Py_GE),
                                                rich_compare(codes2, py::int_(0), Py_GE));
    auto first = bridge::unpack(np.attr("unique")(codes1[present], "return_inverse"_a = true), 2);
    auto second = bridge::unpack(np.attr("unique")(codes2[present], "return_inverse"_a = true), 2);
    const std::size_t rows = py::len(first[0]);
    const std::size_t cols = py::len(second[0]);
    if (rows * cols == 0) {
        return false;
    }
    py::object cells = first[1].attr("__mul__")(py::int_(cols)).attr("__add__")(second[1]);
    py::object table =
        np.attr("bincount")(cells, "minlength"_a = rows * cols).attr("reshape")(rows, cols);
    return bridge::compare(module_attr("_cramers_v")(table), threshold, Py_GE);
}

py::object reduce_features(NamedArgs a) {
    py::object self = a["self"];
    py::object np = bridge::numpy();
    py::object spearman_threshold = a["spearman_corr_threshold"];
    py::object kruskal_threshold = a["kruskal_pvalue_threshold"];
    py::object cramers_threshold = a["cramers_v_threshold"];
    const auto sample_size = a["sample_size"].cast<long long>();
    py::object seed = self.attr("random_seed");

    py::object frame = self.attr("dataframe");
    py::object original = self.attr("auto_categorize")(frame.attr("copy")());
    const long long frame_rows = py::len(frame);
    const long long limit = a["max_dataframe_sample_size"].cast<long long>();
    py::object sampled =
        frame.attr("sample")("n"_a = std::min(frame_rows, limit), "random_state"_a = seed);
    const long long sampled_rows = py::len(sampled);

    const auto numerical = labels(sampled.attr("select_dtypes")(
        "include"_a = py::make_tuple("number"), "exclude"_a = py::make_tuple("bool")));
    const auto booleans =
        labels(sampled.attr("select_dtypes")("include"_a = py::make_tuple("bool")));
    auto categorical =
        labels(sampled.attr("select_dtypes")("include"_a = py::make_tuple("object", "category")));
    categorical.insert(categorical.end(), booleans.begin(), booleans.end());
    // The kept columns of each kind, walked in frame order so that a seed reproduces the draws.
    std::vector<bool> keep_num(numerical.size(), true);
    std::vector<bool> keep_cat(categorical.size(), true);
    py::object rng = np.attr("random").attr("default_rng")(seed);
    py::object corr_matrix = py::none();

    if (bridge::truthy(a["use_spearman_corr"]) && numerical.size() > 1) {
        py::object values = sampled[as_list(numerical)].attr("to_numpy")(
            "dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        corr_matrix = np.attr("abs")(module_attr("_spearman_corr_matrix")(values));
        std::vector<bool> linked(numerical.size(), false);
        for (std::size_t i = 0; i < numerical.size(); ++i) {
            for (std::size_t j = i + 1; j < numerical.size(); ++j) {
                if (bridge::compare(corr_matrix[py::make_tuple(i, j)], spearman_threshold, Py_GE)) {
                    linked[i] = linked[j] = true;
                }
            }
        }
        for (std::size_t i = 0; i < numerical.size(); ++i) {
            keep_num[i] = keep_num[i] && linked[i];
        }
    }

    const bool any_num = std::find(keep_num.begin(), keep_num.end(), true) != keep_num.end();
    if (bridge::truthy(a["use_kruskal"]) && any_num && !categorical.empty()) {
        std::vector<py::object> codes;
        for (const auto &column : categorical) {
            codes.push_back(codes_of(sampled[column]));
        }
        py::object kruskal = module_attr("_kruskal_wallis_test");
        const long long draw = std::min(sampled_rows, sample_size);
        for (std::size_t i = 0; i < numerical.size(); ++i) {
            if (!keep_num[i]) {
                continue;
            }
            py::object values = sampled[numerical[i]].attr("to_numpy")(
                "dtype"_a = "float64", "na_value"_a = np.attr("nan"));
            bool significant = false;
            for (const auto &code : codes) {
                py::object idxs =
                    rng.attr("choice")(sampled_rows, "size"_a = draw, "replace"_a = false);
                py::object sub_codes = code[idxs];
                py::object sub_values = values[idxs];
                py::list groups;
                for (py::handle c : np.attr("unique")(sub_codes)) {
                    groups.append(sub_values[rich_compare(sub_codes, c, Py_EQ)]);
                }
                if (py::len(groups) < 2) {
                    continue;
                }
                py::object p = kruskal(groups)[py::int_(1)];
                const double pv = p.cast<double>();
                if (!std::isnan(pv) && bridge::compare(p, kruskal_threshold, Py_LT)) {
                    significant = true;
                    break;
                }
            }
            keep_num[i] = significant;
        }
    }

    // One row sample serves every pair: with a seed, each pair's draw is the same rows.
    py::object pairs = sampled.attr("sample")("n"_a = std::min(sampled_rows, sample_size),
                                              "random_state"_a = seed);
    std::vector<py::object> pair_codes;
    for (const auto &column : categorical) {
        pair_codes.push_back(codes_of(pairs[column]));
    }

    if (bridge::truthy(a["use_cramers_v"]) && categorical.size() > 1) {
        std::vector<bool> linked(categorical.size(), false);
        for (std::size_t i = 0; i < categorical.size(); ++i) {
            for (std::size_t j = i + 1; j < categorical.size(); ++j) {
                if (associated(pair_codes[i], pair_codes[j], cramers_threshold)) {
                    linked[i] = linked[j] = true;
                }
            }
        }
        for (std::size_t i = 0; i < categorical.size(); ++i) {
            keep_cat[i] = keep_cat[i] && linked[i];
        }
    }

    const auto all_columns = labels(frame);
    const std::size_t n_columns = all_columns.size();
    std::vector<py::object> features;
    const bool none_kept = std::find(keep_num.begin(), keep_num.end(), true) == keep_num.end() &&
                           std::find(keep_cat.begin(), keep_cat.end(), true) == keep_cat.end();
    if (none_kept && n_columns <= 20) {
        features = all_columns;
    } else {
        const std::size_t max_feat = std::max<std::size_t>(20, n_columns / 2);
        const std::size_t cap = max_feat / 2;
        auto kept_count = [](const std::vector<bool> &flags) {
            return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
        };
        // Keeps the `cap` best-scored columns, a stable sort on the score, highest first.
        auto cap_by = [cap](std::vector<bool> &flags, const std::vector<std::size_t> &candidates,
                            const std::vector<long long> &scores) {
            std::vector<std::size_t> order(candidates.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                order[i] = i;
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t x, std::size_t y) { return scores[x] > scores[y]; });
            std::fill(flags.begin(), flags.end(), false);
            for (std::size_t i = 0; i < std::min(cap, order.size()); ++i) {
                flags[candidates[order[i]]] = true;
            }
        };
        if (kept_count(keep_num) > cap && !corr_matrix.is_none()) {
            std::vector<std::size_t> candidates;
            std::vector<long long> scores;
            for (std::size_t i = 0; i < numerical.size(); ++i) {
                candidates.push_back(i);
                py::object row = corr_matrix[py::int_(i)];
                scores.push_back(
                    np.attr("sum")(rich_compare(row, spearman_threshold, Py_GE)).cast<long long>() -
                    1);
            }
            cap_by(keep_num, candidates, scores);
        }
        if (kept_count(keep_cat) > cap) {
            std::vector<std::size_t> candidates;
            std::vector<long long> scores;
            for (std::size_t i = 0; i < categorical.size(); ++i) {
                if (!keep_cat[i]) {
                    continue;
                }
                long long count = 0;
                for (std::size_t j = 0; j < categorical.size(); ++j) {
                    if (j != i && associated(pair_codes[i], pair_codes[j], cramers_threshold)) {
                        ++count;
                    }
                }
                candidates.push_back(i);
                scores.push_back(count);
            }
            cap_by(keep_cat, candidates, scores);
        }
        for (const auto &column : all_columns) {
            bool kept = false;
            for (std::size_t i = 0; i < numerical.size() && !kept; ++i) {
                kept = keep_num[i] && bridge::compare(numerical[i], column, Py_EQ);
            }
            for (std::size_t i = 0; i < categorical.size() && !kept; ++i) {
                kept = keep_cat[i] && bridge::compare(categorical[i], column, Py_EQ);
            }
            if (kept) {
                features.push_back(column);
            }
        }
    }

    py::object logger = logger_of(self);
    if (features.empty()) {
        logger.attr("info")("No features met reduction criteria; restoring original.");
        self.attr("dataframe") = original;
        return py::none();
    }
    logger.attr("info")("Reduced features from " + std::to_string(n_columns) + " to " +
                        std::to_string(features.size()) + ".");
    py::object coverage = module_attr("_estimate_coverage");
    py::object before = coverage(original);
    py::object after = coverage(original[as_list(features)]);
    py::object drop =
        py::reinterpret_steal<py::object>(PyNumber_Subtract(before.ptr(), after.ptr()));
    if (!drop) {
        throw py::error_already_set();
    }
    if (bridge::compare(drop, py::float_(0.1), Py_GT)) {
        logger.attr("warning")("Coverage dropped by " + formatted(drop, ".2%") +
                               "; re-adding top variance features.");
        py::object ranking = original.attr("var")("numeric_only"_a = true)
                                 .attr("sort_values")("ascending"_a = false);
        std::size_t added = 0;
        for (py::handle column : ranking.attr("index")) {
            if (added == 5) {
                break;
            }
            if (!contains(features, column)) {
                features.push_back(py::reinterpret_borrow<py::object>(column));
                ++added;
            }
        }
    }
    self.attr("dataframe") = frame[as_list(features)];
    return py::none();
}

// --- mining run

py::list as_floats(const std::vector<double> &values) {
    py::list out;
    for (double value : values) {
        out.append(value);
    }
    return out;
}

double fitness_of(py::handle rule) { return rule.attr("fitness").cast<double>(); }

// The rules by fitness, highest first; rules of equal fitness keep their order.
py::list by_fitness(py::handle rules) {
    std::vector<py::object> all;
    std::vector<double> fitness;
    for (py::handle rule : py::reinterpret_borrow<py::iterable>(rules)) {
        all.push_back(py::reinterpret_borrow<py::object>(rule));
        fitness.push_back(fitness_of(rule));
    }
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return fitness[x] > fitness[y]; });
    py::list out;
    for (std::size_t i : order) {
        out.append(all[i]);
    }
    return out;
}

py::dict over_budget() {
    bridge::import_attr("warnings", "warn")(kOverBudget, py::handle(PyExc_RuntimeWarning));
    return py::dict();
}

// The parameter names the optimiser class takes: its own initialiser's and its first base's.
py::set accepted_parameters(py::handle algorithm_class) {
    py::object signature = bridge::import_attr("inspect", "signature");
    py::set valid;
    auto add = [&](py::handle cls) {
        py::object parameters = signature(cls.attr("__init__")).attr("parameters");
        for (py::handle name : parameters) {
            valid.add(name);
        }
    };
    add(algorithm_class);
    py::tuple bases = algorithm_class.attr("__bases__");
    if (py::len(bases) > 0) {
        add(bases[0]);
    }
    return valid;
}

// The dataset the final rules are measured on: the mined transactions, with every recoded
// column holding its original values again, as the rules' categories do once remapped.
py::object measuring_dataset(py::handle self, py::object dataset) {
    py::dict mappings = self.attr("cat_col_mappings");
    if (py::len(mappings) == 0) {
        return dataset;
    }
    py::object transactions = dataset.attr("transactions").attr("copy")("deep"_a = false);
    py::object columns = transactions.attr("columns");
    for (auto item : mappings) {
        if (!bridge::truthy(columns.attr("__contains__")(item.first))) {
            continue;
        }
        py::object column = transactions[item.first];
        if (!bridge::compare(column.attr("dtype"), py::str("category"), Py_EQ)) {
            column = column.attr("astype")("category");
        }
        bridge::set_item(transactions, item.first,
                         column.attr("cat").attr("rename_categories")(item.second));
    }
    return module_attr("Dataset")(transactions);
}

void preset_check(py::handle self, py::handle rules) {
    py::object mode = bridge::builtin("getattr")(self, "metrics_mode", py::none());
    if (!bridge::truthy(mode)) {
        return;
    }
    py::object np = bridge::numpy();
    py::dict avg;
    for (auto item : py::dict(self.attr("metrics"))) {
        py::list values;
        for (py::handle rule : py::reinterpret_borrow<py::iterable>(rules)) {
            values.append(rule.attr(item.first));
        }
        py::object mean;
        {
            py::object guard = bridge::import_attr("warnings", "catch_warnings")();
            guard.attr("__enter__")();
            bridge::import_attr("warnings", "simplefilter")("ignore");
            mean = np.attr("mean")(values);
            guard.attr("__exit__")(py::none(), py::none(), py::none());
        }
        avg[item.first] = mean;
    }
    py::dict target = self.attr("METRIC_PRESETS")[mode];
    py::object worst;
    double largest = 0.0;
    bool skewed = false;
    for (auto item : target) {
        const double weight = item.second.cast<double>();
        const double mean =
            avg.contains(item.first) ? avg[item.first].cast<double>() : std::nan("");
        const double diff = std::abs(mean - weight) / (weight == 0.0 ? 1.0 : weight);
        if (diff > 0.2 && (!skewed || diff > largest)) {
            skewed = true;
            largest = diff;
            worst = py::reinterpret_borrow<py::object>(item.first);
        }
    }
    if (skewed) {
        py::object mean = avg.contains(worst) ? py::object(avg[worst]) : py::float_(std::nan(""));
        logger_of(self).attr("info")("Preset '" + bridge::str(mode) + "' skewed: avg_" +
                                     bridge::str(worst) + "=" + formatted(mean, ".2f") +
                                     ", target=" + formatted(target[worst], ".2f"));
    }
}

// The frame NiaARM searches: the recoded copy with the column kinds users load made readable to
// it. NiaARM reads NumPy numbers, booleans and text or categories; a pandas nullable column
// holding pd.NA breaks its masks, so nullable numbers and booleans become float64 with NaN at the
// missing values (a missing value then satisfies no range, as in a float column) and nullable
// text becomes a category. Date and time columns are left out: NiaARM would take every instant
// as a category of its own, and a rule on them has no text the data-pattern test can run.
py::object minable(py::object df) {
    namespace columns = bridge::columns;
    py::object types = bridge::pandas().attr("api").attr("types");
    py::object is_extension = types.attr("is_extension_array_dtype");
    py::object categorical = bridge::pandas().attr("CategoricalDtype");
    py::list dropped;
    py::object labels = df.attr("columns");
    for (py::handle label : labels) {
        py::object column = df[label];
        const columns::Kind kind = columns::kind_of(column);
        if (kind == columns::Kind::Datetime) {
            dropped.append(label);
            continue;
        }
        py::object dtype = column.attr("dtype");
        if (!bridge::truthy(is_extension(dtype)) || py::isinstance(dtype, categorical)) {
            continue;
        }
        const columns::Column read = columns::read(column);
        if (kind == columns::Kind::Text) {
            // Categories of the present values, NaN at the missing ones (never pd.NA).
            bridge::set_item(df, label,
                             bridge::pandas().attr("Categorical")(columns::sample(read)));
            continue;
        }
        py::object values =
            read.has_missing() || kind == columns::Kind::Numeric
                ? column.attr("to_numpy")("dtype"_a = "float64",
                                          "na_value"_a = bridge::numpy().attr("nan"))
                : column.attr("to_numpy")("dtype"_a = "bool");
        if (kind == columns::Kind::Numeric && !read.has_missing()) {
            values = columns::sample(read);
        }
        bridge::set_item(df, label, values);
    }
    if (py::len(dropped) > 0) {
        df = df.attr("drop")("columns"_a = dropped);
    }
    return df;
}

py::object generate_expectations(NamedArgs a) {
    const auto start = std::chrono::steady_clock::now();
    py::object self = a["self"];
    py::object np = bridge::numpy();
    py::object logger = logger_of(self);

    if (bridge::truthy(a["smart_adjustment"])) {
        logger.attr("info")("Using smart adjustment");
        py::dict reduction;
        for (const char *name : {"spearman_corr_threshold", "kruskal_pvalue_threshold",
                                 "cramers_v_threshold", "sample_size", "max_dataframe_sample_size",
                                 "use_spearman_corr", "use_kruskal", "use_cramers_v"}) {
            reduction[name] = a[name];
        }
        bridge::call(self.attr("reduce_features"), py::tuple(), reduction);
    }

    py::object df = minable(self.attr("remap_categorical_columns")(
        self.attr("dataframe").attr("reset_index")("drop"_a = true)));

    py::object time_threshold = a["time_threshold"];
    py::object optimizer = self.attr("optimizer");
    if (bridge::truthy(a["optimize"]) && bridge::truthy(optimizer)) {
        optimizer.attr("time_threshold") = time_threshold;
        py::object best = optimizer.attr("recommend_parameters")("data"_a = df);
        if (!bridge::truthy(best)) {
            return over_budget();
        }
        self.attr("algorithm_params") = best;
        if (bridge::truthy(best.attr("__contains__")("_predicted_time"))) {
            self.attr("estimated_time") = best["_predicted_time"];
        }
        py::object seed = self.attr("random_seed");
        py::object rows = best.attr("get")("frac_rows", 1);
        if (bridge::compare(rows, py::int_(1), Py_LT)) {
            df = df.attr("sample")("frac"_a = rows, "random_state"_a = seed);
        }
        py::object columns = best.attr("get")("frac_columns", 1);
        if (bridge::compare(columns, py::int_(1), Py_LT)) {
            df = df.attr("sample")("frac"_a = columns, "axis"_a = 1, "random_state"_a = seed);
        }
    }

    py::object dataset = module_attr("Dataset")(df);
    py::object problem = module_attr("NiaARM")(
        "dimension"_a = dataset.attr("dimension"), "features"_a = dataset.attr("features"),
        "transactions"_a = dataset.attr("transactions"), "metrics"_a = self.attr("metrics"),
        "logging"_a = true);

    py::object name = self.attr("algorithm_name");
    py::object algorithm_class = module_attr("algorithm_mapping").attr("get")(name);
    if (!bridge::truthy(algorithm_class)) {
        bridge::raise_value_error("Algorithm '" + bridge::str(name) + "' not supported.");
    }

    py::dict alg_params = self.attr("algorithm_params").attr("copy")();
    py::object max_iters = alg_params.attr("pop")("max_iters", self.attr("max_iters"));

    if (self.attr("estimated_time").is_none()) {
        self.attr("estimated_time") =
            self.attr("predict_execution_time")(self.attr("algorithm_params"));
    }
    if (bridge::compare(self.attr("estimated_time"), time_threshold, Py_GT)) {
        return over_budget();
    }

    py::set valid = accepted_parameters(algorithm_class);
    py::dict filtered;
    for (auto item : alg_params) {
        if (valid.contains(item.first)) {
            filtered[item.first] = item.second;
        }
    }
    filtered["seed"] = self.attr("random_seed");
    if (valid.contains("seed") && alg_params.contains("seed")) {
        bridge::raise_type_error(bridge::str(algorithm_class.attr("__name__")) +
                                 "() got multiple values for keyword argument 'seed'");
    }
    py::object algorithm = bridge::call(algorithm_class, py::tuple(), filtered);

    py::object task = bridge::import_attr("niapy.task", "Task")(
        "problem"_a = problem, "max_iters"_a = max_iters,
        "optimization_type"_a =
            bridge::import_attr("niapy.task", "OptimizationType").attr("MAXIMIZATION"),
        "cutoff_value"_a = py::none());
    algorithm.attr("run")(task);

    py::list mined = list_of(problem.attr("rules"));
    if (py::len(mined) > 0) {
        std::vector<double> fitness;
        for (py::handle rule : mined) {
            fitness.push_back(fitness_of(rule));
        }
        py::object cutoff =
            np.attr("percentile")(np.attr("array")(as_floats(fitness)), a["cutoff_percentage"]);
        const double limit = cutoff.cast<double>();
        py::list kept;
        std::size_t i = 0;
        for (py::handle rule : mined) {
            if (fitness[i++] >= limit) {
                kept.append(rule);
            }
        }
        problem.attr("rules") = kept;
    }
    problem.attr("rules") = by_fitness(problem.attr("rules"));

    py::object cleaned = module_attr("clean_rules")(problem.attr("rules"));
    self.attr("remap_rules")(cleaned);
    py::object consolidated = module_attr("consolidate_broader_rules")(cleaned);
    py::object pruned = module_attr("prune_redundant_rules")(consolidated);

    py::list exceptions;
    py::list core_rules;
    self.attr("exception_rules") = exceptions;
    if (py::len(pruned) > 0) {
        py::list supports;
        for (py::handle rule : py::reinterpret_borrow<py::iterable>(pruned)) {
            supports.append(rule.attr("support"));
        }
        py::object values = np.attr("array")(supports);
        const double threshold =
            np.attr("mean")(values).cast<double>() - 1.5 * np.attr("std")(values).cast<double>();
        const bool allow = bridge::truthy(self.attr("allow_exceptions"));
        py::object confidence_floor = self.attr("exception_conf_threshold");
        for (py::handle rule : py::reinterpret_borrow<py::iterable>(pruned)) {
            if (allow && rule.attr("support").cast<double>() < threshold &&
                bridge::compare(rule.attr("confidence"), confidence_floor, Py_GE)) {
                exceptions.append(rule);
            } else {
                core_rules.append(rule);
            }
        }
    }

    py::object min_support = a["min_support_threshold"];
    py::object min_confidence = a["min_confidence_threshold"];
    py::object measured = measuring_dataset(self, dataset);
    py::object simplify_rule = module_attr("simplify_rule");
    py::list filtered_rules;
    for (py::handle rule : core_rules) {
        if (!bridge::compare(rule.attr("support"), min_support, Py_GE) ||
            !bridge::compare(rule.attr("confidence"), min_confidence, Py_GE) ||
            py::len(rule.attr("antecedent")) + py::len(rule.attr("consequent")) > 4 ||
            !(rule.attr("rhs_support").cast<double>() < 0.9) ||
            !(rule.attr("coverage").cast<double>() < 0.9)) {
            continue;
        }
        filtered_rules.append(simplify_rule("arule"_a = rule, "dataset"_a = measured));
    }
    py::list final_rules = by_fitness(filtered_rules);
    py::object top_k = a["top_k"];
    if (!top_k.is_none()) {
        final_rules = final_rules[bridge::builtin("slice")(py::none(), top_k)];
    }

    self.attr("rules") = final_rules;
    self.attr("expectations") = module_attr("RuleInterpreter")().attr("interpret")(
        final_rules, "min_support"_a = self.attr("min_support"),
        "min_fitness"_a = self.attr("min_fitness"));
    preset_check(self, final_rules);

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger.attr("info")("Execution time: " + formatted(py::float_(elapsed.count()), ".2f") + "s");
    if (bridge::truthy(a["debugging"])) {
        return py::make_tuple(self.attr("expectations"), cleaned, pruned);
    }
    return self.attr("expectations");
}

// --- the multi-run wrapper

void construct_multi(NamedArgs a) {
    py::object self = a["self"];
    for (const char *name :
         {"dataframe", "algorithm_name", "min_fitness", "population_size", "max_iters",
          "random_seed", "frac_rows", "frac_columns", "n_runs", "debug_decimal_places"}) {
        self.attr(name) = a[name];
    }
    py::dict params;
    params["population_size"] = a["population_size"];
    params["max_iters"] = a["max_iters"];
    py::object extra = a["extra_algorithm_params"];
    if (bridge::truthy(extra)) {
        params.attr("update")(extra);
    }
    self.attr("algorithm_params") = params;
    self.attr("metrics") = a["metrics"];
    self.attr("metrics_mode") = a["metrics_mode"];
    self.attr("logger") = bridge::import_attr("logging", "getLogger")(kModule);
}

// The engine of one run: the wrapper's settings, mining `frame` seeded with `seed`.
py::object run_engine(py::handle self, py::object frame, py::object seed) {
    py::dict settings;
    settings["dataframe"] = frame;
    for (const char *name : {"algorithm_name", "metrics", "metrics_mode"}) {
        settings[name] = self.attr(name);
    }
    settings["allow_exceptions"] = false;
    settings["algorithm_params"] = self.attr("algorithm_params");
    settings["min_support"] = 0.0;
    settings["min_fitness"] = self.attr("min_fitness");
    settings["decimal_places"] = self.attr("debug_decimal_places");
    settings["population_size"] = self.attr("population_size");
    settings["max_iters"] = self.attr("max_iters");
    settings["random_seed"] = seed;
    return bridge::call(module_attr("RuleEngine"), py::tuple(), settings);
}

// The keyword arguments of a mining call: the named ones, then the caller's further ones.
py::dict mining_arguments(const NamedArgs &a, bool with_debugging) {
    py::dict call;
    call["smart_adjustment"] = a["smart_adjustment"];
    if (with_debugging) {
        call["debugging"] = a["debugging"];
    }
    for (const char *name : {"min_support_threshold", "min_confidence_threshold", "top_k"}) {
        call[name] = a[name];
    }
    for (auto item : py::dict(a["kwargs"])) {
        call[item.first] = item.second;
    }
    return call;
}

// `count` of `total` positions drawn without replacement, in the drawn order.
py::object draw(py::handle rng, Py_ssize_t total, Py_ssize_t count) {
    return rng.attr("choice")(total, "size"_a = count, "replace"_a = false);
}

Py_ssize_t share(py::handle fraction, Py_ssize_t total) {
    const double scaled = fraction.cast<double>() * static_cast<double>(total);
    return std::max<Py_ssize_t>(1, static_cast<Py_ssize_t>(scaled));
}

py::object sample_dataframe(py::object self, py::object rng) {
    py::object frame = self.attr("dataframe");
    const Py_ssize_t rows = py::len(frame);
    py::object sample =
        frame.attr("iloc")[draw(rng, rows, share(self.attr("frac_rows"), rows))].attr("copy")();
    const Py_ssize_t columns = py::len(sample.attr("columns"));
    const Py_ssize_t kept = share(self.attr("frac_columns"), columns);
    if (kept < columns) {
        sample = sample.attr(
            "iloc")[py::make_tuple(bridge::builtin("slice")(py::none()), draw(rng, columns, kept))];
    }
    return sample;
}

// One sampled run, in a worker process. A run whose engine declines (over its time limit; the
// engine has issued its warning) is a run without rules rather than a failure of the whole call.
py::object run_single(NamedArgs a) {
    py::object self = a["self"];
    py::object seed =
        bridge::import_attr("operator", "add")(self.attr("random_seed"), a["run_idx"]);
    py::object rng = bridge::numpy().attr("random").attr("default_rng")(seed);
    py::object sample = self.attr("_sample_dataframe")(rng);
    py::object engine = run_engine(self, sample, seed);
    py::dict call = mining_arguments(a, false);
    call["debugging"] = true;
    py::object result = bridge::call(engine.attr("generate_expectations"), py::tuple(), call);
    if (py::isinstance<py::dict>(result) && py::len(result) == 0) {
        return py::list();
    }
    return bridge::unpack(result, 3)[2];
}

py::object generate_aggregated_expectations(NamedArgs a) {
    py::object self = a["self"];
    if (bridge::compare(self.attr("frac_rows"), py::float_(1.0), Py_GE) &&
        bridge::compare(self.attr("frac_columns"), py::float_(1.0), Py_GE)) {
        py::object engine = run_engine(self, self.attr("dataframe"), self.attr("random_seed"));
        return bridge::call(engine.attr("generate_expectations"), py::tuple(),
                            mining_arguments(a, true));
    }
    py::object cpus = bridge::import_attr("os", "cpu_count")();
    py::object workers =
        bridge::builtin("min")(self.attr("n_runs"), cpus.is_none() ? py::int_(1) : cpus);
    py::object task = bridge::call(module_attr("partial"), py::make_tuple(self.attr("_run_single")),
                                   mining_arguments(a, false));
    py::object pool = module_attr("ProcessPoolExecutor")("max_workers"_a = workers);
    py::object pending;
    try {
        pending = pool.attr("map")(task, bridge::builtin("range")(self.attr("n_runs")));
    } catch (...) {
        pool.attr("shutdown")("wait"_a = true);
        throw;
    }
    pool.attr("shutdown")("wait"_a = true);

    py::list all_rules;
    for (py::handle rules : pending) {
        for (py::handle rule : py::reinterpret_borrow<py::iterable>(rules)) {
            all_rules.append(rule);
        }
    }
    py::object consolidated = module_attr("consolidate_broader_rules")(all_rules);
    py::object min_support = a["min_support_threshold"];
    py::object min_confidence = a["min_confidence_threshold"];
    py::list kept;
    for (py::handle rule : py::reinterpret_borrow<py::iterable>(consolidated)) {
        if (bridge::compare(rule.attr("support"), min_support, Py_GE) &&
            bridge::compare(rule.attr("confidence"), min_confidence, Py_GE)) {
            kept.append(rule);
        }
    }
    py::list filtered = by_fitness(kept);
    py::object top_k = a["top_k"];
    if (!top_k.is_none()) {
        filtered = filtered[bridge::builtin("slice")(py::none(), top_k)];
    }
    py::object expectations = module_attr("RuleInterpreter")().attr("interpret")(
        filtered, "min_support"_a = min_support, "min_fitness"_a = self.attr("min_fitness"));
    if (bridge::truthy(a["debugging"])) {
        return py::make_tuple(expectations, all_rules, filtered);
    }
    return expectations;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The association-rule miner and its optimiser table";
    bridge::postpone_annotations(m);
    for (const char *name : {"inspect", "logging", "os", "time", "warnings"}) {
        m.attr(name) = bridge::import_module(name);
    }
    bridge::import_names(m, "collections", {"Counter"});
    bridge::import_names(m, "concurrent.futures", {"ProcessPoolExecutor"});
    bridge::import_names(m, "copy", {"deepcopy"});
    bridge::import_names(m, "functools", {"partial"});
    bridge::import_names(m, "typing", {"Any", "ClassVar"});
    m.attr("np") = bridge::numpy();
    m.attr("pd") = bridge::pandas();
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.detectors",
                         {"clean_rules", "consolidate_broader_rules", "prune_redundant_rules"});
    bridge::import_names(m, "niaarm", {"Dataset", "Feature", "NiaARM", "Rule"});
    bridge::import_names(m, "niapy.algorithms.basic", kAlgorithms);
    bridge::import_names(m, "niapy.algorithms.algorithm", {"Algorithm"});
    bridge::import_names(m, "niapy.task", {"OptimizationType", "Task"});
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.interpreters",
                         {"RuleInterpreter"});
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.core.wrapper_rules_helpers",
                         {"_cramers_v", "_kruskal_wallis_test", "_spearman_corr_matrix"});

    py::dict mapping;
    for (const auto &name : kAlgorithms) {
        mapping[py::str(name)] = m.attr(name.c_str());
    }
    m.attr("algorithm_mapping") = mapping;

    bridge::def(m, Function("_estimate_coverage", "df")
                       .returns("float")
                       .doc("Rough proxy: sum supports of all single\u2010item rules on df.")
                       .impl(&estimate_coverage));
    bridge::def(m, Function("filter_complete_coverage_attributes", "feature_list, dataset")
                       .doc("Deep copies of the features, in order, without those that hold on "
                            "every transaction of the dataset (a single feature is always kept)")
                       .impl(&filter_complete_coverage));
    bridge::def(m, Function("simplify_rule", "dataset, arule")
                       .doc("A new rule without the items that hold on every transaction, with the "
                            "rule's fitness and measures taken afresh on the dataset")
                       .impl(&simplify));

    ClassDef("RuleEngine")
        .doc("Mines association rules from a data frame with NiaARM and a NiaPy optimiser and "
             "turns the best of them into data-pattern tests")
        .attr("METRIC_PRESETS", presets())
        .method(Function("__init__",
                         "self, dataframe: pd.DataFrame, algorithm_name: str = "
                         "'EvolutionStrategyMpL', metrics: dict[str, float] | None = None, "
                         "metrics_mode: str | None = 'custom', allow_exceptions: bool = False, "
                         "exception_support_threshold: float = 0.01, "
                         "exception_conf_threshold: float = 0.9, "
                         "algorithm_params: dict[str, float | Any] | None = None, "
                         "min_support: float = 0, min_fitness: float = 0.25, "
                         "decimal_places: int = 2, population_size: int = 40, "
                         "max_iters: int = 15, random_seed: int = 42, "
                         "estimated_time: float | None = None, "
                         "optimizer: RulesEngineParamOptimizer | None = None")
                    .doc("Initializes the RuleEngine with a dataframe and optional parameters.")
                    .impl(&construct))
        .method(Function("remap_categorical_columns", "self, df: pd.DataFrame")
                    .returns("pd.DataFrame")
                    .doc("A copy of `df` whose int16/int32/int64 columns with fewer distinct "
                         "values than a thousandth of the rows hold their values' texts; the "
                         "text-to-value mappings go to `cat_col_mappings`")
                    .impl(&remap_categorical_columns))
        .method(Function("remap_rules", "self, rules: list")
                    .returns("None")
                    .doc("Put the source values back, in place, into the categorical conditions "
                         "of `rules` on recoded columns")
                    .impl(&remap_rules))
        .method(Function("auto_categorize", "self, df: pd.DataFrame")
                    .returns("pd.DataFrame")
                    .doc("Convert, in place, the text columns and the two-valued numeric columns "
                         "of `df` to categories; returns `df`")
                    .impl(&auto_categorize))
        .method(Function("reduce_features",
                         "self, *, spearman_corr_threshold: float = 0.3, "
                         "kruskal_pvalue_threshold: float = 0.05, cramers_v_threshold: float = "
                         "0.3, sample_size: int = 5000, max_dataframe_sample_size: int = 10000, "
                         "use_spearman_corr: bool = True, use_kruskal: bool = True, "
                         "use_cramers_v: bool = True")
                    .doc(kReduceDoc)
                    .impl(&reduce_features))
        .method(Function("generate_expectations",
                         "self, *, smart_adjustment: bool = False, "
                         "spearman_corr_threshold: float = 0.5, "
                         "kruskal_pvalue_threshold: float = 0.025, "
                         "cramers_v_threshold: float = 0.5, sample_size: int = 5000, "
                         "max_dataframe_sample_size: int = 20000, "
                         "use_spearman_corr: bool = True, use_kruskal: bool = True, "
                         "use_cramers_v: bool = True, debugging: bool = False, "
                         "time_threshold: float = 300.0, optimize: bool = False, "
                         "min_support_threshold: float = 0.0, "
                         "min_confidence_threshold: float = 0.0, top_k: int | None = None, "
                         "cutoff_percentage: int = 70")
                    .returns("list[EntityTest] | tuple | dict")
                    .doc("Mine rules from `dataframe` and return the data-pattern tests made of "
                         "the best (at most 9); with `debugging`, the triple (tests, rules after "
                         "duplicate removal, rules after pruning); an empty mapping with a "
                         "RuntimeWarning when the run would exceed `time_threshold`")
                    .impl(&generate_expectations))
        .method(Function("predict_execution_time", "self, params: dict[str, float]")
                    .returns("float")
                    .doc("The linear estimate, in seconds and at least 0.1, of a mining run "
                         "with `params`; stores the model's constants on the engine")
                    .impl(&predict_execution_time))
        .build(m);

    ClassDef("MultiFractionRuleEngine")
        .doc("A wrapper that orchestrates multiple runs of RuleEngine in parallel.")
        .method(Function("__init__",
                         "self, dataframe: pd.DataFrame, *, algorithm_name: str = "
                         "'EvolutionStrategyMpL', min_fitness: float = 0.25, "
                         "population_size: int = 10, max_iters: int = 15, random_seed: int = 42, "
                         "frac_rows: float = 1.0, frac_columns: float = 1.0, n_runs: int = 3, "
                         "debug_decimal_places: int = 2, "
                         "extra_algorithm_params: dict[str, Any] | None = None, "
                         "metrics: dict[str, float] | None = None, "
                         "metrics_mode: str | None = None")
                    .doc("Keep the settings of the runs; `algorithm_params` holds the population "
                         "size and iterations, updated with `extra_algorithm_params`")
                    .impl(&construct_multi))
        .method(Function("_sample_dataframe", "self, rng: np.random.Generator")
                    .returns("pd.DataFrame")
                    .doc("The sampled frame of one run: a share of the rows drawn in random "
                         "order, then a share of the columns when fewer than all are kept")
                    .impl(&sample_dataframe))
        .method(Function("_run_single", "self, run_idx: int, smart_adjustment: bool, "
                                        "min_support_threshold: float, "
                                        "min_confidence_threshold: float, top_k: int | None, "
                                        "**kwargs")
                    .returns("list")
                    .doc("The final rules of one sampled run seeded with `random_seed` + "
                         "`run_idx`; no rules when its engine declines the run")
                    .impl(&run_single))
        .method(Function("generate_aggregated_expectations",
                         "self, *, smart_adjustment: bool = True, debugging: bool = True, "
                         "min_support_threshold: float, min_confidence_threshold: float, "
                         "top_k: int | None = None, **kwargs")
                    .returns("list[EntityTest] | tuple")
                    .doc("The data-pattern tests of the merged rules of `n_runs` sampled runs "
                         "mined in worker processes; with `debugging`, the triple (tests, all "
                         "rules, filtered rules); both fractions at least 1.0 mine the whole "
                         "frame once and return that engine's result")
                    .impl(&generate_aggregated_expectations))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::core::wrapper_classes
