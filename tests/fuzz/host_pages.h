// A table of the pages a driver makes, which together reach every stage
// and every allocation of the library: colour bands in CCD and CIS layout
// converted down and up, gray pages with brightness, contrast and mirror,
// bi-level pages from 8-bit and from 1-bit bands, file and callback
// transfers, bottom-up and top-down pages, page-end calls.
#pragma once

#include <ostream>
#include <vector>

#include "fuzz/host_session.h"

namespace scanband_host {

// Builds named sessions, each a page record plus the calls that belong to it, in sending order.
// Nothing here calls the library: a HostPage made from the page has to run Start before Send takes
// the calls one by one. In every entry the block width times page dpi over block dpi equals the
// page width, so these numbers change together.
constexpr int32_t CB = SCANBAND_TRANSFER_CALLBACK;
constexpr int32_t CB2 = SCANBAND_TRANSFER_CALLBACK_ALT;
constexpr int32_t FILE1 = SCANBAND_TRANSFER_FILE;
constexpr int32_t FILE2 = SCANBAND_TRANSFER_FILE_ALT;
constexpr int32_t BOTTOM_UP = SCANBAND_MIRROR_BOTTOM_UP;
constexpr int32_t MIRROR = SCANBAND_MIRROR_HORIZONTAL;

struct PageSession {
    const char* name;
    ImageParam page;
    // Sent front to back; a page-end call, where there is one, comes last.
    std::vector<Call> calls;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case shows its name rather
// than raw bytes.
inline void PrintTo(const PageSession& s, std::ostream* os) { *os << s.name; }

// Works on its own copy and replaces the neutral 128 that MakePage puts in both fields.
inline ImageParam Tone(ImageParam p, int32_t brightness, int32_t contrast) {
    p.lBrightness = brightness;
    p.lContrast = contrast;
    return p;
}

// The last MakeBlock argument is a seed, different for each block, so blocks of equal shape still
// carry different bytes.
inline std::vector<PageSession> TypicalPages() {
    std::vector<PageSession> t;
    t.push_back({"ccd_down_callback_top_down",
                 MakePage(24, 20, 0, 150),
                 {MakeBlock(24, 40, 6, 300, CB, 1), MakeBlock(24, 40, 6, 300, CB, 2)}});
    // 14 pixels at 200 dpi become 14 * 300 / 200 = 21.
    t.push_back({"cis_up_file_bottom_up",
                 Tone(MakePage(24, 21, 0, 300, BOTTOM_UP, SCANBAND_PATTERN_CIS), 100, 192),
                 {MakeBlock(24, 14, 4, 200, FILE1, 3), MakeBlock(24, 14, 4, 200, FILE2, 4)}});
    t.push_back({"gray_tone_mirror_callback",
                 Tone(MakePage(8, 37, 0, 300, MIRROR), 200, 60),
                 {MakeBlock(8, 37, 5, 300, CB, 5), MakeBlock(8, 37, 5, 300, CB2, 6)}});
    // The height sizes the page buffer: two blocks of 6 rows at 300 dpi give 6 rows at 150, and 6
    // rows of pitch 28 take 168 bytes.
    t.push_back({"gray_down_bottom_up_callback_page_end",
                 MakePage(8, 25, 6, 150, BOTTOM_UP),
                 {MakeBlock(8, 50, 6, 300, CB, 7), MakeBlock(8, 50, 6, 300, CB, 8), MakePageEnd()}});
    t.push_back({"gray_up_file_top_down",
                 Tone(MakePage(8, 30, 0, 300), 128, 200),
                 {MakeBlock(8, 20, 4, 200, FILE1, 9)}});
    t.push_back({"threshold_mirror_file_bottom_up",
                 Tone(MakePage(1, 70, 0, 300, BOTTOM_UP | MIRROR), 150, 128),
                 {MakeBlock(8, 70, 10, 300, FILE1, 10), MakeBlock(8, 70, 10, 300, FILE1, 11)}});
    t.push_back({"threshold_mirror_callback_top_down",
                 MakePage(1, 40, 0, 300, MIRROR),
                 {MakeBlock(8, 40, 4, 300, CB, 12)}});
    // 45 pixels need 6 bytes, padded to 8; three blocks of 3 rows fill the 9 rows, 72 bytes.
    t.push_back({"bw_blocks_mirror_bottom_up_callback_page_end",
                 Tone(MakePage(1, 45, 9, 300, BOTTOM_UP | MIRROR), 90, 128),
                 {MakeBlock(1, 45, 3, 300, CB, 13), MakeBlock(1, 45, 3, 300, CB, 14),
                  MakeBlock(1, 45, 3, 300, CB, 15), MakePageEnd()}});
    t.push_back({"bw_blocks_down_callback_top_down",
                 MakePage(1, 24, 0, 150, MIRROR),
                 {MakeBlock(1, 48, 8, 300, CB, 21), MakeBlock(1, 48, 8, 300, CB, 22)}});
    t.push_back({"bw_blocks_file_bottom_up",
                 MakePage(1, 33, 0, 300, BOTTOM_UP),
                 {MakeBlock(1, 33, 5, 300, FILE1, 16)}});
    // 30 pixels take 90 bytes and the pitch is 92, so each row ends in 2 extra bytes.
    t.push_back({"rgb_mirror_extra_bytes_file",
                 Tone(MakePage(24, 30, 0, 300, MIRROR), 60, 128),
                 {MakeBlock(24, 30, 4, 300, FILE1, 17), MakeBlock(24, 30, 4, 300, FILE2, 18)}});
    // 4 pixels take 12 bytes, already a multiple of 4, so no padding follows.
    t.push_back({"rgb_mirror_whole_pixels_callback",
                 MakePage(24, 4, 0, 300, MIRROR, SCANBAND_PATTERN_NONE),
                 {MakeBlock(24, 4, 4, 300, CB, 19)}});
    return t;
}

}  // namespace scanband_host
