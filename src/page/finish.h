// Finishing a whole page: quarter turns, deskew by three shears, colour
// dropout and speck removal, as plain functions over pictures
// (page_image.h). Every output sample depends on the input samples alone,
// so the bytes are the same however the rows are shared among threads.
#pragma once

#include <cstdint>

#include "page/page_image.h"

namespace scanband {
class WorkerPool;
namespace page {

// `src` turned clockwise by `degrees` (90, 180 or 270) into `dst`.
bool Turn(const View& src, int32_t degrees, Picture* dst, WorkerPool* pool = nullptr);

// Told of each row of a Deskew's box once it is made: row(context, part,
// y, samples) with y from the box's top, the rows of a part on one thread
// at a time, parts numbered below the pool's threads (0 alone without).
struct RowSink {
    void (*row)(void* context, int32_t part, int32_t y, const uint8_t* samples);
    void* context;
};

// `src` straightened: content that leans `degrees` counter-clockwise is
// turned back about the picture's centre, in a picture of the same size;
// what the turn uncovers takes `fill` (one sample per channel). `cubic`
// interpolates (Catmull-Rom, the sharpest of the bicubics); otherwise
// every sample is moved whole, which keeps a bi-level page's strokes.
// Only the box [left, right) x [top, bottom) of the straightened picture is
// made, into `a` (allocated here) or, with `into` (a picture of the box's
// size and src's channels), there: nothing is written there unless all the
// working memory was had. The working memory is a few bands of rows, some
// sin(angle) times the width high, for each part of the work.
bool Deskew(const View& src, double degrees, bool cubic, const uint8_t fill[3], int32_t left, int32_t top,
            int32_t right, int32_t bottom, WorkerPool* pool, Picture* a, View* out, const View* into = nullptr,
            const RowSink* sink = nullptr);

// A 24-bit picture's colour dropped into gray: `channel` 0 blue, 1 green,
// 2 red, or -1 for plain luma. A sample of the dropped colour becomes as
// light as the paper; black and other colours stay dark.
void DropColour(const View& src, int32_t channel, const View& dst, WorkerPool* pool);

// Removes dark specks whose box is at most `largest` pixels on each side:
// on a bi-level page (rows of `pitch` bytes, a set bit white), every
// 8-connected group of black pixels that small turns white; on an 8-bit or
// 24-bit picture, every such group of samples darker than `level` (by
// luma) takes the mean of the lighter samples around it. Groups are taken
// in reading order of their first pixel, as one thread takes them.
// `scratch` is sized for `largest`, the page and the pool beforehand, so
// that nothing can fail once the finished page is being written. With
// threads, the parts of the page find their groups at once, reading
// alone, and one thread then clears them in order: what a group is does
// not depend on the groups cleared before it, only the mean around it
// does.
struct SpeckScratch {
    int32_t largest = 0;
    int32_t parts = 1;
    int64_t cells = 0;  // of one part's window
    ptrdiff_t seedPitch = 0;
    Array<uint32_t> stamp;
    Array<int32_t> xs, ys;
    Array<uint8_t> seeds;  // with parts: a bit for each group's first pixel
    bool Allocate(int32_t most, int32_t width, int32_t height, WorkerPool* pool);
};
void DespeckleBits(uint8_t* bits, ptrdiff_t pitch, int32_t width, int32_t height, SpeckScratch& scratch,
                   WorkerPool* pool);
void DespeckleSamples(const View& v, SpeckScratch& scratch, int32_t level, WorkerPool* pool);

}  // namespace page
}  // namespace scanband
