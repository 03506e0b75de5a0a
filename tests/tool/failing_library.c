/* Stands in for libscanband.so: forwards every export to the real library,
 * except that the data block numbered SCANBAND_TEST_FAIL_BLOCK (counted
 * from 1 after each SetParameter) reaches it with a width of 0, a record
 * no block can have, so the library fails that block itself; and a block
 * SCANBAND_TEST_CRASH_WIDTH pixels wide makes the process abort, as a
 * library that crashes would. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "scanband/scanband.h"

static void* Real(const char* name) {
    static void* library = NULL;
    if (library == NULL) {
        library = dlopen(SCANBAND_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            fprintf(stderr, "failing library: %s\n", dlerror());
            abort();
        }
    }
    void* f = dlsym(library, name);
    if (f == NULL) {
        fprintf(stderr, "failing library: no %s\n", name);
        abort();
    }
    return f;
}

typedef int32_t (*InitializeFn)(int32_t);
typedef int32_t (*VoidFn)(void);
typedef int32_t (*SetParameterFn)(const ImageParam*, uint8_t*);
typedef int32_t (*ProcessImageFn)(ImageInfo*, uint8_t*, BITMAPFILEHEADER*, BITMAPINFOHEADER*);
typedef void (*SinkFn)(const char*, void*);
typedef void (*SetTraceSinkFn)(SinkFn, void*);
typedef int32_t (*SetPageOptionsFn)(const ScanbandPageOptions*);
typedef int32_t (*QueryBlockSizesFn)(const ImageInfo*, ScanbandBlockSizes*);

static int g_block = 0;

int32_t InitializeDll(int32_t traceSwitch) { return ((InitializeFn)Real("InitializeDll"))(traceSwitch); }
int32_t DeleteMemory(void) { return ((VoidFn)Real("DeleteMemory"))(); }
int32_t TerminateDll(void) { return ((VoidFn)Real("TerminateDll"))(); }

int32_t SetParameter(const ImageParam* param, uint8_t* pageBuffer) {
    g_block = 0;
    return ((SetParameterFn)Real("SetParameter"))(param, pageBuffer);
}

int32_t ProcessImage(ImageInfo* info, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                     BITMAPINFOHEADER* infoHeader) {
    ProcessImageFn real = (ProcessImageFn)Real("ProcessImage");
    const char* failing = getenv("SCANBAND_TEST_FAIL_BLOCK");
    const char* crashing = getenv("SCANBAND_TEST_CRASH_WIDTH");
    if (info != NULL && crashing != NULL && info->lWidthPixels == atoi(crashing)) abort();
    if (info != NULL && info->lBlockKind != SCANBAND_BLOCK_PAGE_END && failing != NULL &&
        ++g_block == atoi(failing)) {
        ImageInfo broken = *info;
        broken.lWidthPixels = 0;
        return real(&broken, block, fileHeader, infoHeader);
    }
    return real(info, block, fileHeader, infoHeader);
}

int32_t SetPageOptions(const ScanbandPageOptions* options) {
    return ((SetPageOptionsFn)Real("SetPageOptions"))(options);
}

int32_t QueryBlockSizes(const ImageInfo* block, ScanbandBlockSizes* sizes) {
    return ((QueryBlockSizesFn)Real("QueryBlockSizes"))(block, sizes);
}

void SetTraceSink(SinkFn sink, void* context) { ((SetTraceSinkFn)Real("SetTraceSink"))(sink, context); }
