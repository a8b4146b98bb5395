// The Hellinger test of the exploratory bias pipeline over samples coded as classes (defined in
// eda_pipeline.cpp), for the segmentation tree that tests many parts of one target.
//
// A sample is a list of class codes 0..classes-1 over one numbering shared by the two samples
// compared. The classes are summed in the order in which they first appear in the first sample,
// then in the second, whatever the road, so equal counts always give the same distance to the
// last bit. The null distribution draws from NumPy's global generator exactly as the plain test
// does: one shuffle of a mask over the longer sample's length per draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::pipelines::hellinger {

namespace py = pybind11;

inline constexpr std::size_t kDraws = 1000;

// calculate_hellinger_distance of two coded samples; ZeroDivisionError when exactly one of them
// is empty, 0.0 when both are.
double distance(std::span<const std::int32_t> first, std::span<const std::int32_t> second,
                std::int32_t classes);

// calculate_subset_distance_dist with calculate_hellinger_distance as the statistic: the
// distance between the first sample and `draws` random subsets of it of the shorter sample's
// size.
std::vector<double> null_distances(std::span<const std::int32_t> first, std::size_t second_size,
                                   std::int32_t classes, std::size_t draws);

// hellinger_distance: (distance, p-value) as NumPy doubles.
py::tuple test(std::span<const std::int32_t> first, std::span<const std::int32_t> second,
               std::int32_t classes);

// The shuffles that hellinger_distance makes for samples of these sizes, without computing their
// distances: for a comparison whose p-value nobody reads, the generator still moves on as the
// test would move it.
void advance(std::size_t first_size, std::size_t second_size, std::size_t draws = kDraws);

// Whether `metric` is the library's own hellinger_distance (only when its module is loaded).
bool is_hellinger_distance(py::handle metric);

// Class codes of `values` (anything pandas can factorize), missing values one class of their
// own, and the number of classes.
std::pair<std::vector<std::int32_t>, std::int32_t> codes_of(py::handle values);

} // namespace tamrix_helmsy::core::pipelines::hellinger
