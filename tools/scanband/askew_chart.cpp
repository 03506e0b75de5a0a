#include <cmath>
#include <cstdint>

#include "chart.h"

namespace sbtool {

namespace {

constexpr int32_t kLidBorder = kChartDpi / 4;  // a quarter of an inch of lid on each side
constexpr uint8_t kLidTone = 38;
constexpr int kSpecks = 900;

}  // namespace

Image MakeAskewChart(double degrees) {
    const Image chart = MakeTestChart();
    Image out;
    out.width = chart.width + 2 * kLidBorder;
    out.height = chart.height + 2 * kLidBorder;
    out.format = PixelFormat::Rgb;
    out.dpi = out.dpiY = kChartDpi;
    out.Allocate();
    const double a = degrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double cx = (out.width - 1) / 2.0, cy = (out.height - 1) / 2.0;
    // Each pixel of the scan from the chart's point under it, bilinear; the
    // lid where there is none. y runs down, so a counter-clockwise turn
    // takes (dx, dy) from the centre to (dx c + dy s, dy c - dx s).
    for (int32_t y = 0; y < out.height; ++y) {
        uint8_t* row = out.Row(y);
        for (int32_t x = 0; x < out.width; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double sx = cx + dx * c - dy * s - kLidBorder;
            const double sy = cy + dx * s + dy * c - kLidBorder;
            const double fx = std::floor(sx), fy = std::floor(sy);
            const int32_t x0 = static_cast<int32_t>(fx), y0 = static_cast<int32_t>(fy);
            const double wx = sx - fx, wy = sy - fy;
            for (int ch = 0; ch < 3; ++ch) {
                double v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int32_t px = x0 + (k & 1), py = y0 + (k >> 1);
                    const double w = ((k & 1) ? wx : 1 - wx) * ((k >> 1) ? wy : 1 - wy);
                    const bool on = px >= 0 && py >= 0 && px < chart.width && py < chart.height;
                    v += w * (on ? chart.Row(py)[3 * px + ch] : kLidTone);
                }
                row[3 * x + ch] = static_cast<uint8_t>(std::lround(v));
            }
        }
    }
    // Dust: specks of 2 by 2 and 3 by 3 pixels where a fixed sequence puts them.
    uint32_t state = 20240601u;
    auto next = [&state](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>((state >> 8) % n);
    };
    for (int i = 0; i < kSpecks; ++i) {
        const int32_t side = 2 + next(2);
        const int32_t x = kLidBorder + next(static_cast<uint32_t>(chart.width - 3));
        const int32_t y = kLidBorder + next(static_cast<uint32_t>(chart.height - 3));
        const uint8_t tone = static_cast<uint8_t>(10 + next(40));
        for (int32_t v = 0; v < side; ++v)
            for (int32_t u = 0; u < side; ++u)
                for (int ch = 0; ch < 3; ++ch) out.Row(y + v)[3 * (x + u) + ch] = tone;
    }
    return out;
}

}  // namespace sbtool
