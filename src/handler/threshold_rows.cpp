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
// Rows the smoothing makes a call at most.
constexpr int32_t kSmoothBatch = 32;

// The rows the contrast threshold keeps for a page of geometry g. The
// newest row arrived while row d waits: its tile row's reach below,
// finished, and the smoothing below that; the oldest: the row leaving the
// mean window, or the row being made final.
struct Ring {
    int64_t raw, smooth, tiles, decided, squares;
};

// A step's stages run ahead of one another by up to a step (a decision
// step is whole tile rows, at least one), and at the page's end smoothing
// runs the smoothing's half height past the rows given: each ring holds as
// many rows more as that.
int64_t StepRows(const ContrastGeometry& g) {
    return std::max<int64_t>(ThresholdRows::kStepRows, g.tileY);
}

Ring RingOf(const ContrastGeometry& g) {
    const int64_t ahead = (kContrastTileReach + 1) * static_cast<int64_t>(g.tileY) - 1 + g.smoothY;
    const int64_t behind = std::max<int64_t>(g.meanY + 1, g.speck + g.gapY);
    const int64_t step = StepRows(g), more = step + g.smoothY + g.tileY + 2;
    return {ahead + behind + 2 + ThresholdRows::kStepRows, ahead + 2 + more,
            2 * kContrastTileReach + 2 + (more + g.tileY - 1) / g.tileY, 2 * (g.speck + g.gapY) + 2 + more,
            g.speck + step + 1};
}

// Each array starts on a line of its own.
int64_t Aligned(int64_t bytes) { return (bytes + 63) / 64 * 64; }

// The contrast threshold's arrays, carved out of one allocation in this
// order, then each part's; -1 beyond 32-bit sizes.
struct Layout {
    int64_t raw, smooth, tileLeast, tileMost, decisions, squares, least, most, leastOut, mostOut, counts, partsAt,
        partBytes, total;
    // Within a part's block.
    int64_t scratch16, partLeast, partMost, lo, hi, plan, sums, scratchBits, partSquares;
};

// Offsets of `n` arrays of the given sizes laid out from `at`, into
// `offsets`; the end, or kMaxBytes + 1 beyond it.
int64_t LayOut(const int64_t* sizes, int32_t n, int64_t at, int64_t* offsets) {
    for (int32_t i = 0; i < n; ++i) {
        offsets[i] = at;
        at += Aligned(sizes[i]);
        if (at > kMaxBytes) at = kMaxBytes + 1;
    }
    return at;
}

Layout LayoutOf(const ContrastGeometry& g, int32_t width, int32_t pitch, int32_t parts) {
    const Ring ring = RingOf(g);
    const int64_t w = width;
    const int64_t tiles = static_cast<int64_t>(ContrastTileCount(width, g.tileX));
    const int64_t words = static_cast<int64_t>(ContrastBitWords(width));
    const int64_t scratchWords = std::max(static_cast<int64_t>(ContrastSpeckScratchWords(width, g)), words);
    Layout l;
    const int64_t shared[] = {ring.raw * pitch,   ring.smooth * w * 2,  ring.tiles * tiles * 2, ring.tiles * tiles * 2,
                              ring.decided * words * 8, ring.squares * words * 8, w * 2, w * 2, w * 2, w * 2,
                              ring.tiles * 256 * 4};
    int64_t at[11];
    const int64_t end = LayOut(shared, 11, 0, at);
    l.raw = at[0], l.smooth = at[1], l.tileLeast = at[2], l.tileMost = at[3], l.decisions = at[4];
    l.squares = at[5], l.least = at[6], l.most = at[7], l.leastOut = at[8], l.mostOut = at[9], l.counts = at[10];
    const int64_t own[] = {static_cast<int64_t>(ContrastScratchLength(width)) * 2,
                           w * 2,
                           w * 2,
                           tiles * 2,
                           tiles * 2,
                           static_cast<int64_t>(ContrastPlanLength(width)) * 2,
                           static_cast<int64_t>(DynamicColumnSumsLength(width)) * 4,
                           scratchWords * 8,
                           static_cast<int64_t>(g.speck) * words * 8};
    int64_t in[9];
    l.partBytes = LayOut(own, 9, 0, in);
    l.scratch16 = in[0], l.partLeast = in[1], l.partMost = in[2], l.lo = in[3], l.hi = in[4], l.plan = in[5];
    l.sums = in[6], l.scratchBits = in[7], l.partSquares = in[8];
    l.partsAt = end;
    const int64_t total = end + std::min<int64_t>(l.partBytes, kMaxBytes + 1) * std::max(parts, 1);
    l.total = end > kMaxBytes || l.partBytes > kMaxBytes || total > kMaxBytes ? -1 : total;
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
    m_smooth = m_least = m_most = m_leastOut = m_mostOut = m_tileLeast = m_tileMost = nullptr;
    m_decisions = m_squares = nullptr;
    m_counts = nullptr;
    for (Part& part : m_part) part = Part{};
    m_parts = 1;
    m_started = false;
    m_ended = false;
    std::memset(m_histogram, 0, sizeof m_histogram);
    m_given = m_counted = m_smoothed = m_tilesDone = m_decided = m_squaresDone = m_final = 0;
}

bool ThresholdRows::CanStart(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi) {
    if (width <= 0 || pitch < width || pitch % 8 != 0) return false;
    if (method == Method::kAutomatic) return true;
    const ContrastGeometry g = ContrastGeometryFor(xDpi, yDpi);
    if (2 * g.smoothY + 1 > kMostSmoothRows || g.speck + 2 * g.gapY > kMostSpeckRows ||
        2 * g.meanY + 1 > kDynamicMaxWindowRows) {
        return false;
    }
    return LayoutOf(g, width, pitch, 1).total >= 0;
}

bool ThresholdRows::Start(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi,
                          int32_t pageRows, Isa isa, int32_t parts) {
    Reset();
    if (!CanStart(method, width, pitch, xDpi, yDpi)) return false;
    m_method = method;
    m_isa = isa;
    m_g = ContrastGeometryFor(xDpi, yDpi);
    if (method == Method::kContrast) {
        // Room for every part where it fits, else for one (CanStart's).
        m_parts = std::clamp(parts, 1, kMostParts);
        Layout l = LayoutOf(m_g, width, pitch, m_parts);
        if (l.total < 0) m_parts = 1, l = LayoutOf(m_g, width, pitch, 1);
        m_storage = AllocateBytes(static_cast<int32_t>(l.total));
        if (m_storage == nullptr && m_parts > 1) {
            m_parts = 1;
            l = LayoutOf(m_g, width, pitch, 1);
            m_storage = AllocateBytes(static_cast<int32_t>(l.total));
        }
        if (m_storage == nullptr) return false;
        const Ring ring = RingOf(m_g);
        m_rawRows = ring.raw;
        m_smoothRows = ring.smooth;
        m_tileRows = ring.tiles;
        m_decidedRows = ring.decided;
        m_squareRows = ring.squares;
        m_tiles = static_cast<int32_t>(ContrastTileCount(width, m_g.tileX));
        m_words = static_cast<int64_t>(ContrastBitWords(width));
        m_narrowColumns =
            ContrastNarrowColumns(isa) && 2 * static_cast<int64_t>(m_g.meanY) + 1 <= kContrastNarrowColumnRows;
        auto u16 = [this](int64_t at) { return reinterpret_cast<uint16_t*>(m_storage + at); };
        auto u64 = [this](int64_t at) { return reinterpret_cast<uint64_t*>(m_storage + at); };
        m_raw = m_storage + l.raw;
        m_smooth = u16(l.smooth);
        m_least = u16(l.least);
        m_most = u16(l.most);
        m_leastOut = u16(l.leastOut);
        m_mostOut = u16(l.mostOut);
        m_tileLeast = u16(l.tileLeast);
        m_tileMost = u16(l.tileMost);
        m_decisions = u64(l.decisions);
        m_squares = u64(l.squares);
        m_counts = reinterpret_cast<uint32_t*>(m_storage + l.counts);
        for (int32_t p = 0; p < m_parts; ++p) {
            const int64_t at = l.partsAt + p * l.partBytes;
            Part& part = m_part[p];
            part.scratch16 = u16(at + l.scratch16);
            part.least = u16(at + l.partLeast);
            part.most = u16(at + l.partMost);
            part.levelLo = u16(at + l.lo);
            part.levelHi = u16(at + l.hi);
            part.plan = u16(at + l.plan);
            part.sums = reinterpret_cast<uint32_t*>(m_storage + at + l.sums);
            part.narrowSums = u16(at + l.sums);
            part.scratchBits = u64(at + l.scratchBits);
            part.squares = u64(at + l.partSquares);
            part.lo = part.hi = 0;
        }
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
uint32_t* ThresholdRows::Counts(int64_t t) const { return m_counts + (t % m_tileRows) * 256; }
uint64_t* ThresholdRows::Square(int64_t r) const { return m_squares + (r % m_squareRows) * m_words; }

int32_t ThresholdRows::Add(const uint8_t* rows, int32_t count, bool end, int32_t level, uint8_t* out,
                           WorkerPool* pool) {
    if (!m_started || m_ended) return 0;
    int32_t made = 0;
    if (m_method == Method::kAutomatic) {
        for (int32_t i = 0; i < count && !m_ended; ++i) {
            if (m_given >= m_capacity) break;  // no room made for it
            std::memcpy(m_storage + m_given * m_pitch, rows + static_cast<size_t>(i) * m_pitch,
                        static_cast<size_t>(m_pitch));
            ++m_given;
            if (m_pageRows > 0 && m_given >= m_pageRows) EndAutomatic(out, &made);
        }
        if (end) EndAutomatic(out, &made);
        return made;
    }
    // A step's rows at a time; rows past the page's height are not taken.
    for (int32_t i = 0; i < count && !m_ended;) {
        int64_t n = std::min<int64_t>(count - i, kStepRows);
        if (m_pageRows > 0) n = std::min<int64_t>(n, m_pageRows - m_given);
        // A run of the ring at a time.
        for (int64_t r = 0; r < n;) {
            const int64_t run = std::min(n - r, m_rawRows - (m_given + r) % m_rawRows);
            const uint8_t* from = rows + static_cast<size_t>(i + r) * m_pitch;
            const size_t bytes = static_cast<size_t>(run * m_pitch);
            if (pool != nullptr) {
                pool->Copy(Raw(m_given + r), from, bytes);
            } else {
                std::memcpy(Raw(m_given + r), from, bytes);
            }
            r += run;
        }
        m_given += n;
        i += static_cast<int32_t>(n);
        if (m_pageRows > 0 && m_given >= m_pageRows) m_ended = true;
        Steps(level, out, &made, pool);
    }
    if (end && !m_ended) {
        m_ended = true;
        Steps(level, out, &made, pool);
    }
    return made;
}

// The page's level for tile row j is that of the rows up to
// (j + reach + 1) tile heights + ay (or the page's end): the rows arrived
// when the sequence of rows finishes tile row j + reach. Tile row t's
// segment of them is [t ty + ay, (t + 1) ty + ay) (from 0 for the first),
// counted as the tile row is finished, in the histogram of its own
// (Counts(t)); the page's histogram adds them in order as tile rows are
// decided.
void ThresholdRows::CountSegment(int64_t t) {
    uint32_t* counts = Counts(t);
    std::fill(counts, counts + 256, 0u);
    int64_t r = t == 0 ? 0 : t * m_g.tileY + m_g.smoothY;
    const int64_t end = std::min<int64_t>((t + 1) * m_g.tileY + m_g.smoothY, m_given);
    while (r < end) {
        const int64_t run = std::min(end - r, m_rawRows - r % m_rawRows);
        ContrastHistogramAddRows(Raw(r), static_cast<size_t>(m_pitch), static_cast<int32_t>(run), m_width, counts);
        r += run;
    }
}

void ThresholdRows::EndAutomatic(uint8_t* out, int32_t* made) {
    if (m_ended) return;
    m_ended = true;
    // One level for the whole page: Otsu's, or where the page shows no ink
    // to tell from its paper, the middle gray.
    ContrastHistogramAddRows(m_storage, static_cast<size_t>(m_pitch), static_cast<int32_t>(m_given), m_width,
                             m_histogram);
    const int32_t page = OtsuLevel(m_histogram, kContrastLeast);
    const size_t outPitch = static_cast<size_t>(m_pitch / 8);
    for (int64_t r = m_final; r < m_given; ++r)
        PackAtLevel(m_storage + r * m_pitch, out + static_cast<size_t>((*made)++) * outPitch, outPitch, page);
    m_final = m_given;
}

template <class Body>
void ThresholdRows::Split(WorkerPool* pool, int64_t count, int64_t grain, const Body& body) {
    if (count <= 0) return;
    const int32_t parts = pool == nullptr ? 1 : std::min(pool->Parts(count, grain), m_parts);
    if (parts <= 1) return body(m_part[0], int64_t{0}, count);
    // One part for each of the pool's ranges, each in a Part of its own.
    struct Job {
        const Body* body;
        Part* part;
        int64_t count;
        int32_t parts;
    } job{&body, m_part, count, parts};
    pool->Run(parts, [](void* context, int32_t p) {
        const Job& j = *static_cast<const Job*>(context);
        (*j.body)(j.part[p], j.count * p / j.parts, j.count * (p + 1) / j.parts);
    }, &job);
}

void ThresholdRows::Steps(int32_t level, uint8_t* out, int32_t* made, WorkerPool* pool) {
    for (bool more = true; more;) {
        more = SmoothStep(pool);
        more = DecideStep(pool) || more;
        more = FinalStep(level, out, made, pool) || more;
    }
}

// Smooths the rows [s0, s1) of tile rows first to last, finishing each
// (`complete` for the last: the page's last rows) from its columns.
void ThresholdRows::SmoothTileRows(Part& part, int64_t first, int64_t last, int64_t s0, int64_t s1, bool complete) {
    const int32_t ty = m_g.tileY;
    for (int64_t t = first; t <= last; ++t) {
        const int64_t k0 = std::max(t * ty, s0), k1 = std::min((t + 1) * ty, s1);
        // A tile row begun in an earlier step goes on from its columns.
        if (k0 > t * ty) {
            std::copy(m_least, m_least + m_width, part.least);
            std::copy(m_most, m_most + m_width, part.most);
        } else {
            std::fill(part.least, part.least + m_width, uint16_t{0xFFFF});
            std::fill(part.most, part.most + m_width, uint16_t{0});
        }
        // Up to kSmoothBatch rows a call: rows past the edges repeat the
        // edge ones (past the bottom only once the page has ended).
        for (int64_t b = k0; b < k1; b += kSmoothBatch) {
            const int64_t e = std::min<int64_t>(k1, b + kSmoothBatch);
            const uint8_t* rows[kSmoothBatch + kMostSmoothRows];
            uint16_t* sums[kSmoothBatch];
            int32_t n = 0;
            for (int64_t r = b - m_g.smoothY; r < e + m_g.smoothY; ++r)
                rows[n++] = Raw(std::clamp<int64_t>(r, 0, m_given - 1));
            for (int64_t k = b; k < e; ++k) sums[k - b] = SmoothRow(k);
            ContrastSmoothTileRows(rows, static_cast<int32_t>(e - b), m_g.smoothY, m_width, m_g.smoothX,
                                   part.scratch16, sums, part.least, part.most, m_isa);
        }
        if (k1 == (t + 1) * ty || (complete && t == last)) {
            ContrastTileRow(part.least, part.most, m_width, m_g.tileX, TileLeast(t), TileMost(t), m_isa);
            CountSegment(t);
        } else {
            // Left for the next step (only the last can be), in the other
            // pair of columns: the first may be reading this one.
            std::copy(part.least, part.least + m_width, m_leastOut);
            std::copy(part.most, part.most + m_width, m_mostOut);
        }
    }
}

// The smoothed values of up to a step of rows: those whose rows below
// have arrived (all of them once the page has ended), and the tile rows
// they finish.
bool ThresholdRows::SmoothStep(WorkerPool* pool) {
    const int64_t target = m_ended ? m_given : std::max(m_smoothed, m_given - m_g.smoothY);
    if (m_smoothed >= target) return false;
    const int64_t s0 = m_smoothed, s1 = std::min(target, s0 + StepRows(m_g));
    const int32_t ty = m_g.tileY;
    const int64_t first = s0 / ty, last = (s1 - 1) / ty;
    const bool complete = m_ended && s1 == m_given;
    // Parts of whole tile rows; the tile row a step ends in, if unfinished,
    // is the last part's, which leaves its columns for the next step.
    Split(pool, last - first + 1, 1, [&](Part& part, int64_t begin, int64_t end) {
        SmoothTileRows(part, first + begin, first + end - 1, s0, s1, complete);
    });
    if (s1 % ty != 0 && !complete) {
        std::swap(m_least, m_leastOut);
        std::swap(m_most, m_mostOut);
    }
    m_smoothed = s1;
    m_tilesDone = complete ? last + 1 : s1 / ty;
    return true;
}

// Decides tile row j's rows, its levels from the tile rows within reach
// that the page has.
void ThresholdRows::DecideTileRow(Part& part, int64_t j, int32_t global, int32_t contrast) {
    const int32_t reach = kContrastTileReach;
    const uint16_t* least[kMostTileRows];
    const uint16_t* most[kMostTileRows];
    int32_t count = 0;
    for (int64_t t = std::max<int64_t>(0, j - reach); t <= std::min(j + reach, m_tilesDone - 1); ++t) {
        least[count] = TileLeast(t);
        most[count++] = TileMost(t);
    }
    ContrastLevels(least, most, count, m_tiles, part.levelLo, part.levelHi, m_isa);
    // The tile row's thresholds, worked out once for all its rows.
    ContrastPlanRow(part.levelLo, part.levelHi, global, contrast, m_g, m_width, part.plan, m_isa);
    const int64_t first = j * m_g.tileY, end = std::min<int64_t>((j + 1) * m_g.tileY, m_given);
    // The rows' places in their rings, followed from the first's.
    int64_t raw = first % m_rawRows, smooth = first % m_smoothRows, decided = first % m_decidedRows;
    for (int64_t d = first; d < end; ++d) {
        const uint8_t* row = m_raw + raw * m_pitch;
        const uint16_t* sums = m_smooth + smooth * m_width;
        uint64_t* black = m_decisions + decided * m_words;
        // The mean window's column sums are brought to the row only where
        // a pixel's decision rests on them.
        uint64_t* need = part.scratchBits;
        if (ContrastDecideBitsFirst(row, sums, part.plan, global, contrast, m_g, m_width, need, black, m_isa)) {
            MeanWindow(part, d);
            const int32_t windowRows = static_cast<int32_t>(part.hi - part.lo);
            if (m_narrowColumns) {
                ContrastDecideBitsWindow(sums, part.narrowSums, windowRows, global, contrast, m_g, m_width, need,
                                         black, m_isa);
            } else {
                ContrastDecideBitsWindow(sums, part.sums, windowRows, global, contrast, m_g, m_width, need, black,
                                         m_isa);
            }
        }
        if (++raw == m_rawRows) raw = 0;
        if (++smooth == m_smoothRows) smooth = 0;
        if (++decided == m_decidedRows) decided = 0;
    }
}

// Decides up to a step of whole tile rows: those whose reach below is
// finished (all of them once the page has ended and is smoothed). A tile
// row's level is the page's from the rows up to where the rows that finish
// its reach come with their smoothing's rows below (or the page's end),
// whenever it is decided.
bool ThresholdRows::DecideStep(WorkerPool* pool) {
    const int32_t reach = kContrastTileReach, ty = m_g.tileY;
    if (m_decided >= m_given || (m_ended && m_smoothed < m_given)) return false;
    const int64_t j0 = m_decided / ty;
    int64_t j1 = m_ended ? (m_given + ty - 1) / ty : m_tilesDone - reach;
    j1 = std::min(j1, j0 + std::max<int64_t>(1, StepRows(m_g) / ty));
    if (j1 <= j0) return false;
    // Each part takes the page's histogram as it stands and adds the
    // segments up to each of its tile rows' in a copy of its own; the
    // page's then goes on to the step's last.
    auto add = [this](uint32_t* histogram, int64_t* counted, int64_t upTo) {
        for (; *counted <= upTo; ++*counted) {
            const uint32_t* counts = Counts(*counted);
            for (int32_t v = 0; v < 256; ++v) histogram[v] += counts[v];
        }
    };
    Split(pool, j1 - j0, 1, [&](Part& part, int64_t begin, int64_t end) {
        std::copy(m_histogram, m_histogram + 256, part.histogram);
        int64_t counted = m_counted;
        for (int64_t j = j0 + begin; j < j0 + end; ++j) {
            add(part.histogram, &counted, std::min(j + reach, m_tilesDone - 1));
            int32_t separation = 0;
            const int32_t global = OtsuLevel(part.histogram, kContrastLeast, &separation);
            DecideTileRow(part, j, global, ContrastFor(separation));
        }
    });
    add(m_histogram, &m_counted, std::min(j1 - 1 + reach, m_tilesDone - 1));
    m_decided = std::min<int64_t>(j1 * ty, m_given);
    return true;
}

// The column sums of row d's mean window: from those of the window the part
// made last where it still overlaps and its rows are still held, else
// afresh, whichever adds and removes fewer rows.
void ThresholdRows::MeanWindow(Part& part, int64_t d) const {
    // Before the page's end the window's rows have all arrived.
    const int64_t top = std::min<int64_t>(d + m_g.meanY, m_given - 1);
    const int64_t bottom = std::max<int64_t>(0, d - m_g.meanY);
    const int64_t oldest = std::max<int64_t>(0, m_given - m_rawRows);
    const bool slide =
        bottom < part.hi && part.lo >= oldest && (bottom - part.lo) + (top + 1 - part.hi) <= top + 1 - bottom;
    if (!slide) {
        std::memset(part.sums, 0, DynamicColumnSumsLength(m_width) * 4);
        part.lo = part.hi = bottom;
    }
    if (m_narrowColumns) {
        for (; part.hi <= top && part.lo < bottom; ++part.hi, ++part.lo)
            ContrastMoveColumns(Raw(part.lo), Raw(part.hi), part.narrowSums, m_width, m_isa);
        for (; part.hi <= top; ++part.hi) ContrastMoveColumns(nullptr, Raw(part.hi), part.narrowSums, m_width, m_isa);
        for (; part.lo < bottom; ++part.lo) ContrastMoveColumns(Raw(part.lo), nullptr, part.narrowSums, m_width, m_isa);
        return;
    }
    // Where the window moves down, one pass over the sums takes the row
    // that leaves and adds the one that comes.
    for (; part.hi <= top && part.lo < bottom; ++part.hi, ++part.lo)
        DynamicReplaceRow(Raw(part.lo), Raw(part.hi), part.sums, m_width, m_isa);
    for (; part.hi <= top; ++part.hi) DynamicAddRow(Raw(part.hi), part.sums, m_width, m_isa);
    for (; part.lo < bottom; ++part.lo) DynamicRemoveRow(Raw(part.lo), part.sums, m_width, m_isa);
}

// Makes final up to a step of decided rows whose decisions below are made
// (all of them once the page has ended and is decided): their speck
// squares, then each row with its specks cleared, packed (a row's specks
// are those of the squares of the speck rows up to it).
bool ThresholdRows::FinalStep(int32_t level, uint8_t* out, int32_t* made, WorkerPool* pool) {
    const int64_t below = m_g.speck + m_g.gapY - 1;
    const bool all = m_ended && m_decided == m_given;
    const int64_t target = all ? m_decided : m_decided - below;
    if (m_final >= target) return false;
    const int64_t f0 = m_final, f1 = std::min(target, f0 + StepRows(m_g));
    const int64_t grain = WorkerPool::RowGrain(m_pitch);
    const size_t outPitch = static_cast<size_t>(m_pitch / 8);
    uint8_t* const to = out + static_cast<size_t>(*made) * outPitch;
    Split(pool, f1 - f0, grain, [&](Part& part, int64_t begin, int64_t end) {
        const int64_t b = f0 + begin, e = f0 + end;
        // Rows [first, last) of a ring of `ringRows` rows of `words` words
        // from `base` into `rows`, null before row 0 and from row `end`:
        // one division for all of them.
        auto ringRows = [](uint64_t* base, int64_t ringRows, int64_t words, int64_t first, int64_t last, int64_t end,
                           const uint64_t** rows) {
            int64_t slot = std::max<int64_t>(first, 0) % ringRows;
            for (int64_t r = first; r < last; ++r) {
                if (r < 0) {
                    *rows++ = nullptr;
                    continue;
                }
                *rows++ = r < end ? base + slot * words : nullptr;
                if (++slot == ringRows) slot = 0;
            }
        };
        // The squares of row y: rows y − gapY to y + speck + gapY − 1.
        auto squares = [&](int64_t y, uint64_t* into) {
            const uint64_t* rows[kMostSpeckRows];
            ringRows(m_decisions, m_decidedRows, m_words, y - m_g.gapY, y + m_g.speck + m_g.gapY, m_decided, rows);
            ContrastSpeckSquareBits(rows, m_g, m_width, part.scratchBits, into, m_isa);
        };
        // The rows of this step just above the part's are another part's:
        // their squares are made again here, for this part alone.
        const int64_t again = std::max(f0, b - m_g.speck + 1);
        for (int64_t y = again; y < b; ++y) squares(y, part.squares + (y % m_g.speck) * m_words);
        for (int64_t y = b; y < e; ++y) squares(y, Square(y));
        for (int64_t y = b; y < e; ++y) {
            const uint64_t* rows[kMostSpeckRows];
            const int64_t first = y - m_g.speck + 1;
            ringRows(m_squares, m_squareRows, m_words, first, y + 1, y + 1, rows);
            // Those made again above the part's rows, from the part's own.
            for (int64_t r = std::max(first, again); r < b && r <= y; ++r)
                rows[r - first] = part.squares + (r % m_g.speck) * m_words;
            ContrastClearPackBits(Decision(y), rows, m_g, Raw(y), m_width, m_pitch, level, part.scratchBits,
                                  to + static_cast<size_t>(y - f0) * outPitch, m_isa);
        }
    });
    *made += static_cast<int32_t>(f1 - f0);
    m_final = m_squaresDone = f1;
    return true;
}

}  // namespace scanband
