// The resampler's vector loops (see resample_paths.h for what each one
// computes), written once over a vector-traits type V that each
// instruction set's file supplies:
//
//   V::F, V::kLanes       a vector of kLanes floats (4 or 8)
//   Zero, Set1, Load (aligned), LoadU, Store, Add, Sub, Mul
//   PositiveCube(u)       u^3 taken in double and rounded to float where
//                         u > 0, else 0: the cube of Weight()
//   StoreBytes8(x, b)     the low 8 bytes of b as 8 floats at x
//   Words, FourBytesAt(row, offset), StoreTap(x, words, m)
//                         8 lanes of 4 bytes each from row + offset[q];
//                         byte m of each lane as 8 floats at x
//   Bytes8(sums)          8 / kLanes sums truncated and saturated to 8 bytes
//
// The 128-bit byte work of Expand's windows is the same on every x86 path
// and is written here with SSSE3 directly.
//
// Only the files of the vector paths include this header, each built with
// its own instruction set and instantiating the loops with a traits type of
// its own. Everything here has internal linkage (the unnamed namespace), so
// no function built with one instruction set can stand in for another's at
// link time, as an inline function shared by name could.
#pragma once

#include <tmmintrin.h>

#include <cstring>

#include "ops/resample_paths.h"

namespace scanband {
namespace resample {
namespace body {
namespace {

// ---------------------------------------------------------------- weights

// Weight() lane by lane, with the same operations in the same order.
template <class V>
typename V::F Weight(typename V::F x) {
    const typename V::F a = V::PositiveCube(V::Add(x, V::Set1(2.0f)));
    const typename V::F b = V::PositiveCube(V::Add(x, V::Set1(1.0f)));
    const typename V::F c = V::PositiveCube(x);
    const typename V::F d = V::PositiveCube(V::Sub(x, V::Set1(1.0f)));
    const typename V::F four = V::Set1(4.0f);
    const typename V::F sum =
        V::Sub(V::Add(V::Sub(a, V::Mul(four, b)), V::Mul(V::Set1(6.0f), c)), V::Mul(four, d));
    return V::Mul(sum, V::Set1(0.16666667f));
}

template <class V>
void Weights(const float* fraction, int32_t n, float* const rx[4]) {
    for (int32_t i = 0; i < n; i += V::kLanes) {
        const typename V::F g = V::Load(fraction + i);
        for (int m = 0; m < 4; ++m) {
            const typename V::F x = V::Mul(V::Set1(-1.0f), V::Sub(V::Set1(static_cast<float>(m - 1)), g));
            V::Store(rx[m] + i, Weight<V>(x));
        }
    }
}

// ----------------------------------------------------------------- expand

// Expands the taps in kUsed (bit m for tap m), written out for each set of
// taps so that the loop keeps its pointers in registers.
template <class V, int kUsed>
void ExpandFixed(const uint8_t* row, const ColumnPlan& plan, float* const xsGiven[4]) {
    float* const xs[4] = {xsGiven[0], xsGiven[1], xsGiven[2], xsGiven[3]};
    const int32_t lanesCount = plan.lanes;
    const int32_t* const groupBase = plan.groupBase;
    const uint8_t* const groupPick = plan.groupPick;
    const int32_t* const offset = plan.offset;
    for (int32_t i = 0, g = 0; i < lanesCount; i += kLanePad, ++g) {
        const int32_t base = groupBase[g];
        if (base >= 0) {
            // One window serves all eight lanes: tap m of lane q is byte
            // pick[q] of the window that starts m bytes further on.
            const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(groupPick + g * kWindow));
            const uint8_t* at = row + base;
            for (int m = 0; m < 4; ++m) {
                if (!(kUsed & (1 << m))) continue;
                const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + m));
                V::StoreBytes8(xs[m] + i, _mm_shuffle_epi8(window, pick));
            }
        } else if (base == -2) {
            for (int m = 0; m < 4; ++m) {
                if (!(kUsed & (1 << m))) continue;
                for (int q = 0; q < kLanePad; ++q) xs[m][i + q] = static_cast<float>(row[offset[i + q] + m]);
            }
        } else {
            const typename V::Words words = V::FourBytesAt(row, offset + i);
            for (int m = 0; m < 4; ++m) {
                if (!(kUsed & (1 << m))) continue;
                V::StoreTap(xs[m] + i, words, m);
            }
        }
    }
}

template <class V>
void Expand(const uint8_t* row, const ColumnPlan& plan, float* const xs[4]) {
    const int used = (plan.used[0] ? 1 : 0) | (plan.used[1] ? 2 : 0) | (plan.used[2] ? 4 : 0) |
                     (plan.used[3] ? 8 : 0);
    switch (used) {
        case 1: return ExpandFixed<V, 1>(row, plan, xs);
        case 2: return ExpandFixed<V, 2>(row, plan, xs);
        case 3: return ExpandFixed<V, 3>(row, plan, xs);
        case 4: return ExpandFixed<V, 4>(row, plan, xs);
        case 5: return ExpandFixed<V, 5>(row, plan, xs);
        case 6: return ExpandFixed<V, 6>(row, plan, xs);
        case 7: return ExpandFixed<V, 7>(row, plan, xs);
        case 8: return ExpandFixed<V, 8>(row, plan, xs);
        case 9: return ExpandFixed<V, 9>(row, plan, xs);
        case 10: return ExpandFixed<V, 10>(row, plan, xs);
        case 11: return ExpandFixed<V, 11>(row, plan, xs);
        case 12: return ExpandFixed<V, 12>(row, plan, xs);
        case 13: return ExpandFixed<V, 13>(row, plan, xs);
        case 14: return ExpandFixed<V, 14>(row, plan, xs);
        case 15: return ExpandFixed<V, 15>(row, plan, xs);
        default: return;  // no tap to expand
    }
}

// ------------------------------------------------------------- accumulate

inline void StoreLow(__m128i bytes, uint8_t* out, int32_t count) {
    if (count >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    } else {
        alignas(16) uint8_t tmp[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(tmp), bytes);
        std::memcpy(out, tmp, static_cast<size_t>(count));
    }
}

// One term: sum += (x * ry) * rx.
template <class V>
typename V::F Term(typename V::F sum, const float* x, typename V::F ry, const float* rx) {
    return V::Add(sum, V::Mul(V::Mul(V::LoadU(x), ry), V::Load(rx)));
}

// Where tap m of a row lies from the row's first expanded tap.
constexpr int TapOffset(int step, int m) {
    return step ? (m % step) * kPlanLanes + m / step : m * kPlanLanes;
}

// The loop both forms of the terms share. Four independent sums a step
// hide the latency of each sum's chain of additions; the lanes are padded
// to whole groups of 8, which the tail takes one at a time. `sumUp(acc, at)`
// adds every term of the lanes from `at` to acc.
template <class V, class SumUp>
void AccumulateLanes(int32_t n, uint8_t* out, SumUp sumUp) {
    using F = typename V::F;
    constexpr int kStep = 4 * V::kLanes;
    constexpr int kPerGroup = 8 / V::kLanes;  // sums that make 8 lanes
    int32_t i = 0;
    for (; i + kStep <= n; i += kStep) {
        F sums[4] = {V::Zero(), V::Zero(), V::Zero(), V::Zero()};
        sumUp(sums, i, 4);
        for (int s = 0; s < 4; s += kPerGroup) StoreLow(V::Bytes8(sums + s), out + i + s * V::kLanes, 8);
    }
    for (; i < n; i += 8) {
        F sums[kPerGroup];
        for (int s = 0; s < kPerGroup; ++s) sums[s] = V::Zero();
        sumUp(sums, i, kPerGroup);
        StoreLow(V::Bytes8(sums), out + i, n - i);
    }
}

template <class V, int kTerms>
void AccumulateFixed(const Terms& terms, int32_t n, uint8_t* out) {
    using F = typename V::F;
    F ry[kTerms];
    for (int t = 0; t < kTerms; ++t) ry[t] = V::Set1(terms.ry[t]);
    AccumulateLanes<V>(n, out, [&](F* sums, int32_t at, int count) {
        for (int t = 0; t < kTerms; ++t) {
            for (int s = 0; s < count; ++s) {
                const int32_t lane = at + s * V::kLanes;
                sums[s] = Term<V>(sums[s], terms.x[t] + lane, ry[t], terms.rx[t] + lane);
            }
        }
    });
}

// The terms as a grid of kRows rows by the column offsets in kColumns,
// written out so that each row's expanded taps and the column weights are
// reached from one register each.
template <class V, int kRows, int kStep, int kColumns>
void AccumulateGrid(const Terms& terms, int32_t n, uint8_t* out) {
    using F = typename V::F;
    const float* row[kRows];
    F ry[kRows];
    for (int r = 0; r < kRows; ++r) {
        row[r] = terms.rowBase[r];
        ry[r] = V::Set1(terms.rowWeight[r]);
    }
    const float* const rx = terms.rxBase;
    AccumulateLanes<V>(n, out, [&](F* sums, int32_t at, int count) {
        for (int r = 0; r < kRows; ++r) {
            for (int m = 0; m < 4; ++m) {
                if (!(kColumns & (1 << m))) continue;
                for (int s = 0; s < count; ++s) {
                    const int32_t lane = at + s * V::kLanes;
                    sums[s] = Term<V>(sums[s], row[r] + TapOffset(kStep, m) + lane, ry[r],
                                      rx + m * kPlanLanes + lane);
                }
            }
        }
    });
}

// The grids the usual factors give: every tap (most factors), the first
// three (whole and half fractions), the last three; whole steps of 1 and 2.
template <class V, int kStep, int kColumns>
bool AccumulateRows(const Terms& terms, int32_t n, uint8_t* out) {
    switch (terms.rows) {
        case 3: AccumulateGrid<V, 3, kStep, kColumns>(terms, n, out); return true;
        case 4: AccumulateGrid<V, 4, kStep, kColumns>(terms, n, out); return true;
        default: return false;
    }
}

template <class V>
bool AccumulateAsGrid(const Terms& terms, int32_t n, uint8_t* out) {
    switch (terms.step * 16 + terms.columns) {
        case 0 * 16 + 15: return AccumulateRows<V, 0, 15>(terms, n, out);
        case 0 * 16 + 7: return AccumulateRows<V, 0, 7>(terms, n, out);
        case 0 * 16 + 14: return AccumulateRows<V, 0, 14>(terms, n, out);
        case 1 * 16 + 7: return AccumulateRows<V, 1, 7>(terms, n, out);
        case 2 * 16 + 7: return AccumulateRows<V, 2, 7>(terms, n, out);
        case 2 * 16 + 15: return AccumulateRows<V, 2, 15>(terms, n, out);
        default: return false;
    }
}

template <class V>
void Accumulate(const Terms& terms, int32_t n, uint8_t* out) {
    if (AccumulateAsGrid<V>(terms, n, out)) return;
    switch (terms.count) {
        case 1: return AccumulateFixed<V, 1>(terms, n, out);
        case 2: return AccumulateFixed<V, 2>(terms, n, out);
        case 3: return AccumulateFixed<V, 3>(terms, n, out);
        case 4: return AccumulateFixed<V, 4>(terms, n, out);
        case 5: return AccumulateFixed<V, 5>(terms, n, out);
        case 6: return AccumulateFixed<V, 6>(terms, n, out);
        case 7: return AccumulateFixed<V, 7>(terms, n, out);
        case 8: return AccumulateFixed<V, 8>(terms, n, out);
        case 9: return AccumulateFixed<V, 9>(terms, n, out);
        case 10: return AccumulateFixed<V, 10>(terms, n, out);
        case 11: return AccumulateFixed<V, 11>(terms, n, out);
        case 12: return AccumulateFixed<V, 12>(terms, n, out);
        case 13: return AccumulateFixed<V, 13>(terms, n, out);
        case 14: return AccumulateFixed<V, 14>(terms, n, out);
        case 15: return AccumulateFixed<V, 15>(terms, n, out);
        case 16: return AccumulateFixed<V, 16>(terms, n, out);
        default: {
            // No term: every sum stays 0.
            for (int32_t i = 0; i < n; ++i) out[i] = 0;
        }
    }
}

// The loops of one instruction set.
template <class V>
Paths MakePaths() {
    return Paths{&Weights<V>, &Expand<V>, &Accumulate<V>};
}

}  // namespace
}  // namespace body
}  // namespace resample
}  // namespace scanband
