// A deterministic A4 page with photographic content (smooth gradients,
// waves and noise; the same bytes on every run) for the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace scanband_bench {

struct Page {
    int32_t width, height, channels;
    std::vector<uint8_t> bytes;  // rows without gaps, channels interleaved
};

// A4 at `dpi`: 210 x 297 mm.
inline int32_t A4Width(int32_t dpi) { return static_cast<int32_t>(2480LL * dpi / 300); }
inline int32_t A4Height(int32_t dpi) { return static_cast<int32_t>(3508LL * dpi / 300); }

// The page's top `rows` rows (all of them when 0).
inline Page MakePhotoPage(int32_t dpi, int32_t channels, int32_t rows = 0) {
    Page p{A4Width(dpi), rows > 0 ? rows : A4Height(dpi), channels, {}};
    p.bytes.resize(static_cast<size_t>(p.width) * p.height * channels);
    std::vector<double> waveX(static_cast<size_t>(p.width)), waveY(static_cast<size_t>(p.height));
    for (int32_t x = 0; x < p.width; ++x) waveX[x] = std::sin(x * 0.013 * 300.0 / dpi);
    for (int32_t y = 0; y < p.height; ++y) waveY[y] = std::cos(y * 0.021 * 300.0 / dpi);
    const int32_t pageHeight = A4Height(dpi);
    uint32_t noise = 12345;
    size_t i = 0;
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double v = 30.0 + 120.0 * x / p.width * (1.0 + 0.3 * c) + 50.0 * y / pageHeight +
                                 35.0 * waveX[x] * waveY[y] + static_cast<double>(noise >> 27) - 16.0;
                p.bytes[i++] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return p;
}

// The page (or its top `rows` rows) made once per process and kept.
inline const Page& PhotoPage(int32_t dpi, int32_t channels, int32_t rows = 0) {
    static std::map<std::tuple<int32_t, int32_t, int32_t>, Page> pages;
    const auto key = std::make_tuple(dpi, channels, rows);
    auto it = pages.find(key);
    if (it != pages.end()) return it->second;
    return pages.emplace(key, MakePhotoPage(dpi, channels, rows)).first->second;
}

}  // namespace scanband_bench
