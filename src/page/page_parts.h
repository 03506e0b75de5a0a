// Work of the page layer shared among a pool's threads in parts that the
// threads take as they come free.
#pragma once

#include <algorithm>
#include <cstdint>

#include "handler/workers.h"

namespace scanband {
namespace page {

// The parts a piece of work over `rows` rows (or other items) is cut
// into: one without threads, otherwise a few for each thread, so that a
// thread the system holds up, or a part dearer than the others (rows of
// text beside rows of paper), leaves only a small part to the others; but
// none smaller than `least` rows.
inline int32_t RowParts(const WorkerPool* pool, int64_t rows, int64_t least) {
    if (pool == nullptr || pool->Threads() <= 1 || rows <= 0) return 1;
    const int64_t most = std::min<int64_t>(64, 4 * static_cast<int64_t>(pool->Threads()));
    const int64_t fit = rows / std::max<int64_t>(1, least);
    return static_cast<int32_t>(std::max<int64_t>(1, std::min(most, fit)));
}

// body(part, begin, end) over [0, rows) in `parts` contiguous ranges, part
// p from rows * p / parts on; the threads take the parts as they come free.
template <class Body>
void ForRowParts(WorkerPool* pool, int64_t rows, int32_t parts, const Body& body) {
    if (pool == nullptr) {
        if (rows > 0) body(int32_t{0}, int64_t{0}, rows);
        return;
    }
    pool->ForPartsOf(rows, parts, body);
}

// The same, with aside() as one more part beside them, the first one
// taken (by the caller's thread): work of its own that the threads do not
// share, done while they take the rest. Without threads aside() runs
// first. `parts` at most 63.
template <class Aside, class Body>
void ForRowPartsBeside(WorkerPool* pool, int64_t rows, int32_t parts, const Aside& aside, const Body& body) {
    if (parts <= 1 || pool == nullptr) {
        aside();
        if (rows > 0) body(int32_t{0}, int64_t{0}, rows);
        return;
    }
    struct Job {
        const Aside* aside;
        const Body* body;
        int64_t rows;
        int32_t parts;
    } job{&aside, &body, rows, parts};
    pool->Run(parts + 1, [](void* context, int32_t part) {
        const Job& j = *static_cast<const Job*>(context);
        if (part == 0) {
            (*j.aside)();
            return;
        }
        const int32_t p = part - 1;
        (*j.body)(p, j.rows * p / j.parts, j.rows * (p + 1) / j.parts);
    }, &job);
}

}  // namespace page
}  // namespace scanband
