#include "handler/stages/resample_strips.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "handler/row_bytes.h"
#include "ops/plane_rows_kernel.h"

namespace scanband {

int64_t StripSlot(const WorkerPool& workers, int32_t width, int32_t rows, int32_t newWidth, int32_t newRows,
                  float stepY, int32_t* parts) {
    *parts = workers.Parts(newRows, WorkerPool::RowGrain(newWidth));
    int64_t slot = 0;
    for (int32_t p = 0; p < *parts && *parts > 1; ++p) {
        const int64_t begin = int64_t{newRows} * p / *parts;
        const int64_t end = int64_t{newRows} * (p + 1) / *parts;
        int32_t first = 0;
        int32_t windowRows = 0;
        resample::WindowFor(rows, static_cast<int32_t>(begin), static_cast<int32_t>(end - begin), stepY, &first,
                            &windowRows);
        slot = std::max<int64_t>(slot, (windowRows + 4) * (static_cast<int64_t>(width) + 4));
    }
    return slot;
}

int32_t StripRowsInCache(int32_t width, int32_t rows, int32_t newRows, float stepY, int64_t planeBytes,
                         int planes) {
    // Half of a second-level cache of today's cores; 256 KiB to 1 MiB
    // measured the same.
    constexpr int64_t kCacheBytes = 512 * 1024;
    const int64_t rowBytes = static_cast<int64_t>(width) + 4;
    if (newRows <= 1 || !(stepY > 0)) return 0;
    // Windows of at least 16 rows: each strip costs a call per plane and
    // moves up the rows its window shares with the one before.
    const int64_t windowRows = std::max<int64_t>(16, kCacheBytes / (planes * rowBytes));
    const double fit = std::floor(static_cast<double>(windowRows - 6) / stepY);
    int64_t strip = fit < 1 ? 1 : fit < newRows ? static_cast<int64_t>(fit) : newRows;
    for (; strip >= 1; strip /= 2) {
        int64_t largest = 0;
        for (int64_t begin = 0; begin < newRows; begin += strip) {
            int32_t first = 0;
            int32_t n = 0;
            resample::WindowFor(rows, static_cast<int32_t>(begin),
                                static_cast<int32_t>(std::min<int64_t>(strip, newRows - begin)), stepY, &first, &n);
            largest = std::max<int64_t>(largest, (n + 4) * rowBytes);
        }
        if (largest <= planeBytes) return static_cast<int32_t>(strip);
    }
    return 0;
}

PlaneConversion PlanPlaneConversion(int32_t widthBytes, int32_t rows, int32_t heldWidth, int32_t keptWidth,
                                    double factorX, double factorY, const uint8_t* source,
                                    const uint8_t* destination, bool callerMakes) {
    PlaneConversion p;
    bool fits = true;
    p.newWidthBytes = Count(std::floor(widthBytes * factorX), &fits);
    p.newRows = Count(std::floor(rows * factorY), &fits);
    p.finalSize = fits ? AllocatableSize(static_cast<int64_t>(p.newWidthBytes) * p.newRows) : -1;
    p.rows = rows;
    p.width = heldWidth > 0 && heldWidth < widthBytes ? heldWidth : widthBytes;
    p.newWidth = keptWidth > 0 && keptWidth < p.newWidthBytes ? keptWidth : p.newWidthBytes;
    p.outSize = p.newWidth == p.newWidthBytes ? p.finalSize
                                              : AllocatableSize(static_cast<int64_t>(p.newWidth) * p.newRows);
    p.borderedSize = (static_cast<int64_t>(p.width) + 4) * (static_cast<int64_t>(rows) + 4);
    // Columns step by one over the horizontal factor, rows by one over the
    // vertical one; for the equal factors of every real page the two steps
    // are the same.
    p.stepX = 1.0f / static_cast<float>(factorX);
    p.stepY = 1.0f / static_cast<float>(factorY);
    const uintptr_t in = reinterpret_cast<uintptr_t>(source);
    const uintptr_t out = reinterpret_cast<uintptr_t>(destination);
    p.apart = out >= in + static_cast<uint64_t>(rows) * static_cast<uint64_t>(p.width) ||
              in >= out + static_cast<uint64_t>(p.outSize);
    p.callerMakes = callerMakes;
    return p;
}

PlaneWay ChoosePlaneWay(bool callerMakes, bool callerTakesParts, bool windows, int32_t stripRows) {
    if (callerMakes || (windows && callerTakesParts)) return PlaneWay::kLeftToCaller;
    if (stripRows > 0) return PlaneWay::kStripByStrip;
    return windows ? PlaneWay::kInParts : PlaneWay::kWhole;
}

void SchedulePlaneConversion(WorkerPool& workers, bool callerTakesParts, PlaneConversion* p, uint8_t** windows) {
    // Over threads the plane is made in parts, each from a window of its
    // own; a destination that is the source itself (or no scratch for the
    // windows) takes the whole plane bordered in buffer 11 first. On one
    // thread, a plane apart from its destination is made in strips too,
    // each bordered in buffer 11 just before it is read.
    const int32_t rows = p->rows;
    const bool strips = p->apart && !p->callerMakes;
    p->slot = strips ? StripSlot(workers, p->width, rows, p->newWidth, p->newRows, p->stepY, &p->parts) : 0;
    *windows = p->slot > 0 ? workers.Scratch(p->slot * p->parts) : nullptr;
    p->stripRows = strips && *windows == nullptr && workers.Threads() <= 1
                       ? StripRowsInCache(p->width, rows, p->newRows, p->stepY, p->borderedSize, 1)
                       : 0;
    p->way = ChoosePlaneWay(p->callerMakes, callerTakesParts, *windows != nullptr, p->stripRows);
}

int32_t KeepSharedRows(WindowRows* last, int32_t first, int32_t windowRows, int64_t stride,
                       uint8_t* const windows[], int count) {
    int32_t kept = 0;
    if (first >= last->first && first - last->first < last->rows) {
        const int32_t from = first - last->first;
        kept = std::min(last->rows - from, windowRows + 4);
        for (int c = 0; c < count; ++c) {
            std::memmove(windows[c], windows[c] + from * stride, static_cast<size_t>(kept * stride));
        }
    }
    *last = WindowRows{first, windowRows + 4};
    return kept;
}

void PlaneStrips::Make(int32_t part, int64_t begin, int64_t end) const {
    int32_t first = 0;
    int32_t windowRows = 0;
    const int32_t firstRow = static_cast<int32_t>(begin);
    const int32_t count = static_cast<int32_t>(end - begin);
    uint8_t* const window = windows + part * slot;
    resample::WindowFor(rows, firstRow, count, stepY, &first, &windowRows);
    resample::BorderWindow(source, width, rows, first, windowRows, window);
    resample::ResampleWindow(window, width, rows, first, windowRows,
                             destination + static_cast<size_t>(begin) * static_cast<size_t>(newWidth), newWidth,
                             firstRow, count, stepX, stepY, isa, plan);
}

void ColourStrips::Make(uint8_t* const windows[3], int64_t begin, int64_t end, WindowRows* last) const {
    int32_t first = 0;
    int32_t windowRows = 0;
    resample::WindowFor(sourceRows, static_cast<int32_t>(begin), static_cast<int32_t>(end - begin), stepY, &first,
                        &windowRows);
    const int64_t stride = static_cast<int64_t>(width) + 4;
    const int32_t kept = last != nullptr ? KeepSharedRows(last, first, windowRows, stride, windows, 3) : 0;
    for (int32_t b = kept; b < windowRows + 4; ++b) {
        int32_t r = first + b - 2;
        r = r < 0 ? 0 : r > sourceRows - 1 ? sourceRows - 1 : r;
        // A row holds 3 * width bytes in either layout.
        const int64_t from = 3 * static_cast<int64_t>(r) * width;
        uint8_t* const row[3] = {windows[0] + b * stride + 2, windows[1] + b * stride + 2,
                                 windows[2] + b * stride + 2};
        if (planar) {
            for (int c = 0; c < 3; ++c) {
                const int64_t at = from + static_cast<int64_t>(c) * width;
                CopyRowPadded(at < bytes ? rows + at : rows, at < bytes ? bytes - at : 0, width, row[c]);
            }
        } else {
            SplitPixelsPadded(from < bytes ? rows + from : rows, from < bytes ? bytes - from : 0, width, row[0],
                              row[1], row[2], isa);
        }
        for (uint8_t* samples : row) {
            samples[-2] = samples[-1] = samples[0];
            samples[width] = samples[width + 1] = samples[width - 1];
        }
    }
    for (int c = 0; c < 3; ++c) {
        resample::ResampleWindow(windows[c], width, sourceRows, first, windowRows, out[c] + begin * keptWidth,
                                 keptWidth, static_cast<int32_t>(begin), static_cast<int32_t>(end - begin),
                                 planes[c].stepX, stepY, planes[c].isa, planes[c].plan);
    }
}

int64_t ColourStrips::RowsReady(const uint8_t* destination, int64_t rowOut, int64_t wanted, int64_t end,
                                int64_t newRows, int64_t joined) const {
    if (end >= newRows) return end;
    // The first source row the next strip reads, and so every later one.
    int32_t next = 0;
    int32_t nextRows = 0;
    resample::WindowFor(sourceRows, static_cast<int32_t>(end), 1, stepY, &next, &nextRows);
    const int64_t unread = std::min<int64_t>(bytes, 3 * static_cast<int64_t>(next > 2 ? next - 2 : 0) * width);
    const uintptr_t to = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t from = reinterpret_cast<uintptr_t>(rows);
    const uint64_t unreadFrom = from + static_cast<uint64_t>(unread);
    const uint64_t unreadTo = from + static_cast<uint64_t>(bytes);
    const uint64_t joinedTo = to + static_cast<uint64_t>(std::min<int64_t>(end * rowOut, wanted));
    if (unreadFrom >= unreadTo || joinedTo <= unreadFrom || to >= unreadTo) return end;
    // Only rows wholly before the unread bytes.
    const int64_t before = unreadFrom > to ? static_cast<int64_t>((unreadFrom - to) / rowOut) : 0;
    return std::max<int64_t>(joined, std::min<int64_t>(before, end));
}

}  // namespace scanband

namespace scanband {

ColourConversion PlanColourConversion(int32_t rows, int32_t rowBytes, int32_t heldSource, int32_t heldKept,
                                      int64_t dataBytes, int32_t deliverBytes, double factorX, double factorY,
                                      bool planar, bool blueFirst) {
    ColourConversion c;
    const bool narrow = heldKept > 0;
    c.sourceRows = rows;
    c.planeWidth = rowBytes / 3;
    bool fits = true;
    c.newWidth = Count(std::trunc(c.planeWidth * factorX), &fits);
    c.newRows = Count(std::trunc(rows * factorY), &fits);
    c.ceilRows = Count(std::ceil(rows * factorY), &fits);
    c.planeOutSamples = fits ? AllocatableSize(static_cast<int64_t>(c.newRows) * c.newWidth) : -1;
    // The planes hold the columns the block holds and make the columns
    // that are kept.
    c.sourceWidth = narrow ? heldSource : c.planeWidth;
    c.keptWidth = narrow ? heldKept : c.newWidth;
    c.outSamples = narrow ? AllocatableSize(static_cast<int64_t>(c.newRows) * c.keptWidth) : c.planeOutSamples;
    c.rowBytes = narrow ? 3 * c.sourceWidth : rowBytes;
    c.planeSamples = static_cast<int64_t>(rows) * c.sourceWidth;
    // A CIS row holds its three colours one after the other; the
    // colour-order stage interleaves them later, so the planes are taken as
    // they lie and given back in the same layout.
    c.planar = planar;
    c.blueGreenRed = blueFirst;
    c.bytes = dataBytes > 0 ? dataBytes : 0;
    c.wanted = deliverBytes > 0 ? deliverBytes : 0;
    c.stepY = 1.0f / static_cast<float>(factorY);
    // The strips take the planes' geometry as ResampleHeld works it out.
    if (c.outSamples >= 0) {
        bool same = true;
        const int32_t madeRows = Count(std::floor(rows * factorY), &same);
        const int32_t wholeWidth = Count(std::floor(c.planeWidth * factorX), &same);
        const int32_t heldWidth = c.sourceWidth > 0 && c.sourceWidth < c.planeWidth ? c.sourceWidth : c.planeWidth;
        const int32_t madeWidth = c.keptWidth > 0 && c.keptWidth < wholeWidth ? c.keptWidth : wholeWidth;
        c.stripsFit = same && madeRows == c.newRows && madeWidth == c.keptWidth && heldWidth == c.sourceWidth &&
                      c.newRows > 0 && c.keptWidth > 0;
    }
    return c;
}

void ScheduleColourConversion(WorkerPool& workers, ColourConversion* c) {
    // Spread over threads on a CCD page, each strip of output rows splits
    // the source rows it reads straight into bordered windows of its own,
    // one a plane (the planes are not split first), and its joined rows go
    // to scratch, then to the destination, which may be the source itself.
    // It takes ResampleHeld's geometry for the planes, which then leaves
    // every plane in strips.
    const int64_t joinedBytes = std::min<int64_t>(c->wanted, 3 * static_cast<int64_t>(c->outSamples));
    if (c->stripsFit && !c->planar && workers.Threads() > 1) {
        c->splitSlot = StripSlot(workers, c->sourceWidth, c->sourceRows, c->keptWidth, c->newRows, c->stepY,
                                 &c->splitParts);
        if (c->splitSlot > 0) c->splitScratch = workers.Scratch(3 * c->splitSlot * c->splitParts + joinedBytes);
    }
    // On one thread a block (a CIS page's too) is made the same way, one
    // strip after the other, so that its rows stay in the cache from the
    // split to the join however tall the block: the windows go to the input
    // planes' buffers (which are then not needed for the planes) and the
    // rows are joined into the destination as soon as no later strip reads
    // the bytes they cover.
    c->oneByOneRows = c->stripsFit && c->splitScratch == nullptr && workers.Threads() <= 1
                          ? StripRowsInCache(c->sourceWidth, c->sourceRows, c->newRows, c->stepY, c->planeSamples, 3)
                          : 0;
}

void SplitColourPlanes(WorkerPool& workers, const ColourConversion& c) {
    const uint8_t* const groups = c.rows;
    const int64_t bytes = c.bytes;
    const int32_t rowBytes = c.rowBytes;
    const int32_t sourceWidth = c.sourceWidth;
    uint8_t* const in[3] = {c.in[0], c.in[1], c.in[2]};
    if (c.planar) {
        workers.ForRanges(c.sourceRows, WorkerPool::RowGrain(rowBytes), [=](int64_t begin, int64_t end) {
            // Rows past the block's bytes are zeros.
            const int64_t from = begin * rowBytes < bytes ? begin * rowBytes : 0;
            const int64_t left = begin * rowBytes < bytes ? bytes - from : 0;
            for (int p = 0; p < 3; ++p) {
                SplitRowPlane(groups + from, left, rowBytes, p, sourceWidth, static_cast<int32_t>(end - begin),
                              in[p] + begin * sourceWidth);
            }
        });
        return;
    }
    // Each plane takes one byte position of every 3-byte group; a block
    // longer than its rows fills the planes and no more, a shorter one
    // leaves zeros after its last byte.
    const Isa isa = BestIsa();
    workers.ForRanges(c.planeSamples, WorkerPool::kPixelGrain, [=](int64_t begin, int64_t end) {
        const int64_t from = 3 * begin < bytes ? 3 * begin : 0;
        const int64_t left = 3 * begin < bytes ? bytes - from : 0;
        SplitPixelsPadded(groups + from, left, end - begin, in[0] + begin, in[1] + begin, in[2] + begin, isa);
    });
}

void MakeLeftPlanes(WorkerPool& workers, ColourConversion& c) {
    // Planes left in strips are made with the joining, each strip of the
    // three planes and its rows joined by one thread, unless they are not
    // the rows joined.
    const PlaneStrips* strips = c.strips;
    c.together = strips[0].left && strips[1].left && strips[2].left && strips[0].newRows == c.newRows &&
                 strips[0].newWidth == c.keptWidth;
    c.splitInStrips = c.together && c.splitScratch != nullptr;
    for (int p = 0; p < 3 && !c.together; ++p) {
        const PlaneStrips& plane = strips[p];
        if (!plane.left) continue;
        workers.ForParts(plane.newRows, WorkerPool::RowGrain(plane.newWidth),
                         [&plane](int32_t part, int64_t begin, int64_t end) { plane.Make(part, begin, end); });
    }
}

void JoinColourPlanes(WorkerPool& workers, ColourConversion& c, uint8_t* destination) {
    // Whole pixels are delivered, within the bytes asked for and the
    // samples the planes hold, row by row in ranges; the last range of a
    // CIS page also takes the bytes asked for past the rows. The planes
    // were read from the source before: the destination may be the source
    // itself.
    uint8_t* const* const out = c.out;
    const bool planar = c.planar;
    const int32_t keptWidth = c.keptWidth;
    const int32_t newRows = c.newRows;
    const int64_t wanted = c.wanted;
    // Interleaved pixels take the planes in the order asked for.
    const uint8_t* const order[3] = {out[c.blueGreenRed ? 2 : 0], out[1], out[c.blueGreenRed ? 0 : 2]};
    const int64_t rowOut = 3 * static_cast<int64_t>(keptWidth);
    const Isa isa = BestIsa();
    auto joinRowsTo = [=](uint8_t* target, int64_t begin, int64_t end) {
        const int64_t at = begin * rowOut;
        if (at >= wanted) return;
        const int64_t rowsBytes = (end - begin) * rowOut;
        const int64_t first = begin * keptWidth;
        if (planar) {
            const int64_t part = end == newRows || wanted - at < rowsBytes ? wanted - at : rowsBytes;
            const uint8_t* const planes[3] = {out[0] + first, out[1] + first, out[2] + first};
            JoinRowPlanes(planes, keptWidth, static_cast<int32_t>(end - begin), part, target + at);
        } else {
            JoinPixelsPadded(order[0] + first, order[1] + first, order[2] + first, (end - begin) * keptWidth,
                             std::min(wanted - at, rowsBytes), target + at, isa);
        }
    };
    auto joinRows = [=](int64_t begin, int64_t end) { joinRowsTo(destination, begin, end); };
    if (planar && newRows <= 0) {
        JoinRowPlanes(out, keptWidth, newRows, wanted, destination);
    } else if (c.splitInStrips || c.oneByOneRows > 0) {
        ColourStrips colour;
        colour.rows = c.rows;
        colour.bytes = c.bytes;
        colour.planar = planar;
        colour.width = c.sourceWidth;
        colour.sourceRows = c.sourceRows;
        colour.keptWidth = keptWidth;
        colour.stepY = c.stepY;
        colour.isa = isa;
        colour.planes = c.strips;
        colour.out = out;
        if (c.splitInStrips) {
            // Each part's joined rows go to scratch, then to the
            // destination, which may be the block itself.
            const int64_t joinedBytes = std::min<int64_t>(wanted, 3 * static_cast<int64_t>(c.outSamples));
            uint8_t* const scratch = c.splitScratch;
            uint8_t* const joined = scratch + 3 * c.splitSlot * c.splitParts;
            const int64_t slot = c.splitSlot;
            workers.ForParts(newRows, WorkerPool::RowGrain(keptWidth), [&](int32_t part, int64_t begin, int64_t end) {
                uint8_t* const base = scratch + 3 * part * slot;
                uint8_t* const windows[3] = {base, base + slot, base + 2 * slot};
                colour.Make(windows, begin, end, nullptr);
                joinRowsTo(joined, begin, end);
            });
            workers.Copy(destination, joined, static_cast<size_t>(joinedBytes));
        } else {
            int64_t joinedRows = 0;
            WindowRows last;
            for (int64_t begin = 0; begin < newRows; begin += c.oneByOneRows) {
                const int64_t end = std::min<int64_t>(newRows, begin + c.oneByOneRows);
                colour.Make(c.in, begin, end, &last);
                const int64_t ready = colour.RowsReady(destination, rowOut, wanted, end, newRows, joinedRows);
                if (ready > joinedRows) joinRowsTo(destination, joinedRows, ready);
                joinedRows = ready;
            }
        }
    } else if (c.together) {
        const PlaneStrips* strips = c.strips;
        workers.ForParts(newRows, WorkerPool::RowGrain(keptWidth), [&strips, &joinRows](int32_t part, int64_t begin, int64_t end) {
            for (int p = 0; p < 3; ++p) strips[p].Make(part, begin, end);
            joinRows(begin, end);
        });
    } else {
        workers.ForRanges(newRows, WorkerPool::RowGrain(rowOut), joinRows);
    }
}

}  // namespace scanband

namespace scanband {

void MakePlaneStripByStrip(const PlaneStrips& plane, uint8_t* bordered, int32_t stripRows) {
    const int32_t width = plane.width;
    const int32_t rows = plane.rows;
    const int64_t stride = static_cast<int64_t>(width) + 4;
    uint8_t* const window[1] = {bordered};
    WindowRows last;
    for (int64_t begin = 0; begin < plane.newRows; begin += stripRows) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(plane.newRows - begin, stripRows));
        int32_t first = 0;
        int32_t windowRows = 0;
        resample::WindowFor(rows, static_cast<int32_t>(begin), count, plane.stepY, &first, &windowRows);
        const int32_t kept = KeepSharedRows(&last, first, windowRows, stride, window, 1);
        resample::BorderWindowFrom(plane.source, width, rows, first, windowRows, kept, bordered);
        resample::ResampleWindow(bordered, width, rows, first, windowRows,
                                 plane.destination + static_cast<size_t>(begin) * static_cast<size_t>(plane.newWidth),
                                 plane.newWidth, static_cast<int32_t>(begin), count, plane.stepX, plane.stepY,
                                 plane.isa, plane.plan);
    }
}

void MakePlaneWhole(WorkerPool& workers, const PlaneStrips& plane, const uint8_t* bordered, int64_t grain) {
    const PlaneStrips p = plane;
    workers.ForRanges(p.newRows, grain, [=](int64_t begin, int64_t end) {
        resample::ResampleWindow(bordered, p.width, p.rows, 0, p.rows,
                                 p.destination + static_cast<size_t>(begin) * static_cast<size_t>(p.newWidth),
                                 p.newWidth, static_cast<int32_t>(begin), static_cast<int32_t>(end - begin), p.stepX,
                                 p.stepY, p.isa, p.plan);
    });
}

}  // namespace scanband
