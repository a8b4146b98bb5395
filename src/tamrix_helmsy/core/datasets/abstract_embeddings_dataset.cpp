// tamrix_helmsy.core.datasets.abstract_embeddings_dataset: the engine-neutral contract of an
// item-embeddings dataset (items known by an identifier, each with one embedding vector). It
// holds no data; every member body is empty.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/abstract_members_internal.hpp"

namespace tamrix_helmsy::core::datasets::abstract_embeddings_dataset {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kBackendDoc = R"(Enumeration for different data processing backends.

    Attributes:
        PANDAS: Backend for Pandas-based datasets.
        SPARK: Backend for Spark-based datasets.
        POLARS: Backend for Polars-based datasets.
    )";

constexpr const char *kClassDoc = R"(Abstract base class for ebeddings datasets.

    This class defines the interface for datasets used in recommendation systems.
    Subclasses must implement all abstract properties and methods.

    Type Parameters:
        T: A two-dimensional data type (e.g., DataFrame).
    )";

const std::vector<AbstractMember> &members() {
    static const std::vector<AbstractMember> table = {
        {"backend", "", "EmbeddingsDatasetBackend", R"(Specifies the data processing backend.

        Returns:
            DataBackend: The backend type (e.g., PANDAS, SPARK, POLARS).
        )"},
        {"checksum", "", "str", R"(Provides checksums for individual parts of the dataset.

        Returns:
            A str representing the datasets checksum.
        )"},
        {"id", "", "str", R"(A unique identifier for the dataset.

        Returns:
            The dataset's unique ID.
        )"},
        {"name", "", "str", R"(The name of the dataset.

        Returns:
            The dataset's name.
        )"},
        {"item_identifier", "", "str", R"(Identifier for item entities (e.g., item or movie IDs).

        Returns:
            A string representing the item identifier.
        )"},
        {"items", "", "T", R"(Collection of items with embeddings.

        Returns:
            A collection (e.g., Series or List) of items.
        )"},
        {"number_of_items", "", "int", R"(The total number of items in the dataset.

        Returns:
            The number of items.
        )"},
        {"embedding_values", "", "T", R"(
        Retrieve all of the values for a specified embedding.

        Returns:
            A one-dimensional structure (e.g., Series) of embedding values.
        )"},
        {"embedding_values_for", "self, item_id: int", "V",
         R"(Retrieve the embeddings for a specified item.

        Args:
            item_id: The id of the item for which we want the embeddings.

        Returns:
            A two-dimensional data structure containing all of the embeddings for a
            specific item.
        )"},
    };
    return table;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Abstract dataset definitions for embeddings dataset class.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"Generic", "TypeVar"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");
    m.attr("V") = bridge::eval_in(m, "TypeVar('V')");

    ClassDef("EmbeddingsDatasetBackend")
        .bases("Enum")
        .doc(kBackendDoc)
        .attr("PANDAS", py::int_(0))
        .attr("SPARK", py::int_(1))
        .attr("POLARS", py::int_(2))
        .build(m);

    ClassDef cls("AbstractEmbeddingsDataset");
    cls.bases("Generic[T, V]").keyword("metaclass", m.attr("ABCMeta")).doc(kClassDoc);
    add_abstract_members(cls, members());
    cls.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.abstract_embeddings_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::abstract_embeddings_dataset
