// The contrast threshold's bit route on every path the processor runs,
// kernel by kernel against the byte route's plain loops: rows of odd
// widths around the vector sizes, the geometries of every resolution, and
// inputs that reach the edges of each rule (sums at 0 and at n × 255, flat
// and full-range tiles, specks at the row's ends, dense and empty rows);
// then whole pages in random bands against the plain loops' whole page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ops/binarize_kernel.h"
#include "ops/contrast_threshold_kernel.h"
#include "support/contrast_stream.h"

namespace {

using scanband::ContrastGeometry;
using scanband::Isa;

// Each stage of the contrast threshold runs on each supported path and is compared with the scalar
// path or with the functions that keep one byte per pixel. The tests follow the data: rows of
// samples become smoothed sums, the sums give the least and most of each tile, these widen into
// levels, the levels and a sliding window of column sums decide the pixels, and specks are cleared
// as the bits are packed. The last test sends whole pages through all of it in bands. Each test
// seeds its own generator, so a failing case comes back on the next run.
const int32_t kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 200, 517};
// The tests loop over these for one direction and draw the other with rng() % 6, so the number of
// entries and that 6 have to change together.
const int32_t kDpis[] = {1, 75, 200, 300, 600, 1200};

// Pixel x is bit x % 64 of word x / 64, lowest bit first: pixel 65 is bit 1 of word 1. Any byte
// but 0 counts as black. Bits past the width stay 0, so an equal result also means that the tested
// function left no stray bits at the row's end.
std::vector<uint64_t> ToBits(const std::vector<uint8_t>& bytes) {
    std::vector<uint64_t> bits(scanband::ContrastBitWords(static_cast<int32_t>(bytes.size())));
    for (size_t x = 0; x < bytes.size(); ++x)
        if (bytes[x] != 0) bits[x / 64] |= uint64_t{1} << (x % 64);
    return bits;
}

// Rows of a speck's reach: empty, lone pixels (often at the row's ends,
// where windows are cut), dense, or black throughout.
std::vector<uint8_t> RandomDecisions(std::mt19937& rng, int32_t width) {
    // Kinds 0 and 1 are empty, 2 is sparse with 1 to 40 black pixels in a thousand, 3 is about one
    // third black, 4 has lone pixels only, and 5 is solid.
    const uint32_t kind = rng() % 6, density = 1 + rng() % 40;
    std::vector<uint8_t> row(static_cast<size_t>(width));
    if (kind <= 1) return row;
    for (auto& b : row) b = kind == 2 ? (rng() % 1000 < density) : kind == 3 ? (rng() % 3 == 0) : kind == 4 ? 0 : 1;
    const bool left = rng() % 2 == 0;
    // Kind 4 gets one to three lone pixels; the other kinds get one more in about a quarter of the
    // rows.
    for (uint32_t k = kind == 4 ? 1 + rng() % 3 : rng() % 4 == 0; k > 0; --k) {
        // The distance from the end is below 20 and below the width, so even a row of one pixel is
        // written inside its bounds.
        const int32_t from = static_cast<int32_t>(rng() % std::min(width, 20));
        row[left ? from : width - 1 - from] = 1;
    }
    return row;
}

class ContrastPaths : public ::testing::TestWithParam<Isa> {};

TEST_P(ContrastPaths, SmoothingAndTilesGiveThePlainLoopsLevels) {
    const Isa isa = GetParam();
    std::mt19937 rng(11);
    for (const int32_t width : kWidths)
        for (const int32_t a : {1, 2, 4, 7}) {  // the sizes with loops of their own, and others
            SCOPED_TRACE(::testing::Message() << "width " << width << " half size " << a);
            // A half size of a needs the row itself and a rows on each side, so a = 7 takes 15
            // rows.
            std::vector<std::vector<uint8_t>> rows(2 * a + 1, std::vector<uint8_t>(static_cast<size_t>(width)));
            std::vector<const uint8_t*> at;
            for (auto& r : rows) {
                // At least a third of the samples are 255, to push the sums high. The largest box,
                // 15 x 15, can reach 225 x 255 = 57375, which still fits the 16 bits of a sum.
                for (auto& v : r) v = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng());
                at.push_back(r.data());
            }
            std::vector<uint16_t> scratch(scanband::ContrastScratchLength(width)), plain(width), sums(width);
            scanband::ContrastSmoothRow(at.data(), a, width, a, scratch.data(), plain.data(), Isa::kScalar);
            // The scratch still holds what the scalar call left in it, so a path that relied on
            // cleared scratch would differ.
            scanband::ContrastSmoothRow(at.data(), a, width, a, scratch.data(), sums.data(), isa);
            ASSERT_EQ(sums, plain);
            std::vector<uint16_t> least(width), most(width);
            // The running least and most start at random values, not at their extremes. Some
            // columns then keep the old value and others take the new one, and both outcomes are
            // compared.
            for (int32_t x = 0; x < width; ++x) least[x] = static_cast<uint16_t>(rng()), most[x] = static_cast<uint16_t>(rng());
            // Three copies of the same start: one for the scalar path, one for the tested path and
            // one for the call that does both steps together.
            std::vector<uint16_t> least0 = least, most0 = most, least1 = least, most1 = most;
            scanband::ContrastTileColumns(sums.data(), width, least0.data(), most0.data(), Isa::kScalar);
            scanband::ContrastTileColumns(sums.data(), width, least.data(), most.data(), isa);
            ASSERT_EQ(least, least0);
            ASSERT_EQ(most, most0);
            std::vector<uint16_t> fused(width);
            // Smoothing and updating the columns in one pass must give what the two separate calls
            // gave, both in the sums and in the running extremes.
            scanband::ContrastSmoothTileRow(at.data(), a, width, a, scratch.data(), fused.data(), least1.data(),
                                            most1.data(), isa);
            ASSERT_EQ(fused, plain);
            ASSERT_EQ(least1, least0);
            ASSERT_EQ(most1, most0);
            // Tile widths on both sides of 8 and 16, and some much wider. Many do not divide the
            // row, so the last tile is narrower: 17 columns in tiles of 8 leave a single column
            // for the third.
            for (const int32_t tileX : {2, 7, 8, 9, 16, 19, 38, 64}) {
                const size_t tiles = scanband::ContrastTileCount(width, tileX);
                std::vector<uint16_t> lo0(tiles), hi0(tiles), lo(tiles), hi(tiles);
                scanband::ContrastTileRow(least.data(), most.data(), width, tileX, lo0.data(), hi0.data(), Isa::kScalar);
                scanband::ContrastTileRow(least.data(), most.data(), width, tileX, lo.data(), hi.data(), isa);
                ASSERT_EQ(lo, lo0);
                ASSERT_EQ(hi, hi0);
            }
        }
}

// Several rows at once against the plain loops a row at a time: strips
// down every row, the columns at the row's ends and after the last strip,
// and the edge rows given more than once, as the driver gives them.
TEST_P(ContrastPaths, SmoothingRowsAtOnceIsRowByRow) {
    const Isa isa = GetParam();
    std::mt19937 rng(14);
    for (const int32_t width : kWidths)
        for (const int32_t a : {1, 2, 4, 7})
            for (const int32_t count : {1, 2, 9}) {
                SCOPED_TRACE(::testing::Message() << "width " << width << " half size " << a << " rows " << count);
                // Each result needs a rows above and below it, and neighbouring results share most
                // of them: 9 results at a = 7 need 23 rows and not 9 x 15.
                std::vector<std::vector<uint8_t>> rows(count + 2 * a, std::vector<uint8_t>(static_cast<size_t>(width)));
                for (auto& r : rows)
                    for (auto& v : r) v = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng());
                std::vector<const uint8_t*> at;
                // The first a entries all point to row a, as if the page began there and its first
                // row were repeated above it. For a = 2 the rows are 2, 2, 2, 3, 4 and so on.
                for (int32_t r = 0; r < count + 2 * a; ++r) at.push_back(rows[std::max(r, a)].data());
                std::vector<uint16_t> scratch(scanband::ContrastScratchLength(width));
                std::vector<uint16_t> least0(width), most0(width);
                for (int32_t x = 0; x < width; ++x) least0[x] = static_cast<uint16_t>(rng()), most0[x] = static_cast<uint16_t>(rng());
                std::vector<uint16_t> least = least0, most = most0;
                std::vector<std::vector<uint16_t>> plain(count, std::vector<uint16_t>(width)), sums = plain;
                std::vector<uint16_t*> into;
                for (int32_t j = 0; j < count; ++j) {
                    // Result j uses the pointers from j to j + 2a. The least and most carry over
                    // from one result to the next, so after the loop they cover all the rows,
                    // which is what the single call below must leave in its own pair.
                    scanband::ContrastSmoothTileRow(at.data() + j, a, width, a, scratch.data(), plain[j].data(),
                                                    least0.data(), most0.data(), Isa::kScalar);
                    into.push_back(sums[j].data());
                }
                scanband::ContrastSmoothTileRows(at.data(), count, a, width, a, scratch.data(), into.data(), least.data(),
                                                 most.data(), isa);
                ASSERT_EQ(sums, plain);
                ASSERT_EQ(least, least0);
                ASSERT_EQ(most, most0);
            }
}

// Each tile's reach across blocks of tiles and the row's ends, over as
// many tile rows as a page's edge leaves.
TEST_P(ContrastPaths, LevelsAreThePlainLoops) {
    const Isa isa = GetParam();
    std::mt19937 rng(13);
    // The counts lie around 16, 256 and 512, where a path that works in blocks has to carry a
    // tile's reach over into the next block.
    for (const int32_t tiles : {1, 2, 5, 15, 16, 17, 255, 256, 257, 263, 511, 512, 513, 600})
        for (int32_t count = 1; count <= 2 * scanband::kContrastTileReach + 1; count += 3) {
            SCOPED_TRACE(::testing::Message() << "tiles " << tiles << " tile rows " << count);
            std::vector<std::vector<uint16_t>> least(count), most(count);
            std::vector<const uint16_t*> l, h;
            for (int32_t r = 0; r < count; ++r) {
                for (int32_t t = 0; t < tiles; ++t) {
                    // Least and most are drawn apart from each other, so a least may be above its
                    // most. Only agreement between the paths is asked for here, not sensible
                    // levels.
                    least[r].push_back(static_cast<uint16_t>(rng()));
                    most[r].push_back(static_cast<uint16_t>(rng()));
                }
                // The pointers are taken once the row is full, because push_back may move a
                // vector's storage while it grows.
                l.push_back(least[r].data());
                h.push_back(most[r].data());
            }
            std::vector<uint16_t> lo0(tiles), hi0(tiles), lo(tiles), hi(tiles);
            scanband::ContrastLevels(l.data(), h.data(), count, tiles, lo0.data(), hi0.data(), Isa::kScalar);
            scanband::ContrastLevels(l.data(), h.data(), count, tiles, lo.data(), hi.data(), isa);
            ASSERT_EQ(lo, lo0);
            ASSERT_EQ(hi, hi0);
        }
}

TEST_P(ContrastPaths, DecisionsAreContrastRowsBits) {
    const Isa isa = GetParam();
    std::mt19937 rng(12);
    for (const int32_t dpi : kDpis)
        for (const int32_t width : kWidths)
            for (int trial = 0; trial < 6; ++trial) {
                const ContrastGeometry g = scanband::ContrastGeometryFor(dpi, kDpis[rng() % 6]);
                // The number of samples in a smoothing box. Sums are not divided by it, so a sum
                // runs from 0 to n x 255 and one gray level is n.
                const int32_t n = (2 * g.smoothX + 1) * (2 * g.smoothY + 1);
                // From one row to the full 2 * meanY + 1, as windows are cut short near the top
                // and bottom of a page.
                const int32_t windowRows = 1 + static_cast<int32_t>(rng() % (2 * g.meanY + 1));
                // The global level goes up to 259, above any sample, so that the case where no
                // gray can reach it is met too.
                const int32_t global = static_cast<int32_t>(rng() % 260), contrast = static_cast<int32_t>(rng() % 70);
                SCOPED_TRACE(::testing::Message() << "dpi " << dpi << " width " << width << " trial " << trial);
                std::vector<uint8_t> row(static_cast<size_t>(width));
                std::vector<uint16_t> sums(width);
                std::vector<uint32_t> columns(width);
                // Samples near one gray, so that every rule meets pixels on
                // both of its sides.
                const int32_t gray = static_cast<int32_t>(rng() % 256), spread = 1 + static_cast<int32_t>(rng() % 128);
                // The random part becomes signed before spread is taken off, so values below 0 are
                // possible and the clamp handles them. Gray 10 with spread 20 gives -10 to 29,
                // kept as 0 to 29.
                auto sample = [&] { return static_cast<uint8_t>(std::clamp<int32_t>(gray + static_cast<int32_t>(rng() % (2 * spread)) - spread, 0, 255)); };
                for (int32_t x = 0; x < width; ++x) {
                    row[x] = sample();
                    // The first trial alternates between the lowest and the highest sum there is.
                    // The others use n times one sample, the sum of a box of a single gray.
                    sums[x] = static_cast<uint16_t>(trial == 0 ? (x % 2) * n * 255 : n * sample());
                    uint32_t c = 0;
                    for (int32_t r = 0; r < windowRows; ++r) c += sample();
                    columns[x] = c;
                }
                // Each tile's levels span at least its own sums, as the
                // levels of its reach do (tight in one trial).
                const size_t tiles = scanband::ContrastTileCount(width, g.tileX);
                // Least starts at the top and most at the bottom of the 16-bit range, so the first
                // sum of a tile replaces both.
                std::vector<uint16_t> lo(tiles, 0xFFFF), hi(tiles, 0);
                for (int32_t x = 0; x < width; ++x) {
                    lo[x / g.tileX] = std::min(lo[x / g.tileX], sums[x]);
                    hi[x / g.tileX] = std::max(hi[x / g.tileX], sums[x]);
                }
                // Each end moves outwards by less than 16 * n, that is by less than 16 gray
                // levels, and stays within 0 to n x 255. Trial 1 skips this, leaving levels that
                // touch the tile's own sums.
                for (size_t t = 0; t < tiles && trial != 1; ++t) {
                    lo[t] = static_cast<uint16_t>(std::max<int32_t>(0, lo[t] - static_cast<int32_t>(rng() % (16 * n))));
                    hi[t] = static_cast<uint16_t>(std::min<int32_t>(n * 255, hi[t] + static_cast<int32_t>(rng() % (16 * n))));
                }
                std::vector<uint32_t> scratch(scanband::ContrastScratchLength(width));
                std::vector<uint8_t> bytes(width);
                // The reference: the byte route decides the row from the same sums, columns and
                // levels, one byte per pixel.
                scanband::ContrastRow(row.data(), sums.data(), columns.data(), windowRows, lo.data(), hi.data(), global,
                                      contrast, g, width, scratch.data(), bytes.data());
                std::vector<uint16_t> plan(scanband::ContrastPlanLength(width));
                // The bit route first turns the tiles' levels into a plan for the row. The
                // decisions read that plan and not the levels, so a mistake in either step shows
                // in the final bits.
                scanband::ContrastPlanRow(lo.data(), hi.data(), global, contrast, g, width, plan.data(), isa);
                // The words start as all ones, so a word left unwritten, or bits not cleared past
                // the width, cannot pass for a right answer.
                std::vector<uint64_t> bits(scanband::ContrastBitWords(width), ~uint64_t{0}), need(bits.size());
                scanband::ContrastDecideBits(row.data(), sums.data(), columns.data(), windowRows, plan.data(), global,
                                             contrast, g, width, need.data(), bits.data(), isa);
                ASSERT_EQ(bits, ToBits(bytes));
                // The same window over 16-bit column sums.
                if (windowRows <= scanband::kContrastNarrowColumnRows) {
                    const std::vector<uint16_t> narrow(columns.begin(), columns.end());
                    std::vector<uint64_t> bits16(bits.size(), ~uint64_t{0});
                    // The decision in two steps: the first call works without the column sums and
                    // returns whether the window is needed at all. When it returns false, bits16
                    // must already be complete; otherwise need and bits16 go on unchanged to the
                    // second call, which finishes them.
                    if (scanband::ContrastDecideBitsFirst(row.data(), sums.data(), plan.data(), global, contrast, g,
                                                          width, need.data(), bits16.data(), isa)) {
                        scanband::ContrastDecideBitsWindow(sums.data(), narrow.data(), windowRows, global, contrast, g,
                                                           width, need.data(), bits16.data(), isa);
                    }
                    ASSERT_EQ(bits16, bits);
                }
            }
}

// A window of the most rows 16 bits hold, sliding down rows of 255s and
// of random samples: entering, leaving and both at once.
TEST_P(ContrastPaths, NarrowColumnsMoveAsTheWideOnes) {
    const Isa isa = GetParam();
    std::mt19937 rng(15);
    for (const int32_t width : kWidths) {
        const int32_t rows = scanband::kContrastNarrowColumnRows, height = 2 * rows + 9;
        std::vector<std::vector<uint8_t>> page(height, std::vector<uint8_t>(width));
        // The first rows + 3 rows are all 255, so the window is at its largest sum when it fills
        // and stays there for the first few moves; random rows then bring the sums down.
        for (int32_t y = 0; y < height; ++y)
            for (auto& v : page[y]) v = y < rows + 3 ? 255 : static_cast<uint8_t>(rng());
        // The 32-bit sums are kept by the scalar path throughout and serve as the reference. Both
        // sets start at zero, since a window begins empty.
        std::vector<uint32_t> wide(scanband::DynamicColumnSumsLength(width));
        std::vector<uint16_t> narrow(width);
        int32_t lo = 0, hi = 0;
        // The ASSERT leaves only this lambda, so after a mismatch the window keeps moving and
        // later checks may report it again.
        auto check = [&] {
            for (int32_t x = 0; x < width; ++x) ASSERT_EQ(narrow[x], wide[x]) << "width " << width << " x " << x;
        };
        for (; hi < rows; ++hi) {
            scanband::DynamicAddRow(page[hi].data(), wide.data(), width, Isa::kScalar);
            // No leaving row is given while the window fills, so the columns only grow.
            scanband::ContrastMoveColumns(nullptr, page[hi].data(), narrow.data(), width, isa);
        }
        check();
        // One row leaves for each that enters, which keeps the window at its full height until the
        // page ends.
        for (; hi < height; ++hi, ++lo) {
            scanband::DynamicReplaceRow(page[lo].data(), page[hi].data(), wide.data(), width, Isa::kScalar);
            scanband::ContrastMoveColumns(page[lo].data(), page[hi].data(), narrow.data(), width, isa);
        }
        check();
        for (; lo < height; ++lo) {
            scanband::DynamicRemoveRow(page[lo].data(), wide.data(), width, Isa::kScalar);
            // With no entering row the window empties from the top. The last check comes when no
            // rows are left, so all the sums must be back at exactly 0; any row added and not
            // taken off again would remain.
            scanband::ContrastMoveColumns(page[lo].data(), nullptr, narrow.data(), width, isa);
        }
        check();
    }
}

TEST_P(ContrastPaths, SpecksAreClearedAsTheByteRouteClearsThem) {
    const Isa isa = GetParam();
    std::mt19937 rng(13);
    // 4800 dpi: a speck and its gap reach words past the next one.
    for (const int32_t dpi : {1, 75, 200, 300, 600, 1200, 4800})
        for (const int32_t width : kWidths)
            for (int trial = 0; trial < 12; ++trial) {
                const ContrastGeometry g = scanband::ContrastGeometryFor(dpi, kDpis[rng() % 6]);
                SCOPED_TRACE(::testing::Message() << "dpi " << dpi << " width " << width << " trial " << trial);
                // The rows one decision looks at: those of the speck itself and gapY more on each
                // side, which have to be clear.
                const int32_t span = g.speck + 2 * g.gapY;
                // Mostly empty rows in some trials: a speck needs its reach clear.
                const uint32_t empty = trial % 3 == 0 ? 90 : trial % 3 == 1 ? 50 : 0;
                std::vector<std::vector<uint8_t>> decided;
                std::vector<std::vector<uint64_t>> decidedBits;
                for (int32_t r = 0; r < span; ++r) {
                    // The chance of an empty row is 90, 50 or 0 percent depending on the trial, on
                    // top of the empty rows that RandomDecisions makes itself.
                    decided.push_back(rng() % 100 < empty ? std::vector<uint8_t>(width) : RandomDecisions(rng, width));
                    decidedBits.push_back(ToBits(decided.back()));
                }
                // Rows past the page's edges: the first or last few.
                const int32_t cut = rng() % 3 == 0 ? static_cast<int32_t>(rng() % span) : 0;
                const bool top = rng() % 2 == 0;
                std::vector<const uint8_t*> rows;
                std::vector<const uint64_t*> rowBits;
                for (int32_t r = 0; r < span; ++r) {
                    // Missing rows are null pointers, from the start of the span at the page's top
                    // and from its end at the bottom. Both routes get the same ones, so they must
                    // agree on how a missing row counts.
                    const bool gone = top ? r < cut : r >= span - cut;
                    rows.push_back(gone ? nullptr : decided[r].data());
                    rowBits.push_back(gone ? nullptr : decidedBits[r].data());
                }
                std::vector<uint16_t> scratch16(scanband::ContrastScratchLength(width));
                std::vector<uint8_t> squares(width);
                scanband::ContrastSpeckSquares(rows.data(), g, width, scratch16.data(), squares.data());
                // This scratch depends on the geometry as well as on the width, unlike the byte
                // route's, so it has to be sized again for each resolution.
                std::vector<uint64_t> scratch(scanband::ContrastSpeckScratchWords(width, g));
                std::vector<uint64_t> squareBits(scanband::ContrastBitWords(width));
                scanband::ContrastSpeckSquareBits(rowBits.data(), g, width, scratch.data(), squareBits.data(), isa);
                ASSERT_EQ(squareBits, ToBits(squares));

                // Clearing: square rows of their own, some of them past the top.
                std::vector<std::vector<uint8_t>> squareRows;
                std::vector<std::vector<uint64_t>> squareRowBits;
                std::vector<const uint8_t*> sq;
                std::vector<const uint64_t*> sqBits;
                // The bound is speck + 1, so all of the square rows can be missing at once; the
                // row to be cleared then has no square to go by.
                const int32_t above = static_cast<int32_t>(rng() % (g.speck + 1));
                for (int32_t r = 0; r < g.speck; ++r) {
                    squareRows.push_back(RandomDecisions(rng, width));
                    squareRowBits.push_back(ToBits(squareRows.back()));
                }
                for (int32_t r = 0; r < g.speck; ++r) {
                    sq.push_back(r < above ? nullptr : squareRows[r].data());
                    sqBits.push_back(r < above ? nullptr : squareRowBits[r].data());
                }
                const uint8_t* black = decided[rng() % span].data();
                // In about a quarter of the trials the pitch is rounded down to whole bytes and
                // may be less than the width: 17 pixels give 16, and 7 give 0. Otherwise it is
                // rounded up to a multiple of 32, and 17 give 32.
                const int32_t pitch = rng() % 4 == 0 ? (width / 8) * 8 : (width + 31) / 32 * 32;
                // Sized by the larger of the two, as either the width or the pitch may be the
                // longer.
                std::vector<uint8_t> samples(std::max(pitch, width));
                for (auto& v : samples) v = static_cast<uint8_t>(rng());
                // One byte more than the pitch fills, with the same value in both outputs, so that
                // a write past the packed row makes them differ.
                std::vector<uint8_t> cleared(width), plain(static_cast<size_t>(pitch / 8) + 1, 0x5A),
                    bits(plain.size(), 0x5A);
                scanband::ContrastClearSpecks(black, sq.data(), g, width, scratch16.data(), cleared.data());
                scanband::ContrastPackRow(cleared.data(), samples.data(), width, pitch, 170, plain.data());
                const std::vector<uint64_t> blackBits = ToBits(std::vector<uint8_t>(black, black + width));
                // The bit route clears and packs in one call what the byte route does in the two
                // calls above, and it gets the same samples, pitch and level.
                scanband::ContrastClearPackBits(blackBits.data(), sqBits.data(), g, samples.data(), width, pitch, 170,
                                                scratch.data(), bits.data(), isa);
                ASSERT_EQ(bits, plain);
            }
}

// Whole pages through the stream on each path against the plain loops:
// text, solid areas, gradients and noise, widths around the word and
// vector sizes, every resolution, random bands.
TEST_P(ContrastPaths, PagesGiveThePlainLoopsPage) {
    const Isa isa = GetParam();
    std::mt19937 rng(14);
    for (int trial = 0; trial < 24; ++trial) {
        const int32_t dpi = kDpis[rng() % 6], yDpi = kDpis[rng() % 6];
        const int32_t width = kWidths[rng() % (sizeof kWidths / sizeof kWidths[0])] + static_cast<int32_t>(rng() % 3);
        // The pitch is the next multiple of 32 pixels: 129 columns take 160. The samples between
        // width and pitch are filled as well, so a path that let them affect the page would be
        // noticed.
        const int32_t height = 1 + static_cast<int32_t>(rng() % 160), pitch = (width + 31) / 32 * 32;
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ": " << width << " x " << height << " at " << dpi);
        std::vector<uint8_t> page(static_cast<size_t>(pitch) * height);
        // Paper lies between 120 and 249 and ink between 0 and 109, so marks start out darker than
        // the paper before shading and noise are added.
        const int paper = 120 + static_cast<int>(rng() % 130), ink = static_cast<int>(rng() % 110);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < pitch; ++x) {
                const uint32_t r = rng();
                // Cells of 5 by 7 pixels along diagonals stand for strokes, and the block between
                // a third and a half of the width, below the first third of the height, is a solid
                // area.
                const bool mark = (x / 5 + y / 7) % 6 == 0 || (x > width / 3 && x < width / 2 && y > height / 3);
                // The paper darkens by up to 39 levels from left to right and wavers by 8 either
                // way. With ink near 109 and paper near 120 the two can meet, which gives
                // decisions close to the threshold.
                const int v = mark ? ink + static_cast<int>(r % 20) : paper - x * 40 / pitch + static_cast<int>(r % 17) - 8;
                // About one pixel in 97 takes any gray at all, which scatters specks over marks
                // and paper alike.
                page[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(std::clamp(r % 97 == 0 ? static_cast<int>(r % 256) : v, 0, 255));
            }
        // Each run has a stream of its own, so nothing is carried over between paths. The bands go
        // in from the top without gaps, and the bits are read only after the last one.
        auto run = [&](Isa path, const std::vector<int32_t>& bands) {
            scanband_test::ContrastStream s(width, pitch, dpi, yDpi, height, 170, path);
            int32_t y = 0;
            for (const int32_t h : bands) {
                s.Give(page.data() + static_cast<size_t>(y) * pitch, h);
                y += h;
            }
            return s.Bits();
        };
        std::vector<int32_t> bands;
        for (int32_t left = height; left > 0;) {
            // Bands have 1 to 40 rows, and the last is cut so that they add up to the height
            // exactly, as the stream was told that height at the start.
            const int32_t h = std::min(left, 1 + static_cast<int32_t>(rng() % 40));
            bands.push_back(h);
            left -= h;
        }
        // The reference takes the page as one band on the scalar path. On the scalar path itself
        // this still tests something: cutting the page into bands must not change a bit.
        ASSERT_EQ(run(isa, bands), run(Isa::kScalar, {height}));
    }
}

// The scalar path is in the list too. Where the reference is the scalar call of the same function
// it can only agree with itself, but the tests against the byte route and the banded pages do
// check it.
std::vector<Isa> Paths() {
    std::vector<Isa> out;
    for (const Isa isa : {Isa::kScalar, Isa::kSse2, Isa::kSse41, Isa::kAvx2})
        if (scanband::IsaSupported(isa)) out.push_back(isa);
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ContrastPaths, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                             // Each path needs a name of its own, as GoogleTest refuses
                             // duplicates; one added to the list above would otherwise fall
                             // through to "scalar".
                             return std::string(info.param == Isa::kAvx2    ? "avx2"
                                                : info.param == Isa::kSse41 ? "sse41"
                                                : info.param == Isa::kSse2  ? "sse2"
                                                                            : "scalar");
                         });

}  // namespace
