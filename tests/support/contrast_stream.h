// The contrast threshold's row driver (handler/threshold_rows.h) as the
// tests, the quality harness and the benchmarks feed it: a page given in
// bands of any height, every row it gives out appended to Bits() (pitch / 8
// bytes a row). The bits are the handler's own; the whole-page references
// that check them are written independently of it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "handler/threshold_rows.h"
#include "ops/isa.h"

namespace scanband_test {

class ContrastStream {
public:
    // pageRows 0 or less: the page's height is not known, End ends it.
    // `level`: the fixed level the padding past `width` is packed at.
    ContrastStream(int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi, int32_t pageRows, int32_t level,
                   scanband::Isa isa = scanband::BestIsa())
        : pitch_(pitch), level_(level) {
        if (!rows_.Start(scanband::ThresholdRows::Method::kContrast, width, pitch, xDpi, yDpi, pageRows, isa))
            throw std::runtime_error("the contrast threshold refused the page");
        if (pageRows > 0) bits_.reserve(static_cast<size_t>(pageRows) * static_cast<size_t>(pitch / 8));
    }

    void Give(const uint8_t* rows, int32_t count) { Add(rows, count, false); }
    void End() { Add(nullptr, 0, true); }

    const std::vector<uint8_t>& Bits() const { return bits_; }
    // Rows arrived and not yet given out.
    int64_t Held() const { return rows_.Held(); }

private:
    void Add(const uint8_t* rows, int32_t count, bool end) {
        const size_t bitRow = static_cast<size_t>(pitch_ / 8), at = bits_.size();
        const int32_t expected = rows_.RowsFor(count, end);
        bits_.resize(at + static_cast<size_t>(expected) * bitRow);
        const int32_t made = rows_.Add(rows, count, end, level_, bits_.data() + at);
        if (made != expected) throw std::logic_error("the rows given out differ from the rows announced");
    }

    const int32_t pitch_, level_;
    scanband::ThresholdRows rows_;
    std::vector<uint8_t> bits_;
};

}  // namespace scanband_test
