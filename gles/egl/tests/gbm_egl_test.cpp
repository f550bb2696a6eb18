// The GBM back end of the built libzentgl.so: an EGL display on a
// gbm_device and window buffers of a gbm_surface that EGL acquires and
// presents while the application locks and releases front buffers.  The
// window slots are driven through the exported back-end table, as the
// surface and swap code of the library drive them.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/open_fds.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_drm.h"
#include "umd/utils/testsupport/buffer_sharing.h"

namespace {

using egl_test::AwaitFdChangesSince;
using egl_test::OpenFdTargets;
using TestSupport::kVrlc;

// Drops the reference acquire_buffer gave the caller; the buffer object
// keeps its own, so this never destroys the colour buffer.
void DropCallerReference(egl_color_buffer* buffer)
{
    ASSERT_GT(__atomic_sub_fetch(&buffer->reference_count, 1, __ATOMIC_ACQ_REL), 0);
}

class GbmEgl : public ZentglExportsTest {
protected:
    // One display for the suite: a GBM display initialised and terminated
    // again and again is not what these tests are about.
    static void TearDownTestSuite()
    {
        if (L.KmdClose == nullptr) {
            return;  // the suite's set-up stopped before the library was resolved
        }
        if (s_dpy != EGL_NO_DISPLAY) {
            EXPECT_EQ(L.eglTerminate(s_dpy), EGL_TRUE);
            s_dpy = EGL_NO_DISPLAY;
        }
        L.gbm_device_destroy(s_device);
        s_device = nullptr;
        L.KmdClose(s_node);
        s_node = -1;
    }

    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NE(L.KmdOpen, nullptr);
        if (s_dpy == EGL_NO_DISPLAY) {
            ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(s_node, s_device, s_dpy));
        }
        node = s_node;
        device = s_device;
        dpy = s_dpy;
        gems = egl_test::LiveGems();
        ops = L.egl_winsys_get_implementation_gbm();
        winsys = static_cast<egl_display*>(dpy)->connection;
        ASSERT_NE(winsys, nullptr);
    }
    void TearDown() override { EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u); }

    static int s_node;
    static gbm_device* s_device;
    static EGLDisplay s_dpy;

    EGLint Attrib(EGLConfig config, EGLint attribute)
    {
        EGLint value = -2;
        EXPECT_EQ(L.eglGetConfigAttrib(dpy, config, attribute, &value), EGL_TRUE) << std::hex << attribute;
        return value;
    }

    // The first config with these colour sizes and a window bit, or null.
    const egl_config* FindConfig(EGLint r, EGLint g, EGLint b, EGLint a)
    {
        EGLint count = 0;
        L.eglGetConfigs(dpy, nullptr, 0, &count);
        std::vector<EGLConfig> configs(static_cast<size_t>(count));
        L.eglGetConfigs(dpy, configs.data(), count, &count);
        for (EGLConfig c : configs) {
            if (Attrib(c, EGL_RED_SIZE) == r && Attrib(c, EGL_GREEN_SIZE) == g && Attrib(c, EGL_BLUE_SIZE) == b &&
                Attrib(c, EGL_ALPHA_SIZE) == a && (Attrib(c, EGL_SURFACE_TYPE) & EGL_WINDOW_BIT) != 0) {
                return static_cast<const egl_config*>(c);
            }
        }
        return nullptr;
    }

    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    const egl_winsys_ops* ops = nullptr;
    void* winsys = nullptr;
    std::vector<uint64_t> gems;  // the node's handles before the test
};

TEST_F(GbmEgl, ConfigsCarryTheScanOutVisuals)
{
    EGLint count = 0;
    ASSERT_EQ(L.eglGetConfigs(dpy, nullptr, 0, &count), EGL_TRUE);
    std::vector<EGLConfig> configs(static_cast<size_t>(count));
    ASSERT_EQ(L.eglGetConfigs(dpy, configs.data(), count, &count), EGL_TRUE);
    int xr24 = 0;
    int ar24 = 0;
    for (EGLConfig c : configs) {
        EGLint r = Attrib(c, EGL_RED_SIZE), g = Attrib(c, EGL_GREEN_SIZE), b = Attrib(c, EGL_BLUE_SIZE);
        EGLint a = Attrib(c, EGL_ALPHA_SIZE);
        EGLint visual = Attrib(c, EGL_NATIVE_VISUAL_ID);
        EGLint type = Attrib(c, EGL_SURFACE_TYPE);
        SCOPED_TRACE(testing::Message() << "config " << Attrib(c, EGL_CONFIG_ID) << " rgba " << r << g << b << a);
        // A config without a native visual has visual 0; none has a type.
        EXPECT_EQ(Attrib(c, EGL_NATIVE_VISUAL_TYPE), EGL_NONE);
        // GBM surfaces exist in 8-bit formats only.
        bool eligible = r == 8 && g == 8 && b == 8 && a <= 8;
        if (!eligible) {
            EXPECT_EQ(visual, 0);
            EXPECT_EQ(type & EGL_WINDOW_BIT, 0);
            continue;
        }
        if (visual == 0) {  // a config kept from windows
            continue;
        }
        EXPECT_EQ(visual, static_cast<EGLint>(a == 0 ? DRM_FORMAT_XRGB8888 : DRM_FORMAT_ARGB8888));
        EXPECT_EQ(type & (EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT),
                  EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT);
        (a == 0 ? xr24 : ar24) += 1;
    }
    EXPECT_GT(xr24, 0);
    EXPECT_GT(ar24, 0);
    const char* extensions = L.eglQueryString(dpy, EGL_EXTENSIONS);
    ASSERT_NE(extensions, nullptr);
    // The back end names the dma-buf import first, so the core list's
    // repetition of it goes; the Wayland server's name, registered last,
    // comes first, then the blob cache's, registered after the built-in four.
    EXPECT_EQ(std::string(extensions).rfind("EGL_WL_bind_wayland_display EGL_ANDROID_blob_cache EGL_KHR_partial_update "
                                            "EGL_EXT_image_dma_buf_import EGL_KHR_config_attribs EGL_KHR_image ",
                                            0),
              0u);
    EXPECT_NE(std::string(extensions).find("EGL_EXT_create_context_robustness EGL_EXT_image_dma_buf_import_modifiers"),
              std::string::npos);
    // Texture levels are image sources.
    EXPECT_NE(std::string(extensions).find("EGL_KHR_gl_texture_2D_image"), std::string::npos);
}

// Every config offered for windows makes one on a gbm_surface of its own
// visual, through eglCreateWindowSurface.
TEST_F(GbmEgl, EveryWindowConfigMakesAWindowOnItsOwnVisual)
{
    EGLint count = 0;
    ASSERT_EQ(L.eglGetConfigs(dpy, nullptr, 0, &count), EGL_TRUE);
    std::vector<EGLConfig> configs(static_cast<size_t>(count));
    ASSERT_EQ(L.eglGetConfigs(dpy, configs.data(), count, &count), EGL_TRUE);
    int windows = 0;
    for (EGLConfig c : configs) {
        if ((Attrib(c, EGL_SURFACE_TYPE) & EGL_WINDOW_BIT) == 0) {
            continue;
        }
        const EGLint visual = Attrib(c, EGL_NATIVE_VISUAL_ID);
        SCOPED_TRACE(testing::Message() << "config " << Attrib(c, EGL_CONFIG_ID) << " rgba "
                                        << Attrib(c, EGL_RED_SIZE) << Attrib(c, EGL_GREEN_SIZE)
                                        << Attrib(c, EGL_BLUE_SIZE) << Attrib(c, EGL_ALPHA_SIZE) << " visual "
                                        << std::hex << visual);
        gbm_surface* surface = L.gbm_surface_create(device, 32, 32, static_cast<uint32_t>(visual),
                                               GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
        ASSERT_NE(surface, nullptr);
        EGLSurface window = L.eglCreateWindowSurface(dpy, c, reinterpret_cast<EGLNativeWindowType>(surface), nullptr);
        EXPECT_NE(window, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        if (window != EGL_NO_SURFACE) {
            ++windows;
            EXPECT_EQ(L.eglDestroySurface(dpy, window), EGL_TRUE);
        }
        L.gbm_surface_destroy(surface);
    }
    EXPECT_GT(windows, 0);
}

TEST_F(GbmEgl, PlatformDisplayArguments)
{
    const EGLint attributes[] = {EGL_WIDTH, 1, EGL_NONE};
    EXPECT_EQ(L.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_KHR, device, attributes), EGL_NO_DISPLAY);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    // The emulated node's unique name is its path, which a Wayland client
    // of this display is sent to open.
    EXPECT_STREQ(ops->get_device_name(winsys), "/dev/dri/renderD128");
    EXPECT_EQ(ops->get_device_name(nullptr), nullptr);
    EXPECT_EQ(ops->authenticate_magic(nullptr, 1), EGL_BAD_ACCESS);
}

// The GBM platform has two names with one enum; clients written against
// the older MESA name (waffle, and the test suites built on it) look for
// that one only.
TEST_F(GbmEgl, ThePlatformAnswersToBothItsNames)
{
    const char* client = L.eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    ASSERT_NE(client, nullptr);
    std::vector<std::string> names;
    for (const char* at = client; *at != '\0';) {
        const char* end = strchr(at, ' ');
        names.emplace_back(at, end != nullptr ? end : at + strlen(at));
        at = end != nullptr ? end + 1 : at + strlen(at);
    }
    const auto khr = std::find(names.begin(), names.end(), "EGL_KHR_platform_gbm");
    const auto mesa = std::find(names.begin(), names.end(), "EGL_MESA_platform_gbm");
    ASSERT_NE(khr, names.end());
    ASSERT_NE(mesa, names.end());
    EXPECT_EQ(mesa, khr + 1);
    EXPECT_EQ(L.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_MESA, device, nullptr), dpy);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    // eglGetDisplay takes Wayland displays only.
    EXPECT_EQ(L.eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(device)), EGL_NO_DISPLAY);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
}

// EGL_DEFAULT_DISPLAY is a device of the driver's choosing: a render node
// it opens itself (the emulated one here) and closes again at termination.
TEST_F(GbmEgl, TheDefaultDisplayOpensARenderNode)
{
    const auto fds = OpenFdTargets();
    EGLDisplay chosen = L.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_KHR, EGL_DEFAULT_DISPLAY, nullptr);
    ASSERT_NE(chosen, EGL_NO_DISPLAY);
    EXPECT_NE(chosen, dpy);
    EXPECT_EQ(L.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_MESA, EGL_DEFAULT_DISPLAY, nullptr), chosen);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(L.eglInitialize(chosen, nullptr, nullptr), EGL_TRUE) << std::hex << L.eglGetError();
        EGLint count = 0;
        EXPECT_EQ(L.eglGetConfigs(chosen, nullptr, 0, &count), EGL_TRUE);
        EXPECT_GT(count, 0);
        auto* connection = static_cast<egl_display*>(chosen)->connection;
        EXPECT_STREQ(ops->get_device_name(connection), "/dev/dri/renderD128");
        EXPECT_EQ(L.eglTerminate(chosen), EGL_TRUE);
        EXPECT_EQ(AwaitFdChangesSince(fds), "") << "the node is closed with the display";
    }
}

TEST_F(GbmEgl, SurfaceCyclesBuffersThroughLockAndRelease)
{
    const egl_config* config = FindConfig(8, 8, 8, 0);
    ASSERT_NE(config, nullptr);
    gbm_surface* surface =
        L.gbm_surface_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
    ASSERT_NE(surface, nullptr);
    void* window = nullptr;
    uint64_t format = 0;
    ASSERT_EQ(ops->create_window_surface(winsys, surface, nullptr, config, &window, &format, 0), EGL_SUCCESS);
    EXPECT_EQ(format, 0x25A0Au);
    void* second = nullptr;
    EXPECT_EQ(ops->create_window_surface(winsys, surface, nullptr, config, &second, &format, 0),
              EGL_BAD_NATIVE_WINDOW)
        << "a gbm_surface backs one EGL surface at a time";
    EXPECT_EQ(ops->query_window_attribute(window, EGL_WIDTH), 64u);
    EXPECT_EQ(ops->query_window_attribute(window, EGL_HEIGHT), 32u);
    EXPECT_EQ(ops->query_window_attribute(window, EGL_RENDER_BUFFER), 0xFFFFFFFFu);

    // Frame 1 renders into A and presents it; the application locks it.
    egl_color_buffer* a = nullptr;
    ASSERT_EQ(ops->acquire_buffer(winsys, window, &a), EGL_SUCCESS);
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(surface), nullptr) << "nothing is presented yet";
    EXPECT_EQ(ops->present_buffer(winsys, window, a, 0, nullptr, nullptr), 1);
    gbm_bo* front_a = L.gbm_surface_lock_front_buffer(surface);
    ASSERT_NE(front_a, nullptr);
    EXPECT_EQ(L.gbm_surface_has_free_buffers(surface), 0);
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(surface), nullptr) << "one presented buffer is locked once";

    // Frame 2 needs a second buffer while A is scanned out.
    egl_color_buffer* b = nullptr;
    ASSERT_EQ(ops->acquire_buffer(winsys, window, &b), EGL_SUCCESS);
    EXPECT_NE(b, a);
    EXPECT_EQ(ops->present_buffer(winsys, window, b, 0, nullptr, nullptr), 1);
    gbm_bo* front_b = L.gbm_surface_lock_front_buffer(surface);
    ASSERT_NE(front_b, nullptr);
    EXPECT_NE(front_b, front_a);

    // A goes back to the surface and is rendered again in frame 3.
    L.gbm_surface_release_buffer(surface, front_a);
    EXPECT_EQ(L.gbm_surface_has_free_buffers(surface), 1);
    egl_color_buffer* again = nullptr;
    ASSERT_EQ(ops->acquire_buffer(winsys, window, &again), EGL_SUCCESS);
    EXPECT_EQ(again, a) << "a free buffer is reused with its colour buffer";
    EXPECT_EQ(L.gbm_surface_has_free_buffers(surface), 0);
    // Presenting A again while B is locked leaves B with the application.
    EXPECT_EQ(ops->present_buffer(winsys, window, again, 0, nullptr, nullptr), 1);
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(surface), front_a);
    L.gbm_surface_release_buffer(surface, front_b);
    L.gbm_surface_release_buffer(surface, front_a);
    EXPECT_EQ(L.gbm_surface_has_free_buffers(surface), 1);
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 2u) << "two buffers served three frames";

    DropCallerReference(a);
    DropCallerReference(b);
    DropCallerReference(again);
    ops->destroy_window_surface(winsys, window);
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u) << "the window's buffers went with it";
    // Unbound again: another EGL surface may take it.
    ASSERT_EQ(ops->create_window_surface(winsys, surface, nullptr, config, &window, &format, 0), EGL_SUCCESS);
    ops->destroy_window_surface(winsys, window);
    L.gbm_surface_destroy(surface);
}

TEST_F(GbmEgl, WindowSurfaceRefusals)
{
    const egl_config* rgb888 = FindConfig(8, 8, 8, 0);
    const egl_config* rgb565 = FindConfig(5, 6, 5, 0);
    ASSERT_NE(rgb888, nullptr);
    gbm_surface* surface = L.gbm_surface_create(device, 16, 16, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(surface, nullptr);
    void* window = nullptr;
    uint64_t format = 0;
    EXPECT_EQ(ops->create_window_surface(winsys, surface, nullptr, rgb888, &window, &format, 1), EGL_BAD_ACCESS);
    EXPECT_EQ(ops->create_window_surface(winsys, nullptr, nullptr, rgb888, &window, &format, 0),
              EGL_BAD_NATIVE_WINDOW);
    EXPECT_EQ(ops->create_window_surface(nullptr, surface, nullptr, rgb888, &window, &format, 0),
              EGL_BAD_NATIVE_WINDOW);
    if (rgb565 != nullptr) {
        EXPECT_EQ(ops->create_window_surface(winsys, surface, nullptr, rgb565, &window, &format, 0), EGL_BAD_MATCH);
    }
    // None of the refusals bound the surface.
    ASSERT_EQ(ops->create_window_surface(winsys, surface, nullptr, rgb888, &window, &format, 0), EGL_SUCCESS);
    ops->destroy_window_surface(winsys, window);
    L.gbm_surface_destroy(surface);

    EXPECT_EQ(ops->query_window_attribute(nullptr, EGL_WIDTH), 0xFFFFFFFFu);
    struct Case {
        EGLenum target;
        EGLint attribute;
        EGLint result;
    } images[] = {
        {EGL_LINUX_DMA_BUF_EXT, EGL_WIDTH, EGL_SUCCESS},
        {EGL_LINUX_DMA_BUF_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT, EGL_SUCCESS},
        {EGL_LINUX_DMA_BUF_EXT, EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT, EGL_SUCCESS},
        {EGL_LINUX_DMA_BUF_EXT, EGL_IMAGE_PRESERVED_KHR, EGL_BAD_PARAMETER},
        {EGL_GL_TEXTURE_2D_KHR, EGL_WIDTH, EGL_BAD_MATCH},
    };
    for (const Case& c : images) {
        SCOPED_TRACE(testing::Message() << std::hex << c.target << " " << c.attribute);
        EXPECT_EQ(ops->check_image_attribute(c.target, c.attribute), c.result);
    }
}

TEST_F(GbmEgl, SurfacesWithModifierListsAllocateFromThem)
{
    const egl_config* rgba = FindConfig(8, 8, 8, 8);
    ASSERT_NE(rgba, nullptr);
    struct Case {
        const char* what;
        std::vector<uint64_t> modifiers;
        uint64_t modifier;
    } cases[] = {
        {"empty list: linear", {}, 0},
        {"compressed", {kVrlc}, kVrlc},
        {"a list leading with linear", {0, kVrlc}, 0},
        {"an unknown modifier first", {0x0100000000000001ull, kVrlc}, kVrlc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gbm_surface* surface = L.gbm_surface_create_with_modifiers(device, 64, 64, DRM_FORMAT_ABGR8888,
                                                                    c.modifiers.data(),
                                                            static_cast<unsigned>(c.modifiers.size()));
        ASSERT_NE(surface, nullptr);
        void* window = nullptr;
        uint64_t format = 0;
        ASSERT_EQ(ops->create_window_surface(winsys, surface, nullptr, rgba, &window, &format, 0), EGL_SUCCESS);
        egl_color_buffer* buffer = nullptr;
        ASSERT_EQ(ops->acquire_buffer(winsys, window, &buffer), EGL_SUCCESS);
        ASSERT_EQ(ops->present_buffer(winsys, window, buffer, 0, nullptr, nullptr), 1);
        gbm_bo* bo = L.gbm_surface_lock_front_buffer(surface);
        ASSERT_NE(bo, nullptr);
        EXPECT_EQ(L.gbm_bo_get_modifier(bo), c.modifier);
        EXPECT_EQ(L.gbm_bo_get_plane_count(bo), c.modifier != 0 ? 2 : 1);
        // The colour buffer is laid out as its buffer is, whatever the
        // surface's own word says.
        EXPECT_EQ(buffer->format, c.modifier != 0 ? 0x203025688u : 0x25688u) << std::hex << buffer->format;
        L.gbm_surface_release_buffer(surface, bo);
        DropCallerReference(buffer);
        ops->destroy_window_surface(winsys, window);
        L.gbm_surface_destroy(surface);
    }
}

int GbmEgl::s_node = -1;
gbm_device* GbmEgl::s_device = nullptr;
EGLDisplay GbmEgl::s_dpy = EGL_NO_DISPLAY;

}  // namespace
