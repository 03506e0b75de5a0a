// Rows held across calls. Seam-free conversion and the bi-level methods that
// look past a row (the dynamic threshold, the automatic level)
// make an output row from rows around it, so a row can wait for rows of
// the next block: each keeps the few rows its next output rows still need,
// says how many rows a block lets it finish, and releases the rest at the
// page end. The per-block path is the case of a stage that holds none.
#pragma once

#include <cstdint>

namespace scanband {

class RowContext {
public:
    virtual ~RowContext() = default;
    // Forgets the page and lets its rows go.
    virtual void Reset() = 0;
    // True once the page's first rows came.
    virtual bool Started() const = 0;
    // Rows received and not yet finished, waiting for their neighbours.
    virtual int64_t Held() const = 0;
    // Output rows that `rows` more rows finish now; `end`: the page ends
    // with them. RowsFor(0, true) is what the page end releases.
    virtual int32_t RowsFor(int64_t rows, bool end) const = 0;
};

}  // namespace scanband
