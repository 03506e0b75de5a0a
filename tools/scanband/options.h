// The command line: what the user asks for, checked and in the library's
// terms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sbtool {

enum class Sensor { Ccd, Cis, None };
enum class Transfer { File, Callback };

// The settings of every page of a run.
struct PageSettings {
    int32_t scanDpi = 0;  // 0: the input's own resolution, else 300
    int32_t outputDpi = 150;
    int32_t depth = 24;   // 24, 8 or 1
    int32_t brightness = 128;
    int32_t contrast = 128;
    bool mirror = false;
    bool bottomUp = true;
    Sensor sensor = Sensor::Ccd;
    Transfer transfer = Transfer::File;
    int32_t bandRows = 64;
    // The library's page options (SetPageOptions).
    bool seamless = false;       // convert the page as a whole
    int32_t binarization = 0;    // SCANBAND_BINARIZE_*
    int32_t thresholdLevel = 0;  // 0: the library's 170
};

struct RawGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 24;
};

struct Options {
    PageSettings page;
    bool raw = false;
    RawGeometry rawGeometry;
    std::string output;  // empty: beside each input
    std::vector<std::string> inputs;
    bool trace = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

constexpr int32_t kDefaultScanDpi = 300;
constexpr int32_t kMinDpi = 1;
constexpr int32_t kMaxDpi = 9600;

// Throws ToolError with a message that names the option.
Options ParseOptions(int argc, char** argv);
const char* UsageText();
const char* SensorName(Sensor sensor);

}  // namespace sbtool
