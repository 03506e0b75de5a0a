#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cctype>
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

int64_t ParseCount(const std::string& option, const std::string& text, int64_t lo, int64_t hi) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || text[0] < '0' || text[0] > '9') {
        throw ToolError(option + ": '" + text + "' is not a number");
    }
    if (v < lo || v > hi) {
        throw ToolError(option + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                        std::to_string(hi) + ")");
    }
    return v;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The scanning frontends' names of a page's kind.
int32_t ParseMode(const std::string& option, const std::string& text) {
    const std::string m = Lower(text);
    if (m == "color" || m == "colour") return 24;
    if (m == "gray" || m == "grey") return 8;
    if (m == "lineart") return 1;
    throw ToolError(option + ": '" + text + "' is not a mode (Color, Gray or Lineart)");
}

OutputFormat ParseFormat(const std::string& option, const std::string& text) {
    const std::string f = Lower(text);
    if (f == "bmp") return OutputFormat::Bmp;
    if (f == "png") return OutputFormat::Png;
    if (f == "tiff" || f == "tif") return OutputFormat::Tiff;
    if (f == "pnm") return OutputFormat::Pnm;
    throw ToolError(option + ": '" + text + "' is not a format (bmp, png, tiff or pnm)");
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

std::string BatchName(const std::string& pattern, int64_t number) {
    std::string out;
    int conversions = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %d, with an optional 0 flag and width: nothing else is a number's
        // place, and nothing else is passed to a formatter.
        size_t j = i + 1;
        const bool zero = j < pattern.size() && pattern[j] == '0';
        if (zero) ++j;
        size_t width = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100) {
            width = width * 10 + static_cast<size_t>(pattern[j++] - '0');
        }
        if (j >= pattern.size() || pattern[j] != 'd' || width > 20) {
            throw ToolError("--batch: '" + pattern + "' holds a % that is not %d, %0Nd or %%");
        }
        std::string digits = std::to_string(number);
        if (digits.size() < width) digits.insert(0, width - digits.size(), zero ? '0' : ' ');
        out += digits;
        ++conversions;
        i = j;
    }
    if (conversions != 1) {
        throw ToolError("--batch: '" + pattern + "' needs exactly one %d for the page number (for example out%03d.tif)");
    }
    return out;
}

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
        } else if (arg.size() > 2 && arg[1] == 'j') {  // -j4, as make takes it
            name = "-j";
            value = arg.substr(2);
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
        } else if (name == "--mode") {
            o.page.depth = ParseMode(name, take());
        } else if (name == "--colour" || name == "--color") {
            flag();
            o.page.depth = 24;
        } else if (name == "--gray" || name == "--grey") {
            flag();
            o.page.depth = 8;
        } else if (name == "--bw" || name == "--lineart") {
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
        } else if (name == "--format") {
            o.format = ParseFormat(name, take());
        } else if (name == "--tiff-compression") {
            const std::string v = Lower(take());
            if (v == "deflate" || v == "zip") o.tiffCompression = TiffCompression::Deflate;
            else if (v == "lzw") o.tiffCompression = TiffCompression::Lzw;
            else if (v == "none") o.tiffCompression = TiffCompression::None;
            else throw ToolError(name + ": '" + v + "' is not a compression (deflate, lzw or none)");
        } else if (name == "--multi-page") {
            flag();
            o.multiPage = true;
        } else if (name == "--batch") {
            o.batch = take();
            BatchName(o.batch, 1);
        } else if (name == "--max-pixels") {
            o.maxPixels = ParseCount(name, take(), 1, INT64_C(1) << 40);
        } else if (name == "-j" || name == "--jobs") {
            o.jobs = static_cast<int32_t>(ParseCount(name, take(), 1, 1024));
        } else if (name == "--threads") {
            o.page.threads = ParseNumber(name, take(), 0, kMaxThreads);
        } else if (name == "-p" || name == "--progress") {
            flag();
            o.progress = true;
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
    if (!o.batch.empty() && !o.output.empty()) throw ToolError("give --batch or --output, not both");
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
library returns. With no INPUT it scans a built-in test chart (A4 at 300 dpi:
colour bars, gray ramps, line pairs, a zone plate, patches and an
orientation mark) and writes scanband-chart.bmp.

Inputs are PNG, binary PNM (P4, P5, P6), TIFF (every page of a multi-page
file) or, with --raw, raw sensor bytes; "-" reads standard input, its format
found from its first bytes (scanimage --format=pnm | scanband -). A
resolution stored in the file is the scan resolution. Each page gives one
file, by default beside its input (a page from standard input goes to
standard output).

Page settings:
  --mode M            Color, Gray or Lineart: the kind of page (default Color)
  --colour, --color   the same as --mode Color
  --gray, --grey      the same as --mode Gray
  --bw, --lineart     the same as --mode Lineart
  --depth D           the same by the page's bits per pixel: 24 (or colour,
                      color), 8 (or gray, grey), 1 (or bw, lineart). Here it
                      is bits per pixel, not per sample: --depth 8 is a gray
                      page. A gray page from a colour input uses the usual
                      luma weights; a 1-bit page from a gray or colour input
                      is made by the library's threshold
  --resolution N      resolution of the page written, in dpi (default 150);
                      also --dpi, --output-dpi
  --scan-dpi N        resolution of the scan (default: the input's own, else
                      300); also --scan-resolution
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
  --band N            rows in each band handed to the library (default 64);
                      also --band-height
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
  -o, --output PATH   the file to write ("-": standard output); with several
                      pages, a folder (one named with a trailing / is made
                      when missing)
  --batch PATTERN     name the pages by their number, from 1: out%03d.tif
                      gives out001.tif, out002.tif, ...
  --format F          bmp, png, tiff or pnm (default: from the output's
                      name, else bmp). BMP has the library's own headers;
                      PNG and TIFF keep the resolution; 1-bit TIFF pages are
                      CCITT Group 4
  --tiff-compression C  deflate (default), lzw or none, for gray and colour
                      TIFF pages
  --multi-page        all pages into the one TIFF file -o names
  --raw WxH           inputs are raw sensor bytes, W pixels by H rows, laid
                      out as --sensor says; rows are not padded
  --raw-depth D       bits per pixel of raw input: 24 (default), 8 (gray) or
                      1 (8 pixels a byte, leftmost in the top bit, 1 = white)
  --max-pixels N      refuse images of more pixels (default 1200000000, an
                      A3 page at 2400 dpi with room to spare)
  -j, --jobs N        pages scanned at once, each in a worker process of its
                      own (default: one a processor core)
  --threads N         threads the library may use on each page, 0 to 64
                      (default 1; 0 and 1 start none); the pages are the
                      same byte for byte. Threads shorten only the
                      library's part of a page: most on large pages at high
                      resolution, and even there little of the time the
                      files take to read and write. Each -j worker uses N
                      of its own: for a batch, -j gains more, and -j times
                      N beyond the processor cores gains nothing
  -p, --progress      a progress bar on standard error
  --trace             show the library's trace on standard error
  -q, --quiet         print nothing but errors
  -h, --help          show this help
  -V, --version       show the version

Examples:
  scanband
      scan the test chart at 300 dpi into a 150 dpi colour page
  scanband --resolution 300 --mirror -o mirrored.png photo.png
      a colour page at the scan's resolution, mirrored, as PNG
  scanband --mode Lineart --brightness 150 -o letter.tif letter.pgm
      a black-and-white page through the library's threshold, as G4 TIFF
  scanimage --format=pnm --resolution 300 | scanband --scan-dpi 300 - -o page.tif
      a page from a scanner frontend, through a pipe
  scanband --gray -j 8 --batch pages/%03d.tif scans/*.png
      a batch of gray pages in eight processes
  scanband --raw 2480x3508 --sensor cis --scan-dpi 300 --dpi 300 sensor.raw
      raw CIS sensor data to a colour page

Exit status: 0 when every page was written, 1 when a page failed, 2 when
the command line is wrong.
)";
}

}  // namespace sbtool
