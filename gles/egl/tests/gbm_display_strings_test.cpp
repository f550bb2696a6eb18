// What every GBM client meets at eglInitialize on a render node: no error
// line (setting the DRM interface version needs DRM master, which a render
// node never is) and an extension string that names each extension once,
// although both the core table and the GBM window system offer
// EGL_EXT_image_dma_buf_import.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gles/egl/tests/zentgl_exports.h"
#include "umd/utils/testsupport/log_lines.h"

namespace {

class GbmDisplayStrings : public ZentglExportsTest {};

TEST_F(GbmDisplayStrings, ARenderNodeDisplayLogsNoErrorAndNamesEachExtensionOnce)
{
    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    TestSupport::LogLines lines;
    ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
    const std::string text = lines.Text();
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("drmSetInterfaceVersion"), std::string::npos) << text;

    const char* extensions = L.eglQueryString(dpy, EGL_EXTENSIONS);
    ASSERT_NE(extensions, nullptr);
    std::istringstream words(extensions);
    std::set<std::string> seen;
    for (std::string name; words >> name;) {
        EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice in: " << extensions;
    }
    for (const char* offered : {"EGL_EXT_image_dma_buf_import", "EGL_EXT_image_dma_buf_import_modifiers",
                                "EGL_KHR_partial_update", "EGL_KHR_image_base"}) {
        EXPECT_EQ(seen.count(offered), 1u) << offered;
    }
    EXPECT_EQ(std::string(extensions).find("  "), std::string::npos) << extensions;
    EXPECT_NE(std::string(extensions).back(), ' ');

    EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
    L.gbm_device_destroy(device);
    L.KmdClose(node);
}

}  // namespace
