// Implementation strings, limits and the extension lists of both API
// versions, with the joined extension string kept per device.
#include <string.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

using GlesStrings = GlesStateTest;

// Maps a null result to the text "(null)", since building a std::string from a null pointer is
// undefined. A query that fails unexpectedly then shows up as a readable mismatch instead of a
// crash.
std::string S(const GLubyte* text)
{
    return text != nullptr ? reinterpret_cast<const char*>(text) : "(null)";
}

// Splits on whitespace, so the space that ends a joined list adds no empty last word: "a b " gives
// two words. The argument must not be null, which is why callers assert the query result first.
std::vector<std::string> Words(const char* joined)
{
    std::vector<std::string> words;
    std::istringstream in(joined);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

TEST_F(GlesStrings, GetStringAnswersPerApiVersion)
{
    gles_context* es1 = Create(1);
    gles_context* es2 = Create(2);
    gles_context* es3 = Create(3);
    ASSERT_TRUE(es1 && es2 && es3);
    // Each row is one query on one context. The ES 1 context has no shading language version to
    // report, so that name is refused there and answered on ES 2, while 0x1F04 is refused by both
    // entry points.
    struct {
        gles_context* context;
        GLenum name;
        const char* expected;  // null: GL_INVALID_ENUM, GLES_MESSAGE_NAME_NOT_ACCEPTED
    } cases[] = {
        {es1, GL_VENDOR, "QORVIX"},
        {es1, GL_RENDERER, "Orvanta 520"},
        {es1, GL_VERSION, "OpenGL ES-CM 1.1 Z4N0"},
        {es1, GL_SHADING_LANGUAGE_VERSION, nullptr},
        {es1, 0x1F04, nullptr},
        {es2, GL_VENDOR, "QORVIX"},
        {es2, GL_RENDERER, "Orvanta 520"},
        {es2, GL_VERSION, "OpenGL ES 3.2 Z4N0"},
        {es3, GL_VERSION, "OpenGL ES 3.2 Z4N0"},
        {es2, GL_SHADING_LANGUAGE_VERSION, "OpenGL ES GLSL ES 3.20"},
        {es2, 0x1F04, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "api " << c.context->api_version << " name 0x" << std::hex << c.name);
        // The context's API version picks the entry point. Contexts made for version 2 and version
        // 3 both go through gles2_get_string, and both are expected to report the same 3.2 version
        // text.
        const GLubyte* text = c.context->api_version == GLES_API_ES1 ? gles1_get_string(c.context, c.name)
                                                                     : gles2_get_string(c.context, c.name);
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, text);
            EXPECT_GL_ERROR(c.context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_NAME_NOT_ACCEPTED);
        } else {
            // One side is a std::string, so this compares the characters and not the addresses.
            EXPECT_EQ(c.expected, S(text));
            EXPECT_NO_GL_ERROR(c.context);
        }
    }
}

TEST_F(GlesStrings, JoinedStringIsKeptPerApiVersionAndAgreesWithStringi)
{
    gles_context* es2 = Create(2);
    gles_context* es3 = Create(3);
    gles_context* es1 = Create(1);
    ASSERT_TRUE(es1 && es2 && es3);
    const GLubyte* joined = gles2_get_string(es2, GL_EXTENSIONS);
    ASSERT_NE(nullptr, joined);
    // Both sides are GLubyte pointers, so this compares addresses: a repeated query has to return
    // the same storage, not an equal copy. The es3 check below extends that to a second context.
    EXPECT_EQ(joined, gles2_get_string(es2, GL_EXTENSIONS));
    EXPECT_EQ(joined, gles2_get_string(es3, GL_EXTENSIONS)) << "one string per device and API version";
    const std::string text = S(joined);
    // The joined text has a space after its last name too. Calling back() needs a non-empty
    // string, so an empty list must not reach this line.
    EXPECT_EQ(' ', text.back());
    const std::vector<std::string> words = Words(text.c_str());
    // Every row of the design's list, in its order: this device's class
    // leaves none out, and every row's commands work but the timer queries'.
    const std::vector<std::string> es2_words = {
        "GL_ARM_rgba8", "GL_ARM_mali_shader_binary", "GL_OES_depth24", "GL_OES_depth_texture",
        "GL_OES_depth_texture_cube_map", "GL_OES_packed_depth_stencil", "GL_OES_rgb8_rgba8",
        "GL_EXT_read_format_bgra", "GL_OES_compressed_paletted_texture", "GL_OES_compressed_ETC1_RGB8_texture",
        "GL_OES_standard_derivatives", "GL_OES_EGL_image", "GL_OES_EGL_image_external",
        "GL_OES_EGL_image_external_essl3", "GL_OES_EGL_sync", "GL_OES_texture_npot", "GL_OES_vertex_half_float",
        "GL_OES_required_internalformat", "GL_OES_vertex_array_object", "GL_OES_mapbuffer",
        "GL_EXT_texture_format_BGRA8888", "GL_EXT_texture_rg", "GL_EXT_texture_type_2_10_10_10_REV",
        "GL_OES_fbo_render_mipmap", "GL_OES_element_index_uint", "GL_EXT_shadow_samplers",
        "GL_OES_texture_compression_astc", "GL_KHR_texture_compression_astc_ldr",
        "GL_KHR_texture_compression_astc_hdr", "GL_KHR_texture_compression_astc_sliced_3d",
        "GL_EXT_texture_compression_astc_decode_mode", "GL_EXT_texture_compression_astc_decode_mode_rgb9e5",
        "GL_KHR_debug", "GL_EXT_occlusion_query_boolean", "GL_EXT_blend_minmax", "GL_EXT_discard_framebuffer",
        "GL_OES_get_program_binary", "GL_OES_texture_3D", "GL_EXT_texture_storage",
        "GL_EXT_multisampled_render_to_texture", "GL_EXT_multisampled_render_to_texture2",
        "GL_OES_surfaceless_context", "GL_OES_texture_stencil8", "GL_EXT_shader_framebuffer_fetch",
        "GL_ARM_shader_framebuffer_fetch_depth_stencil", "GL_ARM_mali_program_binary", "GL_EXT_sRGB",
        "GL_EXT_texture_sRGB_decode", "GL_EXT_texture_sRGB_R8", "GL_EXT_texture_sRGB_RG8",
        "GL_KHR_blend_equation_advanced", "GL_KHR_blend_equation_advanced_coherent",
        "GL_OES_texture_storage_multisample_2d_array", "GL_OES_shader_image_atomic", "GL_EXT_robustness",
        "GL_EXT_draw_buffers_indexed", "GL_OES_draw_buffers_indexed", "GL_EXT_texture_border_clamp",
        "GL_OES_texture_border_clamp", "GL_EXT_texture_cube_map_array", "GL_OES_texture_cube_map_array",
        "GL_OES_sample_variables", "GL_OES_sample_shading", "GL_OES_shader_multisample_interpolation",
        "GL_EXT_shader_io_blocks", "GL_OES_shader_io_blocks", "GL_EXT_tessellation_shader",
        "GL_OES_tessellation_shader", "GL_EXT_geometry_shader", "GL_OES_geometry_shader",
        "GL_EXT_primitive_bounding_box", "GL_OES_primitive_bounding_box", "GL_EXT_gpu_shader5",
        "GL_OES_gpu_shader5", "GL_EXT_texture_buffer", "GL_OES_texture_buffer", "GL_EXT_copy_image",
        "GL_OES_copy_image", "GL_EXT_shader_non_constant_global_initializers", "GL_EXT_color_buffer_half_float",
        "GL_EXT_color_buffer_float", "GL_EXT_YUV_target", "GL_OVR_multiview", "GL_OVR_multiview2",
        "GL_OVR_multiview_multisampled_render_to_texture", "GL_KHR_robustness",
        "GL_KHR_robust_buffer_access_behavior", "GL_EXT_draw_elements_base_vertex",
        "GL_OES_draw_elements_base_vertex", "GL_EXT_texture_filter_anisotropic", "GL_EXT_geometry_point_size",
        "GL_OES_geometry_point_size", "GL_EXT_tessellation_point_size", "GL_OES_tessellation_point_size",
        "GL_EXT_buffer_storage", "GL_EXT_clip_control", "GL_OES_texture_float", "GL_OES_texture_half_float",
        "GL_OES_texture_float_linear", "GL_OES_texture_half_float_linear"};
    // Vector equality checks the names, their order and their number at once. It is an assertion
    // because the loop below takes its indices from words and would only repeat the same mismatch
    // for each entry.
    ASSERT_EQ(es2_words, words);
    // The count is asked of the device, not of a context, and has to match the 100 words split
    // from the joined string.
    ASSERT_EQ(100u, gles_num_extensions(device));
    for (uint32_t i = 0; i < words.size(); ++i) {
        // Indexed access has to walk the same list in the same order as the joined string: index 0
        // gives "GL_ARM_rgba8" and index 99 gives "GL_OES_texture_half_float_linear".
        EXPECT_EQ(words[i], S(gles_get_stringi(es3, GL_EXTENSIONS, i))) << i;
    }
    EXPECT_NO_GL_ERROR(es3);

    // With 100 names the last valid index is 99, so 100 is the first one out of range. It gives an
    // invalid value error, unlike a wrong name, which gives an invalid enum.
    EXPECT_EQ(nullptr, gles_get_stringi(es3, GL_EXTENSIONS, 100));
    EXPECT_GL_ERROR(es3, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
    // Index 0 would be in range, so only the name can be the cause of this error.
    EXPECT_EQ(nullptr, gles_get_stringi(es3, GL_VENDOR, 0));
    EXPECT_GL_ERROR(es3, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_NAME_NOT_ACCEPTED);

    const GLubyte* joined1 = gles1_get_string(es1, GL_EXTENSIONS);
    ASSERT_NE(nullptr, joined1);
    // The ES 1 list is kept in storage of its own. The next check shows that this string, too,
    // keeps its address from one query to the next.
    EXPECT_NE(joined, joined1);
    EXPECT_EQ(joined1, gles1_get_string(es1, GL_EXTENSIONS));
    // Every row of the OpenGL ES 1.1 list, in its order.
    const std::vector<std::string> es1_words = {
        "GL_OES_byte_coordinates", "GL_OES_fixed_point", "GL_OES_single_precision", "GL_OES_matrix_get",
        "GL_OES_compressed_paletted_texture", "GL_OES_point_size_array", "GL_OES_point_sprite",
        "GL_OES_read_format", "GL_OES_compressed_ETC1_RGB8_texture", "GL_OES_depth24", "GL_OES_stencil8",
        "GL_OES_framebuffer_object", "GL_OES_packed_depth_stencil", "GL_OES_rgb8_rgba8",
        "GL_EXT_read_format_bgra", "GL_OES_matrix_palette", "GL_OES_extended_matrix_palette",
        "GL_OES_draw_texture", "GL_OES_blend_equation_separate", "GL_OES_blend_func_separate",
        "GL_OES_blend_subtract", "GL_OES_stencil_wrap", "GL_OES_texture_mirrored_repeat",
        "GL_EXT_texture_format_BGRA8888", "GL_OES_query_matrix", "GL_OES_EGL_image",
        "GL_OES_EGL_image_external", "GL_OES_EGL_sync", "GL_OES_texture_npot", "GL_OES_vertex_half_float",
        "GL_OES_required_internalformat", "GL_OES_vertex_array_object", "GL_OES_mapbuffer",
        "GL_OES_fbo_render_mipmap", "GL_OES_element_index_uint", "GL_ARM_rgba8", "GL_EXT_blend_minmax",
        "GL_EXT_discard_framebuffer", "GL_EXT_texture_storage", "GL_OES_surfaceless_context",
        "GL_EXT_multisampled_render_to_texture", "GL_OES_texture_cube_map", "GL_KHR_debug", "GL_EXT_sRGB",
        "GL_EXT_robustness", "GL_EXT_texture_filter_anisotropic"};
    EXPECT_EQ(Words(reinterpret_cast<const char*>(joined1)), es1_words);
    EXPECT_EQ(' ', S(joined1).back());
}

// Contexts of one device on two threads build the joined string once
// between them, and the version text is complete for both.
TEST_F(GlesStrings, FirstQueriesOnTwoThreadsShareOneString)
{
    gles_context* a = Create(2);
    gles_context* b = Create(3);
    ASSERT_TRUE(a && b);
    std::atomic<int> ready{0};
    // Each thread writes only its own row, so the array needs no lock. The main thread reads it
    // after both joins, which order those writes before the reads.
    const GLubyte* seen[2][2] = {};
    auto run = [&](int i, gles_context* c) {
        ready.fetch_add(1);
        // A spin barrier: neither thread goes on until both have counted themselves in, so that
        // their first queries are likely to overlap. Without it the first thread could finish
        // before the second one starts.
        while (ready.load() < 2) {
        }
        seen[i][0] = gles2_get_string(c, GL_EXTENSIONS);
        seen[i][1] = gles2_get_string(c, GL_VERSION);
    };
    std::thread first(run, 0, a);
    std::thread second(run, 1, b);
    // The lambda captures ready and seen by reference, so both threads must be joined before these
    // locals go out of scope.
    first.join();
    second.join();
    ASSERT_NE(nullptr, seen[0][0]);
    // Row 0 is known to be non-null here, so equal addresses also prove that the second thread got
    // a string.
    EXPECT_EQ(seen[0][0], seen[1][0]);
    EXPECT_EQ("OpenGL ES 3.2 Z4N0", S(seen[0][1]));
    EXPECT_EQ("OpenGL ES 3.2 Z4N0", S(seen[1][1]));
}

// Calls the list builder directly, with no device, so that feature classes and flags other than
// the emulated device's can be tried. Positions are checked as well as counts because a withheld
// row moves the later ones up. For class 4, flag 0x200 lowers the count from 100 to 98 and moves
// GL_EXT_sRGB from 46 to 44, so both dropped rows stood before it. With class 0 the same flag
// changes nothing.
TEST(GlesExtensionLists, CountsAndPositionsByFeatureClassAndFlag)
{
    struct {
        uint32_t feature_class;
        uint32_t flags;
        uint32_t count;
        int fetch_index;  // -1 when withheld
        // A negative value skips the position check for this name.
        int srgb_index;
    } cases[] = {
        {4, 0, 100, 43, 46}, {4, 0x200, 98, -1, 44}, {1, 0, 91, 39, -1},
        {2, 0, 94, 41, -1},  {8, 0, 100, 43, 46},    {0, 0x200, 100, 43, 46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.feature_class << " flags 0x" << std::hex << c.flags);
        // Sized for the longest list and zeroed, so entries the builder does not fill stay null.
        const char* names[GLES_EXTENSIONS_ES2_MAX] = {};
        // Must stop the test on a mismatch: the loop below reads c.count entries, and a shorter
        // list would hand a null name to strcmp.
        ASSERT_EQ(c.count, gles_extensions_es2_build(names, c.feature_class, c.flags));
        // Starts at the value the table uses for a withheld row, so a name that is never found
        // compares equal to -1.
        int fetch = -1;
        for (uint32_t i = 0; i < c.count; ++i) {
            if (strcmp(names[i], "GL_EXT_shader_framebuffer_fetch") == 0) {
                fetch = static_cast<int>(i);
            }
        }
        EXPECT_EQ(c.fetch_index, fetch);
        if (c.srgb_index >= 0) {
            EXPECT_STREQ("GL_EXT_sRGB", names[c.srgb_index]);
        }
    }
    // Ties the table to the GPU word in use: it falls in class 4, whose row without flags has the
    // 100 names that the device tests expect.
    EXPECT_EQ(4u, gles_gpu_feature_class(gles_gpu_feature_word()));
}

TEST_F(GlesStrings, DeviceFlagWithholdsFramebufferFetch)
{
    cctx_context_release(device);
    // Leaves the fixture without a pointer to the context just released.
    device = nullptr;
    // The application flags come from the process's settings when the
    // driver context is made; the flag is set on a second device before
    // its GL module runs again.
    cctx_context* other = cctx_context_create_for_egl();
    ASSERT_NE(nullptr, other);
    gles_device_module_term(other);
    other->application_flags |= GLES_APP_FLAG_NO_FRAMEBUFFER_FETCH;
    ASSERT_EQ(1, gles_device_module_init(other));
    // Two fewer than the 100 of an unflagged device. This count and the position 44 below are the
    // same as in the class 4 row with flag 0x200 of the list test above.
    EXPECT_EQ(98u, gles_num_extensions(other));
    EXPECT_STREQ("GL_EXT_sRGB", other->gl.extensions[GLES_API_ES2][44]);
    cctx_context_release(other);
}

TEST(GlesLimits, SamplesFeatureClassesAndConstants)
{
    // Requests of 1 to 4 are rounded up to 2 or 4 samples, so 3 becomes 4. Anything outside that
    // range, such as -1 or 5, gives 0.
    const struct {
        int32_t requested;
        int32_t used;
    } rounding[] = {{-1, 0}, {0, 0}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 0}};
    for (const auto& r : rounding) {
        EXPECT_EQ(r.used, gles_round_samples(r.requested)) << r.requested;
    }
    // The class follows from the bits above the low 16: values 1 and 2 there give class 1, 3 gives
    // 2, 4 and 6 give 4, and 7 gives 8. The low half has no influence in these rows, as 0x2FFFF
    // shows. Values 0 and 8 belong to no class and give 0.
    const struct {
        uint32_t word;
        uint32_t feature_class;
    } classes[] = {{0x10000, 1}, {0x2FFFF, 1}, {0x30000, 2}, {0x40100, 4}, {0x6ABCD, 4},
                   {0x70000, 8}, {0x80000, 0}, {0xFFFF, 0}};
    for (const auto& c : classes) {
        EXPECT_EQ(c.feature_class, gles_gpu_feature_class(c.word)) << std::hex << c.word;
    }
    // Asserted first because the checks below index the table up to 68, its last entry.
    ASSERT_EQ(69u, gles_num_compressed_formats());
    // The indices probe where each group of formats begins. ETC1 follows ten entries at 10, ETC2
    // and EAC fill 11 to 20, the two-dimensional ASTC formats start at 21 and their sRGB forms at
    // 35, and the three-dimensional ones run from 49 to 68.
    EXPECT_EQ(GL_PALETTE4_RGB8_OES, gles_compressed_formats()[0]);
    EXPECT_EQ(GL_ETC1_RGB8_OES, gles_compressed_formats()[10]);
    EXPECT_EQ(GL_COMPRESSED_RGB8_ETC2, gles_compressed_formats()[11]);
    EXPECT_EQ(GL_COMPRESSED_SIGNED_RG11_EAC, gles_compressed_formats()[20]);
    EXPECT_EQ(GL_COMPRESSED_RGBA_ASTC_4x4, gles_compressed_formats()[21]);
    EXPECT_EQ(GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4, gles_compressed_formats()[35]);
    EXPECT_EQ(GL_COMPRESSED_RGBA_ASTC_3x3x3_OES, gles_compressed_formats()[49]);
    EXPECT_EQ(GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES, gles_compressed_formats()[68]);
    EXPECT_EQ(GL_MALI_SHADER_BINARY_ARM, gles_shader_binary_formats()[0]);
    EXPECT_EQ(GL_MALI_PROGRAM_BINARY_ARM, gles_program_binary_formats()[0]);
}

TEST_F(GlesStrings, PointerQueries)
{
    gles_context* es1 = Create(1);
    gles_context* es2 = Create(2);
    ASSERT_TRUE(es1 && es2);
    // Starts as a non-null value, its own address, so that reading null afterwards proves the
    // query wrote to it.
    void* out = &out;
    gles2_get_pointerv(es2, GL_DEBUG_CALLBACK_FUNCTION, &out);
    EXPECT_EQ(nullptr, out);
    EXPECT_NO_GL_ERROR(es2);
    // This name is refused by the ES 2 entry point but accepted by the ES 1 one further down,
    // since client array pointers are queried this way only in ES 1.
    gles2_get_pointerv(es2, GL_VERTEX_ARRAY_POINTER, &out);
    EXPECT_GL_ERROR(es2, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    // The name is the one accepted above, so the null output pointer alone causes the error.
    gles2_get_pointerv(es2, GL_DEBUG_CALLBACK_FUNCTION, nullptr);
    EXPECT_GL_ERROR(es2, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
    // The first query left null here, so the non-null start value has to be put back before the ES
    // 1 query can prove anything.
    out = &out;
    gles1_get_pointerv(es1, GL_VERTEX_ARRAY_POINTER, &out);
    EXPECT_EQ(nullptr, out);
    EXPECT_NO_GL_ERROR(es1);
    gles1_get_pointerv(es1, 0x1234, &out);
    EXPECT_GL_ERROR(es1, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
}

}  // namespace
