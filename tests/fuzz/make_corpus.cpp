// Writes the seed corpus of the session fuzzer: sessions a driver really
// makes (colour bands converted down and up, gray pages with tone and
// mirror, bi-level pages, bottom-up pages assembled by callback, file
// transfers), plus the rule-breaking ones a driver may make by mistake.
//
//   scanband_fuzz_seeds tests/fuzz/corpus
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/host_contract.h"
#include "fuzz/host_session.h"
#include "fuzz/session_format.h"
#include "support/hostile_claims.h"

namespace {

using scanband_fuzz::Writer;

// The records of the host pages the tests share; the bytes are the
// corpus's own.
ImageParam Page(int32_t depth, int32_t width, int32_t height, int32_t dpi, int32_t mirror = 0,
                int32_t pattern = SCANBAND_PATTERN_CCD) {
    return scanband_host::MakePage(depth, width, height, dpi, mirror, pattern);
}

ImageInfo Block(int32_t depth, int32_t width, int32_t rows, int32_t dpi, int32_t method) {
    return scanband_host::MakeBlock(depth, width, rows, dpi, method).info;
}

// Scan-like bytes: ramps and edges, so that resampling, tone and threshold
// all have something to do.
std::vector<uint8_t> Data(const ImageInfo& i, int seed) {
    std::vector<uint8_t> d(static_cast<size_t>(i.lInputBufferSize > 0 ? i.lInputBufferSize : 0));
    for (size_t k = 0; k < d.size(); ++k)
        d[k] = static_cast<uint8_t>((k * 7 + static_cast<size_t>(seed) * 13) % 251 ^ ((k / 5) % 2 ? 0xF0 : 0));
    return d;
}

void Band(Writer& w, const ImageInfo& i, int seed) { w.Block(i, Data(i, seed)); }

void Save(const std::string& dir, const char* name, const Writer& w) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
    std::printf("%-28s %6zu bytes\n", name, w.bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int32_t CB = SCANBAND_TRANSFER_CALLBACK, FILE_ = SCANBAND_TRANSFER_FILE;

    {  // Colour bands at 300 dpi for a 150 dpi CCD page, top-down callback.
        Writer w;
        w.Start(0, Page(24, 30, 0, 150));
        for (int b = 0; b < 3; ++b) Band(w, Block(24, 60, 8, 300, CB), b);
        Save(dir, "ccd_down_callback", w);
    }
    {  // CIS bands at 200 dpi for a 300 dpi page with contrast, by file,
       // bottom-up (flipped, with headers).
        Writer w;
        ImageParam p = Page(24, 21, 0, 300, SCANBAND_MIRROR_BOTTOM_UP, SCANBAND_PATTERN_CIS);
        p.lContrast = 192;
        w.Start(1, p);
        for (int b = 0; b < 2; ++b) Band(w, Block(24, 14, 6, 200, FILE_), b);
        Save(dir, "cis_up_file_bottom_up", w);
    }
    {  // A gray page of 12 rows assembled bottom-up from three bands.
        Writer w;
        w.Start(0, Page(8, 10, 12, 300, SCANBAND_MIRROR_BOTTOM_UP));
        for (int b = 0; b < 3; ++b) Band(w, Block(8, 10, 4, 300, CB), b);
        w.PageEnd();
        Save(dir, "gray_bottom_up_assembly", w);
    }
    {  // Gray with brightness, contrast and mirror; DeleteMemory between
       // bands and a new handler for a second page.
        Writer w;
        ImageParam p = Page(8, 37, 0, 300, SCANBAND_MIRROR_HORIZONTAL);
        p.lBrightness = 200;
        p.lContrast = 60;
        w.Start(1, p);
        Band(w, Block(8, 37, 5, 300, CB), 1);
        w.DeleteMemory();
        Band(w, Block(8, 37, 5, 300, SCANBAND_TRANSFER_CALLBACK_ALT), 2);
        w.Initialize(0);
        w.SetParameter(p);
        Band(w, Block(8, 37, 5, 300, SCANBAND_TRANSFER_FILE_ALT), 3);
        Save(dir, "gray_tone_mirror_reinit", w);
    }
    {  // A bi-level page from 8-bit bands, with brightness and mirror, by
       // file, bottom-up.
        Writer w;
        ImageParam p = Page(1, 70, 0, 300, SCANBAND_MIRROR_BOTTOM_UP | SCANBAND_MIRROR_HORIZONTAL);
        p.lBrightness = 150;
        w.Start(0, p);
        for (int b = 0; b < 2; ++b) Band(w, Block(8, 70, 10, 300, FILE_), b);
        Save(dir, "threshold_mirror_file", w);
    }
    {  // 1-bit bands, mirrored, assembled bottom-up, then the page end.
        Writer w;
        ImageParam p = Page(1, 45, 9, 300, SCANBAND_MIRROR_BOTTOM_UP | SCANBAND_MIRROR_HORIZONTAL);
        p.lBrightness = 90;
        w.Start(0, p);
        for (int b = 0; b < 3; ++b) Band(w, Block(1, 45, 3, 300, CB), b);
        w.PageEnd();
        Save(dir, "bw_bottom_up_mirror", w);
    }
    {  // Colour with mirror on a pitch with extra bytes, and without.
        Writer w;
        w.Start(0, Page(24, 301 / 10, 0, 300, SCANBAND_MIRROR_HORIZONTAL));
        Band(w, Block(24, 30, 4, 300, CB), 4);
        w.SetParameter(Page(24, 4, 0, 300, SCANBAND_MIRROR_HORIZONTAL));
        Band(w, Block(24, 4, 4, 300, FILE_), 5);
        Save(dir, "rgb_mirror_pitches", w);
    }
    {  // Gray bands converted down and up within one session.
        Writer w;
        w.Start(0, Page(8, 50, 0, 150));
        Band(w, Block(8, 100, 10, 300, CB), 6);
        w.SetParameter(Page(8, 150, 15, 300, SCANBAND_MIRROR_BOTTOM_UP));
        Band(w, Block(8, 100, 10, 200, CB), 7);
        w.PageEnd();
        Save(dir, "gray_convert_down_up", w);
    }
    {  // A failed page and its recovery: a null record, a block on the
       // failed page, then a good page.
        Writer w;
        w.Start(0, Page(8, 16, 0, 300));
        w.NullSetParameter();
        Band(w, Block(8, 16, 2, 300, CB), 8);
        w.PageEnd();
        w.SetParameter(Page(8, 16, 0, 300));
        Band(w, Block(8, 16, 2, 300, CB), 9);
        Save(dir, "failed_page_recovery", w);
    }
    {  // Allocation failures inside a block and in InitializeDll.
        Writer w;
        w.Start(0, Page(24, 12, 0, 150));
        w.FailAllocation(1);  // the second allocation of the next block
        Band(w, Block(24, 24, 4, 300, CB), 10);
        w.SetParameter(Page(24, 12, 0, 150));
        Band(w, Block(24, 24, 4, 300, CB), 10);
        w.FailAllocation(0);
        w.Initialize(0);
        Save(dir, "allocation_failures", w);
    }
    {  // Odd blocks: partial row, 16-bit, zero rows, wrong transfer method,
       // null block, null headers, no handler.
        Writer w;
        w.Start(0, Page(8, 100, 0, 300));
        ImageInfo partial = Block(8, 100, 0, 300, CB);
        partial.lInputBufferSize = 50;
        Band(w, partial, 11);
        Band(w, Block(16, 10, 4, 300, CB), 12);
        Band(w, Block(8, 100, 0, 300, CB), 13);
        Band(w, Block(8, 100, 2, 300, 1), 14);
        w.Hostile(1);
        w.SetParameter(Page(8, 100, 0, 300));
        w.Hostile(2);
        w.Hostile(3);
        Band(w, Block(8, 100, 2, 300, CB), 15);
        w.Initialize(1);
        w.SetParameter(Page(8, 100, 0, 300));
        Band(w, Block(8, 100, 2, 300, CB), 16);
        Save(dir, "odd_blocks_and_calls", w);
    }
    {  // Seamless pages: colour bands of odd heights converted down, by
       // file bottom-up, with the rows still held fetched by the page-end
       // call; then a gray page converted up and assembled bottom-up.
        Writer w;
        w.Start(0, Page(24, 20, 0, 200, SCANBAND_MIRROR_BOTTOM_UP));
        w.Options(true, SCANBAND_BINARIZE_FIXED, 0);
        w.SetParameter(Page(24, 20, 19, 200, SCANBAND_MIRROR_BOTTOM_UP));
        const int32_t rows[] = {1, 5, 2, 7, 3, 11};
        for (int b = 0; b < 6; ++b) Band(w, Block(24, 30, rows[b], 300, FILE_), 20 + b);
        w.PageEnd(FILE_);
        w.SetParameter(Page(8, 15, 15, 300, SCANBAND_MIRROR_BOTTOM_UP));
        for (int b = 0; b < 3; ++b) Band(w, Block(8, 10, b + 2, 200, CB), 30 + b);
        w.PageEnd(CB);
        Save(dir, "seamless_bands", w);
    }
    {  // Bi-level pages from 8-bit bands by the other methods and a level.
        Writer w;
        w.Start(0, Page(1, 40, 12, 300));
        w.Options(false, SCANBAND_BINARIZE_DYNAMIC, 0);
        w.SetParameter(Page(1, 40, 12, 300));
        for (int b = 0; b < 3; ++b) Band(w, Block(8, 40, 4, 300, CB), 40 + b);
        w.PageEnd(CB);
        w.Options(true, SCANBAND_BINARIZE_DIFFUSION, 0);
        w.SetParameter(Page(1, 20, 9, 150, SCANBAND_MIRROR_HORIZONTAL));
        for (int b = 0; b < 3; ++b) Band(w, Block(8, 40, 6, 300, FILE_), 50 + b);
        w.PageEnd(FILE_);
        w.Options(false, SCANBAND_BINARIZE_FIXED, 90);
        w.SetParameter(Page(1, 40, 0, 300));
        Band(w, Block(8, 40, 4, 300, FILE_), 60);
        Save(dir, "binarize_options", w);
    }
    // Records of a few bytes claiming huge sizes, each on a page of its own.
    for (const scanband_test::HostileClaim& c : scanband_test::HostileClaims()) {
        Writer w;
        w.Start(0, c.page);
        w.Options((c.flags & SCANBAND_OPTION_SEAMLESS) != 0, c.binarization, 0);
        w.SetParameter(c.page);
        w.Block(c.block, Data(c.block, 70));
        w.PageEnd(SCANBAND_TRANSFER_CALLBACK);
        Save(dir, (std::string("claim_") + c.name).c_str(), w);
    }
    return 0;
}
