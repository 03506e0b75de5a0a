// The command line: what the user asks for, checked and in the library's
// terms. Every option is declared once, in the table OptionTable() returns:
// parsing, the help text and the tests' list of names all come from it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sbtool {

enum class Sensor { Ccd, Cis, None };
enum class Transfer { File, Callback };

// The settings of every page of a run.
struct PageSettings {
    int32_t scanDpi = 0;    // 0: the input's own resolution, else 300
    int32_t outputDpi = 0;  // 0: the scan's (the test chart's page: 150)
    int32_t depth = 0;      // 24, 8 or 1; 0: the input's kind (1-bit, gray or colour)
    int32_t brightness = 128;
    int32_t contrast = 128;
    bool mirror = false;
    bool bottomUp = true;
    Sensor sensor = Sensor::Ccd;
    Transfer transfer = Transfer::File;
    int32_t bandRows = 64;
    // The library's page options (SetPageOptions).
    bool seamless = true;        // convert the page as a whole; false: band by band
    int32_t binarization = 0;    // SCANBAND_BINARIZE_*
    int32_t thresholdLevel = 0;  // 0: the library's 170
    int32_t threads = 1;         // threads each library call may use, the caller's among them
};

// What becomes of each page the library delivered, through its page layer
// (AnalyzePage, FinishPage).
struct FinishSettings {
    bool deskew = false;
    bool crop = false;
    int32_t rotation = 0;   // a clockwise quarter turn, or -1 for the page's own orientation
    int32_t despeckle = 0;  // the largest speck removed, hundredths of an inch; 0: none
    int32_t dropout = 0;    // SCANBAND_DROPOUT_*: the colour a colour scan is made gray without
    bool autoMode = false;  // each page Lineart, Gray or Color by its colour class
    bool skipBlank = false;
    bool analyze = false;   // each page's facts on standard output

    // Whether FinishPage has anything to do, whatever the page holds.
    bool Finishes() const { return deskew || crop || rotation != 0 || despeckle != 0 || dropout != 0; }
};

// The largest speck --despeckle removes unless told: a hundredth of an
// inch, 3 pixels at 300 dpi, below the period of 8-point text.
constexpr int32_t kDefaultDespeckle = 1;

// The file format pages are written in.
enum class OutputFormat { Auto, Bmp, Png, Tiff, Pnm, Jpeg, Pdf };
enum class TiffCompression { Deflate, Lzw, None };

struct RawGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 24;
};

struct Options {
    PageSettings page;
    bool raw = false;
    RawGeometry rawGeometry;
    std::string output;  // empty: beside each input; "-": standard output
    std::string batch;   // a file-name pattern with one %d, or empty
    std::vector<std::string> inputs;  // "-": standard input
    OutputFormat format = OutputFormat::Auto;  // Auto: from the output's name, else BMP
    TiffCompression tiffCompression = TiffCompression::Deflate;
    int32_t jpegQuality = 85;  // 1 to 100
    bool lossless = false;     // gray and colour PDF pages as Flate, not JPEG
    // Scanning from a device (SANE).
    std::string device;  // empty: from the inputs
    bool listDevices = false;
    std::string source;  // the device's source, as it names them
    std::vector<std::pair<std::string, std::string>> deviceOptions;  // more of its options, by name
    bool multiPage = false;  // all pages into one TIFF
    int64_t maxPixels = 0;   // 0: kDefaultMaxPixels
    int32_t jobs = 0;        // worker processes; 0: one a core, at most one a page
    bool progress = false;
    bool trace = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    FinishSettings finish;
    bool askewChart = false;  // the test chart lying askew, with dust
    double chartSkew = 0;     // its angle, degrees counter-clockwise
    // The main names of the options given, for the checks of combinations.
    std::set<std::string> given;

    bool Given(const std::string& name) const { return given.count(name) != 0; }
    // --analyze alone writes no page: only the facts.
    bool WritesPages() const { return !finish.analyze || !output.empty() || !batch.empty(); }
};

constexpr int32_t kDefaultScanDpi = 300;
// The resolution the test chart's page is written at unless --resolution says.
constexpr int32_t kChartPageDpi = 150;
constexpr int32_t kMinDpi = 1;
constexpr int32_t kMaxDpi = 9600;
// An A3 page at 2400 dpi (28063 x 39685) with room to spare.
constexpr int64_t kDefaultMaxPixels = 1200000000;
// The most threads the library spreads a call over.
constexpr int32_t kMaxThreads = 64;

// Where an option is listed in the help text.
enum class OptionGroup { Page, Output, Finish, Device };

// One option. Its first long name is its main name (the one Options::given
// holds); the others are accepted as well and listed in its help.
struct OptionSpec {
    char shortName;            // 0: none
    const char* names[4];      // long names without "--", up to the first null
    const char* value;         // what the value is called in the help ("N"); null: a flag; "[=N]": optional
    const char* sample;        // a value the option accepts, for the tests; null for a flag
    OptionGroup group;
    const char* help;          // one paragraph, wrapped when printed
    // Sets the option; `used` is the name as given ("-o", "--dpi"), for
    // messages. Throws ToolError.
    void (*apply)(Options& o, const std::string& used, const std::string& value);
};

const std::vector<OptionSpec>& OptionTable();

// Throws ToolError with a message that names the option.
Options ParseOptions(int argc, char** argv);
std::string UsageText();
const char* SensorName(Sensor sensor);

// The page number put into a --batch pattern ("out%03d.tif", 7: "out007.tif").
std::string BatchName(const std::string& pattern, int64_t number);

}  // namespace sbtool
