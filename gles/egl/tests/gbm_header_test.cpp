// The GBM format codes the installed gbm.h gives clients are libdrm's DRM
// formats of the same names, for every format the GBM back end allocates.
#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include "gles/egl/winsys/gbm_api.h"

TEST(GbmHeader, FormatCodesAreTheDrmFormats)
{
    struct Case {
        const char* name;
        uint32_t gbm;
        uint32_t drm;
    };
#define ROW(n) {#n, GBM_FORMAT_##n, DRM_FORMAT_##n}
    const Case cases[] = {
        ROW(R8),
        ROW(RG88),
        ROW(GR88),
        ROW(ABGR4444),
        ROW(RGBA4444),
        ROW(BGRA4444),
        ROW(ARGB4444),
        ROW(ABGR1555),
        ROW(RGBA5551),
        ROW(BGRA5551),
        ROW(ARGB1555),
        ROW(RGB565),
        ROW(BGR565),
        ROW(XRGB8888),
        ROW(XBGR8888),
        ROW(RGBX8888),
        ROW(BGRX8888),
        ROW(ARGB8888),
        ROW(ABGR8888),
        ROW(RGBA8888),
        ROW(BGRA8888),
        ROW(RGB888),
        ROW(BGR888),
        ROW(ABGR2101010),
        ROW(ARGB2101010),
    };
#undef ROW
    for (const Case& c : cases) {
        EXPECT_EQ(c.gbm, c.drm) << c.name;
    }
}
