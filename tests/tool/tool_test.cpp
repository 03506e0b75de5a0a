// The scanband command end to end: inputs written by real encoders, the
// program run as a user runs it, its pages decoded by OpenCV and compared
// with what the page must look like.
#include <functional>

#include "tool_support.h"

using namespace tooltest;

namespace {

// A 1-bit page made by the library's threshold: samples of the level (170
// unless the page asks for another) and above are white.
Scan Thresholded(const Scan& gray, int level = 170) {
    Scan s = gray;
    s.kind = Scan::Bilevel;
    for (auto& v : s.samples) v = v >= level ? 1 : 0;
    return s;
}

struct Delivery {
    int depth;
    const char* transfer;
    bool bottomUp;
    bool mirror;
};

void PrintTo(const Delivery& d, std::ostream* os) {
    *os << d.depth << "-bit " << d.transfer << (d.bottomUp ? " bottom-up" : " top-down")
        << (d.mirror ? " mirrored" : "");
}

std::vector<std::string> DeliveryArgs(const Delivery& d) {
    std::vector<std::string> args = {"--depth", std::to_string(d.depth), "--transfer", d.transfer,
                                     d.bottomUp ? "--bottom-up" : "--top-down"};
    if (d.mirror) args.push_back("--mirror");
    return args;
}

std::string DeliveryName(const ::testing::TestParamInfo<Delivery>& info) {
    const Delivery& d = info.param;
    return "Depth" + std::to_string(d.depth) + "_" + d.transfer + (d.bottomUp ? "_BottomUp" : "_TopDown") +
           (d.mirror ? "_Mirrored" : "");
}

// File transfers are bottom-up BMP files whatever the order: only callback
// transfers deliver top-down.
std::vector<Delivery> EveryDelivery(std::vector<const char*> transfers) {
    std::vector<Delivery> all;
    for (int depth : {24, 8, 1})
        for (const char* transfer : transfers)
            for (bool bottomUp : {true, false})
                for (bool mirror : {false, true})
                    if (bottomUp || std::string(transfer) == "callback") all.push_back({depth, transfer, bottomUp, mirror});
    return all;
}

const std::vector<std::string> kSameResolution = {"--scan-dpi", "300", "--dpi", "300"};

// At the scan's own resolution with neutral settings, every depth, transfer
// and orientation gives back the scan itself, mirrored exactly when asked.
// The page is 37 pixels wide (rows padded at every depth) and 23 rows high
// in bands of 5 (a short last band).
class SameResolutionPage : public ToolTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(SameResolutionPage, DecodesToTheScan) {
    const Delivery d = GetParam();
    const Scan scan = Noise(37, 23, d.depth == 24 ? Scan::Rgb : Scan::Gray);
    WritePng(dir / "scan.png", scan);
    const RunResult r = Run(Join(Join({"scan.png", "--band", "5"}, kSameResolution), DeliveryArgs(d)));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const cv::Mat want = Expected(d.depth == 1 ? Thresholded(scan) : scan, d.mirror);
    EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), want), "");
    EXPECT_EQ(Files(), (std::set<std::string>{"scan.png", "scan.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(Tool, SameResolutionPage, ::testing::ValuesIn(EveryDelivery({"file", "callback"})),
                         DeliveryName);

// At half the scan's resolution the page is half the size and still upright
// (the stand-out quadrant stays top left unless mirrored), and file and
// callback transfers, in either order, give the same picture.
class HalfResolutionPage : public ToolTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(HalfResolutionPage, IsHalfTheSizeUprightAndTheSameByFileAndCallback) {
    const Delivery d = GetParam();
    const Scan scan = Quadrants(96, 80, d.depth == 24 ? Scan::Rgb : Scan::Gray);
    WritePng(dir / "scan.png", scan);
    const std::vector<std::string> common = {"scan.png", "--scan-dpi", "300", "--dpi", "150", "--band", "24"};
    Delivery byFile = d, byCallback = d;
    byFile.transfer = "file";
    byFile.bottomUp = true;  // a file transfer's page is bottom-up
    byCallback.transfer = "callback";
    const RunResult f = Run(Join(Join(common, DeliveryArgs(byFile)), {"-o", "file.bmp"}));
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const RunResult c = Run(Join(Join(common, DeliveryArgs(byCallback)), {"-o", "callback.bmp"}));
    ASSERT_EQ(c.exitCode, 0) << c.err;

    const cv::Mat page = Decode(dir / "file.bmp");
    ASSERT_EQ(page.cols, 48);
    ASSERT_EQ(page.rows, 40);  // bands of 24, 24, 24 and 8 rows give 12, 12, 12 and 4
    ASSERT_EQ(page.channels(), d.depth == 24 ? 3 : 1);
    // The centre of each quadrant, mirrored or not, against the scan's.
    const int xs[2] = {12, 36}, ys[2] = {10, 30};
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            const int sx = (d.mirror ? 1 - qx : qx) * 48 + 24, sy = qy * 40 + 20;
            const int x = xs[qx], y = ys[qy];
            SCOPED_TRACE("quadrant at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
            if (d.depth == 24) {
                const cv::Vec3b p = page.at<cv::Vec3b>(y, x);
                for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], scan.At(sx, sy, 2 - ch), 4);
            } else if (d.depth == 8) {
                EXPECT_NEAR(page.at<uint8_t>(y, x), scan.At(sx, sy), 4);
            } else {
                EXPECT_EQ(page.at<uint8_t>(y, x), scan.At(sx, sy) >= 170 ? 255 : 0);
            }
        }
    EXPECT_EQ(Difference(Decode(dir / "callback.bmp"), page), "");
}

INSTANTIATE_TEST_SUITE_P(Tool, HalfResolutionPage, ::testing::ValuesIn(EveryDelivery({"callback"})), DeliveryName);

// Every input format gives the page of its own pixels.
TEST_F(ToolTest, ReadsEveryInputFormat) {
    const Scan rgb = Noise(29, 11, Scan::Rgb, 2);
    const Scan gray = Noise(29, 11, Scan::Gray, 3);
    const Scan bilevel = Noise(29, 11, Scan::Bilevel, 4);
    std::vector<uint8_t> cis, bgr, deepGray;
    for (int y = 0; y < rgb.height; ++y) {
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < rgb.width; ++x) cis.push_back(rgb.At(x, y, c));
        for (int x = 0; x < rgb.width; ++x)
            for (int c = 2; c >= 0; --c) bgr.push_back(rgb.At(x, y, c));
    }
    std::string deepHeader = "P5 29 11 65535\n";
    deepGray.assign(deepHeader.begin(), deepHeader.end());
    for (uint8_t v : gray.samples) {
        deepGray.push_back(v);  // v * 257, big-endian: v / 255 of full scale
        deepGray.push_back(v);
    }

    struct Case {
        const char* file;
        std::function<void(const fs::path&)> write;
        std::vector<std::string> args;
        const Scan* scan;
        bool mirror;
    };
    const std::vector<Case> cases = {
        {"rgb.png", [&](const fs::path& p) { WritePng(p, rgb); }, {"--depth", "24"}, &rgb, false},
        {"gray.png", [&](const fs::path& p) { WritePng(p, gray); }, {"--depth", "8"}, &gray, false},
        {"bilevel.png", [&](const fs::path& p) { WritePng(p, bilevel); }, {"--depth", "1"}, &bilevel, false},
        {"mirrored.png", [&](const fs::path& p) { WritePng(p, bilevel); }, {"--depth", "1", "--mirror"}, &bilevel, true},
        {"rgb.ppm", [&](const fs::path& p) { WritePnm(p, rgb); }, {"--depth", "24"}, &rgb, false},
        {"gray.pgm", [&](const fs::path& p) { WritePnm(p, gray); }, {"--depth", "8"}, &gray, false},
        {"bilevel.pbm", [&](const fs::path& p) { WritePnm(p, bilevel); }, {"--depth", "1"}, &bilevel, false},
        {"deep.pgm", [&](const fs::path& p) { WriteBytes(p, deepGray); }, {"--depth", "8"}, &gray, false},
        {"ccd.raw", [&](const fs::path& p) { WriteBytes(p, rgb.samples); }, {"--raw", "29x11", "--sensor", "ccd"}, &rgb, false},
        {"cis.raw", [&](const fs::path& p) { WriteBytes(p, cis); }, {"--raw", "29x11", "--sensor", "cis"}, &rgb, false},
        {"none.raw", [&](const fs::path& p) { WriteBytes(p, bgr); }, {"--raw", "29x11", "--sensor", "none"}, &rgb, false},
        {"gray.raw", [&](const fs::path& p) { WriteBytes(p, gray.samples); }, {"--raw", "29x11", "--raw-depth", "8", "--depth", "8"}, &gray, false},
        {"bilevel.raw", [&](const fs::path& p) { WriteBytes(p, PackedRows(bilevel, true)); }, {"--raw", "29x11", "--raw-depth", "1", "--depth", "1"}, &bilevel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        c.write(dir / c.file);
        const RunResult r = Run(Join(Join({c.file, "--band", "4"}, kSameResolution), c.args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string page = fs::path(c.file).stem().string() + ".bmp";
        EXPECT_EQ(Difference(Decode(dir / page), Expected(*c.scan, c.mirror)), "");
        fs::remove(dir / page);
    }
}

// A gray scan fills all three samples of a colour page; a colour scan makes
// a gray page by the usual luma weights, and a 1-bit page from that gray.
TEST_F(ToolTest, ConvertsTheScanToThePagesDepth) {
    const Scan gray = Noise(16, 6, Scan::Gray, 5);
    WritePng(dir / "gray.png", gray);
    RunResult r = Run(Join({"gray.png", "--depth", "24"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Scan asColour = gray;
    asColour.kind = Scan::Rgb;
    asColour.samples.clear();
    for (uint8_t v : gray.samples) asColour.samples.insert(asColour.samples.end(), {v, v, v});
    EXPECT_EQ(Difference(Decode(dir / "gray.bmp"), Expected(asColour)), "");

    // Red, green, blue, yellow, white: luma 76, 150, 29, 226, 255.
    Scan colours;
    colours.width = 5;
    colours.height = 2;
    colours.kind = Scan::Rgb;
    colours.samples = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255,
                       255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255};
    WritePng(dir / "colours.png", colours);
    r = Run(Join({"colours.png", "--depth", "8", "-o", "gray8.bmp"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Scan luma;
    luma.width = 5;
    luma.height = 2;
    luma.kind = Scan::Gray;
    luma.samples = {76, 150, 29, 226, 255, 76, 150, 29, 226, 255};
    EXPECT_EQ(Difference(Decode(dir / "gray8.bmp"), Expected(luma)), "");
    r = Run(Join({"colours.png", "--depth", "1", "-o", "bw.bmp"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Difference(Decode(dir / "bw.bmp"), Expected(Thresholded(luma))), "");
}

// CCD and CIS data go through the library's colour-order stage, data without
// one is handed over in bitmap order: all three give the scan's colours.
TEST_F(ToolTest, EverySensorLayoutGivesTheScansColours) {
    const Scan rgb = Noise(13, 9, Scan::Rgb, 6);
    WritePng(dir / "scan.png", rgb);
    for (const char* sensor : {"ccd", "cis", "none"}) {
        SCOPED_TRACE(sensor);
        const RunResult r = Run(Join({"scan.png", "--sensor", sensor, "--band", "4"}, kSameResolution));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(rgb)), "");
    }
}

// The tone settings reach the library: brightness 192 adds 50 to every
// sample, contrast 0 makes every sample 128.
TEST_F(ToolTest, BrightnessAndContrastReachTheLibrary) {
    const Scan gray = Noise(21, 7, Scan::Gray, 7);
    WritePng(dir / "scan.png", gray);
    RunResult r = Run(Join({"scan.png", "--depth", "8", "--brightness", "192"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Scan brighter = gray;
    for (auto& v : brighter.samples) v = static_cast<uint8_t>(std::min(255, v + 50));
    EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(brighter)), "");

    r = Run(Join({"scan.png", "--depth", "8", "--contrast", "0"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Scan flat = gray;
    for (auto& v : flat.samples) v = 128;
    EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(flat)), "");
}

// How the page is cut into bands does not change a page at the scan's
// resolution: one row a band, several, or the whole page in one.
TEST_F(ToolTest, BandHeightDoesNotChangeTheSameResolutionPage) {
    const Scan rgb = Noise(19, 17, Scan::Rgb, 8);
    WritePng(dir / "scan.png", rgb);
    for (const char* band : {"1", "6", "64"}) {
        SCOPED_TRACE(band);
        const RunResult r = Run(Join({"scan.png", "--band", band}, kSameResolution));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(rgb)), "");
    }
}

// A PNG's stored resolution is the scan resolution, unless --scan-dpi says
// otherwise; without one the scan is taken as 300 dpi.
TEST_F(ToolTest, PngResolutionIsTheScanResolution) {
    const Scan rgb = Quadrants(40, 20, Scan::Rgb);
    WritePng(dir / "at150.png", rgb, 150);
    WritePng(dir / "plain.png", rgb);
    struct Case {
        std::vector<std::string> args;
        int width, height;
    };
    const std::vector<Case> cases = {
        {{"at150.png", "--dpi", "150"}, 40, 20},
        {{"at150.png", "--scan-dpi", "300", "--dpi", "150"}, 20, 10},
        {{"plain.png", "--dpi", "150"}, 20, 10},
        {{"plain.png", "--dpi", "300"}, 40, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const RunResult r = Run(Join(c.args, {"-o", "page.bmp"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const cv::Mat page = Decode(dir / "page.bmp");
        EXPECT_EQ(page.cols, c.width);
        EXPECT_EQ(page.rows, c.height);
        if (c.width == 40) {
            EXPECT_EQ(Difference(page, Expected(rgb)), "");
        }
    }
}

// By default the page is the input's: its resolution (a PNG of 96 dpi stays
// 96 dpi), its kind (1-bit, gray, colour), its pixels; and a page converted
// to another resolution is converted whole, its height the scan's rows
// times the factor, where --banded gives the page band by band.
TEST_F(ToolTest, ThePageFollowsTheInputByDefault) {
    const Scan rgb = Noise(33, 17, Scan::Rgb, 40), gray = Noise(33, 17, Scan::Gray, 41),
               bilevel = Noise(33, 17, Scan::Bilevel, 42);
    struct Case {
        const Scan* scan;
        const char* summary;
    };
    for (const Case& c : {Case{&rgb, "33 x 17, 24-bit colour, 96 dpi"}, Case{&gray, "33 x 17, 8-bit gray, 96 dpi"},
                          Case{&bilevel, "33 x 17, 1-bit, 96 dpi"}}) {
        SCOPED_TRACE(c.summary);
        WritePng(dir / "scan.png", *c.scan, 96);
        const RunResult r = Run({"scan.png", "-o", "page.png"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
        EXPECT_EQ(Difference(Decode(dir / "page.png"), Expected(*c.scan)), "");
    }
    // 59 rows at 300 dpi are 39 at 200 (trunc(59 x 2 / 3)); bands of 8 rows
    // give 5 rows each on their own, 7 x 5 + 2 = 37.
    WritePng(dir / "tall.png", Noise(30, 59, Scan::Gray, 43), 300);
    RunResult r = Run({"tall.png", "--dpi", "200", "--band", "8", "-o", "whole.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Decode(dir / "whole.bmp").rows, 39);
    r = Run({"tall.png", "--dpi", "200", "--band", "8", "--banded", "-o", "banded.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Decode(dir / "banded.bmp").rows, 37);
    // --threshold without a mode asks for a black-and-white page.
    WritePng(dir / "gray.png", gray);
    r = Run({"gray.png", "--threshold", "100", "-o", "bw.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Difference(Decode(dir / "bw.png"), Expected(Thresholded(gray, 100))), "");
}

// The README's first command: no input, the test chart scanned at 300 dpi
// into a 150 dpi colour page, and the file named.
TEST_F(ToolTest, DefaultJobScansTheTestChartToA150DpiColourPage) {
    const RunResult r = Run({});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote scanband-chart.bmp"), std::string::npos) << r.out;
    const cv::Mat page = Decode(dir / "scanband-chart.bmp");
    ASSERT_EQ(page.cols, 1240);
    ASSERT_EQ(page.rows, 1754);
    ASSERT_EQ(page.channels(), 3);
    auto gray = [&](int x, int y) {
        const cv::Vec3b p = page.at<cv::Vec3b>(y, x);
        return (p[0] + p[1] + p[2]) / 3;
    };
    // The F at the top left: stem and top bar black, the room right of the
    // stem white; where a mirror or a flip would put the top bar, white.
    EXPECT_LT(gray(83, 200), 40);
    EXPECT_LT(gray(200, 83), 40);
    EXPECT_GT(gray(200, 200), 215);
    EXPECT_GT(gray(1240 - 200, 83), 215);
    EXPECT_GT(gray(200, 1754 - 83), 215);
    // The red and blue patches, in blue-green-red order.
    const cv::Vec3b red = page.at<cv::Vec3b>(1325, 130), blue = page.at<cv::Vec3b>(1325, 410);
    EXPECT_LT(red[0], 20);
    EXPECT_LT(red[1], 20);
    EXPECT_GT(red[2], 235);
    EXPECT_GT(blue[0], 235);
    EXPECT_LT(blue[1], 20);
    EXPECT_LT(blue[2], 20);
}

// The mean gray of each row of a page between two columns.
std::vector<int> RowGrays(const cv::Mat& page, int x0, int x1, int y0, int y1) {
    std::vector<int> grays;
    for (int y = y0; y < y1; ++y) {
        int sum = 0;
        for (int x = x0; x < x1; ++x) {
            const cv::Vec3b p = page.at<cv::Vec3b>(y, x);
            sum += p[0] + p[1] + p[2];
        }
        grays.push_back(sum / (3 * (x1 - x0)));
    }
    return grays;
}

// The chart's 1-pixel horizontal line pairs (scan rows 1980 to 2279, columns
// 118 to 277) are an even gray at 150 dpi. Converted band by band, every
// band edge repeats its own rows, so each row where 64-row bands meet (page
// rows 1024, 1056, ...) falls to a dark line. Converted as a whole the
// region has no such row, whatever the banding and the delivery: every page
// is the page of the scan given as one block.
TEST_F(ToolTest, SeamlessChartHasNoSeamsWhateverTheBandingAndDelivery) {
    ASSERT_EQ(Run({"--banded", "-o", "banded.bmp"}).exitCode, 0);
    ASSERT_EQ(Run({"--banded", "--band", "3508", "-o", "one-block.bmp"}).exitCode, 0);
    const cv::Mat banded = Decode(dir / "banded.bmp"), oneBlock = Decode(dir / "one-block.bmp");
    ASSERT_EQ(banded.rows, 1754);
    const int x0 = 64, x1 = 134, y0 = 995, y1 = 1135;
    const std::vector<int> bandedRows = RowGrays(banded, x0, x1, y0, y1);
    for (int seam : {1024, 1056, 1088, 1120}) {
        EXPECT_LT(bandedRows[seam - y0], bandedRows[seam - 1 - y0] - 30) << "no seam at row " << seam;
    }
    const std::vector<std::vector<std::string>> runs = {
        {},
        {"--seamless", "--band", "7"},
        {"--band", "1", "--transfer", "callback"},
        {"--band", "100", "--transfer", "callback", "--top-down"},
        {"--band", "33", "--threads", "3"},
    };
    for (const auto& args : runs) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = Run(Join(args, {"-o", "seamless.bmp"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const cv::Mat seamless = Decode(dir / "seamless.bmp");
        EXPECT_EQ(Difference(seamless, oneBlock), "");
        const std::vector<int> rows = RowGrays(seamless, x0, x1, y0, y1);
        for (size_t y = 0; y < rows.size(); ++y) {
            EXPECT_NEAR(rows[y], rows[0], 1) << "row " << y0 + static_cast<int>(y);
        }
        EXPECT_GT(rows[0], 70);
    }
}

// Block by block, each band's rows are truncated on their own: 64-row bands
// of the chart's 3508 rows give 42 rows each at 200 dpi, 2302 in all. Seamless,
// the page has trunc(3508 x 200 / 300) = 2338 rows.
TEST_F(ToolTest, SeamlessPageHeightIsTheScansRowsTimesTheFactor) {
    const int expected = static_cast<int>(std::trunc(3508 * (200.0 / 300.0)));
    for (const char* transfer : {"file", "callback"}) {
        SCOPED_TRACE(transfer);
        ASSERT_EQ(Run({"--dpi", "200", "--banded", "--transfer", transfer, "-o", "banded.bmp"}).exitCode, 0);
        ASSERT_EQ(Run({"--dpi", "200", "--transfer", transfer, "-o", "seamless.bmp"}).exitCode, 0);
        EXPECT_EQ(Decode(dir / "banded.bmp").rows, 2302);
        const cv::Mat seamless = Decode(dir / "seamless.bmp");
        EXPECT_EQ(seamless.rows, expected);
        EXPECT_EQ(seamless.cols, 1653);
    }
}

// --threshold sets the level of a 1-bit page; brightness shifts the samples
// before it (192 adds 64 - 14 = 50), so a brighter page is whiter.
TEST_F(ToolTest, ThresholdLevelAndBrightnessMakeTheBilevelPage) {
    const Scan gray = Noise(41, 9, Scan::Gray, 15);
    WritePng(dir / "scan.png", gray);
    Scan brighter = gray;
    for (auto& v : brighter.samples) v = static_cast<uint8_t>(std::min(255, v + 50));
    struct Case {
        std::vector<std::string> args;
        Scan want;
    };
    const std::vector<Case> cases = {
        {{}, Thresholded(gray)},
        {{"--binarize", "fixed"}, Thresholded(gray)},
        {{"--threshold", "100"}, Thresholded(gray, 100)},
        {{"--threshold", "1"}, Thresholded(gray, 1)},
        {{"--threshold", "255", "--band", "2"}, Thresholded(gray, 255)},
        {{"--threshold", "200", "--brightness", "192"}, Thresholded(brighter, 200)},
        {{"--brightness", "192"}, Thresholded(brighter)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0] + " " + c.args[1]);
        const RunResult r = Run(Join(Join({"scan.png", "--bw"}, kSameResolution), c.args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(c.want)), "");
    }
}

// The dynamic threshold and error diffusion carry their neighbourhood or
// their error across bands, the dynamic one holding rows back until the
// rows below them come: whatever the banding and the delivery, the page is
// that of one band, every row of it delivered.
TEST_F(ToolTest, TheOtherBinarizationsGiveThePageOfOneBandWhateverTheBanding) {
    const Scan gray = Noise(45, 37, Scan::Gray, 16);
    WritePng(dir / "scan.png", gray);
    for (const char* method : {"dynamic", "diffusion"}) {
        SCOPED_TRACE(method);
        const std::vector<std::string> common = Join({"scan.png", "--bw", "--binarize", method}, kSameResolution);
        ASSERT_EQ(Run(Join(common, {"--band", "37", "-o", "whole.bmp"})).exitCode, 0);
        const cv::Mat whole = Decode(dir / "whole.bmp");
        ASSERT_EQ(whole.rows, 37);
        ASSERT_EQ(whole.cols, 45);
        for (const char* transfer : {"file", "callback"}) {
            for (const char* order : {"--bottom-up", "--top-down"}) {
                if (std::string(transfer) == "file" && std::string(order) == "--top-down") continue;
                SCOPED_TRACE(std::string(transfer) + " " + order);
                const RunResult r = Run(Join(common, {"--band", "4", "--transfer", transfer, order, "-o", "banded.bmp"}));
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(Difference(Decode(dir / "banded.bmp"), whole), "");
            }
        }
    }
}

// Threads inside the library's calls change nothing a host sees: the test
// chart's pages (converted, converted as a whole, made black and white from
// a neighbourhood) are the same byte for byte, and so is the trace but for
// the thread count the page options carry. Without --threads above 1 the
// tool hands over the record it always did.
TEST_F(ToolTest, ThreadsGiveTheSamePageAndTrace) {
    const std::vector<std::vector<std::string>> runs = {
        {},
        {"--dpi", "200", "--transfer", "callback"},
        {"--banded", "--dpi", "200"},
        {"--bw", "--binarize", "dynamic", "--top-down", "--transfer", "callback"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.empty() ? "default" : args[0]);
        const RunResult one = Run(Join(args, {"--trace", "--threads", "1", "-o", "one.bmp"}));
        const RunResult four = Run(Join(args, {"--trace", "--threads", "4", "-o", "four.bmp"}));
        ASSERT_EQ(one.exitCode, 0) << one.err;
        ASSERT_EQ(four.exitCode, 0) << four.err;
        EXPECT_EQ(ReadBytes(dir / "four.bmp"), ReadBytes(dir / "one.bmp"));
        const std::string none = "lThreads is 0\n", threads = "lThreads is 4\n";
        ASSERT_NE(one.err.find(none), std::string::npos) << one.err;
        ASSERT_NE(four.err.find(threads), std::string::npos) << four.err;
        EXPECT_EQ(ReplaceAll(four.err, threads, none), one.err);
    }
    EXPECT_EQ(Run({"--trace"}).err, Run({"--trace", "--threads", "0"}).err);
}

// Several inputs in one call give one page each, beside the inputs or in
// the folder that --output names.
TEST_F(ToolTest, SeveralInputsGiveOnePageEach) {
    const Scan a = Noise(10, 8, Scan::Rgb, 9), b = Noise(12, 5, Scan::Gray, 10);
    WritePng(dir / "a.png", a);
    WritePnm(dir / "b.pgm", b);
    RunResult r = Run(Join({"a.png", "b.pgm", "--depth", "8"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote a.bmp"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote b.bmp"), std::string::npos) << r.out;
    EXPECT_EQ(Difference(Decode(dir / "b.bmp"), Expected(b)), "");
    EXPECT_EQ(Decode(dir / "a.bmp").cols, 10);

    // A folder named with a trailing separator is made when missing.
    r = Run(Join({"a.png", "b.pgm", "-o", "pages/"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Difference(Decode(dir / "pages" / "a.bmp"), Expected(a)), "");
    EXPECT_EQ(Decode(dir / "pages" / "b.bmp").rows, 5);
}

// One bad input in a batch fails alone: the others are written, the run
// ends with a failure, and the bad one leaves nothing behind.
TEST_F(ToolTest, ABadInputInABatchFailsAlone) {
    const Scan a = Noise(10, 8, Scan::Gray, 11);
    WritePng(dir / "a.png", a);
    WriteBytes(dir / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3});
    WritePnm(dir / "c.pgm", a);
    const RunResult r = Run(Join({"a.png", "bad.png", "c.pgm", "--depth", "8"}, kSameResolution));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.png: not a valid PNG file"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), (std::set<std::string>{"a.png", "bad.png", "c.pgm", "a.bmp", "c.bmp"}));
    EXPECT_EQ(Difference(Decode(dir / "c.bmp"), Expected(a)), "");
}

// --trace shows the library's trace on standard error only; --quiet
// silences the summary.
TEST_F(ToolTest, TraceGoesToStandardErrorAndQuietPrintsNothing) {
    WritePng(dir / "scan.png", Noise(8, 4, Scan::Gray, 12));
    RunResult r = Run(Join({"scan.png", "--depth", "8", "--trace"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[ZUL]CImageProcessingHandler::SetParameter\n"), std::string::npos);
    EXPECT_NE(r.err.find("[ZUL]======CImageProcessingHandler::ProcessImage=====\n"), std::string::npos);
    EXPECT_EQ(r.out.find("[ZUL]"), std::string::npos);
    EXPECT_NE(r.out.find("wrote scan.bmp: 8 x 4, 8-bit gray, 300 dpi"), std::string::npos) << r.out;

    r = Run(Join({"scan.png", "--depth", "8", "--quiet"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, HelpAndVersion) {
    RunResult r = Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Usage: scanband"), std::string::npos);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos);
    EXPECT_NE(r.out.find("--threshold N"), std::string::npos);
    EXPECT_NE(r.out.find("(default 170)"), std::string::npos);
    EXPECT_NE(r.out.find("Brightness shifts"), std::string::npos);
    r = Run({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("scanband ", 0), 0u) << r.out;
    EXPECT_EQ(Files(), std::set<std::string>{});
}

// Bad input: a clear message, a non-zero exit, and no file left behind, not
// even a temporary one.
struct BadCase {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, FailsWithAMessageAndLeavesNothing) {
    const BadCase& c = GetParam();
    if (c.write) c.write(dir);
    const std::set<std::string> before = Files();
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(), before);
}

std::vector<uint8_t> ValidPng(const fs::path& dir) {
    WritePng(dir / "valid.png", Noise(64, 64, Scan::Rgb, 13));
    std::vector<uint8_t> bytes = ReadBytes(dir / "valid.png");
    fs::remove(dir / "valid.png");
    return bytes;
}

const BadCase kBadCases[] = {
    {"Missing", nullptr, {"missing.png"}, 1, "missing.png: cannot open: No such file or directory"},
    {"NotAnImage", [](const fs::path& d) { WriteBytes(d / "notes.txt", {'h', 'i', '\n'}); }, {"notes.txt"}, 1,
     "notes.txt: not a PNG, PNM, TIFF, JPEG or BMP file"},
    {"GarbledPng",
     [](const fs::path& d) {
         std::vector<uint8_t> png = ValidPng(d);
         for (size_t i = 40; i < png.size() && i < 80; ++i) png[i] ^= 0x5A;
         WriteBytes(d / "garbled.png", png);
     },
     {"garbled.png"}, 1, "garbled.png: not a valid PNG file: "},
    {"TruncatedPng",
     [](const fs::path& d) {
         std::vector<uint8_t> png = ValidPng(d);
         png.resize(png.size() / 2);
         WriteBytes(d / "cut.png", png);
     },
     {"cut.png"}, 1, "cut.png: not a valid PNG file: "},
    {"TruncatedPnm",
     [](const fs::path& d) {
         const std::string p = "P6\n4 4\n255\nabc";
         WriteBytes(d / "cut.ppm", std::vector<uint8_t>(p.begin(), p.end()));
     },
     {"cut.ppm"}, 1, "cut.ppm: truncated PNM file: 3 bytes of pixel data, 4 x 4 needs 48"},
    {"PlainPnm",
     [](const fs::path& d) {
         const std::string p = "P2\n2 1\n255\n0 255\n";
         WriteBytes(d / "plain.pgm", std::vector<uint8_t>(p.begin(), p.end()));
     },
     {"plain.pgm"}, 1, "plain (ASCII) PNM, P2, is not supported"},
    {"RawGeometry", [](const fs::path& d) { WriteBytes(d / "scan.raw", std::vector<uint8_t>(100)); },
     {"--raw", "10x10", "scan.raw"}, 1,
     "scan.raw: raw input of 100 bytes does not match 10 x 10 at 24 bits, which needs 300 bytes"},
    {"BrightnessOutOfRange", nullptr, {"--brightness", "256"}, 2, "--brightness: 256 is out of range (0 to 255)"},
    {"DpiOutOfRange", nullptr, {"--dpi", "0"}, 2, "--dpi: 0 is out of range"},
    {"BandOutOfRange", nullptr, {"--band", "0"}, 2, "--band: 0 is out of range"},
    {"UnknownDepth", nullptr, {"--depth", "16"}, 2, "--depth: '16' is not a depth"},
    {"UnknownSensor", nullptr, {"--sensor", "cmos"}, 2, "--sensor: 'cmos' is not a sensor layout"},
    {"ThresholdZero", nullptr, {"--threshold", "0"}, 2, "--threshold: 0 is out of range (1 to 255)"},
    {"ThresholdTooHigh", nullptr, {"--threshold", "256"}, 2, "--threshold: 256 is out of range (1 to 255)"},
    {"UnknownBinarization", nullptr, {"--binarize", "otsu"}, 2,
     "--binarize: 'otsu' is not a method (dynamic, automatic, diffusion or fixed)"},
    {"SeamlessTakesNoValue", nullptr, {"--seamless=1"}, 2, "--seamless takes no value"},
    {"ThreadsNegative", nullptr, {"--threads", "-1"}, 2, "--threads: -1 is out of range (0 to 64)"},
    {"ThreadsTooMany", nullptr, {"--threads", "65"}, 2, "--threads: 65 is out of range (0 to 64)"},
    {"ThreadsNotANumber", nullptr, {"--threads", "x"}, 2, "--threads: 'x' is not a number"},
    {"UnknownOption", nullptr, {"--colour-space", "srgb"}, 2, "unknown option --colour-space"},
    // Options that would change nothing with the others given.
    {"ThresholdOnGray", nullptr, {"--gray", "--threshold", "100"}, 2,
     "--threshold makes black-and-white pages and has no effect on a Gray page: give --mode Lineart"},
    {"BinarizeOnColour", nullptr, {"--mode", "Color", "--binarize", "dynamic"}, 2,
     "--binarize makes black-and-white pages and has no effect on a Color page"},
    {"TopDownFile", nullptr, {"--top-down"}, 2, "--top-down has no effect with file transfers"},
    {"SeamlessAndBanded", nullptr, {"--seamless", "--banded"}, 2, "--seamless and --banded exclude each other"},
    {"JobsMultiPage", nullptr, {"-j", "2", "--multi-page", "-o", "doc.tif"}, 2, "-j has no effect with --multi-page"},
    {"TiffCompressionPng", nullptr, {"--tiff-compression", "lzw", "-o", "page.png"}, 2,
     "--tiff-compression has no effect: the pages are not written as TIFF"},
    {"UnknownExtension", nullptr, {"-o", "page.xyz"}, 2,
     "page.xyz: .xyz is not a kind of file scanband writes (.bmp, .png, .tif, .tiff, .pnm, .pbm, .pgm, .ppm, .jpg, "
     ".jpeg, .pdf)"},
    {"ExtensionAgainstFormat", nullptr, {"--format", "png", "-o", "page.tif"}, 2,
     "page.tif is named as a tiff file, but --format is png"},
    {"EmptyStandardInput", nullptr, {"-", "-o", "page.bmp"}, 1, "scanband: standard input: nothing came in"},
    {"TwoPagesOneName",
     [](const fs::path& d) {
         fs::create_directory(d / "x");
         WritePnm(d / "a.pgm", Noise(2, 2, Scan::Gray));
         WritePnm(d / "x" / "a.pgm", Noise(2, 2, Scan::Gray));
     },
     {"a.pgm", "x/a.pgm", "-o", "out/"}, 2,
     "the pages of a.pgm and x/a.pgm would both be written to out/a.bmp; give -o FOLDER/ or --batch PATTERN"},
    {"OutputNotAFolder",
     [](const fs::path& d) {
         WritePnm(d / "a.pgm", Noise(2, 2, Scan::Gray));
         WritePnm(d / "b.pgm", Noise(2, 2, Scan::Gray));
     },
     {"a.pgm", "b.pgm", "-o", "one.bmp"}, 2, "with several pages, --output must be a folder"},
};

INSTANTIATE_TEST_SUITE_P(Tool, BadInput, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// A block the library fails: the code by name and the block it failed on,
// and the page that was there before is left as it was.
TEST_F(ToolTest, ALibraryFailureNamesTheCodeAndTheBlockAndKeepsTheOldPage) {
    WritePng(dir / "scan.png", Noise(37, 23, Scan::Gray, 14));
    WriteBytes(dir / "scan.bmp", {'o', 'l', 'd'});
    const std::vector<std::pair<std::string, std::string>> failing = {
        {"LD_LIBRARY_PATH", SCANBAND_FAILING_LIBRARY_DIR}, {"SCANBAND_TEST_FAIL_BLOCK", "3"}};
    for (const char* transfer : {"file", "callback"}) {
        SCOPED_TRACE(transfer);
        const RunResult r =
            Run(Join({"scan.png", "--depth", "8", "--band", "5", "--transfer", transfer}, kSameResolution), failing);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("scan.png: ProcessImage failed on block 3 of 5 (scan rows 10 to 14): "
                             "E_FAIL (0x80004005)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Files(), (std::set<std::string>{"scan.png", "scan.bmp"}));
        EXPECT_EQ(ReadBytes(dir / "scan.bmp"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
}

}  // namespace
