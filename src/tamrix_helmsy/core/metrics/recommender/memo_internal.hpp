// Work the recommender metrics share while one caller runs several of them on the same frames:
// the sorted join of predictions with labels (the ranking metrics) and the sorted predictions
// (the list diversity metrics). Only inside a `SharedWork` scope are results kept, and only for
// the very frame objects given, so a metric called on its own computes everything afresh.
#pragma once

#include <vector>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::metrics::recommender::metrics {

namespace py = pybind11;

struct SharedEntry {
    const char *kind;
    py::object pred, label, user_col, item_col, value;
};

// While alive (on this thread), the metrics reuse the sorted frames they made for the same
// inputs. Made and dropped with the GIL held; scopes nest (the outermost one keeps the work).
class SharedWork {
public:
    SharedWork();
    ~SharedWork();
    SharedWork(const SharedWork &) = delete;
    SharedWork &operator=(const SharedWork &) = delete;

private:
    std::vector<SharedEntry> entries_;
    bool owner_ = false;
};

} // namespace tamrix_helmsy::core::metrics::recommender::metrics
