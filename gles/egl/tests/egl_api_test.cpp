// The EGL entry points through the built libzentgl.so, loaded as an
// application loads it, on the emulated device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/tests/zentgl_exports.h"
#include "umd/utils/testsupport/buffer_sharing.h"

namespace {

// libdrm's code, as the EGLint an attribute list carries.
constexpr EGLint fourcc(char a, char b, char c, char d)
{
    // fourcc_code puts the first character in the lowest byte, so 'R', '8', ' ', ' ' gives
    // 0x20203852. With ASCII characters the top bit stays clear, so the cast to the signed EGLint
    // keeps the value positive.
    return static_cast<EGLint>(fourcc_code(a, b, c, d));
}

// SetUp does not initialise the display itself, so a test that needs configs or display strings
// calls Initialised() first, and the tests of uninitialised behaviour work from the bare
// eglGetDisplay handle. eglGetError clears what it returns, so a check of the error has to come
// straight after the call it belongs to.
class EglApi : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        // The library does not export this entry point as a symbol, as the table of built-in names
        // below records, so its pointer is checked here. A fatal failure in SetUp makes gtest skip
        // the test body, which keeps a test from calling through null.
        ASSERT_NE(L.eglGetPlatformDisplayEXT, nullptr);
    }
    // The default display, initialised.
    EGLDisplay Initialised()
    {
        // EXPECT is used here because the ASSERT macros need a function that returns void. A
        // failed step is recorded and the handle is returned all the same.
        EGLDisplay dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        EXPECT_NE(dpy, EGL_NO_DISPLAY);
        EXPECT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        return dpy;
    }
    // Turns the opaque handles eglChooseConfig returns into their EGL_CONFIG_ID values, in the
    // same order, so that a test can compare both the matches and their sorting with a plain list
    // of numbers.
    std::vector<EGLint> ChosenIds(EGLDisplay dpy, const EGLint* attributes)
    {
        // Room for 32 handles against the 25 configs the library reports, so a full match is not
        // cut short. More than 32 configs would need a larger array.
        EGLConfig configs[32];
        // If the call fails without writing the count, -1 makes the loop below run zero times, and
        // the result is an empty list rather than ids read from unset handles.
        EGLint n = -1;
        EXPECT_EQ(L.eglChooseConfig(dpy, attributes, configs, 32, &n), EGL_TRUE);
        std::vector<EGLint> ids;
        for (EGLint i = 0; i < n; ++i) {
            EGLint id = 0;
            EXPECT_EQ(L.eglGetConfigAttrib(dpy, configs[i], EGL_CONFIG_ID, &id), EGL_TRUE);
            ids.push_back(id);
        }
        return ids;
    }
};

TEST_F(EglApi, AFailureIsReportedOnceThenSuccess)
{
    // Desktop GL is refused and the refusal must not change the bound API, which is why
    // eglQueryAPI still has to answer OpenGL ES at the end of this block.
    EXPECT_EQ(L.eglBindAPI(EGL_OPENGL_API), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    // The first eglGetError handed over the error and reset it, so a second read finds success.
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(L.eglQueryAPI(), static_cast<EGLenum>(EGL_OPENGL_ES_API));

    // The error of this call is deliberately left unread: it is still pending when the next
    // eglBindAPI succeeds, and the eglGetError after that would return EGL_BAD_PARAMETER if
    // success did not overwrite it.
    EXPECT_EQ(L.eglBindAPI(EGL_OPENVG_API), EGL_FALSE);
    // A later successful call overwrites the error.
    EXPECT_EQ(L.eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(L.eglWaitClient(), EGL_TRUE);
    EXPECT_EQ(L.eglWaitGL(), EGL_TRUE);
    EXPECT_EQ(L.eglQueryAPI(), static_cast<EGLenum>(EGL_OPENGL_ES_API));
}

TEST_F(EglApi, ErrorsAreKeptPerThread)
{
    // Leaves an error pending on the main thread before the other thread starts, so that a record
    // shared between threads would show up there as EGL_BAD_PARAMETER.
    EXPECT_EQ(L.eglBindAPI(EGL_OPENGL_API), EGL_FALSE);
    EGLint other = -1;
    EGLBoolean released = EGL_FALSE;
    // The lambda writes its results through references, and join() comes before they are read, so
    // there is no race on them.
    std::thread([&] {
        other = L.eglGetError();
        released = L.eglReleaseThread();
    }).join();
    EXPECT_EQ(other, EGL_SUCCESS);
    EXPECT_EQ(released, EGL_TRUE);
    // Neither the other thread's eglGetError, which would clear a shared error, nor its
    // eglReleaseThread has touched this thread's pending error.
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

TEST_F(EglApi, ReleaseThreadOnAFreshThreadSucceedsAndALaterCallStartsAfresh)
{
    EGLBoolean fresh = EGL_FALSE;
    EGLint after = -1;
    std::thread([&] {
        // This has to be the first EGL call on the new thread, since the case under test is a
        // release with nothing set up yet.
        fresh = L.eglReleaseThread();
        // Sets EGL_BAD_PARAMETER just before the release. If the release kept the thread's state,
        // the eglGetError below would return that error instead of success.
        L.eglBindAPI(EGL_OPENGL_API);
        L.eglReleaseThread();
        after = L.eglGetError();  // a new record: the error went with the old one
        L.eglReleaseThread();
    }).join();
    EXPECT_EQ(fresh, EGL_TRUE);
    EXPECT_EQ(after, EGL_SUCCESS);
}

TEST_F(EglApi, DmaBufFormatsInOrder)
{
    // The order is part of the contract: the vectors are compared element by element, and a short
    // query must return the leading entries. A new format needs its entry at the right position
    // here and a change to each 28 below.
    const EGLint expected[] = {
        fourcc('R', '8', ' ', ' '), fourcc('R', 'G', '8', '8'), fourcc('G', 'R', '8', '8'), fourcc('R', 'G', '1', '6'),
        fourcc('B', 'G', '1', '6'), fourcc('X', 'R', '2', '4'), fourcc('X', 'B', '2', '4'), fourcc('R', 'X', '2', '4'),
        fourcc('B', 'X', '2', '4'), fourcc('A', 'R', '1', '2'), fourcc('A', 'B', '1', '2'), fourcc('A', 'R', '1', '5'),
        fourcc('A', 'B', '1', '5'), fourcc('A', 'R', '2', '4'), fourcc('A', 'B', '2', '4'), fourcc('R', 'A', '2', '4'),
        fourcc('B', 'A', '2', '4'), fourcc('R', 'G', '2', '4'), fourcc('B', 'G', '2', '4'), fourcc('A', 'B', '3', '0'),
        fourcc('A', 'R', '3', '0'), fourcc('Y', 'U', 'Y', 'V'), fourcc('U', 'Y', 'V', 'Y'), fourcc('N', 'V', '1', '6'),
        fourcc('Y', 'U', '1', '6'), fourcc('N', 'V', '1', '2'), fourcc('N', 'V', '2', '1'), fourcc('Y', 'U', '2', '4'),
    };
    // No display check: any handle will do.
    EGLDisplay any = reinterpret_cast<EGLDisplay>(0x1234);
    EGLint n = -1;
    // A limit of 0 with a null array asks for the count alone, which is how a caller learns how
    // large an array to allocate.
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(any, 0, nullptr, &n), EGL_TRUE);
    EXPECT_EQ(n, 28);

    // Larger than the list and filled with 0, which is no format code in the table, so element 28
    // still being 0 shows that nothing was written after the 28 entries.
    std::vector<EGLint> all(40, 0);
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(any, 40, all.data(), &n), EGL_TRUE);
    ASSERT_EQ(n, 28);
    EXPECT_EQ(std::vector<EGLint>(all.begin(), all.begin() + 28), std::vector<EGLint>(expected, expected + 28));
    EXPECT_EQ(all[28], 0);

    // The limit is 10 but the array holds 12, so an overrun lands in memory the test owns and can
    // see. The count returned is the number written, 10, and not the 28 available.
    std::vector<EGLint> ten(12, 0);
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(any, 10, ten.data(), &n), EGL_TRUE);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::vector<EGLint>(ten.begin(), ten.begin() + 10), std::vector<EGLint>(expected, expected + 10));
    EXPECT_EQ(ten[10], 0);

    // Each row breaks one rule and is otherwise acceptable. The last one, for example, has a limit
    // of 0 and no array, which is a valid counting query except that the count pointer is null.
    struct Case {
        const char* name;
        EGLint max;
        bool array;
        bool count;
    } refused[] = {
        {"negative max_formats", -1, true, true},
        {"formats wanted but no array", 5, false, true},
        {"no count", 0, false, false},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(L.eglQueryDmaBufFormatsEXT(any, c.max, c.array ? all.data() : nullptr, c.count ? &n : nullptr),
                  EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    }
}

TEST_F(EglApi, DmaBufModifiers)
{
    // This test does not initialise the display: the query is expected to work on the handle as
    // eglGetDisplay returns it. Unlike the format query it does check the handle, as the stray one
    // near the end shows.
    EGLDisplay dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    constexpr EGLuint64KHR kVrlc = TestSupport::kVrlc;
    // Marks slots the call left alone. Zero would not do, because 0 is itself the linear modifier
    // and a valid answer.
    constexpr EGLuint64KHR kUnwritten = 7;
    // Formats with a compressed layout list it first, then linear, which
    // is how GBM allocates them too.
    struct Case {
        EGLint format;
        std::vector<EGLuint64KHR> modifiers;
    } cases[] = {
        {fourcc('X', 'R', '2', '4'), {kVrlc, 0}}, {fourcc('A', 'B', '3', '0'), {kVrlc, 0}},
        {fourcc('R', 'X', '2', '4'), {kVrlc, 0}}, {fourcc('N', 'V', '1', '2'), {0}},
        {fourcc('R', 'G', '1', '6'), {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EGLint n = -1;
        ASSERT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, c.format, 0, nullptr, nullptr, &n), EGL_TRUE);
        EXPECT_EQ(n, static_cast<EGLint>(c.modifiers.size()));
        // One slot more than the longest expected list, so at least one marker has to survive in
        // each case.
        EGLuint64KHR modifiers[3] = {kUnwritten, kUnwritten, kUnwritten};
        EGLBoolean external[3] = {7, 7, 7};
        ASSERT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, c.format, 3, modifiers, external, &n), EGL_TRUE);
        ASSERT_EQ(n, static_cast<EGLint>(c.modifiers.size()));
        std::vector<EGLuint64KHR> written(modifiers, modifiers + 3);
        std::vector<EGLuint64KHR> expected = c.modifiers;
        // Pads the expected list with the marker so that one comparison covers both the written
        // and the unwritten slots: a format with just the linear modifier expects {0, 7, 7}.
        expected.resize(3, kUnwritten);
        EXPECT_EQ(written, expected);
        for (EGLint i = 0; i < 3; ++i) {
            // A written entry must say EGL_FALSE, meaning the layout is not limited to external
            // textures, and entries past the count must keep their 7.
            EXPECT_EQ(external[i], i < n ? EGL_FALSE : 7);
        }
        // A short array gets the first ones.
        EGLuint64KHR first = kUnwritten;
        // With room for one entry the count is 1 even for formats that have two modifiers. The
        // external array is optional and may be null.
        ASSERT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, c.format, 1, &first, nullptr, &n), EGL_TRUE);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(first, c.modifiers[0]);
    }
    // A format outside the reported list is refused, as the extension asks.
    for (EGLint unsupported : {fourcc('B', 'A', '3', '0'), fourcc('Y', 'V', '1', '2'), 0}) {
        SCOPED_TRACE(unsupported);
        EGLuint64KHR untouched = kUnwritten;
        EGLint n = -1;
        // Both forms of the query, fetching and counting, must refuse the format. The outputs are
        // checked afterwards because a refused call has to leave the array and the count as they
        // were.
        EXPECT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, unsupported, 1, &untouched, nullptr, &n), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
        EXPECT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, unsupported, 0, nullptr, nullptr, &n), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
        EXPECT_EQ(untouched, kUnwritten);
        EXPECT_EQ(n, -1);
    }
    EGLint n = -1;
    EGLuint64KHR modifier;
    // The address of a local variable stands in for a handle the library never gave out. The
    // format and the size are valid, so the handle is the one thing left to refuse.
    EXPECT_EQ(L.eglQueryDmaBufModifiersEXT(reinterpret_cast<EGLDisplay>(&n), fourcc('X', 'R', '2', '4'), 1, &modifier,
                                       nullptr, &n),
              EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
    EXPECT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, fourcc('X', 'R', '2', '4'), -1, &modifier, nullptr, &n), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

TEST_F(EglApi, DefaultDisplayIsOneHandleAndOtherPlatformsAreRefused)
{
    EGLDisplay a = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLDisplay b = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EXPECT_NE(a, EGL_NO_DISPLAY);
    EXPECT_EQ(a, b);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);

    const EGLint none[] = {EGL_NONE};
    // Wayland with a null native display is the default display, so it must give the same handle
    // and not a second object. An empty attribute list counts the same as none.
    EXPECT_EQ(L.eglGetPlatformDisplayEXT(EGL_PLATFORM_WAYLAND_KHR, nullptr, nullptr), a);
    EXPECT_EQ(L.eglGetPlatformDisplayEXT(EGL_PLATFORM_WAYLAND_KHR, nullptr, none), a);

    struct Case {
        EGLenum platform;
    } refused[] = {{EGL_PLATFORM_X11_KHR}, {0x3000}, {EGL_PLATFORM_X11_SCREEN_KHR}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.platform);
        // A platform that is not offered gives EGL_NO_DISPLAY together with EGL_BAD_PARAMETER;
        // callers have to test the handle before they use it.
        EXPECT_EQ(L.eglGetPlatformDisplayEXT(c.platform, nullptr, nullptr), EGL_NO_DISPLAY);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    }
}

TEST_F(EglApi, InitializeReportsOneFourAndTerminateReturnsTheDisplayToUninitialised)
{
    EGLDisplay dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0;
    ASSERT_EQ(L.eglInitialize(dpy, &major, &minor), EGL_TRUE);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 4);
    // Cleared so that the next check proves the second eglInitialize wrote the version again: 1 *
    // 10 + 4 = 14, where values left alone would give 0.
    major = minor = 0;
    ASSERT_EQ(L.eglInitialize(dpy, &major, &minor), EGL_TRUE);
    EXPECT_EQ(major * 10 + minor, 14);
    // The whole string is compared. EGL defines it as major.minor, a space, then vendor text, so
    // its start has to agree with the numbers eglInitialize reports.
    EXPECT_STREQ(L.eglQueryString(dpy, EGL_VERSION), "1.4 Pelmarine-\"Z4N0\"");
    // Images of GL textures are offered; those of renderbuffers, and the
    // image colour spaces, are not offered until they are known to work.
    EXPECT_STREQ(L.eglQueryString(dpy, EGL_EXTENSIONS),
                 "EGL_WL_bind_wayland_display EGL_ANDROID_blob_cache "
                 "EGL_KHR_partial_update EGL_EXT_swap_buffers_with_damage EGL_KHR_swap_buffers_with_damage "
                 "EGL_KHR_config_attribs EGL_KHR_image EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_wait_sync "
                 "EGL_KHR_gl_colorspace EGL_KHR_get_all_proc_addresses "
                 "EGL_KHR_no_config_context EGL_IMG_context_priority EGL_EXT_pixel_format_float "
                 "EGL_ARM_pixmap_multisample_discard EGL_ARM_implicit_external_sync EGL_KHR_gl_texture_2D_image "
                 "EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_KHR_gl_texture_cubemap_image "
                 "EGL_EXT_create_context_robustness EGL_EXT_image_dma_buf_import "
                 "EGL_EXT_image_dma_buf_import_modifiers EGL_QORVIX_partial_update");

    // The handle outlives eglTerminate. Calls on it now fail with EGL_NOT_INITIALIZED, which tells
    // a known but closed display apart from a bad handle, reported as EGL_BAD_DISPLAY.
    ASSERT_EQ(L.eglTerminate(dpy), EGL_TRUE);
    EGLint n = -1;
    EXPECT_EQ(L.eglGetConfigs(dpy, nullptr, 0, &n), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_NOT_INITIALIZED);
    EXPECT_EQ(L.eglQueryString(dpy, EGL_VENDOR), nullptr);
    EXPECT_EQ(L.eglGetError(), EGL_NOT_INITIALIZED);
    // Terminating an uninitialised display does nothing and succeeds.
    EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
    // The same handle can be initialised again, and the full set of 25 configs comes back with it.
    ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
    EXPECT_EQ(L.eglGetConfigs(dpy, nullptr, 0, &n), EGL_TRUE);
    EXPECT_EQ(n, 25);

    EXPECT_EQ(L.eglInitialize(reinterpret_cast<EGLDisplay>(&n), nullptr, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
    EXPECT_EQ(L.eglTerminate(EGL_NO_DISPLAY), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
}

TEST_F(EglApi, HandlesThatAreNoDisplayAreRefusedWithoutBeingRead)
{
    // With a real display initialised, the refusals below come from the handles themselves and not
    // from there being no display to find.
    Initialised();
    // The 8-byte alignment makes bytes + 1 certain to be misaligned while it still points at
    // readable memory. The two small numbers are addresses that are normally unmapped, so a
    // library that read through them would crash the test rather than return an error.
    alignas(8) unsigned char bytes[16] = {};
    struct Case {
        const char* what;
        EGLDisplay handle;
    } cases[] = {
        {"unaligned", reinterpret_cast<EGLDisplay>(uintptr_t{0x1234})},
        {"low page", reinterpret_cast<EGLDisplay>(uintptr_t{0x1000})},
        {"inside an object", static_cast<EGLDisplay>(bytes + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(L.eglInitialize(c.handle, nullptr, nullptr), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
        EXPECT_EQ(L.eglTerminate(c.handle), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
        EXPECT_EQ(L.eglQueryString(c.handle, EGL_VENDOR), nullptr);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
    }
}

TEST_F(EglApi, QueryStringWithoutADisplay)
{
    // Client extensions belong to the library and not to a display, so this is the string that may
    // be asked for without one. The vendor string in the next call needs a display and gives
    // EGL_BAD_DISPLAY.
    EXPECT_STREQ(L.eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS),
                 "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses "
                 "EGL_KHR_platform_gbm EGL_MESA_platform_gbm EGL_KHR_platform_wayland EGL_EXT_platform_wayland");
    EXPECT_EQ(L.eglQueryString(EGL_NO_DISPLAY, EGL_VENDOR), nullptr);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
    EGLDisplay dpy = Initialised();
    EXPECT_STREQ(L.eglQueryString(dpy, EGL_VENDOR), "QORVIX");
    EXPECT_STREQ(L.eglQueryString(dpy, EGL_CLIENT_APIS), "OpenGL_ES");
    EXPECT_EQ(L.eglQueryString(dpy, 0x3000), nullptr);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

TEST_F(EglApi, ProcAddressMatchesWholeNamesOnly)
{
    EXPECT_EQ(L.eglGetProcAddress("eglGetError"),
              reinterpret_cast<__eglMustCastToProperFunctionPointerType>(L.eglGetError));
    EXPECT_EQ(L.eglGetProcAddress("eglChooseConfig"),
              reinterpret_cast<__eglMustCastToProperFunctionPointerType>(L.eglChooseConfig));
    EXPECT_NE(L.eglGetProcAddress("eglCreatePlatformWindowSurfaceEXT"), nullptr);
    // One letter short and one letter long: a lookup that compared just a prefix, in either
    // direction, would find eglGetError for one of these two names.
    EXPECT_EQ(L.eglGetProcAddress("eglGetErro"), nullptr);
    EXPECT_EQ(L.eglGetProcAddress("eglGetErrors"), nullptr);
    EXPECT_EQ(L.eglGetProcAddress(nullptr), nullptr);
}

TEST_F(EglApi, ProcAddressGivesTheExportOfEachBuiltInName)
{
    // Built-in rows of the run-time table; the five marked false are
    // reachable only through eglGetProcAddress.
    const std::pair<const char*, bool> rows[] = {
        {"eglCreateImageKHR", true}, {"eglDestroyImageKHR", true}, {"eglSwapBuffersWithDamageEXT", false},
        {"eglSwapBuffersWithDamageKHR", false}, {"eglSetDamageRegionKHR", true}, {"eglChooseConfig", true},
        {"eglCopyBuffers", true}, {"eglCreateContext", true}, {"eglCreatePbufferSurface", true},
        {"eglCreatePixmapSurface", true}, {"eglCreateWindowSurface", true}, {"eglDestroyContext", true},
        {"eglDestroySurface", true}, {"eglGetConfigAttrib", true}, {"eglGetConfigs", true},
        {"eglGetCurrentDisplay", true}, {"eglGetCurrentSurface", true}, {"eglGetDisplay", true},
        {"eglGetError", true}, {"eglGetProcAddress", true}, {"eglInitialize", true}, {"eglMakeCurrent", true},
        {"eglQueryContext", true}, {"eglQueryString", true}, {"eglQuerySurface", true}, {"eglSwapBuffers", true},
        {"eglTerminate", true}, {"eglWaitGL", true}, {"eglWaitNative", true}, {"eglBindTexImage", true},
        {"eglReleaseTexImage", true}, {"eglSurfaceAttrib", true}, {"eglSwapInterval", true}, {"eglBindAPI", true},
        {"eglQueryAPI", true}, {"eglCreatePbufferFromClientBuffer", true}, {"eglReleaseThread", true},
        {"eglWaitClient", true}, {"eglGetCurrentContext", true}, {"eglGetPlatformDisplayEXT", false},
        {"eglCreatePlatformWindowSurfaceEXT", false}, {"eglCreatePlatformPixmapSurfaceEXT", false},
        {"eglQueryDmaBufFormatsEXT", true}, {"eglQueryDmaBufModifiersEXT", true},
        {"eglSetDamageRegionQORVIX", true},
    };
    // A name marked true must give the same address through eglGetProcAddress and dlsym, so an
    // application reaches one function whichever way it asks. A name marked false must be found by
    // the first and be absent from the library's symbols. Exporting or hiding an entry point means
    // changing its flag here.
    for (const auto& [name, exported] : rows) {
        SCOPED_TRACE(name);
        void* found = reinterpret_cast<void*>(L.eglGetProcAddress(name));
        ASSERT_NE(found, nullptr);
        void* symbol = dlsym(Library(), name);
        if (exported) {
            EXPECT_EQ(found, symbol);
        } else {
            EXPECT_EQ(symbol, nullptr);
        }
    }
}

TEST_F(EglApi, ImagesAreRefusedAsUnsupportedSourcesAfterTheDisplayCheck)
{
    auto create = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(dlsym(Library(), "eglCreateImageKHR"));
    auto destroy = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(dlsym(Library(), "eglDestroyImageKHR"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    EGLDisplay dpy = Initialised();
    // Aligned and readable, unlike the handles in the earlier test, so a check of the alignment
    // alone would let it through as a display.
    alignas(8) unsigned char stray[16] = {};
    // The image arguments are the same in each row and just the display differs. The first two
    // rows getting EGL_BAD_DISPLAY therefore shows that the display is checked before the source.
    struct Case {
        const char* what;
        EGLDisplay display;
        EGLint error;
    } cases[] = {
        {"no display", EGL_NO_DISPLAY, EGL_BAD_DISPLAY},
        {"stray handle", static_cast<EGLDisplay>(stray), EGL_BAD_DISPLAY},
        {"initialised", dpy, EGL_BAD_PARAMETER},
    };
    const EGLint attributes[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The dma-buf target comes without a width, height, format or plane in its attributes, so
        // even on the initialised display there is nothing to build an image from.
        EXPECT_EQ(create(c.display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes), EGL_NO_IMAGE_KHR);
        EXPECT_EQ(L.eglGetError(), c.error);
        EXPECT_EQ(destroy(c.display, static_cast<EGLImageKHR>(stray)), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), c.error);
        EXPECT_EQ(destroy(c.display, EGL_NO_IMAGE_KHR), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), c.error);
    }
    // The order of checks again: the arguments are still unusable, but a terminated display is
    // reported first, as EGL_NOT_INITIALIZED rather than EGL_BAD_PARAMETER.
    ASSERT_EQ(L.eglTerminate(dpy), EGL_TRUE);
    EXPECT_EQ(create(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, nullptr), EGL_NO_IMAGE_KHR);
    EXPECT_EQ(L.eglGetError(), EGL_NOT_INITIALIZED);
}

TEST_F(EglApi, TwentyFiveConfigsAndTheirAttributes)
{
    EGLDisplay dpy = Initialised();
    EGLint n = -1;
    ASSERT_EQ(L.eglGetConfigs(dpy, nullptr, 0, &n), EGL_TRUE);
    ASSERT_EQ(n, 25);
    // One slot more than the 25 configs, zeroed, so the last one staying null shows the call stops
    // at the count.
    EGLConfig configs[26] = {};
    ASSERT_EQ(L.eglGetConfigs(dpy, configs, 26, &n), EGL_TRUE);
    ASSERT_EQ(n, 25);
    EXPECT_EQ(configs[25], nullptr);
    for (EGLint i = 0; i < n; ++i) {
        SCOPED_TRACE(i + 1);
        EGLint id = 0, surface = 0, red = 0;
        ASSERT_EQ(L.eglGetConfigAttrib(dpy, configs[i], EGL_CONFIG_ID, &id), EGL_TRUE);
        // Ids run from 1 in the order of the list, so configs[k] has id k + 1. The expected id
        // lists in the eglChooseConfig test and the configs[21] used below, which is id 22, depend
        // on this.
        EXPECT_EQ(id, i + 1);
        ASSERT_EQ(L.eglGetConfigAttrib(dpy, configs[i], EGL_SURFACE_TYPE, &surface), EGL_TRUE);
        ASSERT_EQ(L.eglGetConfigAttrib(dpy, configs[i], EGL_RED_SIZE, &red), EGL_TRUE);
        EXPECT_NE(surface & EGL_PBUFFER_BIT, 0);
        // Window bits go to the window formats, except config 22, and not to
        // the 16-bit-float or 5551 configs.
        const bool window = id != 22 && id != 23 && !(id >= 16 && id <= 18);
        // The whole mask is compared, so an extra bit fails too. Ids 16, 17, 18, 22 and 23 are
        // pbuffer-only, which leaves 20 window configs, the number the default eglChooseConfig
        // search returns.
        EXPECT_EQ(surface, window ? (EGL_PBUFFER_BIT | EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT)
                                  : EGL_PBUFFER_BIT);
    }
    EGLint value = 0;
    EXPECT_EQ(L.eglGetConfigAttrib(dpy, configs[21], 0x328D, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(L.eglGetConfigAttrib(dpy, configs[0], 0x3000, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    // The config and the attribute are valid here, so the null output pointer is what gets
    // refused; the call after it has a good pointer and a stray config instead.
    EXPECT_EQ(L.eglGetConfigAttrib(dpy, configs[0], EGL_RED_SIZE, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglGetConfigAttrib(dpy, reinterpret_cast<EGLConfig>(&value), EGL_RED_SIZE, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONFIG);

    // A negative size writes nothing and reports 0.
    EGLConfig untouched[2] = {reinterpret_cast<EGLConfig>(1), reinterpret_cast<EGLConfig>(1)};
    // The array starts with a non-null marker value, so a handle written by mistake would be
    // noticed.
    ASSERT_EQ(L.eglGetConfigs(dpy, untouched, -5, &n), EGL_TRUE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(untouched[0], reinterpret_cast<EGLConfig>(1));
    EXPECT_EQ(L.eglGetConfigs(dpy, configs, 1, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

TEST_F(EglApi, ChooseConfigMatchesAndSorts)
{
    EGLDisplay dpy = Initialised();
    // EGL_LEVEL is an attribute for which EGL does not accept EGL_DONT_CARE, so the list is an
    // error and not a search without matches.
    const EGLint level_dont_care[] = {EGL_LEVEL, EGL_DONT_CARE, EGL_NONE};
    EGLint n = -1;
    EGLConfig config = nullptr;
    EXPECT_EQ(L.eglChooseConfig(dpy, level_dont_care, &config, 1, &n), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);

    // Once EGL_CONFIG_ID is given the other attributes are ignored, including the EGL_LEVEL value
    // that was refused on its own just above.
    const EGLint by_id[] = {EGL_CONFIG_ID, 5, EGL_LEVEL, EGL_DONT_CARE, EGL_NONE};
    EXPECT_EQ(ChosenIds(dpy, by_id), std::vector<EGLint>{5});

    // The ids are in the expected sort order. By default smaller buffers come first, so 19
    // precedes 1; asking for colour sizes puts deeper colour ahead of that rule, and 1 then
    // precedes 19. In the third row an alpha of at least 16 leaves config 23 alone. A list that
    // matches nothing is still a success, with no ids.
    struct Case {
        const char* name;
        std::vector<EGLint> attributes;
        std::vector<EGLint> ids;
    } cases[] = {
        // Defaults: window-capable fixed-point ES configs, conformant ones
        // first, then smallest buffer, fewest samples, smallest depth.
        {"defaults", {EGL_NONE}, {6, 7, 8, 19, 9, 20, 10, 21, 11, 13, 14, 12, 15, 1, 2, 3, 4, 5, 25, 24}},
        {"colour sizes rank larger colour first",
         {EGL_RED_SIZE, 1, EGL_GREEN_SIZE, 1, EGL_BLUE_SIZE, 1, EGL_ALPHA_SIZE, 1, EGL_NONE},
         {1, 2, 3, 4, 5, 19, 20, 21, 25, 24}},
        {"pbuffer with any component type puts float last",
         {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_COLOR_COMPONENT_TYPE_EXT, EGL_DONT_CARE, EGL_RENDERABLE_TYPE, 0,
          EGL_DEPTH_SIZE, 24, EGL_SAMPLES, 0, EGL_ALPHA_SIZE, 16, EGL_NONE},
         {23}},
        {"native pixmap matches nothing", {EGL_MATCH_NATIVE_PIXMAP, 1, EGL_NONE}, {}},
        {"unknown attributes that are skipped", {EGL_MAX_PBUFFER_WIDTH, 5, EGL_NATIVE_VISUAL_ID, 9, EGL_CONFIG_ID, 3, EGL_NONE}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChosenIds(dpy, c.attributes.data()), c.ids);
        EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    }

    // No minimum sizes and any component type, so config 23 takes part in the sort and has to come
    // last. A renderable type of 0 sets no condition.
    const EGLint pbuffer_any[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_COLOR_COMPONENT_TYPE_EXT, EGL_DONT_CARE,
                                  EGL_RENDERABLE_TYPE, 0, EGL_NONE};
    std::vector<EGLint> ids = ChosenIds(dpy, pbuffer_any);
    // Must stop the test on an empty result, because back() on an empty vector is undefined.
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 23);
    // Without the component type the search falls back to fixed point, so the float config 23
    // drops out although it supports pbuffers.
    const EGLint pbuffer[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, 0, EGL_NONE};
    ids = ChosenIds(dpy, pbuffer);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 23), 0);

    // Each list holds a single pair, so the refusal can be traced to it. A value outside what the
    // attribute allows is an error, unlike a legal value that no config satisfies, which succeeds
    // with a count of 0.
    struct Bad {
        const char* name;
        std::vector<EGLint> attributes;
    } bad[] = {
        {"window exclusion", {0x328D, 0, EGL_NONE}},
        {"unknown attribute", {0x3000, 0, EGL_NONE}},
        {"caveat", {EGL_CONFIG_CAVEAT, 5, EGL_NONE}},
        {"surface bits", {EGL_SURFACE_TYPE, 0x8, EGL_NONE}},
        {"renderable bits", {EGL_RENDERABLE_TYPE, 0x100, EGL_NONE}},
        {"bind to texture", {EGL_BIND_TO_TEXTURE_RGB, 2, EGL_NONE}},
        {"transparent type", {EGL_TRANSPARENT_TYPE, 7, EGL_NONE}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(L.eglChooseConfig(dpy, b.attributes.data(), &config, 1, &n), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    }

    // Counting only, and a negative size with an array writes no handle.
    ASSERT_EQ(L.eglChooseConfig(dpy, nullptr, nullptr, 0, &n), EGL_TRUE);
    // A null list means the defaults, so this is the length of the "defaults" row above.
    EXPECT_EQ(n, 20);
    EGLConfig untouched[2] = {reinterpret_cast<EGLConfig>(1), reinterpret_cast<EGLConfig>(1)};
    ASSERT_EQ(L.eglChooseConfig(dpy, nullptr, untouched, -1, &n), EGL_TRUE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(untouched[0], reinterpret_cast<EGLConfig>(1));
    EXPECT_EQ(L.eglChooseConfig(dpy, nullptr, &config, 1, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

// A plain TEST without the fixture, so no SetUp of this file's class loads the library first; the
// child process does it itself.
TEST(EglApiWithoutDevice, InitializeFailsWithTheKernelMessages)
{
    // A fresh process: the library must not have opened any device before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so unsetting the variable there leaves the parent's
    // environment alone. It exits with 3 when eglInitialize fails with EGL_NOT_INITIALIZED and
    // with 4 otherwise; a crash, for example on a symbol that was not found, matches neither. The
    // pattern is searched in the child's stderr, and its middle group allows further lines between
    // the two messages.
    EXPECT_EXIT(
        {
            unsetenv("KREL_DEVICE");
            void* library = dlopen(TestSupport::ZentglLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
            auto get_display = reinterpret_cast<PFNEGLGETDISPLAYPROC>(dlsym(library, "eglGetDisplay"));
            auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(dlsym(library, "eglInitialize"));
            auto get_error = reinterpret_cast<PFNEGLGETERRORPROC>(dlsym(library, "eglGetError"));
            EGLDisplay dpy = get_display(EGL_DEFAULT_DISPLAY);
            EGLBoolean ok = initialize(dpy, nullptr, nullptr);
            EGLint error = get_error();
            _exit(ok == EGL_FALSE && error == EGL_NOT_INITIALIZED ? 3 : 4);
        },
        testing::ExitedWithCode(3),
        "Failed creating base context during opening of kernel driver\\.\n(.*\n)*Kernel module may not have been loaded");
}

}  // namespace
