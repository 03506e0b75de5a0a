// The page layer's two calls, as the exports forward them.
#pragma once

#include <cstdint>

#include "scanband/scanband.h"

namespace scanband {
namespace page {

int32_t AnalyzePage(const ScanbandPage* page, const uint8_t* pixels, ScanbandPageFacts* facts);
int32_t FinishPage(const ScanbandPage* page, const uint8_t* pixels, const ScanbandFinishOptions* options,
                   ScanbandPage* finished, uint8_t* finishedPixels);
int32_t FinishAnalyzedPage(const ScanbandPage* page, const uint8_t* pixels, const ScanbandPageFacts* facts,
                           const ScanbandFinishOptions* options, ScanbandPage* finished, uint8_t* finishedPixels);

}  // namespace page
}  // namespace scanband
