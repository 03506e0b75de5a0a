// Strips of output rows: how the resolution stage makes a plane, or the
// three planes of a colour block, a few rows at a time from a window of
// the source rows those rows read, so that the rows stay in a core's cache
// from the moment they are split and bordered to the moment they are read.
//
// Over threads, each part of the output rows is one strip with a window of
// its own; on one thread the strips are made one after the other in one
// window, each keeping the rows it shares with the one before. A strip's
// rows are bit for bit the rows of the whole plane (ResampleWindow places
// them by the plane's own row index), so the bytes never depend on how the
// rows were cut. Nothing here traces or allocates: the handler hands in
// its buffers and does the bookkeeping.
#pragma once

#include <algorithm>
#include <cstdint>

#include "handler/workers.h"
#include "ops/isa.h"
#include "ops/resample_kernel.h"

namespace scanband {

// The parts a plane of `rows` source rows resampled into `newRows` rows of
// `newWidth` is made in over the pool's threads, and the bytes of the
// largest part's bordered window of source rows `width` wide (0 for one
// part).
int64_t StripSlot(const WorkerPool& workers, int32_t width, int32_t rows, int32_t newWidth, int32_t newRows,
                  float stepY, int32_t* parts);

// Output rows of a strip made on one thread, so that the bordered windows
// of the source rows it reads (one for each of `planes` planes, of
// `planeBytes` each at most) stay in a core's cache. 0 when no strip's
// window fits (a block of very few rows).
int32_t StripRowsInCache(int32_t width, int32_t rows, int32_t newRows, float stepY, int64_t planeBytes,
                         int planes);

// The rows a bordered window of source rows holds: bordered row b holds
// source row first + b - 2 (held to the plane's rows).
struct WindowRows {
    int32_t first = 0;
    int32_t rows = 0;  // bordered rows
};

// Strips made one after the other read some of the same source rows: the
// rows the window of source rows from `first` (windowRows of them, so
// windowRows + 4 bordered) shares with the window before, `last`, are
// moved up in each of the `count` windows (rows `stride` bytes apart), and
// `last` becomes this window. Returns the rows moved, which need not be
// made again.
int32_t KeepSharedRows(WindowRows* last, int32_t first, int32_t windowRows, int64_t stride,
                       uint8_t* const windows[], int count);

// A plane made in strips of output rows over threads, each strip from a
// window of the source rows it reads, bordered by the strip's own thread
// in its slot of scratch, so that the rows stay in that thread's cache.
struct PlaneStrips {
    bool left = false;  // made by the caller of ResampleHeld
    const uint8_t* source = nullptr;
    uint8_t* destination = nullptr;
    int32_t width = 0, rows = 0, newWidth = 0, newRows = 0;
    float stepX = 0, stepY = 0;
    resample::Isa isa = resample::Isa::kScalar;
    const resample::ResamplePlan* plan = nullptr;
    uint8_t* windows = nullptr;  // one slot a part
    int64_t slot = 0;

    // Output rows [begin, end), the rows of part `part`.
    void Make(int32_t part, int64_t begin, int64_t end) const;
};

// A plane made on one thread in strips of `stripRows` output rows, each
// strip's source rows bordered in `bordered` just before they are read
// (the rows a strip shares with the one before are kept).
void MakePlaneStripByStrip(const PlaneStrips& plane, uint8_t* bordered, int32_t stripRows);
// A plane made whole from its rows bordered in `bordered`, in ranges of
// output rows over the pool.
void MakePlaneWhole(WorkerPool& workers, const PlaneStrips& plane, const uint8_t* bordered, int64_t grain);

// The three planes of a colour block made in strips: each strip's source
// rows are split straight from the block's rows into bordered windows, one
// a plane (on a CIS page, whose rows hold their planes one after the
// other, copied), and resampled into the output planes.
struct ColourStrips {
    const uint8_t* rows = nullptr;  // the block: sourceRows rows of 3 * width bytes
    int64_t bytes = 0;              // of them there; the rest reads as zeros
    bool planar = false;            // rows hold their planes one after the other
    int32_t width = 0;              // samples of a plane row
    int32_t sourceRows = 0;
    int32_t keptWidth = 0;          // samples of an output plane row
    float stepY = 0;
    Isa isa = Isa::kScalar;
    const PlaneStrips* planes = nullptr;  // three: each plane's steps, path and plan
    uint8_t* const* out = nullptr;        // three output planes

    // Output rows [begin, end) of the three planes, from windows[c]; with
    // `last` not null the windows hold the strip before's rows, which are
    // not split again.
    void Make(uint8_t* const windows[3], int64_t begin, int64_t end, WindowRows* last) const;

    // Output rows ready to be written at `destination`, rows `rowOut` bytes
    // apart and `wanted` bytes at most, once the strips up to output row
    // `end` are made: all of them when the destination lies apart from the
    // block's rows, else those whose bytes lie before the first byte a
    // later strip reads (the destination may be the block itself). Never
    // fewer than `joined`, the rows written already.
    int64_t RowsReady(const uint8_t* destination, int64_t rowOut, int64_t wanted, int64_t end, int64_t newRows,
                      int64_t joined) const;
};

// How one plane is made: left to the caller of ResampleHeld (with other
// planes' strips), in strips one after the other on one thread, in parts
// over threads (a window of scratch each), or whole from its rows bordered
// in buffer 11.
enum class PlaneWay { kLeftToCaller, kStripByStrip, kInParts, kWhole };

// How a plane is resampled: its sizes as the trace gives them and as they
// are made, and how the work is cut (SchedulePlaneConversion). The sizes
// come from the plane's alone (PlanPlaneConversion, a pure function).
struct PlaneConversion {
    // Sizes. The whole plane's, which the trace gives:
    int32_t newWidthBytes = 0;  // samples of a converted row
    int32_t newRows = 0;
    int32_t finalSize = -1;     // of the converted plane; -1 beyond 32 bits
    // As held and made:
    int32_t rows = 0;           // source rows
    int32_t width = 0;          // samples held of each source row
    int32_t newWidth = 0;       // samples made of each converted row
    int32_t outSize = -1;       // of the converted plane as made (buffer 12)
    int64_t borderedSize = 0;   // of the source plane with its border (buffer 11)
    float stepX = 0, stepY = 0;
    // The destination lies apart from the source rows (it may be the
    // source itself): only then can the plane be made in strips.
    bool apart = false;
    // The caller asked to make the strips itself: the plane is only planned.
    bool callerMakes = false;

    // How the work is cut.
    int32_t parts = 1;          // over threads
    int64_t slot = 0;           // bytes of each part's window (0: no parts)
    int32_t stripRows = 0;      // on one thread: output rows of each strip
    PlaneWay way = PlaneWay::kWhole;

    // Buffer 11 holds the whole plane bordered before it is made.
    bool BorderedWhole() const { return way == PlaneWay::kWhole; }
};

// `widthBytes` samples of `rows` rows from `source`, of which `heldWidth`
// are held (0: all), resampled into `keptWidth` samples of each row (0:
// all) at `destination`; `callerMakes`: the caller makes the strips.
PlaneConversion PlanPlaneConversion(int32_t widthBytes, int32_t rows, int32_t heldWidth, int32_t keptWidth,
                                    double factorX, double factorY, const uint8_t* source,
                                    const uint8_t* destination, bool callerMakes);
// The way a plane is made, from what the schedule found: whether the caller
// makes the strips or takes the parts (`callerTakesParts`), whether the
// parts have their windows, and the rows of a strip made on one thread.
PlaneWay ChoosePlaneWay(bool callerMakes, bool callerTakesParts, bool windows, int32_t stripRows);
// Cuts the plane's work for the pool's threads: the parts and their
// windows (taken from the pool's scratch, returned in `windows`), else on
// one thread the strips that stay in the cache, and the way.
void SchedulePlaneConversion(WorkerPool& workers, bool callerTakesParts, PlaneConversion* p, uint8_t** windows);

// How a colour block is converted: its planes' sizes, the columns held and
// kept, and how the work is cut (ScheduleColourConversion). The sizes come
// from the block's alone (PlanColourConversion, a pure function); the
// handler takes the buffers, traces, and hands them in; the executors below
// do the work and neither trace nor allocate.
struct ColourConversion {
    // Sizes.
    int32_t sourceRows = 0;
    int32_t planeWidth = 0;        // samples of a plane row as the block has it
    int32_t newWidth = 0;          // of a converted plane row
    int32_t newRows = 0;
    int32_t ceilRows = 0;          // the converted rows rounded up, which the trace gives
    int32_t planeOutSamples = -1;  // of a whole converted plane; -1 beyond 32 bits
    int32_t sourceWidth = 0;       // samples held of each plane row
    int32_t keptWidth = 0;         // samples made of each converted plane row
    int32_t outSamples = -1;       // of a converted plane as made
    int32_t rowBytes = 0;          // of a held source row
    int64_t planeSamples = 0;      // of a source plane as held
    int64_t bytes = 0;             // of the block's data; the rest reads as zeros
    int64_t wanted = 0;            // bytes of joined rows asked for
    float stepY = 0;
    bool planar = false;           // rows hold their planes one after the other (CIS)
    bool blueGreenRed = false;     // pixels are joined in blue-green-red order
    bool stripsFit = false;        // strips can take the planes' geometry

    // How the work is cut.
    int32_t splitParts = 1;            // strips over threads, each splitting its own rows
    int64_t splitSlot = 0;
    uint8_t* splitScratch = nullptr;   // their windows, and the joined rows after them
    int32_t oneByOneRows = 0;          // on one thread: output rows of each strip
    bool together = false;             // the planes' strips are made with the joining
    bool splitInStrips = false;

    // Buffers, handed in.
    const uint8_t* rows = nullptr;     // the block's rows, whole 3-byte groups
    uint8_t* in[3] = {nullptr, nullptr, nullptr};
    uint8_t* out[3] = {nullptr, nullptr, nullptr};
    PlaneStrips strips[3];

    // The source rows are split into planes by the strips, not first.
    bool SplitByStrips() const { return splitScratch != nullptr || oneByOneRows > 0; }
    // Bytes of joined rows written to the destination.
    int64_t JoinedBytes() const {
        return planar ? wanted : std::min<int64_t>(wanted, 3 * static_cast<int64_t>(outSamples));
    }
};

// `rows` rows of `rowBytes` bytes (whole 3-byte groups); `heldSource` and
// `heldKept` the samples held and made of each plane row where fewer than
// all are (0: all); `dataBytes` of the block's bytes are data;
// `deliverBytes` the joined bytes asked for.
ColourConversion PlanColourConversion(int32_t rows, int32_t rowBytes, int32_t heldSource, int32_t heldKept,
                                      int64_t dataBytes, int32_t deliverBytes, double factorX, double factorY,
                                      bool planar, bool blueFirst);
// Cuts the work for the pool's threads (taking scratch from the pool).
void ScheduleColourConversion(WorkerPool& workers, ColourConversion* c);
// Splits the block's rows into the source planes (when the strips do not).
void SplitColourPlanes(WorkerPool& workers, const ColourConversion& c);
// Makes the planes left in strips that are not made with the joining.
void MakeLeftPlanes(WorkerPool& workers, ColourConversion& c);
// Joins the converted planes into `destination`, which may be the block's
// rows themselves, making the strips left for the joining on the way.
void JoinColourPlanes(WorkerPool& workers, ColourConversion& c, uint8_t* destination);

}  // namespace scanband
