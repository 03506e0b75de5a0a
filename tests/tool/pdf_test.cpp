// PDF out, checked by real PDF tools: qpdf's structural check, poppler's
// pdfimages (how each image is encoded), pdfinfo (the page's size),
// pdftocairo (what the page shows, pixel for pixel) and OCRmyPDF.
#include "tool_support.h"

using namespace tooltest;

namespace {

class Pdf : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        for (const char* program : {"qpdf", "pdfimages", "pdfinfo", "pdftocairo"}) {
            if (!HaveProgram(program)) FAIL() << program << " (Debian's qpdf, poppler-utils) is not installed: scripts/setup.sh installs it";
        }
    }
    std::string Tool(const std::string& command) {
        int status = 0;
        std::string out = Shell("cd " + dir.string() + " && " + command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << ": " << out;
        return out;
    }
    // Page `n` (from 1) as pdftocairo renders it at `dpi`, cut to the
    // page's pixels (it may add a column or row where the size in points
    // does not come out whole).
    cv::Mat Render(const std::string& pdf, int n, int dpi, int width, int height, bool gray) {
        const std::string page = std::to_string(n);
        Tool("pdftocairo -png -singlefile -r " + std::to_string(dpi) + " -f " + page + " -l " + page +
             (gray ? " -gray " : " ") + pdf + " rendered");
        const cv::Mat m = cv::imread((dir / "rendered.png").string(), gray ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        if (m.cols < width || m.rows < height) return m;
        return m(cv::Rect(0, 0, width, height)).clone();
    }
};

// One file for the run's pages, each an image at its own resolution:
// bilevel as CCITT Group 4, gray and colour as JPEG or, --lossless, Flate,
// which renders to the very pixels of the page.
TEST_F(Pdf, HoldsEveryPageOfTheRunAtItsResolution) {
    const Scan rgb = Noise(61, 40, Scan::Rgb, 120), gray = Noise(50, 33, Scan::Gray, 121),
               bilevel = Noise(77, 45, Scan::Bilevel, 122);
    WritePng(dir / "a.png", rgb, 150);
    WritePng(dir / "b.png", gray, 200);
    WritePng(dir / "c.png", bilevel, 72);
    struct Page {
        const Scan* scan;
        int dpi;
        const char* encoding;
    };
    const Page pages[] = {{&rgb, 150, "image"}, {&gray, 200, "image"}, {&bilevel, 72, "ccitt"}};
    RunResult r = Run({"a.png", "b.png", "c.png", "--lossless", "-o", "doc.pdf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote doc.pdf: 3 pages"), std::string::npos) << r.out;
    EXPECT_NE(Tool("qpdf --check doc.pdf").find("No syntax or stream encoding errors"), std::string::npos);
    const std::string images = Tool("pdfimages -list doc.pdf");
    const std::string info = Tool("pdfinfo -f 1 -l 3 doc.pdf");
    for (int n = 1; n <= 3; ++n) {
        const Page& p = pages[n - 1];
        SCOPED_TRACE("page " + std::to_string(n));
        // "page num type width height color comp bpc enc"
        std::istringstream lines(images);
        std::string line;
        bool listed = false;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            int page = 0, num = 0, width = 0, height = 0, comp = 0, bpc = 0;
            std::string type, color, enc;
            if (words >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc && page == n) {
                listed = true;
                EXPECT_EQ(width, p.scan->width);
                EXPECT_EQ(height, p.scan->height);
                EXPECT_EQ(enc, p.encoding);
                EXPECT_EQ(bpc, p.scan->kind == Scan::Bilevel ? 1 : 8);
            }
        }
        EXPECT_TRUE(listed) << images;
        // The MediaBox is the pixels times 72 / dpi.
        const std::string label = "Page    " + std::to_string(n) + " size:";
        const size_t at = info.find(label);
        ASSERT_NE(at, std::string::npos) << info;
        double w = 0, h = 0;
        ASSERT_EQ(std::sscanf(info.c_str() + at + label.size(), " %lf x %lf pts", &w, &h), 2) << info;
        EXPECT_NEAR(w, p.scan->width * 72.0 / p.dpi, 0.005);
        EXPECT_NEAR(h, p.scan->height * 72.0 / p.dpi, 0.005);
        const cv::Mat shown =
            Render("doc.pdf", n, p.dpi, p.scan->width, p.scan->height, p.scan->kind != Scan::Rgb);
        EXPECT_EQ(Difference(shown, Expected(*p.scan)), "");
    }

    // By default gray and colour pages are JPEG, of --jpeg-quality.
    ASSERT_EQ(Run({"a.png", "b.png", "-o", "jpeg.pdf"}).exitCode, 0);
    const std::string listed = Tool("pdfimages -list jpeg.pdf");
    EXPECT_EQ(ReplaceAll(listed, " jpeg ", "").size() + 2 * std::string(" jpeg ").size(), listed.size()) << listed;
    ASSERT_EQ(Run({"a.png", "b.png", "--jpeg-quality", "30", "-o", "small.pdf"}).exitCode, 0);
    EXPECT_LT(fs::file_size(dir / "small.pdf"), fs::file_size(dir / "jpeg.pdf"));
}

// A bilevel page costs at most its Group 4 TIFF and 2 KB; a batch in worker
// processes makes the very bytes one process makes.
TEST_F(Pdf, BilevelPagesCostTheirGroup4AndWorkersMakeTheSameFile) {
    ASSERT_EQ(Run({"--bw", "-o", "chart.tif"}).exitCode, 0);
    ASSERT_EQ(Run({"--bw", "-o", "chart.pdf"}).exitCode, 0);
    EXPECT_LE(fs::file_size(dir / "chart.pdf"), fs::file_size(dir / "chart.tif") + 2048);
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "in" + std::to_string(i) + ".png";
        WritePng(dir / name, Noise(40 + i, 30, i % 3 == 0 ? Scan::Rgb : i % 3 == 1 ? Scan::Gray : Scan::Bilevel, 130 + i));
        inputs.push_back(name);
    }
    ASSERT_EQ(Run(Join(inputs, {"-j", "1", "-o", "one.pdf"})).exitCode, 0);
    const RunResult r = Run(Join(inputs, {"-j", "3", "-o", "three.pdf"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "three.pdf"), ReadBytes(dir / "one.pdf"));
    Tool("qpdf --check three.pdf");
}

// OCRmyPDF takes the file as it is, the resolution from the page itself
// (no --image-dpi), and Tesseract reads the chart's lettering from it, on a
// Group 4 page and on a JPEG one.
TEST_F(Pdf, OcrmypdfReadsItsText) {
    if (!HaveProgram("ocrmypdf") || !HaveProgram("pdftotext")) FAIL() << "ocrmypdf or pdftotext is not installed: scripts/setup.sh installs them";
    for (const char* mode : {"Lineart", "Color"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(Run({"--mode", mode, "--dpi", "300", "-o", "chart.pdf"}).exitCode, 0);
        Tool("ocrmypdf -q chart.pdf read.pdf");
        const std::string text = Tool("pdftotext read.pdf -");
        for (const char* word : {"TOP LEFT", "CHART", "BARS", "GRAY"}) {
            EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
        }
    }
}

// A document short of a page is not written; what a PDF cannot be given is
// refused.
TEST_F(Pdf, RefusesWhatItCannotHold) {
    WritePng(dir / "a.png", Noise(8, 8, Scan::Gray, 140));
    WriteBytes(dir / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1});
    RunResult r = Run({"a.png", "bad.png", "-o", "doc.pdf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("doc.pdf not written: 1 of 2 pages failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "doc.pdf"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"a.png", "a.png", "--format", "pdf"}, "give -o FILE.pdf to name it"},
        {{"a.png", "--batch", "p%d.pdf"}, "--batch names a file for each page, but a PDF holds every page"},
        {{"a.png", "-o", "pages/", "--format", "pdf"}, "give -o FILE.pdf, not a folder"},
        {{"a.png", "--lossless", "-o", "a.tif"}, "--lossless has no effect"},
        {{"a.png", "--lossless", "--jpeg-quality", "50", "-o", "a.pdf"}, "--jpeg-quality has no effect with --lossless"},
    };
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(args[1]);
        r = Run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // One input without -o: its PDF beside it.
    r = Run({"a.png", "--format", "pdf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "a.pdf"));
}

}  // namespace
