// Records of a few bytes that claim huge sizes: millions of rows on one row
// of data, a row of hundreds of millions of pixels, conversions whose
// working buffers pass 31 bits, fields at their limits. Each must be
// refused by the size query and the call alike before anything large is
// allocated, or made at the cost of what it really holds.
#pragma once

#include <cstring>
#include <ostream>
#include <vector>

#include "fuzz/host_session.h"
#include "scanband/scanband.h"

namespace scanband_test {

struct HostileClaim {
    const char* name;
    ImageParam page;
    ImageInfo block;
    int32_t rc;  // what query and call answer: 0 or E_FAIL
    int32_t flags = 0;
    int32_t binarization = SCANBAND_BINARIZE_FIXED;
};

inline void PrintTo(const HostileClaim& c, std::ostream* os) { *os << c.name; }

inline ImageParam ClaimPage(int32_t depth, int32_t width, int32_t xdpi, int32_t ydpi, int32_t height = 0,
                            int32_t mirror = 0, int32_t pattern = SCANBAND_PATTERN_NONE) {
    ImageParam p = scanband_host::MakePage(depth, width, height, xdpi, mirror, pattern);
    p.lYResolution = ydpi;
    return p;
}

// The record alone: the claim is what matters, the bytes are few.
inline ImageInfo ClaimBlock(int32_t depth, int32_t width, int32_t rows, int32_t xdpi, int32_t ydpi, int32_t bytes) {
    ImageInfo i = scanband_host::MakeBlock(depth, 1, 1, xdpi, SCANBAND_TRANSFER_CALLBACK).info;
    i.lYResolution = ydpi;
    i.lWidthPixels = width;
    i.lHeightPixels = rows;
    i.lInputBufferSize = bytes;
    return i;
}

inline std::vector<HostileClaim> HostileClaims() {
    const int32_t fail = SCANBAND_E_FAIL;
    const int32_t seamless = SCANBAND_OPTION_SEAMLESS;
    return {
        {"seamless_400_million_rows_on_a_byte", ClaimPage(8, 2, 2, 1), ClaimBlock(8, 1, 400000000, 1, 10000, 1),
         fail, seamless},
        {"seamless_colour_140_million_rows_on_a_pixel", ClaimPage(24, 2, 2, 1, 0, 0, SCANBAND_PATTERN_CCD),
         ClaimBlock(24, 1, 140000000, 1, 10000, 3), fail, seamless},
        {"seamless_dynamic_400_million_rows_on_a_byte", ClaimPage(1, 2, 2, 1),
         ClaimBlock(8, 1, 400000000, 1, 10000, 1), fail, seamless, SCANBAND_BINARIZE_DYNAMIC},
        {"seamless_row_of_400_million_pixels_on_a_byte", ClaimPage(8, 4, 1, 300),
         ClaimBlock(8, 400000000, 1, 268435456, 300, 1), 0, seamless},
        {"assembled_page_50000_rows_on_one_row",
         ClaimPage(24, 2480, 300, 300, 3508, SCANBAND_MIRROR_BOTTOM_UP),
         ClaimBlock(24, 1240, 50000, 150, 150, 3720), fail},
        {"assembled_page_140000_rows_on_one_row",
         ClaimPage(24, 2480, 300, 300, 3508, SCANBAND_MIRROR_BOTTOM_UP),
         ClaimBlock(24, 1240, 140000, 150, 150, 3720), fail},
        {"seamless_rows_the_block_path_refuses", ClaimPage(24, 100, 2147483647, 300, 2),
         ClaimBlock(8, 100, 20, 300, 300, 2000), fail, seamless},
        // Between these two claims (125 + 4) x (rows + 4) bytes passes 31
        // bits; both are bounded by the rows their bytes hold.
        {"conversion_claim_within_31_bits", ClaimPage(8, 250, 300, 7), ClaimBlock(8, 125, 16646000, 150, 150, 3750),
         fail},
        {"conversion_claim_beyond_31_bits", ClaimPage(8, 250, 300, 7), ClaimBlock(8, 125, 16777216, 150, 150, 3750),
         fail},
        // Refused by the size query at the end of the block path (the
        // delivery, the record's converted size): refused by the call too,
        // before the work of getting there.
        {"assembled_page_without_a_page_buffer_converted_300_times",
         ClaimPage(24, 2480, 300, 300, 0, SCANBAND_MIRROR_BOTTOM_UP), ClaimBlock(24, 2755, 1, 1, 1, 8265), fail},
        {"converted_record_past_31_bits_on_held_columns", ClaimPage(8, 59, 268435456, 268435456),
         ClaimBlock(8, 1953, 57, 536870912, 4800, 111321), fail},
        // Fields at their limits: refused, never overflowed.
        {"gray_block_of_2147483647_squared_on_a_colour_page", ClaimPage(24, 2147483647, 300, 300),
         ClaimBlock(8, 2147483647, 2147483647, 300, 300, 0), fail},
        {"converted_block_of_1073741823_squared", ClaimPage(8, 40, 2, 2),
         ClaimBlock(8, 1073741823, 1073741823, 1, 1, 0), fail},
        {"dynamic_threshold_at_the_largest_resolution", ClaimPage(1, 40, 2147483647, 2147483647),
         ClaimBlock(8, 40, 4, 2147483647, 2147483647, 160), 0, 0, SCANBAND_BINARIZE_DYNAMIC},
    };
}

}  // namespace scanband_test
