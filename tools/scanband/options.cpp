#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image.h"
#include "scanband/scanband.h"

namespace sbtool {

namespace {

int32_t ParseNumber(const std::string& option, const std::string& text, int32_t lo, int32_t hi) {
    if (text.empty()) throw ToolError(option + " needs a number");
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) {
        throw ToolError(option + ": '" + text + "' is not a number");
    }
    if (v < lo || v > hi) {
        throw ToolError(option + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                        std::to_string(hi) + ")");
    }
    return static_cast<int32_t>(v);
}

int32_t ParseDepth(const std::string& option, const std::string& text) {
    if (text == "24" || text == "colour" || text == "color") return 24;
    if (text == "8" || text == "gray" || text == "grey") return 8;
    if (text == "1" || text == "bw" || text == "lineart") return 1;
    throw ToolError(option + ": '" + text + "' is not a depth (24 or colour, 8 or gray, 1 or bw)");
}

RawGeometry ParseGeometry(const std::string& option, const std::string& text, int32_t depth) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) {
        throw ToolError(option + ": '" + text + "' is not WIDTHxHEIGHT (for example 2480x3508)");
    }
    RawGeometry g;
    g.width = ParseNumber(option + " width", text.substr(0, x), 1, kMaxSide);
    g.height = ParseNumber(option + " height", text.substr(x + 1), 1, kMaxSide);
    g.depth = depth;
    return g;
}

}  // namespace

const char* SensorName(Sensor sensor) {
    switch (sensor) {
        case Sensor::Ccd: return "ccd";
        case Sensor::Cis: return "cis";
        case Sensor::None: return "none";
    }
    return "?";
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    bool rawDepthGiven = false;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        auto take = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) throw ToolError(name + " needs a value");
            return argv[++i];
        };
        auto flag = [&]() {
            if (hasValue) throw ToolError(name + " takes no value");
        };

        if (name == "-h" || name == "--help") {
            flag();
            o.help = true;
        } else if (name == "-V" || name == "--version") {
            flag();
            o.version = true;
        } else if (name == "-q" || name == "--quiet") {
            flag();
            o.quiet = true;
        } else if (name == "--trace") {
            flag();
            o.trace = true;
        } else if (name == "-o" || name == "--output") {
            o.output = take();
            if (o.output.empty()) throw ToolError(name + " needs a file or folder name");
        } else if (name == "--scan-dpi" || name == "--scan-resolution") {
            o.page.scanDpi = ParseNumber(name, take(), kMinDpi, kMaxDpi);
        } else if (name == "--dpi" || name == "--resolution" || name == "--output-dpi") {
            o.page.outputDpi = ParseNumber(name, take(), kMinDpi, kMaxDpi);
        } else if (name == "--depth") {
            o.page.depth = ParseDepth(name, take());
        } else if (name == "--colour" || name == "--color") {
            flag();
            o.page.depth = 24;
        } else if (name == "--gray" || name == "--grey") {
            flag();
            o.page.depth = 8;
        } else if (name == "--bw") {
            flag();
            o.page.depth = 1;
        } else if (name == "--brightness") {
            o.page.brightness = ParseNumber(name, take(), 0, 255);
        } else if (name == "--contrast") {
            o.page.contrast = ParseNumber(name, take(), 0, 255);
        } else if (name == "--mirror") {
            flag();
            o.page.mirror = true;
        } else if (name == "--bottom-up") {
            flag();
            o.page.bottomUp = true;
        } else if (name == "--top-down") {
            flag();
            o.page.bottomUp = false;
        } else if (name == "--seamless") {
            flag();
            o.page.seamless = true;
        } else if (name == "--threshold") {
            o.page.thresholdLevel = ParseNumber(name, take(), 1, 255);
        } else if (name == "--binarize") {
            const std::string v = take();
            if (v == "fixed") o.page.binarization = SCANBAND_BINARIZE_FIXED;
            else if (v == "dynamic") o.page.binarization = SCANBAND_BINARIZE_DYNAMIC;
            else if (v == "diffusion") o.page.binarization = SCANBAND_BINARIZE_DIFFUSION;
            else throw ToolError(name + ": '" + v + "' is not a method (fixed, dynamic or diffusion)");
        } else if (name == "--sensor") {
            const std::string v = take();
            if (v == "ccd") o.page.sensor = Sensor::Ccd;
            else if (v == "cis") o.page.sensor = Sensor::Cis;
            else if (v == "none") o.page.sensor = Sensor::None;
            else throw ToolError(name + ": '" + v + "' is not a sensor layout (ccd, cis or none)");
        } else if (name == "--transfer") {
            const std::string v = take();
            if (v == "file") o.page.transfer = Transfer::File;
            else if (v == "callback") o.page.transfer = Transfer::Callback;
            else throw ToolError(name + ": '" + v + "' is not a transfer kind (file or callback)");
        } else if (name == "--band" || name == "--band-height") {
            o.page.bandRows = ParseNumber(name, take(), 1, kMaxSide);
        } else if (name == "--raw") {
            o.raw = true;
            o.rawGeometry = ParseGeometry(name, take(), o.rawGeometry.depth);
        } else if (name == "--raw-depth") {
            const std::string v = take();
            if (v == "24") o.rawGeometry.depth = 24;
            else if (v == "8") o.rawGeometry.depth = 8;
            else if (v == "1") o.rawGeometry.depth = 1;
            else throw ToolError(name + ": '" + v + "' is not a raw depth (24, 8 or 1)");
            rawDepthGiven = true;
        } else {
            throw ToolError("unknown option " + name + " (see scanband --help)");
        }
    }
    if (rawDepthGiven && !o.raw) throw ToolError("--raw-depth needs --raw WIDTHxHEIGHT");
    if (o.raw && o.inputs.empty() && !o.help && !o.version) {
        throw ToolError("--raw needs an input file of raw sensor bytes");
    }
    return o;
}

const char* UsageText() {
    return R"(Usage: scanband [OPTIONS] [INPUT...]

Feeds each INPUT, a page image standing for a raw scan, to the scanband
library band by band, as a scanner driver does, and writes the page that the
library returns as a BMP file. With no INPUT it scans a built-in test chart
(A4 at 300 dpi: colour bars, gray ramps, line pairs, a zone plate, patches
and an orientation mark) and writes scanband-chart.bmp.

Inputs are PNG (gray, colour or 1-bit; a resolution stored in the file is
the scan resolution), binary PNM (P4, P5, P6) or, with --raw, raw sensor
bytes. Each input gives one BMP, by default beside it with the extension
.bmp.

Page settings:
  --scan-dpi N        resolution of the scan (default: the PNG's own, else 300)
  --dpi N             resolution of the page written (default 150)
  --depth D           24 or colour, 8 or gray, 1 or bw (default 24); also
                      --colour, --gray, --bw. A gray page from a colour input
                      uses the usual luma weights; a 1-bit page from a gray
                      or colour input is made by the library's threshold
  --brightness N      0 to 255, 128 leaves it alone (default 128)
  --contrast N        0 to 255, 128 leaves it alone (default 128)
  --mirror            mirror every row left to right
  --bottom-up         the library delivers the page bottom-up (default)
  --top-down          the library delivers the page top-down
  --sensor S          sensor layout of colour data: ccd, pixels as red, green,
                      blue (default); cis, each row as a red, a green and a
                      blue plane; none, no colour-order stage (pixels are
                      handed over as blue, green, red)
  --transfer T        file (default) or callback
  --band N            rows in each band handed to the library (default 64)
  --seamless          convert the page as a whole: no seams where bands
                      meet, and the page's height is the scan's rows times
                      the factor whatever the band height
  --threshold N       the level of a 1-bit page, 1 to 255 (default 170):
                      samples at or above it are white. Brightness shifts
                      the samples before the threshold, so a brightness
                      above 128 whitens the page and one below darkens it
  --binarize M        how a 1-bit page is made from gray: fixed, the one
                      level above (default); dynamic, a level from each
                      pixel's neighbourhood, for text; diffusion, error
                      diffusion, for pictures

Input and output:
  --raw WxH           inputs are raw sensor bytes, W pixels by H rows, laid
                      out as --sensor says; rows are not padded
  --raw-depth D       bits per pixel of raw input: 24 (default), 8 (gray) or
                      1 (8 pixels a byte, leftmost in the top bit, 1 = white)
  -o, --output PATH   the BMP to write; with several inputs, a folder (one
                      named with a trailing / is made when missing)
  --trace             show the library's trace on standard error
  -q, --quiet         print nothing but errors
  -h, --help          show this help
  -V, --version       show the version

Examples:
  scanband
      scan the test chart at 300 dpi into a 150 dpi colour page
  scanband --dpi 300 --mirror -o mirrored.bmp photo.png
      a colour page at the scan's resolution, mirrored
  scanband --bw --brightness 150 letter.pgm
      a black-and-white page through the library's threshold
  scanband --gray --transfer callback --top-down -o pages/ a.png b.png
      two gray pages, delivered top-down by callback, into pages/
  scanband --raw 2480x3508 --sensor cis --scan-dpi 300 --dpi 300 sensor.raw
      raw CIS sensor data to a colour page

Exit status: 0 when every page was written, 1 when a page failed, 2 when
the command line is wrong.
)";
}

}  // namespace sbtool
