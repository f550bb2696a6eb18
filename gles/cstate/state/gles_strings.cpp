// Implementation strings, limits and extension lists.  The 2.0/3.x list
// is one table of names with the condition each is offered under; the
// lists themselves are process-wide and filled once per variant, so a GL
// context of one display never sees a list that another display's init is
// still filling.
#include "gles/cstate/state/gles_strings.h"

#include <GLES2/gl2ext.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_debug.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_context_records.h"
#include "umd/utils/secure/securec.h"

// Answers GL string, extension, pointer and limit queries from constant tables plus a little state
// that is built on demand. gles_device_extensions_init must run first: it points a device at its
// ES 1.1 and 2.0/3.x name lists. Indexed queries read those lists directly, while whole-string
// queries go through ExtensionsString, which joins a list on first use under the device mutex and
// keeps the result until gles_device_extensions_term frees it. The get_string and get_pointerv
// entry points sit on top, turning unknown names into GL errors. The assertion here matters
// because one API value indexes the lists, counts and joined strings alike.
static_assert(uint32_t(GLES_API_ES1) == uint32_t(CCTX_GL_LIST_ES1) &&
                  uint32_t(GLES_API_ES2) == uint32_t(CCTX_GL_LIST_ES2),
              "the device's extension lists are indexed by API version");

namespace {


const char kVendor[] = "QORVIX";
const char kGles1Version[] = "OpenGL ES-CM 1.1 Z4N0";
const char kShadingLanguageVersion[] = "OpenGL ES GLSL ES 3.20";

// The bound is explicit, so too many initialisers fail to compile, but too few would leave
// trailing zeros that gles_num_compressed_formats still counts. Change
// GLES_COMPRESSED_FORMAT_COUNT together with the rows.
const uint32_t kCompressedFormats[GLES_COMPRESSED_FORMAT_COUNT] = {
    // Paletted.
    GL_PALETTE4_RGB8_OES, GL_PALETTE4_RGBA8_OES, GL_PALETTE4_R5_G6_B5_OES, GL_PALETTE4_RGBA4_OES,
    GL_PALETTE4_RGB5_A1_OES, GL_PALETTE8_RGB8_OES, GL_PALETTE8_RGBA8_OES, GL_PALETTE8_R5_G6_B5_OES,
    GL_PALETTE8_RGBA4_OES, GL_PALETTE8_RGB5_A1_OES,
    // ETC1, then ETC2/EAC.
    GL_ETC1_RGB8_OES, GL_COMPRESSED_RGB8_ETC2, GL_COMPRESSED_SRGB8_ETC2, GL_COMPRESSED_RGBA8_ETC2_EAC,
    GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2,
    GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2, GL_COMPRESSED_R11_EAC, GL_COMPRESSED_RG11_EAC,
    GL_COMPRESSED_SIGNED_R11_EAC, GL_COMPRESSED_SIGNED_RG11_EAC,
    // ASTC 2D.
    GL_COMPRESSED_RGBA_ASTC_4x4, GL_COMPRESSED_RGBA_ASTC_5x4, GL_COMPRESSED_RGBA_ASTC_5x5, GL_COMPRESSED_RGBA_ASTC_6x5,
    GL_COMPRESSED_RGBA_ASTC_6x6, GL_COMPRESSED_RGBA_ASTC_8x5, GL_COMPRESSED_RGBA_ASTC_8x6, GL_COMPRESSED_RGBA_ASTC_8x8,
    GL_COMPRESSED_RGBA_ASTC_10x5, GL_COMPRESSED_RGBA_ASTC_10x6, GL_COMPRESSED_RGBA_ASTC_10x8,
    GL_COMPRESSED_RGBA_ASTC_10x10, GL_COMPRESSED_RGBA_ASTC_12x10, GL_COMPRESSED_RGBA_ASTC_12x12,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x5,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x6, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x8, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x5,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x6, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x8, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x10,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x10, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12,
    // ASTC 3D.
    GL_COMPRESSED_RGBA_ASTC_3x3x3_OES, GL_COMPRESSED_RGBA_ASTC_4x3x3_OES, GL_COMPRESSED_RGBA_ASTC_4x4x3_OES,
    GL_COMPRESSED_RGBA_ASTC_4x4x4_OES, GL_COMPRESSED_RGBA_ASTC_5x4x4_OES, GL_COMPRESSED_RGBA_ASTC_5x5x4_OES,
    GL_COMPRESSED_RGBA_ASTC_5x5x5_OES, GL_COMPRESSED_RGBA_ASTC_6x5x5_OES, GL_COMPRESSED_RGBA_ASTC_6x6x5_OES,
    GL_COMPRESSED_RGBA_ASTC_6x6x6_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_3x3x3_OES, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x3x3_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4x3_OES, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4x4_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4x4_OES, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5x4_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5x5_OES, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5x5_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x5_OES, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES,
};
// Kept in descending order, with the maximum first. gles_num_sample_counts returns the length as a
// literal 3, so both must change together.
const int32_t kSampleCounts[] = {4, 2, 1};
const uint32_t kShaderBinaryFormats[] = {GL_MALI_SHADER_BINARY_ARM};
const uint32_t kProgramBinaryFormats[] = {GL_MALI_PROGRAM_BINARY_ARM};
// The upper 16 bits select the feature class: 0x40100 >> 16 is 0x4, which gles_gpu_feature_class
// maps to class 4. With this word the class 1 and class 2 exclusions therefore take nothing out,
// while the fetch rows do depend on the application flag.
constexpr uint32_t kFeatureWord = 0x40100;

// Feature class bits.
constexpr uint32_t kClass1 = 1;
constexpr uint32_t kClass2 = 2;
// gles_gpu_feature_class can also return 8, which has no constant because no condition in
// IsOffered tests it.
constexpr uint32_t kClass4 = 4;

// Each value names a condition that IsOffered evaluates. A new value needs its own case there,
// otherwise its rows fall through to the final return and are never offered.
enum Offered : uint8_t {
    ALWAYS,
    NO_CLASS_1_OR_2,       // left out when class bit 1 or 2 is set
    NO_CLASS_1,            // left out when class bit 1 is set
    FETCH,                 // left out under flag 0x200 on class 4
    FETCH_DEPTH_STENCIL,   // as FETCH, and left out on class 1
};

// An extension is offered only once all its commands work, and those of
// any extension it extends: the others keep their rows, not offered until
// the subsystems that build their commands land.
struct Es2Extension {
    // The pointer itself is copied into the built lists, so it must refer to storage that lasts
    // for the whole process, as string literals do.
    const char* name;
    Offered offered;
    // Tested before the condition, so false hides the row on each feature class and under any
    // application flag.
    bool works;
};

// The licensor's public shader- and program-binary extensions (binary
// formats 0x8F60 and 0x8F61).
const char kShaderBinaryExtension[] = "GL_ARM_mali_shader_binary";
const char kProgramBinaryExtension[] = "GL_ARM_mali_program_binary";

// Row order is the order applications see, both by index and in the joined string. Rows left out
// leave no gap: when the two framebuffer fetch rows are withheld, each name after them moves down
// by two indices.
const Es2Extension kEs2Extensions[] = {
    {"GL_ARM_rgba8", ALWAYS, true},
    {kShaderBinaryExtension, ALWAYS, true},
    {"GL_OES_depth24", ALWAYS, true},
    {"GL_OES_depth_texture", ALWAYS, true},
    {"GL_OES_depth_texture_cube_map", ALWAYS, true},
    {"GL_OES_packed_depth_stencil", ALWAYS, true},
    {"GL_OES_rgb8_rgba8", ALWAYS, true},
    {"GL_EXT_read_format_bgra", ALWAYS, true},
    {"GL_OES_compressed_paletted_texture", ALWAYS, true},
    {"GL_OES_compressed_ETC1_RGB8_texture", ALWAYS, true},
    {"GL_OES_standard_derivatives", ALWAYS, true},
    {"GL_OES_EGL_image", ALWAYS, true},
    {"GL_OES_EGL_image_external", ALWAYS, true},
    {"GL_OES_EGL_image_external_essl3", ALWAYS, true},
    {"GL_OES_EGL_sync", ALWAYS, true},
    {"GL_OES_texture_npot", ALWAYS, true},
    {"GL_OES_vertex_half_float", ALWAYS, true},
    {"GL_OES_required_internalformat", ALWAYS, true},
    {"GL_OES_vertex_array_object", ALWAYS, true},
    {"GL_OES_mapbuffer", ALWAYS, true},
    {"GL_EXT_texture_format_BGRA8888", ALWAYS, true},
    {"GL_EXT_texture_rg", ALWAYS, true},
    {"GL_EXT_texture_type_2_10_10_10_REV", ALWAYS, true},
    {"GL_OES_fbo_render_mipmap", ALWAYS, true},
    {"GL_OES_element_index_uint", ALWAYS, true},
    {"GL_EXT_shadow_samplers", ALWAYS, true},
    {"GL_OES_texture_compression_astc", NO_CLASS_1_OR_2, true},
    {"GL_KHR_texture_compression_astc_ldr", ALWAYS, true},
    {"GL_KHR_texture_compression_astc_hdr", NO_CLASS_1_OR_2, true},
    {"GL_KHR_texture_compression_astc_sliced_3d", ALWAYS, true},
    {"GL_EXT_texture_compression_astc_decode_mode", NO_CLASS_1, true},
    {"GL_EXT_texture_compression_astc_decode_mode_rgb9e5", NO_CLASS_1, true},
    {"GL_KHR_debug", ALWAYS, true},
    {"GL_EXT_occlusion_query_boolean", ALWAYS, true},
    {"GL_EXT_disjoint_timer_query", ALWAYS, false},
    {"GL_EXT_blend_minmax", ALWAYS, true},
    {"GL_EXT_discard_framebuffer", ALWAYS, true},
    {"GL_OES_get_program_binary", ALWAYS, true},
    {"GL_OES_texture_3D", ALWAYS, true},
    {"GL_EXT_texture_storage", ALWAYS, true},
    {"GL_EXT_multisampled_render_to_texture", ALWAYS, true},
    {"GL_EXT_multisampled_render_to_texture2", ALWAYS, true},
    {"GL_OES_surfaceless_context", ALWAYS, true},
    {"GL_OES_texture_stencil8", ALWAYS, true},
    {"GL_EXT_shader_framebuffer_fetch", FETCH, true},
    {"GL_ARM_shader_framebuffer_fetch_depth_stencil", FETCH_DEPTH_STENCIL, true},
    {kProgramBinaryExtension, ALWAYS, true},
    {"GL_EXT_sRGB", ALWAYS, true},
    {"GL_EXT_texture_sRGB_decode", ALWAYS, true},
    {"GL_EXT_texture_sRGB_R8", ALWAYS, true},
    {"GL_EXT_texture_sRGB_RG8", ALWAYS, true},
    {"GL_KHR_blend_equation_advanced", ALWAYS, true},
    {"GL_KHR_blend_equation_advanced_coherent", ALWAYS, true},
    {"GL_OES_texture_storage_multisample_2d_array", ALWAYS, true},
    {"GL_OES_shader_image_atomic", ALWAYS, true},
    {"GL_EXT_robustness", ALWAYS, true},
    {"GL_EXT_draw_buffers_indexed", ALWAYS, true},
    {"GL_OES_draw_buffers_indexed", ALWAYS, true},
    {"GL_EXT_texture_border_clamp", ALWAYS, true},
    {"GL_OES_texture_border_clamp", ALWAYS, true},
    {"GL_EXT_texture_cube_map_array", ALWAYS, true},
    {"GL_OES_texture_cube_map_array", ALWAYS, true},
    {"GL_OES_sample_variables", ALWAYS, true},
    {"GL_OES_sample_shading", ALWAYS, true},
    {"GL_OES_shader_multisample_interpolation", ALWAYS, true},
    {"GL_EXT_shader_io_blocks", ALWAYS, true},
    {"GL_OES_shader_io_blocks", ALWAYS, true},
    {"GL_EXT_tessellation_shader", ALWAYS, true},
    {"GL_OES_tessellation_shader", ALWAYS, true},
    {"GL_EXT_geometry_shader", ALWAYS, true},
    {"GL_OES_geometry_shader", ALWAYS, true},
    {"GL_EXT_primitive_bounding_box", ALWAYS, true},
    {"GL_OES_primitive_bounding_box", ALWAYS, true},
    {"GL_EXT_gpu_shader5", ALWAYS, true},
    {"GL_OES_gpu_shader5", ALWAYS, true},
    {"GL_EXT_texture_buffer", ALWAYS, true},
    {"GL_OES_texture_buffer", ALWAYS, true},
    {"GL_EXT_copy_image", ALWAYS, true},
    {"GL_OES_copy_image", ALWAYS, true},
    {"GL_EXT_shader_non_constant_global_initializers", ALWAYS, true},
    {"GL_EXT_color_buffer_half_float", ALWAYS, true},
    {"GL_EXT_color_buffer_float", ALWAYS, true},
    {"GL_EXT_YUV_target", ALWAYS, true},
    {"GL_OVR_multiview", ALWAYS, true},
    {"GL_OVR_multiview2", ALWAYS, true},
    {"GL_OVR_multiview_multisampled_render_to_texture", ALWAYS, true},
    {"GL_KHR_robustness", ALWAYS, true},
    {"GL_KHR_robust_buffer_access_behavior", ALWAYS, true},
    {"GL_EXT_draw_elements_base_vertex", ALWAYS, true},
    {"GL_OES_draw_elements_base_vertex", ALWAYS, true},
    {"GL_EXT_texture_filter_anisotropic", ALWAYS, true},
    {"GL_EXT_geometry_point_size", ALWAYS, true},
    {"GL_OES_geometry_point_size", ALWAYS, true},
    {"GL_EXT_tessellation_point_size", ALWAYS, true},
    {"GL_OES_tessellation_point_size", ALWAYS, true},
    {"GL_EXT_buffer_storage", ALWAYS, true},
    {"GL_EXT_clip_control", ALWAYS, true},
    {"GL_OES_texture_float", NO_CLASS_1_OR_2, true},
    {"GL_OES_texture_half_float", NO_CLASS_1_OR_2, true},
    {"GL_OES_texture_float_linear", NO_CLASS_1_OR_2, true},
    {"GL_OES_texture_half_float_linear", NO_CLASS_1_OR_2, true},
};
// gles_extensions_es2_build writes into arrays of this size without a bounds check, so the table
// must not outgrow the constant.
static_assert(sizeof(kEs2Extensions) / sizeof(kEs2Extensions[0]) == GLES_EXTENSIONS_ES2_MAX);

// The OpenGL ES 1.1 list: every row is offered.
constexpr const char* kEs1Extensions[] = {
    "GL_OES_byte_coordinates",
    "GL_OES_fixed_point",
    "GL_OES_single_precision",
    "GL_OES_matrix_get",
    "GL_OES_compressed_paletted_texture",
    "GL_OES_point_size_array",
    "GL_OES_point_sprite",
    "GL_OES_read_format",
    "GL_OES_compressed_ETC1_RGB8_texture",
    "GL_OES_depth24",
    "GL_OES_stencil8",
    "GL_OES_framebuffer_object",
    "GL_OES_packed_depth_stencil",
    "GL_OES_rgb8_rgba8",
    "GL_EXT_read_format_bgra",
    "GL_OES_matrix_palette",
    "GL_OES_extended_matrix_palette",
    "GL_OES_draw_texture",
    "GL_OES_blend_equation_separate",
    "GL_OES_blend_func_separate",
    "GL_OES_blend_subtract",
    "GL_OES_stencil_wrap",
    "GL_OES_texture_mirrored_repeat",
    "GL_EXT_texture_format_BGRA8888",
    "GL_OES_query_matrix",
    "GL_OES_EGL_image",
    "GL_OES_EGL_image_external",
    "GL_OES_EGL_sync",
    "GL_OES_texture_npot",
    "GL_OES_vertex_half_float",
    "GL_OES_required_internalformat",
    "GL_OES_vertex_array_object",
    "GL_OES_mapbuffer",
    "GL_OES_fbo_render_mipmap",
    "GL_OES_element_index_uint",
    "GL_ARM_rgba8",
    "GL_EXT_blend_minmax",
    "GL_EXT_discard_framebuffer",
    "GL_EXT_texture_storage",
    "GL_OES_surfaceless_context",
    "GL_EXT_multisampled_render_to_texture",
    "GL_OES_texture_cube_map",
    "GL_KHR_debug",
    "GL_EXT_sRGB",
    "GL_EXT_robustness",
    "GL_EXT_texture_filter_anisotropic",
};
// gles_device_extensions_init publishes the constant as the list's count, so a mismatch would make
// readers run past the array or miss its last names.
static_assert(sizeof(kEs1Extensions) / sizeof(kEs1Extensions[0]) == GLES_EXTENSIONS_ES1_MAX);

// Decides one row's condition. Class 0, given for an unrecognised feature word, has no bits set
// and so passes each test here.
bool IsOffered(Offered offered, uint32_t feature_class, uint32_t application_flags)
{
    // Both parts are needed: the application flag on any other class leaves framebuffer fetch on
    // offer, and so does class 4 without the flag.
    const bool fetch_withheld =
        (application_flags & GLES_APP_FLAG_NO_FRAMEBUFFER_FETCH) != 0 && (feature_class & kClass4) != 0;
    switch (offered) {
    case ALWAYS:
        return true;
    case NO_CLASS_1_OR_2:
        return (feature_class & (kClass1 | kClass2)) == 0;
    case NO_CLASS_1:
        return (feature_class & kClass1) == 0;
    case FETCH:
        return !fetch_withheld;
    case FETCH_DEPTH_STENCIL:
        return !fetch_withheld && (feature_class & kClass1) == 0;
    }
    // Reached only by a value outside the enumerators, which counts as not offered.
    return false;
}

// One filled list per value of the application flag that changes it.
struct Es2List {
    // Guards the two fields below. They may be read only after pthread_once on this control has
    // returned.
    pthread_once_t once;
    // Entries from count onwards stay null, since static storage starts zeroed and the builder
    // writes only the offered names.
    const char* names[GLES_EXTENSIONS_ES2_MAX];
    uint32_t count;
};
// Index 0 is the ordinary list and index 1 the one built with GLES_APP_FLAG_NO_FRAMEBUFFER_FETCH.
// With the current feature word the first lacks only the row marked as not working, and the second
// lacks the two fetch rows as well.
Es2List g_es2_lists[2] = {{PTHREAD_ONCE_INIT, {}, 0}, {PTHREAD_ONCE_INIT, {}, 0}};

// pthread_once takes a function without arguments, so the variant is a template parameter and each
// list gets its own fill function.
template <int Withheld>
void FillEs2List()
{
    Es2List& list = g_es2_lists[Withheld];
    list.count = gles_extensions_es2_build(list.names, gles_gpu_feature_class(gles_gpu_feature_word()),
                                           Withheld != 0 ? GLES_APP_FLAG_NO_FRAMEBUFFER_FETCH : 0);
}

// Joins the non-null names, each followed by one space.
char* JoinNames(const char* const* names, uint32_t count)
{
    // Starts at 1 for the terminator. For "ab", null, "c" the total is 1 + 3 + 2 = 6, which holds
    // "ab c " and its terminator exactly. A count of zero still allocates one byte and gives an
    // empty string rather than null.
    size_t length = 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] != nullptr) {
            length += strlen(names[i]) + 1;
        }
    }
    char* joined = static_cast<char*>(malloc(length));
    if (joined == nullptr) {
        return nullptr;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Must skip the same entries as the measuring loop above, or the sizes would no longer
        // agree.
        if (names[i] == nullptr) {
            continue;
        }
        const size_t n = strlen(names[i]);
        // The limit passed is the room left in the buffer, terminator included. If the copy is
        // refused, the loop ends and the string is terminated after the names already joined.
        if (memcpy_s(joined + at, length - at, names[i], n) != 0) {
            break;
        }
        at += n;
        joined[at++] = ' ';
    }
    joined[at] = '\0';
    return joined;
}

// Returns the joined list for one API, building it on the first request. The device owns the
// string: callers must not free it, and it stays valid until gles_device_extensions_term.
const char* ExtensionsString(gles_context* context, uint32_t api)
{
    cctx_gl_device& gl = context->driver_context->gl;
    // Contexts with the same driver context share this cache. Checking and filling it under one
    // lock keeps two of them from both building the string and losing one allocation.
    pthread_mutex_lock(&gl.mutex);
    if (gl.extension_strings[api] == nullptr) {
        gl.extension_strings[api] = JoinNames(gl.extensions[api], gl.extension_counts[api]);
        // The slot stays null after a failed allocation, so a later call tries again. The mutex is
        // released before the error is recorded, so the error path does not run with it held.
        if (gl.extension_strings[api] == nullptr) {
            pthread_mutex_unlock(&gl.mutex);
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return nullptr;
        }
    }
    const char* joined = gl.extension_strings[api];
    pthread_mutex_unlock(&gl.mutex);
    return joined;
}

// Returns true when the pointer is null, having already recorded the error, so the caller only has
// to return.
bool NullOutput(gles_context* context, const void* out)
{
    if (out == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return true;
    }
    return false;
}

// Changes only the pointer type. Null passes through, which is how a failed lookup reaches the
// application as a null string.
const GLubyte* Text(const char* text)
{
    return reinterpret_cast<const GLubyte*>(text);
}

// "OpenGL ES 3.2 Z4N0" and its terminator fill the buffer exactly; it is
// formatted once per process.
char g_version[19];
// Callers arriving during the first formatting wait in pthread_once, so none of them reads a
// half-written g_version.
pthread_once_t g_version_once = PTHREAD_ONCE_INIT;

// Leaves an empty string on failure. gles_get_string tests for that and returns null, and since
// the once control has been used up, formatting is not tried again.
void FormatVersion()
{
    // The text needs 13 + 1 + 4 characters plus the terminator, which is 19. A longer version or
    // suffix needs a larger g_version.
    if (sprintf_s(g_version, sizeof(g_version), "%s %s", "OpenGL ES 3.2", "Z4N0") < 0) {
        g_version[0] = '\0';
    }
}

}  // namespace

// Writes the offered names to the front of the array in table order and returns how many there
// are. The caller must supply room for GLES_EXTENSIONS_ES2_MAX pointers; the names themselves stay
// owned by the table.
uint32_t gles_extensions_es2_build(const char** names, uint32_t feature_class, uint32_t application_flags)
{
    uint32_t count = 0;
    for (const Es2Extension& extension : kEs2Extensions) {
        if (extension.works && IsOffered(extension.offered, feature_class, application_flags)) {
            names[count++] = extension.name;
        }
    }
    return count;
}

// Run once per device before any extension query, and with application_flags already set, because
// they choose the list. The joined strings are reset without being freed, so a repeated call needs
// gles_device_extensions_term in between.
void gles_device_extensions_init(cctx_context* driver_context)
{
    cctx_gl_device& gl = driver_context->gl;
    gl.extension_strings[GLES_API_ES1] = nullptr;
    gl.extension_strings[GLES_API_ES2] = nullptr;
    // The lists are borrowed from process-wide storage, so the device must never free them. Only
    // the joined strings belong to it.
    gl.extensions[GLES_API_ES1] = kEs1Extensions;
    gl.extension_counts[GLES_API_ES1] = GLES_EXTENSIONS_ES1_MAX;
    const int withheld = (driver_context->application_flags & GLES_APP_FLAG_NO_FRAMEBUFFER_FETCH) != 0 ? 1 : 0;
    // Returns only once the chosen list is complete, whichever thread filled it, so the names and
    // count read below are final. The function must match the index, since each one fills its own
    // fixed slot.
    pthread_once(&g_es2_lists[withheld].once, withheld != 0 ? FillEs2List<1> : FillEs2List<0>);
    gl.extensions[GLES_API_ES2] = g_es2_lists[withheld].names;
    gl.extension_counts[GLES_API_ES2] = g_es2_lists[withheld].count;
}

// Frees the joined strings, so pointers returned earlier by gles1_extensions_string and
// gles2_extensions_string become invalid. No lock is taken, so no context of the device may still
// be asking for them.
void gles_device_extensions_term(cctx_context* driver_context)
{
    cctx_gl_device& gl = driver_context->gl;
    for (char*& joined : gl.extension_strings) {
        free(joined);
        // Clearing the slot makes a second call harmless, because free accepts null.
        joined = nullptr;
    }
}

uint32_t gles_num_compressed_formats(void)
{
    return GLES_COMPRESSED_FORMAT_COUNT;
}

const uint32_t* gles_compressed_formats(void)
{
    return kCompressedFormats;
}

uint32_t gles_num_sample_counts(void)
{
    return 3;
}

const int32_t* gles_sample_counts(void)
{
    return kSampleCounts;
}

// Matches the first entry of kSampleCounts and the upper limit in gles_round_samples; raising one
// means raising all three.
uint32_t gles_max_samples(void)
{
    return 4;
}

uint32_t gles_max_texture_samples(void)
{
    return 4;
}

// Rounds a request up to 2 or 4 samples: 1 and 2 give 2, 3 and 4 give 4. Zero, negative values and
// anything above 4 give 0, so a caller has to tell those cases apart itself.
int32_t gles_round_samples(int32_t requested)
{
    if (requested <= 0 || requested > 4) {
        return 0;
    }
    return requested <= 2 ? 2 : 4;
}

uint32_t gles_num_shader_binary_formats(void)
{
    // The length of kShaderBinaryFormats, written as a literal, so it must follow any row added
    // there.
    return 1;
}

const uint32_t* gles_shader_binary_formats(void)
{
    return kShaderBinaryFormats;
}

uint32_t gles_num_program_binary_formats(void)
{
    // As above, for kProgramBinaryFormats.
    return 1;
}

const uint32_t* gles_program_binary_formats(void)
{
    return kProgramBinaryFormats;
}

// The limit is 8192 unless the driver context carries GLES_APP_FLAG_LARGE_TEXTURES, which doubles
// it to 16384.
uint32_t gles_context_max_texture_size(const gles_context* context)
{
    return (context->driver_context->application_flags & GLES_APP_FLAG_LARGE_TEXTURES) != 0 ? 16384 : 8192;
}

uint32_t gles_gpu_feature_word(void)
{
    return kFeatureWord;
}

// Maps the upper half of the word to a single class bit, so that IsOffered can test several
// classes with one mask. The lower 16 bits are ignored: 0x40100 and 0x40000 both give 4.
uint32_t gles_gpu_feature_class(uint32_t word)
{
    switch (word >> 16) {
    case 0x1:
    case 0x2:
        return 1;
    case 0x3:
        return 2;
    case 0x4:
    case 0x5:
    case 0x6:
        return 4;
    case 0x7:
        return 8;
    default:
        return 0;
    }
}

// Counts the 2.0/3.x list only. Valid indices for gles_extension_name run from 0 to one less than
// this.
uint32_t gles_num_extensions(const cctx_context* driver_context)
{
    return driver_context->gl.extension_counts[GLES_API_ES2];
}

// Needs no lock, unlike the joined strings, because nothing here changes a device's lists once
// init has set them.
const char* gles_extension_name(gles_context* context, uint32_t index)
{
    const cctx_gl_device& gl = context->driver_context->gl;
    // The index is unsigned, so this one comparison covers the whole range, and an empty list
    // rejects every index.
    if (index >= gl.extension_counts[GLES_API_ES2]) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return nullptr;
    }
    return gl.extensions[GLES_API_ES2][index];
}

const char* gles1_extensions_string(gles_context* context)
{
    return ExtensionsString(context, GLES_API_ES1);
}

const char* gles2_extensions_string(gles_context* context)
{
    return ExtensionsString(context, GLES_API_ES2);
}

// Covers the strings common to both API versions. Other names give null with no error recorded,
// which lets gles1_get_string go on to try its own names.
const char* gles_implementation_string(gles_context* context, GLenum name)
{
    switch (name) {
    case GL_VENDOR:
        return kVendor;
    case GL_RENDERER:
        return base_gpu_name(context->driver_context);
    default:
        return nullptr;
    }
}

// Returns 1 when the name is one of the two debug pointers and *out has been written, or 0 with
// *out untouched and no error, leaving the caller to decide what an unknown name means. It writes
// through out unchecked, so callers test for null first.
int gles_debug_pointer(gles_context* context, GLenum name, void** out)
{
    if (name != GL_DEBUG_CALLBACK_FUNCTION && name != GL_DEBUG_CALLBACK_USER_PARAM) {
        return 0;
    }
    *out = name == GL_DEBUG_CALLBACK_FUNCTION ? gles_debug_callback_function(context)
                                          : gles_debug_callback_user_param(context);
    return 1;
}

// Tries the shared strings first, then the ES 1.1 ones. GL_SHADING_LANGUAGE_VERSION is not among
// them and ends as an invalid enum, unlike in gles_get_string.
const GLubyte* gles1_get_string(gles_context* context, GLenum name)
{
    const char* text = gles_implementation_string(context, name);
    if (text != nullptr) {
        return Text(text);
    }
    if (name == GL_VERSION) {
        return Text(kGles1Version);
    }
    if (name == GL_EXTENSIONS) {
        // Returns directly even when the string is null, so an allocation failure keeps its own
        // error and is not reported as a bad name as well.
        return Text(gles1_extensions_string(context));
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_NAME_NOT_ACCEPTED);
    return nullptr;
}

const GLubyte* gles_get_string(gles_context* context, GLenum name)
{
    switch (name) {
    case GL_VENDOR:
    case GL_RENDERER:
        return Text(gles_implementation_string(context, name));
    case GL_VERSION:
        pthread_once(&g_version_once, FormatVersion);
        // Null here means formatting failed; no GL error is recorded for it.
        return g_version[0] != '\0' ? Text(g_version) : nullptr;
    case GL_SHADING_LANGUAGE_VERSION:
        return Text(kShadingLanguageVersion);
    case GL_EXTENSIONS:
        return Text(gles2_extensions_string(context));
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_NAME_NOT_ACCEPTED);
        return nullptr;
    }
}

const GLubyte* gles2_get_string(gles_context* context, GLenum name)
{
    return gles_get_string(context, name);
}

// Only the extension list can be read by index. The name is checked before the index, so a call
// with both wrong reports the invalid enum.
const GLubyte* gles_get_stringi(gles_context* context, GLenum name, GLuint index)
{
    if (name != GL_EXTENSIONS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_NAME_NOT_ACCEPTED);
        return nullptr;
    }
    return Text(gles_extension_name(context, index));
}

// Anything that is not a debug pointer goes on to the client array lookup, so this function raises
// no enum error itself.
void gles1_get_pointerv(gles_context* context, GLenum pname, void** params)
{
    if (NullOutput(context, params)) {
        return;
    }
    if (gles_debug_pointer(context, pname, params) != 0) {
        return;
    }
    gles_get_client_array_pointer(context, pname, params);
}

// There is no client array fallback here, so a name that gles_debug_pointer does not handle is an
// invalid enum and *params keeps its old value.
void gles2_get_pointerv(gles_context* context, GLenum pname, void** params)
{
    if (NullOutput(context, params)) {
        return;
    }
    if (gles_debug_pointer(context, pname, params) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    }
}
