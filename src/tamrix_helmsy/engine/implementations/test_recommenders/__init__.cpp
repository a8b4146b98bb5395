// Package tamrix_helmsy.engine.implementations.test_recommenders: the recommenders and their
// repository; the export list is also the daemon's list of recommenders (without the
// repository), in this order.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::test_recommenders {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test recommenders";
    const std::string package = "tamrix_helmsy.engine.implementations.test_recommenders.";
    const std::pair<const char *, const char *> exports[] = {
        {"DistributionChangesTestRecommender", "distribution_difference_recommender"},
        {"GenericDatasetTestRecommender", "generic_dataset_test_recommender"},
        {"MixedDatatypesTestRecommender", "mixed_datatype_test_recommender"},
        {"ModelTestRecommender", "model_test_recomender"},
        {"RecommenderRepository", "recommender_repository"},
        {"UnivariateTestRecommender", "univariate_test_recommender"},
        {"CategoricalDataTestRecommender", "categorical_data_test_recommender"},
    };
    py::list all;
    for (const auto &[name, module] : exports) {
        bridge::import_names(m, package + module, {name});
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.test_recommenders", bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::implementations::test_recommenders
