// The bi-level kernels' loops (see binarize_paths.h for what each one
// computes), written once over a traits type V that each instruction set's
// file supplies (V::kRows and V::kLanesD 0: the plain loops alone).
//
// Error diffusion, V::kRows rows at once (8 or 16):
//   V::W                 a vector of V::kRows 16-bit lanes, as one or two
//                        halves of 8 lanes; lane k is row k
//   V::kLag              how many pixels the second half runs behind the
//                        first (0 with one half)
//   Zero, Set1, Add, Sub, And, Or, AndNot(a, b) = ~a & b, Min, Max
//                        (signed), Greater (signed a > b), MulHi (signed,
//                        high 16 bits), Times16, Div16 (arithmetic shift)
//   Up(v), Down(v)       each half's lanes one lane up / down, 0 coming in
//   FirstLanes()         lane 0 of each half all ones, the rest 0
//   PutLast(out, v)      out one lane down, lane 7 of each half from v
//   Transpose(rows, s)   s[j] lane k = rows[k][j], for j < 8
//   Load16, Store16      V::kRows int16_t, half by half
//   Above(error)         lane j of half h: error[−h × kLag + j]
//   Below(error, out)    lane j of half h into error[−h × kLag + j]
//   LaneBytes(d, bytes)  byte k: bits 8 to 15 of lane k of d shifted left
//                        by 2 × (k mod 4)
// Column sums, V::kLanesD at once:
//   V::D, LoadD, StoreD, AddD, SubD   uint32_t lanes
//   WidenD(p)            V::kLanesD bytes from p as uint32_t lanes
//
// Only the kernel files include this header, each built with its own
// instruction set and instantiating the loops with a traits type of its
// own. Everything here has internal linkage (the unnamed namespace), so no
// function built with one instruction set can stand in for another's at
// link time, as an inline function shared by name could.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/binarize_paths.h"

namespace scanband {
namespace binarize {
namespace body {
namespace {

// ------------------------------------------------------- error diffusion

// Floyd-Steinberg on V::kRows rows at once, one row to a 16-bit lane, as a
// wavefront: at step t lane k of a half works on pixel t − 2k of its row,
// whose shares from the row above lane k − 1 completed at the step before
// (its pixel t − 2k + 1). What a lane completes for the row below moves one
// lane up each step; lane 0 of each half reads the carried error of the row
// above it, lane 7 writes that of the row below it, so what the first half
// completes for the second goes through the carried-error row, as what the
// row above the group gives lane 0 does. The second half runs kLag pixels
// behind: row 7 writes error[t − 15] at step t, row 8 reads it at step
// t + kLag − 15, and row 15 writes its own value there 15 steps later; the
// lag leaves the store a few steps to be read back, off the path from one
// step to the next. The errors a chunk of eight steps reads come in one
// load, those it writes go out in one store.
//
// The arithmetic is Diffuse's (binarize_kernel.cpp), lane by lane: the
// values fit 16 bits, mulhi(v, k × 4096) is floor(k × v / 16) and an
// arithmetic shift by 4 is floor(v / 16). The shares a lane passes on at
// once (to the right and below left) come from v beside the decision,
// which keeps the path from one step to the next short.
template <class V>
class Wavefront {
    using W = typename V::W;
    static constexpr int32_t kRows = V::kRows;
    static constexpr int32_t kLag = V::kLag;

public:
    Wavefront(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin, uint8_t* dst,
              size_t dstStride)
        : src_(src), srcStride_(srcStride), error_(error), w_(w), margin_(margin), dst_(dst), dstStride_(dstStride),
          whiteFrom_(V::Set1(static_cast<int16_t>(255 - margin))),
          blackBelow_(V::Set1(static_cast<int16_t>(margin))) {}

    void Run() {
        const int32_t lastByte = (w_ - 1) / 8 * 8;
        for (int32_t t0 = 0; t0 <= lastByte + 16 + kLag; t0 += 8) {
            // Inside, every lane has all its pixels of the chunk, and the
            // errors it reads and writes lie in the row.
            if (t0 >= 16 + kLag && t0 + 8 < w_) {
                Chunk<true>(t0);
            } else {
                Chunk<false>(t0);
            }
        }
    }

private:
    // Pixel 0 of the chunk for lane k.
    static int32_t First(int32_t t0, int32_t k) { return t0 - 2 * (k % 8) - (k < 8 ? 0 : kLag); }

    template <bool inside>
    void Chunk(int32_t t0) {
        const uint8_t* rows[kRows];
        alignas(16) uint8_t tile[kRows][8];
        alignas(16) uint8_t live[kRows][8];
        for (int32_t k = 0; k < kRows; ++k) {
            const uint8_t* row = src_ + static_cast<size_t>(k) * srcStride_;
            const int32_t first = First(t0, k);
            if (inside) {
                rows[k] = row + first;
                continue;
            }
            for (int32_t j = 0; j < 8; ++j) {
                const bool in = first + j >= 0 && first + j < w_;
                tile[k][j] = in ? row[first + j] : 0;
                live[k][j] = in ? 0xFF : 0;
            }
            rows[k] = tile[k];
        }
        W samples[8], lives[8];
        V::Transpose(rows, samples);
        if (!inside) {
            const uint8_t* lived[kRows];
            for (int32_t k = 0; k < kRows; ++k) lived[k] = live[k];
            V::Transpose(lived, lives);
            for (auto& l : lives) l = V::Greater(l, V::Zero());
        }
        // Lane j of each half: what its row 0 receives from the row above
        // at step t0 + j.
        int32_t* const error = error_;
        W above;
        if (inside) {
            above = V::Above(error + t0);
        } else {
            alignas(32) int16_t in[kRows];
            for (int32_t k = 0; k < kRows; ++k) {
                const int32_t t = t0 + k % 8 - (k < 8 ? 0 : kLag);
                in[k] = static_cast<int16_t>(t >= 0 && t < w_ ? error[t] : 0);
            }
            above = V::Load16(in);
        }
        // The lane state in locals: stores to the error row may alias
        // members, not these.
        W right = right_, pending = pending_, next = next_, done = done_, decisions = decisions_;
        W out = V::Zero();  // lane j of each half: what its row 7 completed at step t0 + j
        // Kept a loop: unrolled, the eight sample vectors stay in registers
        // and the lane state goes to the stack between steps.
#if defined(__GNUC__)
#pragma GCC unroll 1
#endif
        for (int32_t j = 0; j < 8; ++j) {
            // Lane k of a half receives what lane k − 1 completed at the
            // last step, lane 0 what the row above gave: the two come apart
            // and are added, so that the shift is the only step between
            // the lane state and the next value.
            const W fromAbove = V::And(above, firstLanes_);
            above = V::Down(above);
            const W given = V::Add(V::Times16(samples[j]), fromAbove);
            W v = V::Add(V::Add(given, right), V::Up(done));
            // A lane without a pixel has value 0, hence no shares.
            if (!inside) v = V::And(v, lives[j]);
            if (margin_ > 0) {
                // Samples within the margin: exactly white or black.
                const W white = V::Greater(samples[j], whiteFrom_);
                const W fixed = V::Or(white, V::Greater(blackBelow_, samples[j]));
                v = V::Or(V::AndNot(fixed, v), V::And(white, white_));
            }
            const W isWhite = V::Greater(v, half_);
            right = V::Sub(V::MulHi(v, mul7_), V::And(isWhite, w7_));
            const W belowLeft = V::Sub(V::MulHi(v, mul3_), V::And(isWhite, w3_));
            const W e = V::Sub(v, V::And(isWhite, white_));
            const W belowRight = V::Div16(e);
            const W below = V::Sub(V::Sub(e, right), V::Add(belowLeft, belowRight));
            done = V::Add(pending, belowLeft);
            pending = V::Min(V::Max(V::Add(next, below), lo_), hi_);
            next = belowRight;
            decisions = V::Sub(V::Add(decisions, decisions), isWhite);
            out = V::PutLast(out, done);
        }
        right_ = right;
        pending_ = pending;
        next_ = next;
        done_ = done;
        decisions_ = decisions;
        // Row 7 of each half completed pixels t0 − 15 to t0 − 8 (the
        // second half kLag before them) of the row below it.
        if (inside) {
            V::Below(error + t0 - 15, out);
        } else {
            alignas(32) int16_t completed[kRows];
            V::Store16(completed, out);
            for (int32_t k = 0; k < kRows; ++k) {
                const int32_t t = t0 + k % 8 - 15 - (k < 8 ? 0 : kLag);
                if (t >= 0 && t < w_) error[t] = completed[k];
            }
        }
        // Lane k's last 16 decisions (the newest in bit 0) shifted so that
        // the byte to write comes out in bits 8 to 15: lanes 0 to 3 of a
        // half write the byte at pixel 0 of the chunk − 8, lanes 4 to 7 the
        // one before it.
        alignas(16) uint8_t bytes[kRows];
        V::LaneBytes(decisions, bytes);
        for (int32_t k = 0; k < kRows; ++k) {
            const int32_t at = t0 - (k < 8 ? 0 : kLag) - (k % 8 < 4 ? 8 : 16);
            if (inside || (at >= 0 && at < w_)) {
                dst_[static_cast<size_t>(k) * dstStride_ + static_cast<size_t>(at / 8)] = bytes[k];
            }
        }
    }

    const uint8_t* const src_;
    const size_t srcStride_;
    int32_t* const error_;
    const int32_t w_, margin_;
    uint8_t* const dst_;
    const size_t dstStride_;
    const W whiteFrom_, blackBelow_;  // samples above / below these are white / black
    const W firstLanes_ = V::FirstLanes();
    const W half_ = V::Set1(kHalf - 1);
    const W mul7_ = V::Set1(7 * 4096), mul3_ = V::Set1(3 * 4096);
    const W w7_ = V::Set1(7 * kWhite / 16), w3_ = V::Set1(3 * kWhite / 16);
    const W white_ = V::Set1(kWhite);
    const W lo_ = V::Set1(-kHeldLimit), hi_ = V::Set1(kHeldLimit);
    // Per lane: the share for its next pixel, what the row below has from
    // the last two pixels and from the last one, the cell it completed at
    // the last step, and its last 16 decisions.
    W right_ = V::Zero(), pending_ = V::Zero(), next_ = V::Zero(), done_ = V::Zero(), decisions_ = V::Zero();
};

template <class V>
void Diffuse(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin, uint8_t* dst,
             size_t dstStride) {
    Wavefront<V>(src, srcStride, error, w, margin, dst, dstStride).Run();
}

// ------------------------------------------------------------ column sums

template <class V>
void AddRow(const uint8_t* __restrict row, uint32_t* __restrict columnSums, int32_t width) {
    int32_t x = 0;
    if constexpr (V::kLanesD > 0) {
        for (; x + V::kLanesD <= width; x += V::kLanesD)
            V::StoreD(columnSums + x, V::AddD(V::LoadD(columnSums + x), V::WidenD(row + x)));
    }
    for (; x < width; ++x) columnSums[x] += row[x];
}

template <class V>
void RemoveRow(const uint8_t* __restrict row, uint32_t* __restrict columnSums, int32_t width) {
    int32_t x = 0;
    if constexpr (V::kLanesD > 0) {
        for (; x + V::kLanesD <= width; x += V::kLanesD)
            V::StoreD(columnSums + x, V::SubD(V::LoadD(columnSums + x), V::WidenD(row + x)));
    }
    for (; x < width; ++x) columnSums[x] -= row[x];
}

// Modulo 2^32 the difference is the same as removing and then adding.
template <class V>
void ReplaceRow(const uint8_t* __restrict removed, const uint8_t* __restrict added,
                uint32_t* __restrict columnSums, int32_t width) {
    int32_t x = 0;
    if constexpr (V::kLanesD > 0) {
        for (; x + V::kLanesD <= width; x += V::kLanesD) {
            const typename V::D change = V::SubD(V::WidenD(added + x), V::WidenD(removed + x));
            V::StoreD(columnSums + x, V::AddD(V::LoadD(columnSums + x), change));
        }
    }
    for (; x < width; ++x) columnSums[x] += static_cast<uint32_t>(int32_t{added[x]} - int32_t{removed[x]});
}

template <class V>
Paths MakePaths() {
    Paths paths{V::kRows, nullptr, &AddRow<V>, &RemoveRow<V>, &ReplaceRow<V>};
    if constexpr (V::kRows > 0) paths.diffuse = &Diffuse<V>;
    return paths;
}

}  // namespace
}  // namespace body
}  // namespace binarize
}  // namespace scanband
