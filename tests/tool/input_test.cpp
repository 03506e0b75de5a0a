// What the scanband command reads: hostile headers refused before anything
// is allocated for them, and pages through pipes, from files and from a
// scanner frontend.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>
#include <zlib.h>

#include "tool_support.h"

#include <jpeglib.h>

using namespace tooltest;

namespace {

const std::vector<std::string> kSameResolution = {"--scan-dpi", "300", "--dpi", "300"};

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A PNG of an IHDR declaring width x height (8-bit, of `colourType`), an
// IDAT of `rows` zero rows and an IEND: the header may say anything.
std::vector<uint8_t> DeclaringPng(uint32_t width, uint32_t height, uint8_t colourType, uint32_t rows) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        Put32(png, static_cast<uint32_t>(data.size()));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        Put32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    std::vector<uint8_t> ihdr;
    Put32(ihdr, width);
    Put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, colourType, 0, 0, 0});
    chunk("IHDR", ihdr);
    const int channels = colourType == 6 ? 4 : colourType == 2 ? 3 : 1;
    const std::vector<uint8_t> raw(static_cast<size_t>(rows) * (1 + width * channels), 0);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> idat(size);
    compress(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    idat.resize(size);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return png;
}

// A little-endian TIFF of one strip, declaring width x height 8-bit gray,
// whose strip is `stripBytes` long at `stripOffset`.
std::vector<uint8_t> DeclaringTiff(uint32_t width, uint32_t height, uint16_t compression, uint32_t stripOffset,
                                   uint32_t stripBytes, size_t fileBytes) {
    std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint16_t v) { t.insert(t.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
        for (int s = 0; s < 32; s += 8) t.push_back(static_cast<uint8_t>(v >> s));
    };
    const struct {
        uint16_t tag, type;
        uint32_t value;
    } entries[] = {{256, 4, width},  {257, 4, height},     {258, 3, 8},          {259, 3, compression},
                   {262, 3, 1},      {273, 4, stripOffset}, {277, 3, 1},          {278, 4, height},
                   {279, 4, stripBytes}};
    put16(static_cast<uint16_t>(std::size(entries)));
    for (const auto& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(1);
        if (e.type == 3) {
            put16(static_cast<uint16_t>(e.value));
            put16(0);
        } else {
            put32(e.value);
        }
    }
    put32(0);
    t.resize(std::max(t.size(), fileBytes), 0);
    return t;
}

// A real 16 x 16 gray JPEG whose frame header is made to declare another size.
std::vector<uint8_t> DeclaringJpeg(uint16_t width, uint16_t height) {
    jpeg_compress_struct codec;
    jpeg_error_mgr errors;
    codec.err = jpeg_std_error(&errors);
    jpeg_create_compress(&codec);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&codec, &buffer, &size);
    codec.image_width = 16;
    codec.image_height = 16;
    codec.input_components = 1;
    codec.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&codec);
    jpeg_start_compress(&codec, TRUE);
    std::vector<uint8_t> row(16, 128);
    for (int y = 0; y < 16; ++y) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&codec, &r, 1);
    }
    jpeg_finish_compress(&codec);
    jpeg_destroy_compress(&codec);
    std::vector<uint8_t> j(buffer, buffer + size);
    std::free(buffer);
    for (size_t i = 0; i + 9 < j.size(); ++i) {
        if (j[i] == 0xFF && j[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            j[i + 5] = static_cast<uint8_t>(height >> 8);
            j[i + 6] = static_cast<uint8_t>(height);
            j[i + 7] = static_cast<uint8_t>(width >> 8);
            j[i + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return j;
}

// The two headers of a 24-bit BMP declaring a size, and no pixels.
std::vector<uint8_t> DeclaringBmp(int32_t width, int32_t height) {
    std::vector<uint8_t> b(54, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    b[26] = 1;
    b[28] = 24;
    return b;
}

struct Hostile {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileHeader : public ToolTest, public ::testing::WithParamInterface<Hostile> {};

// Refused with a clear message, well within 256 MB of address space (the
// tool itself, libraries and all, takes some 60 MB), and nothing written.
TEST_P(HostileHeader, IsRefusedBeforeAllocating) {
    const Hostile& h = GetParam();
    WriteBytes(dir / "input", h.bytes());
    RunHow how;
    how.memoryLimit = 256u << 20;
    const RunResult r = Run(Join({"input", "-o", "page.bmp"}, h.args), how);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(h.message), std::string::npos) << r.err;
    EXPECT_EQ(Files(), std::set<std::string>{"input"});
}

const Hostile kHostile[] = {
    // 74 bytes declaring 65535 x 65535 RGBA: 17 GB.
    {"PngOfSeventeenGigabytes", [] { return DeclaringPng(65535, 65535, 6, 0); }, {},
     "the image is 65535 x 65535 pixels, more than --max-pixels 1200000000"},
    // Within the pixel limit, but a few hundred bytes cannot hold 2.7 GB.
    {"PngDeclaringMoreThanItsData", [] { return DeclaringPng(30000, 30000, 2, 2); }, {},
     "truncated PNG file: it declares 30000 x 30000 pixels (2700030000 bytes), more than"},
    {"PngBeyondTheGivenLimit", [] { return DeclaringPng(2000, 1000, 0, 1000); }, {"--max-pixels", "1999999"},
     "the image is 2000 x 1000 pixels, more than --max-pixels 1999999"},
    {"PnmOfThreeGigapixels",
     [] {
         const std::string h = "P5\n60000 60000\n255\n";
         return std::vector<uint8_t>(h.begin(), h.end());
     },
     {}, "the image is 60000 x 60000 pixels, more than --max-pixels"},
    {"PnmDeclaringMoreThanItsData",
     [] {
         const std::string h = "P6\n30000 30000\n255\nabc";
         return std::vector<uint8_t>(h.begin(), h.end());
     },
     {}, "truncated PNM file: 3 bytes of pixel data, 30000 x 30000 needs 2700000000"},
    // (libtiff takes a single uncompressed strip too short as a bogus count,
    // and puts the image's size in its place, which lies beyond the file.)
    {"TiffDeclaringMoreThanItsStrip", [] { return DeclaringTiff(30000, 30000, 1, 200, 100, 300); }, {},
     "truncated TIFF file: "},
    {"TiffDeflateDeclaringMoreThanItsStrip", [] { return DeclaringTiff(30000, 30000, 8, 200, 100, 300); }, {},
     "truncated TIFF file: 100 bytes of pixel data cannot hold"},
    // Codes without a known ratio, or with a bilevel code on 8-bit samples,
    // are still bounded.
    {"TiffJpegDeclaringMoreThanItsStrip", [] { return DeclaringTiff(30000, 30000, 7, 200, 100, 300); }, {},
     "truncated TIFF file: 100 bytes of pixel data cannot hold"},
    {"TiffGroup4OfGrayDeclaringMoreThanItsStrip", [] { return DeclaringTiff(30000, 30000, 4, 200, 100, 300); }, {},
     "truncated TIFF file: 100 bytes of pixel data cannot hold"},
    {"TiffStripBeyondTheFile", [] { return DeclaringTiff(100, 100, 1, 200, 10000, 300); }, {},
     "truncated TIFF file: strip or tile 0 lies beyond its 300 bytes"},
    {"TiffOfFourGigapixels", [] { return DeclaringTiff(65535, 65535, 1, 200, 100, 300); }, {},
     "the image is 65535 x 65535 pixels, more than --max-pixels"},
    {"JpegOfThreeGigapixels", [] { return DeclaringJpeg(60000, 60000); }, {},
     "the image is 60000 x 60000 pixels, more than --max-pixels"},
    {"JpegDeclaringMoreThanItsData", [] { return DeclaringJpeg(30000, 30000); }, {}, "truncated JPEG file: "},
    {"BmpDeclaringMoreThanItsData", [] { return DeclaringBmp(30000, -30000); }, {},
     "truncated BMP file: 54 bytes cannot hold 30000 x 30000 pixels of 24 bits"},
};

INSTANTIATE_TEST_SUITE_P(Tool, HostileHeader, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

class Pipes : public ToolTest {};

// "-" reads standard input, a real pipe, whatever its format; the page goes
// to standard output when no -o is given.
TEST_F(Pipes, ReadEveryFormatFromStandardInput) {
    const Scan gray = Noise(31, 12, Scan::Gray, 50);
    WritePnm(dir / "scan.pgm", gray);
    WritePng(dir / "scan.png", gray);
    WriteTiff(dir / "scan.tif", {gray});
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const char* input : {"scan.pgm", "scan.png", "scan.tif"}) {
        SCOPED_TRACE(input);
        const std::vector<uint8_t> bytes = ReadBytes(dir / input);
        std::thread writer([&] { WriteBytes(dir / "pipe", bytes); });
        RunHow how;
        how.stdinPath = (dir / "pipe").string();
        how.stdoutPath = (dir / "page.bmp").string();
        const RunResult r = Run(Join({"--gray", "-"}, kSameResolution), how);
        writer.join();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("wrote standard output: 31 x 12, 8-bit gray"), std::string::npos) << r.err;
        EXPECT_EQ(Difference(Decode(dir / "page.bmp"), Expected(gray)), "");
    }
    // With -o, or into a folder, the page is a file.
    RunHow how;
    how.stdinPath = (dir / "scan.pgm").string();
    RunResult r = Run(Join({"--gray", "-", "-o", "named.png"}, kSameResolution), how);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Difference(Decode(dir / "named.png"), Expected(gray)), "");
    r = Run(Join({"--gray", "-", "-o", "pages/"}, kSameResolution), how);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Difference(Decode(dir / "pages" / "stdin.bmp"), Expected(gray)), "");
}

// A PNM carries no resolution: from a pipe it is scanned at --scan-dpi, or
// at 300 dpi; a TIFF's resolution tags count as a PNG's pHYs does.
TEST_F(Pipes, APnmFromAPipeTakesTheScanResolutionGiven) {
    const Scan gray = Noise(40, 20, Scan::Gray, 51);
    WritePnm(dir / "scan.pgm", gray);
    RunHow how;
    how.stdinPath = (dir / "scan.pgm").string();
    how.stdoutPath = (dir / "page.bmp").string();
    RunResult r = Run({"--gray", "--scan-dpi", "150", "--resolution", "150", "-"}, how);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Decode(dir / "page.bmp").cols, 40);
    r = Run({"--gray", "--resolution", "150", "-"}, how);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Decode(dir / "page.bmp").cols, 20);
}

// Several pages from standard input cannot share standard output, and an
// image never goes to a terminal.
TEST_F(Pipes, RefusesWhatStandardOutputCannotTake) {
    WriteTiff(dir / "two.tif", {Noise(8, 8, Scan::Gray, 1), Noise(8, 8, Scan::Gray, 2)});
    RunHow how;
    how.stdinPath = (dir / "two.tif").string();
    RunResult r = Run({"-"}, how);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("several pages cannot go to standard output"), std::string::npos) << r.err;

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    WritePnm(dir / "one.pgm", Noise(8, 8, Scan::Gray, 3));
    how.stdinPath = (dir / "one.pgm").string();
    how.stdoutPath = ptsname(master);
    r = Run({"-"}, how);
    close(master);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("standard output is a terminal"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), (std::set<std::string>{"two.tif", "one.pgm"}));
}

// The README's recipe with a real scanner frontend: SANE's test device
// through scanimage, piped in as PNM and as TIFF, gives the page that the
// same scan gives from a file.
TEST_F(Pipes, PagesFromAScannerFrontend) {
    if (!HaveProgram("scanimage")) FAIL() << "scanimage (Debian's sane-utils) is not installed: scripts/setup.sh installs it";
    const std::string scan = "SANE_CONFIG_DIR=" + TestDeviceConfiguration(dir).string() +
                             " scanimage -d test --resolution 300 --mode Color --test-picture 'Color pattern'";
    int status = 0;
    Shell("cd " + dir.string() + " && " + scan + " --format=pnm > scan.pnm 2>/dev/null", &status);
    if (status != 0 || fs::file_size(dir / "scan.pnm") == 0) FAIL() << "SANE's test device did not scan";
    RunResult r = Run({"--scan-dpi", "300", "scan.pnm", "-o", "from-file.tif"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string tool = SCANBAND_TOOL_PATH;
    for (const char* format : {"pnm", "tiff"}) {
        SCOPED_TRACE(format);
        Shell("cd " + dir.string() + " && " + scan + " --format=" + format + " 2>/dev/null | " + tool +
                  " --scan-dpi 300 - -o piped.tif",
              &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(Shell("tiffcmp " + (dir / "from-file.tif").string() + " " + (dir / "piped.tif").string(), &status), "");
        EXPECT_EQ(status, 0);
    }
    // scanimage's TIFF states its resolution, which is then the scan's.
    Shell("cd " + dir.string() + " && " + scan + " --format=tiff > scan.tif 2>/dev/null", &status);
    r = Run({"scan.tif", "--resolution", "300"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("300 dpi (scan "), std::string::npos) << r.out;
    EXPECT_EQ(Decode(dir / "scan.bmp").cols, Decode(dir / "scan.pnm").cols);
}

}  // namespace
