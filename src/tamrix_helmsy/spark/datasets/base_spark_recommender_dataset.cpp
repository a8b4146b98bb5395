// tamrix_helmsy.spark.datasets.base_spark_recommender_dataset: the recommender dataset over Spark
// frames, a view over the caller's user-item frame (scores and engagement together) and item
// metadata frame. Nothing is copied, cached or persisted: frame-valued members build lazy frames,
// and the counts and checksums run their Spark jobs at every read.
//
// The checksums rest on the frame hash of each frame; the overall checksum is their exact sum
// (a Python integer, up to 65 bits) in hexadecimal, not a combination of the segment texts.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/recommender_checksums_internal.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets::base_spark_recommender_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kScores = "_user_item_engagement_scores";
constexpr const char *kMetadata = "_item_metadata";
namespace shared = core::datasets::recommender;

py::tuple hashes(py::dict g, py::object self) {
    return py::make_tuple(g["hash_df"](self.attr(kScores)), g["hash_df"](self.attr(kMetadata)));
}

py::str overall(py::dict g, py::object self) {
    auto pair = bridge::unpack(hashes(g, self), 2);
    return shared::overall(pair[0], pair[1]);
}

// The user, item and `score` columns of `frame`, named through the dataset's properties.
py::object scores_of(py::object self, py::object frame, const char *score) {
    return frame.attr("select")(frames::column(self.attr("user_identifier")),
                                frames::column(self.attr("item_identifier")),
                                frames::column(self.attr(score)));
}

// Rows of `frame` whose `column` equals `value`, the value compared as a literal.
py::object rows_equal(py::object frame, py::object column, py::object value) {
    py::object literal = frames::functions().attr("lit")(value);
    return frame.attr("filter")(frames::column(column).attr("__eq__")(literal));
}

// `make()`, with any failure reported as ValueError `message` caused by it.
template <class Make> py::object or_unable(const std::string &message, Make make) {
    try {
        return make();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        bridge::raise_from(PyExc_ValueError, message, error.value());
    }
}

py::object scores_for(py::object self, py::object user, const char *score) {
    return or_unable("Unable to find user " + bridge::str(user), [&] {
        py::object rows = rows_equal(self.attr(kScores), self.attr("_user_col"), user);
        return scores_of(self, rows, score);
    });
}

py::object distinct(py::object self, const char *column) {
    return self.attr(kScores).attr("select")(frames::column(self.attr(column))).attr("distinct")();
}

Function getter(const char *name, const char *returns, const char *doc,
                py::object (*body)(py::object),
                std::source_location where = std::source_location::current()) {
    return Function(name, "self", where).returns(returns).doc(doc).impl(body);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommender dataset over Spark frames.";
    bridge::postpone_annotations(m);
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql.dataframe", "DataFrame");
    bridge::import_names(
        m, "tamrix_helmsy.core.datasets.abstract_recommender_dataset",
        {"AbstractRecommenderDataset", "RecommenderDataSegment", "RecommenderDatasetBackend"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"hash_df"});
    py::dict g = m.attr("__dict__");

    const std::string arguments = "item_metadata: SparkDataFrame, user_col: str = 'user_id', "
                                  "item_col: str = 'item_id', "
                                  "recommendation_score_col: str = 'recommendation_score', "
                                  "engagement_score_col: str = 'engagement_score'";
    ClassDef("SparkRecommenderDataset")
        .bases("AbstractRecommenderDataset[SparkDataFrame, SparkDataFrame]")
        .doc("A recommender dataset over Spark frames: a user-item frame with the recommendation "
             "score and the engagement score of each row, and an item-metadata frame with one "
             "row per item. Members read the frames afresh at every call; nothing is cached.")
        .method(
            Function("__init__", "self, user_item_engagement_scores: SparkDataFrame, " + arguments)
                .impl([](py::object self, py::object scores, py::object metadata,
                         py::object user_col, py::object item_col, py::object recommendation,
                         py::object engagement) {
                    self.attr(kScores) = scores;
                    self.attr(kMetadata) = metadata;
                    self.attr("_user_col") = user_col;
                    self.attr("_item_col") = item_col;
                    self.attr("_recommendation_score_col") = recommendation;
                    self.attr("_engagement_score_col") = engagement;
                }))
        .classmethod(
            Function("create_from_denormalized",
                     "cls, denormalized_data: SparkDataFrame, " + arguments)
                .returns("SparkRecommenderDataset")
                .doc("Make a dataset from one Spark frame that carries the user, item, "
                     "recommendation-score and engagement-score columns together (used whole, "
                     "not copied). Raises ValueError naming the missing columns.")
                .impl([](py::object cls, py::object data, py::object metadata, py::object user_col,
                         py::object item_col, py::object recommendation, py::object engagement) {
                    shared::require_denormalized(data.attr("columns"), user_col, item_col,
                                                 recommendation, engagement);
                    return cls("user_item_engagement_scores"_a = data, "item_metadata"_a = metadata,
                               "user_col"_a = user_col, "item_col"_a = item_col,
                               "recommendation_score_col"_a = recommendation,
                               "engagement_score_col"_a = engagement);
                }))
        .property(Function("backend", "self")
                      .returns("RecommenderDatasetBackend")
                      .doc("RecommenderDatasetBackend.SPARK.")
                      .impl([g](py::object) -> py::object {
                          return g["RecommenderDatasetBackend"].attr("SPARK");
                      }))
        .property(Function("overall_checksum", "self")
                      .returns("str")
                      .doc("The exact sum of the two frames' hashes in hexadecimal.")
                      .impl([g](py::object self) { return overall(g, self); }))
        .property(Function("checksum", "self")
                      .returns("dict[RecommenderDataSegment, str]")
                      .doc("RECOMMENDATIONS: the user-item frame's hash in hexadecimal; METADATA: "
                           "the metadata frame's hash in decimal.")
                      .impl([g](py::object self) {
                          auto pair = bridge::unpack(hashes(g, self), 2);
                          return shared::segment_checksums(g["RecommenderDataSegment"], pair[0],
                                                           pair[1]);
                      }))
        .property(Function("id", "self")
                      .returns("str")
                      .doc("\"dataset_\" followed by the first 8 characters of the overall "
                           "checksum.")
                      .impl([g](py::object self) { return shared::dataset_id(overall(g, self)); }))
        .property(
            getter("name", "str", "\"SparkRecommenderDataset\".",
                   [](py::object) -> py::object { return py::str("SparkRecommenderDataset"); }))
        .property(getter("user_identifier", "str", "The name of the user column.",
                         [](py::object self) -> py::object { return self.attr("_user_col"); }))
        .property(getter("item_identifier", "str", "The name of the item column.",
                         [](py::object self) -> py::object { return self.attr("_item_col"); }))
        .property(getter("users", "SparkDataFrame",
                         "The distinct users of the user-item frame (a null user is one row).",
                         [](py::object self) { return distinct(self, "_user_col"); }))
        .property(getter("items", "SparkDataFrame",
                         "The distinct items of the user-item frame (not of the metadata).",
                         [](py::object self) { return distinct(self, "_item_col"); }))
        .property(getter("number_of_users", "int", "The number of distinct users (one Spark job).",
                         [](py::object self) { return self.attr("users").attr("count")(); }))
        .property(getter(
            "item_metadata_dimensions", "SparkDataFrame",
            "One row per metadata column after the first, in the column "
            "\"item_metadata_dimensions\".",
            [](py::object self) {
                py::object metadata = self.attr(kMetadata);
                py::list rows;
                py::list names = bridge::builtin("list")(metadata.attr("columns"));
                for (py::ssize_t i = 1; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
                    rows.append(py::make_tuple(names[py::int_(i)]));
                }
                py::object field = bridge::import_attr("pyspark.sql.types", "StructField")(
                    "item_metadata_dimensions",
                    bridge::import_attr("pyspark.sql.types", "StringType")(), false);
                py::list fields;
                fields.append(field);
                py::object schema = bridge::import_attr("pyspark.sql.types", "StructType")(fields);
                return metadata.attr("sparkSession").attr("createDataFrame")(rows, schema);
            }))
        .property(getter("number_of_items", "int", "The number of distinct items (one Spark job).",
                         [](py::object self) { return self.attr("items").attr("count")(); }))
        .property(getter("recommendation_scores", "SparkDataFrame",
                         "The user, item and recommendation-score columns, all rows.",
                         [](py::object self) {
                             return scores_of(self, self.attr(kScores),
                                              "_recommendation_score_col");
                         }))
        .method(Function("recommendation_scores_for", "self, user: str")
                    .returns("SparkDataFrame")
                    .doc("The recommendation scores of one user (an empty frame when the user "
                         "has no rows).")
                    .impl([](py::object self, py::object user) {
                        return scores_for(self, user, "_recommendation_score_col");
                    }))
        .property(getter("engagement_scores", "SparkDataFrame",
                         "The user, item and engagement-score columns, all rows.",
                         [](py::object self) {
                             return scores_of(self, self.attr(kScores), "_engagement_score_col");
                         }))
        .method(Function("engagement_scores_for", "self, user: str")
                    .returns("SparkDataFrame")
                    .doc("The engagement scores of one user (an empty frame when the user has "
                         "no rows).")
                    .impl([](py::object self, py::object user) {
                        return scores_for(self, user, "_engagement_score_col");
                    }))
        .property(getter("item_metadata", "SparkDataFrame", "The item-metadata frame itself.",
                         [](py::object self) -> py::object { return self.attr(kMetadata); }))
        .method(Function("item_metadata_for", "self, item: str")
                    .returns("SparkDataFrame")
                    .doc("The metadata rows of one item, all columns (an empty frame when the "
                         "item has none).")
                    .impl([](py::object self, py::object item) {
                        return or_unable("Unable to find item " + bridge::str(item), [&] {
                            return rows_equal(self.attr(kMetadata), self.attr("_item_col"), item);
                        });
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.spark.datasets.base_spark_recommender_dataset", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::spark::datasets::base_spark_recommender_dataset
