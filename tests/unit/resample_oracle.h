// The resampler written out sample by sample, exactly as the algorithm
// reads: its own border, the kernel evaluated twenty times a sample, no
// shortcuts. The library's kernel must give the same bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace scanband_test {

// The correctly rounded cube: what an exact single-precision power
// function returns for exponent 3.
struct ExactCube {
    float operator()(float u) const { return static_cast<float>(static_cast<double>(u) * u * u); }
};

template <typename Cube = ExactCube>
float OracleQ(float u) {
    return u > 0.0f ? Cube()(u) : 0.0f;
}
template <typename Cube = ExactCube>
float OracleR(float x) {
    return (((OracleQ<Cube>(x + 2.0f) - 4.0f * OracleQ<Cube>(x + 1.0f)) + 6.0f * OracleQ<Cube>(x)) -
            4.0f * OracleQ<Cube>(x - 1.0f)) *
           0.16666667f;
}
struct OraclePlane {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> samples;  // floored sums clamped to 0..255
    std::vector<int32_t> floored;  // the floored sums as they came
};

template <typename Cube = ExactCube>
OraclePlane OracleResample(const std::vector<uint8_t>& plane, int32_t w, int32_t h, double factorX,
                           double factorY) {
    OraclePlane o;
    o.width = static_cast<int32_t>(std::floor(w * factorX));
    o.height = static_cast<int32_t>(std::floor(h * factorY));
    const int32_t bw = w + 4;
    std::vector<uint8_t> b(static_cast<size_t>(bw) * (h + 4));
    for (int32_t r = 0; r < h; ++r)
        for (int32_t i = 0; i < w; ++i) b[(r + 2) * bw + i + 2] = plane[r * w + i];
    for (int32_t r = 2; r <= h + 1; ++r) {
        b[r * bw + 0] = b[r * bw + 1] = b[r * bw + 2];
        b[r * bw + w + 2] = b[r * bw + w + 3] = b[r * bw + w + 1];
    }
    for (int32_t c = 0; c <= w + 3; ++c) {
        b[0 * bw + c] = b[1 * bw + c] = b[2 * bw + c];
        b[(h + 2) * bw + c] = b[(h + 3) * bw + c] = b[(h + 1) * bw + c];
    }
    const float sx = 1.0f / static_cast<float>(factorX);
    const float sy = 1.0f / static_cast<float>(factorY);
    for (int32_t j = 0; j < o.height; ++j) {
        for (int32_t k = 0; k < o.width; ++k) {
            const float y = static_cast<float>(j) * sy;
            int32_t e = static_cast<int32_t>(std::floor(y));
            const float f = y - std::floor(y);
            const float x = static_cast<float>(k) * sx;
            int32_t t = static_cast<int32_t>(std::floor(x));
            const float g = x - std::floor(x);
            // Positions past the last row or column are held at it.
            if (e > h - 1) e = h - 1;
            if (t > w - 1) t = w - 1;
            float sum = 0.0f;
            for (int32_t l = -1; l <= 2; ++l) {
                const float ry = OracleR<Cube>(static_cast<float>(l) - f);
                for (int32_t m = -1; m <= 2; ++m) {
                    const float rx = OracleR<Cube>(-1.0f * (static_cast<float>(m) - g));
                    const float s = b[(e + l + 2) * bw + t + m + 2];
                    sum += (s * ry) * rx;
                }
            }
            const int32_t v = static_cast<int32_t>(std::floor(sum));
            o.floored.push_back(v);
            o.samples.push_back(static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v));
        }
    }
    return o;
}

}  // namespace scanband_test
