// The test chart shows what each stage of the library does: colour bars and
// patches for the colour order, gray ramps for brightness, contrast and the
// threshold, line pairs and a zone plate for the resampling, and an
// asymmetric mark with lettering for mirror and flip.
#include "chart.h"

#include <cmath>
#include <cstring>

namespace sbtool {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// A 5 by 7 font for the chart's captions, one string of 35 cells a glyph.
struct Glyph {
    char c;
    const char* cells;
};
constexpr Glyph kFont[] = {
    {'A', ".###.#...##...#######...##...##...#"}, {'B', "####.#...##...#####.#...##...#####."},
    {'C', ".###.#...##....#....#....#...#.###."}, {'D', "###..#..#.#...##...##...##..#.###.."},
    {'E', "######....#....####.#....#....#####"}, {'F', "######....#....####.#....#....#...."},
    {'G', ".###.#...##....#.####...##...#.####"}, {'H', "#...##...##...#######...##...##...#"},
    {'I', ".###...#....#....#....#....#...###."}, {'J', "..###...#....#....#....#.#..#..##.."},
    {'K', "#...##..#.#.#..##...#.#..#..#.#...#"}, {'L', "#....#....#....#....#....#....#####"},
    {'M', "#...###.###.#.##.#.##...##...##...#"}, {'N', "#...##...###..##.#.##..###...##...#"},
    {'O', ".###.#...##...##...##...##...#.###."}, {'P', "####.#...##...#####.#....#....#...."},
    {'Q', ".###.#...##...##...##.#.##..#..##.#"}, {'R', "####.#...##...#####.#.#..#..#.#...#"},
    {'S', ".#####....#.....###.....#....#####."}, {'T', "#####..#....#....#....#....#....#.."},
    {'U', "#...##...##...##...##...##...#.###."}, {'V', "#...##...##...##...##...#.#.#...#.."},
    {'W', "#...##...##...##.#.##.#.##.#.#.#.#."}, {'X', "#...##...#.#.#...#...#.#.#...##...#"},
    {'Y', "#...##...##...#.#.#...#....#....#.."}, {'Z', "#####....#...#...#...#...#....#####"},
    {'0', ".###.#...##..###.#.###..##...#.###."}, {'1', "..#...##....#....#....#....#...###."},
    {'2', ".###.#...#....#...#...#...#...#####"}, {'3', "#####...#...#.....#.....##...#.###."},
    {'4', "...#...##..#.#.#..#.#####...#....#."}, {'5', "######....####.....#....##...#.###."},
    {'6', "..##..#...#....####.#...##...#.###."}, {'7', "#####....#...#...#...#....#....#..."},
    {'8', ".###.#...##...#.###.#...##...#.###."}, {'9', ".###.#...##...#.####....#...#..##.."},
    {'-', "...............#####..............."}, {'.', "..........................##...##.."},
    {':', "......##...##........##...##......."}, {'/', ".........#...#...#...#...#........."},
    {',', ".....................##....#...#..."},
};

class Canvas {
public:
    explicit Canvas(Image& image) : image_(image) {}

    void Put(int32_t x, int32_t y, Rgb c) {
        if (x < 0 || y < 0 || x >= image_.width || y >= image_.height) return;
        uint8_t* p = image_.Row(y) + 3 * static_cast<size_t>(x);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void Fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb c) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) Put(x, y, c);
    }
    void Frame(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t t, Rgb c) {
        Fill(x0, y0, x1, y0 + t, c);
        Fill(x0, y1 - t, x1, y1, c);
        Fill(x0, y0, x0 + t, y1, c);
        Fill(x1 - t, y0, x1, y1, c);
    }
    // Text in the chart's font, each cell scale by scale pixels; returns the
    // x after the last glyph.
    int32_t Text(int32_t x, int32_t y, int32_t scale, const char* text, Rgb c) {
        for (const char* s = text; *s; ++s) {
            const char* cells = nullptr;
            for (const Glyph& g : kFont)
                if (g.c == *s) cells = g.cells;
            if (cells != nullptr && std::strlen(cells) == 35) {
                for (int32_t row = 0; row < 7; ++row)
                    for (int32_t col = 0; col < 5; ++col)
                        if (cells[row * 5 + col] == '#')
                            Fill(x + col * scale, y + row * scale, x + (col + 1) * scale,
                                 y + (row + 1) * scale, c);
            }
            x += 6 * scale;
        }
        return x;
    }

private:
    Image& image_;
};

}  // namespace

Image MakeTestChart() {
    Image image;
    image.width = kChartWidth;
    image.height = kChartHeight;
    image.format = PixelFormat::Rgb;
    image.dpi = image.dpiY = kChartDpi;
    image.pixels.assign(image.RowBytes() * kChartHeight, 255);
    Canvas c(image);

    const int32_t left = 118;                // 10 mm margins
    const int32_t right = kChartWidth - 118;
    const int32_t width = right - left;

    // Orientation mark: a solid F, with an arrow pointing up at the other
    // side of the page and the page's top and bottom named in words.
    c.Fill(kMarkLeft, kMarkTop, kMarkLeft + 96, kMarkBottom, kBlack);      // stem
    c.Fill(kMarkLeft, kMarkTop, kMarkRight, kMarkTop + 96, kBlack);        // top bar
    c.Fill(kMarkLeft, kMarkTop + 192, kMarkLeft + 224, kMarkTop + 288, kBlack);  // middle bar
    c.Text(540, 130, 10, "SCANBAND TEST CHART", kBlack);
    c.Text(540, 250, 6, "A4 AT 300 DPI - 2480 X 3508", kBlack);
    c.Text(540, 330, 6, "TOP LEFT", kBlack);
    const int32_t arrowX = 2150;
    for (int32_t y = 0; y < 200; ++y) c.Fill(arrowX - y, 130 + y, arrowX + y + 1, 131 + y, kBlack);
    c.Fill(arrowX - 60, 330, arrowX + 61, 598, kBlack);

    // Colour bars, framed so that the white one shows.
    const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    c.Text(left, 650, 4, "COLOUR BARS", kBlack);
    const int32_t barWidth = width / 8;
    for (int32_t i = 0; i < 8; ++i)
        c.Fill(left + i * barWidth, 700, left + (i + 1) * barWidth, 1000, bars[i]);
    c.Frame(left - 4, 696, left + 8 * barWidth + 4, 1004, 4, kBlack);

    // A continuous gray ramp from black to white, then sixteen steps.
    c.Text(left, 1030, 4, "GRAY RAMP", kBlack);
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t v = static_cast<uint8_t>((x * 255 + (width - 1) / 2) / (width - 1));
        c.Fill(left + x, 1080, left + x + 1, 1280, {v, v, v});
    }
    const int32_t stepWidth = width / 16;
    for (int32_t i = 0; i < 16; ++i) {
        const uint8_t v = static_cast<uint8_t>(i * 17);
        c.Fill(left + i * stepWidth, 1300, left + (i + 1) * stepWidth, 1500, {v, v, v});
    }
    c.Frame(left - 4, 1076, left + 16 * stepWidth + 4, 1504, 4, kBlack);

    // Line pairs, vertical then horizontal, lines of 1 to 8 pixels.
    c.Text(left, 1540, 4, "LINE PAIRS", kBlack);
    const int32_t lineWidths[] = {1, 2, 3, 4, 6, 8};
    for (int32_t i = 0; i < 6; ++i) {
        const int32_t w = lineWidths[i];
        const int32_t x0 = left + i * 180;
        char label[4] = {static_cast<char>('0' + w), 0, 0, 0};
        c.Text(x0, 1600, 3, label, kBlack);
        for (int32_t x = 0; x < 160; ++x)
            if ((x / w) % 2 == 0) c.Fill(x0 + x, 1640, x0 + x + 1, 1940, kBlack);
        for (int32_t y = 0; y < 300; ++y)
            if ((y / w) % 2 == 0) c.Fill(x0, 1980 + y, x0 + 160, 1981 + y, kBlack);
    }

    // Zone plate: rings whose frequency rises from the centre to the scan's
    // own limit, half a cycle a pixel, at the rim.
    c.Text(1450, 1540, 4, "ZONE PLATE", kBlack);
    const int32_t cx = 1800, cy = 1960, radius = 330;
    for (int32_t y = -radius; y <= radius; ++y)
        for (int32_t x = -radius; x <= radius; ++x) {
            const double r2 = static_cast<double>(x) * x + static_cast<double>(y) * y;
            if (r2 > static_cast<double>(radius) * radius) continue;
            const double pi = 3.14159265358979323846;
            const double v = 127.5 + 127.5 * std::cos(pi * r2 / (2.0 * radius));
            const uint8_t g = static_cast<uint8_t>(std::lround(v));
            c.Put(cx + x, cy + y, {g, g, g});
        }

    // Solid patches: primaries, secondaries, mid gray and black.
    c.Text(left, 2390, 4, "PATCHES", kBlack);
    const Rgb patches[] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {0, 255, 255},
                           {255, 0, 255}, {255, 255, 0}, {128, 128, 128}, {0, 0, 0}};
    for (int32_t i = 0; i < 8; ++i) {
        const int32_t x0 = left + 12 + i * 280;
        c.Fill(x0, 2450, x0 + 260, 2850, patches[i]);
    }

    c.Text(left, 3000, 6, "BOTTOM LEFT", kBlack);
    c.Text(left, 3100, 4, "MIRRORED OR UPSIDE DOWN, THIS TEXT READS WRONG", kBlack);
    return image;
}

}  // namespace sbtool
