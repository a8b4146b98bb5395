// The parts of tamrix_helmsy.core.algorithms.abstract_decision_tree, one file each: the class
// table and the tree's growth (abstract_decision_tree.cpp), the condition texts of segments
// (decision_tree_conditions.cpp), the typed columns of the tables (decision_tree_columns.cpp) and
// the split search (decision_tree_split_search.cpp).
// What one part uses of another is declared here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "kernels/tree_split.hpp"

namespace tamrix_helmsy::core::algorithms::abstract_decision_tree {

namespace py = pybind11;
namespace ts = kernels::tree_split;

// Module state and hooks ------------------------------------------------------------------------

// Module state shared by the methods: the library's own hooks, to recognise untouched ones.
struct State {
    py::dict g;
    py::object own_x_feature, own_y_feature;
    py::object own_score_categorical, own_score_continuous, own_better;
    py::object eq, ne, le, gt;
};
using StatePtr = std::shared_ptr<State>;

// Whether `self` reaches `name` as the library's own `own` (neither its class nor the instance
// replaced it).
bool is_own(py::handle self, const char *name, const py::object &own);

// `a, b, c = value`, with the host's errors.
std::vector<py::object> unpack3(py::handle value);

// Condition texts -------------------------------------------------------------------------------

// `text` with a backslash before every backslash and every `quote`.
std::string escape(const std::string &text, char quote);

// The last clause of a condition (cut only at joiners outside quoted stretches), stripped.
std::string last_condition(const std::string &rule);

// The readable value of a split value: decoded by the feature's encoder of `self.config`
// ("encoders") and double-quoted, bare for a feature of `self.num_dtypes`, else double-quoted.
py::object real_name(py::object self, py::object feature, py::object value);

// One clause per feature of the condition `name`, features in sorted order (see
// segment_names_internal.hpp).
std::string simplify_names(const std::string &name, py::handle categorical, py::handle continuous,
                           py::handle cat_sets);

// Typed columns and tables ---------------------------------------------------------------------

enum class ColumnType { Float, Int, Codes };

struct TypedColumn {
    ColumnType type = ColumnType::Float;
    py::object owner; // keeps the data alive: the table itself or a converted copy
    const char *data = nullptr;
    std::ptrdiff_t stride = 1; // elements
    std::size_t size = 0;
    py::object categories; // Codes: the category objects, ascending
    py::object code_of;    // Codes: category -> code

    template <class T> ts::Column<T> column() const {
        return ts::Column<T>{reinterpret_cast<const T *>(data), stride, size};
    }

    // Float and Int columns of a large table: their dense ranks, made by the first search that
    // reads the column (on whichever worker thread counts it) and kept with the column. Null
    // when the column has too many distinct values.
    template <class T> const ts::RankedColumn<T> *ranked(ts::SortScratch &scratch) const {
        std::call_once(ranks_made, [&] {
            if (size < kRankedRows) {
                return;
            }
            if (auto made = ts::rank_column(column<T>(), scratch)) {
                ranks = std::make_shared<ts::RankedColumn<T>>(std::move(*made));
            }
        });
        return static_cast<const ts::RankedColumn<T> *>(ranks.get());
    }
    // Codes columns: one above the largest code, worked out once.
    std::size_t code_limit() const {
        std::call_once(limit_made, [&] { limit = ts::code_limit(column<std::int32_t>()); });
        return limit;
    }
    mutable std::once_flag limit_made;
    mutable std::size_t limit = 0;
    // Smaller tables are searched directly: their ranks would cost more than they save.
    static constexpr std::size_t kRankedRows = 8192;
    mutable std::once_flag ranks_made;
    mutable std::shared_ptr<const void> ranks;
};

using ColumnPtr = std::shared_ptr<const TypedColumn>;

struct ObjectColumn {
    PyObject *const *data;
    std::ptrdiff_t stride;
    std::size_t size;
    PyObject *operator[](std::size_t i) const {
        return data[static_cast<std::ptrdiff_t>(i) * stride];
    }
};

// A new one-dimensional NumPy array of `n` items of `dtype` and its writable data.
std::pair<py::object, char *> new_array(const char *dtype, std::size_t n);

// Category codes of a generic column. Without `reference` the categories are the column's own
// distinct present values, sorted as the interpreter sorts them; with it, codes follow the
// reference's categories and values it does not know get a code that matches nothing.
ColumnPtr objects_as_codes(const ObjectColumn &values, const TypedColumn *reference);

py::object instance_dict(py::handle tree);

std::string table_key(const char *table, const char *what);

// The frame of a table that nobody asked for as a whole yet, or nothing.
py::object unbuilt_frame(py::handle tree, const char *table);

std::size_t table_rows(py::handle tree, const char *table);

// Column `index` of a table, as the table holds it.
py::object table_column(py::handle tree, const char *table, std::size_t index);

// The cells of column `index` at `positions` (an index array), as the table holds them.
py::object table_cells(py::handle tree, const char *table, py::handle positions, std::size_t index);

// Column `index` of `table` (a two-dimensional NumPy array) as the split search reads it for a
// categorical or a continuous feature; nothing when this table or column takes the
// interpreter's road. Kept per tree, since the tables never change after construction.
ColumnPtr typed_column(py::handle tree, const char *table_name, std::size_t index, bool categorical,
                       const TypedColumn *reference);

// Ascending row positions of a node's rows of one table: from its boolean mask when that is a
// plain array over the whole table, else from the positions the node keeps.
std::vector<std::int64_t> node_rows(py::handle node, const char *mask_name,
                                    const char *positions_name, std::size_t table_rows);

// The split search ----------------------------------------------------------------------------

// The best split of `node` over the tree's features, as the tree's `find_best_split` gives it.
py::object find_best_split(const StatePtr &st, py::object self, py::object node);

// Values -------------------------------------------------------------------------------------

// A missing value as pandas sees one: None, NaN (of any floating type), NA and NaT; nothing
// when the value cannot tell.
std::optional<bool> missing_object(PyObject *value);

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree
