// A caller of the contrast threshold's kernels (ops/contrast_threshold_kernel.h)
// that decides a page row by row as its rows arrive, in any banding, holding
// a bounded number of rows: what a row-context stage of the handler does
// with them. Rows arrive in page order; each decided row is appended to
// Bits() (pitch / 8 bytes a row) as soon as the rows it reads have arrived.
//
// Row r's smoothed values need rows r ± ay; a tile row is finished with its
// last row's smoothed values; the rows of tile row j are decided once tile
// row j + kContrastTileReach is finished (the page's level then from the
// histogram of every row arrived so far), and a decided row is final once
// the decisions speck + gapY − 1 rows below it are made. The page's last
// rows are all settled when the page ends (End, or the page's known height
// reached).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/binarize_kernel.h"
#include "ops/contrast_threshold_kernel.h"

namespace scanband_test {

class ContrastStream {
public:
    // pageRows 0 or less: the page's height is not known, End ends it.
    ContrastStream(int32_t width, int32_t pitch, const scanband::ContrastGeometry& g, int32_t pageRows,
                   int32_t level)
        : ContrastStream(width, pitch, g, pageRows, level, scanband::BestIsa()) {}
    // On the given path of the kernels.
    ContrastStream(int32_t width, int32_t pitch, const scanband::ContrastGeometry& g, int32_t pageRows,
                   int32_t level, scanband::Isa isa)
        : w_(width), pitch_(pitch), g_(g), pageRows_(pageRows), level_(level),
          tiles_(static_cast<int32_t>(scanband::ContrastTileCount(width, g.tileX))), isa_(isa) {
        const int32_t ty = g.tileY, reach = scanband::kContrastTileReach;
        // Newest row arrived while row d waits: its tile row's reach below,
        // finished, and the smoothing below that; oldest: the row leaving
        // the mean window, or the row being made final.
        const int32_t ahead = (reach + 1) * ty - 1 + g.smoothY;
        const int32_t behind = std::max(g.meanY + 1, g.speck + g.gapY);
        rawRows_ = ahead + behind + 2;
        smoothRows_ = ahead + 2;
        tileRows_ = 2 * reach + 2;
        decidedRows_ = 2 * (g.speck + g.gapY) + 2;
        raw_.resize(static_cast<size_t>(rawRows_) * pitch);
        smooth_.resize(static_cast<size_t>(smoothRows_) * width);
        least_.assign(static_cast<size_t>(width), 0xFFFF);
        most_.assign(static_cast<size_t>(width), 0);
        tileLeast_.resize(static_cast<size_t>(tileRows_) * tiles_);
        tileMost_.resize(static_cast<size_t>(tileRows_) * tiles_);
        lo_.resize(static_cast<size_t>(tiles_));
        hi_.resize(static_cast<size_t>(tiles_));
        sums_.assign(scanband::DynamicColumnSumsLength(width), 0);
        plan_.resize(scanband::ContrastPlanLength(width));
        words_ = scanband::ContrastBitWords(width);
        decided_.resize(static_cast<size_t>(decidedRows_) * words_);
        squares_.resize(static_cast<size_t>(g.speck) * words_);
        scratch16_.resize(scanband::ContrastScratchLength(width));
        scratchBits_.resize(std::max(scanband::ContrastSpeckScratchWords(width, g), words_));
        if (pageRows > 0) bits_.reserve(static_cast<size_t>(pageRows) * static_cast<size_t>(pitch / 8));
    }

    void Give(const uint8_t* rows, int32_t count) {
        for (int32_t i = 0; i < count && !ended_; ++i) {
            if (given_ - counted_ >= rawRows_) CountRows();  // the row about to be overwritten
            std::memcpy(Raw(given_), rows + static_cast<size_t>(i) * pitch_, static_cast<size_t>(pitch_));
            ++given_;
            while (smoothed_ + g_.smoothY < given_) Smooth();
            if (pageRows_ > 0 && given_ >= pageRows_) End();
        }
    }

    void End() {
        if (ended_) return;
        ended_ = true;
        while (smoothed_ < given_) Smooth();
        Settle();
    }

    const std::vector<uint8_t>& Bits() const { return bits_; }
    // Rows arrived and not yet given out.
    int64_t Held() const { return given_ - final_; }

private:
    uint8_t* Raw(int64_t r) { return raw_.data() + static_cast<size_t>(r % rawRows_) * pitch_; }
    uint16_t* SmoothRow(int64_t r) { return smooth_.data() + static_cast<size_t>(r % smoothRows_) * w_; }
    uint16_t* TileLeast(int64_t j) { return tileLeast_.data() + static_cast<size_t>(j % tileRows_) * tiles_; }
    uint16_t* TileMost(int64_t j) { return tileMost_.data() + static_cast<size_t>(j % tileRows_) * tiles_; }
    uint64_t* Decision(int64_t r) { return decided_.data() + static_cast<size_t>(r % decidedRows_) * words_; }
    uint64_t* Square(int64_t r) { return squares_.data() + static_cast<size_t>(r % g_.speck) * words_; }

    // The smoothed values of the next row, rows past the edges repeating
    // the edge ones (past the bottom only once the page has ended).
    void Smooth() {
        const int64_t k = smoothed_++;
        std::vector<const uint8_t*>& rows = rowsAround_;
        rows.clear();
        for (int64_t r = k - g_.smoothY; r <= k + g_.smoothY; ++r)
            rows.push_back(Raw(std::clamp<int64_t>(r, 0, given_ - 1)));
        scanband::ContrastSmoothTileRow(rows.data(), g_.smoothY, w_, g_.smoothX, scratch16_.data(), SmoothRow(k),
                                        least_.data(), most_.data(), isa_);
        const bool lastOfPage = ended_ && k == given_ - 1;
        if (k % g_.tileY == g_.tileY - 1 || lastOfPage) {
            scanband::ContrastTileRow(least_.data(), most_.data(), w_, g_.tileX, TileLeast(tilesDone_),
                                      TileMost(tilesDone_), isa_);
            ++tilesDone_;
            std::fill(least_.begin(), least_.end(), 0xFFFF);
            std::fill(most_.begin(), most_.end(), 0);
            Settle();
        }
    }

    // Decides every tile row whose reach below is finished (all of them
    // once the page has ended), and makes final every row it can.
    void Settle() {
        const int32_t reach = scanband::kContrastTileReach;
        while (decidedRows() < given_) {
            const int64_t j = decidedRows() / g_.tileY;
            if (!ended_ && j + reach >= tilesDone_) break;
            if (ended_ && smoothed_ < given_) break;
            std::vector<const uint16_t*>& least = least16_;
            std::vector<const uint16_t*>& most = most16_;
            least.clear();
            most.clear();
            for (int64_t t = std::max<int64_t>(0, j - reach); t <= std::min(j + reach, tilesDone_ - 1); ++t) {
                least.push_back(TileLeast(t));
                most.push_back(TileMost(t));
            }
            scanband::ContrastLevels(least.data(), most.data(), static_cast<int32_t>(least.size()), tiles_,
                                     lo_.data(), hi_.data());
            CountRows();
            int32_t separation = 0;
            const int32_t global = scanband::OtsuLevel(histogram_, scanband::kContrastLeast, &separation);
            const int32_t contrast = scanband::ContrastFor(separation);
            scanband::ContrastPlanRow(lo_.data(), hi_.data(), global, contrast, g_, w_, plan_.data(), isa_);
            const int64_t end = std::min<int64_t>((j + 1) * g_.tileY, given_);
            while (decidedRows() < end) {
                Decide(global, contrast);
                Finish();
            }
        }
        Finish();
    }

    // Adds the rows arrived since to the page's histogram, a run of the
    // ring at a time (they are all still held: a tile row is finished
    // within every ty + ay rows).
    void CountRows() {
        while (counted_ < given_) {
            const int64_t run = std::min(given_ - counted_, rawRows_ - counted_ % rawRows_);
            scanband::ContrastHistogramAddRows(Raw(counted_), static_cast<size_t>(pitch_), static_cast<int32_t>(run), w_,
                                               histogram_);
            counted_ += run;
        }
    }

    // Makes final every decided row whose decisions below it are made.
    void Finish() {
        const int32_t below = g_.speck + g_.gapY - 1;
        const bool all = ended_ && decidedRows() == given_;
        while (squaresDone_ < decidedRows() && (squaresDone_ + below < decidedRows() || all)) MakeFinal();
    }

    int64_t decidedRows() const { return decidedCount_; }

    // Decides the next row; the mean window's column sums are brought to
    // its window only where a pixel's decision rests on them.
    void Decide(int32_t global, int32_t contrast) {
        const int64_t d = decidedCount_;
        uint64_t* need = scratchBits_.data();
        if (scanband::ContrastDecideBitsFirst(Raw(d), SmoothRow(d), plan_.data(), global, contrast, g_, w_, need,
                                              Decision(d), isa_)) {
            MeanWindow(d);
            scanband::ContrastDecideBitsWindow(SmoothRow(d), sums_.data(), static_cast<int32_t>(hi_rows_ - lo_rows_),
                                               global, contrast, g_, w_, need, Decision(d), isa_);
        }
        ++decidedCount_;
    }

    // The column sums of row d's mean window: from those of the window
    // last made where it still overlaps and its rows are still held, else
    // afresh, whichever adds and removes fewer rows.
    void MeanWindow(int64_t d) {
        // Before the page's end the window's rows have all arrived.
        const int64_t top = std::min<int64_t>(d + g_.meanY, given_ - 1);
        const int64_t bottom = std::max<int64_t>(0, d - g_.meanY);
        const int64_t oldest = std::max<int64_t>(0, given_ - rawRows_);
        const bool slide = bottom < hi_rows_ && lo_rows_ >= oldest &&
                           (bottom - lo_rows_) + (top + 1 - hi_rows_) <= top + 1 - bottom;
        if (!slide) {
            std::fill(sums_.begin(), sums_.end(), 0u);
            lo_rows_ = hi_rows_ = bottom;
        }
        for (; hi_rows_ <= top && lo_rows_ < bottom; ++hi_rows_, ++lo_rows_)
            scanband::DynamicReplaceRow(Raw(lo_rows_), Raw(hi_rows_), sums_.data(), w_, isa_);
        for (; hi_rows_ <= top; ++hi_rows_) scanband::DynamicAddRow(Raw(hi_rows_), sums_.data(), w_, isa_);
        for (; lo_rows_ < bottom; ++lo_rows_) scanband::DynamicRemoveRow(Raw(lo_rows_), sums_.data(), w_, isa_);
    }

    // The speck squares of the next row, then that row with its specks
    // cleared, packed.
    void MakeFinal() {
        const int64_t y = squaresDone_++;
        std::vector<const uint64_t*>& rows = rowsOfBits_;
        rows.clear();
        for (int64_t r = y - g_.gapY; r < y + g_.speck + g_.gapY; ++r)
            rows.push_back(r >= 0 && r < decidedRows() ? Decision(r) : nullptr);
        scanband::ContrastSpeckSquareBits(rows.data(), g_, w_, scratchBits_.data(), Square(y), isa_);
        rows.clear();
        for (int64_t r = y - g_.speck + 1; r <= y; ++r) rows.push_back(r >= 0 ? Square(r) : nullptr);
        const size_t bitRow = static_cast<size_t>(pitch_ / 8);
        bits_.resize(bits_.size() + bitRow);
        scanband::ContrastClearPackBits(Decision(y), rows.data(), g_, Raw(y), w_, pitch_, level_, scratchBits_.data(),
                                        bits_.data() + bits_.size() - bitRow, isa_);
        final_ = y + 1;
    }

    const int32_t w_, pitch_;
    const scanband::ContrastGeometry g_;
    const int32_t pageRows_, level_, tiles_;
    const scanband::Isa isa_;
    int32_t rawRows_ = 0, smoothRows_ = 0, tileRows_ = 0, decidedRows_ = 0;
    std::vector<uint8_t> raw_;
    std::vector<uint16_t> smooth_, least_, most_, tileLeast_, tileMost_, lo_, hi_;
    std::vector<uint16_t> scratch16_, plan_;
    std::vector<uint32_t> sums_;
    size_t words_ = 0;
    std::vector<uint64_t> decided_, squares_, scratchBits_;
    std::vector<uint8_t> bits_;
    std::vector<const uint8_t*> rowsAround_;
    std::vector<const uint16_t*> least16_, most16_;
    std::vector<const uint64_t*> rowsOfBits_;
    uint32_t histogram_[256] = {};
    bool ended_ = false;
    int64_t given_ = 0, smoothed_ = 0, tilesDone_ = 0, decidedCount_ = 0, squaresDone_ = 0, final_ = 0;
    int64_t lo_rows_ = 0, hi_rows_ = 0, counted_ = 0;
};

}  // namespace scanband_test
