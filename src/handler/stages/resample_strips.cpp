#include "handler/stages/resample_strips.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
