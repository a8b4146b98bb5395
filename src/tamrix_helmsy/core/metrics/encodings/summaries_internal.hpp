// Work the encoding metrics share while one caller runs several of them on the same sets: the
// per-dimension means, minima and maxima of each set. Only inside a `SharedSummaries` scope are
// they kept, and only for the very block of vectors they were read from (the same owner, start
// and shape), so a metric called on its own reads its sets afresh.
#pragma once

#include <memory>

namespace tamrix_helmsy::core::metrics::encodings::metrics {

// While alive (on this thread), the metrics reuse the summaries of blocks they read before.
// Made and dropped with the GIL held; scopes nest (the outermost one keeps the work).
class SharedSummaries {
public:
    SharedSummaries();
    ~SharedSummaries();
    SharedSummaries(const SharedSummaries &) = delete;
    SharedSummaries &operator=(const SharedSummaries &) = delete;

    struct Entries;

private:
    std::unique_ptr<Entries> entries_;
};

} // namespace tamrix_helmsy::core::metrics::encodings::metrics
