// Finished pages through the command: pages of known truth drawn with
// OpenCV go in, and what comes out is decoded by OpenCV and measured again
// by the library's own analysis, the facts --analyze prints are parsed as
// JSON, and what cannot be honoured is refused with why.
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "page/page_maker.h"
#include "tool_support.h"

using namespace tooltest;
using scanband_page_test::Analyze;
using scanband_page_test::MakePage;
using scanband_page_test::SheetDrawing;

namespace {

// Write draws a page into the test's directory and hands back what was drawn, the test runs the
// tool on the file by name, and Facts turns the printed facts into JSON objects. The checks rest
// on the drawing's own numbers (angle, sheet size, resolution) and not on a stored picture, so a
// change to a SheetDrawing changes what its test expects.
class FinishTest : public ToolTest {
protected:
    // A page of text drawn at `s.dpi`, written as a PNG scan.
    scanband_page_test::Made Write(const std::string& name, const SheetDrawing& s, bool colour = false) {
        scanband_page_test::Made m = MakePage(s);
        // out shares m.image's pixels at first. cvtColor needs three channels, so it gives out a
        // new buffer, and the gray image handed back to the caller stays as it was drawn.
        cv::Mat out = m.image;
        if (colour) cv::cvtColor(m.image, out, cv::COLOR_GRAY2BGR);
        EXPECT_TRUE(cv::imwrite((dir / name).string(), out));
        return m;
    }
    // Each line of standard output as a JSON object.
    static std::vector<nlohmann::json> Facts(const RunResult& r) {
        std::vector<nlohmann::json> lines;
        std::istringstream in(r.out);
        // parse throws on a line that is not JSON, an empty one included, so other text mixed into
        // standard output fails the test here.
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
};

// The bit depth a PNG's header states.
int PngBitsPerPixel(const fs::path& png) {
    const std::vector<uint8_t> b = ReadBytes(png);
    // The IHDR fields read below end at byte 25, so a shorter file has no header to read. The 0
    // matches no depth a test expects.
    if (b.size() < 26) return 0;
    // After the 8-byte signature and the chunk's length and type, IHDR holds width and height at
    // 16 to 23, the bit depth at 24 and the colour type at 25. Type 2 is RGB, so 8 bits a sample
    // give 24; type 0 is gray, where depth 1 gives 1. Palette and alpha types give 0 and so fail
    // the comparison.
    const int channels = b[25] == 2 ? 3 : b[25] == 0 ? 1 : 0;
    return b[24] * channels;
}

TEST_F(FinishTest, ASkewedPageComesOutStraightAndTheFactsSayBy) {
    // One angle each way, so that a sign lost in either the facts or the turn is noticed.
    for (const double angle : {2.5, -0.7}) {
        SCOPED_TRACE(angle);
        SheetDrawing s;
        s.dpi = 200;
        s.angle = angle;
        s.noise = 2;
        Write("skewed.png", s);
        // The facts of the page as delivered: bottom-up in the BMP, so a
        // page read upside down would give the angle's opposite.
        RunResult r = Run({"--scan-dpi", "200", "--analyze", "skewed.png"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<nlohmann::json> facts = Facts(r);
        ASSERT_EQ(facts.size(), 1u) << r.out;
        EXPECT_NEAR(facts[0]["skew_degrees"].get<double>(), angle, 0.1);
        EXPECT_GE(facts[0]["skew_confidence"].get<int>(), 30);
        EXPECT_TRUE(Files().count("skewed.bmp") == 0) << "--analyze alone writes no page";

        r = Run({"--scan-dpi", "200", "--deskew", "-o", "straight.png", "skewed.png"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const cv::Mat out = cv::imread((dir / "straight.png").string(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(out.empty());
        // Deskewing alone keeps the page's size. Drawing s again gives the size that went in.
        EXPECT_EQ(out.size(), MakePage(s).image.size());
        // The library counts skew in hundredths of a degree: a result of 10 is 0.1 degrees, the
        // most allowed here.
        EXPECT_NEAR(Analyze(out, s.dpi).lSkewHundredths / 100.0, 0, 0.1);
    }
}

TEST_F(FinishTest, CropGivesTheSheet) {
    SheetDrawing s;
    s.dpi = 200;
    // Darkness around the sheet gives the crop an edge to find, and makes a leftover strip show in
    // the brightness checks below.
    s.background = 30;
    s.angle = 1.5;
    const auto page = Write("sheet.png", s);
    RunResult r = Run({"--scan-dpi", "200", "--deskew", "--crop", "-o", "sheet-out.png", "sheet.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const cv::Mat out = cv::imread((dir / "sheet-out.png").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(out.empty());
    // Within half a millimetre of the sheet on each side.
    const double tolerance = 2 * 6.0 * s.dpi / 300;
    // At 200 dpi the tolerance is 2 * 6 * 200 / 300 = 8 pixels, 4 for each of the two sides; 4
    // pixels are 0.508 mm.
    EXPECT_NEAR(out.cols, page.sheet.width, tolerance);
    EXPECT_NEAR(out.rows, page.sheet.height, tolerance);
    // The size alone would also pass for a cut of the right size in the wrong place. With a
    // background of 30, a row lying outside the sheet averages far below 200.
    EXPECT_GT(cv::mean(out.row(0))[0], 200) << "the top row is paper, not background";
    EXPECT_GT(cv::mean(out.col(out.cols - 1))[0], 200) << "the right column is paper, not background";
}

TEST_F(FinishTest, BlankPagesAreSkippedAndNamedWithTheirNumbersKept) {
    SheetDrawing text;
    text.dpi = 150;
    text.lines = 12;
    SheetDrawing blank = text;
    blank.lines = 0;
    // With some noise the page is not one flat value, so it has to be judged blank in spite of it.
    blank.noise = 3;
    Write("a.png", text);
    Write("b.png", blank);
    Write("c.png", text);
    // In two worker processes, with the facts of every page.
    RunResult r = Run({"--scan-dpi", "150", "--skip-blank", "--analyze", "-j", "2", "--batch", "p%d.png", "a.png",
                       "b.png", "c.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // p2.png is absent and the third page is still p3.png: the number follows the place among the
    // inputs, not the count of pages written.
    EXPECT_EQ(Files(), (std::set<std::string>{"a.png", "b.png", "c.png", "p1.png", "p3.png"}));
    EXPECT_NE(r.err.find("scanband: b.png: skipped as blank (blank score 0), p2.png not written"), std::string::npos)
        << r.err;
    const std::vector<nlohmann::json> facts = Facts(r);
    // The skipped page has its facts printed too, under the name it would have had. The loop also
    // holds the lines to page order, although two processes share the work.
    ASSERT_EQ(facts.size(), 3u) << r.out;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(facts[i]["page"], "p" + std::to_string(i + 1) + ".png");
        EXPECT_EQ(facts[i]["blank"].get<bool>(), i == 1);
    }

    // A document holds the pages left; with none left, none is written.
    r = Run({"--scan-dpi", "150", "--skip-blank", "--multi-page", "-o", "doc.tif", "a.png", "b.png", "c.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote doc.tif: 2 pages"), std::string::npos) << r.out;
    // A run whose only page is blank is a success with nothing to write, hence exit code 0 and the
    // reason on standard error.
    r = Run({"--scan-dpi", "150", "--skip-blank", "-o", "none.pdf", "b.png"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "none.pdf"));
    EXPECT_NE(r.err.find("none.pdf not written: every page was blank"), std::string::npos) << r.err;
}

TEST_F(FinishTest, TheFactsAreJsonWithEveryKey) {
    SheetDrawing s;
    s.dpi = 150;
    s.background = 40;
    Write("page.png", s);
    const RunResult r = Run({"--scan-dpi", "150", "--analyze", "-o", "out.png", "page.png", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<nlohmann::json> facts = Facts(r);
    ASSERT_EQ(facts.size(), 1u) << r.out;
    const nlohmann::json& f = facts[0];
    for (const char* key : {"page", "skew_degrees", "skew_confidence", "sheet", "content", "blank", "blank_score",
                            "colour", "orientation", "orientation_confidence"}) {
        EXPECT_TRUE(f.contains(key)) << key;
    }
    EXPECT_EQ(f["page"], "out.png");
    EXPECT_EQ(f["colour"], "bw");
    EXPECT_EQ(f["blank"], false);
    EXPECT_EQ(f["orientation"], 0);
    // The sheet, half an inch from each edge, right and bottom exclusive.
    const cv::Mat in = cv::imread((dir / "page.png").string(), cv::IMREAD_GRAYSCALE);
    // Indexing a JSON value that is not an array throws, so this has to stop the test before the
    // corners are read.
    ASSERT_TRUE(f["sheet"].is_array());
    const std::vector<int> want = {s.dpi / 2, s.dpi / 2, in.cols - s.dpi / 2, in.rows - s.dpi / 2};
    // At 150 dpi the margin is 75 pixels: left and top are 75, right and bottom the input's width
    // and height less 75, each within 3 pixels.
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(f["sheet"][k].get<int>(), want[k], 3) << k;
    EXPECT_TRUE(f["content"].is_array());
    EXPECT_TRUE(fs::exists(dir / "out.png"));
}

TEST_F(FinishTest, ModeAutoMakesALetterLineartAndKeepsColourWhereThereIsSome) {
    SheetDrawing s;
    s.dpi = 150;
    s.lines = 20;
    // Written with three equal channels, so the choice of lineart has to come from the pixels and
    // not from the file's colour type.
    Write("letter.png", s, true);
    scanband_page_test::Made stamped = MakePage(s);
    cv::Mat colour;
    cv::cvtColor(stamped.image, colour, cv::COLOR_GRAY2BGR);
    // A blue stamp of 5 by 5 mm.
    const int side = static_cast<int>(std::lround(5 / 25.4 * s.dpi));
    // OpenCV's order is blue, green, red. The side is 5 / 25.4 * 150 = 29.5, rounded to 30 pixels,
    // and the stamp's top lies two inches above the bottom edge.
    cv::rectangle(colour, cv::Rect(colour.cols / 2, colour.rows - s.dpi * 2, side, side), cv::Scalar(200, 60, 30),
                  cv::FILLED);
    ASSERT_TRUE(cv::imwrite((dir / "stamped.png").string(), colour));
    const std::vector<std::pair<std::string, int>> cases = {{"letter.png", 1}, {"stamped.png", 24}};
    for (const auto& [input, bits] : cases) {
        SCOPED_TRACE(input);
        const RunResult r = Run({"--scan-dpi", "150", "--mode", "auto", "-o", "auto.png", input});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(PngBitsPerPixel(dir / "auto.png"), bits);
    }
}

TEST_F(FinishTest, WhatCannotBeHonouredIsRefusedWithWhy) {
    SheetDrawing few;
    few.dpi = 150;
    few.lines = 3;
    Write("gray.png", few);
    // These are refused from the command line alone, with exit code 2. Only the last one names an
    // input, since its message is about having one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--rotate", "45"}, "--rotate: '45' is not a turn (auto, 0, 90, 180 or 270)"},
        {{"--rotate", "0"}, "--rotate 0 turns nothing (it keeps --clean from turning pages): leave it out"},
        {{"--despeckle=0"}, "--despeckle: 0 is out of range (1 to 50)"},
        {{"--dropout", "purple"}, "--dropout: 'purple' is not a colour to drop (red, green or blue)"},
        {{"--dropout", "red", "--colour"}, "--dropout makes a gray page from a colour scan, not a Color page"},
        {{"--mode", "auto", "--gray"}, "--mode auto chooses each page's kind, and --gray asks for one"},
        {{"--clean", "--deskew"}, "--deskew has no effect with --clean, which does it already"},
        {{"--clean", "--despeckle"}, "--despeckle has no effect with --clean, which despeckles already"},
        {{"--analyze", "--crop"}, "--crop has no effect with --analyze alone, which writes no page"},
        {{"--analyze", "-o", "-"}, "--analyze prints the facts on standard output, so no page can go there too"},
        {{"--chart-skew", "9"}, "--chart-skew: '9' is not an angle from -7 to 7 degrees"},
        {{"--chart-skew", "2", "gray.png"}, "--chart-skew turns the test chart, and has no effect on inputs"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // Known only once the page is read: a gray scan has no colour to drop.
    const RunResult r = Run({"--dropout", "red", "-o", "x.png", "gray.png"});
    // Exit code 1 and not 2: the command line is in order, and it is the page that fails.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("gray.png: --dropout needs a colour scan, and this one is gray"), std::string::npos) << r.err;
}

TEST_F(FinishTest, CleanStraightensTheAskewDustyChartAndCutsItToTheSheet) {
    // With no input named, the tool draws its own test chart, here turned by 3 degrees.
    const RunResult r = Run({"--chart-skew", "3", "--clean", "-o", "clean.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const cv::Mat out = cv::imread((dir / "clean.png").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(out.empty());
    // The chart's page at 150 dpi is 1240 x 1754.
    EXPECT_NEAR(out.cols, 1240, 4);
    // Four pixels at 150 dpi are about 0.7 mm, the room left for finding the sheet's edges on a
    // turned page.
    EXPECT_NEAR(out.rows, 1754, 4);
    cv::Mat gray;
    cv::cvtColor(out, gray, cv::COLOR_BGR2GRAY);
    EXPECT_NEAR(Analyze(gray, 150).lSkewHundredths / 100.0, 0, 0.1);
}

}  // namespace
