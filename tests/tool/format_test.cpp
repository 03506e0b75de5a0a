// The formats of the scanband command: TIFF of every layout in, every
// output format out, decoded by OpenCV, libpng and libtiff's own tools.
#include "tool_support.h"

using namespace tooltest;

namespace {

const std::vector<std::string> kSameResolution = {"--scan-dpi", "300", "--dpi", "300"};

std::string DepthOf(const Scan& s) { return s.kind == Scan::Rgb ? "24" : s.kind == Scan::Gray ? "8" : "1"; }

// Eight colours, for the palette case.
Scan FewColours(int width, int height) {
    Scan s = Noise(width, height, Scan::Rgb, 60);
    for (auto& v : s.samples) v = v >= 128 ? 255 : 0;
    return s;
}

// Every layout of TIFF a scanner or another program writes gives the page
// of its own pixels.
TEST_F(ToolTest, ReadsTiffOfEveryLayout) {
    const Scan rgb = Noise(37, 21, Scan::Rgb, 61);
    const Scan gray = Noise(37, 21, Scan::Gray, 62);
    const Scan bilevel = Noise(37, 21, Scan::Bilevel, 63);
    const Scan few = FewColours(37, 21);
    struct Case {
        const char* name;
        const Scan* scan;
        TiffLayout layout;
    };
    auto layout = [](auto change) {
        TiffLayout l;
        change(l);
        return l;
    };
    const std::vector<Case> cases = {
        {"bilevel G4 min-is-white", &bilevel, layout([](TiffLayout& l) { l.compression = COMPRESSION_CCITTFAX4; l.photometric = PHOTOMETRIC_MINISWHITE; l.rowsPerStrip = 21; })},
        {"bilevel uncompressed min-is-black", &bilevel, layout([](TiffLayout&) {})},
        {"bilevel tiled", &bilevel, layout([](TiffLayout& l) { l.tiled = true; l.compression = COMPRESSION_PACKBITS; })},
        {"gray LZW", &gray, layout([](TiffLayout& l) { l.compression = COMPRESSION_LZW; })},
        {"gray min-is-white", &gray, layout([](TiffLayout& l) { l.photometric = PHOTOMETRIC_MINISWHITE; })},
        {"gray tiled Deflate", &gray, layout([](TiffLayout& l) { l.tiled = true; l.compression = COMPRESSION_ADOBE_DEFLATE; })},
        {"gray 16-bit", &gray, layout([](TiffLayout& l) { l.sixteenBits = true; })},
        {"gray bottom-up", &gray, layout([](TiffLayout& l) { l.orientation = ORIENTATION_BOTLEFT; })},
        {"colour Deflate", &rgb, layout([](TiffLayout& l) { l.compression = COMPRESSION_ADOBE_DEFLATE; })},
        {"colour tiled", &rgb, layout([](TiffLayout& l) { l.tiled = true; })},
        {"colour planes", &rgb, layout([](TiffLayout& l) { l.planes = true; })},
        {"colour 16-bit LZW", &rgb, layout([](TiffLayout& l) { l.sixteenBits = true; l.compression = COMPRESSION_LZW; })},
        {"colour with alpha", &rgb, layout([](TiffLayout& l) { l.alpha = true; })},
        {"palette", &few, layout([](TiffLayout& l) { l.palette = true; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTiff(dir / "scan.tif", {*c.scan}, c.layout);
        const RunResult r = Run(Join({"scan.tif", "--depth", DepthOf(*c.scan), "--band", "5"}, kSameResolution));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(*c.scan)), "");
    }
}

// The resolution tags are the scan resolution, in inches or centimetres.
TEST_F(ToolTest, TiffResolutionIsTheScanResolution) {
    const Scan gray = Quadrants(40, 20, Scan::Gray);
    TiffLayout inch;
    inch.dpi = 150;
    TiffLayout cm;
    cm.dpi = 150 / 2.54f;
    cm.unit = RESUNIT_CENTIMETER;
    for (const TiffLayout& l : {inch, cm}) {
        WriteTiff(dir / "scan.tif", {gray}, l);
        RunResult r = Run({"scan.tif", "--gray", "--resolution", "150"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(gray)), "");
        r = Run({"scan.tif", "--gray", "--resolution", "75"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Decode(dir / "scan.bmp").cols, 20);
    }
}

// Each page of a multi-page TIFF is a page of the batch: named after the
// input and its page number, or by --batch across all inputs.
TEST_F(ToolTest, AMultiPageTiffIsABatchOfPages) {
    const std::vector<Scan> pages = {Noise(9, 7, Scan::Gray, 64), Noise(11, 5, Scan::Gray, 65),
                                     Noise(6, 6, Scan::Gray, 66)};
    WriteTiff(dir / "doc.tif", pages);
    WritePnm(dir / "extra.pgm", pages[0]);
    RunResult r = Run(Join({"doc.tif", "--gray"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Difference(Decode(dir / ("doc-" + std::to_string(i + 1) + ".bmp")), Expected(pages[i])), "");
    }
    EXPECT_NE(r.out.find("wrote doc-2.bmp: 11 x 5"), std::string::npos) << r.out;
    fs::create_directory(dir / "out");
    r = Run(Join({"doc.tif", "extra.pgm", "--gray", "--batch", "out/p%02d.png"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Difference(Decode(dir / "out" / ("p0" + std::to_string(i + 1) + ".png")), Expected(pages[i % 3])), "");
    }
}

std::string TiffInfo(const fs::path& p) { return Shell("tiffinfo " + p.string() + " 2>&1"); }

// Every output format, chosen by --format or by the output's name, decodes
// to the page; PNG and TIFF state the page's resolution, bilevel TIFF is
// CCITT Group 4, gray and colour TIFF Deflate or LZW.
TEST_F(ToolTest, WritesEveryOutputFormat) {
    const Scan rgb = Noise(37, 21, Scan::Rgb, 70);
    const Scan gray = Noise(37, 21, Scan::Gray, 71);
    const Scan bilevel = Noise(37, 21, Scan::Bilevel, 72);
    for (const Scan* s : {&rgb, &gray, &bilevel}) {
        SCOPED_TRACE(DepthOf(*s));
        WritePng(dir / "scan.png", *s);
        const std::vector<std::string> page = Join({"scan.png", "--depth", DepthOf(*s), "--band", "4"}, kSameResolution);
        for (const char* name : {"page.bmp", "page.png", "page.tif", "page.pnm", "page.TIFF"}) {
            SCOPED_TRACE(name);
            RunResult r = Run(Join(page, {"-o", name}));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(Difference(Decode(dir / name), Expected(*s)), "");
        }
        // --format names the format of a name that does not; by default
        // the extension follows it.
        for (const char* format : {"png", "tiff", "pnm"}) {
            SCOPED_TRACE(format);
            const RunResult r = Run(Join(page, {"--format", format, "-o", "named.page"}));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const std::vector<uint8_t> b = ReadBytes(dir / "named.page");
            ASSERT_GE(b.size(), 2u);
            EXPECT_NE(b[0], 'B') << "still a BMP";
            EXPECT_EQ(Difference(Decode(dir / "named.page"), Expected(*s)), "");
        }
        RunResult r = Run(Join(page, {"--format", "pnm"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const char* pnm = s->kind == Scan::Rgb ? "scan.ppm" : s->kind == Scan::Gray ? "scan.pgm" : "scan.pbm";
        EXPECT_EQ(Difference(Decode(dir / pnm), Expected(*s)), "");

        const std::string info = TiffInfo(dir / "page.tif");
        EXPECT_NE(info.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info;
        EXPECT_NE(info.find(s->kind == Scan::Bilevel ? "CCITT Group 4" : "AdobeDeflate"), std::string::npos) << info;
        // The same pixels through LZW and uncompressed, by libtiff's own
        // tools: each file decompressed by tiffcp, then compared by tiffcmp.
        const std::string plain = (dir / "plain.tif").string(), otherPlain = (dir / "other-plain.tif").string();
        Shell("tiffcp -c none " + (dir / "page.tif").string() + " " + plain);
        for (const char* compression : {"lzw", "none"}) {
            SCOPED_TRACE(compression);
            r = Run(Join(page, {"--tiff-compression", compression, "-o", "other.tif"}));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            if (s->kind != Scan::Bilevel) {
                EXPECT_NE(TiffInfo(dir / "other.tif").find(std::string(compression) == "lzw" ? "LZW" : "None"),
                          std::string::npos);
            }
            Shell("tiffcp -c none " + (dir / "other.tif").string() + " " + otherPlain);
            int status = 0;
            EXPECT_EQ(Shell("tiffcmp " + plain + " " + otherPlain, &status), "");
            EXPECT_EQ(status, 0);
            fs::remove(otherPlain);
        }
        fs::remove(plain);
    }
    // The PNG's pHYs holds the page's resolution.
    Run({"--resolution", "200", "-o", "chart.png"});
    std::FILE* f = std::fopen((dir / "chart.png").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    EXPECT_TRUE(png_get_pHYs(png, info, &x, &y, &unit));
    EXPECT_EQ(unit, PNG_RESOLUTION_METER);
    EXPECT_EQ(x, 7874u);  // 200 dpi
    EXPECT_EQ(y, 7874u);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
}

// All pages into one TIFF when asked; a document short of a page is not
// written.
TEST_F(ToolTest, WritesOneMultiPageTiffWhenAsked) {
    const std::vector<Scan> pages = {Noise(9, 7, Scan::Gray, 73), Noise(11, 5, Scan::Gray, 74)};
    WritePng(dir / "a.png", pages[0]);
    WritePnm(dir / "b.pgm", pages[1]);
    RunResult r = Run(Join({"a.png", "b.pgm", "--gray", "--multi-page", "-o", "doc.tif"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<cv::Mat> decoded;
    ASSERT_TRUE(cv::imreadmulti((dir / "doc.tif").string(), decoded, cv::IMREAD_UNCHANGED));
    ASSERT_EQ(decoded.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Difference(decoded[i], Expected(pages[i])), "");
    const std::string info = TiffInfo(dir / "doc.tif");
    EXPECT_NE(info.find("Page Number: 0-2"), std::string::npos) << info;
    EXPECT_NE(info.find("Page Number: 1-2"), std::string::npos) << info;

    fs::remove(dir / "doc.tif");
    WriteBytes(dir / "bad.png", {0x89, 'P', 'N', 'G'});
    r = Run(Join({"a.png", "bad.png", "--gray", "--multi-page", "-o", "doc.tif"}, kSameResolution));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("doc.tif not written: 1 of 2 pages failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "doc.tif"));
    r = Run({"a.png", "--multi-page", "-o", "doc.png"});
    EXPECT_EQ(r.exitCode, 2);
}

}  // namespace
