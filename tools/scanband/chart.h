// The built-in test chart: an A4 page at 300 dpi, drawn in code, the same
// bytes on every run.
#pragma once

#include "image.h"

namespace sbtool {

constexpr int32_t kChartWidth = 2480;
constexpr int32_t kChartHeight = 3508;
constexpr int32_t kChartDpi = 300;

// Where the orientation mark, a solid black F, stands: its stem runs down the
// left side, its top bar reaches right to kMarkRight, and its middle bar
// stops short of that. Mirrored or flipped, it reads wrong at a glance.
constexpr int32_t kMarkLeft = 118;
constexpr int32_t kMarkTop = 118;
constexpr int32_t kMarkRight = kMarkLeft + 320;
constexpr int32_t kMarkBottom = kMarkTop + 480;

Image MakeTestChart();

// The chart as a scan of a sheet lying askew on a dark lid: turned
// `degrees` counter-clockwise about its centre, with a border of lid all
// round, and dust on it (dark specks of 2 and 3 pixels), the same bytes on
// every run. A page to try the finishing options on.
Image MakeAskewChart(double degrees);

}  // namespace sbtool
