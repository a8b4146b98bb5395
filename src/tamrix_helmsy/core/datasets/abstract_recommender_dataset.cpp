// tamrix_helmsy.core.datasets.abstract_recommender_dataset: the engine-neutral contract of a
// recommender dataset (users, items, recommendation and engagement scores, item metadata). It
// holds no data; every member body is empty.
#include <array>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/abstract_members_internal.hpp"

namespace tamrix_helmsy::core::datasets::abstract_recommender_dataset {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kClassDoc = R"(
    Abstract recommender dataset. Subclasses must implement all abstract properties and methods.

    Type parameters:
        T: the two-dimensional data type (a data frame) of the score frames and the item metadata.
        S: the one-dimensional data type (a series or a list) of the users, the items, the
           metadata dimensions and one item's metadata.
    )";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Define the abstract recommender dataset and its enumerations";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"Generic", "TypeVar"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");
    m.attr("S") = bridge::eval_in(m, "TypeVar('S')");

    ClassDef("RecommenderDataSegment")
        .bases("Enum")
        .doc("The parts of a recommender dataset that carry a checksum of their own.")
        .attr("RECOMMENDATIONS", py::int_(0))
        .attr("ENGAGEMENT", py::int_(1))
        .attr("METADATA", py::int_(2))
        .build(m);

    ClassDef("RecommenderDatasetBackend")
        .bases("Enum")
        .doc("The engine that holds a recommender dataset's data.")
        .attr("PANDAS", py::int_(0))
        .attr("SPARK", py::int_(1))
        .attr("POLARS", py::int_(2))
        .build(m);

    const std::vector<AbstractMember> members = {
        {"backend", "", "RecommenderDatasetBackend", "The engine that holds the data."},
        {"overall_checksum", "", "str", "A checksum of the whole dataset, for integrity checks."},
        {"checksum", "", "dict[RecommenderDataSegment, str]",
         "A checksum for each part of the dataset, keyed by the part."},
        {"id", "", "str", "The dataset's unique identifier."},
        {"name", "", "str", "The dataset's name."},
        {"user_identifier", "", "str", "The name of the column that holds user IDs."},
        {"item_identifier", "", "str",
         "The name of the column that holds item IDs, in the score frames and the item metadata."},
        {"users", "", "S", "The users, each once."},
        {"items", "", "S", "The items that can be recommended, each once."},
        {"number_of_users", "", "int", "The number of users."},
        {"item_metadata_dimensions", "", "S",
         "The names of the metadata dimensions that describe an item."},
        {"number_of_items", "", "int", "The number of items."},
        {"recommendation_scores", "", "T",
         "The recommendation scores of every scored user-item pair: the user, item and score "
         "columns."},
        {"recommendation_scores_for", "self, user: str", "T",
         "The recommendation scores of one user for all items."},
        {"engagement_scores", "", "T",
         "The observed engagement of users with items (ground truth): the user, item and "
         "engagement-score columns."},
        {"engagement_scores_for", "self, user: str", "T",
         "The engagement scores of one user for all items."},
        {"item_metadata", "", "T",
         "The metadata of every item: the item column and one column per dimension."},
        {"item_metadata_for", "self, item: str", "S", "The metadata of one item."},
    };
    ClassDef cls("AbstractRecommenderDataset");
    cls.bases("Generic[T, S]").keyword("metaclass", m.attr("ABCMeta")).doc(kClassDoc);
    add_abstract_members(cls, members);
    cls.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.abstract_recommender_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::abstract_recommender_dataset
