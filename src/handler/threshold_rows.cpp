// The row holding of the contrast threshold and the automatic level.
#include "handler/threshold_rows.h"

#include <algorithm>
#include <cstring>

#include "handler/allocator.h"
#include "ops/binarize_kernel.h"
#include "ops/threshold_kernel.h"

namespace scanband {

namespace {

constexpr int64_t kMaxBytes = 2147483647;  // sizes are 32-bit signed

// Row pointers the kernels take at most: 2 ay + 1 smoothed rows, the tile
// rows within reach, speck + 2 gapY decided rows, speck square rows.
constexpr int32_t kMostSmoothRows = 15;
constexpr int32_t kMostTileRows = 2 * kContrastTileReach + 1;
constexpr int32_t kMostSpeckRows = 96 + 2 * 192;

// The rows the contrast threshold keeps for a page of geometry g. The
// newest row arrived while row d waits: its tile row's reach below,
// finished, and the smoothing below that; the oldest: the row leaving the
// mean window, or the row being made final.
struct Ring {
    int64_t raw, smooth, tiles, decided;
};

Ring RingOf(const ContrastGeometry& g) {
    const int64_t ahead = (kContrastTileReach + 1) * static_cast<int64_t>(g.tileY) - 1 + g.smoothY;
    const int64_t behind = std::max<int64_t>(g.meanY + 1, g.speck + g.gapY);
    return {ahead + behind + 2, ahead + 2, 2 * kContrastTileReach + 2, 2 * (g.speck + g.gapY) + 2};
}

// Each array starts on a line of its own.
int64_t Aligned(int64_t bytes) { return (bytes + 63) / 64 * 64; }

// The contrast threshold's arrays, carved out of one allocation in this
// order; -1 beyond 32-bit sizes.
struct Layout {
    int64_t raw, smooth, least, most, tileLeast, tileMost, lo, hi, scratch16, sums, plan, decisions, squares,
        scratchBits, total;
};

Layout LayoutOf(const ContrastGeometry& g, int32_t width, int32_t pitch) {
    const Ring ring = RingOf(g);
    const int64_t w = width;
    const int64_t tiles = static_cast<int64_t>(ContrastTileCount(width, g.tileX));
    const int64_t words = static_cast<int64_t>(ContrastBitWords(width));
    const int64_t scratchWords =
        std::max(static_cast<int64_t>(ContrastSpeckScratchWords(width, g)), words);
    const int64_t sizes[] = {ring.raw * pitch,
                             ring.smooth * w * 2,
                             w * 2,
                             w * 2,
                             ring.tiles * tiles * 2,
                             ring.tiles * tiles * 2,
                             tiles * 2,
                             tiles * 2,
                             static_cast<int64_t>(ContrastScratchLength(width)) * 2,
                             static_cast<int64_t>(DynamicColumnSumsLength(width)) * 4,
                             static_cast<int64_t>(ContrastPlanLength(width)) * 2,
                             ring.decided * words * 8,
                             static_cast<int64_t>(g.speck) * words * 8,
                             scratchWords * 8};
    int64_t offsets[sizeof sizes / sizeof sizes[0] + 1];
    int64_t at = 0;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        offsets[i] = at;
        at += Aligned(sizes[i]);
        if (at > kMaxBytes) at = kMaxBytes + 1;
    }
    Layout l;
    int64_t* fields[] = {&l.raw, &l.smooth,    &l.least, &l.most, &l.tileLeast, &l.tileMost, &l.lo,
                         &l.hi,  &l.scratch16, &l.sums,  &l.plan, &l.decisions, &l.squares,  &l.scratchBits};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) *fields[i] = offsets[i];
    l.total = at > kMaxBytes ? -1 : at;
    return l;
}

}  // namespace

int64_t ContrastHeldRows(int32_t xDpi, int32_t yDpi) { return RingOf(ContrastGeometryFor(xDpi, yDpi)).raw; }

ThresholdRows::~ThresholdRows() { Reset(); }

void ThresholdRows::Reset() {
    FreeBytes(m_storage);
    m_storage = nullptr;
    m_capacity = 0;
    m_raw = nullptr;
    m_smooth = m_least = m_most = m_tileLeast = m_tileMost = m_levelLo = m_levelHi = m_scratch16 = m_plan = nullptr;
    m_sums = nullptr;
    m_decisions = m_squares = m_scratchBits = nullptr;
    m_started = false;
    m_ended = false;
    std::memset(m_histogram, 0, sizeof m_histogram);
    m_given = m_counted = m_smoothed = m_tilesDone = m_decided = m_squaresDone = m_final = 0;
    m_lo = m_hi = 0;
}

bool ThresholdRows::CanStart(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi) {
    if (width <= 0 || pitch < width || pitch % 8 != 0) return false;
    if (method == Method::kAutomatic) return true;
    const ContrastGeometry g = ContrastGeometryFor(xDpi, yDpi);
    if (2 * g.smoothY + 1 > kMostSmoothRows || g.speck + 2 * g.gapY > kMostSpeckRows ||
        2 * g.meanY + 1 > kDynamicMaxWindowRows) {
        return false;
    }
    return LayoutOf(g, width, pitch).total >= 0;
}

bool ThresholdRows::Start(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi,
                          int32_t pageRows, Isa isa) {
    Reset();
    if (!CanStart(method, width, pitch, xDpi, yDpi)) return false;
    m_method = method;
    m_isa = isa;
    m_g = ContrastGeometryFor(xDpi, yDpi);
    if (method == Method::kContrast) {
        const Layout l = LayoutOf(m_g, width, pitch);
        m_storage = AllocateBytes(static_cast<int32_t>(l.total));
        if (m_storage == nullptr) return false;
        const Ring ring = RingOf(m_g);
        m_rawRows = ring.raw;
        m_smoothRows = ring.smooth;
        m_tileRows = ring.tiles;
        m_decidedRows = ring.decided;
        m_tiles = static_cast<int32_t>(ContrastTileCount(width, m_g.tileX));
        m_words = static_cast<int64_t>(ContrastBitWords(width));
        auto u16 = [this](int64_t at) { return reinterpret_cast<uint16_t*>(m_storage + at); };
        m_raw = m_storage + l.raw;
        m_smooth = u16(l.smooth);
        m_least = u16(l.least);
        m_most = u16(l.most);
        m_tileLeast = u16(l.tileLeast);
        m_tileMost = u16(l.tileMost);
        m_levelLo = u16(l.lo);
        m_levelHi = u16(l.hi);
        m_scratch16 = u16(l.scratch16);
        m_sums = reinterpret_cast<uint32_t*>(m_storage + l.sums);
        m_plan = u16(l.plan);
        auto u64 = [this](int64_t at) { return reinterpret_cast<uint64_t*>(m_storage + at); };
        m_decisions = u64(l.decisions);
        m_squares = u64(l.squares);
        m_scratchBits = u64(l.scratchBits);
        std::fill(m_least, m_least + width, uint16_t{0xFFFF});
        std::fill(m_most, m_most + width, uint16_t{0});
        std::memset(m_sums, 0, DynamicColumnSumsLength(width) * 4);
    }
    m_width = width;
    m_pitch = pitch;
    m_pageRows = pageRows;
    m_started = true;
    return true;
}

int64_t ThresholdRows::Clamped(int64_t given, int32_t pageRows) {
    // Rows past the page's height are not the page's.
    return pageRows > 0 && given > pageRows ? pageRows : given;
}

bool ThresholdRows::Holds(Method method, int64_t given, int64_t rows, int32_t pitch, int32_t pageRows) {
    if (method != Method::kAutomatic) return true;
    const int64_t all = Clamped(given + std::max<int64_t>(rows, 0), pageRows);
    return all <= kMaxBytes / std::max(pitch, 1);
}

int64_t ThresholdRows::FinishedAfter(Method method, const ContrastGeometry& g, int64_t given, bool ended) {
    if (ended) return given;
    if (method == Method::kAutomatic) return 0;
    // Tile rows finished by the smoothed rows, the rows of the tile rows
    // whose reach below is finished, and those of them whose decisions
    // below, for the speck test, are made.
    const int64_t tiles = given > g.smoothY ? (given - g.smoothY) / g.tileY : 0;
    const int64_t decided = std::min(given, std::max<int64_t>(0, tiles - kContrastTileReach) * g.tileY);
    return std::max<int64_t>(0, decided - (g.speck + g.gapY - 1));
}

bool ThresholdRows::EndsWith(int64_t given, bool end) const {
    return end || (m_pageRows > 0 && given >= m_pageRows);
}

int32_t ThresholdRows::RowsFor(int64_t rows, bool end) const {
    if (!m_started || m_ended) return 0;
    const int64_t given = Clamped(m_given + std::max<int64_t>(rows, 0), m_pageRows);
    const int64_t upTo = FinishedAfter(m_method, m_g, given, EndsWith(given, end));
    return static_cast<int32_t>(upTo > m_final ? upTo - m_final : 0);
}

int32_t ThresholdRows::FirstRows(Method method, int32_t xDpi, int32_t yDpi, int32_t pageRows, int64_t rows,
                                 bool end) {
    const int64_t given = Clamped(std::max<int64_t>(rows, 0), pageRows);
    const bool ended = end || (pageRows > 0 && given >= pageRows);
    return static_cast<int32_t>(FinishedAfter(method, ContrastGeometryFor(xDpi, yDpi), given, ended));
}

bool ThresholdRows::Reserve(int64_t rows) {
    if (!m_started || m_method != Method::kAutomatic || m_ended) return true;
    const int64_t need = Clamped(m_given + std::max<int64_t>(rows, 0), m_pageRows);
    if (need <= m_capacity) return true;
    if (!Holds(rows)) return false;
    // Grown by half again at least, so that a page of many small bands
    // is copied a few times, not once a band; never past the page.
    const int64_t most = std::min(kMaxBytes / m_pitch, m_pageRows > 0 ? m_pageRows : kMaxBytes);
    const int64_t capacity = std::max(need, std::min(most, m_capacity + m_capacity / 2 + 64));
    uint8_t* grown = AllocateBytes(static_cast<int32_t>(capacity * m_pitch));
    if (grown == nullptr) return false;
    if (m_given > 0) std::memcpy(grown, m_storage, static_cast<size_t>(m_given * m_pitch));
    FreeBytes(m_storage);
    m_storage = grown;
    m_capacity = capacity;
    return true;
}

uint8_t* ThresholdRows::Raw(int64_t r) const { return m_raw + (r % m_rawRows) * m_pitch; }
uint16_t* ThresholdRows::SmoothRow(int64_t r) const { return m_smooth + (r % m_smoothRows) * m_width; }
uint16_t* ThresholdRows::TileLeast(int64_t j) const { return m_tileLeast + (j % m_tileRows) * m_tiles; }
uint16_t* ThresholdRows::TileMost(int64_t j) const { return m_tileMost + (j % m_tileRows) * m_tiles; }
uint64_t* ThresholdRows::Decision(int64_t r) const { return m_decisions + (r % m_decidedRows) * m_words; }
uint64_t* ThresholdRows::Square(int64_t r) const { return m_squares + (r % m_g.speck) * m_words; }

int32_t ThresholdRows::Add(const uint8_t* rows, int32_t count, bool end, int32_t level, uint8_t* out) {
    if (!m_started || m_ended) return 0;
    int32_t made = 0;
    for (int32_t i = 0; i < count && !m_ended; ++i) {
        const uint8_t* row = rows + static_cast<size_t>(i) * m_pitch;
        if (m_method == Method::kAutomatic) {
            if (m_given >= m_capacity) break;  // no room made for it
            std::memcpy(m_storage + m_given * m_pitch, row, static_cast<size_t>(m_pitch));
            ++m_given;
        } else {
            Give(row);
            while (m_smoothed + m_g.smoothY < m_given) Smooth(level, out, &made);
        }
        if (m_pageRows > 0 && m_given >= m_pageRows) End(level, out, &made);
    }
    if (end) End(level, out, &made);
    return made;
}

void ThresholdRows::Give(const uint8_t* row) {
    if (m_given - m_counted >= m_rawRows) CountRows();  // the row about to be overwritten
    std::memcpy(Raw(m_given), row, static_cast<size_t>(m_pitch));
    ++m_given;
}

// Adds the rows arrived since to the page's histogram, a run of the ring
// at a time (they are all still held: a tile row is finished within every
// tile height + a rows).
void ThresholdRows::CountRows() {
    while (m_counted < m_given) {
        const int64_t run = std::min(m_given - m_counted, m_rawRows - m_counted % m_rawRows);
        ContrastHistogramAddRows(Raw(m_counted), static_cast<size_t>(m_pitch), static_cast<int32_t>(run), m_width,
                                 m_histogram);
        m_counted += run;
    }
}

void ThresholdRows::End(int32_t level, uint8_t* out, int32_t* made) {
    if (m_ended) return;
    m_ended = true;
    if (m_method == Method::kAutomatic) {
        // One level for the whole page: Otsu's, or where the page shows no
        // ink to tell from its paper, the middle gray.
        ContrastHistogramAddRows(m_storage, static_cast<size_t>(m_pitch), static_cast<int32_t>(m_given), m_width,
                                 m_histogram);
        const int32_t page = OtsuLevel(m_histogram, kContrastLeast);
        const size_t outPitch = static_cast<size_t>(m_pitch / 8);
        for (int64_t r = m_final; r < m_given; ++r)
            PackAtLevel(m_storage + r * m_pitch, out + static_cast<size_t>((*made)++) * outPitch, outPitch, page);
        m_final = m_given;
        return;
    }
    while (m_smoothed < m_given) Smooth(level, out, made);
    Settle(level, out, made);
}

// The smoothed values of the next row, rows past the edges repeating the
// edge ones (past the bottom only once the page has ended).
void ThresholdRows::Smooth(int32_t level, uint8_t* out, int32_t* made) {
    const int64_t k = m_smoothed++;
    const uint8_t* rows[kMostSmoothRows];
    int32_t n = 0;
    for (int64_t r = k - m_g.smoothY; r <= k + m_g.smoothY; ++r) rows[n++] = Raw(std::clamp<int64_t>(r, 0, m_given - 1));
    ContrastSmoothTileRow(rows, m_g.smoothY, m_width, m_g.smoothX, m_scratch16, SmoothRow(k), m_least, m_most,
                          m_isa);
    const bool lastOfPage = m_ended && k == m_given - 1;
    if (k % m_g.tileY == m_g.tileY - 1 || lastOfPage) {
        ContrastTileRow(m_least, m_most, m_width, m_g.tileX, TileLeast(m_tilesDone), TileMost(m_tilesDone), m_isa);
        ++m_tilesDone;
        std::fill(m_least, m_least + m_width, uint16_t{0xFFFF});
        std::fill(m_most, m_most + m_width, uint16_t{0});
        Settle(level, out, made);
    }
}

// Decides every tile row whose reach below is finished (all of them once
// the page has ended), and makes final every row it can.
void ThresholdRows::Settle(int32_t level, uint8_t* out, int32_t* made) {
    const int32_t reach = kContrastTileReach;
    while (m_decided < m_given) {
        const int64_t j = m_decided / m_g.tileY;
        if (!m_ended && j + reach >= m_tilesDone) break;
        if (m_ended && m_smoothed < m_given) break;
        const uint16_t* least[kMostTileRows];
        const uint16_t* most[kMostTileRows];
        int32_t count = 0;
        for (int64_t t = std::max<int64_t>(0, j - reach); t <= std::min(j + reach, m_tilesDone - 1); ++t) {
            least[count] = TileLeast(t);
            most[count++] = TileMost(t);
        }
        ContrastLevels(least, most, count, m_tiles, m_levelLo, m_levelHi);
        CountRows();
        int32_t separation = 0;
        const int32_t global = OtsuLevel(m_histogram, kContrastLeast, &separation);
        const int32_t contrast = ContrastFor(separation);
        // The tile row's thresholds, worked out once for all its rows.
        ContrastPlanRow(m_levelLo, m_levelHi, global, contrast, m_g, m_width, m_plan);
        const int64_t end = std::min<int64_t>((j + 1) * m_g.tileY, m_given);
        while (m_decided < end) {
            Decide(global, contrast);
            Finish(level, out, made);
        }
    }
    Finish(level, out, made);
}

// Makes final every decided row whose decisions below it are made.
void ThresholdRows::Finish(int32_t level, uint8_t* out, int32_t* made) {
    const int32_t below = m_g.speck + m_g.gapY - 1;
    const bool all = m_ended && m_decided == m_given;
    while (m_squaresDone < m_decided && (m_squaresDone + below < m_decided || all)) MakeFinal(level, out, made);
}

// Decides the next row; the mean window's column sums are brought to its
// window only where a pixel's decision rests on them.
void ThresholdRows::Decide(int32_t global, int32_t contrast) {
    const int64_t d = m_decided;
    uint64_t* need = m_scratchBits;
    if (ContrastDecideBitsFirst(Raw(d), SmoothRow(d), m_plan, global, contrast, m_g, m_width, need, Decision(d),
                                m_isa)) {
        MeanWindow(d);
        ContrastDecideBitsWindow(SmoothRow(d), m_sums, static_cast<int32_t>(m_hi - m_lo), global, contrast, m_g,
                                 m_width, need, Decision(d), m_isa);
    }
    ++m_decided;
}

// The column sums of row d's mean window: from those of the window last
// made where it still overlaps and its rows are still held, else afresh,
// whichever adds and removes fewer rows.
void ThresholdRows::MeanWindow(int64_t d) {
    // Before the page's end the window's rows have all arrived.
    const int64_t top = std::min<int64_t>(d + m_g.meanY, m_given - 1);
    const int64_t bottom = std::max<int64_t>(0, d - m_g.meanY);
    const int64_t oldest = std::max<int64_t>(0, m_given - m_rawRows);
    const bool slide =
        bottom < m_hi && m_lo >= oldest && (bottom - m_lo) + (top + 1 - m_hi) <= top + 1 - bottom;
    if (!slide) {
        std::memset(m_sums, 0, DynamicColumnSumsLength(m_width) * 4);
        m_lo = m_hi = bottom;
    }
    // Where the window moves down, one pass over the sums takes the row
    // that leaves and adds the one that comes.
    for (; m_hi <= top && m_lo < bottom; ++m_hi, ++m_lo)
        DynamicReplaceRow(Raw(m_lo), Raw(m_hi), m_sums, m_width, m_isa);
    for (; m_hi <= top; ++m_hi) DynamicAddRow(Raw(m_hi), m_sums, m_width, m_isa);
    for (; m_lo < bottom; ++m_lo) DynamicRemoveRow(Raw(m_lo), m_sums, m_width, m_isa);
}

// The speck squares of the next row, then that row with its specks
// cleared, packed.
void ThresholdRows::MakeFinal(int32_t level, uint8_t* out, int32_t* made) {
    const int64_t y = m_squaresDone++;
    const uint64_t* rows[kMostSpeckRows];
    int32_t n = 0;
    for (int64_t r = y - m_g.gapY; r < y + m_g.speck + m_g.gapY; ++r)
        rows[n++] = r >= 0 && r < m_decided ? Decision(r) : nullptr;
    ContrastSpeckSquareBits(rows, m_g, m_width, m_scratchBits, Square(y), m_isa);
    n = 0;
    for (int64_t r = y - m_g.speck + 1; r <= y; ++r) rows[n++] = r >= 0 ? Square(r) : nullptr;
    const size_t outPitch = static_cast<size_t>(m_pitch / 8);
    ContrastClearPackBits(Decision(y), rows, m_g, Raw(y), m_width, m_pitch, level, m_scratchBits,
                          out + static_cast<size_t>((*made)++) * outPitch, m_isa);
    m_final = y + 1;
}

}  // namespace scanband
