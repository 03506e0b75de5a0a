// The formats of the scanband command: TIFF of every layout in, every
// output format out, decoded by OpenCV, libpng and libtiff's own tools.
#include "tool_support.h"

#include <jpeglib.h>

using namespace tooltest;

namespace {

// With the scan and the page at one resolution there is nothing to scale, so a test can compare
// the page with the scan pixel by pixel. Tests of resolution itself leave this out.
const std::vector<std::string> kSameResolution = {"--scan-dpi", "300", "--dpi", "300"};

// The value for --depth that keeps a scan's own kind, so no conversion comes between input and
// page. It also labels the traces.
std::string DepthOf(const Scan& s) { return s.kind == Scan::Rgb ? "24" : s.kind == Scan::Gray ? "8" : "1"; }

// Eight colours, for the palette case.
Scan FewColours(int width, int height) {
    Scan s = Noise(width, height, Scan::Rgb, 60);
    // Each of the three channels becomes 0 or 255, which leaves 2 * 2 * 2 = 8 colours.
    for (auto& v : s.samples) v = v >= 128 ? 255 : 0;
    return s;
}

// Every layout of TIFF a scanner or another program writes gives the page
// of its own pixels.
TEST_F(ToolTest, ReadsTiffOfEveryLayout) {
    // The odd size reaches the edge cases: 37 one-bit pixels fill four bytes and 5 bits of a
    // fifth, and neither side is a multiple of 16, as TIFF tile sides must be, so the last tiles
    // are only partly page.
    const Scan rgb = Noise(37, 21, Scan::Rgb, 61);
    const Scan gray = Noise(37, 21, Scan::Gray, 62);
    const Scan bilevel = Noise(37, 21, Scan::Bilevel, 63);
    const Scan few = FewColours(37, 21);
    struct Case {
        const char* name;
        const Scan* scan;
        TiffLayout layout;
    };
    // Starts each case from a fresh default layout, so a case states just what it changes and
    // nothing carries over from the one before.
    auto layout = [](auto change) {
        TiffLayout l;
        change(l);
        return l;
    };
    // The cases point at the scans above, which must outlive them.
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
        // 21 lines are no multiple of 5, so the bands cannot come out even.
        const RunResult r = Run(Join({"scan.tif", "--depth", DepthOf(*c.scan), "--band", "5"}, kSameResolution));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // scan.bmp is the name the tool derives from scan.tif, and each case writes it again. The
        // check of the exit code has to come first, or a failed run would be compared with the
        // page of the case before.
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(*c.scan)), "");
    }
}

// The resolution tags are the scan resolution, in inches or centimetres.
TEST_F(ToolTest, TiffResolutionIsTheScanResolution) {
    const Scan gray = Quadrants(40, 20, Scan::Gray);
    TiffLayout inch;
    inch.dpi = 150;
    TiffLayout cm;
    // 150 dots an inch are about 59.06 a centimetre. Taken for inches, that number would make the
    // 40 columns about 102 at 150 dpi.
    cm.dpi = 150 / 2.54f;
    cm.unit = RESUNIT_CENTIMETER;
    for (const TiffLayout& l : {inch, cm}) {
        WriteTiff(dir / "scan.tif", {gray}, l);
        // No --scan-dpi here: the tool has only the file's tags to go by. The page matches the
        // scan unscaled if they are read as 150 dpi.
        RunResult r = Run({"scan.tif", "--gray", "--resolution", "150"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "scan.bmp"), Expected(gray)), "");
        r = Run({"scan.tif", "--gray", "--resolution", "75"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Half the resolution halves the 40 columns.
        EXPECT_EQ(Decode(dir / "scan.bmp").cols, 20);
    }
}

// Each page of a multi-page TIFF is a page of the batch: named after the
// input and its page number, or by --batch across all inputs.
TEST_F(ToolTest, AMultiPageTiffIsABatchOfPages) {
    // Three different sizes, so that pages swapped or cut to another page's size cannot pass.
    const std::vector<Scan> pages = {Noise(9, 7, Scan::Gray, 64), Noise(11, 5, Scan::Gray, 65),
                                     Noise(6, 6, Scan::Gray, 66)};
    WriteTiff(dir / "doc.tif", pages);
    // The same pixels as the document's first page, which the comparison after --batch relies on.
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
        // Numbers run on across the inputs: p01 to p03 are the document's pages and p04 is
        // extra.pgm. For that one i is 3, and 3 % 3 gives pages[0], the scan it was written from.
        EXPECT_EQ(Difference(Decode(dir / "out" / ("p0" + std::to_string(i + 1) + ".png")), Expected(pages[i % 3])), "");
    }
}

// Standard error is taken in as well, so that tiffinfo's complaint about a bad file shows in the
// message of a failed check.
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
        // The last name checks that the extension is recognised in capitals too.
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
            // The extension .page tells no format, so --format alone decides.
            const RunResult r = Run(Join(page, {"--format", format, "-o", "named.page"}));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const std::vector<uint8_t> b = ReadBytes(dir / "named.page");
            // The first byte is read next, which an empty file does not have.
            ASSERT_GE(b.size(), 2u);
            EXPECT_NE(b[0], 'B') << "still a BMP";
            EXPECT_EQ(Difference(Decode(dir / "named.page"), Expected(*s)), "");
        }
        RunResult r = Run(Join(page, {"--format", "pnm"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Without -o the page takes the input's name, and PNM's extension goes by kind: ppm for
        // colour, pgm for gray, pbm for 1-bit.
        const char* pnm = s->kind == Scan::Rgb ? "scan.ppm" : s->kind == Scan::Gray ? "scan.pgm" : "scan.pbm";
        EXPECT_EQ(Difference(Decode(dir / pnm), Expected(*s)), "");

        // page.tif is still there from the loop over names above, written with the tool's default
        // compression.
        const std::string info = TiffInfo(dir / "page.tif");
        EXPECT_NE(info.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info;
        EXPECT_NE(info.find(s->kind == Scan::Bilevel ? "CCITT Group 4" : "AdobeDeflate"), std::string::npos) << info;
        // The same pixels through LZW and uncompressed, by libtiff's own
        // tools: each file decompressed by tiffcp, then compared by tiffcmp.
        const std::string plain = (dir / "plain.tif").string(), otherPlain = (dir / "other-plain.tif").string();
        // The reference for both compressions below: the default file unpacked, so that tiffcmp
        // compares pixels and is not put off by differing compression tags.
        Shell("tiffcp -c none " + (dir / "page.tif").string() + " " + plain);
        for (const char* compression : {"lzw", "none"}) {
            SCOPED_TRACE(compression);
            r = Run(Join(page, {"--tiff-compression", compression, "-o", "other.tif"}));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // A 1-bit page is held to its pixels only, by the comparison below; gray and colour
            // must also name the compression asked for.
            if (s->kind != Scan::Bilevel) {
                EXPECT_NE(TiffInfo(dir / "other.tif").find(std::string(compression) == "lzw" ? "LZW" : "None"),
                          std::string::npos);
            }
            Shell("tiffcp -c none " + (dir / "other.tif").string() + " " + otherPlain);
            int status = 0;
            // tiffcmp prints nothing and exits with 0 when the files agree, so both are checked.
            EXPECT_EQ(Shell("tiffcmp " + plain + " " + otherPlain, &status), "");
            EXPECT_EQ(status, 0);
            // The exit status of tiffcp is not looked at. Removing its output means that a failed
            // unpacking next time leaves tiffcmp without a file, instead of with an old one that
            // matches.
            fs::remove(otherPlain);
        }
        // Removed for the same reason before the next kind of scan.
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
    // The result is zero when the file has no pHYs chunk, in which case x, y and unit keep their
    // zeros.
    EXPECT_TRUE(png_get_pHYs(png, info, &x, &y, &unit));
    EXPECT_EQ(unit, PNG_RESOLUTION_METER);
    // pHYs counts whole pixels a metre: 200 / 0.0254 = 7874.02, stored as 7874.
    EXPECT_EQ(x, 7874u);  // 200 dpi
    EXPECT_EQ(y, 7874u);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
}

// All pages into one TIFF when asked; a document short of a page is not
// written.
TEST_F(ToolTest, WritesOneMultiPageTiffWhenAsked) {
    // Two sizes and, below, two input formats: the pages of one document need not be alike.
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
    // TIFF numbers pages from 0 and states the total beside it, so the pages of two are 0-2 and
    // 1-2.
    EXPECT_NE(info.find("Page Number: 0-2"), std::string::npos) << info;
    EXPECT_NE(info.find("Page Number: 1-2"), std::string::npos) << info;

    // The document of the good run has to go first, or the check that the failed run leaves none
    // would find it.
    fs::remove(dir / "doc.tif");
    // The first four of the eight bytes of PNG's signature: a file that breaks off before it holds
    // a picture.
    WriteBytes(dir / "bad.png", {0x89, 'P', 'N', 'G'});
    r = Run(Join({"a.png", "bad.png", "--gray", "--multi-page", "-o", "doc.tif"}, kSameResolution));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("doc.tif not written: 1 of 2 pages failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "doc.tif"));
    r = Run({"a.png", "--multi-page", "-o", "doc.png"});
    // Refused as a usage error, even with a single page: a PNG is not a document of pages.
    EXPECT_EQ(r.exitCode, 2);
}

}  // namespace

namespace {

// 16-bit gray samples whose low byte is past their high byte by more than
// half a level: truncation (v >> 8) and rounding (v / 257) part there.
std::vector<uint16_t> DeepSamples(int width, int height) {
    std::vector<uint16_t> v(static_cast<size_t>(width) * height);
    // Setting these bits makes the low byte at least 240. For i = 1, 2477 is 0x09AD and becomes
    // 0x09FD, or 2557: truncation gives 9, while 2557 / 257 = 9.95 rounds to 10. The two differ
    // wherever the high byte is 111 or less.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>((i * 2477u) % 65536u | 0x00F0u);
    return v;
}

void WriteDeepPng(const fs::path& path, int width, int height, const std::vector<uint16_t>& v) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // PNG stores 16-bit samples high byte first, and libpng writes the row as given, so
            // the bytes are laid out by hand and do not depend on the machine's order.
            row[2 * x] = static_cast<uint8_t>(v[static_cast<size_t>(y) * width + x] >> 8);
            row[2 * x + 1] = static_cast<uint8_t>(v[static_cast<size_t>(y) * width + x]);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Writes the samples as tiles of 16 by 16 or as strips of 4 rows, two ways of storage a reader has
// to handle separately. The samples go to libtiff as native 16-bit numbers, unlike in the PNG,
// where their bytes are split by hand.
void WriteDeepTiff(const fs::path& path, int width, int height, const std::vector<uint16_t>& v, bool tiled) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
        std::vector<uint16_t> tile(16 * 16);
        // A 37 by 21 page takes 3 * 2 = 6 tiles; those of the last column hold 5 columns of page
        // and those of the last row 5 rows.
        for (int ty = 0; ty < height; ty += 16)
            for (int tx = 0; tx < width; tx += 16) {
                // Tiles are written whole, including the part beyond the page. Clearing leaves
                // zeros there instead of samples of the tile before.
                std::fill(tile.begin(), tile.end(), 0);
                // The bounds on ty + r and tx + x keep the copy inside v at the right and bottom
                // edges.
                for (int r = 0; r < 16 && ty + r < height; ++r)
                    for (int x = 0; x < 16 && tx + x < width; ++x) tile[r * 16 + x] = v[(ty + r) * width + tx + x];
                TIFFWriteTile(t, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0, 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4u);
        std::vector<uint16_t> row(static_cast<size_t>(width));
        for (int y = 0; y < height; ++y) {
            // TIFFWriteScanline takes a writable buffer and v is const, so each row goes through a
            // copy.
            std::copy(v.begin() + y * width, v.begin() + (y + 1) * width, row.begin());
            TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
        }
    }
    TIFFClose(t);
}

// The same 16-bit scan in every container gives the same page: each sample
// rounded to the nearest of 256 levels.
TEST_F(ToolTest, SixteenBitSamplesAreRoundedAlikeInEveryContainer) {
    const int w = 37, h = 21;
    const std::vector<uint16_t> v = DeepSamples(w, h);
    Scan want;
    want.width = w;
    want.height = h;
    want.kind = Scan::Gray;
    int truncatedDiffers = 0;
    for (uint16_t s : v) {
        // Rounds to nearest by adding half the divisor: 2557 * 255 + 32767 = 684802, and divided
        // by 65535 that is 10. The largest sample gives under 17 million, well within 32 bits.
        want.samples.push_back(static_cast<uint8_t>((s * 255u + 32767u) / 65535u));
        truncatedDiffers += want.samples.back() != (s >> 8);
    }
    // Guards the test itself: if truncation gave nearly the same page, a tool that truncates would
    // pass. More than a quarter of the 777 samples must tell the two apart.
    ASSERT_GT(truncatedDiffers, static_cast<int>(v.size()) / 4);
    WriteDeepPng(dir / "deep.png", w, h, v);
    // The size is spelt out and must follow w and h. A maximum of 65535 makes each sample two
    // bytes, high byte first, as the loop below writes them.
    std::string header = "P5\n37 21\n65535\n";
    std::vector<uint8_t> pnm(header.begin(), header.end());
    for (uint16_t s : v) pnm.insert(pnm.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    WriteBytes(dir / "deep.pgm", pnm);
    WriteDeepTiff(dir / "deep.tif", w, h, v, false);
    WriteDeepTiff(dir / "tiles.tif", w, h, v, true);
    for (const char* name : {"deep.png", "deep.pgm", "deep.tif", "tiles.tif"}) {
        SCOPED_TRACE(name);
        // No depth or resolution is given, so the page's kind and size follow from the file alone
        // and must be the same for all four.
        const RunResult r = Run({name, "-o", "page.png"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "page.png"), Expected(want)), "");
    }
}

}  // namespace

namespace {

// A JPEG written by libjpeg with an EXIF block in APP1 holding the
// orientation and, when dpi is given, the resolution (JFIF then says none).
void WriteExifJpeg(const fs::path& path, const Scan& s, int orientation, int dpi) {
    jpeg_compress_struct codec;
    jpeg_error_mgr errors;
    // libjpeg reports through this from the first call on, so it must be in place before
    // jpeg_create_compress.
    codec.err = jpeg_std_error(&errors);
    jpeg_create_compress(&codec);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_stdio_dest(&codec, f);
    codec.image_width = static_cast<JDIMENSION>(s.width);
    codec.image_height = static_cast<JDIMENSION>(s.height);
    codec.input_components = s.Channels();
    codec.in_color_space = s.kind == Scan::Rgb ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults are chosen by in_color_space, so it has to be set before, and settings such as
    // the quality and density after, or they would be overwritten.
    jpeg_set_defaults(&codec);
    jpeg_set_quality(&codec, 95, TRUE);
    // Unit 0 means that JFIF's density is a mere aspect ratio, which leaves EXIF as the one place
    // that states a resolution.
    codec.density_unit = 0;
    // Opens the file's header. Extra markers are allowed only between this call and the first
    // scanline.
    jpeg_start_compress(&codec, TRUE);
    // Big-endian TIFF: IFD0 at 8 with three entries, the resolution's
    // rational after it.
    std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
    // High byte first, to match the MM at the start of the TIFF header.
    auto put16 = [&](uint32_t v) { exif.insert(exif.end(), {uint8_t(v >> 8), uint8_t(v)}); };
    auto put32 = [&](uint32_t v) { put16(v >> 16), put16(v & 0xFFFF); };
    // An entry is 12 bytes: tag, type, count and a 4-byte value field. Orientation is a 16-bit
    // number, which sits in the first half of the field, and the zero fills the rest.
    put16(0x0112), put16(3), put32(1), put16(static_cast<uint32_t>(orientation)), put16(0);
    // A rational does not fit in the field, so the entry holds its offset: 8 bytes of header, 2
    // for the count, 3 * 12 of entries and 4 for the next directory, 50 in all. Offsets count from
    // MM, not from the Exif letters. Another entry would move it.
    put16(0x011A), put16(5), put32(1), put32(8 + 2 + 3 * 12 + 4);
    // Unit 2 is the inch, so the resolution is in dots an inch.
    put16(0x0128), put16(3), put32(1), put16(2), put16(0);
    // No further directory follows. After these four bytes comes offset 50, where the rational dpi
    // / 1 must stand.
    put32(0);
    put32(static_cast<uint32_t>(dpi)), put32(1);
    jpeg_write_marker(&codec, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    for (int y = 0; y < s.height; ++y) {
        // libjpeg's row type is not const, though compressing only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(&s.samples[static_cast<size_t>(y) * s.width * s.Channels()]);
        jpeg_write_scanlines(&codec, &row, 1);
    }
    jpeg_finish_compress(&codec);
    jpeg_destroy_compress(&codec);
    std::fclose(f);
}

// JPEG in: the page holds the pixels libjpeg decodes (OpenCV's reader,
// which turns the picture upright by EXIF's orientation as the tool does),
// at the resolution EXIF or JFIF states; JPEG out: JFIF holds the page's
// resolution, --jpeg-quality sets the size, and the page reads back close
// to what was written.
TEST_F(ToolTest, ReadsAndWritesJpeg) {
    const Scan rgb = Noise(37, 21, Scan::Rgb, 73), gray = Noise(37, 21, Scan::Gray, 74);
    for (const Scan* s : {&rgb, &gray}) {
        // Upright, upside down, the two quarter turns, and 5, which mirrors as well as turns.
        for (int orientation : {1, 3, 6, 8, 5}) {
            SCOPED_TRACE(DepthOf(*s) + " orientation " + std::to_string(orientation));
            WriteExifJpeg(dir / "photo.jpg", *s, orientation, 200);
            const RunResult r = Run({"photo.jpg", "-o", "page.png"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // Orientations 5 to 8 swap the sides, so the page is 21 x 37 instead of 37 x 21.
            const bool turned = orientation >= 5;
            const std::string size = std::to_string(turned ? 21 : 37) + " x " + std::to_string(turned ? 37 : 21);
            EXPECT_NE(r.out.find("wrote page.png: " + size + ", " + (s == &rgb ? "24-bit colour" : "8-bit gray") +
                                 ", 200 dpi"),
                      std::string::npos)
                << r.out;
            // With these flags imread applies the EXIF orientation itself, so the picture to
            // compare with is already upright. The drawn scan would not do, as JPEG has changed
            // its pixels.
            const cv::Mat want =
                cv::imread((dir / "photo.jpg").string(), s == &rgb ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
            EXPECT_EQ(Difference(Decode(dir / "page.png"), want), "");
        }
    }
    // Out, at the page's resolution, and back in: blocks of one colour
    // each, on the codec's 16-pixel blocks, come back within a few levels.
    const Scan blocks = Quadrants(64, 64, Scan::Rgb);
    WritePng(dir / "scan.png", blocks, 300);
    RunResult r = Run({"scan.png", "-o", "page.jpg"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> jpeg = ReadBytes(dir / "page.jpg");
    ASSERT_GT(jpeg.size(), 20u);
    // The start marker, APP0's marker and its length take 2 bytes each, so the name begins at 6.
    // The explicit length of 5 keeps the closing zero byte in the string.
    EXPECT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 11), std::string("JFIF\0", 5));
    EXPECT_EQ(jpeg[13], 1);  // dots per inch
    // Two bytes, high first: 300 is 1 * 256 + 44.
    EXPECT_EQ(jpeg[14] << 8 | jpeg[15], 300);
    const cv::Mat page = Decode(dir / "page.jpg"), want = Expected(blocks);
    ASSERT_EQ(page.size(), want.size());
    // The middles of the four 32-pixel squares, well away from the edges where JPEG blurs one
    // colour into the next.
    for (cv::Point centre : {cv::Point(16, 16), cv::Point(48, 16), cv::Point(16, 48), cv::Point(48, 48)}) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(page.at<cv::Vec3b>(centre)[c], want.at<cv::Vec3b>(centre)[c], 8);
    }
    r = Run({"page.jpg", "-o", "back.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(scan 64 x 64, 24-bit colour, 300 dpi)"), std::string::npos) << r.out;
    // BMP loses nothing, so reading the JPEG through the tool must give exactly what the test's
    // own decoder gives.
    EXPECT_EQ(Difference(Decode(dir / "back.bmp"), Decode(dir / "page.jpg")), "");
    ASSERT_EQ(Run({"scan.png", "--jpeg-quality", "20", "-o", "small.jpg"}).exitCode, 0);
    // Quality 20 has to give a smaller file than the default did for the same scan.
    EXPECT_LT(fs::file_size(dir / "small.jpg"), jpeg.size());
    // A 1-bit page is written as gray, black and white.
    Scan checks = Quadrants(64, 64, Scan::Gray);
    // Gray and 1-bit scans both hold one sample a pixel, so the kind can be changed in place. The
    // samples must then be 0 or 1, which the loop sees to.
    checks.kind = Scan::Bilevel;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) checks.At(x, y) = static_cast<uint8_t>((x / 32 + y / 32) % 2);
    WritePng(dir / "bw.png", checks);
    ASSERT_EQ(Run({"bw.png", "-o", "bw.jpg"}).exitCode, 0);
    EXPECT_EQ(Decode(dir / "bw.jpg").channels(), 1);
    // A difference of up to 8 levels is let through for JPEG's losses.
    EXPECT_EQ(Difference(Decode(dir / "bw.jpg"), Expected(checks), 8), "");
}

// Every BMP page the tool writes reads back as the page: 1, 8 and 24 bits,
// bottom-up (file transfers) and top-down (callback), at its resolution.
TEST_F(ToolTest, ReadsBackEveryBmpItWrites) {
    for (Scan::Kind kind : {Scan::Rgb, Scan::Gray, Scan::Bilevel}) {
        const Scan s = Noise(37, 21, kind, 76);
        WritePng(dir / "scan.png", s, 240);
        for (const std::vector<std::string>& delivery :
             {std::vector<std::string>{}, {"--transfer", "callback"}, {"--transfer", "callback", "--top-down"}}) {
            // The first delivery has no arguments, and back() on an empty vector is undefined, so
            // that case gets its own label.
            SCOPED_TRACE(DepthOf(s) + (delivery.empty() ? " file" : " " + delivery.back()));
            RunResult r = Run(Join({"scan.png", "-o", "page.bmp"}, delivery));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // No resolution is given, so the 240 dpi expected below can come only from the BMP.
            // Its header counts whole pixels a metre, 240 / 0.0254 = 9448.8, so the reader has to
            // round back to 240.
            r = Run({"page.bmp", "-o", "back.png"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find("wrote back.png: 37 x 21, " + std::string(kind == Scan::Rgb    ? "24-bit colour"
                                                                            : kind == Scan::Gray ? "8-bit gray"
                                                                                                 : "1-bit") +
                                 ", 240 dpi"),
                      std::string::npos)
                << r.out;
            // Noise looks different upside down, so a wrong reading of the row order shows here.
            EXPECT_EQ(Difference(Decode(dir / "back.png"), Expected(s)), "");
        }
    }
    // What another program writes: a colour palette, bottom-up.
    const Scan few = FewColours(19, 7);
    cv::imwrite((dir / "opencv.bmp").string(), Expected(few));
    ASSERT_EQ(Run({"opencv.bmp", "-o", "back.png"}).exitCode, 0);
    EXPECT_EQ(Difference(Decode(dir / "back.png"), Expected(few)), "");
}

}  // namespace
