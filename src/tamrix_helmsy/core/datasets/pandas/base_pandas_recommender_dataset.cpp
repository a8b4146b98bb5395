// tamrix_helmsy.core.datasets.pandas.base_pandas_recommender_dataset: the pandas recommender
// dataset, a thin view over the caller's score frame and item-metadata frame. Nothing is copied
// or cached: every property reads the frames as they are at that moment.
//
// A dataset may be made without item metadata (`create_from_denormalized` with None): its
// metadata then hashes as a frame without rows (0) and has no dimensions.
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/recommender_checksums_internal.hpp"

namespace tamrix_helmsy::core::datasets::pandas::base_pandas_recommender_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::object hash_frame(py::dict g, py::object frame) {
    if (frame.is_none()) {
        return py::int_(0);
    }
    return g["hash_pandas_df"](frame);
}

py::object hashes(py::dict g, py::object self) {
    return py::make_tuple(hash_frame(g, self.attr("_user_item_engagement_scores")),
                          hash_frame(g, self.attr("_item_metadata")));
}

namespace shared = core::datasets::recommender;

// Rows of `frame` whose `column` equals `value`; a missing comparison result selects nothing.
py::object rows_equal(py::object frame, py::object column, py::object value) {
    py::object mask = frame[column].attr("__eq__")(value);
    if (!bridge::str(mask.attr("dtype")).starts_with("bool")) {
        mask = mask.attr("fillna")(false).attr("astype")("bool");
    }
    return frame.attr("loc")[mask];
}

py::object score_columns(py::object self, const char *score) {
    py::list columns;
    columns.append(self.attr("_user_col"));
    columns.append(self.attr("_item_col"));
    columns.append(self.attr(score));
    return columns;
}

py::object scores(py::object self, const char *score) {
    return self.attr("_user_item_engagement_scores")[score_columns(self, score)];
}

py::object scores_for(py::object self, py::object user, const char *score) {
    py::object frame = self.attr("_user_item_engagement_scores");
    return rows_equal(frame, self.attr("_user_col"), user)[score_columns(self, score)];
}

py::object distinct(py::object self, const char *column) {
    py::object frame = self.attr("_user_item_engagement_scores");
    return bridge::pandas().attr("Series")(frame[self.attr(column)].attr("unique")());
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pandas recommender dataset";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "pandas", {"DataFrame", "Series"});
    bridge::import_names(
        m, "tamrix_helmsy.core.datasets.abstract_recommender_dataset",
        {"AbstractRecommenderDataset", "RecommenderDataSegment", "RecommenderDatasetBackend"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"hash_pandas_df"});
    py::dict g = m.attr("__dict__");

    ClassDef("PandasRecommenderDataset")
        .bases("AbstractRecommenderDataset[DataFrame, Series]")
        .doc("A recommender dataset over pandas frames: a score frame with one row per user-item "
             "pair (recommendation and engagement scores) and an item-metadata frame with one row "
             "per item.")
        .method(Function("__init__", "self, user_item_engagement_scores: DataFrame, "
                                     "item_metadata: DataFrame, user_col: str = 'user_id', "
                                     "item_col: str = 'item_id', "
                                     "recommendation_score_col: str = 'recommendation_score', "
                                     "engagement_score_col: str = 'engagement_score'")
                    .impl([](py::object self, py::object scores, py::object metadata,
                             py::object user_col, py::object item_col, py::object recommendation,
                             py::object engagement) {
                        self.attr("_user_item_engagement_scores") = scores;
                        self.attr("_item_metadata") = metadata;
                        self.attr("_user_col") = user_col;
                        self.attr("_item_col") = item_col;
                        self.attr("_recommendation_score_col") = recommendation;
                        self.attr("_engagement_score_col") = engagement;
                    }))
        .classmethod(
            Function("create_from_denormalized",
                     "cls, denormalized_data: DataFrame, item_metadata: DataFrame, "
                     "user_col: str = 'user_id', item_col: str = 'item_id', "
                     "recommendation_score_col: str = 'recommendation_score', "
                     "engagement_score_col: str = 'engagement_score'")
                .returns("PandasRecommenderDataset")
                .doc("Make a dataset from one frame that carries the user, item, recommendation-"
                     "score and engagement-score columns together (used whole, not copied); "
                     "`item_metadata` may be None. Raises ValueError naming the missing columns.")
                .impl([](py::object cls, py::object data, py::object metadata, py::object user_col,
                         py::object item_col, py::object recommendation, py::object engagement) {
                    shared::require_denormalized(data.attr("columns"), user_col, item_col,
                                                 recommendation, engagement);
                    if (!metadata.is_none() &&
                        !bridge::truthy(metadata.attr("columns").attr("__contains__")(item_col))) {
                        bridge::raise_value_error("Item metadata does not contain column '" +
                                                  bridge::str(item_col) + "'");
                    }
                    return cls("user_item_engagement_scores"_a = data, "item_metadata"_a = metadata,
                               "user_col"_a = user_col, "item_col"_a = item_col,
                               "recommendation_score_col"_a = recommendation,
                               "engagement_score_col"_a = engagement);
                }))
        .property(Function("backend", "self")
                      .returns("RecommenderDatasetBackend")
                      .impl([g](py::object) -> py::object {
                          return g["RecommenderDatasetBackend"].attr("PANDAS");
                      }))
        .property(Function("overall_checksum", "self").returns("str").impl([g](py::object self) {
            auto pair = bridge::unpack(hashes(g, self), 2);
            return shared::overall(pair[0], pair[1]);
        }))
        .property(Function("checksum", "self")
                      .returns("dict[RecommenderDataSegment, str]")
                      .impl([g](py::object self) {
                          auto pair = bridge::unpack(hashes(g, self), 2);
                          return shared::segment_checksums(g["RecommenderDataSegment"], pair[0],
                                                           pair[1]);
                      }))
        .property(Function("id", "self").returns("str").impl([](py::object self) {
            return shared::dataset_id(self.attr("overall_checksum"));
        }))
        .property(Function("name", "self").returns("str").impl([](py::object) {
            return py::str("PandasRecommenderDataset");
        }))
        .property(Function("user_identifier", "self")
                      .returns("str")
                      .impl([](py::object self) -> py::object { return self.attr("_user_col"); }))
        .property(Function("item_identifier", "self")
                      .returns("str")
                      .impl([](py::object self) -> py::object { return self.attr("_item_col"); }))
        .property(Function("users", "self").returns("Series").impl([](py::object self) {
            return distinct(self, "_user_col");
        }))
        .property(Function("items", "self").returns("Series").impl([](py::object self) {
            return distinct(self, "_item_col");
        }))
        .property(Function("number_of_users", "self").returns("int").impl([](py::object self) {
            return py::int_(py::len(self.attr("users")));
        }))
        .property(Function("number_of_items", "self").returns("int").impl([](py::object self) {
            return py::int_(py::len(self.attr("items")));
        }))
        .property(
            Function("recommendation_scores", "self")
                .returns("DataFrame")
                .impl([](py::object self) { return scores(self, "_recommendation_score_col"); }))
        .method(Function("recommendation_scores_for", "self, user: str")
                    .returns("DataFrame")
                    .impl([](py::object self, py::object user) {
                        return scores_for(self, user, "_recommendation_score_col");
                    }))
        .property(
            Function("engagement_scores", "self").returns("DataFrame").impl([](py::object self) {
                return scores(self, "_engagement_score_col");
            }))
        .method(Function("engagement_scores_for", "self, user: str")
                    .returns("DataFrame")
                    .impl([](py::object self, py::object user) {
                        return scores_for(self, user, "_engagement_score_col");
                    }))
        .property(
            Function("item_metadata", "self")
                .returns("DataFrame")
                .impl([](py::object self) -> py::object { return self.attr("_item_metadata"); }))
        .method(Function("item_metadata_for", "self, item: str")
                    .returns("Series")
                    .impl([](py::object self, py::object item) -> py::object {
                        try {
                            py::object metadata = self.attr("_item_metadata");
                            py::object item_col = self.attr("_item_col");
                            py::object rows = rows_equal(metadata, item_col, item);
                            rows = rows.attr("drop")("columns"_a = item_col);
                            return rows.attr("iloc")[py::int_(0)];
                        } catch (py::error_already_set &error) {
                            if (!error.matches(PyExc_Exception)) {
                                throw;
                            }
                            bridge::raise_from(PyExc_ValueError,
                                               "Unable to find item " + bridge::str(item),
                                               error.value());
                        }
                    }))
        .property(Function("item_metadata_dimensions", "self")
                      .returns("Series")
                      .impl([](py::object self) {
                          py::object metadata = self.attr("_item_metadata");
                          py::object series = bridge::pandas().attr("Series");
                          if (metadata.is_none()) {
                              return series(py::list(), "dtype"_a = "object");
                          }
                          py::list names = bridge::builtin("list")(metadata.attr("columns"));
                          names.attr("remove")(self.attr("_item_col"));
                          return series(names);
                      }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.pandas.base_pandas_recommender_dataset",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::pandas::base_pandas_recommender_dataset
