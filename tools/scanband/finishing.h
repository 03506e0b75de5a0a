// The page the library delivered, analysed and finished through its page
// layer as a driver would: AnalyzePage for the facts, once a page, and
// FinishAnalyzedPage with them (a sizing call, then the call that writes)
// for the finished page.
#pragma once

#include <cstdint>
#include <string>

#include "driver.h"
#include "image.h"
#include "options.h"
#include "scanband/scanband.h"

namespace sbtool {

// The depth the block path delivers the page at, for the page's kind
// `depth` (already the input's when not given): a dropout needs the colour
// scan, and makes the page gray or black and white afterwards. Throws
// ToolError when the input has no colour to drop.
int32_t ScanDepth(const Options& o, int32_t depth, PixelFormat input);

// What finishing made of one page.
struct FinishedPage {
    bool skipped = false;  // blank, and --skip-blank: not to be written
    std::string facts;     // with --analyze: the page's JSON line
    std::string note;      // for standard error: why the page was skipped
};

// `label` names the page in messages, `name` is the file it goes to
// (empty: none of its own) and `number` its place in the run, from 1.
// Replaces `page` by the finished page. Throws ToolError.
FinishedPage FinishScannedPage(const Options& o, const std::string& label, const std::string& name, size_t number,
                               ScannedPage& page);

// The facts as the JSON object --analyze prints, without a line end.
std::string FactsJson(const ScanbandPageFacts& facts, const std::string& label, const std::string& name,
                      size_t number, const ScannedPage& page);

}  // namespace sbtool
