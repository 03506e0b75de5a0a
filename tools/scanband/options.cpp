/*
 * Turns the command line into an Options value and builds the help text, both from one table of
 * options. ParseOptions hands the table to getopt_long, calls the matching entry's function for
 * each option it meets, and records the option's first name in `given`. Those functions store
 * values in Options through the small parsers at the top, which throw ToolError with the option as
 * the user spelled it. Once the words are read, CheckCombinations and CheckFinishing compare the
 * stored values with `given`, fill in settings that follow from others, and refuse combinations
 * that contradict each other or would do nothing. UsageText walks the same table group by group,
 * so a new entry reaches both the parser and the help.
 */
#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image.h"
#include "scanband/scanband.h"

namespace sbtool {

namespace {

// Reads a whole decimal number within lo..hi, both ends included, and throws ToolError otherwise.
// The value is parsed as long long and compared before the cast, so a number too large for int32_t
// is reported as out of range and not silently cut down.
int32_t ParseNumber(const std::string& option, const std::string& text, int32_t lo, int32_t hi) {
    if (text.empty()) throw ToolError(option + " needs a number");
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like ERANGE here.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // `end` must reach the terminator, so "12a" fails, and so does "-" alone, where nothing is
    // converted and `end` stays at the start. The test of the first character refuses leading
    // blanks, which strtoll would skip; a sign is let through, so "-5" is parsed and then meets
    // the range check.
    if (*end != '\0' || errno == ERANGE || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) {
        throw ToolError(option + ": '" + text + "' is not a number; give a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
    }
    if (v < lo || v > hi) {
        throw ToolError(option + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                        std::to_string(hi) + ")");
    }
    return static_cast<int32_t>(v);
}

// The 64-bit counterpart of ParseNumber, for counts. It takes no sign at all: the first character
// must be a digit, so "+5" and "-5" are reported as not a number instead of being range checked.
int64_t ParseCount(const std::string& option, const std::string& text, int64_t lo, int64_t hi) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Empty text is caught here, after the call: strtoll converts nothing and leaves `end` on the
    // terminator, so the `*end` test alone would accept it as 0.
    if (text.empty() || *end != '\0' || errno == ERANGE || text[0] < '0' || text[0] > '9') {
        throw ToolError(option + ": '" + text + "' is not a number; give a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
    }
    if (v < lo || v > hi) {
        throw ToolError(option + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                        std::to_string(hi) + ")");
    }
    return v;
}

std::string Lower(std::string text) {
    // std::tolower is defined only for EOF and values an unsigned char can hold. A byte above 127,
    // as in UTF-8 text, may be negative as a plain char, hence the cast before the call.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The scanning frontends' names of a page's kind.
int32_t ParseMode(const std::string& option, const std::string& text) {
    // Returns bits per pixel: "Color" gives 24, "GREY" 8 and "lineart" 1, in whatever case. "auto"
    // has no depth and would be refused here, so the --mode entry handles it before calling.
    const std::string m = Lower(text);
    if (m == "color" || m == "colour") return 24;
    if (m == "gray" || m == "grey") return 8;
    if (m == "lineart") return 1;
    throw ToolError(option + ": '" + text + "' is not a mode (Color, Gray, Lineart or auto)");
}

// Matching ignores case and takes the usual short forms, so "TIF" and "tiff" both give Tiff.
OutputFormat ParseFormat(const std::string& option, const std::string& text) {
    const std::string f = Lower(text);
    if (f == "bmp") return OutputFormat::Bmp;
    if (f == "png") return OutputFormat::Png;
    if (f == "tiff" || f == "tif") return OutputFormat::Tiff;
    if (f == "pnm") return OutputFormat::Pnm;
    if (f == "jpeg" || f == "jpg") return OutputFormat::Jpeg;
    if (f == "pdf") return OutputFormat::Pdf;
    throw ToolError(option + ": '" + text + "' is not a format (bmp, png, tiff, pnm, jpeg or pdf)");
}

// Unlike ParseMode, this compares the text as typed: "gray" is taken and "Gray" is refused.
int32_t ParseDepth(const std::string& option, const std::string& text) {
    if (text == "24" || text == "colour" || text == "color") return 24;
    if (text == "8" || text == "gray" || text == "grey") return 8;
    if (text == "1" || text == "bw" || text == "lineart") return 1;
    throw ToolError(option + ": '" + text + "' is not a depth (24 or colour, 8 or gray, 1 or bw)");
}

RawGeometry ParseGeometry(const std::string& option, const std::string& text, int32_t depth) {
    // The split is at the first x, so "2480x3508" gives 2480 and 3508. A second x ends up in the
    // height, where ParseNumber refuses it, and a missing side, as in "x3508", becomes an empty
    // string that ParseNumber reports as needing a number.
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

// Expands a --batch pattern for one page by walking it character by character. The user's pattern
// does not reach printf, so a stray %s or %n is an error and not a read of arguments that do not
// exist. With number 7, "out%03d.tif" gives "out007.tif". The pattern must hold exactly one
// number, since without it the pages would share one name.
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
        // The bound stops the loop once width has three digits, so a long run of digits cannot
        // overflow it: for "%9999d" width goes 9, 99, 999 and stops there. The check below then
        // refuses it, as it does any width above 20.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100) {
            width = width * 10 + static_cast<size_t>(pattern[j++] - '0');
        }
        // A lone % at the end of the pattern lands here too, with j past the last character; that
        // test comes first so pattern[j] is not read out of range.
        if (j >= pattern.size() || pattern[j] != 'd' || width > 20) {
            throw ToolError("--batch: '" + pattern + "' holds a % that is not %d, %0Nd or %%");
        }
        std::string digits = std::to_string(number);
        // The width is a minimum. With %03d, 7 becomes "007" while 1234 stays "1234", so high page
        // numbers lengthen the name and are not cut. Without the 0 flag the padding is blanks.
        if (digits.size() < width) digits.insert(0, width - digits.size(), zero ? '0' : ' ');
        out += digits;
        ++conversions;
        // j is at the 'd', and the loop's own ++i then steps past it.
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
    // Reached only for a value outside the enumerators; the switch has no default, which lets
    // compilers warn when a new Sensor is left out.
    return "?";
}


namespace {

using Apply = void (*)(Options&, const std::string&, const std::string&);

// The three setters serve options that take no value, so both the spelling and the value are
// ignored. They write the same field as --mode and --depth, and the last of these on the command
// line decides the depth.
void SetDepth24(Options& o, const std::string&, const std::string&) { o.page.depth = 24; }
void SetDepth8(Options& o, const std::string&, const std::string&) { o.page.depth = 8; }
void SetDepth1(Options& o, const std::string&, const std::string&) { o.page.depth = 1; }

// An entry's index plus kLongCode is the code getopt_long returns for its long names, so entries
// can be added or moved without renumbering. The first name is the one recorded in `given`; the
// checks below look options up by it, so changing which name comes first breaks those lookups
// without an error. A null value text means the option takes no value, and one starting with '['
// means the value may be left out. Help lists a group's options in table order.
const std::vector<OptionSpec> kOptions = {
    // Page settings.
    {0, {"mode"}, "M", "Gray", OptionGroup::Page,
     "Color, Gray or Lineart: the kind of page (default: the input's, 1-bit as Lineart, gray as Gray, anything "
     "else as Color); auto: each page scanned as its input's kind, then made Lineart, Gray or Color by the "
     "colours found on its sheet",
     [](Options& o, const std::string& n, const std::string& v) {
         // Both fields are written each time, so a later --mode Gray undoes an earlier --mode
         // auto. Under auto the depth is 0, meaning no kind is fixed yet; CheckFinishing relies on
         // that, since its --dropout test refuses depth 24.
         o.finish.autoMode = Lower(v) == "auto";
         o.page.depth = o.finish.autoMode ? 0 : ParseMode(n, v);
     }},
    {0, {"colour", "color"}, nullptr, nullptr, OptionGroup::Page, "the same as --mode Color", SetDepth24},
    {0, {"gray", "grey"}, nullptr, nullptr, OptionGroup::Page, "the same as --mode Gray", SetDepth8},
    {0, {"bw", "lineart"}, nullptr, nullptr, OptionGroup::Page, "the same as --mode Lineart", SetDepth1},
    {0, {"depth"}, "D", "8", OptionGroup::Page,
     "the same by the page's bits per pixel: 24 (or colour, color), 8 (or gray, grey), 1 (or bw, lineart). Here it "
     "is bits per pixel, not per sample: --depth 8 is a gray page. A gray page from a colour input uses the usual "
     "luma weights; a 1-bit page from a gray or colour input is made by the library's threshold",
     [](Options& o, const std::string& n, const std::string& v) { o.page.depth = ParseDepth(n, v); }},
    {0, {"resolution", "dpi", "output-dpi"}, "N", "200", OptionGroup::Page,
     "resolution of the page written, in dpi (default: the scan's; for the test chart 150)",
     [](Options& o, const std::string& n, const std::string& v) { o.page.outputDpi = ParseNumber(n, v, kMinDpi, kMaxDpi); }},
    {0, {"scan-dpi", "scan-resolution"}, "N", "300", OptionGroup::Page,
     "resolution of the scan (default: the input's own, else 300)",
     [](Options& o, const std::string& n, const std::string& v) { o.page.scanDpi = ParseNumber(n, v, kMinDpi, kMaxDpi); }},
    {0, {"brightness"}, "N", "150", OptionGroup::Page, "0 to 255, 128 leaves it alone (default 128)",
     [](Options& o, const std::string& n, const std::string& v) { o.page.brightness = ParseNumber(n, v, 0, 255); }},
    {0, {"contrast"}, "N", "90", OptionGroup::Page, "0 to 255, 128 leaves it alone (default 128)",
     [](Options& o, const std::string& n, const std::string& v) { o.page.contrast = ParseNumber(n, v, 0, 255); }},
    {0, {"mirror"}, nullptr, nullptr, OptionGroup::Page, "mirror every row left to right",
     [](Options& o, const std::string&, const std::string&) { o.page.mirror = true; }},
    {0, {"bottom-up"}, nullptr, nullptr, OptionGroup::Page, "the library delivers the page bottom-up (default)",
     [](Options& o, const std::string&, const std::string&) { o.page.bottomUp = true; }},
    {0, {"top-down"}, nullptr, nullptr, OptionGroup::Page, "the library delivers the page top-down",
     [](Options& o, const std::string&, const std::string&) { o.page.bottomUp = false; }},
    {0, {"sensor"}, "S", "cis", OptionGroup::Page,
     "sensor layout of colour data: ccd, pixels as red, green, blue (default); cis, each row as a red, a green and a "
     "blue plane; none, no colour-order stage (pixels are handed over as blue, green, red)",
     [](Options& o, const std::string& n, const std::string& v) {
         if (v == "ccd") o.page.sensor = Sensor::Ccd;
         else if (v == "cis") o.page.sensor = Sensor::Cis;
         else if (v == "none") o.page.sensor = Sensor::None;
         else throw ToolError(n + ": '" + v + "' is not a sensor layout (ccd, cis or none)");
     }},
    {0, {"transfer"}, "T", "callback", OptionGroup::Page, "file (default) or callback",
     [](Options& o, const std::string& n, const std::string& v) {
         if (v == "file") o.page.transfer = Transfer::File;
         else if (v == "callback") o.page.transfer = Transfer::Callback;
         else throw ToolError(n + ": '" + v + "' is not a transfer kind (file or callback)");
     }},
    {0, {"band", "band-height"}, "N", "32", OptionGroup::Page,
     "rows in each band handed to the library (default 64)",
     [](Options& o, const std::string& n, const std::string& v) { o.page.bandRows = ParseNumber(n, v, 1, kMaxSide); }},
    {0, {"seamless"}, nullptr, nullptr, OptionGroup::Page,
     "convert the page as a whole (default): no seams where bands meet, and the page's height is the scan's rows "
     "times the factor whatever the band height",
     [](Options& o, const std::string&, const std::string&) { o.page.seamless = true; }},
    {0, {"banded"}, nullptr, nullptr, OptionGroup::Page,
     "convert band by band, the page a driver gets by default: each band's rows are converted on their own, so "
     "rows where bands meet show seams and each band's height is rounded down at the page's resolution",
     [](Options& o, const std::string&, const std::string&) { o.page.seamless = false; }},
    {0, {"threshold"}, "N", "100", OptionGroup::Page,
     "the level of a 1-bit page, 1 to 255 (default 170): samples at or above it are white. Brightness shifts the "
     "samples before the threshold, so a brightness above 128 whitens the page and one below darkens it. Without "
     "--mode it makes the page Lineart",
     [](Options& o, const std::string& n, const std::string& v) { o.page.thresholdLevel = ParseNumber(n, v, 1, 255); }},
    {0, {"binarize"}, "M", "dynamic", OptionGroup::Page,
     "how a 1-bit page is made from gray: dynamic, each pixel against the ink and paper around it, for documents "
     "(uneven light, solid areas, faint strokes); automatic, one level for the page from its histogram (Otsu's), "
     "for evenly lit pages; diffusion, error diffusion, for pictures; fixed, the one level above (default). "
     "Without --mode it makes the page Lineart",
     [](Options& o, const std::string& n, const std::string& v) {
         if (v == "fixed") o.page.binarization = SCANBAND_BINARIZE_FIXED;
         else if (v == "dynamic") o.page.binarization = SCANBAND_BINARIZE_DYNAMIC;
         else if (v == "automatic") o.page.binarization = SCANBAND_BINARIZE_AUTOMATIC;
         else if (v == "diffusion") o.page.binarization = SCANBAND_BINARIZE_DIFFUSION;
         else throw ToolError(n + ": '" + v + "' is not a method (dynamic, automatic, diffusion or fixed)");
     }},

    // Finished pages: the library's page layer on each page it delivered.
    {0, {"deskew"}, nullptr, nullptr, OptionGroup::Finish,
     "straighten each page by the angle of its text lines or of its sheet's edges, up to 7 degrees (not below 0.05 "
     "degrees, nor when the angle is uncertain: the page then stays as it is)",
     [](Options& o, const std::string&, const std::string&) { o.finish.deskew = true; }},
    {0, {"crop"}, nullptr, nullptr, OptionGroup::Finish,
     "cut each page to its sheet, where the sheet stands out from what lies around it (a white sheet on a white "
     "lid stays whole)",
     [](Options& o, const std::string&, const std::string&) { o.finish.crop = true; }},
    {0, {"rotate"}, "R", "auto", OptionGroup::Finish,
     "turn each page clockwise by 90, 180 or 270 degrees; auto: by the orientation its text shows (not when too "
     "few lines tell it); 0 keeps --clean from turning",
     [](Options& o, const std::string& n, const std::string& v) {
         // "auto" is matched in any case, but the angles are compared as exact text, so "090" and
         // "360" are refused and atoi sees nothing but the four listed strings.
         if (Lower(v) == "auto") o.finish.rotation = SCANBAND_ROTATE_AUTO;
         else if (v == "0" || v == "90" || v == "180" || v == "270") o.finish.rotation = std::atoi(v.c_str());
         else throw ToolError(n + ": '" + v + "' is not a turn (auto, 0, 90, 180 or 270)");
     }},
    {0, {"despeckle"}, "[=N]", "2", OptionGroup::Finish,
     "remove specks: groups of black pixels at most N hundredths of an inch across, 1 to 50 (default 1, 3 pixels "
     "at 300 dpi, smaller than the period of 8-point text)",
     [](Options& o, const std::string& n, const std::string& v) {
         // An empty value stands for a plain --despeckle. As the value is optional, getopt_long
         // takes it only when attached: "--despeckle=2" sets 2, while in "--despeckle 2" the 2 is
         // read as an input name.
         o.finish.despeckle = v.empty() ? kDefaultDespeckle : ParseNumber(n, v, 1, 50);
     }},
    {0, {"dropout"}, "C", "red", OptionGroup::Finish,
     "red, green or blue: the page is made gray (or, with --mode Lineart, black and white) from a colour scan "
     "without that colour, so that form lines printed in it vanish",
     [](Options& o, const std::string& n, const std::string& text) {
         // The lowered copy is for comparing; the message quotes the text as the user typed it.
         const std::string v = Lower(text);
         if (v == "red") o.finish.dropout = SCANBAND_DROPOUT_RED;
         else if (v == "green") o.finish.dropout = SCANBAND_DROPOUT_GREEN;
         else if (v == "blue") o.finish.dropout = SCANBAND_DROPOUT_BLUE;
         else throw ToolError(n + ": '" + text + "' is not a colour to drop (red, green or blue)");
     }},
    {0, {"skip-blank"}, nullptr, nullptr, OptionGroup::Finish,
     "write no page whose sheet holds nothing written (paper, noise, specks, show-through, punched holes); each "
     "one skipped is named on standard error, and the others keep their numbers",
     [](Options& o, const std::string&, const std::string&) { o.finish.skipBlank = true; }},
    {0, {"clean"}, nullptr, nullptr, OptionGroup::Finish,
     "finished document pages: --rotate auto --deskew --crop --despeckle --skip-blank (--rotate and --despeckle=N "
     "change those parts)",
     [](Options&, const std::string&, const std::string&) {}},
    {0, {"analyze", "analyse"}, nullptr, nullptr, OptionGroup::Finish,
     "print the facts of each page as the library delivered it, before any finishing, one JSON object a line on "
     "standard output (page, skew_degrees counter-clockwise, skew_confidence, sheet, content, blank, blank_score, "
     "colour, orientation, orientation_confidence); no page is written unless -o or --batch names where",
     [](Options& o, const std::string&, const std::string&) { o.finish.analyze = true; }},

    // Input and output.
    {'o', {"output"}, "PATH", "page.bmp", OptionGroup::Output,
     "the file to write (\"-\": standard output); with several pages, a folder (one named with a trailing / is made "
     "when missing)",
     [](Options& o, const std::string& n, const std::string& v) {
         // An empty output string means that no -o was given, as CheckCombinations reads it, so an
         // empty name has to be refused here and not stored.
         if (v.empty()) throw ToolError(n + " needs a file or folder name");
         o.output = v;
     }},
    {0, {"batch"}, "PATTERN", "page%03d.bmp", OptionGroup::Output,
     "name the pages by their number, from 1: out%03d.tif gives out001.tif, out002.tif, ...",
     [](Options& o, const std::string&, const std::string& v) {
         // Called for its checks alone, with the result dropped, so that a bad pattern is reported
         // as a command line error before pages are scanned. It also keeps `batch` from being
         // empty when the option was given, since an empty pattern holds no %d.
         BatchName(v, 1);
         o.batch = v;
     }},
    {0, {"format"}, "F", "png", OptionGroup::Output,
     "bmp, png, tiff, pnm, jpeg or pdf (default: from the output's name, else bmp). BMP has the library's own "
     "headers; the others keep the resolution; 1-bit TIFF and PDF pages are CCITT Group 4; JPEG holds 1-bit pages "
     "as gray; a PDF holds every page of the run, gray and colour as JPEG",
     [](Options& o, const std::string& n, const std::string& v) { o.format = ParseFormat(n, v); }},
    {0, {"tiff-compression"}, "C", "lzw", OptionGroup::Output,
     "deflate (default), lzw or none, for gray and colour TIFF pages",
     [](Options& o, const std::string& n, const std::string& text) {
         const std::string v = Lower(text);
         // "zip" is taken as a second name for deflate, though neither the help nor the message
         // below lists it.
         if (v == "deflate" || v == "zip") o.tiffCompression = TiffCompression::Deflate;
         else if (v == "lzw") o.tiffCompression = TiffCompression::Lzw;
         else if (v == "none") o.tiffCompression = TiffCompression::None;
         else throw ToolError(n + ": '" + text + "' is not a compression (deflate, lzw or none)");
     }},
    {0, {"jpeg-quality"}, "N", "90", OptionGroup::Output,
     "quality of JPEG pages and of a PDF's gray and colour pages, 1 to 100 (default 85)",
     [](Options& o, const std::string& n, const std::string& v) { o.jpegQuality = ParseNumber(n, v, 1, 100); }},
    {0, {"lossless"}, nullptr, nullptr, OptionGroup::Output,
     "a PDF's gray and colour pages in Flate, every pixel as scanned, not JPEG",
     [](Options& o, const std::string&, const std::string&) { o.lossless = true; }},
    {0, {"multi-page"}, nullptr, nullptr, OptionGroup::Output, "all pages into the one TIFF file -o names",
     [](Options& o, const std::string&, const std::string&) { o.multiPage = true; }},
    {0, {"raw"}, "WxH", "8x8", OptionGroup::Output,
     "inputs are raw sensor bytes, W pixels by H rows, laid out as --sensor says; rows are not padded",
     [](Options& o, const std::string& n, const std::string& v) {
         o.raw = true;
         // The depth already stored is passed through because --raw-depth may have come first.
         // "--raw-depth 8 --raw 100x50" and the reverse order both end as 100 by 50 at 8 bits; a
         // fresh geometry with a default depth would lose the 8 in the first case.
         o.rawGeometry = ParseGeometry(n, v, o.rawGeometry.depth);
     }},
    {0, {"raw-depth"}, "D", "8", OptionGroup::Output,
     "bits per pixel of raw input: 24 (default), 8 (gray) or 1 (8 pixels a byte, leftmost in the top bit, 1 = white)",
     [](Options& o, const std::string& n, const std::string& v) {
         // Only the depth changes, which leaves a width and height stored by an earlier --raw in
         // place.
         if (v == "24") o.rawGeometry.depth = 24;
         else if (v == "8") o.rawGeometry.depth = 8;
         else if (v == "1") o.rawGeometry.depth = 1;
         else throw ToolError(n + ": '" + v + "' is not a raw depth (24, 8 or 1)");
     }},
    {0, {"chart-skew"}, "DEGREES", "2.5", OptionGroup::Output,
     "with no input: the test chart as a sheet lying DEGREES askew (counter-clockwise positive, -7 to 7) on a dark "
     "lid, with dust on it, to try the finished pages on",
     [](Options& o, const std::string& n, const std::string& v) {
         char* end = nullptr;
         const double d = std::strtod(v.c_str(), &end);
         // The range test is written as a negated "inside" test on purpose of NaN: strtod accepts
         // "nan", and since comparisons with NaN are false, `d < -7 || d > 7` would let it pass.
         // The empty check is needed because strtod leaves `end` on the terminator there.
         if (v.empty() || *end != '\0' || !(d >= -7 && d <= 7)) {
             throw ToolError(n + ": '" + v + "' is not an angle from -7 to 7 degrees");
         }
         // A separate flag records that the option was given, since an angle of 0 is a valid
         // request and could not be told from the option's absence.
         o.askewChart = true;
         o.chartSkew = d;
     }},
    {0, {"max-pixels"}, "N", "1000000", OptionGroup::Output,
     "refuse images of more pixels (default 1200000000, an A3 page at 2400 dpi with room to spare)",
     [](Options& o, const std::string& n, const std::string& v) { o.maxPixels = ParseCount(n, v, 1, INT64_C(1) << 40); }},
    {'j', {"jobs"}, "N", "2", OptionGroup::Output,
     "pages scanned at once, each in a worker process of its own (default: one a processor core)",
     [](Options& o, const std::string& n, const std::string& v) {
         // The cast loses nothing: ParseCount has already held the value to 1..1024.
         o.jobs = static_cast<int32_t>(ParseCount(n, v, 1, 1024));
     }},
    {0, {"threads"}, "N", "4", OptionGroup::Output,
     "threads the library may use on each page, 0 to 64 (default 1; 0 and 1 start none); the pages are the same "
     "byte for byte. Threads shorten only the library's part of a page: most on large pages at high resolution, and "
     "even there little of the time the files take to read and write. Each -j worker uses N of its own: for a batch, "
     "-j gains more, and -j times N beyond the processor cores gains nothing",
     [](Options& o, const std::string& n, const std::string& v) { o.page.threads = ParseNumber(n, v, 0, kMaxThreads); }},
    {'p', {"progress"}, nullptr, nullptr, OptionGroup::Output, "a progress bar on standard error",
     [](Options& o, const std::string&, const std::string&) { o.progress = true; }},
    {0, {"trace"}, nullptr, nullptr, OptionGroup::Output, "show the library's trace on standard error",
     [](Options& o, const std::string&, const std::string&) { o.trace = true; }},
    {'q', {"quiet"}, nullptr, nullptr, OptionGroup::Output, "print nothing but errors",
     [](Options& o, const std::string&, const std::string&) { o.quiet = true; }},
    // Scanning from a device.
    {'d', {"device"}, "NAME", "test:0", OptionGroup::Device,
     "scan from this SANE device (scanband -L lists them) instead of reading inputs: page after page from a document "
     "feeder until it is empty, each page handed to the library band by band as the device delivers its lines",
     [](Options& o, const std::string& n, const std::string& v) {
         // An empty device name means that no device was asked for in CheckCombinations, so "-d
         // ''" would otherwise fall back to reading inputs without a word.
         if (v.empty()) throw ToolError(n + " needs a device name (scanband -L lists them)");
         o.device = v;
     }},
    {'L', {"list-devices"}, nullptr, nullptr, OptionGroup::Device, "list the SANE devices and stop",
     [](Options& o, const std::string&, const std::string&) { o.listDevices = true; }},
    {0, {"source"}, "NAME", "Flatbed", OptionGroup::Device,
     "where the device takes the pages from, by its own names (Flatbed, ADF, Automatic Document Feeder, ...); "
     "--mode and --scan-dpi set the device's mode and resolution",
     [](Options& o, const std::string&, const std::string& v) { o.source = v; }},
    {0, {"device-option"}, "NAME=VALUE", "depth=16", OptionGroup::Device,
     "set any other option of the device, by the name scanimage --help shows (depth=16, br-y=100); may be given "
     "again for more",
     [](Options& o, const std::string& n, const std::string& v) {
         // The split is at the first '=', so "name=a=b" sets name to "a=b". An empty name is
         // refused, while an empty value, as in "name=", is passed on.
         const size_t eq = v.find('=');
         if (eq == std::string::npos || eq == 0) {
             throw ToolError(n + ": '" + v + "' is not NAME=VALUE (for example depth=16)");
         }
         // Pairs are appended in the order given and repeats are kept, not merged.
         o.deviceOptions.emplace_back(v.substr(0, eq), v.substr(eq + 1));
     }},
    {'h', {"help"}, nullptr, nullptr, OptionGroup::Output, "show this help",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {'V', {"version"}, nullptr, nullptr, OptionGroup::Output, "show the version",
     [](Options& o, const std::string&, const std::string&) { o.version = true; }},
};

// Codes getopt_long returns for a long option: the table's index past any
// character.
constexpr int kLongCode = 1000;

std::string ShortName(const OptionSpec& s) { return std::string("-") + s.shortName; }

// An option whose value may be left out: "--despeckle" or "--despeckle=2".
bool OptionalValue(const OptionSpec& s) { return s.value != nullptr && s.value[0] == '['; }

// The names end at the first null or after four, whichever comes first. The index is tested before
// the read, so an entry that fills all four slots needs no null after them.
int CountNames(const OptionSpec& s) {
    int n = 0;
    while (n < 4 && s.names[n] != nullptr) ++n;
    return n;
}

// The long options whose names start with `prefix`, as getopt_long takes an
// unambiguous abbreviation.
std::vector<std::string> NamesStartingWith(const std::string& prefix) {
    // Spellings are collected, not options, so two names of one option that share the prefix both
    // appear. A name shorter than the prefix cannot match, as compare then works on the shorter
    // text and finds it unequal.
    std::vector<std::string> found;
    for (const OptionSpec& s : kOptions)
        for (int k = 0; k < CountNames(s); ++k)
            if (std::string(s.names[k]).compare(0, prefix.size(), prefix) == 0) found.push_back(std::string("--") + s.names[k]);
    return found;
}

// What went wrong with argv[at], the word getopt_long refused.
[[noreturn]] void RefuseWord(const std::string& word, int shortCode) {
    // Short options can be clustered, as in -qx, so the message names the single character
    // getopt_long reported and not the whole word.
    if (word.compare(0, 2, "--") != 0) {
        throw ToolError("unknown option -" + std::string(1, static_cast<char>(shortCode)) + " (see scanband --help)");
    }
    const size_t eq = word.find('=');
    // Without an '=', eq is npos and substr returns the whole word.
    const std::string name = word.substr(0, eq);
    const std::vector<std::string> matches = NamesStartingWith(name.substr(2));
    // One match together with an '=' means the name was fine and its value was the trouble:
    // "--mirror=3" gives "--mirror takes no value". The full name is shown even when the user
    // abbreviated it.
    if (eq != std::string::npos && matches.size() == 1) throw ToolError(matches[0] + " takes no value");
    // For example, "--de" fits --depth, --deskew and --device, among others, and the message lists
    // them.
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& m : matches) list += (list.empty() ? "" : ", ") + m;
        throw ToolError(name + " is short for several options (" + list + "); give the whole name");
    }
    throw ToolError("unknown option " + name + " (see scanband --help)");
}

// Whatever is not 24 or 8 is called Lineart, including the 0 that stands for auto. The caller in
// CheckCombinations gets here with auto ruled out and a depth other than 1, so it sees Color or
// Gray.
const char* ModeName(int32_t depth) { return depth == 24 ? "Color" : depth == 8 ? "Gray" : "Lineart"; }

// Whether the page's kind was given, by --mode or any of its other names.
bool ModeGiven(const Options& o) {
    // These are the first names of the entries that set the depth. ParseOptions records first
    // names, so --color, --grey and --lineart are found here as well.
    for (const char* name : {"mode", "colour", "gray", "bw", "depth"})
        if (o.Given(name)) return true;
    return false;
}

// The finishing options: --clean's parts set, and those that would change
// nothing or ask for what cannot be had refused with why.
void CheckFinishing(Options& o) {
    FinishSettings& f = o.finish;
    // The table's entry for --clean does nothing itself. Its parts are filled in here, after the
    // whole line is read, so "--clean --rotate 90" and "--rotate 90 --clean" mean the same.
    if (o.Given("clean")) {
        for (const char* part : {"deskew", "crop", "skip-blank"}) {
            if (o.Given(part)) {
                throw ToolError(std::string("--") + part + " has no effect with --clean, which does it already: leave it out");
            }
        }
        // This compares the value, so a plain --despeckle and one spelled out with the default
        // size are both refused. A different N passes and is kept below.
        if (o.Given("despeckle") && f.despeckle == kDefaultDespeckle) {
            throw ToolError("--despeckle has no effect with --clean, which despeckles already: leave it out, or give "
                            "--despeckle=N for larger specks");
        }
        // `given` tells an explicit --rotate 0 from no --rotate at all: the first must survive so
        // that --clean does not turn pages, the second becomes automatic.
        if (!o.Given("rotate")) f.rotation = SCANBAND_ROTATE_AUTO;
        if (!o.Given("despeckle")) f.despeckle = kDefaultDespeckle;
        f.deskew = f.crop = f.skipBlank = true;
    } else if (o.Given("rotate") && f.rotation == 0) {
        throw ToolError("--rotate 0 turns nothing (it keeps --clean from turning pages): leave it out");
    }
    if (f.autoMode) {
        // "mode" itself is missing from the list because it is what set autoMode. Two --mode
        // options do not conflict, as the later one replaces the earlier.
        for (const char* other : {"colour", "gray", "bw", "depth"}) {
            if (o.Given(other)) {
                throw ToolError(std::string("--mode auto chooses each page's kind, and --") + other +
                                " asks for one: give one of them");
            }
        }
    }
    // Depth 24 is there only if colour was asked for by name; with auto the depth is 0 and passes.
    // --threshold and --binarize may have set it to 1 just before, so this check has to follow
    // theirs.
    if (f.dropout != 0 && o.page.depth == 24) {
        throw ToolError("--dropout makes a gray page from a colour scan, not a Color page: give --mode Gray, Lineart "
                        "or auto, or leave --dropout out");
    }
    if (!o.WritesPages()) {
        for (const char* name : {"deskew", "crop", "rotate", "despeckle", "dropout", "skip-blank", "clean", "format"}) {
            if (o.Given(name)) {
                throw ToolError(std::string("--") + name + " has no effect with --analyze alone, which writes no "
                                "page: add -o (or --batch) to write the pages too");
            }
        }
        // Tested apart from the list above because `given` holds "mode" for fixed kinds as well,
        // and --mode Gray is still allowed when only analyzing.
        if (f.autoMode) {
            throw ToolError("--mode auto has no effect with --analyze alone, which writes no page: add -o (or --batch) "
                            "to write the pages too");
        }
    }
    // An output of "-" is standard output, where page bytes would be mixed with the JSON lines.
    if (f.analyze && o.output == "-") {
        throw ToolError("--analyze prints the facts on standard output, so no page can go there too: give -o FILE");
    }
}

// Combinations that cannot be honoured, and options that would change
// nothing with the others given: each refused with why.
void CheckCombinations(Options& o) {
    // Emptiness can stand for "not given" here, since the entries for --batch and --output refuse
    // empty text. The checks run in order and the first that fails throws, so the user is told of
    // one problem at a time.
    if (!o.batch.empty() && !o.output.empty()) throw ToolError("give --batch or --output, not both");
    if (o.Given("raw-depth") && !o.raw) throw ToolError("--raw-depth needs --raw WIDTHxHEIGHT");
    if (!o.device.empty()) {
        if (!o.inputs.empty()) throw ToolError("give inputs or -d DEVICE, not both");
        if (o.raw) throw ToolError("--raw reads files of sensor bytes and has no effect with -d DEVICE: leave it out");
        if (o.Given("jobs")) {
            throw ToolError("-j has no effect with -d DEVICE: a device scans its pages one after another");
        }
    } else {
        for (const char* name : {"source", "device-option"}) {
            if (o.Given(name)) {
                throw ToolError(std::string("--") + name + " sets an option of a device and has no effect without -d "
                                "DEVICE: add -d (scanband -L lists the devices)");
            }
        }
    }
    // With no input the tool scans its built-in chart, which is not raw bytes. "-" counts as an
    // input here, so raw bytes can come from standard input.
    if (o.raw && o.inputs.empty()) throw ToolError("--raw needs an input file of raw sensor bytes");
    if (o.askewChart && !o.inputs.empty()) {
        throw ToolError("--chart-skew turns the test chart, and has no effect on inputs: leave it out, or give no input");
    }
    // The stored flag holds just the later of the two options; `given` is what still shows that
    // both were asked for.
    if (o.Given("seamless") && o.Given("banded")) {
        throw ToolError("--seamless and --banded exclude each other: give one (the default is --seamless)");
    }
    for (const char* name : {"threshold", "binarize"}) {
        if (!o.Given(name)) continue;
        // Asked for without a mode, they ask for a black-and-white page.
        if (!ModeGiven(o)) o.page.depth = 1;
        // With --mode auto the option stays allowed, since some of the pages may turn out to be
        // Lineart. Otherwise "--gray --threshold 100" is refused, while "--threshold 100" alone
        // has just become a 1-bit page.
        if (o.page.depth != 1 && !o.finish.autoMode) {
            throw ToolError(std::string("--") + name + " makes black-and-white pages and has no effect on a " +
                            ModeName(o.page.depth) + " page: give --mode Lineart, or leave --" + name + " out");
        }
    }
    // Must come after the loop above, which may change the depth that the --dropout check reads.
    CheckFinishing(o);
    if (o.Given("top-down") && o.page.transfer == Transfer::File) {
        throw ToolError("--top-down has no effect with file transfers: their page is always the bottom-up BMP the "
                        "library's headers describe; add --transfer callback for a top-down page");
    }
    // The quality has a default, so its value alone cannot show a conflict; the test is whether
    // the user gave it.
    if (o.Given("jpeg-quality") && o.lossless) {
        throw ToolError("--jpeg-quality has no effect with --lossless, which writes no JPEG: give one of them");
    }
    if (o.Given("jobs") && o.multiPage) {
        throw ToolError("-j has no effect with --multi-page, whose pages run in one process: leave -j out");
    }
}

// Words that continue a paragraph, wrapped to the help's width after `indent`
// columns; the first line starts at `column`.
void Wrap(std::string& out, const std::string& text, size_t column, size_t indent) {
    // `at` is the column already filled, and the test counts the blank before the word: at column
    // 70 a 7-letter word ends at 78 and stays, an 8-letter one moves to the next line. The first
    // word is placed without a test, and a word longer than the line is written whole, not split.
    // Nothing trims the result, so `column` must match what the caller has already written.
    constexpr size_t kWidth = 78;
    size_t at = column;
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        // The last word has no blank after it; find then returns npos, which min turns into the
        // text's length. Setting i to end + 1 then passes the size and ends the loop.
        const size_t end = std::min(text.find(' ', i), text.size());
        const std::string word = text.substr(i, end - i);
        if (!first && at + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
        } else if (!first) {
            out += ' ';
            ++at;
        }
        out += word;
        at += word.size();
        first = false;
        i = end + 1;
    }
    out += '\n';
}

std::string OptionLines(OptionGroup group) {
    constexpr size_t kColumn = 22;
    std::string out;
    for (const OptionSpec& s : kOptions) {
        if (s.group != group) continue;
        std::string names = "  ";
        if (s.shortName != 0) names += ShortName(s) + ", ";
        names += std::string("--") + s.names[0];
        // An optional value's text carries its own "[=", so it joins the name directly as
        // "--despeckle[=N]"; a required one is set off by a blank, as in "--mode M".
        if (s.value != nullptr) names += (OptionalValue(s) ? "" : " ") + std::string(s.value);
        std::string help = s.help;
        const int count = CountNames(s);
        if (count > 1) {
            help += "; also";
            for (int k = 1; k < count; ++k) help += std::string(k > 1 ? ", --" : " --") + s.names[k];
        }
        out += names;
        // Names need at least two blanks before the help. "  --mode M" is 10 characters and gets
        // 12 blanks to reach column 22. "  --device-option NAME=VALUE" is 28, so its help starts
        // at column 30 on the same line and its further lines return to column 22.
        if (names.size() + 2 > kColumn) {
            out += "  ";
            Wrap(out, help, names.size() + 2, kColumn);
        } else {
            out += std::string(kColumn - names.size(), ' ');
            Wrap(out, help, kColumn, kColumn);
        }
    }
    return out;
}

}  // namespace

const std::vector<OptionSpec>& OptionTable() { return kOptions; }

// Reads argv from left to right and applies options as they come, so a later value replaces an
// earlier one; checks that involve several options wait until the end. Errors are thrown as
// ToolError, and no partly filled Options is returned. getopt_long keeps its state in globals such
// as optind and optarg, so two threads must not run this at once.
Options ParseOptions(int argc, char** argv) {
    std::vector<option> longOptions;
    // Leading '-': words that are no option come back in order, as code 1;
    // ':': a missing value is told apart from an unknown option.
    std::string shortOptions = "-:";
    for (size_t i = 0; i < kOptions.size(); ++i) {
        const OptionSpec& s = kOptions[i];
        const int hasArg = s.value == nullptr ? no_argument : OptionalValue(s) ? optional_argument : required_argument;
        for (int k = 0; k < CountNames(s); ++k) {
            // The spellings of an option share one code, so they lead to the same entry. It also
            // lets glibc accept an abbreviation such as --colo, which fits two names of one
            // option, instead of calling it ambiguous.
            longOptions.push_back({s.names[k], hasArg, nullptr, kLongCode + static_cast<int>(i)});
        }
        if (s.shortName != 0) {
            shortOptions += s.shortName;
            if (s.value != nullptr) shortOptions += OptionalValue(s) ? "::" : ":";
        }
    }
    // getopt_long finds the end of the array by this all-zero entry; without it, it would read
    // past the vector.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    Options o;
    // Keeps getopt_long from printing messages of its own; the errors are thrown below instead.
    opterr = 0;
    // A fresh scan of the words each call (glibc starts over at 0).
#ifdef __GLIBC__
    optind = 0;
#else
    optind = 1;
#endif
    // Maps a code back to its entry: 1000 and up is an index into the table, anything lower is
    // looked up as a short letter. It serves optopt as well as the returned code, since for a long
    // option with its value missing, optopt holds the long code.
    auto specOf = [&](int code) -> const OptionSpec* {
        if (code >= kLongCode && code < kLongCode + static_cast<int>(kOptions.size())) return &kOptions[code - kLongCode];
        for (const OptionSpec& s : kOptions)
            if (s.shortName != 0 && s.shortName == code) return &s;
        return nullptr;
    };
    for (;;) {
        // getopt_long writes this for long options alone, so a -1 left in place marks a short one.
        // It is reset on each turn, or a short option would be reported under the last long name.
        int longIndex = -1;
        const int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &longIndex);
        if (code == -1) break;
        if (code == 1) {
            // For code 1, optarg points to the word itself. Inputs may thus stand between options
            // and keep their order.
            o.inputs.push_back(optarg);
            continue;
        }
        if (code == ':') {
            const OptionSpec* s = specOf(optopt);
            const std::string used = optind - 1 < argc ? argv[optind - 1] : "";
            // A long option is quoted as typed, up to its '='. A short one is named from the
            // table, because the word may be a cluster: "-qo" at the end of the line gives "-o
            // needs a value".
            const std::string name = used.compare(0, 2, "--") == 0 || s == nullptr ? used.substr(0, used.find('='))
                                                                                  : ShortName(*s);
            throw ToolError(name + " needs a value");
        }
        const OptionSpec* s = specOf(code);
        // '?' covers an unknown option, an ambiguous abbreviation and a value given to an option
        // that takes none; RefuseWord works out which from the word. It does not return, so s is
        // not null below.
        if (code == '?' || s == nullptr) RefuseWord(optind - 1 < argc ? argv[optind - 1] : "", optopt);
        // This is the full spelling of the name that matched: "--res" is reported as
        // "--resolution", and "--dpi" stays "--dpi" although its entry's first name is
        // "resolution".
        const std::string used =
            longIndex >= 0 ? std::string("--") + longOptions[static_cast<size_t>(longIndex)].name : ShortName(*s);
        // optarg is null when an optional value was left out, and a std::string must not be built
        // from a null pointer, so an empty string takes its place.
        s->apply(o, used, s->value != nullptr && optarg != nullptr ? std::string(optarg) : std::string());
        o.given.insert(s->names[0]);
    }
    // getopt_long stops at a "--" word and leaves what follows unread, which is how an input whose
    // name starts with '-' can be given.
    for (int i = optind; i < argc; ++i) o.inputs.push_back(argv[i]);
    // Help and version are answered even if the other options do not fit together. A malformed
    // value or an unknown option has still been refused by then, during the loop.
    if (!o.help && !o.version) CheckCombinations(o);
    return o;
}

std::string UsageText() {
    // The fixed parts are raw string literals, so quotes and line breaks stand as they will print;
    // a closing parenthesis directly followed by a double quote would end the literal early. The
    // option lists between them come from the table, but defaults and examples mentioned in this
    // prose have to be kept in step by hand.
    std::string text = R"(Usage: scanband [OPTIONS] [INPUT...]

Feeds each INPUT, a page image standing for a raw scan, to the scanband
library band by band, as a scanner driver does, and writes the page that the
library returns. With no INPUT it scans a built-in test chart (A4 at 300 dpi:
colour bars, gray ramps, line pairs, a zone plate, patches and an
orientation mark) and writes scanband-chart.bmp.

Inputs are PNG, binary PNM (P4, P5, P6), TIFF (every page of a multi-page
file), JPEG, BMP or, with --raw, raw sensor bytes; "-" reads standard input, its format
found from its first bytes (scanimage --format=pnm | scanband -). A
resolution stored in the file is the scan resolution. Each page gives one
file, by default beside its input (a page from standard input goes to
standard output). Short options combine: -qp is -q -p.

Page settings:
)";
    // Each group needs a call here: options of a group that is not listed would be parsed but
    // missing from the help.
    text += OptionLines(OptionGroup::Page);
    text += "\nFinished pages (in this order: turn, deskew, crop, dropout, mode, despeckle):\n";
    text += OptionLines(OptionGroup::Finish);
    text += "\nInput and output:\n";
    text += OptionLines(OptionGroup::Output);
    text += "\nScanning from a device (SANE):\n";
    text += OptionLines(OptionGroup::Device);
    text += R"(
Examples:
  scanband
      scan the test chart at 300 dpi into a 150 dpi colour page
  scanband --resolution 300 --mirror -o mirrored.png photo.png
      a colour page at the scan's resolution, mirrored, as PNG
  scanband --mode Lineart --brightness 150 -o letter.tif letter.pgm
      a black-and-white page through the library's threshold, as G4 TIFF
  scanimage --format=pnm --resolution 300 | scanband --scan-dpi 300 - -o page.tif
      a page from a scanner frontend, through a pipe
  scanband -d test:0 --source ADF --mode Gray --scan-dpi 300 -o letters.pdf
      every page of a device's feeder into one PDF
  scanband --gray -j 8 --batch pages/%03d.tif scans/*.png
      a batch of gray pages in eight processes
  scanband --raw 2480x3508 --sensor cis --scan-dpi 300 --dpi 300 sensor.raw
      raw CIS sensor data to a colour page
  scanband --clean --mode auto --batch pages/%03d.png scans/*.tif
      straight, upright pages cut to the sheet, without specks or blank backs,
      each black and white, gray or colour by what it holds
  scanband --analyze scans/*.tif
      the facts of each page, one JSON object a line

Exit status: 0 when every page was written, 1 when a page failed, 2 when
the command line is wrong.
)";
    return text;
}

}  // namespace sbtool
