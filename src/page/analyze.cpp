// Whole-page analysis (see analyze.h).
#include "page/analyze.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "handler/workers.h"
#include "ops/colour_order_kernel.h"
#include "page/page_parts.h"
#include "scanband/scanband.h"

// SSE2 is every x86-64 processor's: loops written with it need no switch
// or check of their own.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define SCANBAND_PAGE_SSE2 1
#else
#define SCANBAND_PAGE_SSE2 0
#endif

namespace scanband {
namespace page {

int32_t ReductionFor(int32_t dpi) {
    const int32_t f = (dpi + 75) / 150;
    return f < 1 ? 1 : f;
}

namespace {

// The loops below take their sizes by value and their rows as restricted
// pointers, so that the compiler keeps both in registers and vectorises.
// Each pair of samples read as one 16-bit word whose two bytes are added
// (the same sum in either byte order), so that the compiler works in
// 16-bit lanes rather than widening every sample to 32 bits.
void HalveRows(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint8_t* __restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        uint16_t a, b;
        std::memcpy(&a, r0 + 2 * i, 2);
        std::memcpy(&b, r1 + 2 * i, 2);
        const uint16_t sum = static_cast<uint16_t>((a & 0xFF) + (a >> 8) + (b & 0xFF) + (b >> 8) + 2);
        out[i] = static_cast<uint8_t>(sum >> 2);
    }
}
void HalveRow(const uint8_t* __restrict r0, uint8_t* __restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((r0[2 * i] + r0[2 * i + 1] + 1) >> 1);
}
// The luma of three planes, in 16-bit lanes (the weights sum to 256, so
// every sum fits).
void LumaOfPlanes(const uint8_t* __restrict b, const uint8_t* __restrict g, const uint8_t* __restrict r,
                  uint8_t* __restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(static_cast<uint16_t>(29 * b[i] + 150 * g[i] + 77 * r[i] + 128) >> 8);
}

// A row of a gray picture (or of a plane) `width` samples wide halved:
// rows r0 and r1 (r0 alone, counted twice, when `single`: the picture's
// last row when its height is odd) into out[(width + 1) / 2]. A last
// column alone is the mean of its two samples (or the sample itself).
void HalveGrayRow(const uint8_t* r0, const uint8_t* r1, bool single, int32_t width, uint8_t* out) {
    const int32_t whole = width / 2;
    if (!single) {
        HalveRows(r0, r1, out, whole);
        if (width & 1) out[whole] = static_cast<uint8_t>((r0[width - 1] + r1[width - 1] + 1) >> 1);
    } else {
        HalveRow(r0, out, whole);
        if (width & 1) out[whole] = r0[width - 1];
    }
}

// A row of a colour picture `width` pixels wide halved as HalveGrayRow
// halves each channel: the pixels of rows r0 and r1 split into planes by
// the colour-order kernels, halved plane by plane into out[3], and their
// luma into gray.
void HalveColourRow(const uint8_t* r0, const uint8_t* r1, bool single, int32_t width, uint8_t* const out[3],
                    uint8_t* gray) {
    constexpr int32_t kBlock = 256;
    uint8_t in[6][2 * kBlock];
    const Isa isa = BestIsa();
    const int32_t whole = width / 2;
    for (int32_t i0 = 0; i0 < whole; i0 += kBlock) {
        const int32_t m = std::min(kBlock, whole - i0);
        SplitGroups(r0 + 6 * static_cast<ptrdiff_t>(i0), 2 * static_cast<size_t>(m), in[0], in[1], in[2], isa);
        if (!single)
            SplitGroups(r1 + 6 * static_cast<ptrdiff_t>(i0), 2 * static_cast<size_t>(m), in[3], in[4], in[5], isa);
        for (int k = 0; k < 3; ++k) {
            if (single)
                HalveRow(in[k], out[k] + i0, m);
            else
                HalveRows(in[k], in[k + 3], out[k] + i0, m);
        }
    }
    if (width & 1) {
        const uint8_t* p = r0 + 3 * static_cast<ptrdiff_t>(width - 1);
        const uint8_t* q = r1 + 3 * static_cast<ptrdiff_t>(width - 1);
        for (int k = 0; k < 3; ++k) out[k][whole] = static_cast<uint8_t>(single ? p[k] : (p[k] + q[k] + 1) >> 1);
    }
    LumaOfPlanes(out[0], out[1], out[2], gray, whole + (width & 1));
}

// Row hy of the colour planes' halves, from their rows 2 hy and 2 hy + 1.
void HalvePlanes(Reduced* r, int32_t hy) {
    for (int k = 0; k < 3; ++k) {
        const View c = r->colour[k].view();
        const bool single = 2 * hy + 1 >= c.height;
        HalveGrayRow(c.Row(2 * hy), c.Row(single ? 2 * hy : 2 * hy + 1), single, c.width, r->half[k].view().Row(hy));
    }
}

// Halving, the common case (300 dpi pages): each sample the rounded mean
// of a 2 x 2 block, straight from two rows, the luma of a colour page
// taken in the same pass, and each pair of a colour page's reduced rows
// halved again as soon as it is made. The same values as the general
// reduction's.
bool ReduceByTwo(const SourcePage& page, Reduced* out, WorkerPool* pool) {
    const View g = out->gray.view();
    const bool colour = page.depth == 24;
    // Colour rows go in pairs (four of the page's rows), so that the
    // halves are made from rows of one thread.
    const int32_t step = colour ? 2 : 1;
    auto body = [&](int32_t, int64_t from, int64_t to) {
        for (int32_t i = static_cast<int32_t>(from); i < to; ++i) {
            for (int32_t ry = i * step; ry < std::min(g.height, (i + 1) * step); ++ry) {
                const uint8_t* r0 = page.Row(2 * ry);
                const bool single = 2 * ry + 1 >= page.height;
                const uint8_t* r1 = single ? r0 : page.Row(2 * ry + 1);
                if (!colour) {
                    HalveGrayRow(r0, r1, single, page.width, g.Row(ry));
                    continue;
                }
                uint8_t* const planes[3] = {out->colour[0].view().Row(ry), out->colour[1].view().Row(ry),
                                            out->colour[2].view().Row(ry)};
                HalveColourRow(r0, r1, single, page.width, planes, g.Row(ry));
            }
            if (colour) HalvePlanes(out, i);
        }
    };
    const int32_t count = (g.height + step - 1) / step;
    const int64_t grain = WorkerPool::RowGrain(static_cast<int64_t>(page.width) * page.depth / 8 * 2 * step);
    ForRowParts(pool, count, RowParts(pool, count, grain), body);
    return true;
}

}  // namespace

bool Reduce(const SourcePage& page, Reduced* out, WorkerPool* pool) {
    const int32_t f = ReductionFor(std::min(page.xResolution, page.yResolution));
    const int32_t w = (page.width + f - 1) / f;
    const int32_t h = (page.height + f - 1) / f;
    const bool colour = page.depth == 24;
    out->factor = f;
    out->dpi = std::max(1, page.xResolution / f);
    if (!out->gray.Allocate(w, h, 1)) return false;
    for (int k = 0; colour && k < 3; ++k)
        if (!out->colour[k].Allocate(w, h, 1) || !out->half[k].Allocate((w + 1) / 2, (h + 1) / 2, 1)) return false;
    if (f == 2 && page.depth != 1) return ReduceByTwo(page, out, pool);
    const int32_t channels = colour ? 3 : 1;
    const int64_t rowSums = static_cast<int64_t>(w) * channels;
    const int64_t grain = std::max<int64_t>(1, WorkerPool::RowGrain(static_cast<int64_t>(page.width) * page.depth / 8 * f));
    const int32_t parts = RowParts(pool, h, grain);
    Array<uint32_t> allSums;
    if (!allSums.Allocate(rowSums * parts)) return false;
    auto body = [&](int32_t part, int64_t from, int64_t to) {
    uint32_t* const sums = allSums.data() + rowSums * part;
    for (int32_t ry = static_cast<int32_t>(from); ry < to; ++ry) {
        std::memset(sums, 0, static_cast<size_t>(rowSums) * sizeof(uint32_t));
        const int32_t y0 = ry * f;
        const int32_t y1 = std::min(page.height, y0 + f);
        for (int32_t y = y0; y < y1; ++y) {
            const uint8_t* row = page.Row(y);
            if (page.depth == 1) {
                for (int32_t rx = 0, x = 0; rx < w; ++rx) {
                    uint32_t sum = 0;
                    for (const int32_t end = std::min(page.width, x + f); x < end; ++x)
                        sum += (row[x >> 3] >> (7 - (x & 7))) & 1;
                    sums[rx] += sum * 255u;
                }
            } else if (page.depth == 8 && f == 2) {
                const int32_t whole = page.width / 2;
                uint32_t* sm = sums;
                for (int32_t rx = 0; rx < whole; ++rx) sm[rx] += static_cast<uint32_t>(row[2 * rx] + row[2 * rx + 1]);
                if (page.width & 1) sm[whole] += row[page.width - 1];
            } else if (page.depth == 8) {
                const int32_t whole = page.width / f;
                for (int32_t rx = 0; rx < whole; ++rx) {
                    const uint8_t* p = row + static_cast<ptrdiff_t>(rx) * f;
                    uint32_t sum = 0;
                    for (int32_t k = 0; k < f; ++k) sum += p[k];
                    sums[rx] += sum;
                }
                for (int32_t x = whole * f; x < page.width; ++x) sums[whole] += row[x];
            } else if (f == 2) {
                const int32_t whole = page.width / 2;
                uint32_t* sm = sums;
                for (int32_t rx = 0; rx < whole; ++rx) {
                    const uint8_t* p = row + 6 * static_cast<ptrdiff_t>(rx);
                    uint32_t* q = sm + 3 * static_cast<ptrdiff_t>(rx);
                    q[0] += static_cast<uint32_t>(p[0] + p[3]);
                    q[1] += static_cast<uint32_t>(p[1] + p[4]);
                    q[2] += static_cast<uint32_t>(p[2] + p[5]);
                }
                if (page.width & 1)
                    for (int k = 0; k < 3; ++k) sm[3 * whole + k] += row[3 * (page.width - 1) + k];
            } else {
                for (int32_t rx = 0, x = 0; rx < w; ++rx) {
                    uint32_t* s = &sums[static_cast<int64_t>(rx) * 3];
                    uint32_t b = 0, gr = 0, r = 0;
                    for (const int32_t end = std::min(page.width, x + f); x < end; ++x) {
                        b += row[3 * x];
                        gr += row[3 * x + 1];
                        r += row[3 * x + 2];
                    }
                    s[0] += b;
                    s[1] += gr;
                    s[2] += r;
                }
            }
        }
        uint8_t* g = out->gray.view().Row(ry);
        uint8_t* const c[3] = {colour ? out->colour[0].view().Row(ry) : nullptr,
                               colour ? out->colour[1].view().Row(ry) : nullptr,
                               colour ? out->colour[2].view().Row(ry) : nullptr};
        for (int32_t rx = 0; rx < w; ++rx) {
            const uint32_t n = static_cast<uint32_t>((y1 - y0) * (std::min(page.width, rx * f + f) - rx * f));
            if (colour) {
                uint8_t v[3];
                for (int k = 0; k < 3; ++k) c[k][rx] = v[k] = static_cast<uint8_t>((sums[3 * rx + k] + n / 2) / n);
                g[rx] = static_cast<uint8_t>(Luma(v[0], v[1], v[2]));
            } else {
                g[rx] = static_cast<uint8_t>((sums[rx] + n / 2) / n);
            }
        }
    }
    };
    ForRowParts(pool, h, parts, body);
    if (colour) {
        const int32_t halves = (h + 1) / 2;
        ForRowParts(pool, halves, RowParts(pool, halves, WorkerPool::RowGrain(static_cast<int64_t>(w) * 6)),
                 [out](int32_t, int64_t from, int64_t to) {
                     for (int32_t hy = static_cast<int32_t>(from); hy < to; ++hy) HalvePlanes(out, hy);
                 });
    }
    return true;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// The value at `fraction` (0 to 1) of the sorted samples a histogram counts.
int32_t Percentile(const uint32_t hist[256], double fraction) {
    uint64_t total = 0;
    for (int i = 0; i < 256; ++i) total += hist[i];
    if (total == 0) return 255;
    const uint64_t want = static_cast<uint64_t>(fraction * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (int i = 0; i < 256; ++i) {
        seen += hist[i];
        if (seen > want) return i;
    }
    return 255;
}

}  // namespace

namespace {

// Adds the samples of row[0, n) to four histograms in turn, so that a run
// of one tone (paper) does not wait on its own count.
void CountTones(const uint8_t* row, int32_t n, uint32_t part[4][256]) {
    int32_t x = 0;
    for (; x + 4 <= n; x += 4) {
        ++part[0][row[x]];
        ++part[1][row[x + 1]];
        ++part[2][row[x + 2]];
        ++part[3][row[x + 3]];
    }
    for (; x < n; ++x) ++part[0][row[x]];
}

}  // namespace

Tones FindTones(const View& gray, WorkerPool* pool) {
    Tones t;
    const int32_t w = gray.width, h = gray.height;
    const int32_t ring = std::max(1, std::min(w, h) / 100);
    // Each part of the rows counts into its own tables, added up after.
    struct Counts {
        uint32_t border[256];
        uint32_t centre[4][256];
    };
    // The centre's rows, the dearest, are half of the picture's: parts of
    // several a thread keep every thread busy.
    int32_t parts = RowParts(pool, h, WorkerPool::RowGrain(w));
    Counts own;
    Array<Counts> partCounts;
    if (parts > 1 && !partCounts.Allocate(parts)) parts = 1;
    Counts* counts = parts > 1 ? partCounts.data() : &own;
    std::memset(counts, 0, static_cast<size_t>(parts) * sizeof(Counts));
    auto body = [&](int32_t part, int64_t y0, int64_t y1) {
        uint32_t* border = counts[part].border;
        for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
            const uint8_t* row = gray.Row(y);
            if (y < ring || y >= h - ring) {
                for (int32_t x = 0; x < w; ++x) ++border[row[x]];
            } else {
                for (int32_t x = 0; x < std::min(ring, w); ++x) ++border[row[x]];
                for (int32_t x = std::max(ring, w - ring); x < w; ++x) ++border[row[x]];
            }
            if (y >= h / 4 && y < h - h / 4) CountTones(row + w / 4, w - w / 4 - w / 4, counts[part].centre);
        }
    };
    ForRowParts(pool, h, parts, body);
    uint32_t border[256] = {0};
    uint32_t centre[256] = {0};
    for (int32_t part = 0; part < parts; ++part) {
        const Counts& c = counts[part];
        for (int v = 0; v < 256; ++v) {
            border[v] += c.border[v];
            centre[v] += c.centre[0][v] + c.centre[1][v] + c.centre[2][v] + c.centre[3][v];
        }
    }
    t.background = Percentile(border, 0.5);
    t.paper = Percentile(centre, 0.8);
    t.contrast = std::abs(t.paper - t.background) >= 24;
    return t;
}

namespace {

// First and one-past-last index of `frac` at or above half its maximum.
void Extent(const double* frac, int32_t n, int32_t* first, int32_t* last) {
    double top = 0;
    for (int32_t i = 0; i < n; ++i) top = std::max(top, frac[i]);
    const double cut = 0.5 * top;
    *first = 0;
    *last = n;
    if (top <= 0) return;
    int32_t a = 0;
    while (a < n && frac[a] < cut) ++a;
    int32_t b = n;
    while (b > a && frac[b - 1] < cut) --b;
    *first = a;
    *last = b;
}

}  // namespace

namespace {

// The side of a cut a sample lies on: (sample ^ flip) > cut, where flip
// 0 asks for samples above `level` and 255 for samples below it.
struct Side {
    uint8_t cut = 0;
    uint8_t flip = 0;
};
Side SideOf(int32_t level, bool above) {
    Side s;
    s.flip = above ? 0 : 255;
    s.cut = static_cast<uint8_t>(above ? level : 255 - level);
    return s;
}

// Samples of row[0, n) on `side`. Counted in runs of at most 255 into a
// byte, which the compiler keeps in byte lanes.
int32_t CountSide(const uint8_t* __restrict row, int32_t n, Side side) {
    int32_t count = 0;
    const uint8_t cut = side.cut, flip = side.flip;
    for (int32_t x0 = 0; x0 < n; x0 += 255) {
        const int32_t m = std::min(255, n - x0);
        const uint8_t* __restrict r = row + x0;
        uint8_t c = 0;
        for (int32_t x = 0; x < m; ++x) c = static_cast<uint8_t>(c + ((r[x] ^ flip) > cut ? 1 : 0));
        count += c;
    }
    return count;
}
// The same count, each sample on `side` also added to counts[x] (bytes:
// the caller empties them at most every 255 rows).
int32_t CountAndAddSide(const uint8_t* __restrict row, int32_t n, Side side, uint8_t* __restrict counts) {
    int32_t count = 0;
    const uint8_t cut = side.cut, flip = side.flip;
    for (int32_t x0 = 0; x0 < n; x0 += 255) {
        const int32_t m = std::min(255, n - x0);
        const uint8_t* __restrict r = row + x0;
        uint8_t* __restrict to = counts + x0;
        uint8_t c = 0;
        for (int32_t x = 0; x < m; ++x) {
            const uint8_t on = (r[x] ^ flip) > cut ? 1 : 0;
            c = static_cast<uint8_t>(c + on);
            to[x] = static_cast<uint8_t>(to[x] + on);
        }
        count += c;
    }
    return count;
}
// to[x] += from[x], from[x] = 0.
void Empty(uint8_t* __restrict from, int32_t* __restrict to, int32_t n) {
    for (int32_t x = 0; x < n; ++x) to[x] += from[x];
    std::memset(from, 0, static_cast<size_t>(n));
}
void TakeSide(const uint8_t* __restrict row, int32_t n, Side side, int32_t* __restrict counts) {
    const uint8_t cut = side.cut, flip = side.flip;
    for (int32_t x = 0; x < n; ++x) counts[x] -= (row[x] ^ flip) > cut ? 1 : 0;
}

}  // namespace

namespace {

// The paper's side: a sample is paper when it is nearer the paper's tone
// than the background's, on the paper's side of their midpoint (the
// tones differ, or there would be no contrast).
Side PaperSide(const Tones& tones) {
    const bool above = tones.paper > tones.background;
    return SideOf(above ? (tones.paper + tones.background) / 2 : (tones.paper + tones.background + 1) / 2, above);
}

}  // namespace

bool SheetScratch::Allocate(int32_t w, int32_t h, int32_t partCount) {
    parts = partCount;
    width = w;
    return rows.Allocate(h) && cols.Allocate(w) && counts.Allocate(static_cast<int64_t>(w) * parts) &&
           rowCounts.Allocate(h) && recent.Allocate(static_cast<int64_t>(w) * parts) &&
           held.Allocate(static_cast<int64_t>(kHeldSpacing) * parts);
}

bool SheetScratch::Start(int32_t w, int32_t h, const Tones& tones, int32_t partCount) {
    const Side paper = PaperSide(tones);
    cut = paper.cut;
    flip = paper.flip;
    return Allocate(w, h, partCount);
}

// One pass counts the paper of every row and of every column; the columns'
// counts of the last rows (at most 255) are kept in bytes.
void SheetScratch::Count(int32_t part, int32_t y, const uint8_t* row) {
    Side paper;
    paper.cut = cut;
    paper.flip = flip;
    uint8_t* r = recent.data() + static_cast<int64_t>(width) * part;
    rowCounts[y] = CountAndAddSide(row, width, paper, r);
    int32_t& n = held[static_cast<int64_t>(kHeldSpacing) * part];
    if (++n == 255) {
        Empty(r, counts.data() + static_cast<int64_t>(width) * part, width);
        n = 0;
    }
}

namespace {

// FindSheet once every row is counted: the columns' counts over the
// sheet's rows and the rows' over its columns are the first pass's less
// what lies outside, read again from the picture.
void SheetFromCounts(const View& gray, SheetScratch& scratch, Box* out, WorkerPool* pool) {
    Box& box = *out;
    const int32_t w = gray.width, h = gray.height;
    const int32_t parts = scratch.parts;
    Array<double>& rows = scratch.rows;
    Array<double>& cols = scratch.cols;
    Array<int32_t>& counts = scratch.counts;
    Array<int32_t>& rowCounts = scratch.rowCounts;
    Side paper;
    paper.cut = scratch.cut;
    paper.flip = scratch.flip;
    for (int32_t part = 0; part < parts; ++part)
        Empty(scratch.recent.data() + static_cast<int64_t>(w) * part, counts.data() + static_cast<int64_t>(w) * part, w);
    for (int32_t part = 1; part < parts; ++part)
        for (int32_t x = 0; x < w; ++x) counts[x] += counts[static_cast<int64_t>(w) * part + x];
    for (int32_t y = 0; y < h; ++y) rows[y] = static_cast<double>(rowCounts[y]) / w;
    Extent(rows.data(), h, &box.top, &box.bottom);
    if (box.bottom <= box.top) {
        box = Box{0, 0, w, h};
        return;
    }
    for (int32_t y = 0; y < box.top; ++y) TakeSide(gray.Row(y), w, paper, counts.data());
    for (int32_t y = box.bottom; y < h; ++y) TakeSide(gray.Row(y), w, paper, counts.data());
    for (int32_t x = 0; x < w; ++x) cols[x] = static_cast<double>(counts[x]) / (box.bottom - box.top);
    Extent(cols.data(), w, &box.left, &box.right);
    if (box.right <= box.left) {
        box = Box{0, 0, w, h};
        return;
    }
    // The rows again, over the sheet's columns alone.
    const int32_t left = box.left, right = box.right;
    ForRowParts(pool, h, parts, [&](int32_t, int64_t y0, int64_t y1) {
        for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
            const uint8_t* row = gray.Row(y);
            const int32_t n = rowCounts[y] - CountSide(row, left, paper) - CountSide(row + right, w - right, paper);
            rows[y] = static_cast<double>(n) / (right - left);
        }
    });
    Extent(rows.data(), h, &box.top, &box.bottom);
    if (box.bottom <= box.top) box = Box{0, 0, w, h};
}

// FindSheet in `scratch` (allocated for the picture, used once), over
// scratch.parts parts of `pool`.
void FindSheetIn(const View& gray, const Tones& tones, Box* out, WorkerPool* pool, SheetScratch& scratch) {
    *out = Box{0, 0, gray.width, gray.height};
    if (!tones.contrast) return;
    const Side paper = PaperSide(tones);
    scratch.cut = paper.cut;
    scratch.flip = paper.flip;
    ForRowParts(pool, gray.height, scratch.parts, [&](int32_t part, int64_t y0, int64_t y1) {
        for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) scratch.Count(part, y, gray.Row(y));
    });
    SheetFromCounts(gray, scratch, out, pool);
}

}  // namespace

bool FindSheetCounted(const View& gray, const Tones& tones, SheetScratch& scratch, Box* out, WorkerPool* pool) {
    *out = Box{0, 0, gray.width, gray.height};
    if (!tones.contrast) return true;
    SheetFromCounts(gray, scratch, out, pool);
    return true;
}

bool FindSheet(const View& gray, const Tones& tones, Box* out, WorkerPool* pool) {
    *out = Box{0, 0, gray.width, gray.height};
    if (!tones.contrast) return true;
    SheetScratch scratch;
    if (!scratch.Allocate(gray.width, gray.height, RowParts(pool, gray.height, WorkerPool::RowGrain(gray.width))))
        return false;
    FindSheetIn(gray, tones, out, pool, scratch);
    return true;
}

namespace {

// ---- Ink: samples clearly darker than their neighbourhood ----------------

// Column sums of a window of rows, in 16 bits where the window is short
// enough (at most 257 rows) and 32 otherwise.
template <class Col>
void AddToColumns(const uint8_t* __restrict row, Col* __restrict cols, int32_t n) {
    for (int32_t x = 0; x < n; ++x) cols[x] = static_cast<Col>(cols[x] + row[x]);
}
template <class Col>
void TakeFromColumns(const uint8_t* __restrict row, Col* __restrict cols, int32_t n) {
    for (int32_t x = 0; x < n; ++x) cols[x] = static_cast<Col>(cols[x] - row[x]);
}
template <class Col>
void ReplaceInColumns(const uint8_t* __restrict added, const uint8_t* __restrict removed, Col* __restrict cols,
                      int32_t n) {
    for (int32_t x = 0; x < n; ++x) cols[x] = static_cast<Col>(cols[x] + added[x] - removed[x]);
}
// prefix[i + 1] = prefix[i] + cols[i] for i in [x, n), from `run` =
// prefix[x].
template <class Col>
void PrefixFrom(const Col* __restrict cols, uint32_t* __restrict prefix, int32_t x, int32_t n, uint32_t run) {
    for (; x < n; ++x) {
        run += cols[x];
        prefix[x + 1] = run;
    }
}
#if SCANBAND_PAGE_SSE2
// Four running totals: each lane adds the lanes before it in two shifts,
// then the run so far (`carry`, in every lane), written to `to`; gives the
// new run in every lane.
inline __m128i PrefixOfFour(__m128i v, __m128i carry, uint32_t* to) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    return _mm_shuffle_epi32(v, 0xFF);
}
#endif
// prefix[x + 1] = prefix[x] + cols[x], prefix[0] as it is.
void Prefix(const uint32_t* __restrict cols, uint32_t* __restrict prefix, int32_t n) {
    uint32_t run = prefix[0];
    int32_t x = 0;
#if SCANBAND_PAGE_SSE2
    __m128i carry = _mm_set1_epi32(static_cast<int32_t>(run));
    for (; x + 4 <= n; x += 4)
        carry = PrefixOfFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cols + x)), carry, prefix + x + 1);
    run = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    PrefixFrom(cols, prefix, x, n, run);
}
void Prefix(const uint16_t* __restrict cols, uint32_t* __restrict prefix, int32_t n) {
    uint32_t run = prefix[0];
    int32_t x = 0;
#if SCANBAND_PAGE_SSE2
    // Eight sums at a time, widened to two sets of four.
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi32(static_cast<int32_t>(run));
    for (; x + 8 <= n; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols + x));
        carry = PrefixOfFour(_mm_unpacklo_epi16(v, zero), carry, prefix + x + 1);
        carry = PrefixOfFour(_mm_unpackhi_epi16(v, zero), carry, prefix + x + 5);
    }
    run = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    PrefixFrom(cols, prefix, x, n, run);
}
// A window of `area` samples summing to `sum` leaves a sample of tone v
// ink when 4 v area < 3 sum and sum - v area > 30 area, that is when
// 4 v area < min(3 sum, 4 sum - 120 area). As sum <= 255 area, no sample
// above kLeastPaper is ink.
constexpr int32_t kLeastPaper = 191;
inline bool IsInk(int32_t v, int32_t sum, int32_t area) {
    const int64_t s = sum, a = area;
    return 4 * v * a < std::min(3 * s, 4 * s - 120 * a);
}
// Whether any of row[0, n) is at most `level` (the least of them taken
// byte by byte, which the compiler keeps in byte lanes).
bool AnyAtMost(const uint8_t* __restrict row, int32_t n, uint8_t level) {
#if SCANBAND_PAGE_SSE2
    if (n == 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(level))), v)) != 0;
    }
#endif
    uint8_t least = 255;
    for (int32_t x = 0; x < n; ++x) least = std::min(least, row[x]);
    return least <= level;
}
// The ink test where the whole window lies inside: the window's sum is
// right[x] - left[x] over `area` samples.
void InkInside(const uint8_t* __restrict row, const uint32_t* __restrict left, const uint32_t* __restrict right,
               int32_t area, uint8_t* __restrict out, int32_t n) {
    int32_t x = 0;
#if SCANBAND_PAGE_SSE2
    // Sixteen samples at a time; those of paper alone skip the test. The
    // products 4 v area are made of 16-bit halves, which needs 4 area
    // below 2^16 (windows up to 127 x 127).
    if (4 * area <= 65535) {
        const __m128i paper = _mm_set1_epi8(static_cast<char>(kLeastPaper));
        const __m128i area4 = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(4 * area)));
        const __m128i area120 = _mm_set1_epi32(120 * area);
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        auto test = [&](__m128i product, int32_t i) {
            const __m128i sum = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i)));
            const __m128i three = _mm_add_epi32(sum, _mm_slli_epi32(sum, 1));
            const __m128i four = _mm_sub_epi32(_mm_slli_epi32(sum, 2), area120);
            const __m128i less = _mm_cmplt_epi32(three, four);
            const __m128i bound = _mm_or_si128(_mm_and_si128(less, three), _mm_andnot_si128(less, four));
            return _mm_cmplt_epi32(product, bound);
        };
        for (; x + 16 <= n; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            __m128i* const o = reinterpret_cast<__m128i*>(out + x);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, paper), v)) == 0) {
                _mm_storeu_si128(o, zero);
                continue;
            }
            const __m128i lo16 = _mm_unpacklo_epi8(v, zero), hi16 = _mm_unpackhi_epi8(v, zero);
            const __m128i loL = _mm_mullo_epi16(lo16, area4), loH = _mm_mulhi_epu16(lo16, area4);
            const __m128i hiL = _mm_mullo_epi16(hi16, area4), hiH = _mm_mulhi_epu16(hi16, area4);
            const __m128i m0 = test(_mm_unpacklo_epi16(loL, loH), x);
            const __m128i m1 = test(_mm_unpackhi_epi16(loL, loH), x + 4);
            const __m128i m2 = test(_mm_unpacklo_epi16(hiL, hiH), x + 8);
            const __m128i m3 = test(_mm_unpackhi_epi16(hiL, hiH), x + 12);
            const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3));
            _mm_storeu_si128(o, _mm_and_si128(bytes, one));
        }
    }
#endif
    for (; x < n; ++x) out[x] = IsInk(row[x], static_cast<int32_t>(right[x] - left[x]), area) ? 1 : 0;
}

// 1 where a sample is at least a quarter, and 30 levels, darker than the
// mean of the window of (2 radius + 1)^2 samples around it (cut at the
// picture's edges). Paper tone, lighting and show-through stay 0; so does
// the inside of a large dark area, whose window is as dark as it.
// `count`: the ink samples found.
// Each row of ink, once decided, goes to sink(row, y), in blocks of
// kInkBlock rows (the last one cut at the picture's end) that one thread
// hands on in order.
constexpr int32_t kInkBlock = 16;
template <class Col, class Sink, class Aside>
bool FindInkWith(const View& gray, int32_t radius, Picture* ink, WorkerPool* pool, int64_t* count, const Sink& sink,
                 const Aside& aside) {
    const int32_t w = gray.width, h = gray.height;
    if (!ink->Allocate(w, h, 1)) return false;
    const int32_t blocks = (h + kInkBlock - 1) / kInkBlock;
    const int64_t grain = (std::max<int64_t>(64, WorkerPool::RowGrain(w)) + kInkBlock - 1) / kInkBlock;
    // Rows of text, of paper and of a dark background cost unevenly.
    const int32_t parts = std::min(RowParts(pool, blocks, grain), 63);
    Array<Col> allCols;
    Array<uint32_t> allPrefix;
    Array<int64_t> counts;
    if (!allCols.Allocate(static_cast<int64_t>(w) * parts) ||
        !allPrefix.Allocate((static_cast<int64_t>(w) + 1) * parts) || !counts.Allocate(parts))
        return false;
    auto body = [&](int32_t part, int64_t firstBlock, int64_t endBlock) {
    const int32_t from = static_cast<int32_t>(firstBlock) * kInkBlock;
    const int32_t to = std::min<int32_t>(h, static_cast<int32_t>(endBlock) * kInkBlock);
    Col* const cols = allCols.data() + static_cast<int64_t>(w) * part;
    uint32_t* const prefix = allPrefix.data() + (static_cast<int64_t>(w) + 1) * part;
    // Rows [lo, hi) are in cols.
    int32_t lo = std::max(0, from - radius), hi = lo;
    for (int32_t y = from; y < to; ++y) {
        const int32_t top = std::max(0, y - radius);
        const int32_t bottom = std::min(h, y + radius + 1);
        // In a picture's middle one row leaves the window as one comes in:
        // one pass does both.
        while (hi < bottom && lo < top) ReplaceInColumns(gray.Row(hi++), gray.Row(lo++), cols, w);
        while (hi < bottom) AddToColumns(gray.Row(hi++), cols, w);
        while (lo < top) TakeFromColumns(gray.Row(lo++), cols, w);
        const uint8_t* row = gray.Row(y);
        uint8_t* out = ink->view().Row(y);
        const int32_t rowsIn = hi - lo;
        auto decide = [&](int32_t x, int32_t a, int32_t b) {
            out[x] = IsInk(row[x], static_cast<int32_t>(prefix[b] - prefix[a]), rowsIn * (b - a)) ? 1 : 0;
        };
        // Samples [a, b) decided, the window sums of their columns made
        // over [a - radius, b + radius] from a base of their own (only
        // differences of the running totals are read).
        auto decideSpan = [&](int32_t a, int32_t b) {
            const int32_t pa = std::max(0, a - radius), pb = std::min(w, b + radius);
            prefix[pa] = 0;
            Prefix(cols + pa, prefix + pa, pb - pa);
            const int32_t inLo = std::max(a, std::min(w, radius)), inHi = std::min(b, std::max(inLo, w - radius));
            for (int32_t x = a; x < std::min(b, inLo); ++x) decide(x, std::max(0, x - radius), std::min(w, x + radius + 1));
            if (inHi > inLo)
                InkInside(row + inLo, prefix + inLo - radius, prefix + inLo + radius + 1, rowsIn * (2 * radius + 1),
                          out + inLo, inHi - inLo);
            for (int32_t x = std::max(a, inHi); x < b; ++x) decide(x, std::max(0, x - radius), std::min(w, x + radius + 1));
        };
        // Only samples of kLeastPaper or darker can be ink: the row is
        // taken in blocks of 16, and the stretches of blocks of paper alone
        // longer than a window are written 0 with no sums made over them.
        std::memset(out, 0, static_cast<size_t>(w));
        const int32_t gap = 2 * radius + 32;
        int32_t spanStart = -1, spanEnd = 0;
        for (int32_t b0 = 0; b0 < w; b0 += 16) {
            const int32_t b1 = std::min(w, b0 + 16);
            if (!AnyAtMost(row + b0, b1 - b0, kLeastPaper)) continue;
            if (spanStart >= 0 && b0 - spanEnd > gap) {
                decideSpan(spanStart, spanEnd);
                spanStart = -1;
            }
            if (spanStart < 0) spanStart = b0;
            spanEnd = b1;
        }
        if (spanStart >= 0) decideSpan(spanStart, spanEnd);
        counts[part] += CountSide(out, w, SideOf(0, true));
        sink(out, y);
    }
    };
    ForRowPartsBeside(pool, blocks, parts, aside, body);
    *count = 0;
    for (int32_t part = 0; part < parts; ++part) *count += counts[part];
    return true;
}
// The window's column sums in 16 bits where its rows allow.
// aside(), work that reads no ink, runs beside it as a part of its own.
template <class Sink, class Aside>
bool FindInk(const View& gray, int32_t radius, Picture* ink, WorkerPool* pool, int64_t* count, const Sink& sink,
             const Aside& aside) {
    const bool narrow = (2 * static_cast<int64_t>(radius) + 1) * 255 <= 65535;
    return narrow ? FindInkWith<uint16_t>(gray, radius, ink, pool, count, sink, aside)
                  : FindInkWith<uint32_t>(gray, radius, ink, pool, count, sink, aside);
}

// ---- Skew: the sharpest profile of sheared rows ---------------------------

constexpr int32_t kFineStrip = 16;  // samples summed into one cell; twice that for the coarse sweep
constexpr double kSearchDegrees = 7.5;  // the search's half range

// The sum of 16 samples of 0 or 1, as eight pairs, four, two, one.
inline uint16_t SumOf16(const uint8_t* p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    uint64_t v = a + b;  // each byte at most 2
    v = (v & 0x00FF00FF00FF00FFull) + ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = (v & 0x0000FFFF0000FFFFull) + ((v >> 16) & 0x0000FFFF0000FFFFull);
    return static_cast<uint16_t>((v & 0xFFFFFFFFull) + (v >> 32));
}

void AddCounts(const uint8_t* __restrict row, uint16_t* __restrict sums, int32_t n) {
    for (int32_t x = 0; x < n; ++x) sums[x] = static_cast<uint16_t>(sums[x] + row[x]);
}

// to[i] += counts[i] for i below n.
void AddWhole(const uint16_t* __restrict counts, int32_t* __restrict to, int32_t n) {
    for (int32_t i = 0; i < n; ++i) to[i] += counts[i];
}
void AddWholeNarrow(const uint16_t* __restrict counts, uint16_t* __restrict to, int32_t n) {
    for (int32_t i = 0; i < n; ++i) to[i] = static_cast<uint16_t>(to[i] + counts[i]);
}
// Each count shared between two bins, `f` 256ths of it into the second:
// to[i] += counts[i] (256 - f) + counts[i - 1] f for i up to n (counts
// outside [0, n) are 0). A count is at most a strip's samples (32), so each
// term fits 16 bits and is worked out in 16-bit lanes.
void AddSplit(const uint16_t* __restrict counts, int32_t f, int32_t* __restrict to, int32_t n) {
    if (n <= 0) return;
    const uint16_t keep = static_cast<uint16_t>(256 - f), pass = static_cast<uint16_t>(f);
    to[0] += static_cast<uint16_t>(counts[0] * keep);
    for (int32_t i = 1; i < n; ++i) to[i] += static_cast<uint16_t>(counts[i] * keep + counts[i - 1] * pass);
    to[n] += static_cast<uint16_t>(counts[n - 1] * pass);
}

// Kept out of line where inlining it into its callers' loops makes the
// compiler lay out the inner loops worse (as measured).
#if defined(__GNUC__)
#define SCANBAND_OUT_OF_LINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define SCANBAND_OUT_OF_LINE __declspec(noinline)
#else
#define SCANBAND_OUT_OF_LINE
#endif

// The ink of a page cut into cells: `rows` lines of samples (rows of the
// picture, or its columns), each cut into strips of `strip` samples along
// it. A profile of the lines sheared by an angle moves every cell of one
// strip by the same amount, so each strip's counts, kept line after line,
// are added into the profile at one offset.
class Profiles {
public:
    // Room for the cells of a width x height picture read along its rows
    // (vertical false) or along its columns; then AddRow for each of its
    // rows, and Finish.
    bool Prepare(int32_t width, int32_t height, bool vertical, int32_t strip) {
        m_vertical = vertical;
        return Shape(vertical ? width : height, vertical ? height : width, strip);
    }
    // Row y of the picture. Read along columns, a row is added into its
    // strip's counts: the rows of one strip must come from one thread.
    void AddRow(const uint8_t* r, int32_t y) {
        if (m_rows == 0) return;
        if (m_vertical) {
            AddCounts(r, m_counts.data() + static_cast<int64_t>(y / m_strip) * m_rows, m_rows);
            return;
        }
        uint16_t* c = m_counts.data() + y;
        const int32_t strip = m_strip, whole = m_along / strip;
        if (strip == 16) {
            for (int32_t st = 0; st < whole; ++st) c[static_cast<int64_t>(st) * m_rows] = SumOf16(r + 16 * st);
        } else {
            for (int32_t st = 0; st < whole; ++st) {
                uint32_t n = 0;
                for (int32_t x = st * strip; x < st * strip + strip; ++x) n += r[x];
                c[static_cast<int64_t>(st) * m_rows] = static_cast<uint16_t>(n);
            }
        }
        for (int32_t st = whole; st < m_strips; ++st) {
            uint32_t n = 0;
            for (int32_t x = st * strip; x < m_along; ++x) n += r[x];
            c[static_cast<int64_t>(st) * m_rows] = static_cast<uint16_t>(n);
        }
    }
    // `ink`: the ink samples of all the rows added (every sample lies in
    // one cell).
    void Finish(int64_t ink) { m_ink = m_rows > 0 ? ink : 0; }
    // The cells of `fine` two strips at a time, the strips shared among
    // `pool`'s threads.
    bool Pair(const Profiles& fine, WorkerPool* pool) {
        if (!Shape(fine.m_rows, fine.m_along, 2 * fine.m_strip)) return false;
        const int64_t grain = std::max<int64_t>(1, WorkerPool::kPixelGrain / std::max(1, m_rows));
        ForRowParts(pool, m_strips, RowParts(pool, m_strips, grain), [&](int32_t, int64_t from, int64_t to) {
            for (int32_t st = static_cast<int32_t>(from); st < to; ++st) {
                const uint16_t* __restrict a = fine.m_counts.data() + static_cast<int64_t>(2 * st) * m_rows;
                uint16_t* __restrict c = m_counts.data() + static_cast<int64_t>(st) * m_rows;
                if (2 * st + 1 < fine.m_strips) {
                    const uint16_t* __restrict b = a + m_rows;
                    for (int32_t r = 0; r < m_rows; ++r) c[r] = static_cast<uint16_t>(a[r] + b[r]);
                } else {
                    std::memcpy(c, a, static_cast<size_t>(m_rows) * sizeof(uint16_t));
                }
            }
        });
        m_ink = fine.m_ink;
        return true;
    }
    int64_t Ink() const { return m_ink; }
    int32_t Length() const { return m_rows + 2 * m_margin + 2; }
    // The profile of the rows sheared by `degrees` (a row at that angle,
    // counter-clockwise, falls into one bin). `split` shares each cell
    // between the two bins it falls between, which makes the score a
    // smooth function of the angle for the fine search; the coarse sweep
    // puts each cell whole into its nearest bin, as the sharing smooths
    // least where every cell falls at the same fraction of a bin (near
    // whole multiples of a bin per strip) and would favour those angles.
    // Shared cells are counted in 256ths, whole ones once: the two kinds of
    // score are each compared only among themselves.
    // `into` holds Length() bins (null: the profiles' own).
    SCANBAND_OUT_OF_LINE const int32_t* Profile(double degrees, bool split, int32_t* into = nullptr) const {
        int32_t* const p = into ? into : m_profile.data();
        const int32_t n = Length();
        std::fill(p, p + n, 0);
        if (m_rows == 0) return p;
        const double t = Tangent(degrees);
        for (int32_t st = 0; st < m_strips; ++st) {
            const int32_t offset = Offset(st, t);
            const uint16_t* c = m_counts.data() + static_cast<int64_t>(st) * m_rows;
            if (split)
                AddSplit(c, offset & 255, p + (offset >> 8), m_rows);
            else
                AddWhole(c, p + ((offset + 128) >> 8), m_rows);
        }
        return p;
    }
    // Whole cells put a line's samples at most into a bin (each strip adds
    // one cell to a bin), so lines up to 65535 samples long have their
    // whole-cell profiles in 16-bit bins.
    bool NarrowBins() const { return m_along <= 65535; }
    // The differential square sum: large when rows of ink and rows of
    // paper alternate sharply, as text lines seen at their own angle do.
    // Every term is a whole number and so is every partial sum (below
    // 2^53), so the sum is exact. `narrow` (Length() bins, or null) is
    // used for whole cells where NarrowBins().
    double Score(double degrees, bool split, int32_t* into, uint16_t* narrow = nullptr) const {
        if (!split && narrow != nullptr && NarrowBins()) {
            const int32_t n = Length();
            std::fill(narrow, narrow + n, 0);
            if (m_rows > 0) {
                const double t = Tangent(degrees);
                for (int32_t st = 0; st < m_strips; ++st)
                    AddWholeNarrow(m_counts.data() + static_cast<int64_t>(st) * m_rows,
                                   narrow + ((Offset(st, t) + 128) >> 8), m_rows);
            }
            return static_cast<double>(SquareSum(narrow, n));
        }
        return static_cast<double>(SquareSum(Profile(degrees, split, into), Length()));
    }

private:
    // Positions are in 256ths of a row: a strip's shift is its centre's
    // distance from the line's centre times the tangent.
    static double Tangent(double degrees) { return std::tan(degrees * kPi / 180) * 256; }
    int32_t Offset(int32_t st, double t) const {
        const double shift = m_x[st] * t;
        return m_margin * 256 + static_cast<int32_t>(shift + (shift >= 0 ? 0.5 : -0.5));
    }
    template <class Bin>
    static int64_t SquareSum(const Bin* p, int32_t n) {
        int64_t s = 0;
        for (int32_t i = 1; i < n; ++i) {
            const int64_t d = static_cast<int64_t>(p[i]) - p[i - 1];
            s += d * d;
        }
        return s;
    }

    // Room for the cells of `rows` lines of `along` samples in strips of
    // `strip`, all counts 0.
    bool Shape(int32_t rows, int32_t along, int32_t strip) {
        m_ink = 0;
        m_rows = m_along = m_strips = m_margin = 0;
        m_strip = strip;
        // Positions are 256ths of a row in 32 bits: a picture beyond some
        // four million samples a side (thousands of inches) has no skew.
        constexpr int32_t kLongest = 1 << 22;
        if (rows > kLongest || along > kLongest) return m_counts.Allocate(0) && m_profile.Allocate(2);
        m_rows = rows;
        m_along = along;
        m_strips = (along + strip - 1) / strip;
        // The shears move a cell by up to half the line's length times the
        // tangent of the search's range and of the refinement beyond it.
        m_margin = static_cast<int32_t>(std::ceil(0.5 * along * std::tan((kSearchDegrees + 0.5) * kPi / 180))) + 2;
        if (!m_counts.Allocate(static_cast<int64_t>(rows) * m_strips) || !m_x.Allocate(m_strips)) return false;
        for (int32_t st = 0; st < m_strips; ++st) {
            const int32_t a = st * strip, b = std::min(along, a + strip);
            m_x[st] = static_cast<float>(0.5 * (a + b - 1) - 0.5 * (along - 1));
        }
        return m_profile.Allocate(static_cast<int64_t>(rows) + 2 * m_margin + 2);
    }

    bool m_vertical = false;
    Array<uint16_t> m_counts;  // strip by strip, line after line
    Array<float> m_x;          // each strip's centre, from the line's centre
    Array<int32_t> m_profile;
    int64_t m_ink = 0;
    int32_t m_rows = 0;
    int32_t m_along = 0;
    int32_t m_strip = 1;
    int32_t m_strips = 0;
    int32_t m_margin = 0;
};

struct Skew {
    double degrees = 0;
    double sharpness = 0;  // best score over the median score of the coarse sweep
};

// The scores of several angles, of one set of profiles or two, shared
// among threads: a part a score where the threads are several (up to
// a few a thread, see RowParts), taken as threads come free, each part
// with bins of its own.
class Scorer {
public:
    struct Angle {
        const Profiles* p;
        double degrees;
    };
    explicit Scorer(WorkerPool* pool) : m_pool(pool) {}
    // Room for up to `most` scores at a time of profiles of at most
    // `length` bins.
    bool Ready(int32_t length, int32_t most) {
        m_length = length;
        m_parts = RowParts(m_pool, most, 1);
        return m_buffers.Allocate(static_cast<int64_t>(length) * m_parts) &&
               m_narrow.Allocate(static_cast<int64_t>(length) * m_parts, false);
    }
    void Scores(const Angle* angles, int32_t n, bool split, double* out) {
        auto body = [&](int32_t part, int64_t from, int64_t to) {
            int32_t* buffer = m_buffers.data() + static_cast<int64_t>(m_length) * part;
            uint16_t* narrow = m_narrow.data() + static_cast<int64_t>(m_length) * part;
            for (int64_t i = from; i < to; ++i) out[i] = angles[i].p->Score(angles[i].degrees, split, buffer, narrow);
        };
        ForRowParts(m_pool, n, std::min(n, m_parts), body);
    }

private:
    WorkerPool* m_pool;
    int32_t m_length = 0;
    int32_t m_parts = 1;
    Array<int32_t> m_buffers;
    Array<uint16_t> m_narrow;
};

// The coarse sweeps of `count` sets of profiles (rows and columns) at
// once: -7 to 7 degrees by whole degrees, then tenths of a degree around
// the best.
bool CoarseSkews(const Profiles* const* profiles, int32_t count, WorkerPool* pool, Skew* out) {
    constexpr int32_t kCoarse = 15, kLocal = 10, kMost = 2;
    if (count > kMost) return false;
    Scorer::Angle angles[kMost * kCoarse];
    double scores[kMost * kCoarse];
    int32_t first[kMost];
    int32_t n = 0, length = 0;
    for (int32_t j = 0; j < count; ++j) {
        out[j] = Skew();
        first[j] = n;
        if (profiles[j]->Ink() == 0) continue;
        length = std::max(length, profiles[j]->Length());
        for (int32_t i = 0; i < kCoarse; ++i) angles[n++] = Scorer::Angle{profiles[j], -7.0 + i};
    }
    if (n == 0) return true;
    Scorer scorer(pool);
    if (!scorer.Ready(length, n)) return false;
    scorer.Scores(angles, n, false, scores);
    double median[kMost], bestScore[kMost];
    int32_t m = 0;
    Scorer::Angle local[kMost * kLocal];
    double localScores[kMost * kLocal];
    for (int32_t j = 0; j < count; ++j) {
        if (profiles[j]->Ink() == 0) continue;
        const double* sc = scores + first[j];
        int32_t best = 0;
        for (int32_t i = 0; i < kCoarse; ++i)
            if (sc[i] > sc[best]) best = i;
        double sorted[kCoarse];
        std::copy(sc, sc + kCoarse, sorted);
        std::nth_element(sorted, sorted + kCoarse / 2, sorted + kCoarse);
        median[j] = sorted[kCoarse / 2];
        const double coarse = -7.0 + best;
        bestScore[j] = sc[best];
        out[j].degrees = coarse;
        for (int32_t k = -5; k <= 5; ++k)
            if (k != 0) local[m++] = Scorer::Angle{profiles[j], coarse + 0.1 * k};
    }
    scorer.Scores(local, m, false, localScores);
    m = 0;
    for (int32_t j = 0; j < count; ++j) {
        if (profiles[j]->Ink() == 0) continue;
        for (int32_t i = 0; i < kLocal; ++i, ++m)
            if (localScores[m] > bestScore[j]) {
                bestScore[j] = localScores[m];
                out[j].degrees = local[m].degrees;
            }
        out[j].sharpness = median[j] > 0 ? bestScore[j] / median[j] : 0;
    }
    return true;
}

// Finer and finer steps around the coarse angle, then a parabola through
// the best step and its neighbours.
bool RefineSkew(const Profiles& p, double coarse, WorkerPool* pool, double* out) {
    *out = 0;
    if (p.Ink() == 0) return true;
    Scorer scorer(pool);
    if (!scorer.Ready(p.Length(), 6)) return false;
    const double steps[3] = {0.05, 0.02, 0.005};
    const int32_t spans[3] = {2, 2, 3};
    double centre = coarse;
    double bestScore = 0;
    for (int32_t level = 0; level < 3; ++level) {
        // The first steps go with the coarse angle's own score.
        Scorer::Angle angles[7];
        double scores[7];
        int32_t n = 0;
        if (level == 0) angles[n++] = Scorer::Angle{&p, centre};
        for (int32_t k = -spans[level]; k <= spans[level]; ++k)
            if (k != 0) angles[n++] = Scorer::Angle{&p, centre + k * steps[level]};
        scorer.Scores(angles, n, true, scores);
        int32_t i = 0;
        if (level == 0) bestScore = scores[i++];
        double c = centre;
        for (; i < n; ++i)
            if (scores[i] > bestScore) {
                bestScore = scores[i];
                c = angles[i].degrees;
            }
        centre = c;
    }
    const Scorer::Angle around[2] = {{&p, centre - 0.005}, {&p, centre + 0.005}};
    double lr[2];
    scorer.Scores(around, 2, true, lr);
    const double den = lr[0] - 2 * bestScore + lr[1];
    if (den < 0) centre += 0.005 * 0.5 * (lr[0] - lr[1]) / den;
    *out = centre;
    return true;
}

// ---- Orientation: ascenders above the lines, descenders below -------------

struct Lines {
    int32_t lines = 0;  // text lines seen
    int32_t up = 0;     // lines with more ink above their middle band than below
    int32_t down = 0;
};

Lines ReadLines(const int32_t* p, int32_t n) {
    Lines out;
    double top = 0;
    for (int32_t i = 0; i < n; ++i) top = std::max<double>(top, p[i]);
    if (top <= 0) return out;
    const double gap = 0.03 * top;
    int32_t i = 0;
    while (i < n) {
        while (i < n && p[i] <= gap) ++i;
        const int32_t a = i;
        while (i < n && p[i] > gap) ++i;
        const int32_t b = i;
        if (b - a < 5) continue;
        double peak = 0, mass = 0;
        for (int32_t k = a; k < b; ++k) {
            peak = std::max<double>(peak, p[k]);
            mass += p[k];
        }
        if (peak < 0.15 * top) continue;
        int32_t c0 = a;
        while (p[c0] < 0.5 * peak) ++c0;
        int32_t c1 = b - 1;
        while (p[c1] < 0.5 * peak) --c1;
        double above = 0, below = 0;
        for (int32_t k = a; k < c0; ++k) above += p[k];
        for (int32_t k = c1 + 1; k < b; ++k) below += p[k];
        ++out.lines;
        if (above > 1.25 * below + 0.01 * mass) ++out.up;
        else if (below > 1.25 * above + 0.01 * mass) ++out.down;
    }
    return out;
}

// ---- Marks: the connected ink of real size --------------------------------

struct Marks {
    int32_t count = 0;
    Box box;  // reduced pixels
};

// `inkCount`: the ink samples of the whole picture. `all` false: stops at
// the first mark, for a caller that asks only whether there is one.
bool FindMarks(Picture& inkPicture, int64_t inkCount, const Box& sheet, int32_t dpi, bool sheetFound, bool all,
               Marks* out) {
    const View ink = inkPicture.view();
    const double mm = dpi / 25.4;
    const int32_t least = std::max(3, static_cast<int32_t>(std::lround(0.8 * mm)));
    // Ink this near the sheet's edge is its shadow or the background's rim.
    const int32_t edge = sheetFound ? static_cast<int32_t>(std::lround(3 * mm)) : 1;
    const int32_t holeBand = static_cast<int32_t>(std::lround(30 * mm));
    Box inner{sheet.left + edge, sheet.top + edge, sheet.right - edge, sheet.bottom - edge};
    if (inner.right <= inner.left || inner.bottom <= inner.top) return true;
    // A component is filled a run of ink along a row at a time. A run is
    // claimed as it is found: its samples marked 2, its last 3 (so that
    // it can be read back from its start alone, even beside another run),
    // and its start stacked. Every ink sample is claimed at most once, so
    // the stack holds at most as many runs as there are ink samples.
    Array<int32_t> stack;
    if (!stack.Allocate(2 * inkCount, false)) return false;
    int64_t n = 0;
    // Claims the run of unvisited ink through x in row y (x is ink); gives
    // its end.
    auto claim = [&](uint8_t* row, int32_t x, int32_t y) {
        int32_t a = x, e = x + 1;
        while (a > inner.left && row[a - 1] == 1) --a;
        while (e < inner.right && row[e] == 1) ++e;
        for (int32_t i = a; i + 1 < e; ++i) row[i] = 2;
        row[e - 1] = 3;
        stack[n++] = a;
        stack[n++] = y;
        return e;
    };
    // Ink in the picture in row y over [a, e), and at x in rows y - 1 to
    // y + 1 (asked only of samples outside the inner box).
    auto inkAlong = [&](int32_t y, int32_t a, int32_t e) {
        if (y < 0 || y >= ink.height) return false;
        const uint8_t* row = ink.Row(y);
        for (int32_t x = std::max(0, a); x < std::min(ink.width, e); ++x)
            if (row[x] != 0) return true;
        return false;
    };
    auto inkBeside = [&](int32_t x, int32_t y) {
        return inkAlong(y - 1, x, x + 1) || inkAlong(y, x, x + 1) || inkAlong(y + 1, x, x + 1);
    };
    bool any = false;
    for (int32_t y = inner.top; y < inner.bottom; ++y) {
        uint8_t* const row = ink.Row(y);
        for (int32_t x = inner.left; x < inner.right; ++x) {
            if (row[x] != 1) {
                // Straight to the next unvisited ink sample.
                const void* next = std::memchr(row + x, 1, static_cast<size_t>(inner.right - x));
                if (next == nullptr) break;
                x = static_cast<int32_t>(static_cast<const uint8_t*>(next) - row);
            }
            // One 8-connected component.
            n = 0;
            claim(row, x, y);
            Box b{x, y, x + 1, y + 1};
            int64_t area = 0;
            bool touches = false;
            while (n > 0) {
                const int32_t cy = stack[--n];
                const int32_t ca = stack[--n];
                const uint8_t* const r = ink.Row(cy);
                int32_t ce = ca;
                while (r[ce] == 2) ++ce;
                ++ce;
                area += ce - ca;
                b.left = std::min(b.left, ca);
                b.right = std::max(b.right, ce);
                b.top = std::min(b.top, cy);
                b.bottom = std::max(b.bottom, cy + 1);
                // The run's neighbours outside the inner box.
                touches = touches || (ca == inner.left && inkBeside(ca - 1, cy)) ||
                          (ce == inner.right && inkBeside(ce, cy)) ||
                          (cy == inner.top && inkAlong(cy - 1, ca - 1, ce + 1)) ||
                          (cy + 1 == inner.bottom && inkAlong(cy + 1, ca - 1, ce + 1));
                // The unvisited ink touching it in the rows above and below.
                const int32_t from = std::max(inner.left, ca - 1), to = std::min(inner.right, ce + 1);
                for (const int32_t ny : {cy - 1, cy + 1}) {
                    if (ny < inner.top || ny >= inner.bottom) continue;
                    uint8_t* const nr = ink.Row(ny);
                    for (int32_t nx = from; nx < to; ++nx)
                        if (nr[nx] == 1) nx = claim(nr, nx, ny);
                }
            }
            const int32_t bw = b.right - b.left, bh = b.bottom - b.top;
            if (touches || std::max(bw, bh) < least || area < 4) continue;
            // A punched hole: a round mark of some millimetres near an edge.
            const bool nearEdge = b.left - sheet.left < holeBand || sheet.right - b.right < holeBand ||
                                  b.top - sheet.top < holeBand || sheet.bottom - b.bottom < holeBand;
            const bool round = std::max(bw, bh) <= 1.4 * std::min(bw, bh);
            if (nearEdge && round && std::min(bw, bh) >= 3 * mm && std::max(bw, bh) <= 12 * mm) continue;
            ++out->count;
            if (!any) {
                out->box = b;
                any = true;
            } else {
                out->box.left = std::min(out->box.left, b.left);
                out->box.top = std::min(out->box.top, b.top);
                out->box.right = std::max(out->box.right, b.right);
                out->box.bottom = std::max(out->box.bottom, b.bottom);
            }
            if (!all) return true;
        }
    }
    return true;
}

// ---- Colour class ---------------------------------------------------------

// runs[x] = flags[x - 1] & flags[x] & flags[x + 1] for x in [1, n - 1),
// runs[0] and runs[n - 1] 0: the samples whose row of three is all set.
void RunsOfThree(const uint8_t* __restrict flags, uint8_t* __restrict runs, int32_t n) {
    runs[0] = 0;
    for (int32_t x = 1; x + 1 < n; ++x) runs[x] = flags[x - 1] & flags[x] & flags[x + 1];
    runs[n - 1] = 0;
}

// Samples set in all three rows of n flags (counted into bytes in runs of
// at most 255, which the compiler keeps in byte lanes).
uint32_t SetInAll(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c, int32_t n) {
    uint32_t count = 0;
    for (int32_t x0 = 0; x0 < n; x0 += 255) {
        const int32_t m = std::min(255, n - x0);
        uint8_t k = 0;
        for (int32_t x = x0; x < x0 + m; ++x) k = static_cast<uint8_t>(k + (a[x] & b[x] & c[x]));
        count += k;
    }
    return count;
}

// 1 where lo < row[x] < hi, else 0.
void MidtoneFlags(const uint8_t* __restrict row, int32_t n, int32_t lo, int32_t hi, uint8_t* __restrict to) {
    if (hi - lo < 2) {
        std::memset(to, 0, static_cast<size_t>(n));
        return;
    }
    // lo < v < hi as one comparison of bytes: v - (lo + 1), wrapped, at
    // most hi - lo - 2.
    const uint8_t base = static_cast<uint8_t>(lo + 1), span = static_cast<uint8_t>(hi - lo - 2);
    for (int32_t x = 0; x < n; ++x) to[x] = static_cast<uint8_t>(row[x] - base) <= span ? 1 : 0;
}

// Samples within `box` whose 3 x 3 neighbourhood all passes a test:
// fill(y, flags) sets the flags of row y's samples in the box (1 passes).
// `rowsBuf` holds 4 (w + 1) bytes for a box w samples wide.
template <class Fill>
int64_t SolidCount(const Box& box, const Fill& fill, Array<uint8_t>& rowsBuf) {
    const int32_t w = box.right - box.left;
    if (w < 3 || box.bottom - box.top < 3) return 0;
    // Each row's flags, then its runs of three set flags: the three rows
    // of runs, reused in turn, are all set where the 3 x 3 block is.
    uint8_t* const flags = rowsBuf.data();
    uint8_t* r[3] = {flags + w, flags + 2 * w, flags + 3 * w};
    for (int32_t y = box.top; y < box.top + 2; ++y) {
        fill(y, flags);
        RunsOfThree(flags, r[y - box.top], w);
    }
    int64_t n = 0;
    for (int32_t y = box.top + 2; y < box.bottom; ++y) {
        fill(y, flags);
        RunsOfThree(flags, r[2], w);
        n += SetInAll(r[0], r[1], r[2], w);
        uint8_t* t = r[0];
        r[0] = r[1];
        r[1] = r[2];
        r[2] = t;
    }
    return n;
}

// Window means (see WindowMeans): o[i] = (right[i] - left[i]) * recip /
// 65536, rounded, at most 255.
void ScaledDifference(const uint32_t* __restrict left, const uint32_t* __restrict right, uint32_t recip,
                      uint8_t* __restrict o, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t v = ((right[i] - left[i]) * recip + 32768u) >> 16;
        o[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

// o[i] = sums[i] * recip / 65536 the same way, from 16-bit sums and for
// recip below 2^16: the product's high half, and one more where its low
// half is at least 2^15.
void ScaledNarrow(const uint16_t* __restrict sums, uint16_t recip, uint8_t* __restrict o, int32_t n) {
    int32_t i = 0;
#if SCANBAND_PAGE_SSE2
    const __m128i r = _mm_set1_epi16(static_cast<int16_t>(recip));
    auto scaled = [r](const uint16_t* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_add_epi16(_mm_mulhi_epu16(v, r), _mm_srli_epi16(_mm_mullo_epi16(v, r), 15));
    };
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(scaled(sums + i), scaled(sums + i + 8)));
#endif
    for (; i < n; ++i) {
        const uint32_t v = (sums[i] * uint32_t{recip} + 32768u) >> 16;
        o[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}
// sums[i] = the sum of cols[i + t] for t in [-radius, radius], in 16 bits.
void WindowSumsNarrow(const uint16_t* cols, int32_t radius, uint16_t* __restrict sums, int32_t n) {
    std::memset(sums, 0, static_cast<size_t>(n) * sizeof(uint16_t));
    for (int32_t t = -radius; t <= radius; ++t) {
        const uint16_t* __restrict c = cols + t;
        for (int32_t i = 0; i < n; ++i) sums[i] = static_cast<uint16_t>(sums[i] + c[i]);
    }
}

// The mean of the (2 radius + 1)^2 window around each sample of a plane,
// cut at the plane's edges, over its columns [left, right): Start, then
// Row for rows in increasing order. Windows of a few samples are summed
// straight from the column sums, wider ones from running totals along
// the row; sum / area is rounded by a multiplication (to within a level).
class WindowMeans {
public:
    bool Start(const View& src, int32_t radius, int32_t left, int32_t right, int32_t top) {
        m_src = src;
        m_radius = radius;
        m_left = left;
        m_right = right;
        m_from = std::max(0, left - radius);
        m_n = std::min(src.width, right + radius) - m_from;
        m_lo = m_hi = std::max(0, top - radius);
        // Narrow windows (at most 7 x 7) have their column sums and window
        // sums in 16 bits.
        m_direct = radius <= 3;
        if (!m_recips.Allocate(2 * static_cast<int64_t>(radius) + 2)) return false;
        if (m_direct) return m_narrowCols.Allocate(m_n) && m_narrowSums.Allocate(m_n);
        return m_cols.Allocate(m_n) && m_prefix.Allocate(int64_t{m_n} + 1);
    }
    // out[0, right - left): the means of row y.
    void Row(int32_t y, uint8_t* out) {
        const int32_t radius = m_radius, w = m_src.width, n = m_n, from = m_from;
        const int32_t top = std::max(0, y - radius), bottom = std::min(m_src.height, y + radius + 1);
        const bool direct = m_direct;
        uint16_t* const narrow = m_narrowCols.data();
        uint32_t* const cols = m_cols.data();
        for (; m_hi < bottom; ++m_hi) {
            if (direct)
                AddToColumns(m_src.Row(m_hi) + from, narrow, n);
            else
                AddToColumns(m_src.Row(m_hi) + from, cols, n);
        }
        for (; m_lo < top; ++m_lo) {
            if (direct)
                TakeFromColumns(m_src.Row(m_lo) + from, narrow, n);
            else
                TakeFromColumns(m_src.Row(m_lo) + from, cols, n);
        }
        uint32_t* const prefix = m_prefix.data();  // column from + i's total at i + 1
        if (!direct) {
            prefix[0] = 0;
            Prefix(cols, prefix, n);
        }
        uint32_t* const recips = m_recips.data();
        for (int32_t k = 1; k <= 2 * radius + 1; ++k) {
            const uint32_t area = static_cast<uint32_t>((m_hi - m_lo) * k);
            recips[k] = (65536u + area / 2) / area;
        }
        uint8_t* const o = out - m_left;  // o[x] is column x's
        auto edge = [&](int32_t x) {
            const int32_t a = std::max(0, x - radius), b = std::min(w, x + radius + 1);
            uint32_t sum = 0;
            if (direct) {
                for (int32_t j = a; j < b; ++j) sum += narrow[j - from];
            } else {
                sum = prefix[b - from] - prefix[a - from];
            }
            const uint32_t v = (sum * recips[b - a] + 32768u) >> 16;
            o[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
        };
        // Inside, every window is whole (of at least 3 samples, so that
        // its reciprocal fits 16 bits).
        const int32_t inLo = std::min(m_right, std::max(m_left, radius));
        const int32_t inHi = std::max(inLo, std::min(m_right, w - radius));
        for (int32_t x = m_left; x < inLo; ++x) edge(x);
        if (inHi > inLo && direct) {
            uint16_t* const sums = m_narrowSums.data();
            WindowSumsNarrow(narrow + (inLo - from), radius, sums, inHi - inLo);
            ScaledNarrow(sums, static_cast<uint16_t>(recips[2 * radius + 1]), o + inLo, inHi - inLo);
        } else if (inHi > inLo) {
            ScaledDifference(prefix + (inLo - radius - from), prefix + (inLo + radius + 1 - from),
                             recips[2 * radius + 1], o + inLo, inHi - inLo);
        }
        for (int32_t x = inHi; x < m_right; ++x) edge(x);
    }

private:
    View m_src;
    int32_t m_radius = 0, m_left = 0, m_right = 0, m_from = 0, m_n = 0, m_lo = 0, m_hi = 0;
    bool m_direct = true;
    Array<uint16_t> m_narrowCols, m_narrowSums;
    Array<uint32_t> m_cols, m_prefix, m_recips;
};

// Adds to `sum` the colour (planes b, g, r) of the samples of row[0, n)
// within 6 of the paper's luma, and gives their count.
int32_t PaperColour(const uint8_t* __restrict gray, const uint8_t* const planes[3], int32_t n, int32_t paperLuma,
                    int64_t sum[3]) {
    // |v - paperLuma| <= 6 as one comparison of bytes: v - lo, wrapped, at
    // most hi - lo.
    const uint8_t lo = static_cast<uint8_t>(std::max(0, paperLuma - 6));
    const uint8_t span = static_cast<uint8_t>(std::min(255, paperLuma + 6) - lo);
    int32_t x = 0;
    int64_t count = 0;
#if SCANBAND_PAGE_SSE2
    // Sixteen samples at a time: a mask of those of paper tone, each
    // plane's samples under it summed by the sum of absolute differences
    // from zero (into two 64-bit lanes), and the mask's ones likewise.
    {
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        const __m128i low = _mm_set1_epi8(static_cast<char>(lo)), most = _mm_set1_epi8(static_cast<char>(span));
        __m128i s0 = zero, s1 = zero, s2 = zero, c = zero;
        for (; x + 16 <= n; x += 16) {
            const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + x)), low);
            const __m128i take = _mm_cmpeq_epi8(_mm_min_epu8(d, most), d);
            auto plane = [&](int k) {
                return _mm_sad_epu8(
                    _mm_and_si128(take, _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[k] + x))), zero);
            };
            s0 = _mm_add_epi64(s0, plane(0));
            s1 = _mm_add_epi64(s1, plane(1));
            s2 = _mm_add_epi64(s2, plane(2));
            c = _mm_add_epi64(c, _mm_sad_epu8(_mm_and_si128(take, one), zero));
        }
        auto total = [](__m128i v) {
            int64_t t[2];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t), v);
            return t[0] + t[1];
        };
        sum[0] += total(s0);
        sum[1] += total(s1);
        sum[2] += total(s2);
        count += total(c);
    }
#endif
    for (; x < n; ++x) {
        if (static_cast<uint8_t>(gray[x] - lo) > span) continue;
        for (int k = 0; k < 3; ++k) sum[k] += planes[k][x];
        ++count;
    }
    return static_cast<int32_t>(count);
}

// to[x] = 1 where the channels of samples b, g, r, each scaled by
// scale[k] / 256 (the paper's colour made white), span more than 48
// levels, else 0. A scale is at most 256 * 255 / 32, so every scaled
// sample fits 16 bits.
void ChromaticFlags(const uint8_t* __restrict b, const uint8_t* __restrict g, const uint8_t* __restrict r,
                    const int32_t scale[3], uint8_t* __restrict to, int32_t n) {
    int32_t x = 0;
#if SCANBAND_PAGE_SSE2
    // Sixteen samples at a time, in two halves of 16-bit lanes: p scale
    // / 256 as the high and low halves of the 32-bit product put together.
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1), least = _mm_set1_epi16(48);
    const __m128i sc[3] = {_mm_set1_epi16(static_cast<int16_t>(scale[0])), _mm_set1_epi16(static_cast<int16_t>(scale[1])),
                           _mm_set1_epi16(static_cast<int16_t>(scale[2]))};
    auto scaled = [&](__m128i p, int k) {
        return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epu16(p, sc[k]), 8), _mm_srli_epi16(_mm_mullo_epi16(p, sc[k]), 8));
    };
    auto wide = [&](__m128i p16, __m128i q16, __m128i s16) {
        const __m128i v0 = scaled(p16, 0), v1 = scaled(q16, 1), v2 = scaled(s16, 2);
        const __m128i hi = _mm_max_epi16(_mm_max_epi16(v0, v1), v2), lo = _mm_min_epi16(_mm_min_epi16(v0, v1), v2);
        return _mm_cmpgt_epi16(_mm_sub_epi16(hi, lo), least);
    };
    for (; x + 16 <= n; x += 16) {
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
        const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
        const __m128i m0 = wide(_mm_unpacklo_epi8(vb, zero), _mm_unpacklo_epi8(vg, zero), _mm_unpacklo_epi8(vr, zero));
        const __m128i m1 = wide(_mm_unpackhi_epi8(vb, zero), _mm_unpackhi_epi8(vg, zero), _mm_unpackhi_epi8(vr, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), _mm_and_si128(_mm_packs_epi16(m0, m1), one));
    }
#endif
    for (; x < n; ++x) {
        const int32_t v0 = b[x] * scale[0] >> 8, v1 = g[x] * scale[1] >> 8, v2 = r[x] * scale[2] >> 8;
        const int32_t hi = std::max(std::max(v0, v1), v2), lo = std::min(std::min(v0, v1), v2);
        to[x] = hi - lo > 48 ? 1 : 0;
    }
}

bool ColourClass(const Reduced& r, const Box& sheet, int32_t paperLuma, int32_t* out) {
    *out = SCANBAND_COLOUR_BW;
    const View g = r.gray.view();
    Array<uint8_t> rowsBuf;
    if (!rowsBuf.Allocate(4 * (static_cast<int64_t>(sheet.right - sheet.left) + 1))) return false;
    const double mm = r.dpi / 25.4;
    const int64_t sheetArea = static_cast<int64_t>(sheet.right - sheet.left) * (sheet.bottom - sheet.top);
    if (r.HasColour()) {
        // The colour over about a millimetre around each sample: a channel
        // a pixel off the others at a stroke's edges (misregistration) has
        // the same mean there, so it leaves no colour, while a coloured
        // area keeps its own. Worked on the halves (a sample for each
        // 4 x 4 pixels at 300 dpi): colour areas worth telling are
        // millimetres across.
        const double halfMm = mm / 2;
        const int32_t radius = std::max(1, static_cast<int32_t>(std::lround(0.4 * halfMm)));
        const Box halfSheet{sheet.left / 2, sheet.top / 2, (sheet.right + 1) / 2, (sheet.bottom + 1) / 2};
        const int32_t hw = halfSheet.right - halfSheet.left;
        WindowMeans means[3];
        Array<uint8_t> meanRows;
        if (!meanRows.Allocate(3 * static_cast<int64_t>(hw))) return false;
        for (int k = 0; k < 3; ++k)
            if (!means[k].Start(r.half[k].view(), radius, halfSheet.left, halfSheet.right, halfSheet.top)) return false;
        // The paper's own colour: the mean of the samples of paper tone.
        // (Whole numbers, summed exactly.)
        int64_t sum[3] = {0, 0, 0};
        int64_t n = 0;
        for (int32_t y = sheet.top; y < sheet.bottom; ++y) {
            const uint8_t* const planes[3] = {r.colour[0].view().Row(y) + sheet.left,
                                              r.colour[1].view().Row(y) + sheet.left,
                                              r.colour[2].view().Row(y) + sheet.left};
            n += PaperColour(g.Row(y) + sheet.left, planes, sheet.right - sheet.left, paperLuma, sum);
        }
        int32_t scale[3];
        for (int k = 0; k < 3; ++k) {
            const double m = n > 0 ? static_cast<double>(sum[k]) / n : 255;
            scale[k] = static_cast<int32_t>(std::lround(256.0 * 255.0 / std::max(m, 32.0)));
        }
        auto chromatic = [&](int32_t y, uint8_t* to) {
            uint8_t* const rows = meanRows.data();
            for (int k = 0; k < 3; ++k) means[k].Row(y, rows + static_cast<int64_t>(k) * hw);
            ChromaticFlags(rows, rows + hw, rows + 2 * static_cast<int64_t>(hw), scale, to, hw);
        };
        const int64_t coloured = SolidCount(halfSheet, chromatic, rowsBuf);
        if (coloured >= static_cast<int64_t>(2 * halfMm * 2 * halfMm)) {
            *out = SCANBAND_COLOUR_COLOUR;
            return true;
        }
    }
    const int32_t lo = paperLuma / 4, hi = paperLuma * 3 / 4;
    auto midtone = [&g, &sheet, lo, hi](int32_t y, uint8_t* to) {
        MidtoneFlags(g.Row(y) + sheet.left, sheet.right - sheet.left, lo, hi, to);
    };
    if (SolidCount(sheet, midtone, rowsBuf) * 100 >= sheetArea) *out = SCANBAND_COLOUR_GRAY;
    return true;
}

int32_t ToPage(int32_t v, int32_t factor, int32_t limit) {
    const int64_t p = static_cast<int64_t>(v) * factor;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(p, 0), limit));
}

}  // namespace

namespace {

// AnalyzeTones with the sheet's working memory made beforehand: it
// allocates nothing but what FindTones may (with a pool of threads).
void TonesIn(const Reduced& reduced, int32_t width, int32_t height, Analysis* out, Box* reducedSheet, WorkerPool* pool,
             SheetScratch& scratch) {
    const View gray = reduced.gray.view();
    const int32_t f = reduced.factor;
    out->tones = FindTones(gray, pool);
    Box& sheet = *reducedSheet;
    FindSheetIn(gray, out->tones, &sheet, pool, scratch);
    out->sheetFound = out->tones.contrast;
    out->sheet = Box{ToPage(sheet.left, f, width), ToPage(sheet.top, f, height),
                     ToPage(sheet.right, f, width), ToPage(sheet.bottom, f, height)};
    if (out->sheet.right <= out->sheet.left || out->sheet.bottom <= out->sheet.top)
        out->sheet = Box{0, 0, width, height};
    // The fill: the background's colour where there is one, else the paper's.
    const int32_t fillLuma = out->tones.contrast ? out->tones.background : out->tones.paper;
    for (int k = 0; k < 3; ++k) out->fill[k] = static_cast<uint8_t>(fillLuma);
    if (reduced.HasColour()) {
        // The colour of the border samples nearest that tone.
        double sum[3] = {0, 0, 0};
        int64_t n = 0;
        auto take = [&](int32_t x, int32_t y) {
            if (std::abs(gray.Row(y)[x] - fillLuma) > 8) return;
            for (int k = 0; k < 3; ++k) sum[k] += reduced.colour[k].view().Row(y)[x];
            ++n;
        };
        for (int32_t x = 0; x < gray.width; ++x) {
            take(x, 0);
            if (gray.height > 1) take(x, gray.height - 1);
        }
        for (int32_t y = 1; y + 1 < gray.height; ++y) {
            take(0, y);
            if (gray.width > 1) take(gray.width - 1, y);
        }
        if (n > 0)
            for (int k = 0; k < 3; ++k) out->fill[k] = static_cast<uint8_t>(std::lround(sum[k] / n));
    }
}

}  // namespace

bool AnalyzeTones(const Reduced& reduced, int32_t width, int32_t height, Analysis* out, Box* reducedSheet,
                  WorkerPool* pool) {
    const View gray = reduced.gray.view();
    SheetScratch scratch;
    if (!scratch.Allocate(gray.width, gray.height, RowParts(pool, gray.height, WorkerPool::RowGrain(gray.width))))
        return false;
    TonesIn(reduced, width, height, out, reducedSheet, pool, scratch);
    return true;
}


bool AnalyzeReduced(const Reduced& reduced, int32_t width, int32_t height, Analysis* out, WorkerPool* pool,
                    bool colourClass) {
    const View gray = reduced.gray.view();
    const int32_t f = reduced.factor;
    // The tones and the sheet read no ink: they are worked out on one
    // thread while the others find the ink.
    Box sheet;
    SheetScratch scratch;
    if (!scratch.Allocate(gray.width, gray.height, 1)) return false;
    auto tones = [&] { TonesIn(reduced, width, height, out, &sheet, nullptr, scratch); };

    // The ink, and the fine cells of the skew's profiles of both ways made
    // from each of its rows as it is decided; the coarse cells pair them.
    Picture ink;
    const int32_t radius = std::max(3, reduced.dpi / 12);
    int64_t inkCount = 0;
    Profiles fineRows, fineCols;
    static_assert(kFineStrip == kInkBlock, "a block of ink rows is a strip of the cells along columns");
    if (!fineRows.Prepare(gray.width, gray.height, false, kFineStrip) ||
        !fineCols.Prepare(gray.width, gray.height, true, kFineStrip))
        return false;
    auto cells = [&](const uint8_t* row, int32_t y) {
        fineRows.AddRow(row, y);
        fineCols.AddRow(row, y);
    };
    if (!FindInk(gray, radius, &ink, pool, &inkCount, cells, tones)) return false;
    fineRows.Finish(inkCount);
    fineCols.Finish(inkCount);

    // Which way the lines run, from a coarse sweep along rows and one along
    // columns; then the angle, finely, along the way that won.
    Skew h, v;
    {
        Profiles coarseRows, coarseCols;
        if (!coarseRows.Pair(fineRows, pool) || !coarseCols.Pair(fineCols, pool)) return false;
        const Profiles* const coarse[2] = {&coarseRows, &coarseCols};
        Skew both[2];
        if (!CoarseSkews(coarse, 2, pool, both)) return false;
        h = both[0];
        v = both[1];
    }
    const bool vertical = v.sharpness > h.sharpness;
    Skew s = vertical ? v : h;
    const Profiles& along = vertical ? fineCols : fineRows;
    if (!RefineSkew(along, s.degrees, pool, &s.degrees)) return false;
    // A transposed page turns the other way: its angle changes sign.
    out->skewDegrees = vertical ? -s.degrees : s.degrees;
    const Lines lines = ReadLines(along.Profile(s.degrees, true), along.Length());
    // Sharpness near 1 is a page without lines; a page of a few lines is
    // sharp but says less than a page of many.
    const double sharp = std::max(0.0, std::min(1.0, (s.sharpness - 1.3) / 2.0));
    const double many = std::min(1.0, lines.lines / 3.0);
    out->skewConfidence = static_cast<int32_t>(std::lround(100 * sharp * many));
    if (out->skewConfidence < kLeastSkewConfidence) out->skewDegrees = 0;

    const int32_t told = lines.up + lines.down;
    const int32_t lead = std::abs(lines.up - lines.down);
    if (lines.lines >= 5 && told >= 4 && lead * 4 >= told * 3 && out->skewConfidence >= kLeastSkewConfidence) {
        const bool up = lines.up > lines.down;
        out->orientation = vertical ? (up ? 90 : 270) : (up ? 0 : 180);
        out->orientationConfidence =
            static_cast<int32_t>(std::lround(100.0 * lead / lines.lines * std::min(1.0, lines.lines / 8.0)));
    } else {
        out->orientation = -1;
        out->orientationConfidence = 0;
    }

    Marks marks;
    if (!FindMarks(ink, inkCount, sheet, reduced.dpi, out->sheetFound, colourClass, &marks)) return false;
    out->marks = marks.count;
    out->contentFound = marks.count > 0;
    // A sheet with nothing written on it has no lines to straighten or read.
    if (!out->contentFound) {
        out->skewDegrees = 0;
        out->skewConfidence = 0;
        out->orientation = -1;
        out->orientationConfidence = 0;
    }
    if (out->contentFound) {
        out->content = Box{ToPage(marks.box.left, f, width), ToPage(marks.box.top, f, height),
                           ToPage(marks.box.right, f, width), ToPage(marks.box.bottom, f, height)};
    }
    return !colourClass || ColourClass(reduced, sheet, out->tones.paper, &out->colourClass);
}

}  // namespace page
}  // namespace scanband
