// What the pandas and the Spark recommender datasets share: the check of a denormalized frame's
// columns and the checksum texts made from the two frame hashes (the user-item frame's in
// hexadecimal, the metadata's in decimal, the overall one their exact sum in hexadecimal on the
// host's integers, so a sum of two 64-bit hashes never wraps).
#pragma once

#include <string>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::datasets::recommender {

namespace py = pybind11;

// ValueError naming the required columns that `columns` lacks.
inline void require_denormalized(py::object columns, py::object user_col, py::object item_col,
                                 py::object recommendation, py::object engagement) {
    py::object set = bridge::builtin("set");
    py::object missing =
        set(py::make_tuple(user_col, item_col, recommendation, engagement)) - set(columns);
    if (py::len(missing) > 0) {
        bridge::raise_value_error("Missing required columns in denormalized data: " +
                                  bridge::str(missing));
    }
}

inline py::str hex(py::object number) { return bridge::builtin("format")(number, "x"); }

// The overall checksum of the two hashes.
inline py::str overall(py::object scores_hash, py::object metadata_hash) {
    return hex(scores_hash + metadata_hash);
}

// {RECOMMENDATIONS: hexadecimal, METADATA: decimal}, in that order.
inline py::dict segment_checksums(py::object segments, py::object scores_hash,
                                  py::object metadata_hash) {
    py::dict result;
    result[segments.attr("RECOMMENDATIONS")] = hex(scores_hash);
    result[segments.attr("METADATA")] = py::str(metadata_hash);
    return result;
}

// "dataset_" and the first 8 characters of the overall checksum.
inline py::str dataset_id(py::object overall_checksum) {
    return py::str("dataset_" + bridge::str(overall_checksum).substr(0, 8));
}

} // namespace tamrix_helmsy::core::datasets::recommender
