// QueryBlockSizes against the calls that follow it, on the sessions where
// it once disagreed with them: each call gets a block buffer of exactly
// lBufferBytes (and guard bytes past it that must stay as they were), is
// refused exactly when QueryBlockSizes refused it, and returns the rows and
// bytes it gave.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/hostile_claims.h"
#include "support/library_host.h"

using namespace scanband_test;

namespace {

ImageParam Page(int32_t depth, int32_t width, int32_t dpi) {
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = dpi;
    p.lDepth = depth;
    p.lContrast = p.lBrightness = 128;
    p.lWidthPixels = width;
    p.lPatternMode = SCANBAND_PATTERN_NONE;
    return p;
}

ImageInfo Block(int32_t depth, int32_t width, int32_t rows, int32_t dpi) {
    ImageInfo i;
    std::memset(&i, 0, sizeof i);
    i.lXResolution = i.lYResolution = dpi;
    i.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
    i.lDepth = depth;
    i.lWidthPixels = width;
    i.lHeightPixels = rows;
    // Records claiming more than 31 bits of bytes get the most a record holds;
    // the cases that need fewer bytes set their own.
    const int64_t bytes = int64_t{rows} * (depth == 1 ? (int64_t{width} + 7) / 8 : int64_t{width} * depth / 8);
    i.lInputBufferSize = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
    return i;
}

ImageInfo PageEnd() {
    ImageInfo i;
    std::memset(&i, 0, sizeof i);
    i.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    return i;
}

struct Step {
    ImageInfo info;
    int32_t rc;                // what the call returns
    bool recordStays = false;  // the call leaves the host's record as it was
    bool noBlock = false;      // a page-end call given no block, as a buffer of 0 bytes allows
};

struct Session {
    const char* name;
    ImageParam page;
    std::vector<Step> steps;
    int32_t binarization = SCANBAND_BINARIZE_FIXED;
    int32_t flags = 0;
};

void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

ImageInfo At(ImageInfo block, int32_t xdpi, int32_t ydpi) {
    block.lXResolution = xdpi;
    block.lYResolution = ydpi;
    return block;
}

ImageParam PageAt(ImageParam page, int32_t xdpi, int32_t ydpi) {
    page.lXResolution = xdpi;
    page.lYResolution = ydpi;
    return page;
}

std::vector<Session> Sessions() {
    ImageInfo noWidth = Block(8, 40, 4, 300);
    noWidth.lWidthPixels = 0;
    ImageParam bottomUp = Page(8, 40, 300);
    bottomUp.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    ImageInfo deep = Block(16, 5, 0, 150);
    ImageInfo unknownEnd = PageEnd();
    unknownEnd.lTransferMethod = 1;
    unknownEnd.lHeightPixels = 7;
    unknownEnd.lOutputBufferSize = 9;
    ImageParam colour = Page(24, 3, 450);
    colour.lPatternMode = SCANBAND_PATTERN_CCD;
    ImageInfo nibbles = Block(4, 1, 3, 450);
    nibbles.lInputBufferSize = 4;
    ImageInfo wide = Block(1, 842170367, 100, 100);
    wide.lInputBufferSize = 100;  // less than a row: one row
    ImageInfo bytesNoRows = Block(8, 46, 0, 300);
    bytesNoRows.lInputBufferSize = 121;
    ImageInfo unknownRow = Block(8, 40, 1, 300);
    unknownRow.lTransferMethod = 1;
    unknownRow.lOutputBufferSize = 77;
    ImageInfo unknownEndNoBlock = PageEnd();
    unknownEndNoBlock.lTransferMethod = 1;
    Session thinBands{"dynamic_threshold_one_row_bands_at_4800_dpi", PageAt(Page(1, 2400, 300), 300, 4800),
                      {}, SCANBAND_BINARIZE_DYNAMIC};
    for (int r = 0; r < 400; ++r) thinBands.steps.push_back({At(Block(8, 2400, 1, 300), 300, 4800), 0});
    std::vector<Session> sessions = {
        // Held rows of an unknown transfer method go nowhere: the page-end
        // call needs no block for them.
        {"held_rows_at_a_page_end_of_an_unknown_method_without_a_block",
         Page(1, 40, 300),
         {{Block(8, 40, 4, 300), 0}, {unknownEndNoBlock, 0, false, true}},
         SCANBAND_BINARIZE_DYNAMIC},
        {"seamless_held_rows_at_a_page_end_of_an_unknown_method_without_a_block",
         Page(1, 40, 300),
         {{Block(8, 20, 4, 150), 0}, {unknownEndNoBlock, 0, false, true}},
         SCANBAND_BINARIZE_DYNAMIC,
         SCANBAND_OPTION_SEAMLESS},
        // The window's held rows are the page's: no one-row band fails for them.
        thinBands,
        // Only a page's first call sets the conversion factors: after a
        // first block at the page's resolution there are none, and a block
        // to convert is refused.
        {"converted_after_an_unconverted_first_block",
         Page(8, 40, 300),
         {{Block(8, 40, 4, 300), 0}, {Block(8, 80, 4, 600), E_FAIL}}},
        {"converted_bilevel_after_an_unconverted_first_block",
         Page(1, 40, 300),
         {{Block(1, 40, 4, 300), 0}, {Block(1, 20, 20, 150), E_FAIL}}},
        {"converted_after_a_page_end_call", Page(8, 40, 300), {{PageEnd(), 0}, {Block(8, 20, 4, 150), E_FAIL}}},
        // A failed page reads nothing, but the buffer the host gives still
        // holds the block it has.
        {"block_of_a_failed_page", Page(8, 40, 300), {{noWidth, E_FAIL}, {Block(8, 40, 4, 300), 0}}},
        // A block of another depth comes back as zeros of its converted
        // size, rows or none.
        {"converted_16_bit_block_of_no_rows", Page(8, 10, 300), {{deep, SCANBAND_S_UNPADDED}}},
        // A block to convert whose rows hold no whole byte gives the
        // resampler nothing to read.
        {"converted_block_of_rows_without_a_byte", Page(4, 20, 200), {{Block(4, 1, 0, 100), E_FAIL}}},
        // A colour page reorders every block's rows as 3-byte pixels: rows
        // of no bytes fail the block, converted or not.
        {"unconverted_block_of_rows_without_a_byte_on_a_colour_page", colour, {{nibbles, E_FAIL}}},
        // An assembled page needs its page buffer.
        {"bottom_up_callback_page_without_a_page_buffer", bottomUp, {{Block(8, 40, 4, 300), E_FAIL}}},
        // Rows the dynamic threshold holds go nowhere on a page-end call of
        // an unknown transfer method: the record stays the host's.
        {"held_rows_at_a_page_end_of_an_unknown_method",
         Page(1, 40, 300),
         {{Block(8, 40, 4, 300), 0}, {unknownEnd, 0}},
         SCANBAND_BINARIZE_DYNAMIC},
        // Converted as a whole, a block of an unknown transfer method that
        // gives no rows yet leaves the record the host's, as one that gives
        // rows does.
        {"seamless_block_of_an_unknown_method_with_no_rows_yet",
         Page(8, 20, 150),
         {{unknownRow, 0, true}},
         SCANBAND_BINARIZE_FIXED,
         SCANBAND_OPTION_SEAMLESS},
        // The dynamic threshold's window of rows too wide for 32-bit sizes
        // refuses the page's first block, rows or none.
        {"dynamic_window_too_wide_to_hold", Page(1, 118620460, 200), {{Block(8, 118620460, 0, 200), E_FAIL}},
         SCANBAND_BINARIZE_DYNAMIC},
        // Error diffusion has no rows to diffuse in a block that brings
        // bytes but no row: it is packed as the fixed level packs it.
        {"diffusion_of_a_block_of_no_rows", Page(1, 40, 300), {{bytesNoRows, 0}}, SCANBAND_BINARIZE_DIFFUSION},
        // Converted as a whole, rows too wide for the rows the page holds
        // to fit 32-bit sizes are refused.
        {"seamless_rows_too_wide_to_hold", Page(1, 20, 150), {{wide, E_FAIL}}, SCANBAND_BINARIZE_FIXED,
         SCANBAND_OPTION_SEAMLESS},
    };
    for (const HostileClaim& c : HostileClaims()) {
        sessions.push_back({c.name, c.page, {{c.block, c.rc}}, c.binarization, c.flags});
    }
    return sessions;
}

class BlockSizes : public ::testing::TestWithParam<Session> {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH;
        ASSERT_EQ(host.InitializeDll(0), 0);
    }
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

TEST_P(BlockSizes, AreWhatTheCallsThenDo) {
    const Session& s = GetParam();
    ScanbandPageOptions options;
    std::memset(&options, 0, sizeof options);
    options.lSize = sizeof options;
    options.lBinarization = s.binarization;
    options.lFlags = s.flags;
    ASSERT_EQ(host.SetPageOptions(&options), 0);
    // A bottom-up page is assembled in a page buffer of its height, when it has one.
    std::vector<uint8_t> pageBuffer;
    if ((s.page.lMirror & SCANBAND_MIRROR_BOTTOM_UP) && s.page.lHeightPixels > 0) {
        pageBuffer.resize(static_cast<size_t>((s.page.lWidthPixels * s.page.lDepth / 8 + 3) / 4 * 4) *
                          static_cast<size_t>(s.page.lHeightPixels));
    }
    ASSERT_EQ(host.SetParameter(&s.page, pageBuffer.empty() ? nullptr : pageBuffer.data()), 0);
    for (size_t k = 0; k < s.steps.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k + 1));
        ImageInfo info = s.steps[k].info;
        ScanbandBlockSizes sizes;
        std::memset(&sizes, 0, sizeof sizes);
        sizes.lSize = sizeof sizes;
        const int32_t q = host.QueryBlockSizes(&info, &sizes);
        EXPECT_EQ(q, s.steps[k].rc < 0 ? E_FAIL : 0);
        const bool pageEnd = info.lBlockKind == SCANBAND_BLOCK_PAGE_END;
        const size_t bytes = q == 0 ? static_cast<size_t>(sizes.lBufferBytes)
                                    : static_cast<size_t>(pageEnd ? 0 : info.lInputBufferSize);
        if (q == 0 && !pageEnd) {
            EXPECT_GE(sizes.lBufferBytes, info.lInputBufferSize) << "the buffer cannot hold the block";
        }
        constexpr size_t kGuard = 16;
        std::vector<uint8_t> block(bytes + kGuard, 0xC3);
        for (size_t i = 0; i < bytes && !pageEnd && i < static_cast<size_t>(info.lInputBufferSize); ++i) {
            block[i] = static_cast<uint8_t>(i * 7);
        }
        const ImageInfo before = info;
        // Page-end calls too get a block: held rows may come with them.
        const int32_t rc = host.ProcessImage(&info, s.steps[k].noBlock ? nullptr : block.data(), nullptr, nullptr);
        EXPECT_EQ(rc, s.steps[k].rc);
        if (s.steps[k].recordStays) {
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the record was written";
        }
        for (size_t i = bytes; i < block.size(); ++i) {
            ASSERT_EQ(block[i], 0xC3) << "written past the block buffer";
        }
        if (q == 0 && rc >= 0) {
            EXPECT_EQ(info.lHeightPixels, sizes.lOutputRows);
            EXPECT_EQ(info.lOutputBufferSize, sizes.lOutputBytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Regressions, BlockSizes, ::testing::ValuesIn(Sessions()),
                         [](const ::testing::TestParamInfo<Session>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A page converted as a whole that reaches its height before its scan ends
// is made from the fewest source rows that make that height, whatever the
// banding: rows after them are never read, and the last of them is the
// bottom edge.
TEST(SeamlessPageEndingBeforeItsScan, IsTheSameUnderAnyBandingAndReadsNoRowPastTheHeight) {
    LibraryHost host{SCANBAND_LIBRARY_PATH};
    ASSERT_TRUE(host.Loaded());
    ASSERT_EQ(host.InitializeDll(0), 0);
    ScanbandPageOptions options;
    std::memset(&options, 0, sizeof options);
    options.lSize = sizeof options;
    options.lFlags = SCANBAND_OPTION_SEAMLESS;
    ASSERT_EQ(host.SetPageOptions(&options), 0);
    ImageParam page = Page(8, 16, 300);
    page.lHeightPixels = 100;  // 50 source rows at 150 dpi make it
    std::vector<uint8_t> source(64 * 8);
    for (int r = 0; r < 64; ++r) std::memset(&source[r * 8], 3 * r, 8);

    auto run = [&](std::vector<int> bands, int totalRows) {
        EXPECT_EQ(host.SetParameter(&page, nullptr), 0);
        std::vector<uint8_t> out;
        int done = 0;
        for (int rows : bands) {
            ImageInfo info = Block(8, 8, rows, 150);
            std::vector<uint8_t> block(1 << 14, 0);
            std::memcpy(block.data(), &source[done * 8], static_cast<size_t>(rows) * 8);
            // Rows past those given are the wrong ones, should they be read.
            const int from = std::max(totalRows - done, 0);
            if (from < rows) std::memset(&block[from * 8], 255, static_cast<size_t>(rows - from) * 8);
            done += rows;
            EXPECT_GE(host.ProcessImage(&info, block.data(), nullptr, nullptr), 0);
            out.insert(out.end(), block.begin(), block.begin() + info.lOutputBufferSize);
        }
        return out;
    };
    const std::vector<uint8_t> fromItsRows = run({50}, 50);
    ASSERT_EQ(fromItsRows.size(), 100u * 16u);
    const std::vector<std::vector<int>> bandings = {{64}, {50, 14}, {51, 13}, {52, 12}, {60, 4}, {1, 49, 14}};
    for (const auto& bands : bandings) {
        SCOPED_TRACE("bands of " + std::to_string(bands[0]) + ", " + std::to_string(bands.size()) + " in all");
        EXPECT_EQ(run(bands, 64), fromItsRows);
        // Rows after the 50th never reach the page.
        EXPECT_EQ(run(bands, 50), fromItsRows);
    }
}

}  // namespace
