/*
 * Encodes page rasters as PDF images, carries them as bytes from one process to another, and
 * assembles them into one document. EncodePdfImage chooses the filter from the page's depth and
 * the lossless option, SerializePdfImage and ParsePdfImage share a format of one text line
 * followed by raw data, and WritePdf gives each image a page, in the order of the vector. The
 * filter name picked while encoding decides the decode parameters while writing, so name and data
 * must travel together. The functions share no state, and exceptions from qpdf come out as
 * ToolError.
 */
#ifdef SCANBAND_TOOL_PDF

#include "pdf_io.h"

// This code uses std::shared_ptr throughout, never qpdf's older PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "jpeg_io.h"
#include "tiff_io.h"

namespace sbtool {

namespace {

// Rows as PDF's image data takes them: top row first, no padding, colour as
// red, green, blue, and in 1-bit rows 1 is white (DeviceGray's 1).
std::string PlainRows(const PageRaster& p) {
    const size_t n = p.RowBytes();
    std::string rows(n * static_cast<size_t>(p.height), '\0');
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* src = p.Row(y);
        char* dst = &rows[n * static_cast<size_t>(y)];
        if (p.depth == 24) {
            // The source holds blue first, so the outer two bytes of each pixel trade places: 10
            // 20 30 becomes 30 20 10. The step of 3 relies on a row being a whole number of pixels
            // long.
            for (size_t x = 0; x < n; x += 3) {
                dst[x] = static_cast<char>(src[x + 2]);
                dst[x + 1] = static_cast<char>(src[x + 1]);
                dst[x + 2] = static_cast<char>(src[x]);
            }
        } else {
            std::memcpy(dst, src, n);
        }
    }
    return rows;
}

// Compresses through a qpdf pipeline: flate hands its output to sink, which appends it to out. The
// declaration order matters, because flate keeps a pointer to sink and sink writes into out.
std::string Deflate(const std::string& data) {
    std::string out;
    Pl_String sink("image", nullptr, out);
    Pl_Flate flate("image", &sink, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Flushes what the compressor still holds; without it the stream in out would lack its end.
    flate.finish();
    return out;
}

// Pixels as PDF points, 72 to the inch: 2480 pixels at 300 dpi give "595.2000". The fixed notation
// matters because PDF numbers have no exponent form, and dpi must not be 0.
std::string Points(int32_t pixels, int32_t dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", pixels * 72.0 / dpi);
    return text;
}

}  // namespace

PdfImage EncodePdfImage(const PageRaster& p, const Options& o) {
    PdfImage image;
    image.width = p.width;
    image.height = p.height;
    image.dpi = p.dpi;
    // These two values go into the image dictionary whatever the filter: depth 24 gives 3
    // components of 8 bits, depth 8 gives 1 of 8, and depth 1 gives 1 of 1.
    image.components = p.depth == 24 ? 3 : 1;
    image.bits = p.depth == 1 ? 1 : 8;
    try {
        // A bilevel page never consults the lossless option, since Group 4 and Flate both keep
        // every pixel.
        if (p.depth == 1) {
#ifdef SCANBAND_TOOL_TIFF
            const std::vector<uint8_t> g4 = EncodeGroup4(p);
            image.filter = "CCITTFaxDecode";
            image.data.assign(g4.begin(), g4.end());
#else
            image.filter = "FlateDecode";
            image.data = Deflate(PlainRows(p));
#endif
        } else if (!o.lossless) {
#ifdef SCANBAND_TOOL_JPEG
            const std::vector<uint8_t> jpeg = EncodeJpeg(p, o.jpegQuality);
            image.filter = "DCTDecode";
            image.data.assign(jpeg.begin(), jpeg.end());
#else
            throw ToolError("this scanband was built without JPEG support: give --lossless for gray and colour PDF "
                            "pages");
#endif
        } else {
            image.filter = "FlateDecode";
            image.data = Deflate(PlainRows(p));
        }
    } catch (const ToolError&) {
        // Passed on as it is, so that its message does not gain the prefix that other exceptions
        // get below.
        throw;
    } catch (const std::exception& e) {
        throw ToolError(std::string("cannot make the page's PDF image: ") + e.what());
    }
    return image;
}

// A 16 x 2 bilevel page at 300 dpi with 5 bytes of data becomes "16 2 300 1 1 CCITTFaxDecode 5", a
// newline and the 5 bytes. The filter name must hold no whitespace, because the reader splits the
// line there; the data may hold newlines, because the first one ends the header.
std::string SerializePdfImage(const PdfImage& i) {
    std::ostringstream head;
    head << i.width << ' ' << i.height << ' ' << i.dpi << ' ' << i.components << ' ' << i.bits << ' ' << i.filter
         << ' ' << i.data.size() << '\n';
    return head.str() + i.data;
}

PdfImage ParsePdfImage(const std::string& bytes) {
    PdfImage i;
    const size_t end = bytes.find('\n');
    std::istringstream head(bytes.substr(0, end));
    size_t size = 0;
    head >> i.width >> i.height >> i.dpi >> i.components >> i.bits >> i.filter >> size;
    // The missing newline is tested first, so the subtraction never runs with npos. The length
    // must match exactly, which catches both cut-off data and extra bytes, and the dpi range keeps
    // the division in Points away from 0.
    if (end == std::string::npos || !head || bytes.size() - end - 1 != size || i.width < 1 || i.height < 1 ||
        i.dpi < kMinDpi || i.dpi > kMaxDpi) {
        throw ToolError("a page's PDF image came back damaged");
    }
    i.data = bytes.substr(end + 1);
    return i;
}

std::vector<uint8_t> WritePdf(const std::vector<PdfImage>& pages) {
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper document(pdf);
        for (const PdfImage& i : pages) {
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
            std::ostringstream dict;
            dict << "<< /Type /XObject /Subtype /Image /Width " << i.width << " /Height " << i.height
                 << " /ColorSpace " << (i.components == 3 ? "/DeviceRGB" : "/DeviceGray") << " /BitsPerComponent "
                 << i.bits << " >>";
            // The dictionary goes in before the data: replaceStreamData adds the filter and its
            // parameters to it, and replacing the dictionary afterwards would lose them.
            image.replaceDict(QPDFObjectHandle::parse(dict.str()));
            QPDFObjectHandle parms = QPDFObjectHandle::newNull();
            if (i.filter == "CCITTFaxDecode") {
                // Group 4, rows as libtiff encodes them: 0 is black.
                parms = QPDFObjectHandle::parse("<< /K -1 /Columns " + std::to_string(i.width) + " /Rows " +
                                                std::to_string(i.height) + " /BlackIs1 false >>");
            }
            image.replaceStreamData(i.data, QPDFObjectHandle::newName("/" + i.filter), parms);
            // The same two strings size the page and scale the image. PDF draws an image into a
            // unit square, so the cm matrix stretches it to exactly the MediaBox: 2480 x 3508
            // pixels at 300 dpi fill 595.2000 by 841.9200 points.
            const std::string w = Points(i.width, i.dpi), h = Points(i.height, i.dpi);
            QPDFObjectHandle contents =
                QPDFObjectHandle::newStream(&pdf, "q " + w + " 0 0 " + h + " 0 0 cm /Page Do Q\n");
            QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + w + " " + h +
                                                            "] /Resources << /XObject << >> >> >>");
            page.replaceKey("/Contents", contents);
            // The key must be the name that the content stream draws with "/Page Do". The handles
            // returned by getKey refer to the page's own nested dictionaries, so the change lands
            // in the page itself.
            page.getKey("/Resources").getKey("/XObject").replaceKey("/Page", image);
            // A page has to be an indirect object to stand in the page tree; false appends it
            // after the pages already there.
            document.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
        }
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        // The images' streams are written as they were encoded; the same
        // pages make the same bytes.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setDeterministicID(true);
        writer.write();
        // The memory buffer can be fetched only once write() has finished.
        const std::shared_ptr<Buffer> b = writer.getBufferSharedPointer();
        return std::vector<uint8_t>(b->getBuffer(), b->getBuffer() + b->getSize());
    } catch (const std::exception& e) {
        throw ToolError(std::string("cannot make the PDF file: ") + e.what());
    }
}

}  // namespace sbtool

#endif  // SCANBAND_TOOL_PDF
