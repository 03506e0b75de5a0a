// Finishing a whole page (see finish.h).
#include "page/finish.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "handler/workers.h"
#include "page/page_parts.h"
#include "page/shear_kernel.h"

namespace scanband {
namespace page {

namespace {

constexpr double kPi = 3.14159265358979323846;

// body(begin, end) over the rows, in parts of some 16 KiB of rows at least.
template <class Body>
void ForRows(WorkerPool* pool, int32_t rows, int64_t rowBytes, const Body& body) {
    ForRowParts(pool, rows, RowParts(pool, rows, WorkerPool::RowGrain(rowBytes)),
                [&body](int32_t, int64_t begin, int64_t end) { body(begin, end); });
}

}  // namespace

namespace {

// Rows [y0, y1) of `d`, `src` turned clockwise by a quarter turn
// (`degrees` 90) or three. Each output row reads the source down a
// column, so the rows are made in tiles whose source lines stay in the
// cache; `Ch` samples a pixel, copied whole.
template <int Ch>
void TurnRows(const View& src, const View& d, int32_t degrees, int64_t y0, int64_t y1) {
    const int32_t w = src.width, h = src.height;
    constexpr int32_t kTile = 64;
    for (int64_t ty = y0; ty < y1; ty += kTile) {
        const int32_t yEnd = static_cast<int32_t>(std::min<int64_t>(y1, ty + kTile));
        for (int32_t tx = 0; tx < d.width; tx += kTile) {
            const int32_t xEnd = std::min(d.width, tx + kTile);
            for (int32_t y = static_cast<int32_t>(ty); y < yEnd; ++y) {
                uint8_t* out = d.Row(y) + static_cast<ptrdiff_t>(tx) * Ch;
                if (degrees == 90) {
                    // d(x, y) = src(y, h - 1 - x): up column y.
                    const uint8_t* in = src.Row(h - 1 - tx) + static_cast<ptrdiff_t>(y) * Ch;
                    for (int32_t x = tx; x < xEnd; ++x, out += Ch, in -= src.stride)
                        for (int c = 0; c < Ch; ++c) out[c] = in[c];
                } else {
                    // d(x, y) = src(w - 1 - y, x): down column w - 1 - y.
                    const uint8_t* in = src.Row(tx) + static_cast<ptrdiff_t>(w - 1 - y) * Ch;
                    for (int32_t x = tx; x < xEnd; ++x, out += Ch, in += src.stride)
                        for (int c = 0; c < Ch; ++c) out[c] = in[c];
                }
            }
        }
    }
}

// The 8 x 8 samples of eight words (word r's byte c, lowest first: row r,
// column c) transposed in place: word k then holds column k.
inline void Transpose8(uint64_t a[8]) {
    for (int r = 0; r < 8; r += 2) {
        const uint64_t t = ((a[r] >> 8) ^ a[r + 1]) & 0x00FF00FF00FF00FFull;
        a[r + 1] ^= t;
        a[r] ^= t << 8;
    }
    for (int r : {0, 1, 4, 5}) {
        const uint64_t t = ((a[r] >> 16) ^ a[r + 2]) & 0x0000FFFF0000FFFFull;
        a[r + 2] ^= t;
        a[r] ^= t << 16;
    }
    for (int r = 0; r < 4; ++r) {
        const uint64_t t = ((a[r] >> 32) ^ a[r + 4]) & 0x00000000FFFFFFFFull;
        a[r + 4] ^= t;
        a[r] ^= t << 32;
    }
}

// A word's bytes from memory, the first lowest, on any processor (one
// load or store where the processor keeps its words so).
inline uint64_t LoadWord(const uint8_t* p) {
    uint64_t v = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
#else
    std::memcpy(&v, p, 8);
#endif
    return v;
}
inline void StoreWord(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
#else
    std::memcpy(p, &v, 8);
#endif
}

// Rows [y0, y1) of `d`, a gray `src` turned by a quarter turn or three,
// in blocks of 8 x 8 samples transposed in eight words; the rows and
// columns past the last whole block one sample at a time.
void QuarterTurnGray(const View& src, const View& d, int32_t degrees, int64_t y0, int64_t y1) {
    const int32_t w = src.width, h = src.height;
    auto sample = [&](int32_t x, int32_t y) {
        return degrees == 90 ? src.Row(h - 1 - x)[y] : src.Row(x)[w - 1 - y];
    };
    // Spans of 256 output columns (source rows), so that the source lines
    // and pages one span reads stay in the caches over its rows.
    constexpr int32_t kSpan = 256;
    for (int32_t tx = 0; tx < d.width; tx += kSpan) {
        const int32_t xEnd = std::min(d.width, tx + kSpan);
        const int32_t xBlocks = tx + (xEnd - tx) / 8 * 8;
        int32_t y = static_cast<int32_t>(y0);
        for (; y + 8 <= y1; y += 8) {
            for (int32_t x = tx; x < xBlocks; x += 8) {
                uint64_t a[8];
                // Word r: source row h - 1 - x - r from column y (90), or
                // source row x + r from column w - 8 - y (270).
                for (int r = 0; r < 8; ++r)
                    a[r] = degrees == 90 ? LoadWord(src.Row(h - 1 - x - r) + y)
                                         : LoadWord(src.Row(x + r) + (w - 8 - y));
                Transpose8(a);
                for (int j = 0; j < 8; ++j) StoreWord(d.Row(y + j) + x, a[degrees == 90 ? j : 7 - j]);
            }
            for (int32_t j = y; j < y + 8; ++j)
                for (int32_t x = xBlocks; x < xEnd; ++x) d.Row(j)[x] = sample(x, j);
        }
        for (; y < y1; ++y)
            for (int32_t x = tx; x < xEnd; ++x) d.Row(y)[x] = sample(x, y);
    }
}

// Rows [y0, y1) of `d`, `src` turned by 180: each row is a source row
// backwards, eight samples at a time in a byte-reversed word on a gray
// picture.
template <int Ch>
void HalfTurnRows(const View& src, const View& d, int64_t y0, int64_t y1) {
    const int32_t w = src.width, h = src.height;
    for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
        const uint8_t* in = src.Row(h - 1 - y);
        uint8_t* out = d.Row(y);
        int32_t x = 0;
        if (Ch == 1)
            for (; x + 8 <= w; x += 8) {
                uint64_t v;
                std::memcpy(&v, in + (w - 8 - x), 8);
                v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
                v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
                v = (v << 32) | (v >> 32);
                std::memcpy(out + x, &v, 8);
            }
        for (; x < w; ++x)
            for (int c = 0; c < Ch; ++c) out[static_cast<ptrdiff_t>(x) * Ch + c] = in[static_cast<ptrdiff_t>(w - 1 - x) * Ch + c];
    }
}

}  // namespace

bool Turn(const View& src, int32_t degrees, Picture* dst, WorkerPool* pool) {
    const int32_t w = src.width, h = src.height, ch = src.channels;
    const bool swap = degrees != 180;
    if (!dst->Allocate(swap ? h : w, swap ? w : h, ch)) return false;
    const View d = dst->view();
    ForRows(pool, d.height, static_cast<int64_t>(d.width) * ch, [&](int64_t y0, int64_t y1) {
        if (degrees == 180)
            ch == 3 ? HalfTurnRows<3>(src, d, y0, y1) : HalfTurnRows<1>(src, d, y0, y1);
        else
            ch == 3 ? TurnRows<3>(src, d, degrees, y0, y1) : QuarterTurnGray(src, d, degrees, y0, y1);
    });
    return true;
}

namespace {

inline uint8_t Clamp(int32_t v) {
    v = (v + 2048) >> 12;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// A position split into its whole sample and a phase in 256ths (or, for
// whole moves, the nearest sample and phase 0).
inline void Split(double pos, bool cubic, int32_t* whole, int32_t* phase) {
    if (!cubic) {
        *whole = static_cast<int32_t>(std::floor(pos + 0.5));
        *phase = 0;
        return;
    }
    const double fl = std::floor(pos);
    int32_t p = static_cast<int32_t>(std::lround((pos - fl) * 256));
    int32_t i = static_cast<int32_t>(fl);
    if (p == 256) {
        p = 0;
        ++i;
    }
    *whole = i;
    *phase = p;
}

// Samples [x0, x1) of a row of `ch` channels set to the fill.
void FillSamples(uint8_t* row, int32_t x0, int32_t x1, int32_t ch, const uint8_t fill[3]) {
    if (x1 <= x0) return;
    if (ch == 1) {
        std::memset(row + x0, fill[0], static_cast<size_t>(x1 - x0));
        return;
    }
    for (ptrdiff_t i = static_cast<ptrdiff_t>(x0) * ch, end = static_cast<ptrdiff_t>(x1) * ch; i < end; i += ch)
        for (int32_t c = 0; c < ch; ++c) row[i + c] = fill[c];
}

// Row d (dstWidth pixels) = row s (srcWidth pixels) moved by `shift`
// samples: d(x) = s(x + shift), the fill beyond s.
void ShearRow(const uint8_t* s, int32_t srcWidth, uint8_t* d, int32_t dstWidth, int32_t ch, double shift, bool cubic,
              const uint8_t fill[3], Isa isa) {
    int32_t whole, phase;
    Split(shift, cubic, &whole, &phase);
    const int16_t* w = CubicWeights(phase);
    // Output pixels whose every tap lies inside the source, and those
    // whose every tap lies outside it: the fill (the weights sum to 4096,
    // so the fill interpolates to itself).
    const int32_t before = cubic ? 1 : 0, after = cubic ? 2 : 0;
    const int32_t lo = std::max(0, std::min(dstWidth, before - whole));
    const int32_t hi = std::max(lo, std::min(dstWidth, srcWidth - after - whole));
    const int32_t fillLo = std::max(0, std::min(lo, -after - whole));
    const int32_t fillHi = std::max(hi, std::min(dstWidth, srcWidth + before - whole));
    auto tap = [&](int32_t x, int32_t c) -> int32_t {
        return x >= 0 && x < srcWidth ? s[static_cast<ptrdiff_t>(x) * ch + c] : fill[c];
    };
    auto edge = [&](int32_t x0, int32_t x1) {
        for (int32_t x = x0; x < x1; ++x)
            for (int32_t c = 0; c < ch; ++c) {
                const int32_t sx = x + whole;
                d[static_cast<ptrdiff_t>(x) * ch + c] =
                    !cubic ? static_cast<uint8_t>(tap(sx, c))
                           : Clamp(w[0] * tap(sx - 1, c) + w[1] * tap(sx, c) + w[2] * tap(sx + 1, c) +
                                   w[3] * tap(sx + 2, c));
            }
    };
    FillSamples(d, 0, fillLo, ch, fill);
    edge(fillLo, lo);
    edge(hi, fillHi);
    FillSamples(d, fillHi, dstWidth, ch, fill);
    if (lo < hi) {
        const ptrdiff_t n = static_cast<ptrdiff_t>(hi - lo) * ch;
        const uint8_t* from = s + static_cast<ptrdiff_t>(lo + whole) * ch;
        uint8_t* to = d + static_cast<ptrdiff_t>(lo) * ch;
        if (!cubic || phase == 0) {
            std::memcpy(to, from, static_cast<size_t>(n));
        } else {
            CubicTapsFixed(from - ch, from, from + ch, from + 2 * ch, w, to, n, isa);
        }
    }
}

}  // namespace

bool Deskew(const View& src, double degrees, bool cubic, const uint8_t fill[3], int32_t left, int32_t top,
            int32_t right, int32_t bottom, WorkerPool* pool, Picture* a, View* out, const View* into,
            const RowSink* sink) {
    // The source of an output point p (from the centre) is M p, M the
    // counter-clockwise turn by the skew, and M = X(t) Y(-sin) X(t) with
    // X and Y the horizontal and vertical shears and t = tan(angle / 2):
    // three passes of one-dimensional interpolation,
    //   A(X, Y) = src(X + t Y, Y), B(X, Y) = A(X, Y + s X), out(X, Y) = B(X + t Y, Y),
    // all coordinates from the centre. Row Y of B needs rows of A from
    // Y + s X over the columns, a band of some |s| w rows, and row Y of
    // out needs row Y of B alone: each part of the output rows keeps the
    // rows of A its band needs in a ring, makes a row of B from them and
    // shears it into the output at once, so that no picture of the page's
    // size is made in between.
    const double theta = degrees * kPi / 180;
    const double t = std::tan(theta / 2);
    const double s = -std::sin(theta);
    const int32_t w = src.width, h = src.height, ch = src.channels;
    // The shears move rows sideways by up to |t| h / 2: the middle rows
    // are that much wider on each side, so that nothing the last pass
    // needs falls off them.
    const int32_t margin = static_cast<int32_t>(std::ceil(std::fabs(t) * (h / 2.0 + 1))) + 3;
    const int32_t wide = w + 2 * margin;
    const double cxs = (w - 1) / 2.0, cy = (h - 1) / 2.0, cxw = (wide - 1) / 2.0;
    // Only what the box needs is made: the columns of B the last pass
    // reads, and the rows of A those columns read.
    const double base3 = cxw - cxs - t * cy;
    const double reach3a = base3 + t * top, reach3b = base3 + t * (bottom - 1);
    const int32_t c0 = std::max(0, left + static_cast<int32_t>(std::floor(std::min(reach3a, reach3b))) - 2);
    const int32_t c1 = std::min(wide, right + static_cast<int32_t>(std::ceil(std::max(reach3a, reach3b))) + 3);
    const double base2 = -s * cxw;
    const double reach2a = base2 + s * c0, reach2b = base2 + s * (c1 - 1);
    const int32_t r0 = std::max(0, top + static_cast<int32_t>(std::floor(std::min(reach2a, reach2b))) - 2);
    const int32_t cols = std::max(0, c1 - c0);
    const int32_t rows = bottom - top;
    const int64_t n = static_cast<int64_t>(cols) * ch;  // bytes of a row of A (and of B) in use

    // Pass 2's column plan: column x of B reads rows Y + whole[x] - 1 to
    // Y + whole[x] + 2 of A (Y + whole[x] alone for whole moves) with the
    // weights of its phase.
    const Isa isa = BestIsa();
    Array<int32_t> whole, runs;
    Array<int16_t> weights;
    if (!whole.Allocate(std::max(1, cols)) || !runs.Allocate(std::max(1, cols) + 1) ||
        !weights.Allocate(4 * std::max<int64_t>(1, n)))
        return false;
    const double colBase = base2 + s * c0 + top;
    int32_t least = 0, most = 0;
    for (int32_t x = 0; x < cols; ++x) {
        int32_t phase = 0;
        Split(colBase + s * x, cubic, &whole[x], &phase);
        for (int32_t c = 0; c < ch; ++c)
            for (int k = 0; k < 4; ++k) weights[static_cast<ptrdiff_t>(k) * n + x * ch + c] = CubicWeights(phase)[k];
        least = x == 0 ? whole[x] : std::min(least, whole[x]);
        most = x == 0 ? whole[x] : std::max(most, whole[x]);
    }
    // The columns in runs of one whole move: run k is [runs[k], runs[k + 1]).
    int32_t runCount = 0;
    for (int32_t x = 0; x < cols; ++x)
        if (x == 0 || whole[x] != whole[x - 1]) runs[runCount++] = x;
    runs[runCount] = cols;
    // The rows of A a gathered row of B reads, kept in a ring (never more
    // than the rows there are: any two rows of the source are then in
    // slots of their own); a range of rows makes the rows of its band's
    // reach again, so a part starts with a range of several times that,
    // one a thread, and takes over no less than the reach.
    const int32_t ring = std::min(most - least + 1, h);
    const int32_t lead = cubic ? 3 : 0;  // rows gathered before a range's first
    const int32_t parts =
        pool == nullptr ? 1
                        : static_cast<int32_t>(std::max<int64_t>(
                              1, std::min<int64_t>(pool->Threads(), rows / (4 * static_cast<int64_t>(ring + lead)))));
    // Each part: the ring, four gathered rows, and a row of B as wide as
    // the middle rows (only the columns [c0, c1) are made and read).
    const int64_t partBytes = static_cast<int64_t>(ring) * n + 4 * n + static_cast<int64_t>(wide) * ch;
    Array<uint8_t> scratch;
    if (!scratch.Allocate(parts * partBytes, false)) return false;
    View o;
    if (into != nullptr) {
        o = *into;
    } else {
        if (!a->Allocate(right - left, rows, ch)) return false;
        o = a->view();
    }

    // A's row r: source row r sheared by t.
    const double base1 = cxs - cxw - t * cy + c0 + t * r0;
    const double base3row = base3 + left + t * top;
    const int16_t* w0 = weights.data();
    const int16_t* w1 = w0 + n;
    const int16_t* w2 = w0 + 2 * n;
    const int16_t* w3 = w0 + 3 * n;
    auto makeRows = [&](int32_t part, int32_t y0, const auto& take) {
        uint8_t* const mine = scratch.data() + part * partBytes;
        uint8_t* const ringRows = mine;
        uint8_t* gathered[4];
        for (int k = 0; k < 4; ++k) gathered[k] = mine + static_cast<int64_t>(ring) * n + k * n;
        uint8_t* const rowB = mine + static_cast<int64_t>(ring) * n + 4 * n;
        uint8_t* const rowBUsed = rowB + static_cast<ptrdiff_t>(c0) * ch;
        const int32_t first = y0 - (cubic ? 1 : 0);
        // Rows of A from `firstA` on are made in order, row r in slot
        // (r - firstA) % ring; `next` is the first not yet made.
        const int32_t firstA = first + least;
        int32_t next = firstA;
        auto rowA = [&](int32_t r) { return ringRows + static_cast<int64_t>((r - firstA) % ring) * n; };
        // Row g of B gathered along the vertical shear: column x from A's
        // row g + whole[x], or the fill beyond the source.
        auto gather = [&](int32_t g, uint8_t* to) {
            for (; next <= g + most; ++next)
                if (next >= 0 && next < h)
                    ShearRow(src.Row(next), w, rowA(next), cols, ch, base1 + t * (next - r0), cubic, fill, isa);
            for (int32_t k = 0; k < runCount; ++k) {
                const int32_t x = runs[k], end = runs[k + 1];
                const int32_t sy = g + whole[x];
                const ptrdiff_t from = static_cast<ptrdiff_t>(x) * ch, to1 = static_cast<ptrdiff_t>(end) * ch;
                if (sy >= 0 && sy < h) {
                    std::memcpy(to + from, rowA(sy) + from, static_cast<size_t>(to1 - from));
                } else {
                    FillSamples(to, x, end, ch, fill);
                }
            }
        };
        std::memset(rowB, 0, static_cast<size_t>(wide) * ch);
        if (cubic)
            for (int k = 0; k < 3; ++k) gather(first + k, gathered[k]);
        for (int32_t j = y0; take(j); ++j) {
            if (!cubic) {
                gather(j, rowBUsed);
            } else {
                gather(j + 2, gathered[3]);
                CubicTaps(gathered[0], gathered[1], gathered[2], gathered[3], w0, w1, w2, w3, rowBUsed, n, isa);
                uint8_t* const oldest = gathered[0];
                gathered[0] = gathered[1];
                gathered[1] = gathered[2];
                gathered[2] = gathered[3];
                gathered[3] = oldest;
            }
            ShearRow(rowB, wide, o.Row(j), o.width, ch, base3row + t * j, cubic, fill, isa);
            if (sink != nullptr) sink->row(sink->context, part, j, o.Row(j));
        }
    };
    if (parts <= 1)
        makeRows(0, 0, [rows](int32_t y) { return y < rows; });
    else
        pool->ForSharedRows(rows, parts, ring + lead, makeRows);
    *out = o;
    return true;
}

void DropColour(const View& src, int32_t channel, const View& dst, WorkerPool* pool) {
    ForRows(pool, dst.height, static_cast<int64_t>(src.width) * 3, [&](int64_t y0, int64_t y1) {
        for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
            const uint8_t* s = src.Row(y);
            uint8_t* d = dst.Row(y);
            for (int32_t x = 0; x < src.width; ++x) {
                const uint8_t* p = s + 3 * static_cast<ptrdiff_t>(x);
                if (channel < 0) {
                    d[x] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
                    continue;
                }
                // The dropped channel, lifted by how far it stands above the
                // other two: the dropped colour goes to white, gray and
                // black keep their tone, other colours stay dark.
                const int32_t v = p[channel];
                const int32_t others = std::max(p[(channel + 1) % 3], p[(channel + 2) % 3]);
                const int32_t lifted = v + std::max(0, v - others);
                d[x] = static_cast<uint8_t>(lifted > 255 ? 255 : lifted);
            }
        }
    });
}

namespace {

struct Group {
    int32_t* xs;
    int32_t* ys;
    int32_t n;
    int32_t left, top, right, bottom;  // inclusive
};

// One 8-connected group of `dark` samples from a start, given up once its
// box grows past `largest`: `stamp` marks what it has seen in the window
// of (2 largest + 1)^2 around the start.
template <class Dark>
bool SmallGroup(int32_t sx, int32_t sy, int32_t width, int32_t height, int32_t largest, const Dark& dark,
                uint32_t* stamp, uint32_t mark, Group* g) {
    const int32_t side = 2 * largest + 1;
    auto seen = [&](int32_t x, int32_t y) -> uint32_t& {
        return stamp[(y - sy + largest) * side + (x - sx + largest)];
    };
    int32_t n = 0, read = 0;
    g->left = g->right = sx;
    g->top = g->bottom = sy;
    g->xs[n] = sx;
    g->ys[n++] = sy;
    seen(sx, sy) = mark;
    while (read < n) {
        const int32_t cx = g->xs[read], cy = g->ys[read];
        ++read;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t nx = cx + dx, ny = cy + dy;
                if (nx < 0 || ny < 0 || nx >= width || ny >= height || !dark(nx, ny)) continue;
                if (std::abs(nx - sx) >= largest || std::abs(ny - sy) >= largest) return false;
                uint32_t& m = seen(nx, ny);
                if (m == mark) continue;
                m = mark;
                g->left = std::min(g->left, nx);
                g->right = std::max(g->right, nx);
                g->top = std::min(g->top, ny);
                g->bottom = std::max(g->bottom, ny);
                if (g->right - g->left >= largest || g->bottom - g->top >= largest) return false;
                g->xs[n] = nx;
                g->ys[n++] = ny;
            }
    }
    g->n = n;
    return true;
}

// `nextDark(x, y)`: the first dark sample of row y at or after x, or
// `width` (a shortcut past light runs; dark(x, y) decides alone).
template <class Dark, class NextDark, class Clear>
void Despeckle(int32_t width, int32_t height, SpeckScratch& scratch, const Dark& dark, const NextDark& nextDark,
               const Clear& clear, WorkerPool* pool) {
    const int32_t largest = scratch.largest;
    if (largest <= 0) return;
    const int64_t cells = scratch.cells;
    // Only the first sample of a group in reading order starts it: its
    // neighbours before it are all light.
    auto starts = [&](int32_t x, int32_t y) {
        return !((x > 0 && dark(x - 1, y)) ||
                 (y > 0 && ((x > 0 && dark(x - 1, y - 1)) || dark(x, y - 1) || (x + 1 < width && dark(x + 1, y - 1)))));
    };
    // The group at (x, y), in part `part`'s window, if it is a small one.
    auto group = [&](int32_t part, uint32_t& mark, int32_t x, int32_t y, Group* g) {
        uint32_t* stamp = scratch.stamp.data() + part * cells;
        if (++mark == 0) {
            std::memset(stamp, 0, static_cast<size_t>(cells) * sizeof(uint32_t));
            mark = 1;
        }
        *g = Group{scratch.xs.data() + part * cells, scratch.ys.data() + part * cells, 0, 0, 0, 0, 0};
        return SmallGroup(x, y, width, height, largest, dark, stamp, mark, g);
    };
    uint32_t mark = 0;
    if (scratch.parts <= 1 || pool == nullptr) {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = nextDark(0, y); x < width; x = nextDark(x + 1, y)) {
                Group g;
                if (starts(x, y) && group(0, mark, x, y, &g)) clear(g);
            }
        return;
    }
    // The parts mark each small group's first pixel, reading the page
    // alone; then the marks are taken in reading order, each checked again
    // on the page as the groups before it left it (a group cleared as part
    // of one before it is light by then). Each part's window has marks of
    // its own; the last step goes on with the first part's.
    uint32_t marks[64] = {};
    ForRowParts(pool, height, scratch.parts, [&](int32_t part, int64_t y0, int64_t y1) {
        for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
            uint8_t* seeds = scratch.seeds.data() + y * scratch.seedPitch;
            std::memset(seeds, 0, static_cast<size_t>(scratch.seedPitch));
            for (int32_t x = nextDark(0, y); x < width; x = nextDark(x + 1, y)) {
                Group g;
                if (starts(x, y) && group(part, marks[part], x, y, &g))
                    seeds[x >> 3] = static_cast<uint8_t>(seeds[x >> 3] | (0x80 >> (x & 7)));
            }
        }
    });
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* seeds = scratch.seeds.data() + y * scratch.seedPitch;
        for (ptrdiff_t i = 0; i < scratch.seedPitch; ++i) {
            if (seeds[i] == 0) continue;
            for (int32_t b = 0; b < 8; ++b) {
                const int32_t x = static_cast<int32_t>(i * 8 + b);
                Group g;
                if ((seeds[i] & (0x80 >> b)) && dark(x, y) && starts(x, y) && group(0, marks[0], x, y, &g))
                    clear(g);
            }
        }
    }
}

}  // namespace

bool SpeckScratch::Allocate(int32_t most, int32_t width, int32_t height, WorkerPool* pool) {
    largest = most;
    parts = 1;
    if (most <= 0) return true;
    const int64_t side = 2 * static_cast<int64_t>(most) + 1;
    cells = side * side;
    // A few parts for each thread, their windows within some 8 MiB.
    constexpr int64_t kWindows = int64_t{8} << 20;
    parts = static_cast<int32_t>(
        std::max<int64_t>(1, std::min<int64_t>(RowParts(pool, height, 16), kWindows / (cells * 12))));
    if (parts > 1) {
        seedPitch = (static_cast<ptrdiff_t>(width) + 7) / 8;
        if (!seeds.Allocate(static_cast<int64_t>(seedPitch) * height, false)) return false;
    }
    return stamp.Allocate(parts * cells) && xs.Allocate(parts * cells) && ys.Allocate(parts * cells);
}

void DespeckleBits(uint8_t* bits, ptrdiff_t pitch, int32_t width, int32_t height, SpeckScratch& scratch,
                   WorkerPool* pool) {
    auto dark = [&](int32_t x, int32_t y) {
        return ((bits[y * pitch + (x >> 3)] >> (7 - (x & 7))) & 1) == 0;
    };
    auto clear = [&](const Group& g) {
        for (int32_t i = 0; i < g.n; ++i) {
            uint8_t& b = bits[g.ys[i] * pitch + (g.xs[i] >> 3)];
            b = static_cast<uint8_t>(b | (0x80 >> (g.xs[i] & 7)));
        }
    };
    // Whole bytes of white skipped at once.
    auto nextDark = [&](int32_t x, int32_t y) {
        const uint8_t* row = bits + y * pitch;
        while (x < width) {
            if ((x & 7) == 0 && x + 8 <= width && row[x >> 3] == 0xFF) {
                x += 8;
                continue;
            }
            if (dark(x, y)) return x;
            ++x;
        }
        return width;
    };
    Despeckle(width, height, scratch, dark, nextDark, clear, pool);
}

namespace {

// How many samples of row[0, n) from the first are at least `level`,
// tested 16 at a time.
int32_t LightRun(const uint8_t* __restrict row, int32_t n, int32_t level) {
    int32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        uint8_t least = 255;
        for (int32_t k = 0; k < 16; ++k) least = std::min(least, row[x + k]);
        if (least < level) break;
    }
    while (x < n && row[x] >= level) ++x;
    return x;
}

}  // namespace

void DespeckleSamples(const View& v, SpeckScratch& scratch, int32_t level, WorkerPool* pool) {
    const int32_t ch = v.channels;
    auto dark = [&](int32_t x, int32_t y) {
        const uint8_t* p = v.Row(y) + static_cast<ptrdiff_t>(x) * ch;
        const int32_t luma = ch == 3 ? (29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8 : p[0];
        return luma < level;
    };
    // A group's samples take the mean of the light samples on the ring
    // around its box.
    auto clear = [&](const Group& g) {
        int64_t sum[3] = {0, 0, 0}, count = 0;
        for (int32_t y = g.top - 1; y <= g.bottom + 1; ++y)
            for (int32_t x = g.left - 1; x <= g.right + 1; ++x) {
                const bool ring = y < g.top || y > g.bottom || x < g.left || x > g.right;
                if (!ring || x < 0 || y < 0 || x >= v.width || y >= v.height || dark(x, y)) continue;
                const uint8_t* p = v.Row(y) + static_cast<ptrdiff_t>(x) * ch;
                for (int32_t c = 0; c < ch; ++c) sum[c] += p[c];
                ++count;
            }
        for (int32_t i = 0; i < g.n; ++i) {
            uint8_t* p = v.Row(g.ys[i]) + static_cast<ptrdiff_t>(g.xs[i]) * ch;
            for (int32_t c = 0; c < ch; ++c) p[c] = static_cast<uint8_t>(count ? sum[c] / count : 255);
        }
    };
    auto nextDark = [&](int32_t x, int32_t y) {
        if (ch == 1) return x + LightRun(v.Row(y) + x, v.width - x, level);
        while (x < v.width && !dark(x, y)) ++x;
        return x;
    };
    Despeckle(v.width, v.height, scratch, dark, nextDark, clear, pool);
}

}  // namespace page
}  // namespace scanband
