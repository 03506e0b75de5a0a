/*
 * scanband: raw scanner blocks in, bitmap rows out.
 *
 * The boundary a scanner driver sees: two records, the bitmap header
 * records, the result codes and the plain C exports. Every field that
 * crosses the boundary is a 32-bit little-endian integer at a fixed offset,
 * so a record written by a host built with another compiler reads the same.
 */
#ifndef SCANBAND_SCANBAND_H
#define SCANBAND_SCANBAND_H

#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* SCANBAND_API is the calling convention of every export and of the trace
 * sink: __cdecl on 32-bit Windows, stated so that it holds whatever a host
 * compiler's default is (a host that declared the functions WINAPI, that is
 * __stdcall, would otherwise unbalance its stack); nothing elsewhere, where
 * there is one convention. A host that declares its own function pointers
 * writes it the same way: int32_t (SCANBAND_API *fn)(int32_t). */
#if defined(_WIN32) && !defined(_WIN64)
#  define SCANBAND_API __cdecl
#else
#  define SCANBAND_API
#endif

/* SCANBAND_EXPORT makes a declaration one of the library's exports. */
#if defined(_WIN32)
#  if defined(SCANBAND_BUILDING)
#    define SCANBAND_EXPORT __declspec(dllexport)
#  else
#    define SCANBAND_EXPORT __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define SCANBAND_EXPORT __attribute__((visibility("default")))
#else
#  define SCANBAND_EXPORT
#endif

/* Result codes: HRESULT values, negative means failure. */
#define SCANBAND_S_OK          ((int32_t)0)
#define SCANBAND_S_UNPADDED    ((int32_t)1) /* block depth not 1, 8 or 24: returned unpadded */
#define SCANBAND_E_INVALIDARG  ((int32_t)0x80070057)
#define SCANBAND_E_OUTOFMEMORY ((int32_t)0x8007000E)
#define SCANBAND_E_FAIL        ((int32_t)0x80004005)
#ifndef E_INVALIDARG
#  define E_INVALIDARG  SCANBAND_E_INVALIDARG
#endif
#ifndef E_OUTOFMEMORY
#  define E_OUTOFMEMORY SCANBAND_E_OUTOFMEMORY
#endif
#ifndef E_FAIL
#  define E_FAIL        SCANBAND_E_FAIL
#endif

/* lTransferMethod */
#define SCANBAND_TRANSFER_FILE       2
#define SCANBAND_TRANSFER_FILE_ALT   256
#define SCANBAND_TRANSFER_CALLBACK   128
#define SCANBAND_TRANSFER_CALLBACK_ALT 512
/* lMirror bits */
#define SCANBAND_MIRROR_BOTTOM_UP    2
#define SCANBAND_MIRROR_HORIZONTAL   4
/* lPatternMode */
#define SCANBAND_PATTERN_CCD         0
#define SCANBAND_PATTERN_CIS         1
#define SCANBAND_PATTERN_NONE        1280
/* lBlockKind */
#define SCANBAND_BLOCK_PAGE_END      5

/* The settings of one page (64 bytes). */
typedef struct ImageParam {
    int32_t lXResolution;   /*  0 page horizontal dpi, the target of every block */
    int32_t lYResolution;   /*  4 page vertical dpi */
    int32_t lDepth;         /*  8 bits per pixel: 1, 8 or 24 */
    int32_t lCompression;   /* 12 copied into biCompression */
    int32_t lReserved16;    /* 16 not read */
    int32_t lMirror;        /* 20 bit 2: bottom-up page; bit 4: mirror rows */
    int32_t lReserved24;    /* 24 not read */
    int32_t lContrast;      /* 28 0..255, 128 neutral */
    int32_t lBrightness;    /* 32 0..255, 128 neutral */
    int32_t lWidthPixels;   /* 36 page width in pixels */
    int32_t lHeightPixels;  /* 40 page height in rows (rows of the page buffer) */
    int32_t lReserved44;    /* 44 not read */
    int32_t lReserved48;    /* 48 not read */
    int32_t lReserved52;    /* 52 not read */
    int32_t lPatternMode;   /* 56 0 CCD, 1 CIS, 1280 no colour-order stage */
    int32_t lReserved60;    /* 60 not read */
} ImageParam;

/* One block on the way in, the processed block on the way out (44 bytes). */
typedef struct ImageInfo {
    int32_t lXResolution;      /*  0 */
    int32_t lYResolution;      /*  4 */
    int32_t lTransferMethod;   /*  8 2/256 file, 128/512 callback */
    int32_t lInputBufferSize;  /* 12 bytes of block data given / processed */
    int32_t lOutputBufferSize; /* 16 bytes returned to the host */
    int32_t lBlockKind;        /* 20 5 = page-end call */
    int32_t lDepth;            /* 24 bits per pixel */
    int32_t lWidthPixels;      /* 28 */
    int32_t lHeightPixels;     /* 32 */
    int32_t lPaddedWidthBytes; /* 36 row pitch after padding (out) */
    int32_t lTempWidthBytes;   /* 40 unpadded row length (out) */
} ImageInfo;

#ifndef _WIN32
/* The Windows bitmap header records, same little-endian layout. */
#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
    uint16_t bfType;      /*  0 "BM" */
    uint32_t bfSize;      /*  2 */
    uint16_t bfReserved1; /*  6 */
    uint16_t bfReserved2; /*  8 */
    uint32_t bfOffBits;   /* 10 */
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;          /*  0 */
    int32_t  biWidth;         /*  4 */
    int32_t  biHeight;        /*  8 */
    uint16_t biPlanes;        /* 12 */
    uint16_t biBitCount;      /* 14 */
    uint32_t biCompression;   /* 16 */
    uint32_t biSizeImage;     /* 20 */
    int32_t  biXPelsPerMeter; /* 24 */
    int32_t  biYPelsPerMeter; /* 28 */
    uint32_t biClrUsed;       /* 32 */
    uint32_t biClrImportant;  /* 36 */
} BITMAPINFOHEADER;
#endif

/* Creates the one processing object; traceSwitch 0 silences the trace. */
SCANBAND_EXPORT int32_t SCANBAND_API InitializeDll(int32_t traceSwitch);
/* Frees every working buffer; the handler stays usable. */
SCANBAND_EXPORT int32_t SCANBAND_API DeleteMemory(void);
/* Destroys the processing object. */
SCANBAND_EXPORT int32_t SCANBAND_API TerminateDll(void);
/* Starts a page. pageBuffer is needed only for bottom-up callback pages. */
SCANBAND_EXPORT int32_t SCANBAND_API SetParameter(const ImageParam* param, uint8_t* pageBuffer);
/* Processes one block (or, with lBlockKind 5, fetches the page's record). */
SCANBAND_EXPORT int32_t SCANBAND_API ProcessImage(ImageInfo* info, uint8_t* block,
                                                  BITMAPFILEHEADER* fileHeader,
                                                  BITMAPINFOHEADER* infoHeader);
/* Routes every trace message to sink(message, context); null restores the
 * default channel. Whether anything is traced is InitializeDll's switch. */
SCANBAND_EXPORT void SCANBAND_API SetTraceSink(void(SCANBAND_API* sink)(const char* message,
                                                                        void* context),
                                               void* context);

/* Page options: opt-in behaviour beyond the original five exports. All
 * zero (the state after InitializeDll, or after a null pointer) is the
 * original behaviour to the byte and to the trace line. */
#define SCANBAND_OPTION_SEAMLESS     1 /* convert the page as a whole, not block by block */
#define SCANBAND_BINARIZE_FIXED      0 /* 1-bit from 8-bit blocks: one fixed level */
#define SCANBAND_BINARIZE_DYNAMIC    1 /* a contrast threshold: each pixel against the ink and paper around it */
#define SCANBAND_BINARIZE_DIFFUSION  2 /* error diffusion, for pictures */
#define SCANBAND_BINARIZE_AUTOMATIC  3 /* one level for the page, Otsu's, from its histogram; holds the page's
                                        * 8-bit rows until it is complete (lHeightPixels rows or the page end),
                                        * refused (E_FAIL) where they would pass 2^31 - 1 bytes */

typedef struct ScanbandPageOptions {
    int32_t lSize;           /*  0 sizeof(ScanbandPageOptions), 24 */
    int32_t lFlags;          /*  4 SCANBAND_OPTION_SEAMLESS or 0 */
    int32_t lBinarization;   /*  8 SCANBAND_BINARIZE_* */
    int32_t lThresholdLevel; /* 12 the fixed level, 1 to 255; 0 means 170 */
    int32_t lThreads;        /* 16 threads a call may use, 0 to 64; 0 or 1: the caller's only */
    int32_t lReserved;       /* 20 0 */
} ScanbandPageOptions;

/* Takes effect at the next SetParameter and holds until changed. A null
 * pointer restores the defaults. A record of another size, an unknown flag,
 * a value out of range or a non-zero lReserved is refused with E_INVALIDARG
 * and changes nothing. */
SCANBAND_EXPORT int32_t SCANBAND_API SetPageOptions(const ScanbandPageOptions* options);

typedef struct ScanbandBlockSizes {
    int32_t lSize;        /*  0 sizeof(ScanbandBlockSizes), 16 */
    int32_t lBufferBytes; /*  4 the least block buffer the ProcessImage call needs (in and out) */
    int32_t lOutputRows;  /*  8 the lHeightPixels it will return */
    int32_t lOutputBytes; /* 12 the lOutputBufferSize it will return */
} ScanbandBlockSizes;

/* What ProcessImage will do with this record, called after SetParameter and
 * before that ProcessImage: it changes nothing and traces nothing. E_FAIL
 * for a record the call will refuse; E_INVALIDARG for a null pointer or a
 * sizes record whose lSize is not 16. */
SCANBAND_EXPORT int32_t SCANBAND_API QueryBlockSizes(const ImageInfo* block, ScanbandBlockSizes* sizes);


/* The page layer: whole pages the host holds, analysed and finished by
 * pure functions. They use no handler (they work with or without
 * InitializeDll), trace nothing and change nothing of the block path;
 * pixel pointers are arguments, never fields. */
#define SCANBAND_PAGE_BOTTOM_UP  1 /* the first row in memory is the page's last (BMP order) */

typedef struct ScanbandPage {
    int32_t lSize;          /*  0 sizeof(ScanbandPage), 32 */
    int32_t lWidthPixels;   /*  4 */
    int32_t lHeightPixels;  /*  8 */
    int32_t lDepth;         /* 12 1, 8 or 24 (24: blue-green-red); 1-bit: a set bit is white */
    int32_t lPitch;         /* 16 bytes from one row to the next, at least the row's bytes */
    int32_t lXResolution;   /* 20 dpi, 1 to 9600 */
    int32_t lYResolution;   /* 24 dpi, 1 to 9600 */
    int32_t lFlags;         /* 28 SCANBAND_PAGE_BOTTOM_UP or 0 */
} ScanbandPage;

/* lColourClass */
#define SCANBAND_COLOUR_BW      0
#define SCANBAND_COLOUR_GRAY    1
#define SCANBAND_COLOUR_COLOUR  2
/* lOrientation when no orientation could be told */
#define SCANBAND_ORIENTATION_UNKNOWN (-1)

/* What AnalyzePage finds. Boxes are in the page's pixels, row 0 the page's
 * top row whatever its order in memory, left and top inclusive, right and
 * bottom exclusive. */
typedef struct ScanbandPageFacts {
    int32_t lSize;                  /*  0 sizeof(ScanbandPageFacts), 80 (set by the host) */
    int32_t lSkewHundredths;        /*  4 skew in hundredths of a degree, counter-clockwise positive */
    int32_t lSkewConfidence;        /*  8 0 to 100 */
    int32_t lSheetFound;            /* 12 1: the sheet stands out from its background */
    int32_t lSheetLeft;             /* 16 the sheet's box (the whole page when not found) */
    int32_t lSheetTop;              /* 20 */
    int32_t lSheetRight;            /* 24 */
    int32_t lSheetBottom;           /* 28 */
    int32_t lContentFound;          /* 32 1: marks were found on the sheet */
    int32_t lContentLeft;           /* 36 the box of the marks (0 0 0 0 when none) */
    int32_t lContentTop;            /* 40 */
    int32_t lContentRight;          /* 44 */
    int32_t lContentBottom;         /* 48 */
    int32_t lBlank;                 /* 52 1: the sheet holds nothing written */
    int32_t lBlankScore;            /* 56 the marks counted; blank when 0 */
    int32_t lColourClass;           /* 60 SCANBAND_COLOUR_* */
    int32_t lOrientation;           /* 64 0, 90, 180, 270: the clockwise turn that makes the page upright; or -1 */
    int32_t lOrientationConfidence; /* 68 0 to 100 */
    int32_t lReserved72;            /* 72 0 */
    int32_t lReserved76;            /* 76 0 */
} ScanbandPageFacts;

/* ScanbandFinishOptions.lFlags */
#define SCANBAND_FINISH_DESKEW  1 /* straighten by the detected skew */
#define SCANBAND_FINISH_CROP    2 /* cut to the sheet, lCropMargin around it */
/* ScanbandFinishOptions.lRotation */
#define SCANBAND_ROTATE_AUTO    (-1) /* by the detected orientation (none when unknown) */
/* ScanbandFinishOptions.lDropout */
#define SCANBAND_DROPOUT_NONE   0
#define SCANBAND_DROPOUT_RED    1
#define SCANBAND_DROPOUT_GREEN  2
#define SCANBAND_DROPOUT_BLUE   3

typedef struct ScanbandFinishOptions {
    int32_t lSize;           /*  0 sizeof(ScanbandFinishOptions), 40 */
    int32_t lFlags;          /*  4 SCANBAND_FINISH_* */
    int32_t lRotation;       /*  8 0, 90, 180, 270 (a clockwise turn) or SCANBAND_ROTATE_AUTO */
    int32_t lCropMargin;     /* 12 hundredths of an inch kept around the sheet, 0 to 100 */
    int32_t lDropout;        /* 16 SCANBAND_DROPOUT_*: a 24-bit page becomes 8-bit without that colour */
    int32_t lOutputDepth;    /* 20 0 (as the page, or 8 after a dropout), 8 or 1 */
    int32_t lBinarization;   /* 24 SCANBAND_BINARIZE_*, for lOutputDepth 1 */
    int32_t lThresholdLevel; /* 28 the fixed level, 1 to 255; 0 means 170 */
    int32_t lDespeckle;      /* 32 the largest speck removed, hundredths of an inch, 0 (off) to 50 */
    int32_t lThreads;        /* 36 threads the call may use, 0 to 64; 0 or 1: the caller's only */
} ScanbandFinishOptions;

/* Fills `facts` from the page. E_INVALIDARG (nothing read or written) for a
 * null pointer, a record of another size, a page that is not 1, 8 or 24
 * bits, non-positive sizes, a resolution out of range, a pitch below the
 * row's bytes, a page of 2^31 bytes or more, or an unknown flag. */
SCANBAND_EXPORT int32_t SCANBAND_API AnalyzePage(const ScanbandPage* page, const uint8_t* pixels,
                                                 ScanbandPageFacts* facts);
/* Finishes the page as `options` ask, in this order: turn, deskew, crop,
 * dropout, output depth, despeckle. With finishedPixels null it fills
 * `finished` alone (lSize set by the host; width, height, depth, pitch,
 * resolutions and flags come back) and the host gives lPitch x
 * lHeightPixels bytes to a second call with the same arguments, which
 * writes exactly them and the same record. The finished page keeps the
 * page's row order. */
SCANBAND_EXPORT int32_t SCANBAND_API FinishPage(const ScanbandPage* page, const uint8_t* pixels,
                                                const ScanbandFinishOptions* options,
                                                ScanbandPage* finished, uint8_t* finishedPixels);
/* FinishPage for a host that already holds the page's facts from
 * AnalyzePage: the same record and the same bytes as FinishPage gives,
 * without searching the page's skew and orientation again (its tones are
 * read again where a crop or deskew needs them). `facts` must be the facts
 * of this very page; facts AnalyzePage cannot write (another size, values
 * out of range, reserved fields not 0) are E_INVALIDARG. */
SCANBAND_EXPORT int32_t SCANBAND_API FinishAnalyzedPage(const ScanbandPage* page, const uint8_t* pixels,
                                                        const ScanbandPageFacts* facts,
                                                        const ScanbandFinishOptions* options,
                                                        ScanbandPage* finished, uint8_t* finishedPixels);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#  define SCANBAND_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define SCANBAND_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
/* Before C11 a false condition still stops the build: an array of size -1.
   Declaring the same extern array again is allowed, so each check is a
   declaration of its own and leaves no stray ';' at file scope. */
#  define SCANBAND_STATIC_ASSERT(c, m) extern int scanband_layout_check[(c) ? 1 : -1]
#endif
#include <stddef.h>
SCANBAND_STATIC_ASSERT(sizeof(ImageParam) == 64, "ImageParam is 64 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lXResolution) == 0, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lYResolution) == 4, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lDepth) == 8, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lCompression) == 12, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lReserved16) == 16, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lMirror) == 20, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lReserved24) == 24, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lContrast) == 28, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lBrightness) == 32, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lWidthPixels) == 36, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lHeightPixels) == 40, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lReserved44) == 44, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lReserved48) == 48, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lReserved52) == 52, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lPatternMode) == 56, "ImageParam layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageParam, lReserved60) == 60, "ImageParam layout");
SCANBAND_STATIC_ASSERT(sizeof(ImageInfo) == 44, "ImageInfo is 44 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lXResolution) == 0, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lYResolution) == 4, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lTransferMethod) == 8, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lInputBufferSize) == 12, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lOutputBufferSize) == 16, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lBlockKind) == 20, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lDepth) == 24, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lWidthPixels) == 28, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lHeightPixels) == 32, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lPaddedWidthBytes) == 36, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(offsetof(ImageInfo, lTempWidthBytes) == 40, "ImageInfo layout");
SCANBAND_STATIC_ASSERT(sizeof(ScanbandPageOptions) == 24, "ScanbandPageOptions is 24 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageOptions, lFlags) == 4, "ScanbandPageOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageOptions, lBinarization) == 8, "ScanbandPageOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageOptions, lThresholdLevel) == 12, "ScanbandPageOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageOptions, lThreads) == 16, "ScanbandPageOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageOptions, lReserved) == 20, "ScanbandPageOptions layout");
SCANBAND_STATIC_ASSERT(sizeof(ScanbandBlockSizes) == 16, "ScanbandBlockSizes is 16 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandBlockSizes, lBufferBytes) == 4, "ScanbandBlockSizes layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandBlockSizes, lOutputRows) == 8, "ScanbandBlockSizes layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandBlockSizes, lOutputBytes) == 12, "ScanbandBlockSizes layout");
SCANBAND_STATIC_ASSERT(sizeof(ScanbandPage) == 32, "ScanbandPage is 32 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lWidthPixels) == 4, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lHeightPixels) == 8, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lDepth) == 12, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lPitch) == 16, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lXResolution) == 20, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lYResolution) == 24, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPage, lFlags) == 28, "ScanbandPage layout");
SCANBAND_STATIC_ASSERT(sizeof(ScanbandPageFacts) == 80, "ScanbandPageFacts is 80 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lSkewHundredths) == 4, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lSheetFound) == 12, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lSheetLeft) == 16, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lContentFound) == 32, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lContentLeft) == 36, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lBlank) == 52, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lColourClass) == 60, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lOrientation) == 64, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandPageFacts, lReserved76) == 76, "ScanbandPageFacts layout");
SCANBAND_STATIC_ASSERT(sizeof(ScanbandFinishOptions) == 40, "ScanbandFinishOptions is 40 bytes");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lFlags) == 4, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lRotation) == 8, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lCropMargin) == 12, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lDropout) == 16, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lOutputDepth) == 20, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lBinarization) == 24, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lThresholdLevel) == 28, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lDespeckle) == 32, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(offsetof(ScanbandFinishOptions, lThreads) == 36, "ScanbandFinishOptions layout");
SCANBAND_STATIC_ASSERT(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER is 14 bytes");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPFILEHEADER, bfSize) == 2, "BITMAPFILEHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPFILEHEADER, bfReserved1) == 6, "BITMAPFILEHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPFILEHEADER, bfReserved2) == 8, "BITMAPFILEHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPFILEHEADER, bfOffBits) == 10, "BITMAPFILEHEADER layout");
SCANBAND_STATIC_ASSERT(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biWidth) == 4, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biHeight) == 8, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biPlanes) == 12, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biBitCount) == 14, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biCompression) == 16, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biSizeImage) == 20, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biYPelsPerMeter) == 28, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biClrUsed) == 32, "BITMAPINFOHEADER layout");
SCANBAND_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biClrImportant) == 36, "BITMAPINFOHEADER layout");

#endif /* SCANBAND_SCANBAND_H */
