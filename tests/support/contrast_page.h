// A gray page (OpenCV) through the contrast threshold's kernels, row by
// row in bands as a stage would take them: the page's black as 255.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/contrast_stream.h"

namespace scanband_test {

// Rows padded to a multiple of 32 samples, as threshold mode pads them.
struct PaddedPage {
    int32_t width, height, pitch;
    std::vector<uint8_t> samples;
};

inline PaddedPage Padded(const cv::Mat& gray) {
    PaddedPage p{gray.cols, gray.rows, (gray.cols + 31) / 32 * 32, {}};
    p.samples.assign(static_cast<size_t>(p.pitch) * p.height, 255);
    for (int y = 0; y < p.height; ++y) std::memcpy(&p.samples[static_cast<size_t>(y) * p.pitch], gray.ptr(y), p.width);
    return p;
}

// 1-bit rows (a set bit white) as 255 where black.
inline cv::Mat BlackOf(const std::vector<uint8_t>& bits, int32_t width, int32_t height, int32_t pitch) {
    cv::Mat black(height, width, CV_8U);
    const size_t bitRow = static_cast<size_t>(pitch / 8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            black.at<uint8_t>(y, x) = ((bits[y * bitRow + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
    return black;
}

inline cv::Mat ContrastThreshold(const cv::Mat& gray, int dpi, int32_t bandRows = 64) {
    const PaddedPage p = Padded(gray);
    ContrastStream stream(p.width, p.pitch, dpi, dpi, p.height, 170);
    for (int32_t y = 0; y < p.height; y += bandRows)
        stream.Give(p.samples.data() + static_cast<size_t>(y) * p.pitch, std::min(bandRows, p.height - y));
    return BlackOf(stream.Bits(), p.width, p.height, p.pitch);
}

}  // namespace scanband_test
